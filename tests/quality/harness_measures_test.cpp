// The quality harness's own measures on signals whose answer is known: the
// table's figures are only as good as these.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "tests/support/algo_scene.h"

namespace {

using namespace kt800test;

constexpr double kPi = 3.14159265358979323846;
constexpr int kRate = 48000;

std::vector<float> noise(size_t n, double rms, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, rms);
    std::vector<float> x(n);
    for (float &v : x)
        v = static_cast<float>(g(rng));
    return x;
}

// A tone whose gain moves at a frame rate shows lines at multiples of it: an
// amplitude modulation of depth m puts two lines of m / 2 beside the tone.
TEST(HarnessMeasures, SidebandsOfAModulatedTone)
{
    struct Row {
        double depth, rate_hz;
        double want_db;  // NAN: none above the noise
    } rows[] = {{0.1, 100.0, 20 * std::log10(0.05)}, {0.003, 100.0, 20 * std::log10(0.0015)},
                {0.05, 50.0, 20 * std::log10(0.025)}, {0.0, 100.0, NAN}};
    for (const Row &r : rows) {
        SCOPED_TRACE("depth " + std::to_string(r.depth) + " at " + std::to_string(r.rate_hz) + " Hz");
        std::vector<float> x = noise(4 * kRate, 10.0, 7);  // -84 dB against the tone in a line's width
        for (size_t i = 0; i < x.size(); ++i) {
            const double t = static_cast<double>(i) / kRate;
            x[i] += static_cast<float>(3000.0 * (1.0 + r.depth * std::cos(2 * kPi * r.rate_hz * t)) *
                                       std::sin(2 * kPi * 500.0 * t));
        }
        const Sidebands s = sidebands(x, 500.0, 1.0, 3.0);
        printf("line %.1f dB, beside it %.1f dB\n", s.line_db, s.floor_db);
        if (std::isnan(r.want_db)) {
            EXPECT_LT(s.line_db, -70.0);
            EXPECT_NEAR(s.line_db, s.floor_db, 10.0);
        } else {
            EXPECT_NEAR(s.line_db, r.want_db, 0.3);
            EXPECT_LT(s.floor_db, s.line_db - 20.0);
        }
    }
}

// Levels per window and band: a tone lies in its own octave at its power, a
// window of zeros is silent, and the band limit passes the voice band only.
TEST(HarnessMeasures, BandsWindowsAndTheVoiceBand)
{
    std::vector<float> x(10 * kWindow);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(1000.0 * std::sin(2 * kPi * 1000.0 * static_cast<double>(i) / kRate));
    const std::vector<BandPower> bands = window_bands(x);
    ASSERT_EQ(bands.size(), 10u);
    EXPECT_NEAR(db(bands[3][2]), db(1000.0 * 1000.0 / 2), 0.1);
    for (int b : {0, 1, 3, 4})
        EXPECT_LT(db(bands[3][static_cast<size_t>(b)]), db(bands[3][2]) - 40.0) << kOctaveHz[b];
    std::vector<int16_t> s(5 * kWindow, 1);
    std::fill(s.begin() + 2 * kWindow, s.begin() + 3 * kWindow, 0);
    const std::vector<bool> silent = silent_windows(s);
    EXPECT_EQ(silent, (std::vector<bool>{false, false, true, false, false}));
    // A window shifted by the lag no longer lines up with the zeros.
    EXPECT_EQ(silent_windows(s, 100), (std::vector<bool>{false, false, false, false}));
    for (double hz : {300.0, 4000.0, 7000.0, 9000.0, 15000.0}) {
        std::vector<int16_t> tone(2 * kRate);
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = static_cast<int16_t>(std::lrint(8000.0 * std::sin(2 * kPi * hz * static_cast<double>(i) / kRate)));
        const std::vector<int16_t> y = band_limited(tone, kVoiceHighHz);
        const double gain = db(power(y, 0.5, 1.5) / power(tone, 0.5, 1.5));
        if (hz <= 7000.0)
            EXPECT_NEAR(gain, 0.0, 0.05) << hz;
        else
            EXPECT_LT(gain, -60.0) << hz;
    }
}

// The library's delay is found from its output against the near end; the
// spectral distance ignores a level change and sees a change of shape.
TEST(HarnessMeasures, DelayAndSpectralDistance)
{
    Scene s;
    s.seconds = 3.0;
    s.rt60 = 0.0;
    s.talkers.push_back({90.0, -30.0, 3});
    const Signals sig = render(s);
    for (int lag : {0, 1234, 2000}) {
        Processed out;
        out.voice.assign(sig.near0.size(), 0);
        for (size_t i = static_cast<size_t>(lag); i < out.voice.size(); ++i)
            out.voice[i] = static_cast<int16_t>(std::lrint(0.7f * sig.near0[i - static_cast<size_t>(lag)]));
        EXPECT_EQ(output_delay(sig, out, 0.5, 3.0), lag);
    }
    const std::vector<float> &ref = sig.near0;
    std::vector<float> quieter(ref.size()), duller(ref.size());
    float state = 0.0f;
    for (size_t i = 0; i < ref.size(); ++i) {
        quieter[i] = 0.25f * ref[i];
        state += 0.2f * (ref[i] - state);  // a low-pass near 1.7 kHz
        duller[i] = state;
    }
    EXPECT_NEAR(log_spectral_distance(ref, ref, 0.5, 3.0), 0.0, 1e-6);
    EXPECT_NEAR(log_spectral_distance(quieter, ref, 0.5, 3.0), 0.0, 0.01);
    EXPECT_GT(log_spectral_distance(duller, ref, 0.5, 3.0), 3.0);
}

// A pair of renderings differs in the far end's sign alone: the echo and the
// references flip, near end and noise (diffuse fan and the microphones' own)
// stay sample for sample, so that half the outputs' difference is the echo.
TEST(HarnessMeasures, APairDiffersInTheFarEndsSignAlone)
{
    Scene s;
    s.seconds = 1.0;
    s.rt60 = 0.3;
    s.far_dbfs = -20.0;
    s.talkers.push_back({60.0, -30.0, 4});
    s.noise_dbfs = -50.0;
    s.walker_s = 1.0;
    const Signals plus = render(s);
    s.far_inverted = true;
    const Signals minus = render(s);
    double echo = 0.0;
    for (size_t i = 0; i < plus.echo0.size(); ++i) {
        // The components are differences of sums in floats: equal to their
        // rounding.
        const float tol = 1e-3f * (1.0f + std::fabs(plus.echo0[i]));
        ASSERT_NEAR(plus.near0[i], minus.near0[i], tol) << i;
        ASSERT_NEAR(plus.noise0[i], minus.noise0[i], tol) << i;
        ASSERT_NEAR(plus.echo0[i], -minus.echo0[i], tol) << i;
        echo += static_cast<double>(plus.echo0[i]) * plus.echo0[i];
    }
    EXPECT_GT(echo / static_cast<double>(plus.echo0.size()), 1e4);
    for (int b = 0; b < plus.blocks; ++b)
        for (size_t k = 0; k < 2 * kSceneBlock; ++k) {
            const size_t i = static_cast<size_t>(b) * 6720 + k;
            ASSERT_EQ(plus.areas[i], -minus.areas[i]) << "reference sample " << i;
        }
}

}  // namespace
