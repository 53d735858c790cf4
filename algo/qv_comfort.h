// Comfort noise: what a suppressor's gain takes of the background comes back
// as noise of the background's power, so that the far end does not hear the
// line pump or drop out as the echo comes and goes. The background of each
// band is the input's power at its lowest, rising 0.4 dB a second from there
// (so that a long passage of echo does not lift it to what the canceller
// leaves), and a background of nothing (the silence before the first sound)
// is not kept. The residual-echo suppressor runs it per bin, the residual
// gate on the whole band.
#pragma once

#include <cmath>
#include <cstdint>

#include "algo/qv_buffer.h"

namespace qv {

class ComfortNoise {
public:
    // bands: 1 for the whole band; updates_per_s: how often track() runs.
    int init(int bands, double updates_per_s)
    {
        m_nBands = bands;
        m_fRise = static_cast<float>(std::pow(10.0, kRiseDbPerS / (10.0 * updates_per_s)));
        if (!m_background.allocate(static_cast<size_t>(bands)))
            return -1;
        reset();
        return 0;
    }
    void reset()
    {
        m_background.clear();
        m_nSeed = 1;
        m_bFresh = true;
    }

    // The band's input power at this update (smoothed as the caller likes).
    void track(int band, float power)
    {
        float &bg = m_background[static_cast<size_t>(band)];
        if (m_bFresh || power < bg || bg <= 0.0f)
            bg = power;
        else
            bg *= m_fRise;
    }
    // After every band's track() of an update.
    void tracked() { m_bFresh = false; }
    float background(int band) const { return m_background[static_cast<size_t>(band)]; }
    // The amplitude of noise that makes up, in the band, what a gain g < 1
    // takes of the background's power: its power is background (1 - g^2).
    float fill(int band, float gain) const
    {
        if (gain >= 1.0f)
            return 0.0f;
        const float p = background(band) * (1.0f - gain * gain);
        return p > 0.0f ? std::sqrt(p) : 0.0f;
    }

    // The noise itself: uniform in [0, 1) (a random phase) or in [-1, 1)
    // (a sample, whose power is a third of its peak squared). Comfort noise
    // needs no better generator.
    float uniform() { return static_cast<float>(next() >> 8) * (1.0f / 16777216.0f); }
    float signed_uniform() { return static_cast<float>(static_cast<int32_t>(next())) * (1.0f / 2147483648.0f); }

private:
    static constexpr double kRiseDbPerS = 0.4;
    uint32_t next()
    {
        m_nSeed = m_nSeed * 1664525u + 1013904223u;
        return m_nSeed;
    }

    int m_nBands = 0;
    float m_fRise = 1.0f;
    uint32_t m_nSeed = 1;
    bool m_bFresh = true;
    Buffer<float> m_background;
};

}  // namespace qv
