// Comfort noise: what a suppressor's gain takes of the background comes back
// as noise of the background's power and spectral shape (the NoiseTracker's
// estimate), so that the far end hears the room go on as the echo comes and
// goes, never a line that drops out or pumps. It is made in the short-time
// spectra the stages synthesise through the square-root Hann overlap-add of
// qv_fft.h: a random phase per bin. A signal's frames overlap coherently
// there and come back whole; frames of independent noise only add their
// powers, which halves them under the window, so the noise is made at twice
// the power it is to have.
#pragma once

#include <fftw3.h>

#include <cmath>
#include <cstdint>

namespace qv {

class ComfortNoise {
public:
    void reset() { m_nSeed = 1; }

    // Adds to a bin, which the gain g (at most 1) has already scaled, noise
    // that makes up the background's power (`background`, in the bin's
    // power units) that the gain took: background (1 - g^2) once synthesised.
    void add(fftwf_complex &bin, float background, float gain)
    {
        if (gain >= 1.0f)
            return;
        const float p = 2.0f * background * (1.0f - gain * gain);
        if (!(p > 0.0f))
            return;
        // A complex Gaussian: a Rayleigh magnitude (of mean power p) in a
        // uniform phase, as a noise's bins are.
        const float a = std::sqrt(-p * std::log(1.0f - uniform())), phase = kTwoPi * uniform();
        bin[0] += a * std::cos(phase);
        bin[1] += a * std::sin(phase);
    }

    // Uniform in [0, 1): comfort noise needs no better generator.
    float uniform() { return static_cast<float>(next() >> 8) * (1.0f / 16777216.0f); }

private:
    static constexpr float kTwoPi = 6.2831853f;
    uint32_t next()
    {
        m_nSeed = m_nSeed * 1664525u + 1013904223u;
        return m_nSeed;
    }

    uint32_t m_nSeed = 1;
};

}  // namespace qv
