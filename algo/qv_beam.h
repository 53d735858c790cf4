// Delay-and-sum beam: each microphone delayed by a windowed-sinc fractional
// delay so that a wave from the steering direction adds in phase.
#pragma once

#include "algo/qv_buffer.h"
#include "algo/qv_config.h"
#include "algo/qv_stage.h"

namespace qv {

class Beam {
public:
    // Allocates the filter tables (cfg at the processing rate); 0 on
    // success, -1 when out of memory.
    int init(const Config &cfg);
    // Steered to the initial direction, no fade pending.
    void reset();

    // Samples of history each microphone's buffer must hold before the block.
    int history() const { return m_nHistory; }
    // Latency of the beam output against the array centre, in samples.
    int latency() const { return m_nLatency; }

    // Takes effect at the next run(), faded in over that block.
    void steer(double theta_deg);
    double steering() const { return m_fSteerDeg; }

    // mics[m] points at sample 0 of microphone m's block, history() samples
    // of the past before it. Writes nBlock samples to out.
    void run(const float *const *mics, float *out);

private:
    void design(double theta_deg, float *coefs, int *offsets) const;
    void sum(const float *const *mics, const float *coefs, const int *offsets, float *out) const;

    Config m_cfg{};
    int m_nHistory = 0;
    int m_nLatency = 0;
    double m_fSteerDeg = 90.0;
    bool m_bChanged = false;
    Buffer<float> m_coefs;     // nMics x nTaps, the current direction
    Buffer<float> m_oldCoefs;  // the direction being faded out
    Buffer<float> m_fade;      // nBlock: 0 -> 1
    Buffer<float> m_scratch;   // nBlock
    int m_offsets[kMaxMics] = {};
    int m_oldOffsets[kMaxMics] = {};
};

// The beam on the cancelled microphones, steered to the strongest source the
// block found (when it has moved by beam.hysteresis_deg or more; with none it
// keeps its last direction), rounded to 16 bits into the block's voice.
class BeamStage final : public Stage {
public:
    int init(const Config &cfg) override;
    int process(Block &b) override;
    int latency() const override { return m_beam.latency(); }
    void reset() override { m_beam.reset(); }
    const char *name() const override { return "beam"; }

    int history() const { return m_beam.history(); }

private:
    Beam m_beam;
    Buffer<float> m_out;  // the block's sum before rounding
    int m_nMics = 0, m_nBlock = 0;
    double m_fHysteresisDeg = 0.0;
};

}  // namespace qv
