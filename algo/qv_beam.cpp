#include "algo/qv_beam.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "algo/qv_dsp.h"
#include "algo/qv_geometry.h"

namespace qv {

int Beam::init(const Config &cfg)
{
    m_cfg = cfg;
    const int half = cfg.nTaps / 2;
    const int reach = static_cast<int>(std::ceil(max_arrival_samples(cfg)));
    // One latency for every direction: the earliest microphone is delayed by
    // at least half a filter so that no tap reaches into the future.
    m_nLatency = reach + half - 1;
    m_nHistory = m_nLatency + reach + half + 1;
    const size_t taps = static_cast<size_t>(cfg.nMics) * cfg.nTaps;
    if (!allocate_all(taps, m_coefs, m_oldCoefs) || !allocate_all(static_cast<size_t>(cfg.nBlock), m_fade, m_scratch))
        return -1;
    for (int n = 0; n < cfg.nBlock; ++n)
        m_fade[n] = static_cast<float>(n + 1) / static_cast<float>(cfg.nBlock);
    reset();
    return 0;
}

void Beam::reset()
{
    m_fSteerDeg = m_cfg.fInitialDeg;
    design(m_fSteerDeg, m_coefs, m_offsets);
    m_bChanged = false;
}

// Microphone m is delayed by latency - arrival(m): D = I + f samples. Its
// output at n is sum over u of c[u] * x[n - I - half + u], with c[u] the
// Hann-windowed sinc at (half - u) - f, scaled to unit gain at DC.
void Beam::design(double theta_deg, float *coefs, int *offsets) const
{
    const int taps = m_cfg.nTaps;
    const int half = taps / 2;
    for (int m = 0; m < m_cfg.nMics; ++m) {
        const double delay = m_nLatency - arrival_samples(m_cfg, m, theta_deg);
        const int whole = static_cast<int>(std::floor(delay));
        const double frac = delay - whole;
        offsets[m] = whole + half;
        float *c = coefs + m * taps;
        double sum = 0.0;
        for (int u = 0; u < taps; ++u) {
            const double x = (half - u) - frac;
            const double sinc = std::fabs(x) < 1e-12 ? 1.0 : std::sin(kPi * x) / (kPi * x);
            const double win = std::fabs(x) < half ? 0.5 + 0.5 * std::cos(kPi * x / half) : 0.0;
            c[u] = static_cast<float>(sinc * win);
            sum += sinc * win;
        }
        for (int u = 0; u < taps; ++u)
            c[u] = static_cast<float>(c[u] / sum / m_cfg.nMics);
    }
}

void Beam::steer(double theta_deg)
{
    if (theta_deg == m_fSteerDeg)
        return;
    // A second change within one block fades from the newest sound state.
    if (!m_bChanged) {
        std::memcpy(m_oldCoefs, m_coefs, sizeof(float) * m_cfg.nMics * m_cfg.nTaps);
        std::memcpy(m_oldOffsets, m_offsets, sizeof m_offsets);
    }
    m_fSteerDeg = theta_deg;
    design(theta_deg, m_coefs, m_offsets);
    m_bChanged = true;
}

// Tap by tap over the whole block: the inner loop runs along the samples, so
// that the compiler vectorises it (SSE, NEON) without reordering any sum.
void Beam::sum(const float *const *mics, const float *coefs, const int *offsets, float *out) const
{
    const int taps = m_cfg.nTaps;
    const int block = m_cfg.nBlock;
    std::memset(out, 0, sizeof(float) * block);
    for (int m = 0; m < m_cfg.nMics; ++m) {
        const float *c = coefs + m * taps;
        const float *x = mics[m] - offsets[m];
        for (int u = 0; u < taps; ++u) {
            const float cu = c[u];
            const float *__restrict xu = x + u;
            float *__restrict o = out;
            for (int n = 0; n < block; ++n)
                o[n] += cu * xu[n];
        }
    }
}

void Beam::run(const float *const *mics, float *out)
{
    sum(mics, m_coefs, m_offsets, out);
    if (!m_bChanged)
        return;
    sum(mics, m_oldCoefs, m_oldOffsets, m_scratch);
    for (int n = 0; n < m_cfg.nBlock; ++n)
        out[n] = m_scratch[n] + m_fade[n] * (out[n] - m_scratch[n]);
    m_bChanged = false;
}

// ---------------------------------------------------------------- BeamStage

int BeamStage::init(const Config &cfg)
{
    const Config c = cfg.at_proc_rate();
    m_nMics = c.nMics;
    m_nBlock = c.nBlock;
    m_fHysteresisDeg = c.fHysteresisDeg;
    if (m_beam.init(c) != 0 || !m_out.allocate(static_cast<size_t>(c.nBlock)))
        return -1;
    return 0;
}

int BeamStage::process(Block &b)
{
    if (b.found.nCount > 0 && std::fabs(b.found.fAngle[0] - m_beam.steering()) >= m_fHysteresisDeg)
        m_beam.steer(b.found.fAngle[0]);
    m_beam.run(b.mic, m_out);
    for (int n = 0; n < m_nBlock; ++n)
        b.voice[n] = to_sample(m_out[n]);
    return 0;
}

}  // namespace qv
