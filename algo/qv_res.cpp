#include "algo/qv_res.h"

#include <algorithm>
#include <cmath>

#include "algo/qv_dsp.h"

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
// The least share of the echo estimate the noise tracker takes for echo
// left in the output (-10 dB), once the canceller takes at least kSureShare
// of the microphones' power out while the far end talks (references above
// -70 dBFS).
constexpr float kTrackedShare = 0.1f;
constexpr double kSureShare = 0.9;
constexpr double kFarPower = 100.0;
// Half the band the distortion's allowance is spread over, in bins.
constexpr int kSpreadBins = 8;
// The near end is heard in a frame where the input (smoothed over a few
// frames) stands more than kNearOver times the background and the residual
// together above them, over 200 Hz to 4 kHz; it is taken to talk until
// kHeardHold frames after (half a second: the ends of its words and the
// pauses between them lie under the threshold).
constexpr float kInputMemory = 0.7f;
constexpr float kNearOver = 10.0f;
constexpr double kNearLowHz = 200.0, kNearHighHz = 4000.0;
constexpr int kHeardHold = 50;
// The gain rises at once (the near end's onsets) and falls by at most this
// factor a frame.
constexpr float kGainFall = 0.5f;

float floor_gain(int db)
{
    return static_cast<float>(std::pow(10.0, -db / 20.0));
}

}  // namespace

int EchoSuppressor::init(const Config &cfg)
{
    const Config c = cfg.at_proc_rate();
    m_nHop = c.aec_frame();
    m_nBins = m_nHop + 1;
    m_nBlock = c.nBlock;
    m_nFrames = m_nBlock / m_nHop;
    m_fFloorAlone = floor_gain(c.nEchoSuppressDb);
    m_fFloorActive = floor_gain(c.nEchoSuppressActiveDb);
    const double bin_hz = static_cast<double>(c.nRate) / (2 * m_nHop);
    m_nLow = std::max(1, static_cast<int>(kNearLowHz / bin_hz));
    m_nHigh = std::min(m_nBins - 1, static_cast<int>(kNearHighHz / bin_hz));
    const auto bins = static_cast<size_t>(m_nBins);
    const auto frames = static_cast<size_t>(m_nFrames) * bins;
    if (m_stft.init(2 * m_nHop) != 0 || m_noise.init(m_nBins, static_cast<double>(c.nRate) / m_nHop) != 0 ||
        !m_hop.allocate(static_cast<size_t>(m_nHop)) || !allocate_all(frames, m_res, m_resNow, m_resExpect, m_err) ||
        !allocate_all(bins, m_errMean, m_echoMean, m_errSmooth, m_resSmooth, m_inPower, m_inSmooth, m_lastGain))
        return -1;
    reset();
    return 0;
}

void EchoSuppressor::reset()
{
    m_stft.reset();
    m_comfort.reset();
    m_noise.reset();
    for (Buffer<float> *b : {&m_res, &m_resNow, &m_resExpect, &m_errMean, &m_echoMean, &m_errSmooth, &m_resSmooth, &m_inPower, &m_inSmooth})
        b->clear();
    m_err.fill(1.0f);
    m_lastGain.fill(1.0f);
    m_nObserved = 0;
    m_fCross = m_fEchoVar = 0.0;
    m_bLearn = false;
    m_nSinceHeard = kHeardHold;
}

int EchoSuppressor::process(Block &b)
{
    const EchoBins &e = b.echoBins;
    // While the canceller does not model the echo, or takes less than nine
    // tenths of the microphones' power out while the far end talks (an echo
    // it cannot model: it came before its reference), what it may leave is
    // all its uncertainty allows for.
    const bool unsure = !e.bModelled || (b.echo.fRefPower > kFarPower && b.echo.fRemovedPower < kSureShare * b.echo.fMicPower);
    if (e.nBins == m_nBins)
        for (int f = 0; f < e.nFrames; ++f) {
            const size_t at = static_cast<size_t>(f) * e.nStride;
            observe(e.err + at, e.mis + at, e.echo + at, e.bNoEchoPath, unsure);
        }
    b.bNearEndHeard = run(b.voice, b.bNearEnd);
    return 0;
}

void EchoSuppressor::observe(const float *err, const float *mis, const float *echo, bool none, bool unsure)
{
    const int K = m_nBins;
    // How the output's power moves with the echo estimate's, over all bins.
    double cross = 0.0, var = 0.0;
    for (int k = 0; k < K; ++k) {
        m_errMean[k] = settle(m_errMean[k] + kMeanWeight * (err[k] - m_errMean[k]));
        m_echoMean[k] = settle(m_echoMean[k] + kMeanWeight * (echo[k] - m_echoMean[k]));
        const double de = err[k] - m_errMean[k], dy = echo[k] - m_echoMean[k];
        cross += de * dy;
        var += dy * dy;
    }
    // Only while the far end talks alone: the near end's words would lend
    // it a chance likeness.
    if (m_bLearn) {
        m_fCross = settle(m_fCross + kCrossWeight * (cross - m_fCross));
        m_fEchoVar = settle(m_fEchoVar + kCrossWeight * (var - m_fEchoVar));
    }
    const double leak =
        m_fEchoVar > 0.0 ? std::clamp(m_fCross / m_fEchoVar, kMinLeak, kMaxLeak) : kMinLeak;
    // The loudspeaker's distortion spreads what it leaves over neighbouring
    // bins (harmonics): the echo estimate is taken at least as its mean over
    // a band around each bin.
    const size_t at = static_cast<size_t>(std::min(m_nObserved, m_nFrames - 1)) * K;
    float *res = m_res + at, *now = m_resNow + at, *expect = m_resExpect + at, *out = m_err + at;
    double run = 0.0;
    int lo = 0, hi = 0;
    for (int k = 0; k < K; ++k) {
        while (hi < K && hi <= k + kSpreadBins)
            run += echo[hi++];
        while (lo < k - kSpreadBins)
            run -= echo[lo++];
        const float spread = static_cast<float>(run / (hi - lo));
        const float residual = mis[k] + static_cast<float>(leak) * std::max(echo[k], spread);
        m_errSmooth[k] = settle(m_errSmooth[k] + (1.0f - kPowerMemory) * (err[k] - m_errSmooth[k]));
        // No echo path: nothing is left to take, at once.
        m_resSmooth[k] = none ? 0.0f : settle(m_resSmooth[k] + (1.0f - kPowerMemory) * (residual - m_resSmooth[k]));
        // What the gain subtracts (smoothed, so that it follows the
        // syllables), and what the near end must stand above (at least this
        // frame's estimate: a far end's onset is echo before the smoothed
        // estimate has risen to it).
        res[k] = m_resSmooth[k];
        expect[k] = std::max(residual, m_resSmooth[k]);
        // What the noise tracker leaves out: the echo as it comes (the
        // smoothed residual rises too late for the first frames of a word),
        // of a filter that models it; the uncertainty's echo, which over-
        // states what is left for seconds after a start, only while the
        // canceller is unsure. Otherwise a far end that talks from the
        // first block on would leave no moment to learn the background in.
        const float modelled = std::max(kTrackedShare, static_cast<float>(leak)) * std::max(echo[k], spread);
        now[k] = unsure ? std::max(residual, m_resSmooth[k]) : modelled;
        out[k] = std::max(m_errSmooth[k], 1e-3f);
    }
    ++m_nObserved;
}

bool EchoSuppressor::frame(const float *res, const float *now, const float *expect, const float *err, bool near_end)
{
    const int K = m_nBins;
    fftwf_complex *bins = m_stft.spectrum();
    for (int k = 0; k < K; ++k) {
        m_inPower[k] = bins[k][0] * bins[k][0] + bins[k][1] * bins[k][1];
        m_inSmooth[k] = settle(kInputMemory * m_inSmooth[k] + (1.0f - kInputMemory) * m_inPower[k]);
    }
    // The background goes on being learnt while the far end talks, in the
    // bins and moments its echo leaves free (the echo as it comes: the
    // smoothed residual rises too late for the first frames of a word).
    m_noise.update(m_inPower, now);
    // The near end is heard where the input stands well above the
    // background and the residual together, over the voice's band: in
    // double talk with a near end well below the echo, where the share of
    // the echo taken out does not show it.
    double above = 0.0, expected = 0.0;
    for (int k = m_nLow; k < m_nHigh; ++k) {
        const float noise = m_noise.noise(k);
        above += std::max(m_inSmooth[k] - noise - expect[k], 0.0f);
        expected += noise + expect[k];
    }
    const bool heard = above > kNearOver * expected;
    m_nSinceHeard = heard || near_end ? 0 : std::min(m_nSinceHeard + 1, kHeardHold);
    const bool near = m_nSinceHeard < kHeardHold;
    const float floor = near ? m_fFloorActive : m_fFloorAlone;
    const float over = near ? kOverActive : kOverAlone;
    for (int k = 0; k < K; ++k) {
        const float wanted = 1.0f - over * res[k] / err[k];
        const float g = std::max({wanted, floor, kGainFall * m_lastGain[k]});
        m_lastGain[k] = g;
        bins[k][0] *= g;
        bins[k][1] *= g;
        m_comfort.add(bins[k], m_noise.noise(k), g);
    }
    bins[0][1] = bins[K - 1][1] = 0.0f;
    return near;
}

bool EchoSuppressor::run(int16_t *x, bool near_end)
{
    const int N = m_nHop;
    bool near = false;
    for (int f = 0; f < m_nFrames; ++f) {
        m_stft.analyse(x + f * N);
        const size_t at = static_cast<size_t>(f) * m_nBins;
        near = frame(m_res + at, m_resNow + at, m_resExpect + at, m_err + at, near_end) || near;
        m_stft.synthesise(m_hop);
        for (int n = 0; n < N; ++n)
            x[f * N + n] = to_sample(m_hop[n]);
    }
    // What the canceller's frames of this block taught goes into the next
    // block's learning only when this one had the far end alone.
    m_bLearn = !near;
    m_nObserved = 0;
    return near;
}

}  // namespace qv
