// The control channel's device nodes on the simulated board: the HID gadget
// (/dev/hidg0) and the serial line (/dev/ttyS1), with their host sides.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sim/board/sim_board.h"

namespace sim {

// /dev/hidg0. Every open hands out one end of a fresh SOCK_SEQPACKET socket
// pair; the other end is the host's. One message is one 64-byte report, both
// ways.
class HidGadget : public Node {
public:
    HidGadget();
    ~HidGadget() override;

    int open(int flags) override;
    int close(int fd) override;

    // The host end of the latest open, -1 before the first: for a host in
    // the same process. Not to be used once serve() runs.
    int host_fd() const;

    // Serves the host side on a Unix SOCK_SEQPACKET socket at `path`, one
    // client at a time (a new client replaces the old one). Reports from the
    // client wait while the device has not read the ones before (as an
    // endpoint that is not ready); reports for a host that is not there are
    // dropped. Throws std::runtime_error when the socket cannot be made.
    void serve(const std::string &path);

    // The USB cable as the served host sees it: while it is out, reports
    // from the client are dropped and nothing reaches the client, as no
    // host can talk to a gadget it has not enumerated. In by default.
    void set_connected(bool connected);
    bool connected() const;

    // What the served socket saw. A message of other than 64 bytes is no
    // report: it is refused, and its client stays connected.
    struct Stats {
        uint64_t clients;  // clients accepted
        uint64_t taken;    // reports handed to the device end
        uint64_t dropped;  // reports dropped while the cable was out
        uint64_t refused;  // messages that were no report
    };
    Stats stats() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// /dev/ttyS1: a real pty, bridged to a second pty that is the host's end.
// The bridge carries bytes both ways at the pace of the line, so a long
// frame reaches the other side in pieces. The host end behaves as a UART's
// host side: while a client has it open, received bytes wait until read, up
// to `buffer` of them, and only bytes beyond that are lost (counted as an
// overrun); what the board sends while nobody has it open is not kept.
class SerialLine : public Node {
public:
    struct Options {
        // 9600 baud, 8N1: ten bit times a byte of the board's time. 0
        // carries bytes at once.
        double us_per_byte = 1e6 / 960.0;
        // The board's clock, in nanoseconds; none: this machine's clock at
        // the speed set_speed() gives.
        std::function<int64_t()> board_clock;
        // Bytes a direction holds in flight, and bytes the host end keeps
        // unread; beyond that the line overruns and drops them.
        size_t buffer = 4096;
    };
    SerialLine();
    explicit SerialLine(Options options);
    ~SerialLine() override;

    int open(int flags) override;
    int ioctl(int fd, unsigned long request, void *arg) override;

    // The host end: a terminal any termios client can open.
    const std::string &host_tty() const;
    // A symbolic link to host_tty() at `path`, removed again with the line.
    void link(const std::string &path);
    // Board clock speed: 2 carries bytes twice as fast. With a board_clock,
    // only how long the line sleeps between bytes follows it.
    void set_speed(double speed);

    struct Stats {
        uint64_t delivered;  // bytes for the host put into its buffer
        uint64_t overrun;    // bytes for the host lost to a full buffer
        uint64_t unheard;    // bytes for the host sent while no client was there
        uint64_t taken;      // bytes the board sent that are on the line (or past it)
    };
    Stats stats() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Both nodes, added to the board at their paths for the life of the object;
// kt800-sim and the tests stand them up the same way.
class ControlNodes {
public:
    ControlNodes();
    explicit ControlNodes(SerialLine::Options serial);
    ~ControlNodes();
    ControlNodes(const ControlNodes &) = delete;
    ControlNodes &operator=(const ControlNodes &) = delete;

    HidGadget &hid() { return *hid_; }
    SerialLine &serial() { return *serial_; }

private:
    std::shared_ptr<HidGadget> hid_;
    std::shared_ptr<SerialLine> serial_;
};

}  // namespace sim
