// The noise reduction stage alone, at 16 kHz: transparent with no
// attenuation allowed, stationary noise taken down to its floor, a tone well
// above the noise kept at its level and taken for voice.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "algo/qv_denoise.h"

namespace {

constexpr int kRate = 16000;
constexpr int kBlock = 320;
constexpr double kPi = 3.14159265358979323846;

qv::Config config()
{
    qv::Config c;
    c.nRate = kRate;
    c.nBlock = kBlock;
    return c;
}

struct Result {
    std::vector<int16_t> out;
    int voiced = 0;
};

Result process(const std::vector<int16_t> &in, int on_db, int off_db)
{
    qv::Denoiser nr;
    EXPECT_EQ(nr.init(config()), 0);
    Result r;
    r.out = in;
    for (size_t b = 0; b + kBlock <= r.out.size(); b += kBlock)
        r.voiced += nr.run(r.out.data() + b, {on_db, off_db, 32.0});
    return r;
}

std::vector<int16_t> noise(double rms, size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, rms);
    std::vector<int16_t> x(n);
    for (int16_t &v : x)
        v = static_cast<int16_t>(std::lrint(g(rng)));
    return x;
}

double power(const std::vector<int16_t> &x, size_t a, size_t b)
{
    double p = 0.0;
    for (size_t i = a; i < b; ++i)
        p += static_cast<double>(x[i]) * x[i];
    return p / static_cast<double>(b - a);
}

TEST(Denoiser, NoAttenuationAllowedPassesTheInputDelayed)
{
    const std::vector<int16_t> in = noise(1000.0, 20 * kBlock, 1);
    const Result r = process(in, 0, 0);
    qv::Denoiser nr;
    ASSERT_EQ(nr.init(config()), 0);
    const size_t delay = static_cast<size_t>(nr.latency());
    EXPECT_EQ(delay, 160u);
    int worst = 0;
    for (size_t i = delay; i < in.size(); ++i)
        worst = std::max(worst, std::abs(r.out[i] - in[i - delay]));
    EXPECT_LE(worst, 1);
}

// Stationary noise alone is taken down towards the floor of its moment (the
// attenuation allowed without voice, or with it where both are the same),
// never beyond it; the periodograms that look like speech keep it a few dB
// short of the deeper floors.
TEST(Denoiser, StationaryNoiseDownToTheFloor)
{
    struct Case {
        int on_db, off_db;
        double least_db, most_db;
    } cases[] = {{15, 9, 7.0, 9.5}, {15, 15, 9.5, 15.5}, {24, 24, 12.0, 24.5}};
    const std::vector<int16_t> in = noise(300.0, 200 * kBlock, 2);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.on_db);
        const Result r = process(in, c.on_db, c.off_db);
        const double down = 10.0 * std::log10(power(in, 50 * kBlock, in.size()) /
                                               power(r.out, 50 * kBlock, r.out.size()));
        EXPECT_GE(down, c.least_db);
        EXPECT_LE(down, c.most_db);
        EXPECT_EQ(r.voiced, 0);
    }
}

// A tone 25 dB over the noise, on for 300 ms and off for 200 (a steady tone
// is taken for noise, as a fan's hum): its level stays, it counts as voice.
TEST(Denoiser, ToneOverNoiseKeepsItsLevel)
{
    std::vector<int16_t> in = noise(100.0, 200 * kBlock, 3);
    const double amp = 100.0 * std::pow(10.0, 25.0 / 20.0) * std::sqrt(2.0);
    const double w = 2.0 * kPi * 1000.0 / kRate;
    std::vector<int16_t> tone(in.size(), 0);
    for (size_t i = 0; i < in.size(); ++i) {
        if (i % 8000 < 4800)
            tone[i] = static_cast<int16_t>(std::lrint(amp * std::sin(w * static_cast<double>(i))));
        in[i] = static_cast<int16_t>(in[i] + tone[i]);
    }
    const Result r = process(in, 15, 9);
    // The output against the tone a hop later, from 1 s on.
    const size_t a = 50 * kBlock, delay = 160;
    double xy = 0.0, yy = 0.0;
    for (size_t i = a; i < r.out.size(); ++i) {
        xy += static_cast<double>(r.out[i]) * tone[i - delay];
        yy += static_cast<double>(tone[i - delay]) * tone[i - delay];
    }
    EXPECT_NEAR(20.0 * std::log10(xy / yy), 0.0, 1.0);
    // 400 frames, 60 % of them with the tone, the hangover on top.
    EXPECT_GT(r.voiced, 200);
    EXPECT_LT(r.voiced, 400);
}

}  // namespace
