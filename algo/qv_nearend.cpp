#include "algo/qv_nearend.h"

#include <algorithm>
#include <cmath>

#include "algo/qv_dsp.h"

namespace qv {

namespace {

// Far-end activity: references above -70 dBFS (in dB over one LSB RMS).
constexpr double kFarEndDb = 20.0;
// While the far end talks: the canceller has modelled the echo once it takes
// out half the microphones' power; a block is located when the output holds
// at least this share of what was taken out.
constexpr double kModelledShare = 0.5;
constexpr int kFarBlocksUnmodelled = 100;
constexpr double kNearOverRemoved = 0.3;
// What the canceller took out is compared through its envelope, which falls
// as the slowest room we serve reverberates (60 dB in 0.8 s): after the far
// end's last word the echo's tail beyond the filter still rings, and must
// not be taken for a talker at the loudspeaker.
constexpr double kEchoTailRt60 = 0.8;

}  // namespace

int NearEnd::init(const Config &cfg)
{
    const Config c = cfg.at_proc_rate();
    m_fEnvelopeDecay = std::pow(10.0, -6.0 * c.nBlock / (static_cast<double>(c.nRate) * kEchoTailRt60));
    reset();
    return 0;
}

void NearEnd::reset()
{
    m_fRemovedEnvelope = 0.0;
    m_bEchoModelled = false;
    m_nFarBlocks = 0;
}

int NearEnd::process(Block &b)
{
    b.bNearEnd = present(b.echo, b.echoBins);
    b.fRemovedEnvelope = m_fRemovedEnvelope;
    return 0;
}

bool NearEnd::present(const EchoState &echo, const EchoBins &bins)
{
    m_fRemovedEnvelope = settle(std::max(echo.fRemovedPower, m_fRemovedEnvelope * m_fEnvelopeDecay));
    // Our canceller says itself whether it models the echo, or has found
    // none to model (then the far end plays as if it did not).
    if (bins.bModelKnown) {
        if (bins.bNoEchoPath)
            return true;
        m_bEchoModelled = m_bEchoModelled || bins.bModelled;
        if (!bins.bModelled && echo.fRefPower > std::pow(10.0, kFarEndDb / 10.0))
            return false;
    }
    if (echo.fRefPower <= std::pow(10.0, kFarEndDb / 10.0))
        return !m_bEchoModelled || echo.fOutPower >= kNearOverRemoved * m_fRemovedEnvelope;
    if (!m_bEchoModelled) {
        if (echo.fRemovedPower >= kModelledShare * echo.fMicPower || ++m_nFarBlocks > kFarBlocksUnmodelled)
            m_bEchoModelled = true;
        else
            return false;
    }
    return echo.fOutPower >= kNearOverRemoved * m_fRemovedEnvelope;
}

}  // namespace qv
