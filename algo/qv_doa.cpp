#include "algo/qv_doa.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "algo/qv_geometry.h"

namespace qv {
namespace {

template <typename T>
bool take(T **p, size_t count)
{
    *p = static_cast<T *>(fftwf_malloc(sizeof(T) * count));
    return *p != nullptr;
}

// New-array execution needs every spectrum row aligned like the first.
int row_stride(int bins)
{
    return (bins + 7) & ~7;
}

}  // namespace

int Doa::init(const Config &cfg)
{
    release();
    m_cfg = cfg;
    m_nFrame = 2 * cfg.nBlock;
    const double max_lag = 2.0 * max_arrival_samples(cfg);
    m_nFft = 1;
    while (m_nFft < m_nFrame + static_cast<int>(std::ceil(max_lag)) + 1)
        m_nFft *= 2;
    m_nBins = m_nFft / 2 + 1;
    m_nCorr = m_nFft * cfg.nInterp;
    m_nBinLow = std::max(1, static_cast<int>(std::ceil(cfg.fBandLowHz * m_nFft / cfg.nRate)));
    m_nBinHigh = std::min(m_nFft / 2 - 1, static_cast<int>(cfg.fBandHighHz * m_nFft / cfg.nRate));
    m_nBinHigh = std::max(m_nBinHigh, m_nBinLow);
    m_nLagHalf = static_cast<int>(std::ceil(max_lag * cfg.nInterp)) + 2;
    m_nPairs = 0;
    for (int a = 0; a < cfg.nMics; ++a)
        for (int b = a + 1; b < cfg.nMics; ++b) {
            m_pairA[m_nPairs] = a;
            m_pairB[m_nPairs] = b;
            ++m_nPairs;
        }
    m_nAngles = static_cast<int>(std::ceil(180.0 / cfg.fStepDeg - 1e-9)) + 1;

    const int lag_len = 2 * m_nLagHalf + 1;
    if (!take(&m_window, m_nFrame) || !take(&m_frame, m_nFft) ||
        !take(&m_spectrum, static_cast<size_t>(row_stride(m_nBins)) * cfg.nMics) ||
        !take(&m_cross, m_nCorr / 2 + 1) || !take(&m_corr, m_nCorr) ||
        !take(&m_lags, static_cast<size_t>(lag_len) * m_nPairs) ||
        !take(&m_lagPos, static_cast<size_t>(m_nAngles) * m_nPairs) ||
        !take(&m_response, m_nAngles)) {
        release();
        return -1;
    }
    for (int n = 0; n < m_nFrame; ++n)
        m_window[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * n / m_nFrame));
    std::memset(m_frame, 0, sizeof(float) * m_nFft);
    std::memset(m_spectrum, 0, sizeof(fftwf_complex) * row_stride(m_nBins) * cfg.nMics);
    std::memset(m_lags, 0, sizeof(float) * lag_len * m_nPairs);
    std::memset(m_response, 0, sizeof(float) * m_nAngles);
    for (int i = 0; i < m_nAngles; ++i) {
        const double theta = std::min(i * cfg.fStepDeg, 180.0);
        for (int p = 0; p < m_nPairs; ++p) {
            const double lag = arrival_samples(cfg, m_pairA[p], theta) -
                               arrival_samples(cfg, m_pairB[p], theta);
            m_lagPos[i * m_nPairs + p] = static_cast<float>(m_nLagHalf + lag * cfg.nInterp);
        }
    }
    m_forward = fftwf_plan_dft_r2c_1d(m_nFft, m_frame, m_spectrum, FFTW_ESTIMATE);
    m_inverse = fftwf_plan_dft_c2r_1d(m_nCorr, m_cross, m_corr, FFTW_ESTIMATE);
    if (!m_forward || !m_inverse) {
        release();
        return -1;
    }
    return 0;
}

void Doa::release()
{
    if (m_forward)
        fftwf_destroy_plan(m_forward);
    if (m_inverse)
        fftwf_destroy_plan(m_inverse);
    m_forward = m_inverse = nullptr;
    for (void *p : {static_cast<void *>(m_window), static_cast<void *>(m_frame),
                    static_cast<void *>(m_spectrum), static_cast<void *>(m_cross),
                    static_cast<void *>(m_corr), static_cast<void *>(m_lags),
                    static_cast<void *>(m_lagPos), static_cast<void *>(m_response)})
        fftwf_free(p);
    m_window = m_frame = m_corr = m_lags = m_lagPos = m_response = nullptr;
    m_spectrum = m_cross = nullptr;
}

float Doa::lag_lookup(int pair, int angle) const
{
    const float pos = m_lagPos[angle * m_nPairs + pair];
    const int i = static_cast<int>(pos);
    const float f = pos - static_cast<float>(i);
    const float *lags = m_lags + pair * (2 * m_nLagHalf + 1);
    return lags[i] + f * (lags[i + 1] - lags[i]);
}

void Doa::update(const float *const *frames, float alpha)
{
    const int stride = row_stride(m_nBins);
    for (int m = 0; m < m_cfg.nMics; ++m) {
        for (int n = 0; n < m_nFrame; ++n)
            m_frame[n] = frames[m][n] * m_window[n];
        fftwf_execute_dft_r2c(m_forward, m_frame, m_spectrum + m * stride);
    }
    // With every band bin of unit magnitude the inverse peaks at 2 x bins.
    const float scale = 1.0f / (2.0f * static_cast<float>(m_nBinHigh - m_nBinLow + 1));
    const int lag_len = 2 * m_nLagHalf + 1;
    for (int p = 0; p < m_nPairs; ++p) {
        const fftwf_complex *xa = m_spectrum + m_pairA[p] * stride;
        const fftwf_complex *xb = m_spectrum + m_pairB[p] * stride;
        // The inverse transform overwrites its input.
        std::memset(m_cross, 0, sizeof(fftwf_complex) * (m_nCorr / 2 + 1));
        for (int k = m_nBinLow; k <= m_nBinHigh; ++k) {
            const float re = xa[k][0] * xb[k][0] + xa[k][1] * xb[k][1];
            const float im = xa[k][1] * xb[k][0] - xa[k][0] * xb[k][1];
            const float mag = std::sqrt(re * re + im * im);
            if (mag > 1e-20f) {
                m_cross[k][0] = re / mag;
                m_cross[k][1] = im / mag;
            }
        }
        fftwf_execute(m_inverse);
        float *lags = m_lags + p * lag_len;
        for (int l = -m_nLagHalf; l <= m_nLagHalf; ++l)
            lags[m_nLagHalf + l] = m_corr[(l + m_nCorr) % m_nCorr] * scale;
    }
    const float per_pair = 1.0f / static_cast<float>(m_nPairs);
    for (int i = 0; i < m_nAngles; ++i) {
        float sum = 0.0f;
        for (int p = 0; p < m_nPairs; ++p)
            sum += lag_lookup(p, i);
        m_response[i] = alpha * m_response[i] + (1.0f - alpha) * sum * per_pair;
    }
}

void Doa::pick(Sources *out) const
{
    out->nCount = 0;
    const float *r = m_response;
    const int n = m_nAngles;
    const int wanted = std::min(m_cfg.nSources, kMaxSources);
    int taken[kMaxSources];
    while (out->nCount < wanted) {
        int best = -1;
        double best_angle = 0.0, best_value = -INFINITY;
        for (int i = 0; i < n; ++i) {
            const bool peak = (i == 0 || r[i] >= r[i - 1]) && (i == n - 1 || r[i] > r[i + 1]);
            if (!peak || std::find(taken, taken + out->nCount, i) != taken + out->nCount)
                continue;
            // A parabola through the peak and its neighbours places it between
            // grid points.
            double angle = std::min(i * m_cfg.fStepDeg, 180.0);
            double value = r[i];
            if (i > 0 && i < n - 1) {
                const double curv = r[i - 1] - 2.0 * r[i] + r[i + 1];
                if (curv < 0.0) {
                    const double d = std::clamp(0.5 * (r[i - 1] - r[i + 1]) / curv, -0.5, 0.5);
                    angle = std::clamp(angle + d * m_cfg.fStepDeg, 0.0, 180.0);
                    value = r[i] - 0.25 * (r[i - 1] - r[i + 1]) * d;
                }
            }
            if (value <= best_value)
                continue;
            bool apart = true;
            for (int s = 0; s < out->nCount; ++s)
                apart = apart && std::fabs(angle - out->fAngle[s]) >= m_cfg.fMinSeparationDeg;
            if (!apart)
                continue;
            best = i;
            best_angle = angle;
            best_value = value;
        }
        if (best < 0 || best_value < m_cfg.fMinCoherence)
            break;
        if (out->nCount > 0 && best_value < m_cfg.fSecondaryRatio * out->fLevel[0])
            break;
        out->fAngle[out->nCount] = best_angle;
        out->fLevel[out->nCount] = std::clamp(best_value, 0.0, 1.0);
        taken[out->nCount] = best;
        ++out->nCount;
    }
}

}  // namespace qv
