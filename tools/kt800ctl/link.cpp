/*
 * Carries protocol frames to and from a board over a Unix socket to a simulator, a HID device
 * through hidapi, or a serial line. Both HID forms wrap one frame in a fixed-size report, built by
 * report_of and unpacked by frame_of; the serial form writes the bare bytes and lets a
 * StreamParser find the items in what comes back. Each open function returns a connected Link or
 * throws Error, and the link owns its handle until it is destroyed. receive returns empty Bytes
 * when the time runs out and throws when the connection fails.
 */
#include "tools/kt800ctl/link.h"

#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

namespace kt800ctl {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t REPORT_LEN = 64;
// Host-to-device reports carry this ID; the device does not check it.
constexpr uint8_t OUT_REPORT_ID = 0x15;

// Cut to whole milliseconds and held at 0 or above, because poll and hid_read_timeout take a
// negative time as a wait without end.
int left_ms(Clock::time_point deadline)
{
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return d.count() < 0 ? 0 : static_cast<int>(d.count());
}

std::string sys_error(const std::string &what) { return what + ": " + strerror(errno); }

// Waits for `events` on `fd`: false once the deadline has passed.
bool wait_ready(int fd, short events, Clock::time_point deadline, short *revents)
{
    // A signal ends poll with EINTR, and the loop then waits only for the time still left. Any
    // other poll failure gives false, like a timeout. poll may report POLLHUP or POLLERR without
    // being asked, so true does not promise data.
    for (;;) {
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, left_ms(deadline));
        *revents = p.revents;
        if (n > 0)
            return true;
        if (n == 0 || errno != EINTR)
            return false;
    }
}

bool wait_readable(int fd, Clock::time_point deadline, short *revents)
{
    return wait_ready(fd, POLLIN, deadline, revents);
}

Bytes report_of(const Bytes &frame)
{
    // The ID takes one of the 64 bytes. The check must come before the copy below, which would run
    // past the end of the report with a longer frame.
    if (frame.size() > REPORT_LEN - 1)
        throw Error(EXIT_USAGE, "a HID report carries at most 63 frame bytes, not " +
                                    std::to_string(frame.size()));
    // Unused bytes stay zero: a 10-byte frame fills positions 1 to 10, and 11 to 63 remain 0.
    Bytes r(REPORT_LEN, 0);
    r[0] = OUT_REPORT_ID;
    std::copy(frame.begin(), frame.end(), r.begin() + 1);
    return r;
}

// The frame in a report from the device (ID first), cut to its length.
Bytes frame_of(const uint8_t *report, size_t n)
{
    // An empty result means that the report holds no whole frame; the receive loops rely on this
    // to skip it and read on.
    if (n < 1 + HEADER_LEN || report[1] != MAGIC)
        return {};
    // The length is stored low byte first and counts what follows the header: 05 00 gives
    // HEADER_LEN + 5. Only n - 1 bytes follow the ID, so a longer claim is refused before anything
    // is copied.
    size_t len = HEADER_LEN + (report[3] | (report[4] << 8));
    if (len > n - 1)
        return {};
    return Bytes(report + 1, report + 1 + len);
}

std::string seconds_text(std::chrono::milliseconds t)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(t.count()) / 1000.0);
    return buf;
}

// Waits until `fd` takes a write: false once the deadline has passed.
bool wait_writable(int fd, Clock::time_point deadline)
{
    short ev;
    return wait_ready(fd, POLLOUT, deadline, &ev);
}

// SOCK_SEQPACKET keeps message boundaries, so one send is one report and one recv returns one,
// with nothing to reassemble. The descriptor never blocks by itself; the waiting is done in poll
// against a deadline. timeout_ bounds a send, while receive is given its own limit.
class HidSocketLink : public Link {
public:
    HidSocketLink(const std::string &path, std::chrono::milliseconds timeout) : timeout_(timeout)
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // A path exactly as long as sun_path is refused too, since the memcpy below also copies
        // the terminating NUL.
        if (path.size() >= sizeof addr.sun_path)
            throw Error(EXIT_USAGE, "socket path too long: " + path);
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0)
            throw Error(EXIT_LINK, sys_error("HID socket"));
        // A board that does not accept (a frozen one, whose backlog is full)
        // makes a Unix socket's connect wait for good, or fail with EAGAIN
        // when it may not wait; so it is tried again until the time is up.
        const auto deadline = Clock::now() + timeout;
        while (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN) {
                // close() may change errno, so the cause is kept for the message. The constructor
                // has to close the descriptor itself: the destructor does not run for an object
                // whose constructor throws.
                const int err = errno;
                close(fd_);
                errno = err;
                std::string hint;
                if (err == ENOENT || err == ECONNREFUSED)
                    hint = " (no simulated board there: kt800-sim --hid " + path + " starts one)";
                throw Error(EXIT_LINK, sys_error("cannot connect to " + path) + hint);
            }
            if (Clock::now() >= deadline) {
                close(fd_);
                throw Error(EXIT_TIMEOUT, "the board at " + path + " takes no connection within " +
                                              seconds_text(timeout) + " (it does not accept: is it stopped?)");
            }
            // After EAGAIN no connection is under way that poll could wait for, so the pause keeps
            // the retries from spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~HidSocketLink() override { close(fd_); }

    void send(const Bytes &frame) override
    {
        Bytes r = report_of(frame);
        // A board that reads nothing lets its socket fill; the wait for room
        // is bounded as a reply is.
        const auto deadline = Clock::now() + timeout_;
        for (;;) {
            // MSG_NOSIGNAL makes a closed peer show up as an EPIPE error, thrown below as Error,
            // instead of a SIGPIPE that would by default end the program.
            ssize_t n = ::send(fd_, r.data(), r.size(), MSG_NOSIGNAL);
            if (n == static_cast<ssize_t>(r.size()))
                return;
            if (n < 0 && errno == EINTR)
                continue;
            if (n >= 0 || errno != EAGAIN)
                throw Error(EXIT_LINK, sys_error("HID socket write"));
            if (!wait_writable(fd_, deadline))
                throw Error(EXIT_TIMEOUT, "the board takes no report within " + seconds_text(timeout_));
        }
    }
    Bytes receive(std::chrono::milliseconds timeout) override
    {
        // The deadline is set once, so reports without a frame are dropped without lengthening the
        // wait.
        auto deadline = Clock::now() + timeout;
        short ev;
        while (wait_readable(fd_, deadline, &ev)) {
            uint8_t buf[256];
            ssize_t r = recv(fd_, buf, sizeof buf, 0);
            if (r == 0)
                throw Error(EXIT_LINK, "the simulated board closed the HID socket");
            if (r < 0)
                throw Error(EXIT_LINK, sys_error("HID socket read"));
            Bytes f = frame_of(buf, static_cast<size_t>(r));
            if (!f.empty())
                return f;
        }
        return {};
    }
    size_t max_payload() const override { return REPORT_LEN - 1 - HEADER_LEN; }

private:
    int fd_ = -1;
    std::chrono::milliseconds timeout_;
};

// Takes over a device opened after hid_init and undoes both steps in reverse order on destruction,
// so the caller must not close dev or call hid_exit for it.
class HidapiLink : public Link {
public:
    explicit HidapiLink(hid_device *dev) : dev_(dev) {}
    ~HidapiLink() override
    {
        hid_close(dev_);
        hid_exit();
    }
    void send(const Bytes &frame) override
    {
        Bytes r = report_of(frame);
        if (hid_write(dev_, r.data(), r.size()) < 0)
            throw Error(EXIT_LINK, "HID write failed");
    }
    Bytes receive(std::chrono::milliseconds timeout) override
    {
        // Skipped reports do not extend this deadline. Once it has passed, left_ms gives 0 and
        // hid_read_timeout only picks up a report that is already waiting.
        auto deadline = Clock::now() + timeout;
        for (;;) {
            uint8_t buf[REPORT_LEN + 1];
            int n = hid_read_timeout(dev_, buf, sizeof buf, left_ms(deadline));
            if (n < 0)
                throw Error(EXIT_LINK, "HID read failed");
            if (n == 0)
                return {};
            Bytes f = frame_of(buf, static_cast<size_t>(n));
            if (!f.empty())
                return f;
        }
    }
    size_t max_payload() const override { return REPORT_LEN - 1 - HEADER_LEN; }

private:
    hid_device *dev_;
};

// Who holds the lock of an open file, by /proc/locks: "a program" when it
// cannot be told.
std::string lock_holder(int fd)
{
    struct stat st;
    FILE *locks = fopen("/proc/locks", "r");
    if (locks == nullptr || fstat(fd, &st) != 0) {
        if (locks != nullptr)
            fclose(locks);
        return "another program";
    }
    char line[256];
    long holder = -1;
    // A line looks like "3: FLOCK ADVISORY WRITE 812 00:05:93 0 EOF", with the device numbers in
    // hex and the inode in decimal; together they identify the file. A process still waiting for a
    // lock has "->" ahead of the kind, which shifts the fields, so the pid fails to convert and
    // the line is skipped.
    while (holder < 0 && fgets(line, sizeof line, locks) != nullptr) {
        char kind[16], mode[16], access[16];
        long pid;
        unsigned major, minor;
        unsigned long inode;
        if (sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%lu", kind, mode, access, &pid, &major, &minor,
                   &inode) == 7 &&
            strcmp(kind, "FLOCK") == 0 && major == ::major(st.st_dev) && minor == ::minor(st.st_dev) &&
            inode == st.st_ino)
            holder = pid;
    }
    fclose(locks);
    if (holder < 0)
        return "another program";
    std::string name;
    if (FILE *comm = fopen(("/proc/" + std::to_string(holder) + "/comm").c_str(), "r")) {
        char buf[64];
        if (fgets(buf, sizeof buf, comm) != nullptr)
            name = std::string(buf, strcspn(buf, "\n"));
        fclose(comm);
    }
    // The holder may have ended since its line was read; the pid is then given without a name.
    return (name.empty() ? "a program" : name) + " (pid " + std::to_string(holder) + ")";
}

// A serial line is a byte stream without report boundaries, so parser_ keeps unfinished input from
// one receive to the next. send tracks in line_busy_until_ when its bytes will have left, and
// in_flight reports what remains of that time.
class SerialLink : public Link {
public:
    SerialLink(const std::string &dev, std::chrono::milliseconds timeout) : timeout_(timeout)
    {
        // O_NONBLOCK keeps open from waiting for a carrier and later reads and writes from
        // blocking. O_NOCTTY keeps the line from becoming this program's controlling terminal.
        fd_ = open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            std::string hint;
            if (errno == ENOENT)
                hint = " (the simulated board's line: kt800-sim --uart " + dev + ")";
            throw Error(EXIT_LINK, sys_error("cannot open " + dev) + hint);
        }
        // One client at a time, by the lock serial programs take on a port
        // they use (picocom, pyserial's exclusive mode): a second one would
        // take the first one's replies and leave it its own.
        if (flock(fd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            // lock_holder needs the descriptor still open to look up the file. The lock is tried
            // before the settings and the flush below, so a refused client leaves the other one's
            // line undisturbed.
            const std::string holder = lock_holder(fd_);
            close(fd_);
            throw Error(EXIT_LINK, dev + " is in use by " + holder + "; one client at a time");
        }
        termios t{};
        if (tcgetattr(fd_, &t) != 0) {
            close(fd_);
            throw Error(EXIT_LINK, sys_error(dev + " is not a serial line"));
        }
        // Raw mode sets 8 data bits and turns off echo, line editing and newline translation,
        // which would alter frame bytes. CLOCAL ignores the modem lines, and the cleared flags
        // leave one stop bit, no parity and no hardware flow control.
        cfmakeraw(&t);
        t.c_cflag |= CREAD | CLOCAL;
        t.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        // With both at 0 a read returns at once even when nothing has come; the waiting is left to
        // poll.
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        tcsetattr(fd_, TCSANOW, &t);
        // Whatever waited on the line from before (direction reports, an
        // earlier client's replies) is not ours.
        tcflush(fd_, TCIOFLUSH);
    }
    ~SerialLink() override
    {
        // Lets the queued bytes of the last frame go out before the descriptor is closed.
        tcdrain(fd_);
        close(fd_);
    }
    void send(const Bytes &frame) override
    {
        size_t off = 0;
        while (off < frame.size()) {
            ssize_t w = write(fd_, frame.data() + off, frame.size() - off);
            if (w > 0) {
                off += static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && errno != EAGAIN && errno != EINTR)
                throw Error(EXIT_LINK, sys_error("serial write"));
            // Every wait gets a fresh deadline, so timeout_ limits how long the line may stand
            // still, not how long the whole frame may take.
            if (!wait_writable(fd_, Clock::now() + timeout_))
                throw Error(EXIT_TIMEOUT, "the serial line takes no more bytes within " + seconds_text(timeout_));
        }
        // write() returns once the bytes are queued; at 9600 baud they take
        // about a millisecond each to go out (start, 8 data and stop bit).
        auto now = Clock::now();
        // A frame starts after whatever is still going out, hence max(). At ten bits a byte, 64
        // bytes take 640 / 9600 s, about 66.7 ms, so a second such frame sent at once ends some
        // 133 ms from now.
        line_busy_until_ = std::max(now, line_busy_until_) +
                           std::chrono::duration_cast<Clock::duration>(kByteTime * static_cast<double>(frame.size()));
    }
    Bytes receive(std::chrono::milliseconds timeout) override
    {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            // Parsed items come first: one read can bring several, and poll knows nothing of bytes
            // that have already been taken from the descriptor.
            Bytes item = parser_.next();
            if (!item.empty())
                return item;
            short ev;
            if (!wait_readable(fd_, deadline, &ev))
                return {};
            uint8_t buf[256];
            ssize_t r = read(fd_, buf, sizeof buf);
            if (r < 0 && errno != EAGAIN && errno != EINTR)
                throw Error(EXIT_LINK, sys_error("serial read"));
            // A hang-up counts only when the read brought nothing, so bytes that came before it
            // are still delivered.
            if (r > 0)
                parser_.feed(buf, static_cast<size_t>(r));
            else if (ev & (POLLHUP | POLLERR))
                throw Error(EXIT_LINK, "the serial line hung up");
        }
    }
    // No report ID is needed here, so a frame may have all 64 bytes, one more than over HID.
    size_t max_payload() const override { return 64 - HEADER_LEN; }
    bool carries_directions() const override { return true; }
    std::chrono::milliseconds in_flight() const override
    {
        auto left = line_busy_until_ - Clock::now();
        // Rounded up so that a wait of this length covers the last byte: 66.2 ms left gives 67.
        return left.count() > 0 ? std::chrono::ceil<std::chrono::milliseconds>(left) : std::chrono::milliseconds(0);
    }

private:
    static constexpr std::chrono::duration<double> kByteTime{10.0 / 9600.0};
    int fd_ = -1;
    std::chrono::milliseconds timeout_;
    StreamParser parser_;
    Clock::time_point line_busy_until_{};
};

}  // namespace

std::unique_ptr<Link> open_hid_socket(const std::string &path, std::chrono::milliseconds timeout)
{
    return std::make_unique<HidSocketLink>(path, timeout);
}

void check_hidraw_node(const std::string &path)
{
    // hidapi takes any path and looks its device up as a HID device's; on
    // anything else (/dev/null, a terminal, a file) it dereferences what it
    // did not find. So the node is checked first: a character device of the
    // hidraw subsystem.
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        throw Error(EXIT_LINK, sys_error("cannot open HID device " + path));
    const std::string not_hid = path + " is not a HID device node (a hidraw node, such as /dev/hidraw0)";
    if (!S_ISCHR(st.st_mode))
        throw Error(EXIT_LINK, not_hid + ": it is no character device");
    const std::string sys = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                            std::to_string(minor(st.st_rdev)) + "/subsystem";
    char target[PATH_MAX];
    // readlink adds no terminating NUL, so the string is built from the returned count. A failed
    // call leaves the name empty, which is reported as "no known kind".
    const ssize_t n = readlink(sys.c_str(), target, sizeof target - 1);
    const std::string subsystem = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
    // The link's last part names the subsystem. /dev/null is device 1:3, whose link ends in
    // "/mem", so it is refused as a device of the mem kind. Without any '/', npos + 1 wraps to 0
    // and the whole text is the name.
    const std::string name = subsystem.substr(subsystem.rfind('/') + 1);
    if (name != "hidraw")
        throw Error(EXIT_LINK, not_hid + ": it is a device of " +
                                   (name.empty() ? "no known kind" : "the " + name + " kind"));
}

std::unique_ptr<Link> open_hidraw(const std::string &path)
{
    check_hidraw_node(path);
    if (hid_init() != 0)
        throw Error(EXIT_LINK, "hidapi cannot start");
    // A successful hid_init must be matched by one hid_exit: called here when the open fails,
    // otherwise left to HidapiLink's destructor.
    hid_device *dev = hid_open_path(path.c_str());
    if (dev == nullptr) {
        hid_exit();
        throw Error(EXIT_LINK, "cannot open HID device " + path);
    }
    return std::make_unique<HidapiLink>(dev);
}

std::unique_ptr<Link> open_usb(const std::string &vid_pid)
{
    unsigned vid = 0, pid = 0;
    char extra;
    // The trailing %c catches leftovers: "1d6b:0104" converts two items, "1d6b:0104x" three and
    // "1d6b" one, and only two is accepted. %x also reads longer numbers, so the 16-bit limit is
    // checked before the casts below can cut them.
    if (sscanf(vid_pid.c_str(), "%x:%x%c", &vid, &pid, &extra) != 2 || vid > 0xFFFF ||
        pid > 0xFFFF)
        throw Error(EXIT_USAGE, "--usb wants VID:PID in hex, e.g. 1d6b:0104, not '" + vid_pid + "'");
    if (hid_init() != 0)
        throw Error(EXIT_LINK, "hidapi cannot start");
    // Without a serial number hidapi opens the first device with this ID pair. The product string
    // is not compared here, as it is in find_devices.
    hid_device *dev = hid_open(static_cast<unsigned short>(vid), static_cast<unsigned short>(pid), nullptr);
    if (dev == nullptr) {
        hid_exit();
        throw Error(EXIT_LINK, "no HID device " + vid_pid);
    }
    return std::make_unique<HidapiLink>(dev);
}

std::unique_ptr<Link> open_serial(const std::string &device, std::chrono::milliseconds timeout)
{
    return std::make_unique<SerialLink>(device, timeout);
}

}  // namespace kt800ctl
