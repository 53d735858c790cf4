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

// A recursive estimate that has decayed to nothing is nothing: set to zero
// below 1e-30, so that a long silence never leaves it among the subnormal
// numbers, each of which costs many times an ordinary one on a thread that
// does not flush them to zero (the library does not rely on its caller's
// floating-point mode).
inline float settle(float v)
{
    return std::fabs(v) < 1e-30f ? 0.0f : v;
}
inline double settle(double v)
{
    return std::fabs(v) < 1e-30 ? 0.0 : v;
}

}  // namespace qv
