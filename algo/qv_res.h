// Residual-echo suppression for our Kalman canceller, on the beam's output:
// a short-time Fourier transform on the canceller's own grid (square-root
// Hann frames of two canceller frames, a hop of one), and per bin a gain from
// the echo the canceller still leaves against what its output holds. What it
// leaves is the part of the echo its uncertainty does not model, plus a share
// of its echo estimate that follows from how the output's power moves with
// that estimate's (the loudspeaker's distortion, a tail beyond the filter).
// The gain never falls below the floor (`aec.echo_suppress_db` while the far
// end talks alone, `aec.echo_suppress_active_db` while the near end talks
// too), and what it takes of the background comes back as comfort noise of
// the background's level and shape, tracked in every frame (qv_noise.h), so
// the line neither pumps nor drops out.
#pragma once

#include "algo/qv_buffer.h"
#include "algo/qv_comfort.h"
#include "algo/qv_fft.h"
#include "algo/qv_noise.h"
#include "algo/qv_stage.h"

namespace qv {

// Reads the block's EchoBins (our canceller's frames) and bNearEnd; the voice
// in place; writes bNearEndHeard.
class EchoSuppressor final : public Stage {
public:
    int init(const Config &cfg) override;
    int process(Block &b) override;
    int latency() const override { return m_nHop; }
    void reset() override;
    const char *name() const override { return "residual-echo suppressor"; }

private:
    // One canceller frame's estimates; none: the canceller found no echo
    // path; unsure: it does not model the echo (yet), or not well.
    void observe(const float *err, const float *mis, const float *echo, bool none, bool unsure);
    // One frame of the voice's spectrum; whether the near end talks in it.
    bool frame(const float *res, const float *now, const float *expect, const float *err, bool near_end);
    // The block's frames; whether the near end talked in any.
    bool run(int16_t *x, bool near_end);

    int m_nHop = 0, m_nBins = 0, m_nBlock = 0;
    int m_nFrames = 0;        // canceller frames a block
    int m_nObserved = 0;      // of this block
    int m_nLow = 0, m_nHigh = 0;  // the band the near end is listened for in
    int m_nSinceHeard = 0;    // frames since the near end was last heard
    float m_fFloorAlone = 1.0f, m_fFloorActive = 1.0f;
    double m_fCross = 0.0, m_fEchoVar = 0.0;  // the output's power against the echo estimate's
    bool m_bLearn = false;    // the last block had the far end alone
    Stft m_stft;
    ComfortNoise m_comfort;
    NoiseTracker m_noise;       // the background at the input, per bin
    Buffer<float> m_hop;        // m_nHop, one hop of output
    Buffer<float> m_res;        // m_nFrames x m_nBins, the residual echo the canceller leaves
    Buffer<float> m_resNow;     // what of it the noise tracker leaves out
    Buffer<float> m_resExpect;  // at least as this frame's estimate: what the near end must stand above
    Buffer<float> m_err;        // m_nFrames x m_nBins, its output's power
    Buffer<float> m_errMean;    // m_nBins, slow means of the output's power
    Buffer<float> m_echoMean;   // and of the echo estimate's
    Buffer<float> m_errSmooth;  // m_nBins, briefly smoothed
    Buffer<float> m_resSmooth;  // m_nBins, the residual estimate, briefly smoothed
    Buffer<float> m_inPower;    // m_nBins, the input's power this frame
    Buffer<float> m_inSmooth;   // briefly smoothed
    Buffer<float> m_lastGain;   // m_nBins, as last applied
};

}  // namespace qv
