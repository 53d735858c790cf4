// What the short-time Fourier stages share: frames of n samples advanced by
// half a frame, a periodic square-root Hann window on the way in and again on
// the way out (its squared copies half a frame apart sum to one), FFTW's real
// transform both ways on one pair of buffers, and the overlap-add.
#pragma once

#include <fftw3.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "algo/qv_buffer.h"

namespace qv {

class Stft {
public:
    Stft() = default;
    ~Stft() { release(); }
    Stft(const Stft &) = delete;
    Stft &operator=(const Stft &) = delete;

    // n-point frames (even), a hop of n / 2; 0, or -1 when out of memory
    // or FFTW cannot plan. The caller holds the planner's lock.
    int init(int n)
    {
        release();
        m_nFft = n;
        m_nHop = n / 2;
        m_nBins = n / 2 + 1;
        if (!allocate_all(static_cast<size_t>(n), m_win, m_in, m_time) || !m_ola.allocate(static_cast<size_t>(m_nHop)) ||
            !m_freq.allocate(static_cast<size_t>(m_nBins)))
            return -1;
        m_forward = fftwf_plan_dft_r2c_1d(n, m_time, m_freq, FFTW_ESTIMATE);
        m_inverse = fftwf_plan_dft_c2r_1d(n, m_freq, m_time, FFTW_ESTIMATE);
        if (!m_forward || !m_inverse) {
            release();
            return -1;
        }
        for (int i = 0; i < n; ++i)
            m_win[i] = static_cast<float>(std::sin(M_PI * i / n));
        return 0;
    }
    void release()
    {
        for (fftwf_plan *plan : {&m_forward, &m_inverse}) {
            if (*plan)
                fftwf_destroy_plan(*plan);
            *plan = nullptr;
        }
    }
    // No input heard yet.
    void reset()
    {
        m_in.clear();
        m_ola.clear();
    }

    int hop() const { return m_nHop; }
    int bins() const { return m_nBins; }
    int size() const { return m_nFft; }
    // The last frame's bins, unnormalised; changed in place before synthesis.
    fftwf_complex *spectrum() { return m_freq.data(); }

    // One hop of new input shifted into the frame, the frame windowed and
    // transformed into spectrum().
    template <typename T>
    void analyse(const T *hop_in)
    {
        const int N = m_nHop;
        std::memmove(m_in.data(), m_in.data() + N, sizeof(float) * static_cast<size_t>(m_nFft - N));
        for (int n = 0; n < N; ++n)
            m_in[static_cast<size_t>(m_nFft - N + n)] = static_cast<float>(hop_in[n]);
        for (int i = 0; i < m_nFft; ++i)
            m_time[i] = m_in[i] * m_win[i];
        fftwf_execute(m_forward);
    }
    // spectrum() back to time, windowed, scaled by 1 / n and overlap-added:
    // one hop of output into hop_out (which may be the input's hop).
    void synthesise(float *hop_out)
    {
        fftwf_execute(m_inverse);
        const int N = m_nHop;
        const float scale = 1.0f / static_cast<float>(m_nFft);
        for (int i = 0; i < N; ++i) {
            const float head = m_ola[i] + m_time[i] * m_win[i] * scale;
            m_ola[i] = m_time[N + i] * m_win[N + i] * scale;
            hop_out[i] = head;
        }
    }

private:
    int m_nFft = 0, m_nHop = 0, m_nBins = 0;
    Buffer<float> m_win;   // analysis and synthesis window
    Buffer<float> m_in;    // the last frame of input
    Buffer<float> m_time;  // a windowed frame, the transforms' time side
    Buffer<float> m_ola;   // the synthesis tail, one hop
    Buffer<fftwf_complex> m_freq;
    fftwf_plan m_forward = nullptr, m_inverse = nullptr;
};

}  // namespace qv
