/*
 * Talks to the control channel as its host, over a serial line or a HID socket. Frames are built
 * once and sent either as a byte stream or inside 64-byte reports. The serial side has no message
 * boundaries, so it gathers bytes in pending_, which recv(), reply() and drain() share, and cuts
 * frames out of them. The HID side handles one message per call and keeps no buffer; it does not
 * close its descriptor, which stays the caller's.
 */
#include "tests/support/control_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kt800test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll() takes a negative timeout as waiting forever. At 0 it still picks up
// data that has already arrived.
int left_ms(Clock::time_point deadline)
{
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return d.count() < 0 ? 0 : static_cast<int>(d.count());
}

bool wait_readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0 && (p.revents & POLLIN);
}

}  // namespace

Bytes frame_len(uint8_t cmd, uint16_t wlen, const Bytes &payload)
{
    Bytes f(8 + payload.size(), 0);
    f[0] = 0xAA;
    f[1] = cmd;
    // Low byte first: a wlen of 0x0123 is stored as 0x23, 0x01. Bytes 4 to 7 keep the zero fill.
    f[2] = static_cast<uint8_t>(wlen);
    f[3] = static_cast<uint8_t>(wlen >> 8);
    std::copy(payload.begin(), payload.end(), f.begin() + 8);
    return f;
}

Bytes frame(uint8_t cmd, const Bytes &payload)
{
    return frame_len(cmd, static_cast<uint16_t>(payload.size()), payload);
}

SerialHost::SerialHost(const std::string &tty)
{
    fd_ = open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        throw std::runtime_error("open " + tty + ": " + strerror(errno));
    termios t{};
    tcgetattr(fd_, &t);
    // Raw mode turns off echo, line editing and newline translation, which would alter binary
    // frames.
    cfmakeraw(&t);
    cfsetspeed(&t, B9600);
    tcsetattr(fd_, TCSANOW, &t);
    tcflush(fd_, TCIOFLUSH);
}

SerialHost::~SerialHost()
{
    if (fd_ >= 0)
        close(fd_);
}

void SerialHost::send(const Bytes &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t w = write(fd_, bytes.data() + off, bytes.size() - off);
        // A non-blocking write may take only part of the data, so off advances by what was
        // accepted and a full queue is waited out.
        if (w > 0) {
            off += static_cast<size_t>(w);
        } else if (w < 0 && errno == EAGAIN) {
            pollfd p{fd_, POLLOUT, 0};
            poll(&p, 1, 100);
        } else {
            throw std::runtime_error("serial write failed");
        }
    }
}

Bytes SerialHost::recv(size_t n, std::chrono::milliseconds timeout)
{
    // The deadline is fixed once, so bytes trickling in cannot extend the wait. On time-out the
    // result is shorter than n; surplus bytes stay in pending_ for the next call.
    auto deadline = Clock::now() + timeout;
    while (pending_.size() < n) {
        if (!wait_readable(fd_, left_ms(deadline)))
            break;
        uint8_t buf[256];
        ssize_t r = read(fd_, buf, sizeof buf);
        if (r > 0)
            pending_.insert(pending_.end(), buf, buf + r);
    }
    size_t k = std::min(n, pending_.size());
    Bytes out(pending_.begin(), pending_.begin() + static_cast<long>(k));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(k));
    return out;
}

Bytes SerialHost::reply(std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Brings the next 0xAA to the front. A report still incomplete stops the loop until more
        // bytes are read; dropping just its first byte could let a 0xAA inside it pass for a frame
        // start.
        while (!pending_.empty() && pending_[0] != 0xAA) {
            // A direction report is 22 bytes and starts with 0x90.
            if (pending_[0] == 0x90 && pending_.size() >= 22) {
                pending_.erase(pending_.begin(), pending_.begin() + 22);
                ++reports_;
            }
            else if (pending_[0] == 0x90)
                break;
            else
                pending_.erase(pending_.begin());
        }
        if (pending_.size() >= 8 && pending_[0] == 0xAA) {
            // Header plus payload: length bytes 0x05, 0x01 give 8 + 261 = 269. Until that many
            // bytes are here the partial frame stays in pending_, even across a time-out.
            size_t need = 8 + (pending_[2] | (pending_[3] << 8));
            if (pending_.size() >= need) {
                Bytes out(pending_.begin(), pending_.begin() + static_cast<long>(need));
                pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(need));
                return out;
            }
        }
        if (!wait_readable(fd_, left_ms(deadline)))
            return {};
        uint8_t buf[256];
        ssize_t r = read(fd_, buf, sizeof buf);
        if (r > 0)
            pending_.insert(pending_.end(), buf, buf + r);
    }
}

Bytes SerialHost::drain(std::chrono::milliseconds quiet)
{
    Bytes out;
    out.swap(pending_);
    // The wait starts afresh after each chunk, so this ends only once the line has been silent for
    // the whole of quiet.
    while (wait_readable(fd_, static_cast<int>(quiet.count()))) {
        uint8_t buf[256];
        ssize_t r = read(fd_, buf, sizeof buf);
        if (r <= 0)
            break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

int hid_connect(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, since its terminating zero needs a place.
    if (fd < 0 || path.size() >= sizeof a.sun_path) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        // close() may overwrite errno, so connect()'s reason is kept for the caller.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

void HidHost::send(const Bytes &frame, uint8_t report_id)
{
    Bytes report(64, 0);
    report[0] = report_id;
    std::copy(frame.begin(), frame.begin() + static_cast<long>(std::min<size_t>(frame.size(), 63)),
              report.begin() + 1);
    send_raw(report);
}

void HidHost::send_raw(const Bytes &message)
{
    // 500 waits of up to 10 ms bound this to about 5 s. MSG_NOSIGNAL turns a closed peer into an
    // error instead of a SIGPIPE.
    for (int tries = 0; tries < 500; ++tries) {
        if (::send(fd_, message.data(), message.size(), MSG_NOSIGNAL) >= 0)
            return;
        if (errno != EAGAIN)
            throw std::runtime_error("HID send failed");
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, 10);
    }
    throw std::runtime_error("HID send timed out");
}

Bytes HidHost::recv(std::chrono::milliseconds timeout)
{
    if (!wait_readable(fd_, static_cast<int>(timeout.count())))
        return {};
    uint8_t buf[256];
    ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return r > 0 ? Bytes(buf, buf + r) : Bytes{};
}

Bytes HidHost::reply(std::chrono::milliseconds timeout)
{
    Bytes r = recv(timeout);
    if (r.size() < 9)
        return {};
    // The report ID shifts the frame by one, so the length word is at 3 and 4. A 10-byte payload
    // gives 18, taken from bytes 1 to 18; 63 is what a 64-byte report holds besides its ID.
    size_t need = 8 + (r[3] | (r[4] << 8));
    if (need > 63)
        need = 63;
    return Bytes(r.begin() + 1, r.begin() + 1 + static_cast<long>(need));
}

}  // namespace kt800test
