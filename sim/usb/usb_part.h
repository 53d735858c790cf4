// What kt800-sim's USB part offers the other parts of the simulated board
// (the scenario's timeline drives the host through it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace sim::usb {

// A host command line as on the --host socket; "error no host" before the
// part has started or after it stopped.
std::string host_command(const std::string &line);
// The far end the host plays when --far-end was not given; to be called
// before the USB part starts.
void set_default_far_end(const std::string &source);

// The host's clock as --host-clock and the scenario's "host_clock" give it:
// "PPM[:JITTER_US]".
struct ClockSetting {
    double ppm = 0;
    double jitter_us = 0;
};
// False with one line in *error for text that is not such a clock.
bool parse_clock(const std::string &text, ClockSetting *out, std::string *error);
// The host's clock when --host-clock was not given; before the USB part
// starts.
void set_default_clock(const ClockSetting &clock);

// Everything the gadget card delivers to the host, with the board time of its
// first frame (stereo frames at `rate`), whether or not the host records it;
// on the card's thread, so it must be quick. An empty function detaches it.
using HostTap = std::function<void(const int16_t *frames, size_t count, unsigned rate, int64_t board_ns)>;
void set_host_tap(HostTap tap);

}  // namespace sim::usb
