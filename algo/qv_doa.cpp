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

// Onset weighting: a bin's sound is new by the part of it above
// kOnsetMargin times its recent power, which has a memory of kPowerMemory per
// frame (a block, 20 ms: about 100 ms). A frame in which less than
// kMinNewShare of the band is new says nothing.
constexpr float kOnsetMargin = 2.0f;
// Reverberation and diffuse noise are coherent between close microphones
// with zero phase (a diffuse field's coherence, sin(x)/x of the pair's
// spacing over the wavelength: for the 4 cm pairs the whole band is inside
// its main lobe), so what is left of them after the onset weighting pulls the
// peak towards broadside. Their expected cross-spectrum, this many times the
// recent power (at most the frame's) times that coherence, times how far the
// room's sound has looked diffuse, is taken off each pair's before the phase
// transform. Measured over the shoebox rooms and the plane waves: more takes
// the two plane-wave talkers' weaker one off the report.
constexpr float kDiffuseScale = 5.0f;
constexpr float kPowerMemory = 0.8f;
constexpr double kMinNewShare = 0.05;
// Frames with less new sound than this share of the band measure the room.
constexpr double kReverbShare = 0.25;
// A sound spread over fewer effective bins than this counts for less; a
// pure tone's few bins make it fall below any report threshold.
constexpr double kBroadBins = 24.0;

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
        !take(&m_response, m_nAngles) || !take(&m_power, m_nBins) || !take(&m_avgPower, m_nBins) ||
        !take(&m_weight, m_nBins) || !take(&m_old, m_nBins) || !take(&m_diffuse, static_cast<size_t>(m_nBins) * m_nPairs)) {
        release();
        return -1;
    }
    for (int n = 0; n < m_nFrame; ++n)
        m_window[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * n / m_nFrame));
    std::memset(m_frame, 0, sizeof(float) * m_nFft);
    std::memset(m_spectrum, 0, sizeof(fftwf_complex) * row_stride(m_nBins) * cfg.nMics);
    std::memset(m_lags, 0, sizeof(float) * lag_len * m_nPairs);
    std::memset(m_response, 0, sizeof(float) * m_nAngles);
    std::memset(m_avgPower, 0, sizeof(float) * m_nBins);
    std::memset(m_weight, 0, sizeof(float) * m_nBins);
    m_fDiffuse = 0.0f;
    for (int p = 0; p < m_nPairs; ++p)
        for (int k = 0; k < m_nBins; ++k) {
            const double x = 2.0 * kPi * k * cfg.nRate / m_nFft *
                             std::fabs(mic_position_m(cfg, m_pairA[p]) - mic_position_m(cfg, m_pairB[p])) / cfg.fSoundSpeed;
            m_diffuse[p * m_nBins + k] = static_cast<float>(x > 1e-9 ? std::sin(x) / x : 1.0);
        }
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
                    static_cast<void *>(m_lagPos), static_cast<void *>(m_response),
                    static_cast<void *>(m_power), static_cast<void *>(m_avgPower),
                    static_cast<void *>(m_weight), static_cast<void *>(m_old), static_cast<void *>(m_diffuse)})
        fftwf_free(p);
    m_window = m_frame = m_corr = m_lags = m_lagPos = m_response = nullptr;
    m_power = m_avgPower = m_weight = m_old = m_diffuse = nullptr;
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

bool Doa::update(const float *const *frames, float alpha)
{
    const int stride = row_stride(m_nBins);
    for (int m = 0; m < m_cfg.nMics; ++m) {
        for (int n = 0; n < m_nFrame; ++n)
            m_frame[n] = frames[m][n] * m_window[n];
        fftwf_execute_dft_r2c(m_forward, m_frame, m_spectrum + m * stride);
    }
    // Reverberation arrives after the direct sound and from everywhere: a
    // bin counts as much as its sound is new (above what the recent frames
    // left), so that onsets, where the direct wave dominates, decide.
    double sum_p = 0.0, sum_p2 = 0.0, sum_w = 0.0;
    for (int k = m_nBinLow; k <= m_nBinHigh; ++k) {
        float p = 0.0f;
        for (int m = 0; m < m_cfg.nMics; ++m) {
            const fftwf_complex &x = m_spectrum[m * stride + k];
            p += x[0] * x[0] + x[1] * x[1];
        }
        m_power[k] = p;
        const float w = p > 0.0f ? std::max(0.0f, 1.0f - kOnsetMargin * m_avgPower[k] / p) : 0.0f;
        m_weight[k] = w;
        m_old[k] = kDiffuseScale * std::min(m_avgPower[k], p) / static_cast<float>(m_cfg.nMics);
        m_avgPower[k] = kPowerMemory * m_avgPower[k] + (1.0f - kPowerMemory) * p;
        sum_p += p;
        sum_p2 += static_cast<double>(p) * p;
        sum_w += w;
    }
    const int bins = m_nBinHigh - m_nBinLow + 1;
    if (sum_w < kReverbShare * bins) {
        // A frame with little new sound is mostly what the room keeps up:
        // how far its cross-spectra follow a diffuse field's coherence (a
        // real part as sin(x)/x; a steady source from the side puts its phase
        // into the imaginary part, uncorrelated noise neither) says how much
        // of the old sound the onsets' frames may take for diffuse.
        double num = 0.0, den = 0.0;
        for (int p = 0; p < m_nPairs; ++p) {
            const fftwf_complex *xa = m_spectrum + m_pairA[p] * stride;
            const fftwf_complex *xb = m_spectrum + m_pairB[p] * stride;
            for (int k = m_nBinLow; k <= m_nBinHigh; ++k) {
                const float re = xa[k][0] * xb[k][0] + xa[k][1] * xb[k][1];
                const float im = xa[k][1] * xb[k][0] - xa[k][0] * xb[k][1];
                const float g = m_diffuse[p * m_nBins + k];
                num += g * re - std::fabs(im);
                den += g * g * m_power[k] / static_cast<float>(m_cfg.nMics);
            }
        }
        // Squared: a partial likeness counts for little.
        const double share = den > 0.0 ? std::clamp(num / den, 0.0, 1.0) : 0.0;
        m_fDiffuse = static_cast<float>(kPowerMemory * m_fDiffuse + (1.0 - kPowerMemory) * share * share);
    }
    if (sum_w < kMinNewShare * bins)
        return false;
    // A narrowband sound (a tone, a whistle) puts the same phase difference
    // into every bin its window leaks into and so reads as a wrong direction:
    // its weight falls with the number of bins that carry its power.
    const double effective_bins = sum_p2 > 0.0 ? sum_p * sum_p / sum_p2 : 0.0;
    const float breadth = static_cast<float>(std::min(1.0, effective_bins / kBroadBins));

    // With every weight 1 and unit magnitude the inverse peaks at 2 x bins.
    const float scale = breadth / (2.0f * static_cast<float>(sum_w));
    const int lag_len = 2 * m_nLagHalf + 1;
    for (int p = 0; p < m_nPairs; ++p) {
        const fftwf_complex *xa = m_spectrum + m_pairA[p] * stride;
        const fftwf_complex *xb = m_spectrum + m_pairB[p] * stride;
        // The inverse transform overwrites its input.
        std::memset(m_cross, 0, sizeof(fftwf_complex) * (m_nCorr / 2 + 1));
        for (int k = m_nBinLow; k <= m_nBinHigh; ++k) {
            const float g = m_diffuse[p * m_nBins + k];
            const float re = xa[k][0] * xb[k][0] + xa[k][1] * xb[k][1] - m_fDiffuse * g * m_old[k];
            const float im = xa[k][1] * xb[k][0] - xa[k][0] * xb[k][1];
            const float mag = std::sqrt(re * re + im * im);
            if (mag > 1e-20f) {
                m_cross[k][0] = m_weight[k] * re / mag;
                m_cross[k][1] = m_weight[k] * im / mag;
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
    return true;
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

namespace {

// A peak within this many degrees of a followed source is that source.
constexpr double kTrackGateDeg = 10.0;
// How far a source moves towards its new peak in one block.
constexpr double kTrackStep = 0.5;
// Blocks a candidate must show in before it is reported, voiced blocks
// without it during which a source stays on the report (two talkers at once
// take turns at the strongest peak), and before it is dropped.
constexpr int kTrackConfirm = 2;
constexpr int kTrackReported = 6;
constexpr int kTrackMisses = 12;

}  // namespace

void Tracker::reset()
{
    for (Track &t : m_tracks)
        t = Track{};
}

void Tracker::update(const Sources &picks, int most, Sources *out)
{
    constexpr int kSlots = 2 * kMaxSources;
    bool matched[kSlots] = {};
    for (int s = 0; s < picks.nCount; ++s) {
        int best = -1;
        double best_d = kTrackGateDeg;
        for (int i = 0; i < kSlots; ++i) {
            const double d = std::fabs(m_tracks[i].fAngle - picks.fAngle[s]);
            if (m_tracks[i].bLive && !matched[i] && d <= best_d) {
                best = i;
                best_d = d;
            }
        }
        if (best < 0) {
            // A new candidate, in a free slot or over the most stale one.
            best = 0;
            for (int i = 0; i < kSlots; ++i) {
                if (!m_tracks[i].bLive) {
                    best = i;
                    break;
                }
                if (m_tracks[i].nMisses > m_tracks[best].nMisses)
                    best = i;
            }
            m_tracks[best] = Track{picks.fAngle[s], picks.fLevel[s], 0, 0, true};
        } else {
            Track &t = m_tracks[best];
            t.fAngle += kTrackStep * (picks.fAngle[s] - t.fAngle);
        }
        Track &t = m_tracks[best];
        t.fLevel = picks.fLevel[s];
        ++t.nHits;
        t.nMisses = 0;
        matched[best] = true;
    }
    for (int i = 0; i < kSlots; ++i)
        if (m_tracks[i].bLive && !matched[i] && ++m_tracks[i].nMisses > kTrackMisses)
            m_tracks[i].bLive = false;
    // Confirmed sources, strongest first.
    out->nCount = 0;
    bool used[kSlots] = {};
    while (out->nCount < std::min(most, kMaxSources)) {
        int best = -1;
        for (int i = 0; i < kSlots; ++i)
            if (m_tracks[i].bLive && !used[i] && m_tracks[i].nHits >= kTrackConfirm &&
                m_tracks[i].nMisses <= kTrackReported &&
                (best < 0 || m_tracks[i].fLevel > m_tracks[best].fLevel))
                best = i;
        if (best < 0)
            break;
        used[best] = true;
        out->fAngle[out->nCount] = m_tracks[best].fAngle;
        out->fLevel[out->nCount] = m_tracks[best].fLevel;
        ++out->nCount;
    }
}

}  // namespace qv
