// The converters between the application's 48 kHz and the processing rate,
// alone: the filter each factor designs, and the stages on the application's
// block layout, tone by tone: flat across the band on every channel, each
// microphone on its own, nothing folded onto the band, images gone on the way
// up, the delay the stages report, and every processing rate there and back.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "algo/qv_dsp.h"
#include "algo/qv_polyphase.h"
#include "algo/qv_resample.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kIoRate = 48000;
constexpr int kIoBlock = 960;
constexpr int kMics = 4;
constexpr int kRefs = 2;
constexpr double kAmp = 16000.0;

double db(double ratio) { return 20.0 * std::log10(std::max(ratio, 1e-12)); }

// h's gain at freq (a fraction of its rate), dB.
double gain_db(const std::vector<double> &h, double freq)
{
    std::complex<double> s = 0.0;
    for (size_t k = 0; k < h.size(); ++k)
        s += std::polar(h[k], -2.0 * kPi * freq * static_cast<double>(k));
    return db(std::abs(s));
}

qv::Config config(int proc_rate)
{
    qv::Config c;
    c.nProcRate = proc_rate;
    return c;
}

// A sine of `amp` at f Hz, sample n of a stream at `rate`.
double sine(double amp, double f, long n, int rate) { return amp * std::sin(2.0 * kPi * f * n / rate); }

struct Fit {
    double amp;       // of the tone at f
    double delay;     // behind the input's sine, in samples, from the phase (within one period)
    double residual;  // rms of everything else
};

// Least squares sine and cosine at f over x (sample 0 is sample `first` of
// the stream).
Fit fit(const std::vector<double> &x, double f, int rate, long first)
{
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0, yy = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double w = 2.0 * kPi * f * static_cast<double>(first + static_cast<long>(i)) / rate;
        const double s = std::sin(w), c = std::cos(w);
        ss += s * s, cc += c * c, sc += s * c, ys += x[i] * s, yc += x[i] * c, yy += x[i] * x[i];
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    Fit r{};
    r.amp = std::hypot(a, b);
    double phase = -std::atan2(b, a);  // a sin(w) + b cos(w) = amp sin(w - phase)
    if (phase < 0.0)
        phase += 2.0 * kPi;
    r.delay = phase / (2.0 * kPi * f) * rate;
    r.residual = std::sqrt(std::max(yy - (a * ys + b * yc), 0.0) / static_cast<double>(x.size()));
    return r;
}

// The way down, block by block: per microphone and reference a tone (Hz, 0
// for silence); what each channel of the block's mics and refs carried from
// the fifth block on (the filters' start is over by then).
struct Down {
    std::vector<std::vector<double>> mics, refs;
    int rate = 0, latency = 0;
};

Down down(int proc_rate, const double (&mic_hz)[kMics], const double (&ref_hz)[kRefs], int blocks = 24)
{
    qv::Downsampler stage;
    EXPECT_EQ(stage.init(config(proc_rate)), 0);
    const int out = kIoBlock * proc_rate / kIoRate;
    Down d;
    d.rate = proc_rate;
    d.latency = stage.latency();
    d.mics.resize(kMics);
    d.refs.resize(kRefs);
    std::vector<int16_t> area(static_cast<size_t>(kIoBlock) * (kRefs + kMics + 1));
    qv::Block b;
    b.params = qv::Params::defaults();
    b.in = area.data();
    for (int k = 0; k < blocks; ++k) {
        for (int n = 0; n < kIoBlock; ++n) {
            const long t = static_cast<long>(k) * kIoBlock + n;
            for (int r = 0; r < kRefs; ++r)
                area[kRefs * n + r] = static_cast<int16_t>(std::lrint(sine(kAmp, ref_hz[r], t, kIoRate)));
            for (int m = 0; m < kMics; ++m)
                area[kRefs * kIoBlock + kMics * n + m] =
                    static_cast<int16_t>(std::lrint(sine(kAmp, mic_hz[m], t, kIoRate)));
        }
        EXPECT_EQ(stage.process(b), 0);
        if (k < 4)
            continue;
        for (int n = 0; n < out; ++n) {
            for (int m = 0; m < kMics; ++m)
                d.mics[m].push_back(b.mics[kMics * n + m]);
            for (int r = 0; r < kRefs; ++r)
                d.refs[r].push_back(b.refs[kRefs * n + r]);
        }
    }
    return d;
}

long first_sample(const Down &d) { return 4L * kIoBlock * d.rate / kIoRate; }

TEST(RateFilter, EveryFactorMeetsItsBands)
{
    // The library's two filters at every factor the processing rates make.
    for (int factor : {2, 3, 6})
        for (int per_phase : {44, 48}) {
            SCOPED_TRACE(::testing::Message() << "factor " << factor << ", " << per_phase << " taps a phase");
            std::vector<double> h(static_cast<size_t>(per_phase) * factor);
            ASSERT_EQ(qv::design_rate_filter(factor, per_phase, 1000.0, h.data()), 0);
            // Against the lower rate: the core of the voice, the band, the stop band.
            const double lower = 1.0 / factor;
            double lo4 = 1e9, hi4 = -1e9, lo7 = 1e9, hi7 = -1e9, stop = -1e9;
            for (double f = 0.0; f <= 7.0 / 16.0; f += 1.0 / 1600.0) {
                const double g = gain_db(h, f * lower);
                lo7 = std::min(lo7, g), hi7 = std::max(hi7, g);
                if (f <= 4.0 / 16.0)
                    lo4 = std::min(lo4, g), hi4 = std::max(hi4, g);
            }
            for (double f = 17.0 / 32.0; f <= factor / 2.0; f += 1.0 / 1600.0)
                stop = std::max(stop, gain_db(h, f * lower));
            EXPECT_LT(hi4 - lo4, 0.02);
            EXPECT_LT(hi7 - lo7, 0.15);
            EXPECT_LT(stop, -100.0);
            // Minimum phase: the delay of a linear-phase filter of that length
            // would be half its length.
            EXPECT_LT(qv::group_delay(h.data(), static_cast<int>(h.size()), 0.0), 0.1 * h.size());
        }
}

TEST(RateFilter, RefusesWhatItCannotServe)
{
    std::vector<double> h(64);
    qv::LowpassTarget even;
    even.taps = 64, even.pass = 0.2, even.stop = 0.25;
    qv::LowpassTarget crossed = even;
    crossed.taps = 63, crossed.pass = 0.3;
    EXPECT_EQ(qv::design_lowpass(even, h.data()), -1);
    EXPECT_EQ(qv::design_lowpass(crossed, h.data()), -1);
    qv::Decimator three_channels;
    EXPECT_EQ(three_channels.init(3, 2, 960, h.data(), 64), -1);
    qv::Decimator ragged_block;
    EXPECT_EQ(ragged_block.init(4, 3, 961, h.data(), 64), -1);
}

// Rounding four at a time gives what to_sample gives each sample: ties to
// even, saturation at both ends, and the tail past the last whole four.
TEST(RateFilter, RoundsFourAtATimeAsEachSampleRounds)
{
    const std::vector<float> in = {0.5f,     1.5f,      2.5f,     -0.5f,     -1.5f,     -2.5f,    0.49999997f,
                                   32766.5f, 32767.4f,  32767.6f, 40000.0f,  -32767.5f, -32768.4f, -32768.6f,
                                   -1e9f,    1e9f,      -0.0f,    12345.67f, -4321.5f};
    std::vector<int16_t> out(in.size());
    qv::round_to_samples(in.data(), static_cast<int>(in.size()), out.data());
    for (size_t i = 0; i < in.size(); ++i)
        EXPECT_EQ(out[i], qv::to_sample(in[i])) << in[i];
}

// Each microphone carries a tone of its own: it comes out at its level and
// the delay the stage reports, on its own channel only.
TEST(Downsampler, EachMicrophoneKeepsItsToneFlatAndOnTime)
{
    const double sets[][kMics] = {{100.0, 1000.0, 3100.0, 6900.0}, {6000.0, 250.0, 4400.0, 2000.0}};
    for (const auto &hz : sets) {
        const Down d = down(16000, hz, {0.0, 0.0});
        for (int m = 0; m < kMics; ++m) {
            SCOPED_TRACE(::testing::Message() << "microphone " << m << ", " << hz[m] << " Hz");
            const Fit own = fit(d.mics[m], hz[m], d.rate, first_sample(d));
            EXPECT_NEAR(db(own.amp / kAmp), 0.0, 0.15);
            EXPECT_LT(db(own.residual / kAmp), -85.0);  // a glitch at the blocks' edges would show here
            if (hz[m] <= 250.0) {  // a period longer than any delay
                EXPECT_NEAR(own.delay, d.latency, 1.0);
            }
            for (int o = 0; o < kMics; ++o) {
                if (o != m) {
                    EXPECT_LT(db(fit(d.mics[o], hz[m], d.rate, first_sample(d)).amp / kAmp), -90.0) << "on " << o;
                }
            }
        }
    }
}

// Tones that would fold onto the band, the highest from the transition band
// onto its top half kilohertz; on microphones and references alike.
TEST(Downsampler, NothingFoldsOntoTheBand)
{
    for (double hz : {8600.0, 9000.0, 12000.0, 16000.0, 20500.0, 23900.0}) {
        SCOPED_TRACE(hz);
        const Down d = down(16000, {hz, hz, hz, hz}, {hz, hz});
        for (const auto &x : {d.mics[0], d.mics[3], d.refs[0]}) {
            double p = 0.0;
            for (double v : x)
                p += v * v;
            EXPECT_LT(db(std::sqrt(p / static_cast<double>(x.size())) / kAmp), -85.0);
        }
    }
}

// With the canceller against the references' mean, both channels carry that
// mean, each reference at half its level.
TEST(Downsampler, ReferencesBecomeTheirMeanOnBothChannels)
{
    const Down d = down(16000, {0.0, 0.0, 0.0, 0.0}, {500.0, 2500.0});
    EXPECT_EQ(d.refs[0], d.refs[1]);
    for (double hz : {500.0, 2500.0})
        EXPECT_NEAR(db(fit(d.refs[0], hz, d.rate, first_sample(d)).amp / kAmp), db(0.5), 0.15) << hz;
}

// The voice up to 48 kHz: flat, and nothing beside the tone (its images above
// 8 kHz, or a glitch at the blocks' edges).
TEST(Upsampler, ToneComesUpFlatWithoutImages)
{
    qv::Upsampler stage;
    ASSERT_EQ(stage.init(config(16000)), 0);
    for (double hz : {150.0, 1000.0, 3300.0, 6800.0}) {
        SCOPED_TRACE(hz);
        stage.reset();
        std::vector<int16_t> voice(320), out(kIoBlock);
        qv::Block b;
        b.params = qv::Params::defaults();
        b.voice = voice.data();
        b.out = out.data();
        std::vector<double> y;
        for (int k = 0; k < 16; ++k) {
            for (int n = 0; n < 320; ++n)
                voice[n] = static_cast<int16_t>(std::lrint(sine(kAmp, hz, k * 320L + n, 16000)));
            ASSERT_EQ(stage.process(b), 0);
            if (k >= 4)
                y.insert(y.end(), out.begin(), out.end());
        }
        const Fit t = fit(y, hz, kIoRate, 4L * kIoBlock);
        EXPECT_NEAR(db(t.amp / kAmp), 0.0, 0.15);
        EXPECT_LT(db(t.residual / kAmp), -90.0);
        if (hz < 250.0) {
            EXPECT_NEAR(t.delay / 3.0, stage.latency(), 1.0);
        }
    }
}

// Every processing rate the configuration allows, down and back up through
// microphone 0: a tone in the band at unity after the delay the two report,
// one above the band gone.
TEST(Resampling, EveryProcessingRateThereAndBack)
{
    for (int rate : {8000, 16000, 24000, 48000}) {
        SCOPED_TRACE(rate);
        qv::Downsampler down_stage;
        qv::Upsampler up_stage;
        ASSERT_EQ(down_stage.init(config(rate)), 0);
        ASSERT_EQ(up_stage.init(config(rate)), 0);
        const int out = kIoBlock * rate / kIoRate;
        const int latency = (down_stage.latency() + up_stage.latency()) * (kIoRate / rate);
        for (double hz : {200.0, rate * 0.6}) {
            if (hz >= kIoRate / 2)
                continue;
            std::vector<int16_t> area(static_cast<size_t>(kIoBlock) * (kRefs + kMics + 1)), voice(out),
                result(kIoBlock);
            qv::Block b;
            b.params = qv::Params::defaults();
            b.in = area.data();
            b.voice = voice.data();
            b.out = result.data();
            std::vector<double> y;
            for (int k = 0; k < 12; ++k) {
                for (int n = 0; n < kIoBlock; ++n)
                    area[kRefs * kIoBlock + kMics * n] =
                        static_cast<int16_t>(std::lrint(sine(kAmp, hz, k * kIoBlock + n, kIoRate)));
                ASSERT_EQ(down_stage.process(b), 0);
                for (int n = 0; n < out; ++n)
                    voice[n] = b.mics[kMics * n];
                ASSERT_EQ(up_stage.process(b), 0);
                if (k >= 4)
                    y.insert(y.end(), result.begin(), result.end());
            }
            const Fit t = fit(y, hz, kIoRate, 4L * kIoBlock);
            if (hz < rate / 2) {
                EXPECT_NEAR(db(t.amp / kAmp), 0.0, 0.15);
                // The phase tells the delay within one period of the tone.
                EXPECT_NEAR(std::remainder(t.delay - latency, kIoRate / hz), 0.0, 1.5 * kIoRate / rate);
            } else {
                EXPECT_LT(db(t.amp / kAmp), -90.0) << hz;
            }
        }
    }
}

}  // namespace
