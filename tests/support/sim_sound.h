// The simulated board's sound cards for an in-process test: a fresh board
// root whose ALSA configuration this process uses, and the board clock at a
// given speed. Construct it before the test's first ALSA call.
#pragma once

#include "sim/audio/sim_audio.h"
#include "tests/support/board_root.h"

namespace kt800test {

class SimSound {
public:
    explicit SimSound(double speed = 1.0)
    {
        sim::audio::install_alsa_config(root_.dir());
        sim::audio::set_speed(speed);
    }
    const BoardRoot &root() const { return root_; }

private:
    BoardRoot root_;
};

}  // namespace kt800test
