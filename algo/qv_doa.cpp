#include "algo/qv_doa.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "algo/qv_geometry.h"

namespace qv {
namespace {

// Onset weighting: a bin's sound is new by the part of it above
// kOnsetMargin times its recent power, which has a memory of kPowerMemory per
// frame (a block, 20 ms: about 100 ms). A frame in which less than
// kMinNewShare of the band is new says nothing. Measured over the rooms of
// the quality table: a stationary noise (fan, white) leaves less than 0.03
// new in 99 % of its frames; 0.05 leaves a talker unmeasured for longer than
// the hold between his words, in RT60 0.6 s on 10 % of the blocks.
constexpr float kOnsetMargin = 2.0f;
constexpr float kPowerMemory = 0.8f;
constexpr double kMinNewShare = 0.03;
constexpr double kFullShare = 0.1;
// Whether a measured frame says where someone is, from its own response
// over what a diffuse field reads (0: the field, 1: a plane wave). To name a
// source while none is reported, its strongest direction must stand
// kDirectOnset above the field: measured over the quality table's rooms, the
// onsets of a babble or of a fan's noise, diffuse but new, read 0.05 to 0.28
// in 90 % of their frames and up to 0.40 (over 30 renderings of 4.5 s of
// babble at -45 dBFS one pair of frames got through, 17 of 6750 blocks
// reported); a talker 1 m away reads 0.42 and more in 90 % of his frames, 3 m
// away in RT60 0.6 s 0.30 in half of them. While sources are reported, a
// frame keeps them only if its response at one of them reaches kSupport
// (the weaker of two talkers at once reads lower than either alone, and a
// diffuse frame's chance peak near a reported source must not keep it).
// Other frames still update the response, but the hold runs down.
constexpr double kDirectOnset = 0.37;
constexpr double kSupport = 0.15;
// A measured frame's second peak names a talker too once it reaches
// kOwnSecond: of two talkers at once 40 degrees apart (1.5 m, RT60 0.6 s)
// the weaker is the frame's strongest direction in one frame of eight, its
// second peak (0.03 to 0.2, mostly 0.1 to 0.2) in one of four, in frames
// whose strongest stands only 0.2 to 0.35 out of the field; 0.1 lets more of
// a reverberant room's own peaks through (at 3 m in RT60 0.4-0.6 s, reports
// naming something else 40 -> 45 %, 42 % at 0.15).
constexpr double kOwnSecond = 0.15;
// For kMemoryMs after the hold has run out, a source that was reported is
// taken up again by a frame whose response there reaches kResume (a talker
// who paused, or who was drowned by the far end in double talk), without his
// having to be the frame's strongest direction.
constexpr int kMemoryMs = 2000;
constexpr double kResume = 0.35;
// A steady tone brings nothing new after its onset, yet keeps its source on
// the report while it still comes from there: its spectrum repeats the one
// two frames before within kSteadySimilarity (which no noise's periodogram
// does: a fan's reaches 0.94, a babble's 0.98), and the frame's
// power-weighted response at the reported direction reaches kToneLevel over
// the diffuse field (0.40 to 0.70 for tones of 0.5 to 3 kHz at 1 m in RT60
// 0.3 s; a room's standing waves keep it from 1).
constexpr double kSteadySimilarity = 0.99;
constexpr double kToneLevel = 0.3;
// A frame is narrowband below kToneBreadth (fewer than about 5 effective
// bins; voiced speech has more, and its onsets read better by new share).
// Its onset's direction is read from the bins with at least kToneBins of
// its strongest new bin's power, each by its power: the rest of the frame's
// new bins (a 1 kHz tone's onset under the microphones' own noise at -70
// dBFS) read as a field. It is the onset of a tone while at least
// kToneOnset of the frame's power is new (its first two frames: 0.92 to 1
// for tones of 0.5 to 3 kHz at 1 m in RT60 0.3 s, 0.3 to 0.6 the third,
// whose direction already drifts by 8 to 12 degrees), and it names the
// tone's direction if it stands kTonalDirect out of a diffuse field there
// (0.78 to 0.99 in those frames).
constexpr double kToneBreadth = 0.1;
constexpr float kToneBins = 0.01f;
constexpr double kToneOnset = 0.8;
constexpr double kTonalDirect = 0.5;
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
// The background: a bin's smoothed power at its lowest, rising kFloorRise a
// frame (1 dB a second) so that it follows a noise that grows; frames within
// kBackground of it with nothing new in them count as background, their
// coherence averaged over about kBackgroundFrames of them and trusted from
// kBackgroundKnown of them on (before, the background is taken for
// independent noise, which asks nothing of the response). Neighbouring
// microphones tell a diffuse field from independent noise where a diffuse
// field's coherence between them is at least kTellable.
constexpr float kFloorRise = 1.0046f;
constexpr float kBackground = 2.5f;
constexpr float kBackgroundFrames = 20.0f;
constexpr float kBackgroundKnown = 5.0f;
constexpr float kTellable = 0.3f;
constexpr int kRhoBand = 16;
// The measured share maps to what is taken for diffuse from kRhoNone (what
// independent noise reads, with a talker's reverberant tails among its
// frames) to kRhoAll (a diffuse fan noise with the microphones' own noise
// under it).
constexpr double kRhoNone = 0.25;
constexpr double kRhoAll = 0.9;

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

// New-array execution needs every spectrum row aligned like the first; the
// steered response's rows are whole vectors of four floats.
int row_stride(int bins)
{
    return (bins + 7) & ~7;
}

constexpr int kLanes = 4;
typedef float Lanes __attribute__((vector_size(16)));

}  // namespace

int Doa::init(const Config &cfg)
{
    release();
    if (cfg.nMics < 2 || cfg.nMics % 2)
        return -1;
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
    m_nAnglesPadded = row_stride(m_nAngles);
    m_nSteerRows = cfg.nMics;  // a cosine and a sine row per pair
    const size_t bins = static_cast<size_t>(m_nBinHigh - m_nBinLow + 1);
    const size_t mics = static_cast<size_t>(cfg.nMics);
    const size_t angles = static_cast<size_t>(m_nAnglesPadded);
    if (!m_window.allocate(static_cast<size_t>(m_nFrame)) || !m_frame.allocate(static_cast<size_t>(m_nFft)) ||
        !m_spectrum.allocate(static_cast<size_t>(row_stride(m_nBins)) * mics) ||
        !m_response.allocate(static_cast<size_t>(m_nAngles)) || !m_sum.allocate(angles) ||
        !allocate_all(angles, m_fieldSum, m_frameResponse, m_toneSum, m_toneField) ||
        !allocate_all(static_cast<size_t>(m_nBins), m_avgPower, m_weight) ||
        !m_invCoherence.allocate(bins * mics * mics) ||
        !m_steer.allocate(bins * static_cast<size_t>(m_nSteerRows) * angles) || !m_diffuse.allocate(bins * angles) ||
        !m_power.allocate(static_cast<size_t>(m_nBins)) ||
        !allocate_all(static_cast<size_t>(m_nBins), m_floor, m_bgCross, m_bgAuto, m_bgCount, m_rho) ||
        !m_adjacent.allocate(bins) || !m_past.allocate(2 * static_cast<size_t>(m_nBins))) {
        release();
        return -1;
    }
    for (int n = 0; n < m_nFrame; ++n)
        m_window[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * n / m_nFrame));
    // The padding past the last direction stays zero, so that the block's
    // loops may run over whole vectors.
    // Every microphone's phase at every direction, advanced bin by bin from
    // the lowest: two sines per direction and microphone pair, not one per
    // bin as well.
    const int pairs = cfg.nMics / 2;
    Buffer<double[4]> rot;
    if (!rot.allocate(static_cast<size_t>(m_nAngles) * pairs)) {
        release();
        return -1;
    }
    for (int a = 0; a < m_nAngles; ++a)
        for (int m = 0; m < pairs; ++m) {
            const double lag = arrival_samples(cfg, m, std::min(a * cfg.fStepDeg, 180.0));
            const double step = 2.0 * kPi * lag / m_nFft;
            double *r = rot[a * pairs + m];
            r[0] = std::cos(step * m_nBinLow);
            r[1] = std::sin(step * m_nBinLow);
            r[2] = std::cos(step);
            r[3] = std::sin(step);
        }
    for (int k = m_nBinLow; k <= m_nBinHigh; ++k) {
        whitening_tables(k, rot.data());
        const double x = 2.0 * kPi * k / m_nFft * cfg.nRate * cfg.fSpacingMm * 1e-3 / cfg.fSoundSpeed;
        m_adjacent[k - m_nBinLow] = static_cast<float>(x > 1e-9 ? std::sin(x) / x : 1.0);
    }
    m_forward = fftwf_plan_dft_r2c_1d(m_nFft, m_frame, m_spectrum, FFTW_ESTIMATE);
    if (!m_forward) {
        release();
        return -1;
    }
    reset();
    return 0;
}

void Doa::reset()
{
    for (Buffer<float> *b : {&m_frame, &m_response, &m_sum, &m_fieldSum, &m_frameResponse, &m_toneSum, &m_toneField,
                             &m_avgPower, &m_weight, &m_power, &m_past, &m_floor, &m_bgCross, &m_bgAuto, &m_bgCount, &m_rho})
        b->clear();
    m_spectrum.clear();
    m_nPast = 0;
    m_share = m_breadth = m_similarity = 0.0;
}

void Doa::fade(float by)
{
    for (int a = 0; a < m_nAngles; ++a)
        m_response[a] *= by;
}

// Bin k's inverse coherence G^-1 = (diffuse coherence + uncorrelated
// share)^-1 and, per direction, the steering vector a's coefficients over
// sqrt(a^H G^-1 a) and what a diffuse field reads there. rot[a * pairs + m] turns microphone m's phase by one bin
// at direction a; it holds that microphone's phase at bin k on entry and is
// advanced to bin k + 1.
void Doa::whitening_tables(int k, double (*rot)[4])
{
    const int n = m_cfg.nMics;
    const int pairs = n / 2;
    const int b = k - m_nBinLow;
    const double omega = 2.0 * kPi * k / m_nFft;  // radians per sample
    double g[kMaxMics * kMaxMics], d[kMaxMics], v[kMaxMics * kMaxMics], diffuse[kMaxMics * kMaxMics];
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const double x = omega * m_cfg.nRate *
                             std::fabs(mic_position_m(m_cfg, i) - mic_position_m(m_cfg, j)) / m_cfg.fSoundSpeed;
            diffuse[i * n + j] = x > 1e-9 ? std::sin(x) / x : 1.0;
            g[i * n + j] = diffuse[i * n + j] * (1.0 - kUncorrelated) + (i == j ? kUncorrelated : 0.0);
        }
    jacobi_eigen(g, n, d, v);
    double inv[kMaxMics * kMaxMics];
    float *w = m_invCoherence + static_cast<size_t>(b) * n * n;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double sum = 0.0;
            for (int e = 0; e < n; ++e)
                sum += v[i * n + e] * v[j * n + e] / std::max(d[e], 1e-12);
            inv[i * n + j] = sum;
            w[i * n + j] = static_cast<float>(sum);
        }
    // A diffuse field x (covariance D) reads E|a^H G^-1 x|^2 over
    // a^H G^-1 a E x^H G^-1 x, that is a^H (G^-1 D G^-1) a over a^H G^-1 a
    // and the trace of G^-1 D: not 1/n everywhere, for the uncorrelated share
    // leaves the field's strongest mode (at low frequencies every microphone
    // alike, a wave from broadside) standing out of the whitened field.
    double h[kMaxMics * kMaxMics], trace = 0.0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double sum = 0.0;
            for (int p = 0; p < n; ++p)
                for (int q = 0; q < n; ++q)
                    sum += inv[i * n + p] * diffuse[p * n + q] * inv[q * n + j];
            h[i * n + j] = sum;
            if (i == j)
                for (int p = 0; p < n; ++p)
                    trace += inv[i * n + p] * diffuse[p * n + i];
        }
    float *field = m_diffuse + static_cast<size_t>(b) * m_nAnglesPadded;
    float *table = m_steer + static_cast<size_t>(b) * m_nSteerRows * m_nAnglesPadded;
    for (int a = 0; a < m_nAngles; ++a) {
        // conj(a_j) = exp(i psi_j) with psi_j = omega x the lag at microphone
        // j; the array is symmetric about its centre, so microphone n-1-j has
        // -psi_j.
        double cr[kMaxMics], ci[kMaxMics];
        for (int m = 0; m < pairs; ++m) {
            double *r = rot[a * pairs + m];
            cr[m] = r[0];
            ci[m] = r[1];
            cr[n - 1 - m] = r[0];
            ci[n - 1 - m] = -r[1];
            const double re = r[0] * r[2] - r[1] * r[3], im = r[0] * r[3] + r[1] * r[2];
            r[0] = re;
            r[1] = im;
        }
        double norm = 0.0;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                norm += inv[i * n + j] * (cr[i] * cr[j] + ci[i] * ci[j]);
        const double scale = 1.0 / std::sqrt(std::max(norm, 1e-30));
        double spread = 0.0;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                spread += h[i * n + j] * (cr[i] * cr[j] + ci[i] * ci[j]);
        field[a] = static_cast<float>(std::min(spread / (std::max(norm, 1e-30) * std::max(trace, 1e-30)), 0.99));
        for (int m = 0; m < pairs; ++m) {
            table[(2 * m) * m_nAnglesPadded + a] = static_cast<float>(cr[m] * scale);
            table[(2 * m + 1) * m_nAnglesPadded + a] = static_cast<float>(ci[m] * scale);
        }
    }
}

float Doa::whiten(int k, float *yr, float *yi) const
{
    const int n = m_cfg.nMics;
    const int stride = row_stride(m_nBins);
    const float *gi = m_invCoherence + static_cast<size_t>(k - m_nBinLow) * n * n;
    float zz = 0.0f;
    for (int i = 0; i < n; ++i) {
        float re = 0.0f, im = 0.0f;
        for (int j = 0; j < n; ++j) {
            const fftwf_complex &x = m_spectrum[j * stride + k];
            re += gi[i * n + j] * x[0];
            im += gi[i * n + j] * x[1];
        }
        yr[i] = re;
        yi[i] = im;
        const fftwf_complex &x = m_spectrum[i * stride + k];
        zz += x[0] * re + x[1] * im;
    }
    return zz;
}

void Doa::release()
{
    if (m_forward)
        fftwf_destroy_plan(m_forward);
    m_forward = nullptr;
}

void Doa::analyse(const float *const *frames)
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
    float *past = m_past + static_cast<size_t>(m_nPast) * m_nBins;
    double sum_p = 0.0, sum_p2 = 0.0, sum_w = 0.0, cross = 0.0, past_p2 = 0.0;
    for (int k = m_nBinLow; k <= m_nBinHigh; ++k) {
        float p = 0.0f;
        for (int m = 0; m < n; ++m) {
            const fftwf_complex &x = m_spectrum[m * stride + k];
            p += x[0] * x[0] + x[1] * x[1];
        }
        const float w = p > 0.0f ? std::max(0.0f, 1.0f - kOnsetMargin * m_avgPower[k] / p) : 0.0f;
        m_weight[k] = w;
        m_power[k] = p;
        m_avgPower[k] = kPowerMemory * m_avgPower[k] + (1.0f - kPowerMemory) * p;
        // The background (what the bin holds at its quietest) and how
        // coherent it is between neighbouring microphones: a diffuse noise
        // as a diffuse field is, the microphones' own noise not at all.
        float &floor = m_floor[k];
        floor = floor > 0.0f ? std::min(floor * kFloorRise, m_avgPower[k]) : p;
        if (p > 0.0f && w <= 0.0f && p <= kBackground * floor) {
            // A frame's own sound is new only when it rises; the first
            // frames count at once (an average over as many as there are).
            float &count = m_bgCount[k];
            count = std::min(count + 1.0f, kBackgroundFrames);
            const float keep = 1.0f - 1.0f / count;
            float c = 0.0f, a = 0.0f;
            for (int m = 0; m + 1 < n; ++m) {
                const fftwf_complex &x = m_spectrum[m * stride + k], &y = m_spectrum[(m + 1) * stride + k];
                c += x[0] * y[0] + x[1] * y[1];
                a += 0.5f * (x[0] * x[0] + x[1] * x[1] + y[0] * y[0] + y[1] * y[1]);
            }
            m_bgCross[k] = keep * m_bgCross[k] + (1.0f - keep) * c;
            m_bgAuto[k] = keep * m_bgAuto[k] + (1.0f - keep) * a;
        }
        sum_p += p;
        sum_p2 += static_cast<double>(p) * p;
        sum_w += w;
        cross += static_cast<double>(p) * past[k];
        past_p2 += static_cast<double>(past[k]) * past[k];
        past[k] = p;
    }
    m_nPast ^= 1;
    // The diffuse share of the background per bin, where neighbouring
    // microphones tell a diffuse field from independent noise (their
    // diffuse coherence well above 0); above, the mean of those below.
    // Pooled over bands of kRhoBand bins: one bin's background is a few
    // frames' worth, far too few to tell a coherence.
    double rho_sum = 0.0;
    int rho_bins = 0;
    for (int k0 = m_nBinLow; k0 <= m_nBinHigh; k0 += kRhoBand) {
        const int k1 = std::min(k0 + kRhoBand - 1, m_nBinHigh);
        double c = 0.0, a = 0.0;
        int tellable = 0;
        for (int k = k0; k <= k1; ++k) {
            const float coh = m_adjacent[k - m_nBinLow];
            if (coh < kTellable)
                continue;
            ++tellable;
            if (m_bgCount[k] < kBackgroundKnown)
                continue;
            c += m_bgCross[k];
            a += m_bgAuto[k] * coh;
        }
        if (tellable == 0)
            continue;
        const float rho =
            a > 0.0 ? static_cast<float>(std::clamp((c / a - kRhoNone) / (kRhoAll - kRhoNone), 0.0, 1.0)) : 0.0f;
        for (int k = k0; k <= k1; ++k)
            if (m_adjacent[k - m_nBinLow] >= kTellable)
                m_rho[k] = rho;
        rho_sum += rho * tellable;
        rho_bins += tellable;
    }
    const float rho_high = rho_bins ? static_cast<float>(rho_sum / rho_bins) : 0.0f;
    for (int k = m_nBinLow; k <= m_nBinHigh; ++k)
        if (m_adjacent[k - m_nBinLow] < kTellable)
            m_rho[k] = rho_high;
    m_share = sum_w / (m_nBinHigh - m_nBinLow + 1);
    m_similarity = sum_p2 > 0.0 && past_p2 > 0.0 ? cross / std::sqrt(sum_p2 * past_p2) : 0.0;
    // A narrowband sound (a tone, a whistle) puts the same phase difference
    // into every bin its window leaks into and so reads as a wrong direction:
    // its weight falls with the number of bins that carry its power.
    const double effective_bins = sum_p2 > 0.0 ? sum_p * sum_p / sum_p2 : 0.0;
    m_breadth = std::clamp((effective_bins - kTonalBins) / (kBroadBins - kTonalBins), 0.0, 1.0);
}

bool Doa::steady() const
{
    return m_similarity >= kSteadySimilarity;
}

double Doa::response_at(double angle) const
{
    const int n = m_cfg.nMics;
    const int pairs = n / 2;
    const int angles = m_nAnglesPadded;
    const int a = std::clamp(static_cast<int>(std::lrint(angle / m_cfg.fStepDeg)), 0, m_nAngles - 1);
    double num = 0.0, den = 0.0;
    for (int k = m_nBinLow; k <= m_nBinHigh; ++k) {
        const float p = m_power[k];
        if (p <= 0.0f)
            continue;
        const int b = k - m_nBinLow;
        float yr[kMaxMics], yi[kMaxMics];
        const float zz = whiten(k, yr, yi);
        if (zz <= 1e-20f)
            continue;
        const float *table = m_steer + static_cast<size_t>(b) * m_nSteerRows * angles;
        float re = 0.0f, im = 0.0f;
        for (int m = 0; m < pairs; ++m) {
            const float c = table[(2 * m) * angles + a], sn = table[(2 * m + 1) * angles + a];
            re += c * (yr[m] + yr[n - 1 - m]) - sn * (yi[m] - yi[n - 1 - m]);
            im += c * (yi[m] + yi[n - 1 - m]) + sn * (yr[m] - yr[n - 1 - m]);
        }
        const float field = m_diffuse[static_cast<size_t>(b) * angles + a];
        num += p * ((re * re + im * im) / zz - field);
        den += p * (1.0f - field);
    }
    return den > 0.0 ? num / den : 0.0;
}

bool Doa::measure(float alpha)
{
    if (m_share < kMinNewShare)
        return false;
    const int n = m_cfg.nMics;
    const float breadth = static_cast<float>(m_breadth);

    // Each bin's whitened spectrum z = W x against every whitened steering
    // vector b = W a / |W a|: |b^H z|^2 / |z|^2 is 1 for a plane wave from b's
    // direction and 1/n on average for a diffuse field, whatever the
    // direction; taken from 1/n to 1 and weighted by how new the bin's sound
    // is. With y = G^-1 x (W^2 = G^-1), b^H z = a^H y / sqrt(a^H G^-1 a) and
    // |z|^2 = x^H y; the pairs of microphones symmetric about the centre
    // share their phase but for its sign, so a^H y is a sum over pairs of
    // cos(psi) (y_m + y_n-1-m) + i sin(psi) (y_m - y_n-1-m).
    const int pairs = n / 2;
    const int angles = m_nAnglesPadded;
    const int vectors = angles / kLanes;
    Lanes *sum = reinterpret_cast<Lanes *>(m_sum.data());
    Lanes *field = reinterpret_cast<Lanes *>(m_fieldSum.data());
    std::memset(m_sum, 0, sizeof(float) * angles);
    std::memset(m_fieldSum, 0, sizeof(float) * angles);
    // A narrowband sound's onset is read by each new bin's power too: its
    // few bins carry it, the rest of the frame's new bins hold little of
    // its energy and, under the microphones' own noise, read as a field.
    const bool tonal = m_breadth < kToneBreadth;
    Lanes *tone = reinterpret_cast<Lanes *>(m_toneSum.data());
    Lanes *tone_field = reinterpret_cast<Lanes *>(m_toneField.data());
    float strongest = 0.0f;
    if (tonal) {
        std::memset(m_toneSum, 0, sizeof(float) * angles);
        std::memset(m_toneField, 0, sizeof(float) * angles);
        for (int k = m_nBinLow; k <= m_nBinHigh; ++k)
            strongest = std::max(strongest, m_weight[k] * m_power[k]);
    }
    double used = 0.0, tone_used = 0.0;
    for (int k = m_nBinLow; k <= m_nBinHigh; ++k) {
        if (m_weight[k] <= 0.0f)
            continue;
        const int b = k - m_nBinLow;
        float yr[kMaxMics], yi[kMaxMics];
        const float zz = whiten(k, yr, yi);
        if (zz <= 1e-20f)
            continue;
        const float w = m_weight[k];
        const float g = w / zz;
        const float rho = m_rho[k];
        const float wd = w * rho, wi = w * (1.0f - rho) / static_cast<float>(n);
        const Lanes *table = reinterpret_cast<const Lanes *>(m_steer.data() + static_cast<size_t>(b) * m_nSteerRows * angles);
        const Lanes *diffuse = reinterpret_cast<const Lanes *>(m_diffuse.data() + static_cast<size_t>(b) * angles);
        // cos(psi) p + sin(psi) i q per pair, p = y_m + y_n-1-m and
        // q = y_m - y_n-1-m.
        float pr[kMaxMics / 2], pi[kMaxMics / 2], qr[kMaxMics / 2], qi[kMaxMics / 2];
        for (int m = 0; m < pairs; ++m) {
            pr[m] = yr[m] + yr[n - 1 - m];
            pi[m] = yi[m] + yi[n - 1 - m];
            qr[m] = yr[m] - yr[n - 1 - m];
            qi[m] = yi[m] - yi[n - 1 - m];
        }
        // A narrowband frame's new bins count by their power as well.
        const float wt = tonal && strongest > 0.0f ? w * m_power[k] / strongest : 0.0f;
        const bool toned = wt >= kToneBins;
        const float gt = toned ? wt / zz : 0.0f;
        for (int v = 0; v < vectors; ++v) {
            Lanes re = {}, im = {};
            for (int m = 0; m < pairs; ++m) {
                const Lanes c = table[(2 * m) * vectors + v], sn = table[(2 * m + 1) * vectors + v];
                re += c * pr[m] - sn * qi[m];
                im += c * pi[m] + sn * qr[m];
            }
            const Lanes r2 = re * re + im * im;
            sum[v] += g * r2;
            field[v] += wd * diffuse[v] + wi;
            if (toned) {
                tone[v] += gt * r2;
                tone_field[v] += wt * diffuse[v];
            }
        }
        used += w;
        if (toned)
            tone_used += wt;
    }
    m_tonalDirectness = 0.0;
    m_newPower = 0.0;
    if (tonal) {
        double total = 0.0, fresh = 0.0;
        for (int k = m_nBinLow; k <= m_nBinHigh; ++k) {
            total += m_power[k];
            fresh += m_weight[k] * m_power[k];
        }
        m_newPower = total > 0.0 ? fresh / total : 0.0;
    }
    for (int a = 0; tone_used > 0.0 && a < m_nAngles; ++a) {
        const double v = (m_toneSum[a] - m_toneField[a]) / std::max(tone_used - m_toneField[a], 1e-9);
        if (v > m_tonalDirectness) {
            m_tonalDirectness = v;
            m_tonalAngle = std::min(a * m_cfg.fStepDeg, 180.0);
        }
    }
    m_used = used;
    // The frame's response over what its background would read there, on
    // one scale for all directions: a diffuse field reads highest from
    // broadside at low frequencies and would pull every peak there (at 1 m
    // in RT60 0.6 s with fan noise 10 dB down, 3.3 degrees of mean error
    // against 2.5), the microphones' own noise reads about alike everywhere
    // once the field is taken out of it.
    float mean_field = 0.0f;
    for (int a = 0; a < m_nAngles; ++a)
        mean_field += m_fieldSum[a];
    mean_field /= static_cast<float>(m_nAngles);
    const float scale = 1.0f / std::max(static_cast<float>(used) - mean_field, 1e-9f);
    int peak = 0;
    for (int a = 0; a < m_nAngles; ++a) {
        m_frameResponse[a] = (m_sum[a] - m_fieldSum[a]) * scale;
        if (m_frameResponse[a] > m_frameResponse[peak])
            peak = a;
    }
    m_ownPeak = m_frameResponse[peak];
    // Whether the frame stands out of a diffuse field is read where its
    // plain response peaks, as the thresholds were measured.
    m_directness = frame_at(static_cast<int>(std::max_element(m_sum.data(), m_sum.data() + m_nAngles) - m_sum.data()));
    // A frame weighs in the smoothed response by how much of it is new: in
    // a steady sound the frames that pass kMinNewShare are those in which
    // the noise between its partials happens to swell, and would pull the
    // response towards what independent noise reads (end-fire). Without
    // memory every frame stands alone.
    const float now =
        alpha > 0.0f ? (1.0f - alpha) * static_cast<float>(std::min(1.0, m_share / kFullShare)) : 1.0f;
    for (int a = 0; a < m_nAngles; ++a)
        m_response[a] = (1.0f - now) * m_response[a] + now * breadth * m_frameResponse[a];
    return true;
}

double Doa::frame_at(int a) const
{
    if (m_used <= 0.0)
        return 0.0;
    // Against a diffuse field whatever the background holds: measured over
    // the quality table's rooms, the onsets of a diffuse fan noise then
    // stand out of it as little as the thresholds below allow for.
    double field = 0.0;
    for (int k = m_nBinLow; k <= m_nBinHigh; ++k)
        if (m_weight[k] > 0.0f)
            field += m_weight[k] * m_diffuse[static_cast<size_t>(k - m_nBinLow) * m_nAnglesPadded + a];
    return (m_sum[a] - field) / std::max(m_used - field, 1e-9);
}

double Doa::smoothed_at(double angle) const
{
    return m_response[std::clamp(static_cast<int>(std::lrint(angle / m_cfg.fStepDeg)), 0, m_nAngles - 1)];
}

bool Doa::tonal_onset() const
{
    return m_breadth < kToneBreadth && m_newPower >= kToneOnset && m_tonalDirectness >= kTonalDirect;
}

double Doa::frame_at(double angle) const
{
    return frame_at(std::clamp(static_cast<int>(std::lrint(angle / m_cfg.fStepDeg)), 0, m_nAngles - 1));
}

void Doa::pick(Sources *out) const { pick_from(m_response.data(), 1.0f, out); }

void Doa::pick_frame(Sources *out) const { pick_from(m_frameResponse.data(), static_cast<float>(m_breadth), out); }

void Doa::pick_from(const float *r, float scale, Sources *out) const
{
    out->nCount = 0;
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
            double value = scale * r[i];
            if (i > 0 && i < n - 1) {
                const double curv = r[i - 1] - 2.0 * r[i] + r[i + 1];
                if (curv < 0.0) {
                    const double d = std::clamp(0.5 * (r[i - 1] - r[i + 1]) / curv, -0.5, 0.5);
                    angle = std::clamp(angle + d * m_cfg.fStepDeg, 0.0, 180.0);
                    value = scale * (r[i] - 0.25 * (r[i - 1] - r[i + 1]) * d);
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
// A source that keeps showing stays on the report through more measurements
// without its peak: kTrackGrowth more for every further one in which it
// showed, up to kTrackReportedMost. Two talkers at once, 40 degrees apart,
// make one peak of the smoothed response with the other as its shoulder;
// the weaker is the strongest direction of only some frames (at 1.5 m in
// RT60 0.6 s, one in eight of the measured ones).
constexpr int kTrackGrowth = 4;
constexpr int kTrackReportedMost = 30;

// Measurements without its peak through which a source stays on the report,
// and after which it is dropped: longer the more often it has shown.
int reported_misses(int hits)
{
    return std::clamp(kTrackReported + kTrackGrowth * (hits - kTrackConfirm), kTrackReported, kTrackReportedMost);
}
int dropped_misses(int hits) { return reported_misses(hits) + kTrackMisses - kTrackReported; }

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
        if (m_tracks[i].bLive && !matched[i] && ++m_tracks[i].nMisses > dropped_misses(m_tracks[i].nHits))
            m_tracks[i].bLive = false;
    // Confirmed sources, strongest first.
    out->nCount = 0;
    bool used[kSlots] = {};
    while (out->nCount < std::min(most, kMaxSources)) {
        int best = -1;
        for (int i = 0; i < kSlots; ++i)
            if (m_tracks[i].bLive && !used[i] && m_tracks[i].nHits >= kTrackConfirm &&
                m_tracks[i].nMisses <= reported_misses(m_tracks[i].nHits) &&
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

// ---------------------------------------------------------------- Directions

namespace {

// nDoaGain sets the response's memory: 1 + nDoaGain / 5 blocks (35: 8 blocks,
// 160 ms; 0: every block stands alone).
float smoothing_weight(int32_t doa_gain)
{
    const double blocks = 1.0 + std::clamp(doa_gain, 0, 100) / 5.0;
    return static_cast<float>(1.0 - 1.0 / blocks);
}

// Level of the block in dB over one LSB RMS, averaged over the microphones'
// power so that it does not depend on the direction of the sound.
double block_level_db(const Block &b, int mics, int block)
{
    double power = 0.0;
    for (int m = 0; m < mics; ++m) {
        const float *x = b.mic[m];
        for (int n = 0; n < block; ++n)
            power += static_cast<double>(x[n]) * x[n];
    }
    power /= static_cast<double>(mics) * block;
    return power > 0.0 ? 10.0 * std::log10(power) : -INFINITY;
}

}  // namespace

int Directions::init(const Config &cfg)
{
    const Config c = cfg.at_proc_rate();
    m_nMics = c.nMics;
    m_nBlock = c.nBlock;
    m_nSources = c.nSources;
    m_minSeparation = c.fMinSeparationDeg;
    m_minLevel = c.fMinCoherence;
    m_nHoldBlocks = static_cast<int>(static_cast<long>(c.nHoldMs) * c.nRate / 1000 / c.nBlock);
    m_nMemoryBlocks = static_cast<int>(static_cast<long>(kMemoryMs) * c.nRate / 1000 / c.nBlock);
    if (m_doa.init(c) != 0)
        return -1;
    reset();
    return 0;
}

void Directions::reset()
{
    m_doa.reset();
    m_tracker.reset();
    m_last = Sources{};
    m_nQuietBlocks = m_nHoldBlocks + 1;
}

int Directions::process(Block &b)
{
    const bool open = b.bNearEnd && block_level_db(b, m_nMics, m_nBlock) >= b.params.nTalkThreshold;
    const bool reported = m_nQuietBlocks <= m_nHoldBlocks && m_last.nCount > 0;
    const bool remembered = !reported && m_last.nCount > 0 && m_nQuietBlocks <= m_nHoldBlocks + m_nMemoryBlocks;
    bool measured = false, sounding = false, tonal = false;
    if (open) {
        const float *frames[kMaxMics] = {};
        const int back = history();
        for (int m = 0; m < m_nMics; ++m)
            frames[m] = b.mic[m] - back;
        m_doa.analyse(frames);
        if (m_doa.measure(smoothing_weight(b.params.nDoaGain))) {
            tonal = m_doa.tonal_onset();
            measured = tonal || m_doa.directness() >= kDirectOnset;
            const double keep = reported ? kSupport : kResume;
            for (int i = 0; (reported || remembered) && !measured && i < m_last.nCount; ++i)
                measured = m_doa.frame_at(m_last.fAngle[i]) >= keep;
        } else if (reported && m_doa.steady()) {
            sounding = m_doa.response_at(m_last.fAngle[0]) >= kToneLevel;
        }
    }
    if (measured) {
        // Only a measurement says where anyone is: its peaks go to the
        // tracker.
        Sources picks{};
        if (tonal) {
            // A tone's direction is its onset's: in a room its steady
            // state is a standing wave that reads from anywhere.
            picks.nCount = 1;
            picks.fAngle[0] = m_doa.tonal_angle();
            picks.fLevel[0] = m_doa.tonal_directness();
        } else {
            m_doa.pick(&picks);
        }
        if (!tonal && picks.nCount < kMaxSources) {
            // Each frame is mostly one talker's: its own strongest direction,
            // or its second peak, finds a talker whom the smoothed response
            // shows only as a shoulder of another's peak.
            Sources own{};
            m_doa.pick_frame(&own);
            for (int i = 0; i < own.nCount && i < 2 && picks.nCount < kMaxSources; ++i) {
                if (i == 0 ? m_doa.own_peak() < kDirectOnset : own.fLevel[i] < kOwnSecond)
                    continue;
                bool apart = true;
                for (int j = 0; apart && j < picks.nCount; ++j)
                    apart = std::fabs(own.fAngle[i] - picks.fAngle[j]) >= m_minSeparation;
                if (apart) {
                    picks.fAngle[picks.nCount] = own.fAngle[i];
                    picks.fLevel[picks.nCount] = std::max(m_doa.smoothed_at(own.fAngle[i]), 0.0);
                    ++picks.nCount;
                }
            }
        }
        m_tracker.update(picks, m_nSources, &m_last);
        // The sources ranked by the smoothed response where they are now,
        // not by what it was when each last showed.
        for (int i = 0; i < m_last.nCount; ++i)
            m_last.fLevel[i] = std::clamp(m_doa.smoothed_at(m_last.fAngle[i]), m_minLevel, 1.0);
        for (int i = 1; i < m_last.nCount; ++i)
            for (int j = i; j > 0 && m_last.fLevel[j] > m_last.fLevel[j - 1]; --j) {
                std::swap(m_last.fLevel[j], m_last.fLevel[j - 1]);
                std::swap(m_last.fAngle[j], m_last.fAngle[j - 1]);
            }
        m_nQuietBlocks = 0;
    } else if (sounding) {
        m_nQuietBlocks = 0;
    } else if (m_nQuietBlocks <= m_nHoldBlocks + m_nMemoryBlocks) {
        // Silence, the gate shut, sound with nothing new in it (a steady
        // noise, a room's tail) or nothing from anyone (a diffuse noise's
        // onset): the hold runs down. Once it has run out the talker is off
        // the report; kMemoryMs later he is forgotten, not a track a chance
        // peak could take up again.
        if (++m_nQuietBlocks > m_nHoldBlocks + m_nMemoryBlocks)
            m_tracker.reset();
    } else {
        // Nobody on the report: what the response remembers fades as if
        // every block were measured, so that a talker who stopped long ago
        // does not come back with the next one's first words.
        m_doa.fade(smoothing_weight(b.params.nDoaGain));
    }
    // A pause shorter than the hold keeps the talker on the report.
    if (m_nQuietBlocks <= m_nHoldBlocks)
        b.found = m_last;
    else
        b.found.nCount = 0;
    return 0;
}

}  // namespace qv
