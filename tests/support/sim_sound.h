// The simulated board's sound cards for an in-process test: a fresh board
// root whose ALSA configuration this process uses, and the board clock at a
// given speed. Construct it before the test's first ALSA call. The room is
// quiet and without echo (the cheapest to render, also under emulation);
// tests of the room set it up themselves.
#pragma once

#include "sim/audio/sim_audio.h"
#include "tests/support/board_root.h"

namespace kt800test {

// Under user-mode emulation (the aarch64 tests under qemu) the room renders
// some fifty times slower; the board clock goes slower in step, so that the
// cards never overrun for want of host time.
#ifdef KT800_EMULATED
constexpr double kClockScale = 1.0 / 8;
#else
constexpr double kClockScale = 1.0;
#endif

class SimSound {
public:
    // `speed` on a host machine; scaled down under emulation.
    explicit SimSound(double speed = 1.0)
    {
        sim::audio::install_alsa_config(root_.dir());
        sim::audio::set_speed(speed * kClockScale);
        sim::audio::room_set_rir("none");
    }
    const BoardRoot &root() const { return root_; }

private:
    BoardRoot root_;
};

}  // namespace kt800test
