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
    m_nMarginDb = c.nNlpMarginDb;
    m_fClosed = static_cast<float>(std::pow(10.0, -c.nNlpDb / 20.0));
    if (m_comfort.init(1, static_cast<double>(c.nRate) / c.nBlock) != 0)
        return -1;
    reset();
    return 0;
}

void ResidualGate::reset()
{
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

int ResidualGate::process(Block &b)
{
    const bool far_alone = !b.bNearEnd && far_alone_residual(b);
    int16_t *x = b.voice;
    double p = 0.0;
    for (int n = 0; n < m_nBlock; ++n)
        p += static_cast<double>(x[n]) * x[n];
    p /= m_nBlock;
    // The background: the quietest recent blocks, whoever talks (in double
    // talk the near end's pauses hold only what the canceller left).
    m_comfort.track(0, static_cast<float>(p));
    m_comfort.tracked();
    const float target = far_alone ? m_fClosed : 1.0f;
    const float start = m_fGain;
    const float step = (target - start) / static_cast<float>(m_nBlock);
    // Uniform noise has a third of its peak squared as power.
    const float sqrt3 = std::sqrt(3.0f);
    for (int n = 0; n < m_nBlock; ++n) {
        const float g = start + step * static_cast<float>(n + 1);
        float v = static_cast<float>(x[n]) * g;
        const float fill = m_comfort.fill(0, g);
        if (fill > 0.0f)
            v += sqrt3 * fill * m_comfort.signed_uniform();
        x[n] = to_sample(v);
    }
    m_fGain = target;
    return 0;
}

}  // namespace qv
