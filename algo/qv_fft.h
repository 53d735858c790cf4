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

// One analysis frame: time = in x win over n samples, then the forward plan
// (its output in the plan's freq buffer).
inline void analyse(const float *in, const float *win, float *time, int n, void *forward)
{
    for (int i = 0; i < n; ++i)
        time[i] = in[i] * win[i];
    fftwf_execute(static_cast<fftwf_plan>(forward));
}

// After the inverse plan: the 2 x hop frame in time windowed and scaled by
// 1 / n, its first half added to ola into out (hop samples; out may be
// time itself), its second half kept in ola for the next frame.
inline void overlap_add(float *time, const float *win, float *ola, int hop, int n, float *out)
{
    const float scale = 1.0f / static_cast<float>(n);
    for (int i = 0; i < hop; ++i) {
        const float head = ola[i] + time[i] * win[i] * scale;
        ola[i] = time[hop + i] * win[hop + i] * scale;
        out[i] = head;
    }
}

}  // namespace qv
