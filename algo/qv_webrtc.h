// The comparison echo canceller: webrtc-audio-processing's, built when the
// package is there and chosen with aec.engine = "webrtc". Same frames, same
// references as the speexdsp canceller; its own non-linear suppression acts
// on every microphone. Its noise suppressor is the comparison noise
// reduction (nr.engine = "webrtc").
#pragma once

#include <cstdint>

#include "algo/qv_stage.h"

namespace qv {

class WebrtcAec {
public:
    // 10 ms frames at rate; mics capture channels, one reference.
    int init(int rate, int mics);
    void release();
    // One 10 ms frame: mics interleaved in, ref the reference, out the
    // cancelled microphones interleaved.
    void run(const int16_t *mics, const int16_t *ref, int16_t *out);

private:
    struct Impl;
    Impl *m_impl = nullptr;
};

// webrtc-audio-processing's noise suppressor on one channel, the comparison
// noise reduction: 10 ms frames at rate, its level (0 low, 1 moderate,
// 2 high, 3 very high) settable between frames.
class WebrtcNs {
public:
    int init(int rate);
    void release();
    void set_level(int level);
    // One 10 ms frame in place.
    void run(int16_t *x);

private:
    struct Impl;
    Impl *m_impl = nullptr;
};

// Whether the comparison engines are built into this library.
bool webrtc_built();

// The comparison noise reduction (nr.engine = "webrtc") on the voice: its
// level from nNROnVoice's depth (below 9 dB low, below 15 moderate, below 19
// high, very high from there: the attenuation each level allows, 6, 12, 18
// and 21 dB); nNROnVoice 0 passes the voice untouched. It decides for itself
// where voice is (nNROffVoice is not used).
class WebrtcNoise final : public Stage {
public:
    ~WebrtcNoise() override { m_ns.release(); }
    int init(const Config &cfg) override;
    int process(Block &b) override;
    int latency() const override { return m_nLatency; }
    void reset() override;
    const char *name() const override { return "webrtc noise suppressor"; }

private:
    WebrtcNs m_ns;
    int m_nRate = 0, m_nFrame = 0, m_nBlock = 0, m_nLatency = 0;
};

}  // namespace qv
