// Near-end detection: whether the block holds the near end (someone in the
// room), from the canceller's powers. With no far end (references below
// -70 dBFS) the near end is whatever the microphones hear; while the far end
// talks, the canceller's output must hold a fair share of the echo it took
// out (near-end speech on top of the residual), and not before the canceller
// has shown that it models the echo (or, after two seconds of far end, that
// none reaches the microphones).
#pragma once

#include "algo/qv_stage.h"

namespace qv {

// Reads the block's echo and echoBins; writes bNearEnd and fRemovedEnvelope.
class NearEnd final : public Stage {
public:
    int init(const Config &cfg) override;
    int process(Block &b) override;
    void reset() override;
    const char *name() const override { return "near-end detection"; }

private:
    bool present(const EchoState &echo, const EchoBins &bins);

    double m_fEnvelopeDecay = 1.0;   // per block
    double m_fRemovedEnvelope = 0.0; // what the canceller took out, decaying
    bool m_bEchoModelled = false;    // the canceller has shown it models the echo
    int m_nFarBlocks = 0;            // far-end blocks before that
};

}  // namespace qv
