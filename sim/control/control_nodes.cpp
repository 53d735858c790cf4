#include "sim/control/control_nodes.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace sim {

namespace {

constexpr size_t REPORT_LEN = 64;

void set_nonblock(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

void close_fd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void drain(int fd)
{
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

// A pipe whose write end wakes a thread in poll().
struct Waker {
    int fds[2] = {-1, -1};
    Waker()
    {
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    }
    ~Waker()
    {
        close_fd(fds[0]);
        close_fd(fds[1]);
    }
    void wake() const { (void)!write(fds[1], "w", 1); }
    int fd() const { return fds[0]; }
};

}  // namespace

// ---------------------------------------------------------------- HID gadget

struct HidGadget::Impl {
    mutable std::mutex lock;
    std::map<int, int> host_of;  // device end -> host end
    int latest_host = -1;
    // While serving, only the forwarder closes host ends (it may be polling
    // one); the others hand them over here.
    std::vector<int> to_close;
    bool serving = false;

    std::atomic<bool> connected{true};
    std::atomic<uint64_t> clients{0};
    std::atomic<uint64_t> taken{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> refused{0};

    std::string path;
    int listen_fd = -1;
    Waker waker;
    std::atomic<bool> stop{false};
    std::thread forwarder;

    void forward();
};

HidGadget::HidGadget() : impl_(std::make_unique<Impl>()) {}

HidGadget::~HidGadget()
{
    if (impl_->forwarder.joinable()) {
        impl_->stop = true;
        impl_->waker.wake();
        impl_->forwarder.join();
    }
    close_fd(impl_->listen_fd);
    if (!impl_->path.empty())
        unlink(impl_->path.c_str());
    for (auto &[dev, host] : impl_->host_of) {
        (void)dev;
        ::close(host);
    }
    for (int fd : impl_->to_close)
        ::close(fd);
}

int HidGadget::open(int flags)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        return -1;
    if (flags & O_NONBLOCK)
        set_nonblock(sv[0]);
    set_nonblock(sv[1]);
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        impl_->host_of[sv[0]] = sv[1];
        impl_->latest_host = sv[1];
    }
    impl_->waker.wake();
    return sv[0];
}

int HidGadget::close(int fd)
{
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        auto it = impl_->host_of.find(fd);
        if (it != impl_->host_of.end()) {
            int host = it->second;
            impl_->host_of.erase(it);
            if (impl_->latest_host == host)
                impl_->latest_host = -1;
            if (impl_->serving)
                impl_->to_close.push_back(host);
            else
                ::close(host);
        }
    }
    impl_->waker.wake();
    return ::close(fd);
}

int HidGadget::host_fd() const
{
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->latest_host;
}

void HidGadget::set_connected(bool connected)
{
    impl_->connected = connected;
    impl_->waker.wake();
}

bool HidGadget::connected() const { return impl_->connected; }

HidGadget::Stats HidGadget::stats() const
{
    return Stats{impl_->clients.load(), impl_->taken.load(), impl_->dropped.load(), impl_->refused.load()};
}

void HidGadget::serve(const std::string &path)
{
    if (impl_->forwarder.joinable())
        throw std::runtime_error("HID host socket already served");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        throw std::runtime_error("HID socket path too long: " + path);
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("socket: ") + strerror(errno));
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
        std::string err = strerror(errno);
        ::close(fd);
        throw std::runtime_error("HID socket " + path + ": " + err);
    }
    impl_->listen_fd = fd;
    impl_->path = path;
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        impl_->serving = true;
    }
    impl_->forwarder = std::thread([this] { impl_->forward(); });
}

void HidGadget::Impl::forward()
{
    int client = -1;
    int host = -1;
    bool host_hung_up = false;
    uint8_t to_host[REPORT_LEN * 4];
    ssize_t to_host_len = -1;  // a report from the client not yet taken
    uint8_t to_client[REPORT_LEN * 4];
    ssize_t to_client_len = -1;  // a report of the device the client has no room for yet
    while (!stop) {
        {
            std::lock_guard<std::mutex> g(lock);
            for (int fd : to_close)
                ::close(fd);
            to_close.clear();
            if (latest_host != host) {
                host = latest_host;
                host_hung_up = false;
            }
        }
        if ((host < 0 || !connected) && to_host_len >= 0) {
            to_host_len = -1;  // no device there to take it
            dropped++;
        }
        if (client < 0 || !connected)
            to_client_len = -1;  // no host there to take it
        pollfd p[4];
        int n = 0;
        p[n++] = {waker.fd(), POLLIN, 0};
        p[n++] = {listen_fd, POLLIN, 0};
        int ic = -1, ih = -1;
        if (client >= 0) {
            ic = n;
            p[n++] = {client, static_cast<short>((to_host_len < 0 ? POLLIN : 0) |
                                                 (to_client_len >= 0 ? POLLOUT : 0)),
                      0};
        }
        // Each way holds one report while the other side has no room: the
        // sender then waits, as on a USB endpoint that is not ready.
        if (host >= 0 && !host_hung_up) {
            ih = n;
            p[n++] = {host, static_cast<short>((to_client_len < 0 ? POLLIN : 0) |
                                               (to_host_len >= 0 ? POLLOUT : 0)),
                      0};
        }
        if (poll(p, static_cast<nfds_t>(n), -1) < 0 && errno != EINTR)
            break;
        if (p[0].revents)
            drain(waker.fd());
        if (p[1].revents & POLLIN) {
            int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c >= 0) {
                close_fd(client);
                client = c;
                to_host_len = -1;
                clients++;
                continue;
            }
        }
        if (ic >= 0 && (p[ic].revents & (POLLHUP | POLLERR)) && !(p[ic].revents & POLLIN)) {
            close_fd(client);  // gone, with nothing left to read
            ic = -1;
        }
        if (ic >= 0 && (p[ic].revents & POLLOUT) && to_client_len >= 0) {
            ssize_t w = send(client, to_client, static_cast<size_t>(to_client_len),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w >= 0 || (errno != EAGAIN && errno != EINTR))
                to_client_len = -1;
        }
        if (ic >= 0 && (p[ic].revents & (POLLIN | POLLHUP | POLLERR)) && to_host_len < 0) {
            // MSG_TRUNC: the message's own length, however long it was.
            ssize_t r = recv(client, to_host, sizeof to_host, MSG_DONTWAIT | MSG_TRUNC);
            if (r == static_cast<ssize_t>(REPORT_LEN)) {
                to_host_len = connected ? r : -1;
                if (!connected)
                    dropped++;
            } else if (r > 0 || (r == 0 && !(p[ic].revents & POLLHUP))) {
                // Not a report: an interrupt endpoint of 64-byte reports
                // takes no other transfer. The client stays; the message goes.
                refused++;
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                close_fd(client);  // an end of stream: the client hung up
            }
        }
        if (ih >= 0 && (p[ih].revents & POLLOUT) && to_host_len >= 0) {
            ssize_t w = send(host, to_host, static_cast<size_t>(to_host_len),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w >= 0)
                taken++;
            if (w >= 0 || (errno != EAGAIN && errno != EINTR))
                to_host_len = -1;
        }
        if (ih >= 0 && (p[ih].revents & (POLLIN | POLLHUP | POLLERR)) && to_client_len < 0) {
            ssize_t r = recv(host, to_client, sizeof to_client, MSG_DONTWAIT);
            if (r > 0) {
                if (client >= 0 && connected)
                    to_client_len = r;
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                host_hung_up = true;  // the device closed; its close hands it over
            }
        }
    }
    close_fd(client);
}

// --------------------------------------------------------------- serial line

namespace {

struct Pty {
    int master = -1;
    int keep = -1;  // our own open of the slave, -1 once let go
    std::string name;

    // `hold`: keep our own open of the slave, so that the master never sees
    // a hang-up. Let go, the master tells whether anybody else has the slave
    // open (below).
    explicit Pty(bool hold)
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            throw std::runtime_error(std::string("pty: ") + strerror(errno));
        char buf[128];
        if (ptsname_r(master, buf, sizeof buf) != 0)
            throw std::runtime_error(std::string("ptsname: ") + strerror(errno));
        name = buf;
        keep = ::open(buf, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (keep < 0)
            throw std::runtime_error("open " + name + ": " + strerror(errno));
        // Raw from the start: a terminal's echo would send the line's bytes
        // straight back before anyone configured it.
        termios t;
        tcgetattr(keep, &t);
        cfmakeraw(&t);
        tcsetattr(keep, TCSANOW, &t);
        set_nonblock(master);
        // The terminal's settings live as long as the master, through every
        // close and open of the slave.
        if (!hold)
            close_fd(keep);
    }
    ~Pty()
    {
        close_fd(keep);
        close_fd(master);
    }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;
};

using Clock = std::chrono::steady_clock;

// Whether a client has the slave of `master` open. While no process holds
// the slave, the master reports POLLHUP (and reads fail with EIO); that is
// the kernel's own count of the slave's opens, so it holds however the
// client opened, duplicated or inherited its descriptor. It is only true
// while we hold no open of the slave ourselves.
bool slave_open(int master)
{
    pollfd p{master, 0, 0};
    return poll(&p, 1, 0) == 1 ? !(p.revents & POLLHUP) : true;
}

// While nobody has the host end open, the bridge looks this often whether a
// client came, to take what the client writes.
constexpr int NO_CLIENT_LOOK_MS = 20;

// What a terminal's line discipline holds unread at most (its 4 KiB buffer,
// less one).
constexpr size_t N_TTY_HOLDS = 4095;

// One direction of the line.
struct Lane {
    int from = -1;
    int to = -1;
    std::deque<uint8_t> queue;
    int64_t next_due = 0;  // board time of the next byte's arrival, ns
};

}  // namespace

struct SerialLine::Impl {
    Options options;
    Pty board{true};  // /dev/ttyS1's side
    Pty host{false};
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> overrun{0};
    std::atomic<uint64_t> unheard{0};
    std::atomic<uint64_t> taken{0};
    std::string link_path;
    std::atomic<double> speed{1.0};
    Waker waker;
    std::atomic<bool> stop{false};
    std::thread bridge;

    explicit Impl(Options o) : options(o) {}
    void run();
    // What the client has not read yet: it is known to the slave only, so
    // we open the slave for the moment of asking. The terminal takes in what
    // was written to the master a little later; the count is taken once it
    // stands still for a millisecond (a few tries at most), so that it
    // misses few of the bytes just written.
    size_t host_unread() const
    {
        int fd = ::open(host.name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return 0;
        int n = 0;
        ::ioctl(fd, FIONREAD, &n);
        for (int tries = 0; tries < 5; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            int again = 0;
            ::ioctl(fd, FIONREAD, &again);
            if (again == n)
                break;
            n = again;
        }
        ::close(fd);
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
    // What the last client left unread is not for the next one.
    void host_forget() const
    {
        int fd = ::open(host.name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return;
        tcflush(fd, TCIFLUSH);
        ::close(fd);
    }
    // A byte's time on the line, in board nanoseconds; 0 when unpaced.
    int64_t per_byte() const
    {
        return options.us_per_byte > 0 ? static_cast<int64_t>(options.us_per_byte * 1000.0) : 0;
    }
    // The board's clock: the one given, else this machine's at the speed
    // set (anchored again at every change of speed).
    mutable std::mutex clock_lock;
    Clock::time_point anchor_host = Clock::now();
    int64_t anchor_board = 0;
    int64_t board_now() const
    {
        if (options.board_clock)
            return options.board_clock();
        std::lock_guard<std::mutex> g(clock_lock);
        const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() -
                                                                                anchor_host);
        return anchor_board +
               static_cast<int64_t>(static_cast<double>(since.count()) * speed.load());
    }
    // How long this machine waits for `board_ns` of the board's time.
    int host_ms(int64_t board_ns) const
    {
        const double s = speed.load();
        const double ns = board_ns / (s > 0 ? s : 1.0);
        return ns <= 0 ? 0 : static_cast<int>(std::min(ns / 1e6 + 0.999, 1e6));
    }
};

SerialLine::SerialLine() : SerialLine(Options{}) {}

SerialLine::SerialLine(Options options) : impl_(std::make_unique<Impl>(options))
{
    impl_->bridge = std::thread([this] { impl_->run(); });
}

SerialLine::~SerialLine()
{
    impl_->stop = true;
    impl_->waker.wake();
    impl_->bridge.join();
    if (!impl_->link_path.empty())
        unlink(impl_->link_path.c_str());
}

int SerialLine::open(int flags) { return ::open(impl_->board.name.c_str(), flags | O_NOCTTY | O_CLOEXEC); }

int SerialLine::ioctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }

const std::string &SerialLine::host_tty() const { return impl_->host.name; }

void SerialLine::link(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode))
            throw std::runtime_error(path + " exists and is not a link");
        unlink(path.c_str());
    }
    if (symlink(impl_->host.name.c_str(), path.c_str()) != 0)
        throw std::runtime_error("link " + path + ": " + strerror(errno));
    impl_->link_path = path;
}

void SerialLine::set_speed(double speed)
{
    {
        std::lock_guard<std::mutex> g(impl_->clock_lock);
        const auto now = Clock::now();
        const auto since =
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - impl_->anchor_host);
        impl_->anchor_board +=
            static_cast<int64_t>(static_cast<double>(since.count()) * impl_->speed.load());
        impl_->anchor_host = now;
        impl_->speed = speed;
    }
    impl_->waker.wake();
}

SerialLine::Stats SerialLine::stats() const
{
    return Stats{impl_->delivered.load(), impl_->overrun.load(), impl_->unheard.load(),
                 impl_->taken.load()};
}

void SerialLine::Impl::run()
{
    Lane lanes[2];
    lanes[0].from = board.master;  // the board transmits
    lanes[0].to = host.master;
    lanes[1].from = host.master;
    lanes[1].to = board.master;
    uint8_t buf[512];
    // The host end as a real UART's host side: while a client has the port
    // open, what comes in waits in its buffer until read, and only what the
    // buffer has no room for is lost (an overrun). With nobody there, bytes
    // go by unheard, and what the last client left unread is forgotten.
    bool client = false;
    size_t host_level = 0;  // unread at the host end, at most: re-asked when it matters
    // The terminal's own buffer holds one byte less than its size, and tells
    // nothing of what waits behind it. Once bytes were lost, the buffer
    // counts as full until the client has read from it.
    const size_t tty_holds = std::min(options.buffer, N_TTY_HOLDS);
    bool full = false;
    while (!stop) {
        const bool now_client = slave_open(host.master);
        if (client && !now_client)
            host_forget();
        if (now_client != client) {
            host_level = 0;
            full = false;
        }
        client = now_client;

        const int64_t step = per_byte();
        const int64_t now = board_now();
        int64_t wake_at = INT64_MAX;
        for (int i = 0; i < 2; ++i) {
            Lane &l = lanes[i];
            if (l.queue.empty())
                continue;
            if (step > 0 && now < l.next_due) {
                wake_at = std::min(wake_at, l.next_due);
                continue;
            }
            // Every byte whose time has come; a late wake-up delivers several
            // at once, as a receiver's FIFO does.
            size_t k = l.queue.size();
            if (step > 0)
                k = std::min(k, static_cast<size_t>(1 + (now - l.next_due) / step));
            k = std::min(k, sizeof buf);
            size_t gone = k;
            if (i == 1) {
                std::copy(l.queue.begin(), l.queue.begin() + static_cast<long>(k), buf);
                ssize_t w = write(l.to, buf, k);
                // A receiver whose buffer is full loses the bytes: an overrun.
                gone = w > 0 ? static_cast<size_t>(w) : k;
            } else if (!client) {
                unheard += k;
            } else {
                if (full || host_level + k > options.buffer) {
                    host_level = host_unread();
                    full = full && host_level >= tty_holds;
                }
                size_t room = full ? 0 : std::min(k, options.buffer - std::min(host_level, options.buffer));
                std::copy(l.queue.begin(), l.queue.begin() + static_cast<long>(room), buf);
                ssize_t w = room > 0 ? write(l.to, buf, room) : 0;
                size_t put = w > 0 ? static_cast<size_t>(w) : 0;
                host_level += put;
                delivered += put;
                overrun += k - put;
                full = full || put < k;
            }
            l.queue.erase(l.queue.begin(), l.queue.begin() + static_cast<long>(gone));
            l.next_due += step * static_cast<int64_t>(gone);
            if (!l.queue.empty())
                wake_at = std::min(wake_at, step > 0 ? l.next_due : now);
        }
        pollfd p[3];
        p[0] = {waker.fd(), POLLIN, 0};
        for (int i = 0; i < 2; ++i)
            p[i + 1] = {lanes[i].from,
                        static_cast<short>(lanes[i].queue.size() < options.buffer ? POLLIN : 0), 0};
        // Without a client the host's master only hangs up: it is looked at
        // again on the next turn instead.
        nfds_t n = client ? 3 : 2;
        int timeout_ms = wake_at == INT64_MAX ? -1 : host_ms(wake_at - board_now());
        if (!client)
            timeout_ms =
                timeout_ms < 0 ? NO_CLIENT_LOOK_MS : std::min(timeout_ms, NO_CLIENT_LOOK_MS);
        if (poll(p, n, timeout_ms) < 0 && errno != EINTR)
            break;
        if (p[0].revents)
            drain(waker.fd());
        for (int i = 0; i < 2; ++i) {
            if (i == 1 && !client) {
                // A client that came and went between two looks may have
                // left bytes for the board: they are taken all the same.
                p[2].revents = POLLIN;
            }
            if (!(p[i + 1].revents & POLLIN))
                continue;
            Lane &l = lanes[i];
            size_t room = options.buffer - l.queue.size();
            if (room == 0)
                continue;
            ssize_t r = read(l.from, buf, std::min(room, sizeof buf));
            if (r <= 0)
                continue;
            if (l.queue.empty())
                l.next_due = board_now() + per_byte();
            l.queue.insert(l.queue.end(), buf, buf + r);
            if (i == 0)
                taken += static_cast<uint64_t>(r);
        }
    }
}

// ------------------------------------------------------------ both of them

ControlNodes::ControlNodes() : ControlNodes(SerialLine::Options{}) {}

ControlNodes::ControlNodes(SerialLine::Options serial)
    : hid_(std::make_shared<HidGadget>()), serial_(std::make_shared<SerialLine>(serial))
{
    add_node("/dev/hidg0", hid_);
    add_node("/dev/ttyS1", serial_);
}

ControlNodes::~ControlNodes()
{
    remove_node("/dev/hidg0");
    remove_node("/dev/ttyS1");
}

}  // namespace sim
