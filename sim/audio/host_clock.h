// The USB host's frame clock against the board's audio clock. A host keeps
// its own time: its 1 ms USB frames come some parts per million faster or
// slower than the board's codec crystal would have them, and each frame's
// data moves a little early or late (the host controller's scheduling, the
// gadget's interrupt). Everything the host plays or records moves on this
// clock; the board's cards move on the board's.
#pragma once

#include <cstdint>

namespace sim::audio::detail {

class HostClock {
public:
    // Offsets beyond these are no clock (a crystal is within a few hundred
    // ppm), and a jitter of half a frame or more would reorder the frames.
    static constexpr double kMaxPpm = 1000.0;
    static constexpr double kMaxJitterUs = 400.0;

    HostClock() = default;
    // `ppm` in [-kMaxPpm, kMaxPpm], `jitter_us` in [0, kMaxJitterUs];
    // std::invalid_argument otherwise.
    HostClock(double ppm, double jitter_us);

    double ppm() const { return static_cast<double>(ppb_) / 1000.0; }
    double jitter_us() const { return static_cast<double>(jitter_ns_) / 1000.0; }
    // The board's own clock: no offset, no jitter.
    bool identity() const { return ppb_ == 0 && jitter_ns_ == 0; }

    // Host time at board time `board_ns` (both from the board's time zero).
    int64_t host_ns(int64_t board_ns) const;
    // The earliest board time at which the host's time reads `host_ns`.
    int64_t board_ns(int64_t host_ns) const;

    // Frames at `rate` the host has moved by board time `board_ns`, counted
    // from the host's time zero: continuously without jitter; with it, USB
    // frame k moves its rate / 1000 frames (44 or 45 at 44.1 kHz) at once,
    // at its nominal time k ms plus its jitter.
    int64_t frames_by(int64_t board_ns, unsigned rate) const;
    // The earliest board time at which frames_by() reaches `frames`.
    int64_t board_ns_of_frames(int64_t frames, unsigned rate) const;
    // The board time at which the data up to host time `host_ns` has moved:
    // board_ns(host_ns) without jitter, else the time of the USB frame that
    // carries the last of it.
    int64_t data_board_ns(int64_t host_ns) const;

private:
    // The jitter of USB frame k, deterministic: the same frame moves at the
    // same time in every run.
    int64_t jitter_of(int64_t frame) const;
    // Host time at which USB frame k moves its data.
    int64_t frame_host_ns(int64_t frame) const;

    int64_t ppb_ = 0;       // parts per billion
    int64_t jitter_ns_ = 0;
};

}  // namespace sim::audio::detail
