// Echo canceller by a partitioned-block frequency-domain Kalman filter: the
// echo path of every microphone is a state that drifts slowly, observed
// through the microphone with the near end and the noise as observation
// noise. Each frequency bin of each partition gets its own step from the
// state's uncertainty against the observation noise it sees, so the filter
// moves fast while it knows little and stands still while the near end
// talks. The microphones share one uncertainty (they sit a few centimetres
// apart and hear the same loudspeaker), each keeps its own filter.
// Everything is made at init; a frame allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "algo/qv_buffer.h"

namespace qv {

class KalmanAec {
public:
    // frame samples per call (the hop) at rate, filter_len taps per
    // reference.
    KalmanAec() = default;
    ~KalmanAec() { release(); }
    KalmanAec(const KalmanAec &) = delete;
    KalmanAec &operator=(const KalmanAec &) = delete;
    int init(int rate, int frame, int filter_len, int mics, int refs);
    void release();
    // Back to the state init left: no reference heard, the filters zeroed
    // and as uncertain as a fresh filter's.
    void reset();
    // One frame: mics interleaved, refs interleaved, out the cancelled
    // microphones interleaved.
    void run(const int16_t *mics, const int16_t *refs, int16_t *out);
    // Of the last frame, per bin, mean over the microphones: the output's
    // power, the echo the filter's uncertainty leaves in it and the echo
    // estimate's power (what a residual-echo suppressor weighs).
    int bins() const { return m_nBins; }
    // Floats from one row of bins to the next (bins() and padding).
    int stride() const { return m_nStride; }
    const float *err_power() const { return m_bModelled ? m_errPower : m_outPower; }
    const float *mis_power() const { return m_misPower; }
    const float *echo_power() const { return m_echoPower; }
    // Whether run() measures echo_power() (a suppressor reads it; off, it
    // costs nothing).
    void set_echo_measured(bool on) { m_bEchoMeasured = on; }
    // The filter's output goes out only once it has shown that it models an
    // echo (it takes half the microphones' power or more out of a good share
    // of the bins the far end reaches); until then the microphones pass as
    // they are, so that a filter learning chance likenesses between the far
    // end and the room (there is no echo path: a headset, the loudspeaker
    // off) never changes the uplink.
    bool modelled() const { return m_bModelled; }
    // The far end has played for a while and the filter has found no echo
    // of it, nor ever modelled one since reset: the uncertainty's echo
    // (mis_power()) and the echo estimate are then reported as none.
    bool no_echo_path() const { return m_bNoPath; }

private:
    // Complex rows are split: a row of m_nStride real parts, then as many
    // imaginary parts (row(base, i): the real parts, + m_nStride: the
    // imaginary ones), so that the loops over the bins run in vector
    // registers. Bins from m_nBins to m_nStride stay zero.
    float *row(float *base, int i) const { return base + static_cast<size_t>(i) * 2 * m_nStride; }
    // Tap t = r * m_nParts + p is reference r, p frames back: its row in the
    // ring of the references' partitions.
    int slot(int t) const;
    // Transforms between time and split rows, through m_scratch.
    void forward(const float *time, float *freq);
    void inverse(const float *freq, float *time);
    // Cuts filter rows back to one frame in time.
    void constrain(int tap);
    // The echo estimate's power per bin (microphone minus error, each frame
    // on its own), from the error's transforms in m_err.
    void measure_echo(const int16_t *mics);
    // Filters zeroed, the uncertainty as a fresh filter's.
    void restart();
    // Whether a shift of the filters by whole partitions fits the echo
    // again (then taken).
    bool realign(const int16_t *mics);
    // Until the filter models the echo: the microphones' power per bin into
    // m_outPower, and whether the filter's error holds well under it in
    // enough of the bins the far end reaches.
    void observe_fit(const int16_t *mics, double ref_power);
    // Rows p = 0..m_nParts-1 at `stride` floats apart moved by `shift`
    // partitions (later for a positive shift), zeros coming in.
    void shift_partitions(float *rows, size_t stride, int shift);

    int m_nFrame = 0, m_nFft = 0, m_nBins = 0, m_nStride = 0;
    int m_nMics = 0, m_nRefs = 0, m_nParts = 0, m_nTaps = 0;  // taps: partitions x references
    int m_nHead = 0;        // newest partition in the ring
    int m_nFirstCut = 0;    // partitions cut back every frame
    int m_nNextCut = 0;     // the later partition cut back last
    int m_nRate = 0;
    int m_nDiverged = 0;    // frames in a row the filter has added echo
    int m_nStuck = 0;       // frames in a row a converged filter has left much
    bool m_bConverged = false;
    bool m_bEchoMeasured = false;
    bool m_bModelled = false;  // the output is the filter's
    bool m_bNoPath = false;    // far end heard, no echo of it found
    bool m_bEverModelled = false;  // since reset
    int m_nUnmodelledFar = 0;  // frames of far end while not modelled
    float m_fFit = 0.0f;       // share of the far end's bins the filter fits, smoothed
    double m_fMicPower = 0.0, m_fErrPower = 0.0;  // smoothed over frames, all microphones
    void *m_plans[2] = {};  // forward, inverse
    Buffer<float> m_time;      // m_nFft
    Buffer<float> m_scratch;   // m_nBins interleaved complex bins, the transforms' side
    Buffer<float> m_refHist;   // m_nRefs x m_nFft, the last two frames
    Buffer<float> m_x;         // m_nTaps complex rows, ring of the references' partitions
    Buffer<float> m_x2;        // m_nTaps x m_nStride, |X|^2 of the ring's rows
    Buffer<float> m_w;         // m_nMics x m_nTaps complex rows, the filters
    Buffer<float> m_echo;      // m_nMics complex rows, the echo estimate of this frame
    Buffer<float> m_err;       // m_nMics complex rows, the error's transform
    Buffer<float> m_cov;       // m_nTaps x m_nStride, the state's uncertainty
    Buffer<float> m_obs;       // m_nStride, observation noise
    Buffer<float> m_xpx;       // m_nStride, sum over taps of uncertainty x |X|^2
    Buffer<float> m_gain;      // m_nStride, 1 / (xpx + obs R / M): the gain is cov times it
    Buffer<float> m_mu;        // m_nStride, one tap's gain
    Buffer<float> m_w2;        // m_nStride, one tap's |W|^2 summed over the microphones
    Buffer<float> m_misPower;  // m_nStride, the echo the uncertainty leaves, mean over the mics
    Buffer<float> m_errPower;  // m_nStride, the error's power, mean over the microphones
    Buffer<float> m_outPower;  // m_nStride, the microphones' power while they pass as they are
    Buffer<float> m_echoPower;  // m_nStride, the echo estimate's power, mean over the microphones
    Buffer<float> m_row;       // one complex row of scratch (measure_echo, realign)
};

}  // namespace qv
