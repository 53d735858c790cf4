#include "algo/qv_gate.h"

#include <algorithm>
#include <cmath>

#include "algo/qv_dsp.h"

namespace qv {

namespace {

// The share of the echo the canceller leaves: its mean over about a second
// of far-end blocks.
constexpr double kResidualShareWeight = 0.02;

}  // namespace

int ResidualGate::init(const Config &cfg)
{
    const Config c = cfg.at_proc_rate();
    m_nBlock = c.nBlock;
    m_nHop = c.aec_frame();
    m_nMarginDb = c.nNlpMarginDb;
    m_fClosed = static_cast<float>(std::pow(10.0, -c.nNlpDb / 20.0));
    if (m_nHop <= 0 || m_nBlock % m_nHop != 0 || m_analysis.init(2 * m_nHop) != 0 ||
        m_synthesis.init(2 * m_nHop) != 0 ||
        m_noise.init(m_analysis.bins(), static_cast<double>(c.nRate) / m_nHop) != 0 ||
        !m_power.allocate(static_cast<size_t>(m_analysis.bins())) || !m_fill.allocate(static_cast<size_t>(m_nBlock)))
        return -1;
    reset();
    return 0;
}

void ResidualGate::reset()
{
    m_analysis.reset();
    m_synthesis.reset();
    m_noise.reset();
    m_comfort.reset();
    m_fGain = 1.0f;
    m_fResidualShareDb = 0.0;
}

// Whether a block without the near end holds no more than what the canceller
// leaves of the echo: updates the share it leaves from such blocks.
bool ResidualGate::far_alone_residual(const Block &b)
{
    if (b.fRemovedEnvelope <= 0.0)
        return true;
    const double share_db = 10.0 * std::log10(std::max(b.echo.fOutPower / b.fRemovedEnvelope, 1e-9));
    m_fResidualShareDb += kResidualShareWeight * (share_db - m_fResidualShareDb);
    return share_db <= m_fResidualShareDb + m_nMarginDb;
}

void ResidualGate::track_and_fill(const int16_t *x)
{
    const int K = m_analysis.bins();
    for (int h = 0; h < m_nBlock; h += m_nHop) {
        m_analysis.analyse(x + h);
        const fftwf_complex *in = m_analysis.spectrum();
        for (int k = 0; k < K; ++k)
            m_power[k] = in[k][0] * in[k][0] + in[k][1] * in[k][1];
        m_noise.update(m_power);
        fftwf_complex *out = m_synthesis.spectrum();
        for (int k = 0; k < K; ++k) {
            out[k][0] = out[k][1] = 0.0f;
            m_comfort.add(out[k], m_noise.noise(k), 0.0f);
        }
        out[0][1] = out[K - 1][1] = 0.0f;
        m_synthesis.synthesise(m_fill + h);
    }
}

int ResidualGate::process(Block &b)
{
    const bool far_alone = !b.bNearEnd && !b.bNearEndHeard && far_alone_residual(b);
    int16_t *x = b.voice;
    // The background is learnt whoever talks; the noise that stands in for
    // it is made for every block, so that it runs on unbroken into a block
    // that closes.
    track_and_fill(x);
    const float target = far_alone ? m_fClosed : 1.0f;
    const float start = m_fGain;
    const float step = (target - start) / static_cast<float>(m_nBlock);
    for (int n = 0; n < m_nBlock; ++n) {
        const float g = start + step * static_cast<float>(n + 1);
        const float v = static_cast<float>(x[n]) * g;
        x[n] = to_sample(g < 1.0f ? v + std::sqrt(1.0f - g * g) * m_fill[n] : v);
    }
    m_fGain = target;
    return 0;
}

}  // namespace qv
