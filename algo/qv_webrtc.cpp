/*
 * Runs webrtc's echo canceller on 10 ms frames: 16-bit interleaved samples are split into
 * per-channel floats, processed in place, then interleaved back. The buffers and the processing
 * object are made by init, reused by every run and freed by release, so run needs an init that
 * returned 0. Without QV_WITH_WEBRTC the same methods exist, but init fails.
 */
#include "algo/qv_webrtc.h"

#ifdef QV_WITH_WEBRTC

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <cstdlib>
#include <new>

namespace qv {

struct WebrtcAec::Impl {
    webrtc::AudioProcessing *apm = nullptr;
    int rate = 0, mics = 0, frame = 0;
    // The one allocation here; chan and ref only point into it, so release frees buf alone.
    float *buf = nullptr;  // mics x frame, then one frame of the reference
    float *chan[8] = {};
    float *ref[1] = {};
};

bool webrtc_built() { return true; }

int WebrtcAec::init(int rate, int mics)
{
    release();
    Impl *impl = new (std::nothrow) Impl;
    if (!impl)
        return -1;
    // Stored before the remaining allocations, so that release can clean up a half-built state.
    m_impl = impl;
    impl->rate = rate;
    impl->mics = mics;
    impl->frame = rate / 100;
    // At 16000 Hz with 4 microphones a frame is 160 samples and buf holds 800, the reference
    // starting at 640.
    impl->buf = static_cast<float *>(std::calloc(static_cast<size_t>(impl->frame) * (mics + 1), sizeof(float)));
    webrtc::Config config;
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    impl->apm = webrtc::AudioProcessing::Create(config);
    if (!impl->buf || !impl->apm) {
        release();
        return -1;
    }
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
    if (!m_impl)
        return;
    delete m_impl->apm;
    std::free(m_impl->buf);
    delete m_impl;
    m_impl = nullptr;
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
    // The reference goes in first, so the canceller already has this frame's far end when the
    // microphones arrive.
    d.apm->ProcessReverseStream(d.ref, one, one, d.ref);
    // Has to be set before each ProcessStream while echo cancellation is on, or that call reports
    // an error.
    d.apm->set_stream_delay_ms(0);
    d.apm->ProcessStream(d.chan, all, all, d.chan);
    for (int n = 0; n < d.frame; ++n)
        for (int m = 0; m < d.mics; ++m) {
            const float v = d.chan[m][n] * 32768.0f;
            // Full scale 1.0 becomes 32768, one too many for 16 bits, hence the clamp; fractions
            // are cut towards zero.
            out[n * d.mics + m] = static_cast<int16_t>(v > 32767.0f ? 32767 : v < -32768.0f ? -32768 : static_cast<int>(v));
        }
}

}  // namespace qv

#else

namespace qv {

struct WebrtcAec::Impl {};
bool webrtc_built() { return false; }
int WebrtcAec::init(int, int) { return -1; }
void WebrtcAec::release() {}
void WebrtcAec::run(const int16_t *, const int16_t *, int16_t *) {}

}  // namespace qv

#endif
