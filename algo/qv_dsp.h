// Small numeric helpers every stage shares.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace qv {

// A float signal back to 16 bits: saturated, rounded to the nearest.
inline int16_t to_sample(float v)
{
    return static_cast<int16_t>(std::lrint(std::clamp(v, -32768.0f, 32767.0f)));
}

// Mean square of 16-bit samples, summed in integers: exact, and it
// vectorises.
inline double mean_square(const int16_t *x, size_t n)
{
    int64_t p = 0;
    for (size_t i = 0; i < n; ++i)
        p += x[i] * x[i];
    return n ? static_cast<double>(p) / static_cast<double>(n) : 0.0;
}

}  // namespace qv
