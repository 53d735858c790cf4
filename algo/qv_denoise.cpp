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
// the noise power (a time constant of half a second), and the guard against
// a bin that seems to hold speech for ever (its presence is capped once its
// average passes 0.99).
constexpr float kPresenceSnr = 31.62f;
constexpr float kNoiseSmoothing = 0.98f;
// For the first second it follows faster, so that a talker who starts with
// the stream (in the start-up frames' mean) does not stay in it.
constexpr float kStartSmoothing = 0.8f;
constexpr int kFastFrames = 100;
constexpr float kPresenceSmoothing = 0.9f;
constexpr float kPresenceCap = 0.99f;
// The presence is judged against the lower of the noise estimate and the
// floor of the bin's power over the last second (its briefly smoothed power
// at its lowest, taken three times: the least of a second of smoothed
// periodograms of noise lies about 5 dB below their mean), so that the speech that leaks into the estimate
// (reverberation, the quieter parts of words) cannot lift it further and
// hide more speech. The floor is the least of kFloorWindows windows of
// kFloorWindowMs, the power smoothed by kFloorSmoothing a frame; it is used
// once a quarter of the fast start has passed.
constexpr float kFloorBias = 3.0f;
constexpr int kFloorWindowMs = 250;
constexpr float kFloorSmoothing = 0.8f;
constexpr int kFloorFrom = kFastFrames / 4;
// That estimate settles a little low in stationary noise (0.8 of its power:
// the louder periodograms count as speech more often); the gain takes it
// up again.
constexpr float kNoiseBias = 1.25f;
// The gain follows each bin's speech presence of its own: against a speech
// a priori SNR of 5 dB (so that a bin whose power stands 5 to 10 dB over
// the noise counts as speech: the noise tracker's 15 dB would draw such bins,
// a third of a talker's power at 5 dB input SNR, towards the floor), from the
// bin's power smoothed over it and its two neighbours (a spectral peak of
// noise alone does not stand out, the harmonics of a voice do), and briefly
// over time (0.4 of the last frame's), so that single noise peaks do not poke
// out of the floor as short tones.
constexpr float kGainPresenceSnr = 3.16f;
constexpr float kGainPresenceSmoothing = 0.4f;
// The first frames set the noise power by their mean.
constexpr int kStartFrames = 8;
// Decision-directed a priori SNR: weight of the last frame's estimate, and
// the least a priori SNR (-25 dB), which keeps isolated noise peaks from
// sounding as tones.
constexpr float kDecisionDirected = 0.92f;
constexpr float kMinPrioriSnr = 0.00316f;
// Where speech is present the Wiener gain is taken as if the a priori SNR
// were up to this many times what it is (in proportion to the bin's speech
// presence: the reverberant part of the talker's speech lies under the
// noise), and to the power kGainPower: the noise under the speech goes
// further than the plain gain takes it, and the residual noise's power
// varies less from frame to frame (at 5 dB of fan noise, against the plain
// gain at the same speech level: its second moment over its mean squared
// 2.9 against 3.0, the SNR gain the same).
constexpr float kSpeechBias = 6.0f;
constexpr float kGainPower = 1.5f;
// Voice: the power over 200 to 4000 Hz at least 2.5 dB above the noise's
// there, held over pauses shorter than the hangover; the floor moves towards
// its new value by a part of the way at every frame, so that it never steps.
constexpr double kVoicePresence = 1.8;
constexpr int kHangMs = 400;
constexpr double kFloorMove = 0.9;

// The speech presence probability for a bin whose power is post times the
// noise's, speech being assumed snr over the noise where present (in floats:
// it runs for every bin of every frame).
inline float presence_of(float post, float snr)
{
    return 1.0f / (1.0f + (1.0f + snr) * std::exp(-std::min(post * snr / (1.0f + snr), 80.0f)));
}

}  // namespace

int NoiseSuppressor::init(int frame, int rate)
{
    m_nBins = frame / 2 + 1;
    m_nBandLo = std::max(1, 200 * frame / rate);
    m_nBandHi = std::min(m_nBins - 1, 4000 * frame / rate);
    const int hop_ms = 1000 * (frame / 2) / rate;
    m_nHangFrames = kHangMs / std::max(hop_ms, 1);
    m_nFloorWindow = std::max(1, kFloorWindowMs / std::max(hop_ms, 1));
    const auto bins = static_cast<size_t>(m_nBins);
    if (!allocate_all(bins, m_noise, m_presence, m_gainPresence, m_clean, m_gain, m_power, m_smooth, m_floorNow,
                      m_floor) ||
        !m_floors.allocate(bins * kFloorWindows))
        return -1;
    reset();
    return 0;
}

void NoiseSuppressor::reset()
{
    for (Buffer<float> *b : {&m_noise, &m_presence, &m_gainPresence, &m_clean, &m_smooth, &m_floorNow, &m_floor, &m_floors})
        b->clear();
    m_gain.fill(1.0f);
    m_nFrames = 0;
    m_nHang = 0;
    m_fFloor = 1.0;
    m_nFloorFrames = m_nFloorWindows = m_nFloorNext = 0;
}

// The floor of each bin's briefly smoothed power over the last windows.
void NoiseSuppressor::track_floor()
{
    const bool first = m_nFrames <= 1;
    for (int k = 0; k < m_nBins; ++k) {
        m_smooth[k] = first ? m_power[k] : kFloorSmoothing * m_smooth[k] + (1.0f - kFloorSmoothing) * m_power[k];
        m_floorNow[k] = m_nFloorFrames == 0 ? m_smooth[k] : std::min(m_floorNow[k], m_smooth[k]);
        float least = m_floorNow[k];
        for (int u = 0; u < m_nFloorWindows; ++u)
            least = std::min(least, m_floors[static_cast<size_t>(u) * m_nBins + k]);
        m_floor[k] = least;
    }
    if (++m_nFloorFrames < m_nFloorWindow)
        return;
    m_nFloorFrames = 0;
    std::copy_n(m_floorNow.data(), m_nBins, m_floors + static_cast<size_t>(m_nFloorNext) * m_nBins);
    m_nFloorNext = (m_nFloorNext + 1) % kFloorWindows;
    m_nFloorWindows = std::min(m_nFloorWindows + 1, kFloorWindows);
}

bool NoiseSuppressor::analyse(const fftwf_complex *bins, double hop_power, const NrDepth &depth)
{
    const bool voice = m_nHang > 0;
    const double target = std::pow(10.0, -(voice ? depth.on_db : depth.off_db) / 20.0);
    m_fFloor = kFloorMove * m_fFloor + (1.0 - kFloorMove) * target;
    const double floor_gain = m_fFloor, log_floor = std::log(floor_gain);

    const bool starting = m_nFrames < kStartFrames;
    if (m_nFrames < kFastFrames)
        ++m_nFrames;
    const double smoothing = m_nFrames < kFastFrames ? kStartSmoothing : kNoiseSmoothing;
    const bool use_floor = m_nFrames >= kFloorFrom;
    for (int k = 0; k < m_nBins; ++k)
        m_power[k] = bins[k][0] * bins[k][0] + bins[k][1] * bins[k][1];
    track_floor();
    const float fsmoothing = static_cast<float>(smoothing), ffloor = static_cast<float>(floor_gain),
                flog_floor = static_cast<float>(log_floor);
    double band_power = 0.0, band_noise = 0.0;
    for (int k = 0; k < m_nBins; ++k) {
        const float p = m_power[k];
        float noise = m_noise[k];
        float presence_gain = 1.0f;
        if (starting) {
            noise += (p - noise) / static_cast<float>(m_nFrames);
        } else {
            // Speech presence from the power over the noise, then the noise
            // power as its expected value given that presence.
            const float ref = std::max(use_floor ? std::min(noise, kFloorBias * m_floor[k]) : noise, 1e-9f);
            float presence = presence_of(p / ref, kPresenceSnr);
            const float around = k == 0 || k == m_nBins - 1 ? p : (m_power[k - 1] + p + m_power[k + 1]) / 3.0f;
            presence_gain = kGainPresenceSmoothing * m_gainPresence[k] +
                            (1.0f - kGainPresenceSmoothing) * presence_of(around / ref, kGainPresenceSnr);
            m_gainPresence[k] = presence_gain;
            m_presence[k] = kPresenceSmoothing * m_presence[k] + (1.0f - kPresenceSmoothing) * presence;
            if (m_presence[k] > kPresenceCap)
                presence = std::min(presence, kPresenceCap);
            const float expected = (1.0f - presence) * p + presence * noise;
            noise = fsmoothing * noise + (1.0f - fsmoothing) * expected;
        }
        m_noise[k] = std::max(noise, 1e-6f);
        const float unbiased = kNoiseBias * m_noise[k];
        if (k >= m_nBandLo && k <= m_nBandHi) {
            band_power += p;
            band_noise += unbiased;
        }
        const float gamma = p / unbiased;
        const float prior = std::max(kDecisionDirected * m_clean[k] / unbiased +
                                         (1.0f - kDecisionDirected) * std::max(gamma - 1.0f, 0.0f),
                                     kMinPrioriSnr);
        const float biased = (1.0f + (kSpeechBias - 1.0f) * presence_gain) * prior;
        // Where speech is unlikely the gain falls to the floor: weighted by
        // the bin's speech presence (in logarithms).
        const float wiener = std::max(biased / (1.0f + biased), ffloor);
        const float gain =
            std::max(std::exp(kGainPower * presence_gain * std::log(wiener) + (1.0f - presence_gain) * flog_floor), ffloor);
        m_clean[k] = gain * gain * p;
        m_gain[k] = gain;
    }
    const double presence = band_noise > 0.0 ? band_power / band_noise : 0.0;
    const bool loud = hop_power > 0.0 && 10.0 * std::log10(hop_power) >= depth.talk_db;
    if (presence >= kVoicePresence && loud)
        m_nHang = m_nHangFrames;
    else if (m_nHang > 0)
        --m_nHang;
    return voice;
}

void NoiseSuppressor::apply(fftwf_complex *bins) const
{
    for (int k = 0; k < m_nBins; ++k) {
        bins[k][0] *= m_gain[k];
        bins[k][1] *= m_gain[k];
    }
}

// ----------------------------------------------------------------- Denoiser

int Denoiser::init(const Config &cfg)
{
    const Config c = cfg.at_proc_rate();
    const int frame = c.nRate * kFrameMs / 1000;
    m_nHop = frame / 2;
    m_nBlock = c.nBlock;
    if (m_nBlock % m_nHop != 0)
        return -1;
    if (m_stft.init(frame) != 0 || m_nr.init(frame, c.nRate) != 0 || !m_hop.allocate(static_cast<size_t>(m_nHop)))
        return -1;
    reset();
    return 0;
}

void Denoiser::reset()
{
    m_stft.reset();
    m_nr.reset();
}

int Denoiser::process(Block &b)
{
    run(b.voice, NrDepth::of(b.params));
    return 0;
}

int Denoiser::run(int16_t *x, const NrDepth &depth)
{
    int voiced = 0;
    for (int h = 0; h + m_nHop <= m_nBlock; h += m_nHop) {
        m_stft.analyse(x + h);
        voiced += m_nr.analyse(m_stft.spectrum(), mean_square(x + h, static_cast<size_t>(m_nHop)), depth) ? 1 : 0;
        m_nr.apply(m_stft.spectrum());
        m_stft.synthesise(m_hop);
        for (int n = 0; n < m_nHop; ++n)
            x[h + n] = to_sample(m_hop[n]);
    }
    return voiced;
}

}  // namespace qv
