// The voice path: the stages of qv_stage.h in the order assemble() lists
// them, each processing the application's block in turn through one block
// context. The engines the configuration names (the canceller, the noise
// reduction) are chosen there, once; nothing downstream asks which it got.
#pragma once

#include <cstdint>

#include "algo/qv_beam.h"
#include "algo/qv_buffer.h"
#include "algo/qv_canceller.h"
#include "algo/qv_config.h"
#include "algo/qv_denoise.h"
#include "algo/qv_doa.h"
#include "algo/qv_gate.h"
#include "algo/qv_mvdr.h"
#include "algo/qv_nearend.h"
#include "algo/qv_preprocess.h"
#include "algo/qv_record.h"
#include "algo/qv_res.h"
#include "algo/qv_resample.h"
#include "algo/qv_stage.h"
#include "algo/qv_webrtc.h"

namespace qv {

class Pipeline {
public:
    // Every stage the configuration asks for, set up in order, and the
    // block's buffers. 0, or -1 (out of memory, or a stage cannot serve the
    // configuration; failed() names it). Under the planner's lock.
    int init(const Config &cfg);
    // One block of the application's layout (cfg.nBlock frames of the
    // references, of the microphones and of the auxiliary channel, each
    // interleaved) into cfg.nBlock mono samples at out, which may be in.
    // 0, or -1 when a stage could not process it (failed() names it; what
    // out holds then is not to be sent).
    int process(const Params &params, const int16_t *in, int16_t *out);
    // What the last block posted for outside the library, in order.
    void deliver();
    // The sources the last block found.
    const Sources &found() const { return m_block.found; }
    // The delay of the voice through every stage, in samples at the
    // processing rate.
    int latency() const;
    // Every stage back to the state init left.
    void reset();
    const char *failed() const { return m_failed; }

private:
    void assemble(const Config &cfg);
    void add(Stage *s) { m_stages[m_nStages++] = s; }
    Stage *canceller(AecEngine engine);

    static constexpr int kMaxStages = 16;
    Stage *m_stages[kMaxStages] = {};
    int m_nStages = 0;
    const char *m_failed = nullptr;

    Recorder m_recordIn{Recorder::Tap::Input};
    Downsampler m_down;
    KalmanCanceller m_kalman;
    SpeexCanceller m_speexAec;
    WebrtcCanceller m_webrtc;
    NearEnd m_nearEnd;
    Directions m_directions;
    BeamStage m_beam;
    SpatialNr m_spatial;
    EchoSuppressor m_residualEcho;
    Preprocessor m_preprocess;
    Denoiser m_denoise;
    WebrtcNoise m_webrtcNs;
    ResidualGate m_gate;
    Upsampler m_up;
    Recorder m_recordOut{Recorder::Tap::Output};

    Block m_block;
    Buffer<float> m_mic[kMaxMics];  // history, then the block
    Buffer<int16_t> m_voice;
    int m_nMics = 0;
};

}  // namespace qv
