// The echo canceller stage: every microphone against the loudspeaker's
// references, delayed first by nAecDelay x 10 ms, frame by frame. Three
// engines behind the one stage: ours (the frequency-domain Kalman filter,
// qv_kalman.h), speexdsp's multichannel canceller and webrtc's (where built),
// the comparisons. Each leaves the cancelled microphones in the block (mic[],
// with their history) and the echo's powers (echo); ours also its estimates
// per bin for the residual-echo suppressor (echoBins), speexdsp's its state
// for the preprocessor's suppressor (speexEcho).
#pragma once

#include <cstdint>

#include "algo/qv_buffer.h"
#include "algo/qv_kalman.h"
#include "algo/qv_stage.h"
#include "algo/qv_webrtc.h"

struct SpeexEchoState_;

namespace qv {

class Canceller : public Stage {
public:
    int init(const Config &cfg) final;
    int process(Block &b) final;
    void reset() final;
    const char *name() const override { return "echo canceller"; }

protected:
    // The engine's own part: made from the configuration at the processing
    // rate, frame size frame(), references refs(); reset; one frame of
    // interleaved microphones and references into interleaved output.
    virtual int engine_init(const Config &proc) = 0;
    virtual void engine_reset() = 0;
    virtual void engine_frame(const int16_t *mics, const int16_t *refs, int16_t *out) = 0;
    // After the block's frames: the engine's side data into the block.
    virtual void engine_publish(Block &) {}

    int frame() const { return m_nFrame; }
    int refs() const { return m_nRefs; }

private:
    const int16_t *delayed_refs(const int16_t *refs, int delay_frames);
    void publish(Block &b);

    int m_nBlock = 0, m_nFrame = 0, m_nMics = 0, m_nRefs = 0, m_nRefChannels = 0, m_nRate = 0;
    int m_nMaxDelay = 0;    // frames
    int m_nRing = 0;        // frames in the delay line
    int m_nHead = 0;
    Buffer<int16_t> m_ring;     // m_nRing x m_nRefs
    Buffer<int16_t> m_refOut;   // nBlock x m_nRefs, delayed
    Buffer<int16_t> m_out;      // nBlock x nMics, cancelled
};

class KalmanCanceller final : public Canceller {
private:
    int engine_init(const Config &proc) override;
    void engine_reset() override;
    void engine_frame(const int16_t *mics, const int16_t *refs, int16_t *out) override;
    void engine_publish(Block &b) override;

    KalmanAec m_kalman;
    bool m_bPublish = false;  // a suppressor reads the estimates
    int m_nFrames = 0;        // frames a block
    int m_nDone = 0;          // of this block
    Buffer<float> m_err, m_mis, m_echo;  // m_nFrames rows of the filter's stride
};

class SpeexCanceller final : public Canceller {
public:
    ~SpeexCanceller() override;

private:
    int engine_init(const Config &proc) override;
    void engine_reset() override;
    void engine_frame(const int16_t *mics, const int16_t *refs, int16_t *out) override;
    void engine_publish(Block &b) override;

    SpeexEchoState_ *m_st = nullptr;
    int m_nMics = 0;
};

class WebrtcCanceller final : public Canceller {
private:
    int engine_init(const Config &proc) override;
    void engine_reset() override;
    void engine_frame(const int16_t *mics, const int16_t *refs, int16_t *out) override;

    WebrtcAec m_webrtc;
    int m_nRate = 0, m_nMics = 0;
};

}  // namespace qv
