// The ways kt800ctl reaches a KT800: the simulated board's HID socket, a
// real HID device through hidapi, or a serial line.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "tools/kt800ctl/protocol.h"

namespace kt800ctl {

class Link {
public:
    virtual ~Link() = default;
    // One whole frame.
    virtual void send(const Bytes &frame) = 0;
    // The next reply frame or direction report, empty on time-out.
    virtual Bytes receive(std::chrono::milliseconds timeout) = 0;
    // The longest payload one frame carries on this link.
    virtual size_t max_payload() const = 0;
    virtual bool carries_directions() const { return false; }
    // How long from now until everything sent so far has reached the device:
    // the wait for an answer starts from then. Zero where a send arrives whole.
    virtual std::chrono::milliseconds in_flight() const { return std::chrono::milliseconds(0); }
};

// `timeout` bounds every wait of the link's own: a connection the board
// does not accept, a write it does not take.
std::unique_ptr<Link> open_hid_socket(const std::string &path, std::chrono::milliseconds timeout);
// Only a hidraw character device is handed to hidapi.
std::unique_ptr<Link> open_hidraw(const std::string &path);
std::unique_ptr<Link> open_usb(const std::string &vid_pid);
// Takes the port's exclusive lock (flock); a port another client holds is
// refused, naming the holder where it can be found.
std::unique_ptr<Link> open_serial(const std::string &device, std::chrono::milliseconds timeout);

}  // namespace kt800ctl
