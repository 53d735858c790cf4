#include "algo/qv_preprocess.h"

#include <speex/speex_preprocess.h>

#include <cmath>

#include "algo/qv_dsp.h"

namespace qv {

Preprocessor::~Preprocessor()
{
    release();
}

void Preprocessor::release()
{
    if (m_st)
        speex_preprocess_state_destroy(m_st);
    m_st = nullptr;
}

int Preprocessor::init(const Config &cfg)
{
    const Config c = cfg.at_proc_rate();
    m_nFrame = c.aec_frame();
    m_nBlock = c.nBlock;
    m_nRate = c.nRate;
    m_nEchoAloneDb = c.nEchoSuppressDb;
    m_nEchoActiveDb = c.nEchoSuppressActiveDb;
    m_bNoise = c.emNr == NrEngine::Speexdsp;
    return make();
}

int Preprocessor::make()
{
    release();
    m_st = speex_preprocess_state_init(m_nFrame, m_nRate);
    if (!m_st)
        return -1;
    int on = 1, off = 0;
    speex_preprocess_ctl(m_st, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(m_st, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(m_st, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    // Residual echo: what the canceller left, attenuated while only the far
    // end talks and, less, while the near end talks too.
    int echo_alone = -m_nEchoAloneDb, echo_active = -m_nEchoActiveDb;
    speex_preprocess_ctl(m_st, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &echo_alone);
    speex_preprocess_ctl(m_st, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, &echo_active);
    m_echo = nullptr;
    m_bVoice = false;
    return 0;
}

void Preprocessor::reset()
{
    // speexdsp's preprocessor has no reset of its own.
    make();
}

int Preprocessor::process(Block &b)
{
    // The canceller whose estimate it reads: speexdsp's, when that is the
    // block's (a pointer it only keeps).
    if (b.speexEcho != m_echo) {
        m_echo = b.speexEcho;
        speex_preprocess_ctl(m_st, SPEEX_PREPROCESS_SET_ECHO_STATE, m_echo);
    }
    if (m_bNoise)
        run(b.voice, b.params.nr_on_db(), b.params.nr_off_db(), b.params.nTalkThreshold);
    else
        run(b.voice, 0, 0, b.params.nTalkThreshold);
    return 0;
}

void Preprocessor::run(int16_t *x, int on_db, int off_db, double talk_db)
{
    for (int f = 0; f + m_nFrame <= m_nBlock; f += m_nFrame) {
        const double p = mean_square(x + f, static_cast<size_t>(m_nFrame));
        const double level = p > 0.0 ? 10.0 * std::log10(p) : -INFINITY;
        int suppress = -(m_bVoice ? on_db : off_db);
        speex_preprocess_ctl(m_st, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
        speex_preprocess_run(m_st, x + f);
        int prob = 0;
        speex_preprocess_ctl(m_st, SPEEX_PREPROCESS_GET_PROB, &prob);
        // Hysteresis keeps the attenuation from flickering within a word.
        const bool speechy = m_bVoice ? prob >= 30 : prob >= 60;
        m_bVoice = speechy && level >= talk_db;
    }
}

}  // namespace qv
