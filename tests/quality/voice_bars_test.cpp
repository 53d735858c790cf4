// What a listener and a camera notice first, held as bars on the shipped
// configuration: the room stays on the line while the far end talks, and a
// talker who stops is no longer reported once the hold has run out, whatever
// steady noise follows. The bars are looser than the quality table's targets
// (bench/algo_quality_bench.cpp), so that any reasonable build holds them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "tests/support/algo_scene.h"

namespace {

using namespace kt800test;

const AecParam kDefaults{0, 5, 3, 32, 35, 40, 3};

// Quiet, the far end alone, quiet, with diffuse fan noise on the
// microphones: no window of digital silence while the far end talks, and the
// background there within a few dB of the quiet one in every octave band.
TEST(VoiceBars, TheBackgroundStaysWhileTheFarEndTalks)
{
    for (double fan : {-60.0, -45.0}) {
        SCOPED_TRACE("fan noise at " + std::to_string(fan) + " dBFS");
        Scene s;
        s.seconds = 8.0;
        s.rt60 = 0.4;
        s.noise = NoiseType::Fan;
        s.noise_dbfs = fan;
        s.far_dbfs = -20.0;
        s.far_passages = {{2.5, 6.5}};
        const Signals sig = render(s);
        const Processed out = process(sig, nullptr, kDefaults);
        // The library's delay, found on a talker of the same path.
        Scene talk;
        talk.seconds = 3.0;
        talk.rt60 = 0.0;
        talk.talkers.push_back({90.0, -30.0, 3});
        const Signals t = render(talk);
        const int lag = output_delay(t, process(t, nullptr, kDefaults), 0.5, 3.0);
        const size_t windows = window_power(sig.echo0).size();
        const std::vector<bool> far = windows_in({{2.5, 6.5}}, windows);
        const std::vector<bool> quiet = windows_in({{1.0, 2.5}, {7.1, 8.0}}, windows);
        const std::vector<bool> silent = silent_windows(out.voice, lag);
        const std::vector<BandPower> bands = window_bands(to_float(out.voice), lag);
        int zero = 0;
        for (size_t w = 0; w < std::min(far.size(), silent.size()); ++w)
            zero += far[w] && silent[w];
        for (int b = 0; b < kOctaves; ++b) {
            std::vector<double> in, ref;
            for (size_t w = 0; w < bands.size(); ++w) {
                const double v = db(std::max(bands[w][static_cast<size_t>(b)], 1e-9));
                if (far[w])
                    in.push_back(v);
                if (quiet[w])
                    ref.push_back(v);
            }
            std::nth_element(in.begin(), in.begin() + static_cast<ptrdiff_t>(in.size() / 2), in.end());
            std::nth_element(ref.begin(), ref.begin() + static_cast<ptrdiff_t>(ref.size() / 2), ref.end());
            const double change = in[in.size() / 2] - ref[ref.size() / 2];
            printf("fan %.0f dBFS, %.0f Hz: background %+.1f dB against quiet\n", fan, kOctaveHz[b], change);
            EXPECT_NEAR(change, 0.0, 6.0) << kOctaveHz[b] << " Hz";
        }
        printf("fan %.0f dBFS: %d of 40 windows of the far end alone digital silence\n", fan, zero);
        EXPECT_EQ(zero, 0);
    }
}

// A talker at 120 degrees for 3 s, then steady noise alone: independent
// white noise on each microphone (plane waves), or diffuse fan noise in a
// room. From a second after the talker stops (the hold is 300 ms), no report
// names the talker.
TEST(VoiceBars, ATalkerWhoStopsIsDroppedInSteadyNoise)
{
    struct Case {
        const char *name;
        double rt60;
        NoiseType noise;
        double noise_dbfs;
    } cases[] = {{"white noise, 300 RMS on each microphone", 0.0, NoiseType::White, -40.8},
                 {"diffuse fan noise at -55 dBFS, 6 x 5 x 3 m room, RT60 0.3 s", 0.3, NoiseType::Fan, -55.0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.seconds = 6.0;
        s.rt60 = c.rt60;
        s.noise = c.noise;
        s.noise_dbfs = c.noise_dbfs;
        s.talkers.push_back({120.0, -30.0, 51, 0.0, 3.0});
        const Processed out = process(render(s), nullptr, kDefaults);
        const DirectionStats talking = directions(out, 120.0, 0.5, 3.0);
        const DirectionStats after = directions(out, 120.0, 4.0, 6.0);
        printf("%s: talking, %d of %d reports name the talker; from 1 s after, %d of %d still do, %d name "
               "anything\n",
               c.name, talking.within10, talking.blocks, after.within10, after.blocks, after.named);
        EXPECT_GT(talking.within10, talking.blocks / 2) << "the talker was never found: the case shows nothing";
        EXPECT_EQ(after.within10, 0);
    }
}

}  // namespace
