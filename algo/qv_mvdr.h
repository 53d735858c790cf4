// The beam in the short-time spectrum, against the diffuse field: per bin,
// the minimum-variance distortionless weights for noise that arrives from
// every direction at once (coherent between two microphones d apart as
// sin(x)/x, x = 2 pi f d / c), towards the tracked talker. A wave from the
// steering direction passes unchanged, as through the delay-and-sum beam;
// what comes from everywhere (a fan, the room's reverberation, babble) is
// taken down further, most where the delay-and-sum beam does least. How far
// the weights may amplify what is uncorrelated between the microphones
// (their own noise, and what the canceller leaves of the echo on each) is
// bounded by `beam.min_wng_db`: a bin whose diffuse weights would amplify it
// more is loaded with uncorrelated noise until they do not. Where the noise
// the microphones hear is mostly their own, the loading follows it up to the
// delay-and-sum beam's weights.
//
// The stage runs the beam and, with our noise reduction (nr.engine =
// "mmse"), the suppressor of qv_denoise.h on the beam's spectrum, on one
// short-time analysis of the microphones: 20 ms square-root Hann frames, a
// hop of 10 ms, the residual-echo suppressor's grid.
#pragma once

#include <cstdint>

#include <fftw3.h>

#include "algo/qv_buffer.h"
#include "algo/qv_denoise.h"
#include "algo/qv_fft.h"
#include "algo/qv_stage.h"

namespace qv {

class DiffuseBeam {
public:
    // cfg at the processing rate; frame: the transform's length. 0, or -1
    // when out of memory.
    int init(const Config &cfg, int frame, double min_wng_db);
    // Back to the loading the white noise gain allows, nothing learnt,
    // steered to theta.
    void reset(double theta_deg);
    void steer(double theta_deg);
    double steering() const { return m_fSteerDeg; }
    // The beam's bins from the microphones' (x[m]: frame / 2 + 1 bins each).
    void apply(const fftwf_complex *const *x, fftwf_complex *y) const;

    // What the noise is made of, learnt from the microphones' frames that
    // hold no speech (weight: how surely, 0..1, per bin): its part coherent
    // as a diffuse field and its part uncorrelated between the microphones.
    // Every few frames each bin's loading follows their ratio (never below
    // what the white noise gain allows), so that the weights are
    // superdirective against a diffuse noise and the delay-and-sum beam's
    // against the microphones' own noise.
    void learn(const fftwf_complex *const *x, const float *weight);
    // The loading of bin k: uncorrelated noise as a share of the diffuse.
    double loading(int k) const { return m_loading[k]; }

    // For the tests and the figures: the beam's power gain at bin k for a
    // plane wave from theta, for the diffuse field, and for noise
    // uncorrelated between the microphones (each against one microphone).
    double plane_wave_gain(int k, double theta_deg) const;
    double diffuse_gain(int k) const;
    double white_noise_gain(int k) const;
    int bins() const { return m_nBins; }

private:
    void steering_vector(int k, double theta_deg, double *re, double *im) const;
    // Inverts the coherence of bin k loaded with mu into m_inverse.
    bool load(int k, double mu);
    // Bin k's weights from its inverse and steering vector.
    void update_weights(int k);

    static constexpr int kMaxPairs = kMaxMics * (kMaxMics - 1) / 2;


    Config m_cfg{};
    int m_nBins = 0, m_nFrame = 0, m_nMics = 0;
    double m_fSteerDeg = 90.0;
    Buffer<double> m_inverse;    // bins x mics x mics: the loaded coherence, inverted
    Buffer<double> m_coherence;  // bins x mics x mics: the diffuse field's
    Buffer<float> m_wRe, m_wIm;  // mics x bins: the weights, conjugated
    Buffer<double> m_steerRe, m_steerIm;  // mics x bins: the steering vectors
    Buffer<float> m_pairGamma;   // bins x pairs: each pair's coherence in the diffuse field
    Buffer<double> m_loading;    // bins: the loading in use
    Buffer<double> m_minLoading; // bins: the least the white noise gain allows
    Buffer<float> m_auto;        // bins: the power, mean over the microphones, smoothed
    Buffer<float> m_cross;       // bins: the cross-power between pairs, weighted by their coherence
    Buffer<float> m_pairs;       // bins: the pairs' coherence squared, summed
    Buffer<float> m_weight;      // bins: how much noise the means hold
    int m_nSub = 0;              // frames since the loading last followed
};

// The beam (and the suppressor, when ours is the block's) on the cancelled
// microphones, steered to the strongest source as the delay-and-sum beam is,
// into the block's voice.
class SpatialNr final : public Stage {
public:
    int init(const Config &cfg) override;
    int process(Block &b) override;
    int latency() const override { return m_nHop; }
    void reset() override;
    const char *name() const override { return "beam and noise reduction"; }

private:
    int m_nMics = 0, m_nBlock = 0, m_nHop = 0;
    double m_fHysteresisDeg = 0.0, m_fInitialDeg = 90.0;
    bool m_bSuppress = false;
    DiffuseBeam m_beam;
    NoiseSuppressor m_nr;
    Stft m_mic[kMaxMics];     // each microphone's analysis
    Stft m_out;               // the voice's synthesis
    const fftwf_complex *m_spectra[kMaxMics] = {};
    Buffer<float> m_hop;      // one hop of the voice
    Buffer<float> m_noiseWeight;  // per bin: how surely the frame holds noise alone
};

}  // namespace qv
