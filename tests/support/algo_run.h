// Drives the algorithm library with synthetic far-field sound.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "algo/qvaudio.h"
#include "tests/support/plane_wave.h"

namespace kt800test {

// Processes `blocks` blocks of the field in place; returns the last block's
// processed samples.
inline std::vector<int16_t> run_blocks(PlaneWaves &field, int blocks)
{
    std::vector<int16_t> area(kAreaSamples);
    for (int b = 0; b < blocks; ++b) {
        field.next_area(area.data());
        EXPECT_EQ(qvaudio_algor_process(area.data(), area.data(), kAreaBytes), 0);
    }
    return {area.begin(), area.begin() + kBlock};
}

inline double rms(const std::vector<int16_t> &x)
{
    double p = 0.0;
    for (int16_t v : x)
        p += static_cast<double>(v) * v;
    return x.empty() ? 0.0 : std::sqrt(p / static_cast<double>(x.size()));
}

}  // namespace kt800test
