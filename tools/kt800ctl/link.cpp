/*
 * Carries whole frames to and from the device over a local packet socket, hidapi or a serial line,
 * behind one interface. The two HID classes share the helpers that wrap a frame in a 64-byte
 * report and unwrap it; the serial class feeds raw bytes to a stream parser instead. Each receive
 * fixes one deadline and measures its waits against it, so skipped input does not extend the
 * time-out. Failures leave as Error with an exit code, while a receive that times out returns an
 * empty frame.
 */
#include "tools/kt800ctl/link.h"

#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kt800ctl {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t REPORT_LEN = 64;
// Host-to-device reports carry this ID; the device does not check it.
constexpr uint8_t OUT_REPORT_ID = 0x15;

// Clamped at 0 because a negative time-out makes poll and hid_read_timeout wait without limit.
// Rounding is down, so the last fraction of a millisecond becomes a check without waiting.
int left_ms(Clock::time_point deadline)
{
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return d.count() < 0 ? 0 : static_cast<int>(d.count());
}

std::string sys_error(const std::string &what) { return what + ": " + strerror(errno); }

// Waits for `fd` to be readable: false once the deadline has passed.
bool wait_readable(int fd, Clock::time_point deadline, short *revents)
{
    // A signal can interrupt poll; the next round waits only for the time that is left.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, left_ms(deadline));
        *revents = p.revents;
        if (n > 0)
            return true;
        if (n == 0 || errno != EINTR)
            return false;
    }
}

Bytes report_of(const Bytes &frame)
{
    if (frame.size() > REPORT_LEN - 1)
        throw Error(EXIT_USAGE, "a HID report carries at most 63 frame bytes, not " +
                                    std::to_string(frame.size()));
    // The report goes out at its full 64 bytes, with zeros after the frame.
    Bytes r(REPORT_LEN, 0);
    r[0] = OUT_REPORT_ID;
    std::copy(frame.begin(), frame.end(), r.begin() + 1);
    return r;
}

// The frame in a report from the device (ID first), cut to its length.
Bytes frame_of(const uint8_t *report, size_t n)
{
    // The ID and a whole header must be there before the length bytes are read. Empty means "not a
    // frame", and both HID receive loops then read on.
    if (n < 1 + HEADER_LEN || report[1] != MAGIC)
        return {};
    // The payload length is little-endian. Bytes 2C 01 mean 300, more than a 64-byte report can
    // hold, so such a report is dropped by the next test.
    size_t len = HEADER_LEN + (report[3] | (report[4] << 8));
    if (len > n - 1)
        return {};
    return Bytes(report + 1, report + 1 + len);
}

class HidSocketLink : public Link {
public:
    explicit HidSocketLink(const std::string &path)
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The >= leaves room for the terminating NUL that the memcpy below copies as well.
        if (path.size() >= sizeof addr.sun_path)
            throw Error(EXIT_USAGE, "socket path too long: " + path);
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        // SOCK_SEQPACKET keeps message boundaries, so one recv returns one report and no
        // reassembly is needed.
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            throw Error(EXIT_LINK, sys_error("cannot connect to " + path));
    }
    ~HidSocketLink() override { close(fd_); }

    void send(const Bytes &frame) override
    {
        Bytes r = report_of(frame);
        // With MSG_NOSIGNAL a closed peer shows up as an error here instead of a SIGPIPE that ends
        // the process.
        if (::send(fd_, r.data(), r.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(r.size()))
            throw Error(EXIT_LINK, sys_error("HID socket write"));
    }
    Bytes receive(std::chrono::milliseconds timeout) override
    {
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
};

class HidapiLink : public Link {
public:
    // Takes over the open device and also the hid_init that came before it: the destructor undoes
    // both, in reverse order.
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

class SerialLink : public Link {
public:
    explicit SerialLink(const std::string &dev)
    {
        // O_NONBLOCK keeps open from waiting for a carrier signal and makes a full output queue
        // return EAGAIN, which send handles. O_NOCTTY keeps the line from becoming the controlling
        // terminal.
        fd_ = open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0)
            throw Error(EXIT_LINK, sys_error("cannot open " + dev));
        termios t{};
        if (tcgetattr(fd_, &t) != 0) {
            close(fd_);
            throw Error(EXIT_LINK, sys_error(dev + " is not a serial line"));
        }
        // Raw mode passes all byte values unchanged; without it the terminal layer could echo,
        // translate line ends or act on control characters.
        cfmakeraw(&t);
        t.c_cflag |= CREAD | CLOCAL;
        t.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        // With both at 0 a read returns at once with whatever is there; the waiting is done by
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
        // Lets the queued bytes leave before the close, so a last command is not cut off.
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
            pollfd p{fd_, POLLOUT, 0};
            // The 5 s limit is for one wait, not the whole frame: it starts again whenever some
            // bytes were taken.
            if (poll(&p, 1, 5000) == 0)
                throw Error(EXIT_TIMEOUT, "the serial line takes no more bytes");
        }
        // write() returns once the bytes are queued; at 9600 baud they take
        // about a millisecond each to go out (start, 8 data and stop bit).
        auto now = Clock::now();
        // A frame queued behind another starts after it, hence the max. Two 64-byte frames sent
        // back to back take about 67 ms each, so the line is busy for about 133 ms.
        line_busy_until_ = std::max(now, line_busy_until_) +
                           std::chrono::duration_cast<Clock::duration>(kByteTime * static_cast<double>(frame.size()));
    }
    Bytes receive(std::chrono::milliseconds timeout) override
    {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            // One read can bring several items, so those already parsed are handed out before
            // waiting for more.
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
            // Data is tested before the hang-up flags, so bytes that arrived just before the line
            // closed are still parsed.
            if (r > 0)
                parser_.feed(buf, static_cast<size_t>(r));
            else if (ev & (POLLHUP | POLLERR))
                throw Error(EXIT_LINK, "the serial line hung up");
        }
    }
    // One byte more than over HID, where the report ID takes a place.
    size_t max_payload() const override { return 64 - HEADER_LEN; }
    bool carries_directions() const override { return true; }
    std::chrono::milliseconds in_flight() const override
    {
        auto left = line_busy_until_ - Clock::now();
        // Rounded up, so that a caller adding this to a deadline does not stop early: 0.3 ms left
        // counts as 1 ms.
        return left.count() > 0 ? std::chrono::ceil<std::chrono::milliseconds>(left) : std::chrono::milliseconds(0);
    }

private:
    static constexpr std::chrono::duration<double> kByteTime{10.0 / 9600.0};
    int fd_ = -1;
    StreamParser parser_;
    Clock::time_point line_busy_until_{};
};

}  // namespace

std::unique_ptr<Link> open_hid_socket(const std::string &path)
{
    return std::make_unique<HidSocketLink>(path);
}

std::unique_ptr<Link> open_hidraw(const std::string &path)
{
    if (hid_init() != 0)
        throw Error(EXIT_LINK, "hidapi cannot start");
    hid_device *dev = hid_open_path(path.c_str());
    if (dev == nullptr) {
        // No HidapiLink exists yet to undo hid_init, so the failure path does it itself.
        hid_exit();
        throw Error(EXIT_LINK, "cannot open HID device " + path);
    }
    return std::make_unique<HidapiLink>(dev);
}

std::unique_ptr<Link> open_usb(const std::string &vid_pid)
{
    unsigned vid = 0, pid = 0;
    char extra;
    // The %c catches trailing text: "1d6b:0104x" converts three items and is refused. The range
    // tests come before the narrowing to 16 bits, which would otherwise turn 11d6b into 1d6b.
    if (sscanf(vid_pid.c_str(), "%x:%x%c", &vid, &pid, &extra) != 2 || vid > 0xFFFF ||
        pid > 0xFFFF)
        throw Error(EXIT_USAGE, "--usb wants VID:PID in hex, e.g. 1d6b:0104, not '" + vid_pid + "'");
    if (hid_init() != 0)
        throw Error(EXIT_LINK, "hidapi cannot start");
    // A null serial number matches any, so with several identical devices hidapi opens the first
    // it finds.
    hid_device *dev = hid_open(static_cast<unsigned short>(vid), static_cast<unsigned short>(pid), nullptr);
    if (dev == nullptr) {
        hid_exit();
        throw Error(EXIT_LINK, "no HID device " + vid_pid);
    }
    return std::make_unique<HidapiLink>(dev);
}

std::unique_ptr<Link> open_serial(const std::string &device)
{
    return std::make_unique<SerialLink>(device);
}

}  // namespace kt800ctl
