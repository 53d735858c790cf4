#include "algo/qv_resample.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "algo/qv_dsp.h"

namespace qv {

namespace {

// The resamplers' qualities (speexdsp's scale 0-10; bench_resampler). Down
// to the processing rate 5: 0.2 dB down at 7 kHz, aliases 97 dB down, 2.5 ms.
// Quality 4 there lets more of 8-9 kHz fold onto the top of the direction
// finder's band and below the canceller's deepest figures (1 to 2 dB of its
// 70 dB, a degree at 155 degrees). Up to 48 kHz 4: flat to 0.05 dB up to
// 7 kHz, images 85 dB down, 2 ms, a fifth cheaper.
constexpr int kDownQuality = 5;
constexpr int kUpQuality = 4;
// nAecGain of 40 is unity; the gain is capped at four times that.
constexpr float kUnityGain = 40.0f;
constexpr int32_t kMaxGainStep = 160;

float output_gain(int32_t aec_gain)
{
    return static_cast<float>(std::clamp(aec_gain, 0, kMaxGainStep)) / kUnityGain;
}

}  // namespace

// ---------------------------------------------------------------- Resampler

int Resampler::init(int channels, int in_rate, int out_rate, int quality)
{
    release();
    m_nChannels = channels;
    m_bBypass = in_rate == out_rate;
    m_nLatency = 0;
    if (m_bBypass)
        return 0;
    int err = 0;
    m_st = speex_resampler_init(static_cast<spx_uint32_t>(channels), static_cast<spx_uint32_t>(in_rate),
                                static_cast<spx_uint32_t>(out_rate), quality, &err);
    if (!m_st || err != RESAMPLER_ERR_SUCCESS) {
        release();
        return -1;
    }
    // The filter's start-up zeros are kept: the input's latency then stays
    // a constant delay, the same for every channel and both directions.
    m_nLatency = speex_resampler_get_output_latency(m_st);
    return 0;
}

void Resampler::release()
{
    if (m_st)
        speex_resampler_destroy(m_st);
    m_st = nullptr;
}

void Resampler::reset()
{
    if (m_st)
        speex_resampler_reset_mem(m_st);
}

int Resampler::run(const int16_t *in, int in_frames, int16_t *out, int out_frames)
{
    if (m_bBypass) {
        std::memcpy(out, in, sizeof(int16_t) * static_cast<size_t>(in_frames) * m_nChannels);
        return 0;
    }
    auto in_len = static_cast<spx_uint32_t>(in_frames);
    auto out_len = static_cast<spx_uint32_t>(out_frames);
    if (speex_resampler_process_interleaved_int(m_st, in, &in_len, out, &out_len) != RESAMPLER_ERR_SUCCESS)
        return -1;
    for (int n = static_cast<int>(out_len); n < out_frames; ++n)
        for (int c = 0; c < m_nChannels; ++c)
            out[n * m_nChannels + c] = n > 0 ? out[(n - 1) * m_nChannels + c] : 0;
    return 0;
}

// -------------------------------------------------------------- Downsampler

int Downsampler::init(const Config &cfg)
{
    const Config c = cfg.at_proc_rate();
    m_nIoBlock = cfg.nBlock;
    m_nBlock = c.nBlock;
    m_nMicChannels = cfg.nMics;
    m_nRefChannels = cfg.nRefChannels;
    // A canceller against the mean of the two references needs only that
    // mean resampled.
    m_bMonoRefs = c.nAecReferences == 1 && cfg.nRefChannels == 2;
    const int ref_streams = m_bMonoRefs ? 1 : cfg.nRefChannels;
    const auto block = static_cast<size_t>(m_nBlock);
    if (m_mics.init(cfg.nMics, cfg.nRate, c.nRate, kDownQuality) != 0 ||
        m_refs.init(ref_streams, cfg.nRate, c.nRate, kDownQuality) != 0 ||
        !m_micsOut.allocate(block * cfg.nMics) || !m_refsOut.allocate(block * cfg.nRefChannels))
        return -1;
    if (m_bMonoRefs && (!m_refsMono.allocate(static_cast<size_t>(m_nIoBlock)) || !m_monoOut.allocate(block)))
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
    if (m_mics.run(mics, m_nIoBlock, m_micsOut, m_nBlock) != 0)
        return -1;
    b.mics = m_micsOut;
    b.refs = m_refsOut;
    if (!m_bMonoRefs)
        return m_refs.run(refs, m_nIoBlock, m_refsOut, m_nBlock);
    for (int n = 0; n < m_nIoBlock; ++n)
        m_refsMono[n] = static_cast<int16_t>((refs[2 * n] + refs[2 * n + 1]) / 2);
    if (m_refs.run(m_refsMono, m_nIoBlock, m_monoOut, m_nBlock) != 0)
        return -1;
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
    m_nIoRate = cfg.nRate;
    m_nRate = c.nRate;
    if (m_up.init(1, c.nRate, cfg.nRate, kUpQuality) != 0 || !m_voice.allocate(static_cast<size_t>(m_nIoBlock)))
        return -1;
    reset();
    return 0;
}

void Upsampler::reset()
{
    m_up.reset();
    m_fGain = output_gain(Params::defaults().nAecGain);
}

int Upsampler::latency() const
{
    return static_cast<int>(std::lround(static_cast<double>(m_up.latency()) * m_nRate / m_nIoRate));
}

int Upsampler::process(Block &b)
{
    if (m_up.run(b.voice, m_nBlock, m_voice, m_nIoBlock) != 0)
        return -1;
    // Everything of the block's input is read by now: out may be in.
    const float gain = output_gain(b.params.nAecGain);
    const float start = m_fGain;
    const float step = (gain - start) / static_cast<float>(m_nIoBlock);
    for (int n = 0; n < m_nIoBlock; ++n) {
        const float g = start + step * static_cast<float>(n + 1);
        b.out[n] = to_sample(static_cast<float>(m_voice[n]) * g);
    }
    m_fGain = gain;
    return 0;
}

}  // namespace qv
