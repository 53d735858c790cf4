// The voice path around the beam: rate conversion to and from the processing
// rate, echo cancellation of every microphone against the loudspeaker's
// references, and the suppressor (noise, residual echo) on the beam's output.
// All three are speexdsp's; every state is made at init, nothing per block.
#pragma once

#include <cstdint>

#include "algo/qv_config.h"
#include "algo/qv_kalman.h"
#include "algo/qv_res.h"
#include "algo/qv_webrtc.h"

struct SpeexEchoState_;
struct SpeexPreprocessState_;
struct SpeexResamplerState_;

namespace qv {

// Interleaved 16-bit blocks from one rate to another.
class Resampler {
public:
    int init(int channels, int in_rate, int out_rate, int quality);
    void release();
    // in_frames in, exactly out_frames out (a short result is padded with
    // its last frame, which a fixed ratio of block lengths never needs).
    void run(const int16_t *in, int in_frames, int16_t *out, int out_frames);
    // Delay it adds, in output samples.
    int latency() const { return m_nLatency; }

private:
    SpeexResamplerState_ *m_st = nullptr;
    int m_nChannels = 0;
    int m_nLatency = 0;
    bool m_bBypass = false;
};

// Far-end activity and how much of the echo the canceller removed, over the
// last block: what the direction finder needs to keep off the loudspeaker.
struct EchoState {
    double fRefPower;   // reference at the canceller's input
    double fMicPower;   // microphones before cancellation, mean over them
    double fOutPower;   // after cancellation
    double fRemovedPower;  // what the canceller took out
};

class Aec {
public:
    // The references are delayed by up to max_delay_frames before the
    // canceller.
    int init(const Config &cfg);
    void release();
    // mics: nBlock frames of the microphones interleaved; refs: nBlock frames
    // of the application's references interleaved; out: the cancelled
    // microphones, interleaved. delay_frames: the references' extra delay.
    void run(const int16_t *mics, const int16_t *refs, int16_t *out, int delay_frames,
             EchoState *state);
    // speexdsp's state for its suppressor; null with another engine.
    SpeexEchoState_ *state() const { return m_st; }
    int max_delay() const { return m_nMaxDelay; }
    // Our canceller's estimates go to res after every frame.
    void attach(EchoSuppressor *res)
    {
        m_res = res;
        m_kalman.set_echo_measured(res != nullptr);
    }

private:
    Config m_cfg{};  // at the processing rate
    SpeexEchoState_ *m_st = nullptr;
    WebrtcAec m_webrtc;
    KalmanAec m_kalman;
    EchoSuppressor *m_res = nullptr;
    bool m_bWebrtc = false;
    bool m_bKalman = false;
    int m_nFrame = 0;
    int m_nRefs = 0;         // references the canceller sees
    int m_nMaxDelay = 0;     // frames
    int m_nRing = 0;         // frames in the delay line
    int m_nHead = 0;
    int16_t *m_ring = nullptr;     // m_nRing x m_nRefs
    int16_t *m_refOut = nullptr;   // nBlock x m_nRefs, delayed
};

// Noise and residual-echo suppression of the beam's output, at the
// processing rate, frame by frame as the canceller.
class Suppressor {
public:
    int init(const Config &cfg, SpeexEchoState_ *echo);
    void release();
    // In place over nBlock samples. on_db / off_db: most attenuation of
    // noise while voice is present / absent, in dB (0: none). A frame holds
    // voice when the suppressor's speech probability says so and its level
    // reaches talk_db (dB over one LSB RMS). Returns the frames with voice.
    int run(int16_t *x, int on_db, int off_db, double talk_db);

private:
    SpeexPreprocessState_ *m_st = nullptr;
    int m_nFrame = 0;
    int m_nBlock = 0;
    bool m_bVoice = false;
};

}  // namespace qv
