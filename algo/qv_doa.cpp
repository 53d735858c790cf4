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
constexpr float kPowerMemory = 0.8f;
constexpr double kMinNewShare = 0.05;
// A sound spread over fewer effective bins than kBroadBins counts for less,
// and one within kTonalBins (a pure tone and its window's leakage) not at
// all: measured, a 500 Hz tone through webrtc's canceller otherwise reads
// at a wrong angle, above the report threshold.
constexpr double kBroadBins = 24.0;
constexpr double kTonalBins = 3.0;
// Reverberation and diffuse noise are coherent between close microphones
// with zero phase (a diffuse field's coherence, sin(x)/x of the pair's
// spacing over the wavelength), which pulls a plain steered response towards
// broadside. Each bin is whitened against that coherence, so that a diffuse
// field looks alike from every direction; this share of uncorrelated sound
// (the microphones' own noise) keeps the low bins, where the coherence
// matrix is nearly singular, from amplifying it. Measured over the shoebox
// rooms against plane waves in uncorrelated noise: 0.02 moves a plane wave
// in white noise at 155-160 degrees by 3 degrees, 0.12 leaves
// more of the room's pull (2.9 degrees against 2.6 at RT60 0.4 s, 1 m).
constexpr double kUncorrelated = 0.05;

// Eigenvalues (d) and eigenvectors (columns of v) of the symmetric n x n
// matrix a (row-major, destroyed), by Jacobi rotations.
void jacobi_eigen(double *a, int n, double *d, double *v)
{
    for (int i = 0; i < n * n; ++i)
        v[i] = (i / n == i % n) ? 1.0 : 0.0;
    for (int sweep = 0; sweep < 50; ++sweep) {
        double off = 0.0;
        for (int p = 0; p < n; ++p)
            for (int q = p + 1; q < n; ++q)
                off += a[p * n + q] * a[p * n + q];
        if (off < 1e-24)
            break;
        for (int p = 0; p < n; ++p)
            for (int q = p + 1; q < n; ++q) {
                const double apq = a[p * n + q];
                if (std::fabs(apq) < 1e-30)
                    continue;
                const double theta = (a[q * n + q] - a[p * n + p]) / (2.0 * apq);
                const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), sn = t * c;
                auto rotate = [&](double *x, double *y) {
                    const double xv = *x, yv = *y;
                    *x = c * xv - sn * yv;
                    *y = sn * xv + c * yv;
                };
                for (int k = 0; k < n; ++k)
                    rotate(&a[k * n + p], &a[k * n + q]);
                for (int k = 0; k < n; ++k)
                    rotate(&a[p * n + k], &a[q * n + k]);
                for (int k = 0; k < n; ++k)
                    rotate(&v[k * n + p], &v[k * n + q]);
            }
    }
    for (int i = 0; i < n; ++i)
        d[i] = a[i * n + i];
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
    m_nFft = 1;
    while (m_nFft < m_nFrame)
        m_nFft *= 2;
    m_nBins = m_nFft / 2 + 1;
    m_nBinLow = std::max(1, static_cast<int>(std::ceil(cfg.fBandLowHz * m_nFft / cfg.nRate)));
    m_nBinHigh = std::min(m_nFft / 2 - 1, static_cast<int>(cfg.fBandHighHz * m_nFft / cfg.nRate));
    m_nBinHigh = std::max(m_nBinHigh, m_nBinLow);
    m_nAngles = static_cast<int>(std::ceil(180.0 / cfg.fStepDeg - 1e-9)) + 1;
    const size_t bins = static_cast<size_t>(m_nBinHigh - m_nBinLow + 1);
    const size_t mics = static_cast<size_t>(cfg.nMics);
    if (!take(&m_window, m_nFrame) || !take(&m_frame, m_nFft) ||
        !take(&m_spectrum, static_cast<size_t>(row_stride(m_nBins)) * mics) || !take(&m_response, m_nAngles) ||
        !take(&m_sum, m_nAngles) || !take(&m_avgPower, m_nBins) || !take(&m_weight, m_nBins) ||
        !take(&m_whiten, bins * mics * mics) || !take(&m_steer, bins * m_nAngles * mics)) {
        release();
        return -1;
    }
    for (int n = 0; n < m_nFrame; ++n)
        m_window[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * n / m_nFrame));
    std::memset(m_frame, 0, sizeof(float) * m_nFft);
    std::memset(m_spectrum, 0, sizeof(fftwf_complex) * row_stride(m_nBins) * mics);
    std::memset(m_response, 0, sizeof(float) * m_nAngles);
    std::memset(m_avgPower, 0, sizeof(float) * m_nBins);
    std::memset(m_weight, 0, sizeof(float) * m_nBins);
    for (int k = m_nBinLow; k <= m_nBinHigh; ++k)
        whitening_tables(k);
    m_forward = fftwf_plan_dft_r2c_1d(m_nFft, m_frame, m_spectrum, FFTW_ESTIMATE);
    if (!m_forward) {
        release();
        return -1;
    }
    return 0;
}

// Bin k's whitening matrix W = (diffuse coherence + uncorrelated share)^-1/2
// and its whitened steering vectors W a(theta), normalised.
void Doa::whitening_tables(int k)
{
    const int n = m_cfg.nMics;
    const int b = k - m_nBinLow;
    const double omega = 2.0 * kPi * k / m_nFft;  // radians per sample
    double g[kMaxMics * kMaxMics], d[kMaxMics], v[kMaxMics * kMaxMics];
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const double x = omega * m_cfg.nRate *
                             std::fabs(mic_position_m(m_cfg, i) - mic_position_m(m_cfg, j)) / m_cfg.fSoundSpeed;
            g[i * n + j] = (x > 1e-9 ? std::sin(x) / x : 1.0) * (1.0 - kUncorrelated) + (i == j ? kUncorrelated : 0.0);
        }
    jacobi_eigen(g, n, d, v);
    float *w = m_whiten + static_cast<size_t>(b) * n * n;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double sum = 0.0;
            for (int e = 0; e < n; ++e)
                sum += v[i * n + e] * v[j * n + e] / std::sqrt(std::max(d[e], 1e-12));
            w[i * n + j] = static_cast<float>(sum);
        }
    for (int a = 0; a < m_nAngles; ++a) {
        const double theta = std::min(a * m_cfg.fStepDeg, 180.0);
        // A wave reaching microphone j `lag` samples late has the spectrum
        // exp(-i omega lag) there.
        double cs[kMaxMics], sn[kMaxMics];
        for (int j = 0; j < n; ++j) {
            const double phase = -omega * arrival_samples(m_cfg, j, theta);
            cs[j] = std::cos(phase);
            sn[j] = std::sin(phase);
        }
        double re[kMaxMics], im[kMaxMics], norm = 0.0;
        for (int i = 0; i < n; ++i) {
            re[i] = im[i] = 0.0;
            for (int j = 0; j < n; ++j) {
                re[i] += w[i * n + j] * cs[j];
                im[i] += w[i * n + j] * sn[j];
            }
            norm += re[i] * re[i] + im[i] * im[i];
        }
        fftwf_complex *st = m_steer + (static_cast<size_t>(b) * m_nAngles + a) * n;
        for (int i = 0; i < n; ++i) {
            st[i][0] = static_cast<float>(re[i] / std::sqrt(norm));
            st[i][1] = static_cast<float>(im[i] / std::sqrt(norm));
        }
    }
}

void Doa::release()
{
    if (m_forward)
        fftwf_destroy_plan(m_forward);
    m_forward = nullptr;
    for (void *p : {static_cast<void *>(m_window), static_cast<void *>(m_frame),
                    static_cast<void *>(m_spectrum), static_cast<void *>(m_response), static_cast<void *>(m_sum),
                    static_cast<void *>(m_avgPower), static_cast<void *>(m_weight),
                    static_cast<void *>(m_whiten), static_cast<void *>(m_steer)})
        fftwf_free(p);
    m_window = m_frame = m_response = m_sum = m_avgPower = m_weight = m_whiten = nullptr;
    m_spectrum = m_steer = nullptr;
}

bool Doa::update(const float *const *frames, float alpha)
{
    const int n = m_cfg.nMics;
    const int stride = row_stride(m_nBins);
    for (int m = 0; m < n; ++m) {
        for (int i = 0; i < m_nFrame; ++i)
            m_frame[i] = frames[m][i] * m_window[i];
        fftwf_execute_dft_r2c(m_forward, m_frame, m_spectrum + m * stride);
    }
    // Reverberation arrives after the direct sound and from everywhere: a
    // bin counts as much as its sound is new (above what the recent frames
    // left), so that onsets, where the direct wave dominates, decide.
    double sum_p = 0.0, sum_p2 = 0.0, sum_w = 0.0;
    for (int k = m_nBinLow; k <= m_nBinHigh; ++k) {
        float p = 0.0f;
        for (int m = 0; m < n; ++m) {
            const fftwf_complex &x = m_spectrum[m * stride + k];
            p += x[0] * x[0] + x[1] * x[1];
        }
        const float w = p > 0.0f ? std::max(0.0f, 1.0f - kOnsetMargin * m_avgPower[k] / p) : 0.0f;
        m_weight[k] = w;
        m_avgPower[k] = kPowerMemory * m_avgPower[k] + (1.0f - kPowerMemory) * p;
        sum_p += p;
        sum_p2 += static_cast<double>(p) * p;
        sum_w += w;
    }
    if (sum_w < kMinNewShare * (m_nBinHigh - m_nBinLow + 1))
        return false;
    // A narrowband sound (a tone, a whistle) puts the same phase difference
    // into every bin its window leaks into and so reads as a wrong direction:
    // its weight falls with the number of bins that carry its power.
    const double effective_bins = sum_p2 > 0.0 ? sum_p * sum_p / sum_p2 : 0.0;
    const float breadth =
        static_cast<float>(std::clamp((effective_bins - kTonalBins) / (kBroadBins - kTonalBins), 0.0, 1.0));

    // Each bin's whitened spectrum z against every whitened steering vector:
    // |b^H z|^2 / |z|^2 is 1 for a plane wave from b's direction and 1/n on
    // average for a diffuse field, whatever the direction; taken from 1/n to
    // 1 and weighted by how new the bin's sound is.
    const float floor = 1.0f / static_cast<float>(n);
    const float lift = 1.0f / (1.0f - floor);
    std::memset(m_sum, 0, sizeof(float) * m_nAngles);
    double used = 0.0;
    for (int k = m_nBinLow; k <= m_nBinHigh; ++k) {
        if (m_weight[k] <= 0.0f)
            continue;
        const int b = k - m_nBinLow;
        const float *w = m_whiten + static_cast<size_t>(b) * n * n;
        float zr[kMaxMics], zi[kMaxMics], zz = 0.0f;
        for (int i = 0; i < n; ++i) {
            float re = 0.0f, im = 0.0f;
            for (int j = 0; j < n; ++j) {
                const fftwf_complex &x = m_spectrum[j * stride + k];
                re += w[i * n + j] * x[0];
                im += w[i * n + j] * x[1];
            }
            zr[i] = re;
            zi[i] = im;
            zz += re * re + im * im;
        }
        if (zz <= 1e-20f)
            continue;
        const float g = m_weight[k] / zz;
        const fftwf_complex *st = m_steer + static_cast<size_t>(b) * m_nAngles * n;
        for (int a = 0; a < m_nAngles; ++a, st += n) {
            float sr = 0.0f, si = 0.0f;
            for (int i = 0; i < n; ++i) {
                sr += st[i][0] * zr[i] + st[i][1] * zi[i];
                si += st[i][0] * zi[i] - st[i][1] * zr[i];
            }
            m_sum[a] += g * (sr * sr + si * si) - m_weight[k] * floor;
        }
        used += m_weight[k];
    }
    const float scale = used > 0.0 ? breadth * lift / static_cast<float>(used) : 0.0f;
    for (int a = 0; a < m_nAngles; ++a)
        m_response[a] = alpha * m_response[a] + (1.0f - alpha) * m_sum[a] * scale;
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
