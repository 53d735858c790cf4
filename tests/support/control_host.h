// The host side of the control channel for tests in the same process: a
// termios client on the serial line's host end, and a HID host on the host
// end of the gadget's socket pair.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kt800test {

using Bytes = std::vector<uint8_t>;

// A command frame: 0xAA, the code, the payload's length, status 0, payload.
Bytes frame(uint8_t cmd, const Bytes &payload = {});
// A frame whose length word says `wlen` whatever the payload is.
Bytes frame_len(uint8_t cmd, uint16_t wlen, const Bytes &payload);

class SerialHost {
public:
    explicit SerialHost(const std::string &tty);
    ~SerialHost();
    SerialHost(const SerialHost &) = delete;
    SerialHost &operator=(const SerialHost &) = delete;

    void send(const Bytes &bytes);
    // Up to `n` bytes, waiting until `n` came or `timeout` passed.
    Bytes recv(size_t n, std::chrono::milliseconds timeout);
    // The next reply frame (0xAA, header, payload), skipping anything else
    // on the line; empty on time-out.
    Bytes reply(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    // Whatever arrives within `quiet`.
    Bytes drain(std::chrono::milliseconds quiet);
    int fd() const { return fd_; }
    // Direction reports reply() skipped so far.
    size_t reports_skipped() const { return reports_; }

private:
    int fd_ = -1;
    Bytes pending_;
    size_t reports_ = 0;
};

// A client of kt800-sim's HID socket (--hid): the descriptor, -1 on failure.
int hid_connect(const std::string &path);

class HidHost {
public:
    explicit HidHost(int fd) : fd_(fd) {}
    // One 64-byte report: report ID, then the frame's first 63 bytes.
    void send(const Bytes &frame, uint8_t report_id = 0x00);
    // A raw message of any length.
    void send_raw(const Bytes &message);
    // The next report; empty on time-out.
    Bytes recv(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    // The frame in the next report, cut to its header's length.
    Bytes reply(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

private:
    int fd_;
};

}  // namespace kt800test
