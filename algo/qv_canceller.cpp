/*
 * Cancels loudspeaker echo block by block: the shared stage passes the references through a delay
 * ring, hands microphones and delayed references to an engine frame by frame, then measures powers
 * and splits the interleaved result into one float row per microphone. The engines are thin
 * adapters behind virtual hooks: engine_frame runs for each frame of a block, then engine_publish
 * once. A successful init has to come before process or reset, because it sizes the ring and
 * creates the engine's state.
 */
#include "algo/qv_canceller.h"

#include <speex/speex_echo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "algo/qv_dsp.h"

namespace qv {

// ---------------------------------------------------------------- Canceller

int Canceller::init(const Config &cfg)
{
    const Config c = cfg.at_proc_rate();
    m_nBlock = c.nBlock;
    m_nFrame = c.aec_frame();
    m_nMics = c.nMics;
    m_nRefs = c.nAecReferences;
    m_nRefChannels = c.nRefChannels;
    m_nRate = c.nRate;
    // nAecDelay counts 10 ms steps; a byte's worth is the most it can say.
    m_nMaxDelay = 255 * c.nRate / 100;
    // One block longer than the longest delay, so that writing a block never overwrites the oldest
    // samples still to be read: at 16000 Hz with 320-frame blocks, 40800 + 320 = 41120.
    m_nRing = m_nMaxDelay + c.nBlock;
    const auto block = static_cast<size_t>(c.nBlock);
    // engine_init comes last because the engines read frame() and refs(), set above; a failed
    // allocation skips it.
    if (!m_ring.allocate(static_cast<size_t>(m_nRing) * m_nRefs) || !m_refOut.allocate(block * m_nRefs) ||
        !m_out.allocate(block * m_nMics) || engine_init(c) != 0)
        return -1;
    m_nHead = 0;
    return 0;
}

void Canceller::reset()
{
    m_ring.clear();
    m_nHead = 0;
    engine_reset();
}

// Into the delay line: both references, or their mean (what a mono
// loudspeaker plays of a stereo stream); out of it, the block delayed.
const int16_t *Canceller::delayed_refs(const int16_t *refs, int delay_frames)
{
    const int block = m_nBlock;
    const int in_refs = m_nRefChannels;
    for (int n = 0; n < block; ++n) {
        int16_t *slot = m_ring + static_cast<size_t>((m_nHead + n) % m_nRing) * m_nRefs;
        const int16_t *r = refs + n * in_refs;
        if (m_nRefs == 1) {
            int sum = 0;
            for (int c = 0; c < in_refs; ++c)
                sum += r[c];
            // The division truncates toward zero, so 3 and -4 give 0; with no input channels the
            // ring is fed silence.
            slot[0] = static_cast<int16_t>(in_refs ? sum / in_refs : 0);
        } else {
            for (int c = 0; c < m_nRefs; ++c)
                slot[c] = c < in_refs ? r[c] : 0;
        }
    }
    const int d = std::clamp(delay_frames, 0, m_nMaxDelay);
    // Adding the ring's length keeps the left side of % from going negative: head 100 and delay
    // 480 give 40740 in a ring of 41120. A delay of 0 reads the block just written, so the write
    // has to come first.
    const int start = (m_nHead - d + m_nRing) % m_nRing;
    for (int n = 0; n < block; ++n)
        std::memcpy(m_refOut + n * m_nRefs, m_ring + static_cast<size_t>((start + n) % m_nRing) * m_nRefs,
                    sizeof(int16_t) * m_nRefs);
    // The head moves only after the read, since the delay counts back from this block's first
    // frame.
    m_nHead = (m_nHead + block) % m_nRing;
    return m_refOut;
}

int Canceller::process(Block &b)
{
    // nAecDelay: the references' extra delay in 10 ms steps.
    const int delay = std::clamp(b.params.nAecDelay, 0, 255) * m_nRate / 100;
    const int16_t *refs = delayed_refs(b.refs, delay);
    for (int f = 0; f + m_nFrame <= m_nBlock; f += m_nFrame)
        engine_frame(b.mics + f * m_nMics, refs + f * m_nRefs, m_out + f * m_nMics);
    publish(b);
    engine_publish(b);
    return 0;
}

// The echo's powers over the block, and the cancelled microphones after
// their history.
void Canceller::publish(Block &b)
{
    const size_t samples = static_cast<size_t>(m_nBlock) * m_nMics;
    EchoState &s = b.echo;
    s.fRefPower = mean_square(m_refOut, static_cast<size_t>(m_nBlock) * m_nRefs);
    s.fMicPower = mean_square(b.mics, samples);
    s.fOutPower = mean_square(m_out, samples);
    int64_t removed = 0;
    for (size_t i = 0; i < samples; ++i) {
        // A difference can reach 65535, whose square no longer fits 32 bits, hence the 64-bit sum.
        const int64_t d = b.mics[i] - m_out[i];
        removed += d * d;
    }
    s.fRemovedPower = static_cast<double>(removed) / static_cast<double>(samples);
    for (int m = 0; m < m_nMics; ++m) {
        float *x = b.mic[m];
        // The history shifts before x is overwritten, because its newest samples are the previous
        // block still lying there. The two ranges overlap when the history is longer than a block,
        // so this must be memmove.
        std::memmove(x - b.nHistory, x - b.nHistory + m_nBlock, sizeof(float) * static_cast<size_t>(b.nHistory));
        for (int n = 0; n < m_nBlock; ++n)
            x[n] = m_out[n * m_nMics + m];
    }
}

// ---------------------------------------------------------- KalmanCanceller

int KalmanCanceller::engine_init(const Config &proc)
{
    const int filter = proc.nRate * proc.nAecFilterMs / 1000;
    if (m_kalman.init(proc.nRate, frame(), filter, proc.nMics, refs()) != 0)
        return -1;
    // The echo estimate's power is measured only when a suppressor reads it.
    m_bPublish = proc.echo_suppressor();
    m_kalman.set_echo_measured(m_bPublish);
    m_nFrames = proc.nBlock / frame();
    // One row per frame, 320 / 160 = 2 by default; the stride is read only after the filter's init
    // has succeeded.
    const size_t rows = static_cast<size_t>(m_nFrames) * m_kalman.stride();
    if (m_bPublish && !allocate_all(rows, m_err, m_mis, m_echo))
        return -1;
    return 0;
}

void KalmanCanceller::engine_reset()
{
    m_kalman.reset();
    m_nDone = 0;
}

void KalmanCanceller::engine_frame(const int16_t *mics, const int16_t *refs, int16_t *out)
{
    m_kalman.run(mics, refs, out);
    // Without a suppressor the rows were never allocated, and the count keeps a further frame from
    // writing past the last one.
    if (!m_bPublish || m_nDone >= m_nFrames)
        return;
    const size_t at = static_cast<size_t>(m_nDone++) * m_kalman.stride();
    const size_t bytes = sizeof(float) * static_cast<size_t>(m_kalman.bins());
    std::memcpy(m_err + at, m_kalman.err_power(), bytes);
    std::memcpy(m_mis + at, m_kalman.mis_power(), bytes);
    std::memcpy(m_echo + at, m_kalman.echo_power(), bytes);
}

void KalmanCanceller::engine_publish(Block &b)
{
    b.echoBins = EchoBins{};
    if (m_bPublish)
        b.echoBins = EchoBins{m_nDone, m_kalman.bins(), m_kalman.stride(), m_err, m_mis, m_echo};
    b.echoBins.bModelKnown = true;
    b.echoBins.bModelled = m_kalman.modelled();
    b.echoBins.bNoEchoPath = m_kalman.no_echo_path();
    // The next block fills from row 0 again; otherwise engine_frame would stop storing once the
    // rows were full.
    m_nDone = 0;
}

// ----------------------------------------------------------- SpeexCanceller

SpeexCanceller::~SpeexCanceller()
{
    if (m_st)
        speex_echo_state_destroy(m_st);
}

int SpeexCanceller::engine_init(const Config &proc)
{
    // A repeated init frees the earlier state first, so it does not leak.
    if (m_st)
        speex_echo_state_destroy(m_st);
    m_nMics = proc.nMics;
    m_st = speex_echo_state_init_mc(frame(), proc.nRate * proc.nAecFilterMs / 1000, proc.nMics, refs());
    if (!m_st)
        return -1;
    // speexdsp assumes 8000 Hz until told otherwise.
    int rate = proc.nRate;
    speex_echo_ctl(m_st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    return 0;
}

void SpeexCanceller::engine_reset()
{
    speex_echo_state_reset(m_st);
}

void SpeexCanceller::engine_frame(const int16_t *mics, const int16_t *refs, int16_t *out)
{
    speex_echo_cancellation(m_st, mics, refs, out);
}

void SpeexCanceller::engine_publish(Block &b)
{
    // The block only borrows this pointer: the state stays owned here and dies with the next init
    // or the destructor.
    b.speexEcho = m_st;
}

// ---------------------------------------------------------- WebrtcCanceller

int WebrtcCanceller::engine_init(const Config &proc)
{
    // Kept because engine_reset builds the processing again without a Config at hand.
    m_nRate = proc.nRate;
    m_nMics = proc.nMics;
    return m_webrtc.init(m_nRate, m_nMics);
}

void WebrtcCanceller::engine_reset()
{
    // webrtc's processing keeps no reset of its own: made again.
    m_webrtc.init(m_nRate, m_nMics);
}

void WebrtcCanceller::engine_frame(const int16_t *mics, const int16_t *refs, int16_t *out)
{
    m_webrtc.run(mics, refs, out);
}

}  // namespace qv
