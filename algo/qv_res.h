// Residual-echo suppression for our Kalman canceller, on the beam's output:
// a short-time Fourier transform on the canceller's own grid (square-root
// Hann frames of two canceller frames, a hop of one), and per bin a gain from
// the echo the canceller still leaves against what its output holds. What it
// leaves is the part of the echo its uncertainty does not model, plus a share
// of its echo estimate that follows from how the output's power moves with
// that estimate's (the loudspeaker's distortion, a tail beyond the filter).
// The gain never falls below the floor (`aec.echo_suppress_db` while the far
// end talks alone, `aec.echo_suppress_active_db` while the near end talks
// too), and what it takes of the background is filled with noise of the
// background's power in that bin, so the line does not pump. Every buffer and
// FFTW's plans are made at init, nothing per block.
#pragma once

#include <cstdint>

#include "algo/qv_config.h"

namespace qv {

class KalmanAec;

class EchoSuppressor {
public:
    // cfg at the processing rate; the canceller's frame is cfg's.
    int init(const Config &cfg);
    void release();
    // Off when both floors are 0 dB: run() then leaves its input alone.
    bool enabled() const { return m_bEnabled; }
    // After every canceller frame of the block, in order.
    void observe(const KalmanAec &aec);
    // In place over nBlock samples of the beam, the block whose canceller
    // frames were observed last. near_end: the block holds the near end.
    void run(int16_t *x, bool near_end);
    // Delay it adds, in samples.
    int latency() const { return m_bEnabled ? m_nHop : 0; }

private:
    void frame(const float *res, const float *err, float over, float floor_gain);

    bool m_bEnabled = false;
    int m_nHop = 0, m_nFft = 0, m_nBins = 0, m_nBlock = 0;
    int m_nFrames = 0;        // canceller frames a block
    int m_nObserved = 0;      // of this block
    float m_fFloorAlone = 1.0f, m_fFloorActive = 1.0f;
    float m_fRise = 1.0f;     // of the background, per frame
    double m_fCross = 0.0, m_fEchoVar = 0.0;  // the output's power against the echo estimate's
    uint32_t m_nSeed = 1;
    bool m_bFresh = true;     // no background yet
    bool m_bLearn = false;    // the last block had the far end alone
    float *m_win = nullptr;   // m_nFft
    float *m_in = nullptr;    // m_nFft, the last two hops
    float *m_time = nullptr;  // m_nFft
    float *m_ola = nullptr;   // m_nHop
    void *m_freq = nullptr;   // m_nBins fftwf_complex
    float *m_res = nullptr;         // m_nFrames x m_nBins, the residual echo the canceller leaves
    float *m_err = nullptr;         // m_nFrames x m_nBins, its output's power
    float *m_errMean = nullptr;     // m_nBins, slow means of the output's power
    float *m_echoMean = nullptr;    // and of the echo estimate's
    float *m_errSmooth = nullptr;   // m_nBins, briefly smoothed
    float *m_resSmooth = nullptr;   // m_nBins, the residual estimate, briefly smoothed
    float *m_inPower = nullptr;     // m_nBins, the input's power, smoothed
    float *m_background = nullptr;  // m_nBins, its background
    float *m_lastGain = nullptr;    // m_nBins, as last applied
    void *m_forward = nullptr, *m_inverse = nullptr;
};

}  // namespace qv
