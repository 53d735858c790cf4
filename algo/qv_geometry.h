// Where the microphones sit and when a far-field wave reaches each of them.
#pragma once

#include <cmath>

#include "algo/qv_config.h"

namespace qv {

constexpr double kPi = 3.14159265358979323846;

// Position of microphone m on the array axis in metres, the array centred on 0:
// for four microphones at 40 mm, -60, -20, +20, +60 mm.
inline double mic_position_m(const Config &c, int m)
{
    return (m - (c.nMics - 1) / 2.0) * c.fSpacingMm * 1e-3;
}

// Arrival time of a plane wave from theta (degrees from the +x axis) at
// microphone m, in samples, relative to the array centre: microphones nearer
// the source hear it earlier.
inline double arrival_samples(const Config &c, int m, double theta_deg)
{
    return -mic_position_m(c, m) * std::cos(theta_deg * kPi / 180.0) / c.fSoundSpeed * c.nRate;
}

// The largest |arrival| over all microphones and directions, in samples.
inline double max_arrival_samples(const Config &c)
{
    return -mic_position_m(c, 0) / c.fSoundSpeed * c.nRate;
}

}  // namespace qv
