// The residual gate with its comfort noise, last before the way out: while
// the far end talks alone the suppressors' output still carries a little of
// the loudspeaker; it is attenuated by a further aec.residual_gate_db, and
// what that takes of the background comes back as comfort noise, so that the
// far end does not hear the line drop out. It closes only on a block without
// the near end whose cancelled power, as a share of the echo taken out, is
// within aec.residual_gate_margin_db of the share the canceller has been
// leaving (its mean in dB over about a second of such blocks): the near
// end's quiet passages and reverberant tails in double talk stand above it
// and pass untouched.
#pragma once

#include "algo/qv_comfort.h"
#include "algo/qv_stage.h"

namespace qv {

// Reads the block's echo, bNearEnd and fRemovedEnvelope; the voice in place.
class ResidualGate final : public Stage {
public:
    int init(const Config &cfg) override;
    int process(Block &b) override;
    void reset() override;
    const char *name() const override { return "residual gate"; }

private:
    bool far_alone_residual(const Block &b);

    int m_nBlock = 0;
    int m_nMarginDb = 0;
    float m_fClosed = 1.0f;           // the gain while closed
    float m_fGain = 1.0f;             // as last applied
    double m_fResidualShareDb = 0.0;  // output over the echo taken out, far end alone
    ComfortNoise m_comfort;           // one band: the whole block
};

}  // namespace qv
