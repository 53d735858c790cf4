#include "algo/qv_denoise.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "algo/qv_dsp.h"


namespace qv {

namespace {

// Frames of 20 ms, a hop of half that.
constexpr int kFrameMs = 20;
// Noise tracking through the speech presence probability: the a priori SNR
// a bin is assumed to have when speech is present (15 dB), the smoothing of
// the noise power, and the guard against a bin that seems to hold speech
// for ever (its presence is capped once its average passes 0.99).
constexpr double kPresenceSnr = 31.62;
constexpr double kNoiseSmoothing = 0.95;
// For the first second it follows faster, so that a talker who starts with
// the stream (in the start-up frames' mean) does not stay in it.
constexpr double kStartSmoothing = 0.8;
constexpr int kFastFrames = 100;
constexpr double kPresenceSmoothing = 0.9;
constexpr double kPresenceCap = 0.99;
// That estimate settles a little low in stationary noise (0.8 of its power:
// the louder periodograms count as speech more often); the gain takes it
// up again.
constexpr double kNoiseBias = 1.25;
// The gain follows each bin's speech presence through a brief smoothing
// (0.4 of the last frame's), which keeps single noise peaks from poking out
// of the floor as short tones.
constexpr double kGainPresenceSmoothing = 0.4;
// The first frames set the noise power by their mean.
constexpr int kStartFrames = 8;
// Decision-directed a priori SNR: weight of the last frame's estimate, and
// the least a priori SNR (-25 dB), which keeps isolated noise peaks from
// sounding as tones.
constexpr double kDecisionDirected = 0.92;
constexpr double kMinPrioriSnr = 0.00316;
// Where speech is present the Wiener gain is taken as if the a priori SNR
// were this many times what it is (in proportion to the bin's speech
// presence): the reverberant part of the talker's speech lies under the noise,
// and the plain gain takes 5 to 6 dB off the speech at 5 dB input SNR.
constexpr double kSpeechBias = 8.0;
// Voice: the power over 200 to 4000 Hz at least 2 dB above the noise's
// there, held over pauses shorter than the hangover; the floor moves towards
// its new value by a part of the way at every frame, so that it never steps.
constexpr double kVoicePresence = 1.6;
constexpr int kHangMs = 400;
constexpr double kFloorSmoothing = 0.9;

}  // namespace

int Denoiser::init(const Config &cfg)
{
    const Config c = cfg.at_proc_rate();
    m_nFrame = c.nRate * kFrameMs / 1000;
    m_nHop = m_nFrame / 2;
    m_nBins = m_nFrame / 2 + 1;
    m_nBlock = c.nBlock;
    if (m_nBlock % m_nHop != 0)
        return -1;
    m_nBandLo = std::max(1, 200 * m_nFrame / c.nRate);
    m_nBandHi = std::min(m_nBins - 1, 4000 * m_nFrame / c.nRate);
    if (m_stft.init(m_nFrame) != 0 || !m_hop.allocate(static_cast<size_t>(m_nHop)) ||
        !allocate_all(static_cast<size_t>(m_nBins), m_noise, m_presence, m_gainPresence, m_clean))
        return -1;
    reset();
    return 0;
}

void Denoiser::reset()
{
    m_stft.reset();
    for (Buffer<float> *b : {&m_noise, &m_presence, &m_gainPresence, &m_clean})
        b->clear();
    m_nFrames = 0;
    m_nHang = 0;
    m_fFloor = 1.0;
    m_fPresence = 0.0;
}

int Denoiser::process(Block &b)
{
    run(b.voice, b.params.nr_on_db(), b.params.nr_off_db(), b.params.nTalkThreshold);
    return 0;
}

void Denoiser::frame(float *hop, double floor_gain)
{
    m_stft.analyse(hop);
    fftwf_complex *bins = m_stft.spectrum();

    const bool starting = m_nFrames < kStartFrames;
    if (m_nFrames < kFastFrames)
        ++m_nFrames;
    const double smoothing = m_nFrames < kFastFrames ? kStartSmoothing : kNoiseSmoothing;
    const double presence_k = kPresenceSnr / (1.0 + kPresenceSnr);
    double band_power = 0.0, band_noise = 0.0;
    for (int k = 0; k < m_nBins; ++k) {
        const double re = bins[k][0], im = bins[k][1];
        const double p = re * re + im * im;
        double noise = m_noise[k];
        double presence = 1.0, presence_gain = 1.0;
        if (starting) {
            noise += (p - noise) / m_nFrames;
        } else {
            // Speech presence from the power over the noise, then the noise
            // power as its expected value given that presence.
            const double post = noise > 0.0 ? p / noise : 1e6;
            presence = 1.0 / (1.0 + (1.0 + kPresenceSnr) * std::exp(-std::min(post * presence_k, 700.0)));
            presence_gain = kGainPresenceSmoothing * m_gainPresence[k] + (1.0 - kGainPresenceSmoothing) * presence;
            m_gainPresence[k] = static_cast<float>(presence_gain);
            m_presence[k] = static_cast<float>(kPresenceSmoothing * m_presence[k] + (1.0 - kPresenceSmoothing) * presence);
            if (m_presence[k] > kPresenceCap)
                presence = std::min(presence, kPresenceCap);
            const double expected = (1.0 - presence) * p + presence * noise;
            noise = smoothing * noise + (1.0 - smoothing) * expected;
        }
        m_noise[k] = static_cast<float>(std::max(noise, 1e-6));
        const double unbiased = kNoiseBias * m_noise[k];
        if (k >= m_nBandLo && k <= m_nBandHi) {
            band_power += p;
            band_noise += unbiased;
        }
        const double gamma = p / unbiased;
        const double prior = std::max(kDecisionDirected * m_clean[k] / unbiased +
                                          (1.0 - kDecisionDirected) * std::max(gamma - 1.0, 0.0),
                                      kMinPrioriSnr);
        const double biased = (1.0 + (kSpeechBias - 1.0) * presence_gain) * prior;
        // Where speech is unlikely the gain falls to the floor: weighted by
        // the bin's speech presence (in logarithms).
        const double wiener = std::max(biased / (1.0 + biased), floor_gain);
        const double gain = std::pow(wiener, presence_gain) * std::pow(floor_gain, 1.0 - presence_gain);
        m_clean[k] = static_cast<float>(gain * gain * p);
        bins[k][0] = static_cast<float>(re * gain);
        bins[k][1] = static_cast<float>(im * gain);
    }
    m_fPresence = band_noise > 0.0 ? band_power / band_noise : 0.0;
    m_stft.synthesise(hop);
}

int Denoiser::run(int16_t *x, int on_db, int off_db, double talk_db)
{
    const int hang_frames = kHangMs / (kFrameMs / 2);
    int voiced = 0;
    for (int h = 0; h + m_nHop <= m_nBlock; h += m_nHop) {
        double power = 0.0;
        for (int n = 0; n < m_nHop; ++n) {
            m_hop[n] = x[h + n];
            power += static_cast<double>(m_hop[n]) * m_hop[n];
        }
        power /= m_nHop;
        const bool voice = m_nHang > 0;
        const double target = std::pow(10.0, -(voice ? on_db : off_db) / 20.0);
        m_fFloor = kFloorSmoothing * m_fFloor + (1.0 - kFloorSmoothing) * target;
        frame(m_hop, m_fFloor);
        const bool loud = power > 0.0 && 10.0 * std::log10(power) >= talk_db;
        if (m_fPresence >= kVoicePresence && loud)
            m_nHang = hang_frames;
        else if (m_nHang > 0)
            --m_nHang;
        voiced += voice ? 1 : 0;
        for (int n = 0; n < m_nHop; ++n)
            x[h + n] = to_sample(m_hop[n]);
    }
    return voiced;
}

}  // namespace qv
