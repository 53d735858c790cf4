// What the short-time Fourier stages share: FFTW's real transform of one
// frame both ways on one pair of buffers, and the periodic square-root Hann
// window whose squared copies half a frame apart sum to one.
#pragma once

#include <fftw3.h>

#include <cmath>

namespace qv {

// Plans of an n-point real transform from time to freq (n / 2 + 1 bins) and
// back; false when FFTW cannot make them (the caller releases).
inline bool make_real_plans(int n, float *time, void *freq, void **forward, void **inverse)
{
    auto *bins = static_cast<fftwf_complex *>(freq);
    *forward = fftwf_plan_dft_r2c_1d(n, time, bins, FFTW_ESTIMATE);
    *inverse = fftwf_plan_dft_c2r_1d(n, bins, time, FFTW_ESTIMATE);
    return *forward && *inverse;
}

inline void destroy_real_plans(void **forward, void **inverse)
{
    for (void **plan : {forward, inverse}) {
        if (*plan)
            fftwf_destroy_plan(static_cast<fftwf_plan>(*plan));
        *plan = nullptr;
    }
}

inline void sqrt_hann(float *win, int n)
{
    for (int i = 0; i < n; ++i)
        win[i] = static_cast<float>(std::sin(M_PI * i / n));
}

}  // namespace qv
