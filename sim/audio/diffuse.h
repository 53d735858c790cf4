// Diffuse noise on the microphones of a line array: between microphones d
// apart the noise is coherent as in a spherically isotropic field,
// sin(2 pi f d / c) / (2 pi f d / c). Independent signals, one per
// microphone, are mixed in the short-time spectrum (512-point frames, hop
// 128, square-root Hann windows) by the Cholesky factor of the coherence
// matrix of each bin.
//   fan:    stationary noise, flat to 400 Hz and falling 6 dB an octave above
//   babble: four speech-like voices summed, independently per signal (10 to
//           11 s of them rendered at start, looped)
#pragma once

#include <fftw3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/audio/sim_audio.h"
#include "sim/audio/sources.h"

namespace sim::audio::detail {

enum class NoiseKind { Fan, Babble };

class DiffuseNoise {
public:
    static constexpr int kMaxMics = 4;
    static constexpr int kHop = 128;

    // `rms` in sample units on every microphone. Noises of different
    // `serial` are independent; the same serial gives the same noise.
    DiffuseNoise(NoiseKind kind, double rms, const Geometry &g, uint64_t serial);
    ~DiffuseNoise();
    DiffuseNoise(const DiffuseNoise &) = delete;
    DiffuseNoise &operator=(const DiffuseNoise &) = delete;

    // The next kHop samples of microphone m (m < the geometry's count).
    void next();
    const float *output(int m) const { return out_[static_cast<size_t>(m)].data(); }

    // The coherence the field has between two points d metres apart.
    static double coherence(double f_hz, double d_m, double c);

private:
    static constexpr int kFrame = 512;
    static constexpr int kBins = kFrame / 2 + 1;
    NoiseKind kind_;
    int mics_;
    float scale_;
    uint64_t stream_;
    int64_t index_ = 0;
    std::vector<float> window_;
    std::vector<float> shape_;                        // fan: per bin
    std::vector<float> chol_;                         // [bin][m][j], lower triangle
    std::array<std::vector<float>, kMaxMics> in_;     // analysis frames
    std::array<std::vector<float>, kMaxMics> ola_;    // synthesis accumulators
    std::array<std::vector<float>, kMaxMics> out_;
    std::array<std::vector<float>, kMaxMics> babble_;  // each signal's voices, looped
    float *t_in_ = nullptr, *t_out_ = nullptr;
    fftwf_complex *t_bins_ = nullptr;
    std::array<fftwf_complex *, kMaxMics> spec_{};
    fftwf_plan fwd_ = nullptr, inv_ = nullptr;
};

}  // namespace sim::audio::detail
