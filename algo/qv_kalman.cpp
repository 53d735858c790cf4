#include "algo/qv_kalman.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qv {

namespace {

// How much of the filter's energy the echo path may move by per frame (the
// state's drift, 1 - A^2 of the model w' = A w + drift): small enough to let
// the filter settle deep, large enough that a moved device is followed again
// (larger values follow no faster here and settle less deep).
constexpr float kDrift = 2e-4f;
// The uncertainty a fresh filter starts from: an echo path of up to this
// gain squared in every bin of its first frame, falling in later frames as
// a lively room's reverberation does (60 dB in 0.2 s); a slower room's tail
// is learnt a little later.
constexpr float kInitialUncertainty = 4.0f;
constexpr float kPriorRt60 = 0.2f;
// Smoothing of the observation-noise estimate per frame: short, so that the
// near end's first syllable already holds the filter back.
constexpr float kObsSmoothing = 0.5f;
// Microphone power per sample (16-bit units squared) below which the
// divergence check does not look: silence says nothing.
constexpr double kDivergenceFloor = 100.0;
// The error's power and the microphones' are compared over about 5 frames,
// with a small margin.
constexpr double kDivergenceSmoothing = 0.8;
constexpr double kDivergenceRatio = 1.2;
// A filter that has added echo and still leaves more than kStuckShare of
// the microphones' power this many frames later (the references slipped
// against the microphones, and slipped back) starts afresh, as at init: a
// fresh filter learns faster than one that has to unlearn what no longer
// fits.
constexpr int kRestartFrames = 20;
// A filter that has once taken out most of the echo (to this share of the
// microphones' power) and then leaves more than kStuckShare of it is tried
// shifted by up to kMaxSlip frames either way, every kRealignEvery frames; a
// shift is taken when it leaves less than kRealignShare.
constexpr double kConvergedShare = 0.1;
constexpr double kStuckShare = 0.5;
constexpr int kRealignEvery = 5;
constexpr int kMaxSlip = 4;
constexpr double kRealignShare = 0.25;

template <typename T>
T *take(size_t count)
{
    auto *p = static_cast<T *>(fftwf_malloc(sizeof(T) * count));
    if (p)
        std::memset(static_cast<void *>(p), 0, sizeof(T) * count);
    return p;
}

}  // namespace

int KalmanAec::init(int rate, int frame, int filter_len, int mics, int refs)
{
    release();
    m_nFrame = frame;
    m_nFft = 2 * frame;
    m_nBins = frame + 1;
    // Rows of complex bins start 16-byte aligned, as FFTW's plans expect.
    m_nStride = (m_nBins + 1) & ~1;
    m_nMics = mics;
    m_nRefs = refs;
    m_nParts = (filter_len + frame - 1) / frame;
    m_nTaps = m_nParts * refs;
    m_nHead = 0;
    m_fMicPower = m_fErrPower = 0.0;
    const auto bins = static_cast<size_t>(m_nBins);
    const auto stride = static_cast<size_t>(m_nStride);
    const auto taps = static_cast<size_t>(m_nTaps);
    m_time = take<float>(static_cast<size_t>(m_nFft));
    m_freq = take<Complex>(stride);
    m_refHist = take<float>(static_cast<size_t>(refs) * m_nFft);
    m_x = take<Complex>(taps * stride);
    m_w = take<Complex>(static_cast<size_t>(mics) * taps * stride);
    m_err = take<Complex>(static_cast<size_t>(mics) * stride);
    m_cov = take<float>(taps * bins);
    m_obs = take<float>(bins);
    m_xpx = take<float>(bins);
    m_misPower = take<float>(bins);
    m_errPower = take<float>(bins);
    m_echoPower = take<float>(bins);
    if (!m_echoPower ||
        !m_time || !m_freq || !m_refHist || !m_x || !m_w || !m_err || !m_cov || !m_obs || !m_xpx ||
        !m_misPower || !m_errPower) {
        release();
        return -1;
    }
    auto *freq = reinterpret_cast<fftwf_complex *>(m_freq);
    m_plans[0] = fftwf_plan_dft_r2c_1d(m_nFft, m_time, freq, FFTW_ESTIMATE);
    m_plans[1] = fftwf_plan_dft_c2r_1d(m_nFft, freq, m_time, FFTW_ESTIMATE);
    if (!m_plans[0] || !m_plans[1]) {
        release();
        return -1;
    }
    m_nRate = rate;
    restart();
    std::fill(m_obs, m_obs + bins, static_cast<float>(m_nFrame));
    return 0;
}

void KalmanAec::restart()
{
    const auto bins = static_cast<size_t>(m_nBins);
    std::memset(static_cast<void *>(m_w), 0, sizeof(Complex) * static_cast<size_t>(m_nMics) * m_nTaps * m_nStride);
    // An echo path's energy falls with its delay as the room reverberates:
    // the first frames' uncertainty is the largest.
    for (size_t t = 0; t < static_cast<size_t>(m_nTaps); ++t) {
        const int p = static_cast<int>(t) % m_nParts;
        const float db = 60.0f * static_cast<float>(p * m_nFrame) / (kPriorRt60 * static_cast<float>(m_nRate));
        const float u = kInitialUncertainty * std::pow(10.0f, -db / 10.0f);
        std::fill(m_cov + t * bins, m_cov + (t + 1) * bins, u);
    }
    m_fErrPower = m_fMicPower;
    m_nDiverged = m_nStuck = 0;
    m_bConverged = false;
}

void KalmanAec::release()
{
    for (void *&plan : m_plans) {
        if (plan)
            fftwf_destroy_plan(static_cast<fftwf_plan>(plan));
        plan = nullptr;
    }
    for (void *p : {static_cast<void *>(m_time), static_cast<void *>(m_freq), static_cast<void *>(m_refHist),
                    static_cast<void *>(m_x), static_cast<void *>(m_w), static_cast<void *>(m_err),
                    static_cast<void *>(m_cov), static_cast<void *>(m_obs), static_cast<void *>(m_xpx),
                    static_cast<void *>(m_misPower),
                    static_cast<void *>(m_errPower), static_cast<void *>(m_echoPower)})
        fftwf_free(p);
    m_time = nullptr;
    m_freq = m_x = m_w = m_err = nullptr;
    m_refHist = m_cov = m_obs = m_xpx = m_misPower = m_errPower = m_echoPower = nullptr;
}

void KalmanAec::forward(const float *time, Complex *freq)
{
    fftwf_execute_dft_r2c(static_cast<fftwf_plan>(m_plans[0]), const_cast<float *>(time),
                          reinterpret_cast<fftwf_complex *>(freq));
}

void KalmanAec::inverse(const Complex *freq, float *time)
{
    // c2r overwrites its input: it works on a copy.
    std::memcpy(m_freq, freq, sizeof(Complex) * m_nBins);
    fftwf_execute_dft_c2r(static_cast<fftwf_plan>(m_plans[1]), reinterpret_cast<fftwf_complex *>(m_freq), time);
}

void KalmanAec::measure_echo(const int16_t *mics)
{
    const int N = m_nFrame, K = m_nBins;
    const float per_mic = 1.0f / static_cast<float>(m_nMics);
    std::fill(m_echoPower, m_echoPower + K, 0.0f);
    std::fill(m_time, m_time + N, 0.0f);
    for (int m = 0; m < m_nMics; ++m) {
        for (int n = 0; n < N; ++n)
            m_time[N + n] = mics[n * m_nMics + m];
        forward(m_time, m_freq);
        const Complex *e = m_err + static_cast<size_t>(m) * m_nStride;
        for (int k = 0; k < K; ++k) {
            const float re = m_freq[k].re - e[k].re, im = m_freq[k].im - e[k].im;
            m_echoPower[k] += per_mic * (re * re + im * im);
        }
    }
}

// A slipped block moves the echo by whole frames against the references:
// the filters shifted by as many partitions fit again. Tried for a slip of up
// to kMaxSlip frames either way; the best shift that leaves well under the
// microphones' power (which the near end, in double talk, never lets it) is
// taken for every filter, with its uncertainty.
bool KalmanAec::realign(const int16_t *mics)
{
    const int N = m_nFrame, K = m_nBins, P = m_nParts;
    const auto S = static_cast<size_t>(m_nStride);
    const float inv_fft = 1.0f / static_cast<float>(m_nFft);
    double mic_power = 0.0;
    for (int n = 0; n < N * m_nMics; ++n)
        mic_power += static_cast<double>(mics[n]) * mics[n];
    int best = 0;
    double best_power = kRealignShare * mic_power;
    for (int shift = -kMaxSlip; shift <= kMaxSlip; ++shift) {
        if (shift == 0)
            continue;
        double err = 0.0;
        for (int m = 0; m < m_nMics && err < best_power; ++m) {
            Complex *y = m_freq;
            std::memset(static_cast<void *>(y), 0, sizeof(Complex) * K);
            for (int t = 0; t < m_nTaps; ++t) {
                const int r = t / P, p = t % P, from = p - shift;
                if (from < 0 || from >= P)
                    continue;
                const Complex *x = m_x + (static_cast<size_t>(r) * P + (m_nHead - p + P) % P) * S;
                const Complex *w = m_w + (static_cast<size_t>(m) * m_nTaps + static_cast<size_t>(r * P + from)) * S;
                for (int k = 0; k < K; ++k) {
                    y[k].re += x[k].re * w[k].re - x[k].im * w[k].im;
                    y[k].im += x[k].re * w[k].im + x[k].im * w[k].re;
                }
            }
            fftwf_execute_dft_c2r(static_cast<fftwf_plan>(m_plans[1]), reinterpret_cast<fftwf_complex *>(y), m_time);
            for (int n = 0; n < N; ++n) {
                const double e = mics[n * m_nMics + m] - m_time[N + n] * inv_fft;
                err += e * e;
            }
        }
        if (err < best_power) {
            best_power = err;
            best = shift;
        }
    }
    if (best == 0)
        return false;
    for (int m = 0; m < m_nMics; ++m)
        for (int r = 0; r < m_nRefs; ++r)
            shift_partitions(m_w + (static_cast<size_t>(m) * m_nTaps + static_cast<size_t>(r) * P) * S, S, best);
    for (int r = 0; r < m_nRefs; ++r)
        shift_partitions(m_cov + static_cast<size_t>(r) * P * K, static_cast<size_t>(K), best);
    m_fErrPower = m_fMicPower * best_power / mic_power;
    return true;
}

template <typename T>
void KalmanAec::shift_partitions(T *rows, size_t stride, int shift)
{
    const int P = m_nParts;
    if (shift > 0) {
        for (int p = P - 1; p >= 0; --p) {
            if (p - shift >= 0)
                std::memcpy(static_cast<void *>(rows + p * stride), rows + (p - shift) * stride, sizeof(T) * stride);
            else
                std::memset(static_cast<void *>(rows + p * stride), 0, sizeof(T) * stride);
        }
    } else {
        for (int p = 0; p < P; ++p) {
            if (p - shift < P)
                std::memcpy(static_cast<void *>(rows + p * stride), rows + (p - shift) * stride, sizeof(T) * stride);
            else
                std::memset(static_cast<void *>(rows + p * stride), 0, sizeof(T) * stride);
        }
    }
}

void KalmanAec::run(const int16_t *mics, const int16_t *refs, int16_t *out)
{
    const int N = m_nFrame, K = m_nBins, P = m_nParts;
    const auto S = static_cast<size_t>(m_nStride);
    const float hop_share = static_cast<float>(N) / static_cast<float>(m_nFft);  // R / M
    const float inv_fft = 1.0f / static_cast<float>(m_nFft);

    // The references' newest partition: the last two frames, transformed.
    m_nHead = (m_nHead + 1) % P;
    for (int r = 0; r < m_nRefs; ++r) {
        float *h = m_refHist + static_cast<size_t>(r) * m_nFft;
        std::memmove(h, h + N, sizeof(float) * N);
        for (int n = 0; n < N; ++n)
            h[N + n] = refs[n * m_nRefs + r];
        forward(h, m_x + (static_cast<size_t>(r) * P + m_nHead) * S);
    }
    // Tap t = r * P + p is reference r, p frames back.
    auto x_of = [&](int t) {
        const int r = t / P, p = t % P;
        return m_x + (static_cast<size_t>(r) * P + (m_nHead - p + P) % P) * S;
    };

    std::fill(m_errPower, m_errPower + K, 0.0f);
    const float per_mic = 1.0f / static_cast<float>(m_nMics);
    double mic_power = 0.0, err_power = 0.0;
    for (int m = 0; m < m_nMics; ++m) {
        // The echo estimate: sum over taps of X W, its last frame in time.
        Complex *y = m_err + static_cast<size_t>(m) * S;
        std::memset(static_cast<void *>(y), 0, sizeof(Complex) * K);
        const Complex *w = m_w + static_cast<size_t>(m) * m_nTaps * S;
        for (int t = 0; t < m_nTaps; ++t) {
            const Complex *x = x_of(t);
            const Complex *wt = w + static_cast<size_t>(t) * S;
            for (int k = 0; k < K; ++k) {
                y[k].re += x[k].re * wt[k].re - x[k].im * wt[k].im;
                y[k].im += x[k].re * wt[k].im + x[k].im * wt[k].re;
            }
        }
        inverse(y, m_time);
        for (int n = 0; n < N; ++n) {
            const float d = mics[n * m_nMics + m];
            const float e = d - m_time[N + n] * inv_fft;
            mic_power += static_cast<double>(d) * d;
            err_power += static_cast<double>(e) * e;
            m_time[N + n] = e;
            out[n * m_nMics + m] = static_cast<int16_t>(std::clamp(e, -32768.0f, 32767.0f));
        }
        std::fill(m_time, m_time + N, 0.0f);
        forward(m_time, y);  // now the error's transform
        for (int k = 0; k < K; ++k)
            m_errPower[k] += per_mic * (y[k].re * y[k].re + y[k].im * y[k].im);
    }
    measure_echo(mics);

    // A filter that adds more than it takes away (over the last few frames,
    // where the near end's chance likeness to the echo averages out) no
    // longer fits the echo path (the device moved, the references slipped
    // against the microphones): this frame passes the microphones as they
    // are, and the filter is as uncertain again as it is large, so that it
    // learns the new path at once instead of taking the new echo for the
    // near end.
    m_fMicPower = kDivergenceSmoothing * m_fMicPower + (1.0 - kDivergenceSmoothing) * mic_power;
    m_fErrPower = kDivergenceSmoothing * m_fErrPower + (1.0 - kDivergenceSmoothing) * err_power;
    const bool diverged = m_fErrPower > kDivergenceRatio * m_fMicPower && m_fMicPower > kDivergenceFloor * N * m_nMics;
    // Counted from the first frame the filter added echo until it takes
    // out half again.
    if (diverged || (m_nDiverged > 0 && m_fErrPower > kStuckShare * m_fMicPower))
        ++m_nDiverged;
    else
        m_nDiverged = 0;
    if (diverged) {
        for (int n = 0; n < N * m_nMics; ++n)
            out[n] = mics[n];
    }
    if (m_fErrPower < kConvergedShare * m_fMicPower)
        m_bConverged = true;
    const bool stuck = !diverged && m_bConverged && m_fErrPower > kStuckShare * m_fMicPower &&
                       m_fMicPower > kDivergenceFloor * N * m_nMics;
    m_nStuck = stuck ? m_nStuck + 1 : 0;
    if (m_nStuck > 0 && m_nStuck % kRealignEvery == 0)
        realign(mics);
    if (m_nDiverged > kRestartFrames) {
        restart();
    } else if (diverged) {
        for (int t = 0; t < m_nTaps; ++t) {
            float *cov = m_cov + static_cast<size_t>(t) * K;
            for (int k = 0; k < K; ++k) {
                float w2 = 0.0f;
                for (int m = 0; m < m_nMics; ++m) {
                    const Complex &w = m_w[(static_cast<size_t>(m) * m_nTaps + t) * S + k];
                    w2 += w.re * w.re + w.im * w.im;
                }
                cov[k] = std::max(cov[k], w2 * per_mic);
            }
        }
    }
    for (int k = 0; k < K; ++k)
        m_xpx[k] = 0.0f;
    for (int t = 0; t < m_nTaps; ++t) {
        const Complex *x = x_of(t);
        const float *cov = m_cov + static_cast<size_t>(t) * K;
        for (int k = 0; k < K; ++k)
            m_xpx[k] += cov[k] * (x[k].re * x[k].re + x[k].im * x[k].im);
    }

    // The observation noise: what the error holds beyond what the filter's
    // own uncertainty explains (near end, noise, the echo beyond the filter).
    const float floor = static_cast<float>(N);
    for (int k = 0; k < K; ++k) {
        m_misPower[k] = hop_share * m_xpx[k];
        const float obs = std::max(m_errPower[k] - m_misPower[k], floor);
        m_obs[k] = kObsSmoothing * m_obs[k] + (1.0f - kObsSmoothing) * obs;
    }

    // Kalman gain per tap and bin, the filters' update and the uncertainty's.
    for (int t = 0; t < m_nTaps; ++t) {
        const Complex *x = x_of(t);
        float *cov = m_cov + static_cast<size_t>(t) * K;
        for (int k = 0; k < K; ++k) {
            const float x2 = x[k].re * x[k].re + x[k].im * x[k].im;
            const float mu = cov[k] / (m_xpx[k] + m_obs[k] / hop_share);
            float w2 = 0.0f;
            for (int m = 0; m < m_nMics; ++m) {
                Complex &w = m_w[(static_cast<size_t>(m) * m_nTaps + t) * S + k];
                const Complex &e = m_err[static_cast<size_t>(m) * S + k];
                // w += mu conj(x) e
                w.re += mu * (x[k].re * e.re + x[k].im * e.im);
                w.im += mu * (x[k].re * e.im - x[k].im * e.re);
                w2 += w.re * w.re + w.im * w.im;
            }
            cov[k] = (1.0f - kDrift) * (1.0f - hop_share * mu * x2) * cov[k] + kDrift * w2 * per_mic;
        }
    }

    // Every filter is cut back to one frame in time, so that the circular
    // convolution stays a linear one (cheaper schemes that cut one tap per
    // frame converge markedly slower).
    for (int t = 0; t < m_nTaps; ++t)
    for (int m = 0; m < m_nMics; ++m) {
        Complex *w = m_w + (static_cast<size_t>(m) * m_nTaps + t) * S;
        inverse(w, m_time);
        for (int n = 0; n < N; ++n)
            m_time[n] *= inv_fft;
        std::fill(m_time + N, m_time + m_nFft, 0.0f);
        forward(m_time, w);
    }
}

}  // namespace qv
