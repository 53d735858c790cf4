// The comparison echo canceller: webrtc-audio-processing's, built when the
// package is there and chosen with aec.engine = "webrtc". Same frames, same
// references as the speexdsp canceller; its own non-linear suppression acts
// on every microphone.
#pragma once

#include <cstdint>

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

// Whether the comparison engine is built into this library.
bool webrtc_built();

}  // namespace qv
