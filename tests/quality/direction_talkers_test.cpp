// Two talkers at once in the simulated board's room, on the library as the
// application calls it: 40 degrees apart in a reverberant room the weaker
// makes only a shoulder of the other's peak in the smoothed response, and is
// the frame's strongest direction too rarely to stay on the report. A
// camera that follows the report then frames one of the two.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/algo_scene.h"

namespace {

using namespace kt800test;

const AecParam kShipped{0, 5, 3, 32, 35, 40, 3};

TEST(DirectionTalkers, TwoTalkersFortyDegreesApartAreBothReported)
{
    constexpr double kA = 60.0, kB = 100.0, kFrom = 0.5;
    Scene s;
    s.seconds = 5.0;
    s.rt60 = 0.6;
    s.talkers.push_back({kA, -30.0, 61, 0.0, 1e9, 0.0, 1.5});
    s.talkers.push_back({kB, -30.0, 62, 0.0, 1e9, 0.0, 1.5});
    s.noise = NoiseType::White;
    s.noise_dbfs = -60.0;
    const Processed out = process(render(s), nullptr, kShipped);
    int both = 0, blocks = 0;
    for (size_t b = 0; b < out.reports.size(); ++b) {
        if (static_cast<double>(b) * kSceneBlock / 48000.0 < kFrom)
            continue;
        bool a = false, c = false;
        for (size_t k = 0; k < 4; ++k) {
            a = a || std::fabs(out.reports[b][k] - kA) <= 10.0;
            c = c || std::fabs(out.reports[b][k] - kB) <= 10.0;
        }
        both += a && c;
        ++blocks;
    }
    EXPECT_GE(both, blocks * 8 / 10) << both << " of " << blocks << " reports name both talkers";
}

}  // namespace
