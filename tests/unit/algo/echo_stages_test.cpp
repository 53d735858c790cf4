// The echo stages by themselves at 16 kHz (our canceller, the near-end
// detection, the residual-echo suppressor, the residual gate), driven
// through the block context as the pipeline drives them: a white-noise far
// end through a short echo path to four microphones, a background of its
// own, and the microphones' mean standing in for the beam.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "algo/qv_canceller.h"
#include "algo/qv_dsp.h"
#include "algo/qv_fft.h"
#include "algo/qv_gate.h"
#include "algo/qv_nearend.h"
#include "algo/qv_res.h"
#include "algo/qv_stage.h"

namespace {

constexpr int kRate = 16000;
constexpr int kBlock = 320;
constexpr int kMics = 4;
constexpr int kRefChannels = 2;
constexpr int kFrame = 160;  // the canceller's frame and the suppressor's hop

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
    // delay: samples the echo comes later than the loudspeaker plays.
    explicit Room(uint32_t seed, int delay = 0) : m_taps(kTaps + delay), m_rng(seed)
    {
        std::normal_distribution<double> g(0.0, 1.0);
        for (int m = 0; m < kMics; ++m) {
            std::vector<double> &h = m_path[static_cast<size_t>(m)];
            h.assign(static_cast<size_t>(m_taps), 0.0);
            double e = 0.0;
            for (int k = delay + 8 + 2 * m; k < m_taps; ++k) {
                h[static_cast<size_t>(k)] = g(m_rng) * std::exp(-4.0 * (k - delay) / kTaps);
                e += h[static_cast<size_t>(k)] * h[static_cast<size_t>(k)];
            }
            for (double &v : h)
                v *= 0.3 / std::sqrt(e);
        }
        m_hist.assign(static_cast<size_t>(m_taps), 0.0);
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
            m_head = (m_head + m_taps - 1) % m_taps;
            m_hist[static_cast<size_t>(m_head)] = x;
            m_quiet = x == 0 ? m_quiet + 1 : 0;
            for (int c = 0; c < kRefChannels; ++c)
                refs[static_cast<size_t>(n * kRefChannels + c)] = x;
            for (int m = 0; m < kMics; ++m) {
                double d = noise_rms > 0.0 ? noise_rms * g(m_rng) : 0.0;
                const std::vector<double> &h = m_path[static_cast<size_t>(m)];
                if (m_quiet < m_taps)
                    for (int k = 0; k < m_taps; ++k)
                        d += h[static_cast<size_t>(k)] * m_hist[static_cast<size_t>((m_head + k) % m_taps)];
                mics[static_cast<size_t>(n * kMics + m)] = qv::to_sample(static_cast<float>(d));
            }
        }
    }

private:
    static constexpr int kTaps = 128;  // 8 ms
    int m_taps;
    std::mt19937 m_rng;
    std::vector<double> m_path[kMics];
    std::vector<double> m_hist;  // the loudspeaker's last m_taps samples, a ring from m_head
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

// Our canceller as a stage, on echo paths inside its filter: the references
// delayed by nAecDelay x 10 ms before it meet the echo where it is; delayed
// past it, the echo comes before its reference and nothing can cancel it.
TEST(EchoStages, CancellerErleOnAnExactPathWithTheReferencesDelay)
{
    struct Case {
        const char *name;
        int echo_delay_ms, aec_delay;
        double least_db, most_db;
    };
    const Case cases[] = {{"no delay", 0, 0, 40.0, 1e9},
                          {"echo 30 ms late, references delayed 30 ms", 30, 3, 40.0, 1e9},
                          {"references delayed 30 ms past the echo", 0, 3, 0.0, 10.0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Room room(2, c.echo_delay_ms * kRate / 1000);
        qv::KalmanCanceller canceller;
        ASSERT_EQ(canceller.init(config()), 0);
        qv::Block b;
        b.params = qv::Params::defaults();
        b.params.nAecDelay = c.aec_delay;
        std::vector<float> mic[kMics];
        for (int m = 0; m < kMics; ++m) {
            mic[m].assign(kBlock, 0.0f);
            b.mic[m] = mic[m].data();
        }
        std::vector<int16_t> mics, refs;
        double in = 0.0, left = 0.0;
        constexpr int kBlocks = 3 * kRate / (2 * kBlock);
        for (int blk = 0; blk < kBlocks; ++blk) {
            room.next(mics, refs);
            b.mics = mics.data();
            b.refs = refs.data();
            ASSERT_EQ(canceller.process(b), 0);
            if (blk >= kBlocks * 3 / 4)
                for (int n = 0; n < kBlock; ++n) {
                    const double d = mics[static_cast<size_t>(n * kMics)], e = mic[0][static_cast<size_t>(n)];
                    in += d * d;
                    left += e * e;
                }
        }
        const double erle = 10.0 * std::log10(in / std::max(left, 1.0));
        printf("%s: ERLE %.1f dB\n", c.name, erle);
        EXPECT_GE(erle, c.least_db);
        EXPECT_LE(erle, c.most_db);
    }
}

// White noise of `rms` through a one-pole low-pass (a = 0: white), so that
// a background's octaves differ by several dB.
std::vector<int16_t> shaped_noise(size_t n, double rms, double a, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<double> y(n);
    double state = 0.0, p = 0.0;
    for (double &v : y) {
        state = a * state + g(rng);
        v = state;
        p += v * v;
    }
    const double scale = rms / std::sqrt(p / static_cast<double>(n));
    std::vector<int16_t> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = qv::to_sample(static_cast<float>(scale * y[i]));
    return x;
}

// Power per band (dB) of x over [from, to) samples: 20 ms square-root Hann
// frames, bands 100-500, 500-1500, 1500-3500 and 3500-7500 Hz.
constexpr int kBands = 4;
std::vector<double> band_db(const std::vector<int16_t> &x, size_t from, size_t to)
{
    static const double edges[kBands + 1] = {100.0, 500.0, 1500.0, 3500.0, 7500.0};
    qv::Stft stft;
    EXPECT_EQ(stft.init(2 * kFrame), 0);
    std::vector<double> p(kBands, 0.0);
    for (size_t i = from; i + kFrame <= to; i += kFrame) {
        stft.analyse(x.data() + i);
        const fftwf_complex *bins = stft.spectrum();
        for (int k = 0; k < stft.bins(); ++k) {
            const double hz = static_cast<double>(k) * kRate / (2 * kFrame);
            for (int j = 0; j < kBands; ++j)
                if (hz >= edges[j] && hz < edges[j + 1])
                    p[static_cast<size_t>(j)] += bins[k][0] * bins[k][0] + bins[k][1] * bins[k][1];
        }
    }
    for (double &v : p)
        v = 10.0 * std::log10(v + 1e-9);
    return p;
}

// A block for the suppressor and the gate alone: the voice, and our
// canceller's estimates per bin as the test sets them, from a canceller
// that models the echo and is sure of it, with the far end talking.
struct EstimatesBlock {
    static constexpr int kFrames = kBlock / kFrame, kBins = kFrame + 1;
    std::vector<float> err = std::vector<float>(kFrames * kBins), mis = err, echo = err;
    std::vector<int16_t> voice = std::vector<int16_t>(kBlock);
    qv::Block block;
    EstimatesBlock()
    {
        block.params = qv::Params::defaults();
        block.voice = voice.data();
        block.echo = qv::EchoState{1e6, 1.0, 0.0, 1.0};
        block.echoBins = qv::EchoBins{kFrames, kBins, kBins, err.data(), mis.data(), echo.data(), true, true, false};
    }
};

// The suppressor alone, fed the canceller's estimates of our own making: a
// background first, then a residual 30 dB above it whose estimate is a known
// share of what the canceller put out. The gain is 1 - 4 x that share while
// the far end talks alone, and no lower than the floor, where the background
// comes back as comfort noise; a near end standing well above the residual
// passes.
TEST(EchoStages, SuppressorGainOnAKnownResidual)
{
    struct Case {
        double share, gain_db, tolerance_db;
    };
    // 1/2: at the floor, what is left is the background, 29.5 dB below the
    // residual; 1/32: the near end is heard.
    const Case cases[] = {{1.0 / 8.0, -6.0, 1.0}, {1.0 / 5.0, -14.0, 1.0}, {0.5, -29.5, 2.0}, {1.0 / 32.0, 0.0, 0.5}};
    constexpr double kBackground = 10.0, kResidual = 300.0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.share);
        qv::EchoSuppressor res;
        ASSERT_EQ(res.init(config()), 0);
        EstimatesBlock eb;
        std::vector<float> &err = eb.err, &mis = eb.mis;
        std::vector<int16_t> &voice = eb.voice;
        qv::Block &b = eb.block;
        const std::vector<int16_t> quiet = shaped_noise(static_cast<size_t>(1.5 * kRate), kBackground, 0.0, 3);
        // A second of it, measured over its last half: a residual as steady
        // as this noise is taken for background once the tracker's minimum
        // has shown it for one to two seconds (an echo that comes and goes
        // with the far end's words never is).
        const std::vector<int16_t> loud = shaped_noise(static_cast<size_t>(1.0 * kRate), kResidual, 0.0, 4);
        double in = 0.0, out = 0.0;
        for (int phase = 0; phase < 2; ++phase) {
            const std::vector<int16_t> &x = phase == 0 ? quiet : loud;
            // The canceller's transforms: 160 samples in a frame of 320, so
            // a white noise's bin holds its power times 160.
            const auto p = static_cast<float>((phase == 0 ? kBackground : kResidual) *
                                              (phase == 0 ? kBackground : kResidual) * kFrame);
            std::fill(err.begin(), err.end(), p);
            std::fill(mis.begin(), mis.end(), phase == 0 ? 0.0f : static_cast<float>(c.share) * p);
            for (size_t at = 0; at + kBlock <= x.size(); at += kBlock) {
                std::copy_n(x.begin() + static_cast<long>(at), kBlock, voice.begin());
                ASSERT_EQ(res.process(b), 0);
                if (phase == 1 && at >= x.size() / 2)
                    for (int n = 0; n < kBlock; ++n) {
                        in += static_cast<double>(x[at + static_cast<size_t>(n)]) * x[at + static_cast<size_t>(n)];
                        out += static_cast<double>(voice[static_cast<size_t>(n)]) * voice[static_cast<size_t>(n)];
                    }
            }
        }
        const double gain_db = 10.0 * std::log10(out / in);
        printf("residual %.3f of the output: %.1f dB\n", c.share, gain_db);
        EXPECT_NEAR(gain_db, c.gain_db, c.tolerance_db);
    }
}

// Comfort noise follows the background in level and spectral shape: a
// background tilted by a low-pass for two seconds, then for a second
// something louder that the stage takes away (the suppressor: a residual it
// is told is all echo; the residual gate: blocks it closes on). What comes
// out over that second's last half is the background again, band by band.
TEST(EchoStages, ComfortNoiseHasTheBackgroundsLevelAndShape)
{
    struct Case {
        const char *name;
        bool gate;
        double louder_db;  // the second passage over the background
        double seconds;    // of the second passage
    };
    // The gate passes a tenth of what it closes on: only 10 dB louder, so
    // that the comfort noise is what shows.
    const Case cases[] = {{"residual-echo suppressor", false, 30.0, 1.0}, {"residual gate", true, 10.0, 1.0}};
    constexpr double kBackground = 30.0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qv::EchoSuppressor res;
        qv::ResidualGate gate;
        qv::Stage &stage = c.gate ? static_cast<qv::Stage &>(gate) : res;
        ASSERT_EQ(stage.init(config()), 0);
        EstimatesBlock eb;
        std::vector<float> &err = eb.err, &mis = eb.mis, &echo = eb.echo;
        std::vector<int16_t> &voice = eb.voice;
        qv::Block &b = eb.block;
        const std::vector<int16_t> background = shaped_noise(static_cast<size_t>(2.0 * kRate), kBackground, 0.9, 5);
        const double louder = kBackground * std::pow(10.0, c.louder_db / 20.0);
        const std::vector<int16_t> loud = shaped_noise(static_cast<size_t>(c.seconds * kRate), louder, c.gate ? 0.9 : 0.0, 6);
        std::vector<int16_t> out;
        for (int phase = 0; phase < 2; ++phase) {
            const std::vector<int16_t> &x = phase == 0 ? background : loud;
            // The gate stays open while the near end talks, and closes on
            // the far end alone; the suppressor is told the second passage
            // is ten times its own power in echo.
            b.bNearEnd = phase == 0;
            const auto p = static_cast<float>(louder * louder * kFrame);
            std::fill(err.begin(), err.end(), phase == 0 ? 0.0f : p);
            std::fill(mis.begin(), mis.end(), phase == 0 ? 0.0f : 10.0f * p);
            std::fill(echo.begin(), echo.end(), phase == 0 ? 0.0f : p);
            for (size_t at = 0; at + kBlock <= x.size(); at += kBlock) {
                std::copy_n(x.begin() + static_cast<long>(at), kBlock, voice.begin());
                ASSERT_EQ(stage.process(b), 0);
                if (phase == 1)
                    out.insert(out.end(), voice.begin(), voice.end());
            }
        }
        const std::vector<double> want = band_db(background, background.size() / 2, background.size());
        const size_t n = out.size();
        const std::vector<double> got = band_db(out, n / 2, n);
        for (int j = 0; j < kBands; ++j) {
            // Per frame, against the background's frames.
            const double frames_want = static_cast<double>(background.size() / 2 / kFrame);
            const double frames_got = static_cast<double>(n / 2 / kFrame);
            const double diff = got[static_cast<size_t>(j)] - want[static_cast<size_t>(j)] -
                                10.0 * std::log10(frames_got / frames_want);
            printf("%s, band %d: %+.1f dB against the background (background %.1f dB)\n", c.name, j, diff,
                   want[static_cast<size_t>(j)]);
            EXPECT_NEAR(diff, 0.0, 1.5) << "band " << j;
        }
    }
}

#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__)
// The processor's own record of subnormal numbers on this thread, with
// flush-to-zero off: x86's denormal-operand and underflow flags, aarch64's
// underflow flag (it has no flag for a subnormal operand unless it flushes).
class SubnormalFlags {
public:
    SubnormalFlags()
    {
#if defined(__aarch64__)
        asm volatile("mrs %0, fpcr" : "=r"(m_mode));
        asm volatile("msr fpcr, %0" : : "r"(m_mode & ~(uint64_t{1} << 24)));  // FZ off
#else
        m_mode = _mm_getcsr();
        _mm_setcsr(static_cast<unsigned int>(m_mode) & ~0x8040u);  // FZ and DAZ off
#endif
    }
    ~SubnormalFlags()
    {
#if defined(__aarch64__)
        asm volatile("msr fpcr, %0" : : "r"(m_mode));
#else
        _mm_setcsr(static_cast<unsigned int>(m_mode));
#endif
    }
    void clear()
    {
#if defined(__aarch64__)
        uint64_t sr;
        asm volatile("mrs %0, fpsr" : "=r"(sr));
        asm volatile("msr fpsr, %0" : : "r"(sr & ~kFlags));
#else
        _mm_setcsr(_mm_getcsr() & ~static_cast<unsigned int>(kFlags));
#endif
    }
    uint64_t seen() const
    {
#if defined(__aarch64__)
        uint64_t sr;
        asm volatile("mrs %0, fpsr" : "=r"(sr));
        return sr & kFlags;
#else
        return _mm_getcsr() & kFlags;
#endif
    }

private:
#if defined(__aarch64__)
    static constexpr uint64_t kFlags = 0x08;  // UFC
#else
    static constexpr uint64_t kFlags = 0x12;  // UE, DE
#endif
    uint64_t m_mode = 0;
};

// After a far end the canceller's and the suppressor's smoothed estimates
// decay once the room falls silent; none of them may creep through the
// subnormal numbers (each costs many times a normal float on a thread that
// does not flush them to zero, as the library's caller need not do). Checked
// by the processor itself: its subnormal flags stay clear over the last
// second of silence.
TEST(EchoStages, SilenceAfterAFarEndLeavesNoSubnormalState)
{
    SubnormalFlags flags;
    // A second of the room, played over and over for the far end's
    // passage; then digital silence. 25 s of it take the suppressor's
    // smoothed powers (0.95 a frame) some 90 decades down, past the least
    // normal float.
    Room room(1);
    constexpr int kBlocksPerS = kRate / kBlock;
    std::vector<std::vector<int16_t>> mics(kBlocksPerS), refs(kBlocksPerS);
    for (int b = 0; b < kBlocksPerS; ++b)
        room.next(mics[static_cast<size_t>(b)], refs[static_cast<size_t>(b)]);
    const std::vector<int16_t> quiet_mics(mics[0].size(), 0), quiet_refs(refs[0].size(), 0);
    EchoChain chain;
    for (int b = 0; b < 3 * kBlocksPerS; ++b)
        chain.run(mics[static_cast<size_t>(b % kBlocksPerS)], refs[static_cast<size_t>(b % kBlocksPerS)]);
    for (int b = 0; b < 25 * kBlocksPerS; ++b)
        chain.run(quiet_mics, quiet_refs);
    flags.clear();
    for (int b = 0; b < kBlocksPerS; ++b)
        chain.run(quiet_mics, quiet_refs);
    EXPECT_EQ(flags.seen(), 0u) << "a subnormal number was an operand or a result";
}
#endif

}  // namespace
