#include "algo/qv_res.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "algo/qv_fft.h"
#include "algo/qv_kalman.h"

namespace qv {

namespace {

// Smoothing per frame of the slow means the output's and the echo
// estimate's power move about, and of their covariance over the bins: the
// share of the echo estimate the output still holds follows from how the two
// move together (the near end moves on its own and averages out).
constexpr float kMeanWeight = 0.05f;
constexpr double kCrossWeight = 0.02;
// That share, at least (what the linear filter leaves in a steady room) and
// at most.
constexpr double kMinLeak = 1e-4;
constexpr double kMaxLeak = 0.5;
// The power estimates the gain compares, smoothed over about 200 ms: the
// gain follows the words, not every frame's chance (which would bend the
// near end's words in double talk).
constexpr float kPowerMemory = 0.95f;
// The residual is taken this many times over before it is subtracted: more
// while the far end talks alone, less while the near end talks too, whose
// words the gain must not bend.
constexpr float kOverAlone = 4.0f;
constexpr float kOverActive = 0.5f;
// Half the band the distortion's allowance is spread over, in bins.
constexpr int kSpreadBins = 8;
// The gain rises at once (the near end's onsets) and falls by at most this
// factor a frame.
constexpr float kGainFall = 0.5f;
// The background: the smoothed input's power at its lowest, rising 0.4 dB a
// second from there.
constexpr float kInputWeight = 0.3f;
constexpr double kBackgroundRiseDbPerS = 0.4;

float *floats(int n)
{
    auto *p = static_cast<float *>(fftwf_malloc(sizeof(float) * static_cast<size_t>(n)));
    if (p)
        std::fill_n(p, n, 0.0f);
    return p;
}

// Uniform in [0, 1).
float uniform(uint32_t *seed)
{
    *seed = *seed * 1664525u + 1013904223u;
    return static_cast<float>(*seed >> 8) * (1.0f / 16777216.0f);
}

float floor_gain(int db)
{
    return static_cast<float>(std::pow(10.0, -db / 20.0));
}

}  // namespace

int EchoSuppressor::init(const Config &cfg)
{
    release();
    m_bEnabled = cfg.bKalman && (cfg.nEchoSuppressDb > 0 || cfg.nEchoSuppressActiveDb > 0);
    if (!m_bEnabled)
        return 0;
    m_nHop = cfg.nRate * cfg.nAecFrameMs / 1000;
    m_nFft = 2 * m_nHop;
    m_nBins = m_nHop + 1;
    m_nBlock = cfg.nBlock;
    m_nFrames = m_nBlock / m_nHop;
    m_nObserved = 0;
    m_fFloorAlone = floor_gain(cfg.nEchoSuppressDb);
    m_fFloorActive = floor_gain(cfg.nEchoSuppressActiveDb);
    m_fCross = m_fEchoVar = 0.0;
    m_fRise = static_cast<float>(std::pow(10.0, kBackgroundRiseDbPerS * m_nHop / (10.0 * cfg.nRate)));
    m_nSeed = 1;
    m_bFresh = true;
    m_win = floats(m_nFft);
    m_in = floats(m_nFft);
    m_time = floats(m_nFft);
    m_ola = floats(m_nHop);
    m_res = floats(m_nFrames * m_nBins);
    m_err = floats(m_nFrames * m_nBins);
    m_errMean = floats(m_nBins);
    m_echoMean = floats(m_nBins);
    m_errSmooth = floats(m_nBins);
    m_resSmooth = floats(m_nBins);
    m_inPower = floats(m_nBins);
    m_background = floats(m_nBins);
    m_lastGain = floats(m_nBins);
    m_freq = fftwf_malloc(sizeof(fftwf_complex) * static_cast<size_t>(m_nBins));
    if (!m_win || !m_in || !m_time || !m_ola || !m_res || !m_err || !m_errMean || !m_echoMean || !m_errSmooth ||
        !m_resSmooth || !m_inPower || !m_background || !m_lastGain || !m_freq) {
        release();
        return -1;
    }
    if (!make_real_plans(m_nFft, m_time, m_freq, &m_forward, &m_inverse)) {
        release();
        return -1;
    }
    sqrt_hann(m_win, m_nFft);
    std::fill_n(m_err, m_nFrames * m_nBins, 1.0f);
    std::fill_n(m_lastGain, m_nBins, 1.0f);
    return 0;
}

void EchoSuppressor::release()
{
    destroy_real_plans(&m_forward, &m_inverse);
    for (float **p : {&m_win, &m_in, &m_time, &m_ola, &m_res, &m_err, &m_errMean, &m_echoMean, &m_errSmooth,
                      &m_resSmooth, &m_inPower, &m_background, &m_lastGain}) {
        fftwf_free(*p);
        *p = nullptr;
    }
    fftwf_free(m_freq);
    m_freq = nullptr;
}

void EchoSuppressor::observe(const KalmanAec &aec)
{
    if (!m_bEnabled || aec.bins() != m_nBins)
        return;
    const float *err = aec.err_power(), *mis = aec.mis_power(), *echo = aec.echo_power();
    const int K = m_nBins;
    // How the output's power moves with the echo estimate's, over all bins.
    double cross = 0.0, var = 0.0;
    for (int k = 0; k < K; ++k) {
        m_errMean[k] += kMeanWeight * (err[k] - m_errMean[k]);
        m_echoMean[k] += kMeanWeight * (echo[k] - m_echoMean[k]);
        const double de = err[k] - m_errMean[k], dy = echo[k] - m_echoMean[k];
        cross += de * dy;
        var += dy * dy;
    }
    // Only while the far end talks alone: the near end's words would lend
    // it a chance likeness.
    if (m_bLearn) {
        m_fCross += kCrossWeight * (cross - m_fCross);
        m_fEchoVar += kCrossWeight * (var - m_fEchoVar);
    }
    const double leak =
        m_fEchoVar > 0.0 ? std::clamp(m_fCross / m_fEchoVar, kMinLeak, kMaxLeak) : kMinLeak;
    // The loudspeaker's distortion spreads what it leaves over neighbouring
    // bins (harmonics): the echo estimate is taken at least as its mean over
    // a band around each bin.
    const size_t at = static_cast<size_t>(std::min(m_nObserved, m_nFrames - 1)) * K;
    float *res = m_res + at, *out = m_err + at;
    double run = 0.0;
    int lo = 0, hi = 0;
    for (int k = 0; k < K; ++k) {
        while (hi < K && hi <= k + kSpreadBins)
            run += echo[hi++];
        while (lo < k - kSpreadBins)
            run -= echo[lo++];
        const float spread = static_cast<float>(run / (hi - lo));
        const float residual = mis[k] + static_cast<float>(leak) * std::max(echo[k], spread);
        m_errSmooth[k] += (1.0f - kPowerMemory) * (err[k] - m_errSmooth[k]);
        m_resSmooth[k] += (1.0f - kPowerMemory) * (residual - m_resSmooth[k]);
        res[k] = m_resSmooth[k];
        out[k] = std::max(m_errSmooth[k], 1e-3f);
    }
    ++m_nObserved;
}

void EchoSuppressor::frame(const float *res, const float *err, float over, float floor)
{
    const int K = m_nBins;
    analyse(m_in, m_win, m_time, m_nFft, m_forward);
    auto *bins = static_cast<fftwf_complex *>(m_freq);
    for (int k = 0; k < K; ++k) {
        const float p = bins[k][0] * bins[k][0] + bins[k][1] * bins[k][1];
        m_inPower[k] = m_bFresh ? p : m_inPower[k] + kInputWeight * (p - m_inPower[k]);
        // (A background of nothing, from the silence before the first
        // sound, is not kept.)
        if (m_bFresh || m_inPower[k] < m_background[k] || m_background[k] <= 0.0f)
            m_background[k] = m_inPower[k];
        else
            m_background[k] *= m_fRise;
        const float wanted = 1.0f - over * res[k] / err[k];
        const float g = std::max({wanted, floor, kGainFall * m_lastGain[k]});
        m_lastGain[k] = g;
        // What the gain takes of the background comes back as noise of
        // its power, in a random phase.
        const float fill = g < 1.0f ? std::sqrt(std::max(0.0f, m_background[k] * (1.0f - g * g))) : 0.0f;
        const float phase = 2.0f * static_cast<float>(M_PI) * uniform(&m_nSeed);
        bins[k][0] = g * bins[k][0] + fill * std::cos(phase);
        bins[k][1] = g * bins[k][1] + fill * std::sin(phase);
    }
    bins[0][1] = bins[K - 1][1] = 0.0f;
    m_bFresh = false;
    fftwf_execute(static_cast<fftwf_plan>(m_inverse));
    overlap_add(m_time, m_win, m_ola, m_nHop, m_nFft, m_time);
}

void EchoSuppressor::run(int16_t *x, bool near_end)
{
    if (!m_bEnabled)
        return;
    m_bLearn = !near_end;
    const float floor = near_end ? m_fFloorActive : m_fFloorAlone;
    const float over = near_end ? kOverActive : kOverAlone;
    for (int f = 0; f < m_nFrames; ++f) {
        const int N = m_nHop;
        std::memmove(m_in, m_in + N, sizeof(float) * static_cast<size_t>(N));
        for (int n = 0; n < N; ++n)
            m_in[N + n] = x[f * N + n];
        const size_t at = static_cast<size_t>(f) * m_nBins;
        frame(m_res + at, m_err + at, over, floor);
        for (int n = 0; n < N; ++n)
            x[f * N + n] = static_cast<int16_t>(std::lrint(std::clamp(m_time[n], -32768.0f, 32767.0f)));
    }
    m_nObserved = 0;
}

}  // namespace qv
