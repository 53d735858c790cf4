#include "algo/qv_resample.h"

#include <algorithm>
#include <cmath>

#include "algo/qv_dsp.h"

namespace qv {

namespace {

// The converters' filters (bench_resampler), the stop band weighed 1000
// times the pass band. Down 44 taps a phase: ripple 0.01 dB to 4 kHz and
// 0.13 dB to 7 kHz, aliases 102 dB down. Up 48 (up costs a fifth of down):
// 0.01 and 0.07 dB, images 107 dB down.
constexpr int kDownTaps = 44;
constexpr int kUpTaps = 48;
constexpr double kStopWeight = 1000.0;

// The way down delays the microphones and the references this many samples
// of the processing rate in all (2.5 ms at 16 kHz), as speexdsp's converter
// did at every factor but 1, which it passed as it is: the filter's own
// delay, then whole input frames.
// The stages after it were tuned with the signal at that place within their
// frames and blocks, and a few of their decisions taken on one frame turn
// with it: the canceller's that no echo path exists, the direction
// finder's onset gate on a steady tone and on a talker's last word in loud
// noise. With the library's input shifted by 17.6 to 19.6 ms, speexdsp's
// converters fail them as ours fail with 2.4 ms less than this.
constexpr int kDownDelaySamples = 40;

// nAecGain of 40 is unity; the gain is capped at four times that.
constexpr float kUnityGain = 40.0f;
constexpr int32_t kMaxGainStep = 160;

float output_gain(int32_t aec_gain)
{
    return static_cast<float>(std::clamp(aec_gain, 0, kMaxGainStep)) / kUnityGain;
}

// The factor between the application's rate and the processing rate (the
// configuration makes it whole).
int rate_factor(const Config &cfg) { return cfg.nRate / cfg.nProcRate; }

// The filter of the way down: kDownTaps * factor taps.
int down_filter(int factor, Buffer<double> *taps)
{
    if (factor < 1 || !taps->allocate(static_cast<size_t>(kDownTaps) * factor))
        return -1;
    return design_rate_filter(factor, kDownTaps, kStopWeight, *taps);
}

void widen(const int16_t *in, int n, float *out)
{
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<float>(in[i]);
}

}  // namespace

// -------------------------------------------------------------- Downsampler

int Downsampler::init(const Config &cfg)
{
    const Config c = cfg.at_proc_rate();
    m_nIoBlock = cfg.nBlock;
    m_nBlock = c.nBlock;
    m_nMicChannels = cfg.nMics;
    m_nRefChannels = cfg.nRefChannels;
    // A canceller against the mean of the two references needs only that
    // mean converted.
    m_bMonoRefs = c.nAecReferences == 1 && cfg.nRefChannels == 2;
    const int ref_streams = m_bMonoRefs ? 1 : cfg.nRefChannels;
    const auto block = static_cast<size_t>(m_nBlock);
    const int factor = rate_factor(cfg);
    const int n = kDownTaps * factor;
    Buffer<double> taps;
    if (down_filter(factor, &taps) != 0)
        return -1;
    const int delay = factor == 1 ? 0
                                  : std::max(0, static_cast<int>(std::lround(kDownDelaySamples * factor -
                                                                             group_delay(taps, n, 0.0))));
    if (m_mics.init(cfg.nMics, factor, m_nIoBlock, taps, n, delay) != 0 ||
        m_refs.init(ref_streams, factor, m_nIoBlock, taps, n, delay) != 0 || !m_micsOut.allocate(block * cfg.nMics) ||
        !m_refsOut.allocate(block * cfg.nRefChannels))
        return -1;
    if (m_bMonoRefs && !m_monoOut.allocate(block))
        return -1;
    return 0;
}

void Downsampler::reset()
{
    m_mics.reset();
    m_refs.reset();
}

int Downsampler::process(Block &b)
{
    const int16_t *refs = b.in;
    const int16_t *mics = b.in + m_nIoBlock * m_nRefChannels;
    widen(mics, m_nIoBlock * m_nMicChannels, m_mics.input());
    m_mics.process(m_micsOut);
    b.mics = m_micsOut;
    b.refs = m_refsOut;
    if (!m_bMonoRefs) {
        widen(refs, m_nIoBlock * m_nRefChannels, m_refs.input());
        m_refs.process(m_refsOut);
        return 0;
    }
    float *mean = m_refs.input();
    for (int n = 0; n < m_nIoBlock; ++n)
        mean[n] = 0.5f * (static_cast<float>(refs[2 * n]) + static_cast<float>(refs[2 * n + 1]));
    m_refs.process(m_monoOut);
    for (int n = 0; n < m_nBlock; ++n)
        m_refsOut[2 * n] = m_refsOut[2 * n + 1] = m_monoOut[n];
    return 0;
}

// ---------------------------------------------------------------- Upsampler

int Upsampler::init(const Config &cfg)
{
    const Config c = cfg.at_proc_rate();
    m_nIoBlock = cfg.nBlock;
    m_nBlock = c.nBlock;
    const int factor = rate_factor(cfg);
    Buffer<double> taps;
    if (factor < 1 || !taps.allocate(static_cast<size_t>(kUpTaps) * factor) ||
        design_rate_filter(factor, kUpTaps, kStopWeight, taps) != 0 || m_up.init(factor, m_nBlock, taps, kUpTaps) != 0 ||
        !m_voice.allocate(static_cast<size_t>(m_nIoBlock)))
        return -1;
    reset();
    return 0;
}

void Upsampler::reset()
{
    m_up.reset();
    m_fGain = output_gain(Params::defaults().nAecGain);
}

int Upsampler::process(Block &b)
{
    widen(b.voice, m_nBlock, m_up.input());
    m_up.process(m_voice);
    // Everything of the block's input is read by now: out may be in.
    const float gain = output_gain(b.params.nAecGain);
    const float start = m_fGain;
    const float step = (gain - start) / static_cast<float>(m_nIoBlock);
    for (int n = 0; n < m_nIoBlock; ++n)
        m_voice[n] *= start + step * static_cast<float>(n + 1);
    round_to_samples(m_voice, m_nIoBlock, b.out);
    m_fGain = gain;
    return 0;
}

}  // namespace qv
