// Rate conversion by a whole factor: one low-pass filter, equiripple and then
// minimum phase, run polyphase (only the outputs that are kept are computed,
// each from the taps that meet input samples). The filter is designed at init
// for the factor, so every rate the configuration allows is served alike.
#pragma once

#include <cstdint>

#include "algo/qv_buffer.h"

namespace qv {

// ---------------------------------------------------------------- design

// An equiripple low-pass: unity from 0 to pass, zero from stop to one half
// (fractions of the sampling rate). The stop band's error is weighed
// stop_weight times the pass band's, so the pass band ripples that much more
// than the stop band; the pass band below `core` is weighed core_weight
// times the rest of it, and ripples that much less.
struct LowpassTarget {
    int taps = 0;  // odd
    double pass = 0.0, stop = 0.0;
    double stop_weight = 1.0;
    double core = 0.0, core_weight = 1.0;
};

// The linear-phase filter of that target (the Remez exchange of Parks
// and McClellan). h: want.taps taps. 0, or -1 when out of memory or the
// exchange does not settle.
[[nodiscard]] int design_lowpass(const LowpassTarget &want, double *h);

// The minimum-phase filter with the magnitude response of h (n taps, real
// cepstrum folded onto its causal half): the same pass band and stop band,
// most of the delay gone. out: n taps (may not be h). 0, or -1 when out of
// memory.
[[nodiscard]] int minimum_phase(const double *h, int n, double *out);

// Group delay of h (n taps) at freq (a fraction of its rate), in samples.
double group_delay(const double *h, int n, double freq);

// The converters' low-pass, against the lower rate: flat to 7/16 of it (7 kHz
// of 16), flattest below 4/16 (the core of the voice), shut from 17/32 (8.5
// kHz), so that nothing folds about half the rate onto the band below 15/32
// (7.5 kHz, the top of the direction finder's band); what folds onto the top
// 0.5 kHz comes from the transition band.
constexpr double kRatePassShare = 7.0 / 16.0;
constexpr double kRateStopShare = 17.0 / 32.0;
constexpr double kRateCoreShare = 4.0 / 16.0;
constexpr double kRateCoreWeight = 10.0;

// That target for a converter by `factor` at its higher rate.
LowpassTarget rate_target(int factor, int taps, double stop_weight);

// The low-pass a converter by `factor` runs, minimum phase: taps_per_phase *
// factor taps (rate_target's of one fewer, then a zero). Factor 1: a single
// unit tap, then zeros. 0, or -1 as design_lowpass.
[[nodiscard]] int design_rate_filter(int factor, int taps_per_phase, double stop_weight, double *taps);

// ------------------------------------------------------------- converters

// in rounded to 16 bits as to_sample rounds each sample (saturated, to the
// nearest), four at a time.
void round_to_samples(const float *in, int n, int16_t *out);

// `channels` interleaved channels (1, 2 or 4) from `in_frames` a block
// down to in_frames / factor. The caller writes the block's frames as floats
// at input(); process() filters them and keeps what the next block's first
// outputs reach back to.
class Decimator {
public:
    // taps: the filter at the higher rate, n_taps of them; factor 1 passes
    // the input as it is. delay: input frames every output comes later than
    // the filter makes it. 0, or -1 when out of memory or the layout is not
    // one the kernel serves.
    int init(int channels, int factor, int in_frames, const double *taps, int n_taps, int delay = 0);
    float *input() { return m_hist + static_cast<size_t>(m_nPast) * m_nChannels; }
    // The block's outputs, in_frames / factor frames, rounded to 16 bits or
    // as they are.
    void process(int16_t *out);
    void process(float *out);
    // Delay in output samples (rounded): the filter's group delay at low
    // frequencies and the delay asked for, less the factor - 1 later input
    // samples every output already sees.
    int latency() const { return m_nLatency; }
    void reset() { m_hist.clear(); }

private:
    int m_nChannels = 0, m_nFactor = 1, m_nInFrames = 0, m_nLatency = 0;
    int m_nTaps = 0;  // with zeros before the oldest, to whole rows of the sums
    int m_nPast = 0;  // frames of the past held: m_nTaps - 1 and the delay
    // One channel, phase by phase: each phase's taps, whole vectors of them;
    // each phase's stream of input frames, m_nStride floats apart.
    bool m_bPhases = false;
    int m_nPhaseTaps = 0, m_nStride = 0;
    Buffer<float> m_phases;
    // The taps oldest first: phase by phase for one channel, each repeated
    // for every channel for two, one row as long as the window it is
    // multiplied with.
    Buffer<float> m_coefs;
    Buffer<float> m_hist;  // m_nPast frames of the past, then the block
    Buffer<float> m_out;   // the block's outputs before they are rounded
};

// One channel from `in_frames` a block (a multiple of 16) up to in_frames *
// factor.
class Interpolator {
public:
    // taps: the filter at the higher rate, taps_per_phase * factor of them.
    int init(int factor, int in_frames, const double *taps, int taps_per_phase);
    float *input() { return m_hist + (m_nPhaseTaps - 1); }
    // The block's outputs, in_frames * factor samples (not rounded).
    void process(float *out);
    // Delay in input samples (rounded): the filter's group delay at low
    // frequencies.
    int latency() const { return m_nLatency; }
    void reset() { m_hist.clear(); }

private:
    int m_nFactor = 1, m_nInFrames = 0, m_nLatency = 0;
    int m_nPhaseTaps = 1;  // a phase's, with zeros before the oldest, to whole vectors
    // Phase p's taps, factor * taps[factor * j + p], oldest first: row p.
    Buffer<float> m_coefs;
    Buffer<float> m_hist;    // m_nPhaseTaps - 1 samples of the past, then the block
    Buffer<float> m_phases;  // each phase's outputs in a row, before they are interleaved
};

}  // namespace qv
