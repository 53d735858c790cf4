// The USB host computer of the simulated board: plugs the cable, records the
// device's voice stream, plays audio to its speaker and sets its controls,
// through the gadget driver model's bus side. Driven by one-line commands
// (kt800-sim's --host socket, or a test in the same process).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sim/usb/uac_driver.h"

namespace sim::usb {

// What the host needs of the rest of the board model: the gadget card's
// output (what the application writes to it, as the host receives it) and
// the board's clock.
struct HostAudio {
    using Consumer = std::function<void(const int16_t *frames, size_t count)>;
    // Called once at start with the host's receiver, which may then be called
    // from any thread with interleaved stereo frames.
    std::function<void(Consumer)> attach;
    // Called once at the end; no frame arrives after it returned.
    std::function<void()> detach;
    // The board's clock in nanoseconds, and a sleep until it reads at least
    // the given time. Without them the host keeps real time.
    std::function<int64_t()> now_ns;
    std::function<void(int64_t ns)> sleep_until_ns;
    // How many times faster than real time that clock runs; 1 without it.
    std::function<double()> speed;
    // The host's own frame clock: host time at a board time, and the board
    // time by which the data up to a host time has moved (see
    // sim::audio::set_host_clock). Without them the host keeps the board's
    // time.
    std::function<int64_t(int64_t board_ns)> host_ns;
    std::function<int64_t(int64_t host_ns)> data_board_ns;
};

struct HostOptions {
    std::string record;   // WAV file of everything the host records; empty: none
    std::string far_end;  // WAV file or generated signal the host plays; empty: silence
    bool plugged = false; // cable in from the start
};

struct HostStatus {
    bool capture_on = false;
    uint32_t capture_rate = 0;
    bool play_on = false;
    uint32_t play_rate = 0;
    uint64_t recorded_frames = 0;
    uint64_t stray_frames = 0;  // arrived while the host was not capturing
    uint64_t played_frames = 0;
    int volume = -1;
    int mute = -1;
    int micvolume = -1;
    DriverStatus driver;
};

class UsbHost {
public:
    // The driver must outlive the host.
    UsbHost(UacDriver &driver, HostOptions options, HostAudio audio);
    ~UsbHost();
    UsbHost(const UsbHost &) = delete;
    UsbHost &operator=(const UsbHost &) = delete;

    // One command line; the reply is "ok", a JSON object for "status", or
    // "error ..." (no newline).
    std::string command(const std::string &line);

    HostStatus status();
    std::string status_json();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim::usb
