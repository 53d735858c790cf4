// The residual gate with its comfort noise, last before the way out: while
// the far end talks alone the suppressors' output still carries a little of
// the loudspeaker; it is attenuated by a further aec.residual_gate_db, and
// what that takes of the background comes back as comfort noise of the
// background's level and spectral shape (tracked at the gate's input in
// every frame, qv_noise.h), so that the far end does not hear the line drop
// out. It closes only on a block without the near end whose cancelled power,
// as a share of the echo taken out, is within aec.residual_gate_margin_db of
// the share the canceller has been leaving (its mean in dB over about a
// second of such blocks): the near end's quiet passages and reverberant
// tails in double talk stand above it and pass untouched.
#pragma once

#include "algo/qv_buffer.h"
#include "algo/qv_comfort.h"
#include "algo/qv_fft.h"
#include "algo/qv_noise.h"
#include "algo/qv_stage.h"

namespace qv {

// Reads the block's echo, bNearEnd, bNearEndHeard and fRemovedEnvelope; the
// voice in place.
class ResidualGate final : public Stage {
public:
    int init(const Config &cfg) override;
    int process(Block &b) override;
    void reset() override;
    const char *name() const override { return "residual gate"; }

private:
    bool far_alone_residual(const Block &b);
    // The input's hops analysed into the background's estimate, and as many
    // hops of comfort noise of that background made into m_fill.
    void track_and_fill(const int16_t *x);

    int m_nBlock = 0, m_nHop = 0;
    int m_nMarginDb = 0;
    float m_fClosed = 1.0f;           // the gain while closed
    float m_fGain = 1.0f;             // as last applied
    double m_fResidualShareDb = 0.0;  // output over the echo taken out, far end alone
    Stft m_analysis;                  // of the input: its background
    Stft m_synthesis;                 // of the comfort noise
    NoiseTracker m_noise;
    ComfortNoise m_comfort;
    Buffer<float> m_power;            // one frame's power per bin
    Buffer<float> m_fill;             // m_nBlock samples of comfort noise
};

}  // namespace qv
