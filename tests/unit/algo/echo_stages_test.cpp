// The echo stages by themselves at 16 kHz (our canceller, the near-end
// detection, the residual-echo suppressor, the residual gate), driven
// through the block context as the pipeline drives them: a white-noise far
// end through a short echo path to four microphones, a background of its
// own, and the microphones' mean standing in for the beam.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "algo/qv_canceller.h"
#include "algo/qv_dsp.h"
#include "algo/qv_nearend.h"
#include "algo/qv_res.h"
#include "algo/qv_stage.h"

namespace {

constexpr int kRate = 16000;
constexpr int kBlock = 320;
constexpr int kMics = 4;
constexpr int kRefChannels = 2;

qv::Config config()
{
    qv::Config c;
    c.nRate = kRate;
    c.nBlock = kBlock;
    c.nProcRate = kRate;
    return c;
}

// The room: what the loudspeaker plays (white noise at far_rms while
// `far` is on), its echo at each microphone through a decaying response of
// gain 0.3, and independent white noise of noise_rms on each microphone.
class Room {
public:
    explicit Room(uint32_t seed) : m_rng(seed)
    {
        std::normal_distribution<double> g(0.0, 1.0);
        for (int m = 0; m < kMics; ++m) {
            std::vector<double> &h = m_path[static_cast<size_t>(m)];
            h.assign(kTaps, 0.0);
            double e = 0.0;
            for (int k = 8 + 2 * m; k < kTaps; ++k) {
                h[static_cast<size_t>(k)] = g(m_rng) * std::exp(-4.0 * k / kTaps);
                e += h[static_cast<size_t>(k)] * h[static_cast<size_t>(k)];
            }
            for (double &v : h)
                v *= 0.3 / std::sqrt(e);
        }
        m_hist.assign(kTaps, 0.0);
    }

    double far_rms = 3000.0;
    double noise_rms = 0.0;
    bool far = true;

    // One block of interleaved microphones and references.
    void next(std::vector<int16_t> &mics, std::vector<int16_t> &refs)
    {
        std::normal_distribution<double> g(0.0, 1.0);
        mics.resize(static_cast<size_t>(kBlock) * kMics);
        refs.resize(static_cast<size_t>(kBlock) * kRefChannels);
        for (int n = 0; n < kBlock; ++n) {
            const auto x = static_cast<int16_t>(far ? std::lrint(std::clamp(far_rms * g(m_rng), -32767.0, 32767.0)) : 0);
            m_head = (m_head + kTaps - 1) % kTaps;
            m_hist[static_cast<size_t>(m_head)] = x;
            m_quiet = x == 0 ? m_quiet + 1 : 0;
            for (int c = 0; c < kRefChannels; ++c)
                refs[static_cast<size_t>(n * kRefChannels + c)] = x;
            for (int m = 0; m < kMics; ++m) {
                double d = noise_rms > 0.0 ? noise_rms * g(m_rng) : 0.0;
                const std::vector<double> &h = m_path[static_cast<size_t>(m)];
                if (m_quiet < kTaps)
                    for (int k = 0; k < kTaps; ++k)
                        d += h[static_cast<size_t>(k)] * m_hist[static_cast<size_t>((m_head + k) % kTaps)];
                mics[static_cast<size_t>(n * kMics + m)] = qv::to_sample(static_cast<float>(d));
            }
        }
    }

private:
    static constexpr int kTaps = 128;  // 8 ms
    std::mt19937 m_rng;
    std::vector<double> m_path[kMics];
    std::vector<double> m_hist;  // the loudspeaker's last kTaps samples, a ring from m_head
    int m_head = 0;
    int m_quiet = 0;             // samples since it last played anything
};

// Our canceller, the near-end detection and the suppressor in a row, with a
// block context of their own.
class EchoChain {
public:
    EchoChain()
    {
        const qv::Config c = config();
        EXPECT_EQ(m_canceller.init(c), 0);
        EXPECT_EQ(m_nearEnd.init(c), 0);
        EXPECT_EQ(m_suppressor.init(c), 0);
        for (int m = 0; m < kMics; ++m) {
            m_mic[m].assign(kBlock, 0.0f);
            m_block.mic[m] = m_mic[m].data();
        }
        m_voice.assign(kBlock, 0);
        m_block.voice = m_voice.data();
        m_block.params = qv::Params::defaults();
    }

    // One block through the three stages; the voice out.
    const std::vector<int16_t> &run(const std::vector<int16_t> &mics, const std::vector<int16_t> &refs)
    {
        m_block.mics = mics.data();
        m_block.refs = refs.data();
        EXPECT_EQ(m_canceller.process(m_block), 0);
        EXPECT_EQ(m_nearEnd.process(m_block), 0);
        for (int n = 0; n < kBlock; ++n) {
            float sum = 0.0f;
            for (int m = 0; m < kMics; ++m)
                sum += m_mic[m][static_cast<size_t>(n)];
            m_voice[static_cast<size_t>(n)] = qv::to_sample(sum / kMics);
        }
        EXPECT_EQ(m_suppressor.process(m_block), 0);
        return m_voice;
    }

private:
    qv::KalmanCanceller m_canceller;
    qv::NearEnd m_nearEnd;
    qv::EchoSuppressor m_suppressor;
    qv::Block m_block;
    std::vector<float> m_mic[kMics];
    std::vector<int16_t> m_voice;
};

#if defined(__x86_64__) || defined(__i386__)
// After a long far end the canceller's and the suppressor's smoothed
// estimates decay once the room falls silent; none of them may creep
// through the subnormal numbers (each costs many times a normal float on a
// thread that does not flush them to zero, as the library's caller need not
// do). Checked by the processor itself: the denormal-operand and underflow
// flags stay clear over the last second of silence.
TEST(EchoStages, SilenceAfterAFarEndLeavesNoSubnormalState)
{
    const unsigned int mode = _mm_getcsr();
    _mm_setcsr(mode & ~0x8040u);  // neither flush-to-zero nor denormals-are-zero
    Room room(1);
    EchoChain chain;
    std::vector<int16_t> mics, refs;
    constexpr int kBlocksPerS = kRate / kBlock;
    for (int b = 0; b < 30 * kBlocksPerS; ++b) {
        room.next(mics, refs);
        chain.run(mics, refs);
    }
    room.far = false;
    for (int b = 0; b < 29 * kBlocksPerS; ++b) {
        room.next(mics, refs);
        chain.run(mics, refs);
    }
    constexpr unsigned int kDenormal = 0x0002, kUnderflow = 0x0010;
    _mm_setcsr(_mm_getcsr() & ~(kDenormal | kUnderflow));
    for (int b = 0; b < kBlocksPerS; ++b) {
        room.next(mics, refs);
        chain.run(mics, refs);
    }
    const unsigned int flags = _mm_getcsr() & (kDenormal | kUnderflow);
    _mm_setcsr(mode);
    EXPECT_EQ(flags & kDenormal, 0u) << "a subnormal number was an operand";
    EXPECT_EQ(flags & kUnderflow, 0u) << "a result fell into the subnormal range";
}
#endif

}  // namespace
