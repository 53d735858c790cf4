// How much of a recording's power lies at one frequency.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kt800test {

// The share of the first channel's power from frame `from` on that lies at
// `freq` (Goertzel), for interleaved samples of `channels` channels.
inline double tone_share(const std::vector<int16_t> &samples, int channels, int rate, size_t from,
                         double freq)
{
    const size_t step = static_cast<size_t>(channels);
    double coeff = 2 * std::cos(2 * M_PI * freq / rate), s1 = 0, s2 = 0, total = 0;
    size_t n = 0;
    for (size_t i = from * step; i < samples.size(); i += step, ++n) {
        double x = samples[i];
        double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
        total += x * x;
    }
    if (n == 0 || total == 0)
        return 0;
    double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return power / (total * static_cast<double>(n) / 2);
}

}  // namespace kt800test
