// Delay-and-sum beam: each microphone delayed by a windowed-sinc fractional
// delay so that a wave from the steering direction adds in phase.
#pragma once

#include "algo/qv_config.h"

namespace qv {

class Beam {
public:
    // Allocates the filter tables; 0 on success, -1 when out of memory.
    int init(const Config &cfg);
    void release();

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
    float *m_coefs = nullptr;     // nMics x nTaps, the current direction
    float *m_oldCoefs = nullptr;  // the direction being faded out
    float *m_fade = nullptr;      // nBlock: 0 -> 1
    float *m_scratch = nullptr;   // nBlock
    int m_offsets[kMaxMics] = {};
    int m_oldOffsets[kMaxMics] = {};
};

}  // namespace qv
