/*
 * Wraps the Speex resampler, an echo canceller with a choice of three engines, and the Speex
 * preprocessor. The canceller keeps past references in a ring, reads them back by the given delay,
 * and hands whole frames to the engine picked at init. With the Kalman engine, each frame's
 * spectra also go to an attached observer. The preprocessor works in place on one channel and
 * carries a voice decision from frame to frame, which picks the next frame's noise attenuation.
 */
#include "algo/qv_voice.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace qv {

// ---------------------------------------------------------------- Resampler

int Resampler::init(int channels, int in_rate, int out_rate, int quality)
{
    release();
    m_nChannels = channels;
    m_bBypass = in_rate == out_rate;
    m_nLatency = 0;
    if (m_bBypass)
        return 0;
    int err = 0;
    m_st = speex_resampler_init(static_cast<spx_uint32_t>(channels), static_cast<spx_uint32_t>(in_rate),
                                static_cast<spx_uint32_t>(out_rate), quality, &err);
    if (!m_st || err != RESAMPLER_ERR_SUCCESS) {
        release();
        return -1;
    }
    // The filter's start-up zeros are kept: the input's latency then stays
    // a constant delay, the same for every channel and both directions.
    m_nLatency = speex_resampler_get_output_latency(m_st);
    return 0;
}

void Resampler::release()
{
    if (m_st)
        speex_resampler_destroy(m_st);
    m_st = nullptr;
}

void Resampler::run(const int16_t *in, int in_frames, int16_t *out, int out_frames)
{
    if (m_bBypass) {
        // Without a rate change out_frames is ignored, so out must have room for in_frames.
        std::memcpy(out, in, sizeof(int16_t) * static_cast<size_t>(in_frames) * m_nChannels);
        return;
    }
    auto in_len = static_cast<spx_uint32_t>(in_frames);
    auto out_len = static_cast<spx_uint32_t>(out_frames);
    speex_resampler_process_interleaved_int(m_st, in, &in_len, out, &out_len);
    // If the resampler delivers fewer frames than asked for, the last one is repeated to fill the
    // block: with 158 of 160, frames 158 and 159 copy frame 157. If it delivers none, frame 0
    // becomes zero and the rest copy it.
    for (int n = static_cast<int>(out_len); n < out_frames; ++n)
        for (int c = 0; c < m_nChannels; ++c)
            out[n * m_nChannels + c] = n > 0 ? out[(n - 1) * m_nChannels + c] : 0;
}

// ---------------------------------------------------------------------- Aec

namespace {

// Sums of 16-bit squares in integers: exact as the doubles were, and they
// vectorise.
double power(const int16_t *x, size_t n)
{
    int64_t p = 0;
    // One square is at most 32768 * 32768 = 2^30, which fits an int; only the sum needs 64 bits.
    for (size_t i = 0; i < n; ++i)
        p += x[i] * x[i];
    return n ? static_cast<double>(p) / static_cast<double>(n) : 0.0;
}

}  // namespace

int Aec::init(const Config &cfg)
{
    release();
    m_cfg = cfg;
    m_nFrame = cfg.nRate * cfg.nAecFrameMs / 1000;
    m_nRefs = cfg.nAecReferences;
    // nAecDelay counts 10 ms steps; a byte's worth is the most it can say.
    m_nMaxDelay = 255 * cfg.nRate / 100;
    // The extra block lets run() write the newest block before it reads the most delayed one. At
    // 16 kHz with a block of 160 that is 40800 + 160 = 40960 sample frames. The calloc below makes
    // delays that reach back before the first block read silence.
    m_nRing = m_nMaxDelay + cfg.nBlock;
    m_nHead = 0;
    m_ring = static_cast<int16_t *>(std::calloc(static_cast<size_t>(m_nRing) * m_nRefs, sizeof(int16_t)));
    m_refOut = static_cast<int16_t *>(std::calloc(static_cast<size_t>(cfg.nBlock) * m_nRefs, sizeof(int16_t)));
    if (!m_ring || !m_refOut) {
        release();
        return -1;
    }
    m_bWebrtc = cfg.bWebrtc;
    m_bKalman = cfg.bKalman;
    const int filter = cfg.nRate * cfg.nAecFilterMs / 1000;
    // The Kalman engine wins if both flags are set, and run() tests them in the same order. With
    // either of them m_st stays null, so release() skips the Speex state.
    if (m_bKalman) {
        if (m_kalman.init(cfg.nRate, m_nFrame, filter, cfg.nMics, m_nRefs) != 0) {
            release();
            return -1;
        }
        return 0;
    }
    if (m_bWebrtc) {
        if (m_webrtc.init(cfg.nRate, cfg.nMics) != 0) {
            release();
            return -1;
        }
        return 0;
    }
    m_st = speex_echo_state_init_mc(m_nFrame, filter, cfg.nMics, m_nRefs);
    if (!m_st) {
        release();
        return -1;
    }
    int rate = cfg.nRate;
    speex_echo_ctl(m_st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    return 0;
}

void Aec::release()
{
    if (m_st)
        speex_echo_state_destroy(m_st);
    m_st = nullptr;
    m_webrtc.release();
    m_kalman.release();
    std::free(m_ring);
    std::free(m_refOut);
    m_ring = m_refOut = nullptr;
}

void Aec::run(const int16_t *mics, const int16_t *refs, int16_t *out, int delay_frames,
              EchoState *state)
{
    const int block = m_cfg.nBlock;
    const int in_refs = m_cfg.nRefChannels;
    // Into the delay line: both references, or their mean (what a mono
    // loudspeaker plays of a stereo stream).
    for (int n = 0; n < block; ++n) {
        int16_t *slot = m_ring + static_cast<size_t>((m_nHead + n) % m_nRing) * m_nRefs;
        const int16_t *r = refs + n * in_refs;
        if (m_nRefs == 1) {
            int sum = 0;
            for (int c = 0; c < in_refs; ++c)
                sum += r[c];
            // The division truncates towards zero: 5 and -2 give 1.
            slot[0] = static_cast<int16_t>(in_refs ? sum / in_refs : 0);
        } else {
            for (int c = 0; c < m_nRefs; ++c)
                slot[c] = c < in_refs ? r[c] : 0;
        }
    }
    const int d = std::clamp(delay_frames, 0, m_nMaxDelay);
    // Counts back from the first sample just written, so a delay of 0 reads this very block.
    // Adding m_nRing keeps the left side of % positive: head 0 and delay 480 in a ring of 40960
    // start at 40480. m_nHead may move on only after this.
    const int start = (m_nHead - d + m_nRing) % m_nRing;
    for (int n = 0; n < block; ++n)
        std::memcpy(m_refOut + n * m_nRefs, m_ring + static_cast<size_t>((start + n) % m_nRing) * m_nRefs,
                    sizeof(int16_t) * m_nRefs);
    m_nHead = (m_nHead + block) % m_nRing;

    const int mic_ch = m_cfg.nMics;
    // Only whole frames are cancelled; the block should be a multiple of m_nFrame, since a
    // remainder would leave the end of out unwritten.
    for (int f = 0; f + m_nFrame <= block; f += m_nFrame) {
        if (m_bKalman) {
            m_kalman.run(mics + f * mic_ch, m_refOut + f * m_nRefs, out + f * mic_ch);
            // This has to follow every single frame, because the filter's power spectra describe
            // only its last one.
            if (m_res)
                m_res->observe(m_kalman);
        } else if (m_bWebrtc)
            m_webrtc.run(mics + f * mic_ch, m_refOut + f * m_nRefs, out + f * mic_ch);
        else
            speex_echo_cancellation(m_st, mics + f * mic_ch, m_refOut + f * m_nRefs, out + f * mic_ch);
    }
    if (state) {
        // The reference is measured after the delay, as the engine heard it. The microphones are
        // read again here, after cancelling, so out must not share their buffer when state is
        // wanted.
        state->fRefPower = power(m_refOut, static_cast<size_t>(block) * m_nRefs);
        state->fMicPower = power(mics, static_cast<size_t>(block) * mic_ch);
        state->fOutPower = power(out, static_cast<size_t>(block) * mic_ch);
        int64_t removed = 0;
        for (int i = 0; i < block * mic_ch; ++i) {
            // A difference can reach 65535, whose square overflows 32 bits, hence the 64-bit d.
            const int64_t d = mics[i] - out[i];
            removed += d * d;
        }
        state->fRemovedPower = static_cast<double>(removed) / (static_cast<double>(block) * mic_ch);
    }
}

// --------------------------------------------------------------- Suppressor

int Suppressor::init(const Config &cfg, SpeexEchoState_ *echo)
{
    release();
    m_nFrame = cfg.nRate * cfg.nAecFrameMs / 1000;
    m_nBlock = cfg.nBlock;
    m_st = speex_preprocess_state_init(m_nFrame, cfg.nRate);
    if (!m_st)
        return -1;
    int on = 1, off = 0;
    speex_preprocess_ctl(m_st, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(m_st, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(m_st, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    // Residual echo: what the canceller left, attenuated while only the far
    // end talks and, less, while the near end talks too.
    int echo_alone = -cfg.nEchoSuppressDb, echo_active = -cfg.nEchoSuppressActiveDb;
    // Speex takes the attenuation as negative decibels, so a setting of 40 is passed as -40.
    speex_preprocess_ctl(m_st, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &echo_alone);
    speex_preprocess_ctl(m_st, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, &echo_active);
    if (echo)
        speex_preprocess_ctl(m_st, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    m_bVoice = false;
    return 0;
}

void Suppressor::release()
{
    if (m_st)
        speex_preprocess_state_destroy(m_st);
    m_st = nullptr;
}

int Suppressor::run(int16_t *x, int on_db, int off_db, double talk_db)
{
    int voiced = 0;
    for (int f = 0; f + m_nFrame <= m_nBlock; f += m_nFrame) {
        // Measured before Speex overwrites the frame, so the level is that of the unsuppressed
        // input. It is relative to a sample value of 1: a mean square of 1000000 gives 60 dB. A
        // frame of zeros gets minus infinity and fails any finite talk_db.
        const double p = power(x + f, static_cast<size_t>(m_nFrame));
        const double level = p > 0.0 ? 10.0 * std::log10(p) : -INFINITY;
        // The attenuation must be set before the frame is processed, while its speech probability
        // is known only afterwards, so the previous frame's decision is used.
        int suppress = -(m_bVoice ? on_db : off_db);
        speex_preprocess_ctl(m_st, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
        speex_preprocess_run(m_st, x + f);
        int prob = 0;
        speex_preprocess_ctl(m_st, SPEEX_PREPROCESS_GET_PROB, &prob);
        // Hysteresis keeps the attenuation from flickering within a word.
        const bool speechy = m_bVoice ? prob >= 30 : prob >= 60;
        // At sufficient level, probabilities of 70, 40 and 25 give voice, voice, no voice. A frame
        // below talk_db ends the voice whatever its probability, and the next one needs 60 again.
        m_bVoice = speechy && level >= talk_db;
        voiced += m_bVoice ? 1 : 0;
    }
    return voiced;
}

}  // namespace qv
