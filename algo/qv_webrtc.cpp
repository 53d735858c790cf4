/*
 * Wraps webrtc-audio-processing as an echo canceller over several microphones and as a noise
 * suppressor on one channel, both in 10 ms frames. Samples of 16 bits become floats of full scale
 * 1.0 in one buffer, are processed in place there and return saturated. In both wrappers init must
 * succeed before run, which works on the state init made. Without QV_WITH_WEBRTC the same methods
 * exist but init fails. The pipeline stage at the end cuts each voice block into frames and sets
 * the suppression level from that block's parameters.
 */
#include "algo/qv_webrtc.h"

#ifdef QV_WITH_WEBRTC

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <cstdlib>
#include <new>

namespace qv {

namespace {

// Both engines' state: the package's processor and one buffer of frames.
template <typename Impl>
void release_impl(Impl *&impl)
{
    // Null before the first init and after a release, since init starts by releasing.
    if (!impl)
        return;
    // A half-made state passes here too: apm or buf may still be null, which delete and free
    // accept.
    delete impl->apm;
    std::free(impl->buf);
    delete impl;
    impl = nullptr;
}

// A fresh state into impl, for 10 ms frames at rate and a buffer of
// `frames` of them; nullptr when out of memory (impl then holds what there
// is, for release_impl).
template <typename Impl>
Impl *make_impl(Impl *&impl, int rate, int frames)
{
    impl = new (std::nothrow) Impl;
    if (!impl)
        return nullptr;
    impl->rate = rate;
    impl->frame = rate / 100;
    // At 16 kHz a frame is 160 samples, so four microphones and the reference take 5 x 160 = 800
    // floats.
    impl->buf = static_cast<float *>(std::calloc(static_cast<size_t>(impl->frame) * frames, sizeof(float)));
    return impl->buf ? impl : nullptr;
}

// The package's floats (full scale 1.0) back to 16 bits, saturated.
int16_t to_pcm(float v)
{
    const float x = v * 32768.0f;
    // Full scale 1.0 gives 32768, one above the largest sample, and becomes 32767; the cast drops
    // fractions toward zero.
    return static_cast<int16_t>(x > 32767.0f ? 32767 : x < -32768.0f ? -32768 : static_cast<int>(x));
}

}  // namespace

// The pointers in chan and ref lead into buf, so freeing buf is enough.
struct WebrtcAec::Impl {
    webrtc::AudioProcessing *apm = nullptr;
    int rate = 0, mics = 0, frame = 0;
    float *buf = nullptr;  // mics x frame, then one frame of the reference
    float *chan[8] = {};
    float *ref[1] = {};
};

bool webrtc_built() { return true; }

int WebrtcAec::init(int rate, int mics)
{
    release();
    Impl *impl = make_impl(m_impl, rate, mics + 1);
    if (!impl) {
        release();
        return -1;
    }
    impl->mics = mics;
    webrtc::Config config;
    // The config takes ownership of the filter option.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    impl->apm = webrtc::AudioProcessing::Create(config);
    if (!impl->apm) {
        release();
        return -1;
    }
    // One microphone after another, not interleaved as in run's arguments: with 160-sample frames
    // microphone 2 starts at 320.
    for (int m = 0; m < mics; ++m)
        impl->chan[m] = impl->buf + m * impl->frame;
    impl->ref[0] = impl->buf + mics * impl->frame;
    impl->apm->echo_cancellation()->enable_drift_compensation(false);
    impl->apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
    impl->apm->echo_cancellation()->Enable(true);
    impl->apm->high_pass_filter()->Enable(false);
    impl->apm->noise_suppression()->Enable(false);
    impl->apm->gain_control()->Enable(false);
    // Both streams' formats, so that the first frame initialises nothing.
    const webrtc::ProcessingConfig formats = {{webrtc::StreamConfig(rate, static_cast<size_t>(mics)),
                                               webrtc::StreamConfig(rate, static_cast<size_t>(mics)),
                                               webrtc::StreamConfig(rate, 1), webrtc::StreamConfig(rate, 1)}};
    impl->apm->Initialize(formats);
    return 0;
}

void WebrtcAec::release()
{
    release_impl(m_impl);
}

void WebrtcAec::run(const int16_t *mics, const int16_t *ref, int16_t *out)
{
    Impl &d = *m_impl;
    for (int n = 0; n < d.frame; ++n) {
        d.ref[0][n] = ref[n] / 32768.0f;
        for (int m = 0; m < d.mics; ++m)
            d.chan[m][n] = mics[n * d.mics + m] / 32768.0f;
    }
    const webrtc::StreamConfig one(d.rate, 1), all(d.rate, static_cast<size_t>(d.mics));
    // The reference goes in before the microphones of the same frame, so the canceller knows the
    // far end when it processes them.
    d.apm->ProcessReverseStream(d.ref, one, one, d.ref);
    // The package wants the delay stated anew before every ProcessStream while echo cancellation
    // is on.
    d.apm->set_stream_delay_ms(0);
    d.apm->ProcessStream(d.chan, all, all, d.chan);
    for (int n = 0; n < d.frame; ++n)
        for (int m = 0; m < d.mics; ++m)
            out[n * d.mics + m] = to_pcm(d.chan[m][n]);
}

// A level of -1 matches none of the real ones, so the first set_level from init reaches the
// package.
struct WebrtcNs::Impl {
    webrtc::AudioProcessing *apm = nullptr;
    int rate = 0, frame = 0, level = -1;
    float *buf = nullptr;
    float *chan[1] = {};
};

int WebrtcNs::init(int rate)
{
    release();
    Impl *impl = make_impl(m_impl, rate, 1);
    if (!impl) {
        release();
        return -1;
    }
    impl->apm = webrtc::AudioProcessing::Create();
    if (!impl->apm) {
        release();
        return -1;
    }
    impl->chan[0] = impl->buf;
    impl->apm->high_pass_filter()->Enable(false);
    impl->apm->echo_cancellation()->Enable(false);
    impl->apm->gain_control()->Enable(false);
    impl->apm->voice_detection()->Enable(false);
    impl->apm->noise_suppression()->Enable(true);
    // Needs apm, hence after Create.
    set_level(2);
    const webrtc::ProcessingConfig formats = {{webrtc::StreamConfig(rate, 1), webrtc::StreamConfig(rate, 1),
                                               webrtc::StreamConfig(rate, 1), webrtc::StreamConfig(rate, 1)}};
    impl->apm->Initialize(formats);
    return 0;
}

void WebrtcNs::release()
{
    release_impl(m_impl);
}

void WebrtcNs::set_level(int level)
{
    // The stage calls this every block; an unchanged level costs only this comparison.
    if (level == m_impl->level)
        return;
    static const webrtc::NoiseSuppression::Level kLevels[] = {
        webrtc::NoiseSuppression::kLow, webrtc::NoiseSuppression::kModerate, webrtc::NoiseSuppression::kHigh,
        webrtc::NoiseSuppression::kVeryHigh};
    m_impl->apm->noise_suppression()->set_level(kLevels[level < 0 ? 0 : level > 3 ? 3 : level]);
    m_impl->level = level;
}

void WebrtcNs::run(int16_t *x)
{
    Impl &d = *m_impl;
    for (int n = 0; n < d.frame; ++n)
        d.buf[n] = x[n] / 32768.0f;
    const webrtc::StreamConfig one(d.rate, 1);
    d.apm->ProcessStream(d.chan, one, one, d.chan);
    for (int n = 0; n < d.frame; ++n)
        x[n] = to_pcm(d.buf[n]);
}

}  // namespace qv

#else

namespace qv {

// Enough for WebrtcNoise to compile and link unchanged; its init passes on the -1 from here.
struct WebrtcAec::Impl {};
bool webrtc_built() { return false; }
int WebrtcAec::init(int, int) { return -1; }
void WebrtcAec::release() {}
void WebrtcAec::run(const int16_t *, const int16_t *, int16_t *) {}
struct WebrtcNs::Impl {};
int WebrtcNs::init(int) { return -1; }
void WebrtcNs::release() {}
void WebrtcNs::set_level(int) {}
void WebrtcNs::run(int16_t *) {}

}  // namespace qv

#endif

namespace qv {

int WebrtcNoise::init(const Config &cfg)
{
    const Config c = cfg.at_proc_rate();
    m_nRate = c.nRate;
    m_nFrame = c.nRate / 100;
    m_nBlock = c.nBlock;
    // Its analysis looks a few milliseconds ahead of what it hands back.
    m_nLatency = c.nRate * 6 / 1000;
    // Blocks must be whole frames: at 16 kHz 320 samples make two, while 256 would leave 96 over
    // and are refused.
    if (m_nBlock % m_nFrame != 0)
        return -1;
    return m_ns.init(m_nRate);
}

// Makes the state again through init, which allocates memory and puts the level back to 2 until
// the next block sets its own.
void WebrtcNoise::reset()
{
    // The package's suppressor has no reset of its own.
    m_ns.init(m_nRate);
}

int WebrtcNoise::process(Block &b)
{
    const int depth = b.params.nr_on_db();
    if (depth <= 0)
        return 0;
    // With 4 dB a step, nNROnVoice 1 and 2 (4 and 8 dB) give level 0, 3 (12 dB) level 1, 4 (16 dB)
    // level 2, and 5 (20 dB) or more level 3.
    m_ns.set_level(depth < 9 ? 0 : depth < 15 ? 1 : depth < 19 ? 2 : 3);
    for (int f = 0; f + m_nFrame <= m_nBlock; f += m_nFrame)
        m_ns.run(b.voice + f);
    return 0;
}

}  // namespace qv
