// The direction report in a pause, on the library as the application calls
// it, in the simulated board's room: a talker who stops is dropped once the
// hold has run out, whatever fills the pause, and noise alone from power-on
// names no source. A report that outlives its talker points a camera at an
// empty chair.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/support/algo_scene.h"

namespace {

using namespace kt800test;

const AecParam kShipped{0, 5, 3, 32, 35, 40, 3};

struct Pause {
    const char *what;
    NoiseType noise;
    double noise_dbfs;  // on every microphone, from power-on
};

// After the talker's last word: the hold (300 ms), the room's tail and the
// resamplers' delay, with room to spare.
constexpr double kStop = 2.0;
constexpr double kDropped = kStop + 0.8;
constexpr double kToneStart = 0.5;

// talker: speech at 120 degrees until kStop; tone_hz > 0: a steady tone
// there instead, from kToneStart (into the room's noise, as a tone starts).
Scene pause_scene(const Pause &p, bool talker, double tone_hz = 0.0)
{
    Scene s;
    s.name = p.what;
    s.seconds = 4.5;
    s.rt60 = 0.3;
    s.noise = p.noise;
    s.noise_dbfs = p.noise_dbfs;
    if (talker) {
        Talk t;
        t.angle_deg = 120.0;
        t.dbfs = -30.0;
        t.stop_s = kStop;
        t.tone_hz = tone_hz;
        if (tone_hz > 0.0)
            t.start_s = kToneStart;
        s.talkers.push_back(t);
    }
    return s;
}

const Pause kPauses[] = {
    {"silence", NoiseType::White, -INFINITY},
    {"white noise below the talk threshold", NoiseType::White, -70.0},
    {"white noise above it, 300 RMS", NoiseType::White, -40.8},
    {"diffuse fan noise", NoiseType::Fan, -55.0},
    {"diffuse fan noise, louder", NoiseType::Fan, -45.0},
    {"babble", NoiseType::Babble, -45.0},
};

TEST(DirectionPause, TheTalkerIsDroppedAfterTheHold)
{
    for (const Pause &p : kPauses) {
        SCOPED_TRACE(p.what);
        const Processed out = process(render(pause_scene(p, true)), nullptr, kShipped);
        const DirectionStats talking = directions(out, 120.0, 0.5, kStop);
        EXPECT_GT(talking.within10, talking.blocks / 2) << "the talker was not found at all";
        const DirectionStats after = directions(out, 120.0, kDropped, 4.5);
        EXPECT_EQ(after.named, 0) << after.named << " of " << after.blocks << " reports after the pause's start";
    }
}

// A steady tone in a quiet room brings nothing new after its onset: it
// stays on the report while it sounds from there, and goes as a talker does
// when it stops. At 1 kHz the onset's few bins carry it, the rest of the
// frame lies under the microphones' own noise.
TEST(DirectionPause, ASteadyToneIsReportedWhileItSounds)
{
    for (double hz : {1000.0, 2000.0}) {
        SCOPED_TRACE(hz);
        const Processed out = process(render(pause_scene(kPauses[0], true, hz)), nullptr, kShipped);
        const DirectionStats sounding = directions(out, 120.0, kToneStart + 0.2, kStop);
        EXPECT_GE(sounding.within10, sounding.blocks * 9 / 10) << sounding.within10 << " of " << sounding.blocks;
        EXPECT_EQ(sounding.elsewhere, 0);
        const DirectionStats after = directions(out, 120.0, kDropped, 4.5);
        EXPECT_EQ(after.named, 0) << after.named << " of " << after.blocks << " reports after the tone stopped";
    }
}

TEST(DirectionPause, NoiseAloneFromPowerOnNamesNoSource)
{
    for (const Pause &p : kPauses) {
        SCOPED_TRACE(p.what);
        const Processed out = process(render(pause_scene(p, false)), nullptr, kShipped);
        const DirectionStats all = directions(out, 90.0, 0.0, 4.5);
        EXPECT_EQ(all.named, 0) << all.named << " of " << all.blocks << " reports name a source";
    }
}

}  // namespace
