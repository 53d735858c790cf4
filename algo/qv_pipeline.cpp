#include "algo/qv_pipeline.h"

#include <algorithm>

namespace qv {

Stage *Pipeline::canceller(AecEngine engine)
{
    switch (engine) {
    case AecEngine::Speexdsp:
        return &m_speexAec;
    case AecEngine::Webrtc:
        return &m_webrtc;
    case AecEngine::Kalman:
        break;
    }
    return &m_kalman;
}

// The voice path, top to bottom.
void Pipeline::assemble(const Config &cfg)
{
    m_nStages = 0;
    const bool record = cfg.szRecordDir[0] != '\0';
    if (record)
        add(&m_recordIn);           // the block as the application handed it
    add(&m_down);                   // 48 kHz to the processing rate
    add(canceller(cfg.emAec));      // the loudspeaker's echo, every microphone
    add(&m_nearEnd);                // who talks: the near end, or the far end alone
    add(&m_directions);             // where the talkers are
    const bool spatial = cfg.emBeam == BeamEngine::Mvdr;
    if (spatial)
        add(&m_spatial);            // the beam against the diffuse field, our noise reduction
    else
        add(&m_beam);               // the microphones summed towards the strongest
    if (cfg.echo_suppressor())
        add(&m_residualEcho);       // what our canceller left of the echo
    if (cfg.emNr == NrEngine::Speexdsp || cfg.emAec == AecEngine::Speexdsp)
        add(&m_preprocess);         // speexdsp's: noise, and its canceller's residual
    if (cfg.emNr == NrEngine::Mmse && !spatial)
        add(&m_denoise);            // our noise reduction after the delay-and-sum beam
    if (cfg.emNr == NrEngine::Webrtc)
        add(&m_webrtcNs);           // webrtc's noise suppressor, the comparison
    if (cfg.nNlpDb > 0)
        add(&m_gate);               // the residual gate and its comfort noise
    add(&m_up);                     // back to 48 kHz, the output gain, out
    if (record)
        add(&m_recordOut);          // the voice as it went
}

int Pipeline::init(const Config &cfg)
{
    m_failed = nullptr;
    assemble(cfg);
    for (int i = 0; i < m_nStages; ++i)
        if (m_stages[i]->init(cfg) != 0) {
            m_failed = m_stages[i]->name();
            return -1;
        }
    const Config c = cfg.at_proc_rate();
    m_nMics = c.nMics;
    // The direction finder's frame reaches one block back, the beam's
    // filters a little further.
    m_block = Block{};
    m_block.nHistory = std::max(m_beam.history(), m_directions.history());
    for (int m = 0; m < m_nMics; ++m) {
        if (!m_mic[m].allocate(static_cast<size_t>(m_block.nHistory + c.nBlock))) {
            m_failed = "block";
            return -1;
        }
        m_block.mic[m] = m_mic[m] + m_block.nHistory;
    }
    if (!m_voice.allocate(static_cast<size_t>(c.nBlock))) {
        m_failed = "block";
        return -1;
    }
    m_block.voice = m_voice;
    return 0;
}

int Pipeline::process(const Params &params, const int16_t *in, int16_t *out)
{
    Block &b = m_block;
    b.params = params;
    b.in = in;
    b.out = out;
    b.found = Sources{};
    b.nDeliveries = 0;
    for (int i = 0; i < m_nStages; ++i)
        if (m_stages[i]->process(b) != 0) {
            m_failed = m_stages[i]->name();
            b.nDeliveries = 0;
            return -1;
        }
    return 0;
}

void Pipeline::deliver()
{
    for (int i = 0; i < m_block.nDeliveries; ++i)
        m_block.deliveries[i].send(m_block.deliveries[i].self);
    m_block.nDeliveries = 0;
}

int Pipeline::latency() const
{
    int sum = 0;
    for (int i = 0; i < m_nStages; ++i)
        sum += m_stages[i]->latency();
    return sum;
}

void Pipeline::reset()
{
    for (int i = 0; i < m_nStages; ++i)
        m_stages[i]->reset();
    for (int m = 0; m < m_nMics; ++m)
        m_mic[m].clear();
    m_voice.clear();
}

}  // namespace qv
