// The direction finder and its tracker alone, at 16 kHz on the shipped array
// (four microphones, 40 mm): plane-wave talkers from several directions and
// two at once, and the tracker's confirmation, hold and drop on sequences of
// peaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "algo/qv_doa.h"
#include "algo/qv_geometry.h"

namespace {

constexpr int kRate = 16000;
constexpr int kBlock = 320;
constexpr int kMics = 4;
// nDoaGain 35: the response's memory is eight blocks.
constexpr float kAlpha = 1.0f - 1.0f / 8.0f;

qv::Config config()
{
    qv::Config c;
    c.nRate = kRate;
    c.nProcRate = kRate;
    c.nBlock = kBlock;
    return c;
}

// Far-field talkers on the array: each a sum of tones from 200 Hz to 7 kHz
// evaluated exactly at every microphone's arrival time, talking in words
// (12 blocks of sound, 4 of silence, 5 ms ramps) as speech brings onsets;
// independent noise on each microphone.
class Field {
public:
    void add(double theta_deg, double rms, uint32_t seed)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> freq(200.0, 7000.0), phase(0.0, 2.0 * qv::kPi);
        constexpr int kTones = 48;
        const qv::Config c = config();
        for (int i = 0; i < kTones; ++i) {
            Tone t;
            t.amp = rms * std::sqrt(2.0 / kTones);
            const double w = 2.0 * qv::kPi * freq(rng) / kRate, ph = phase(rng);
            t.step = std::polar(1.0, w);
            for (int m = 0; m < kMics; ++m)
                t.z[m] = std::polar(1.0, ph - w * qv::arrival_samples(c, m, theta_deg));
            tones_.push_back(t);
        }
    }
    void set_noise(double rms) { noise_ = rms; }

    // The next block of every microphone, appended to its history of one
    // analysis frame (two blocks), newest last.
    void next(std::vector<float> (&frames)[kMics])
    {
        std::normal_distribution<double> gauss(0.0, 1.0);
        for (int m = 0; m < kMics; ++m) {
            frames[m].resize(2 * kBlock);
            std::copy(frames[m].begin() + kBlock, frames[m].end(), frames[m].begin());
        }
        for (int n = 0; n < kBlock; ++n) {
            const double env = envelope(sample_++);
            for (int m = 0; m < kMics; ++m) {
                double v = noise_ * gauss(rng_);
                for (Tone &t : tones_) {
                    v += env * t.amp * t.z[m].imag();
                    t.z[m] *= t.step;
                }
                frames[m][kBlock + n] = static_cast<float>(v);
            }
        }
    }

private:
    static double envelope(int64_t sample)
    {
        constexpr int64_t kPeriod = 16 * kBlock, kOn = 12 * kBlock;
        constexpr double kRamp = 80.0;
        const int64_t pos = sample % kPeriod;
        if (pos >= kOn)
            return 0.0;
        const double edge = std::fmin(static_cast<double>(pos), static_cast<double>(kOn - 1 - pos));
        return edge >= kRamp ? 1.0 : 0.5 - 0.5 * std::cos(qv::kPi * edge / kRamp);
    }

    struct Tone {
        double amp = 0.0;
        std::complex<double> step;
        std::complex<double> z[kMics];
    };
    std::vector<Tone> tones_;
    double noise_ = 0.0;
    std::mt19937 rng_{7};
    int64_t sample_ = 0;
};

struct Finding {
    qv::Sources picks{};     // the smoothed response's peaks after the last block
    int measured = 0;        // frames with enough new sound
    double directness = -1;  // the most any measured frame stood out of a diffuse field
};

Finding find(Field &field, int blocks)
{
    qv::Doa doa;
    EXPECT_EQ(doa.init(config()), 0);
    std::vector<float> frames[kMics];
    Finding f;
    for (int b = 0; b < blocks; ++b) {
        field.next(frames);
        const float *p[kMics];
        for (int m = 0; m < kMics; ++m)
            p[m] = frames[m].data();
        doa.analyse(p);
        if (doa.measure(kAlpha)) {
            ++f.measured;
            f.directness = std::fmax(f.directness, doa.directness());
        }
    }
    doa.pick(&f.picks);
    return f;
}

// A talker 20 dB above the microphones' own noise: the strongest peak within
// a degree and a half of him from end-fire to end-fire, and his onsets stand
// far out of what a diffuse field reads.
TEST(DirectionFinder, OnePlaneWaveFromSeveralDirections)
{
    double worst = 0.0;
    for (double theta : {20.0, 37.5, 60.0, 90.0, 104.2, 128.6, 145.0, 160.0}) {
        SCOPED_TRACE(theta);
        Field field;
        field.add(theta, 1000.0, 100 + static_cast<uint32_t>(theta));
        field.set_noise(100.0);
        const Finding f = find(field, 40);
        ASSERT_GE(f.picks.nCount, 1);
        EXPECT_NEAR(f.picks.fAngle[0], theta, 1.5);
        EXPECT_GT(f.picks.fLevel[0], 0.3);
        EXPECT_GT(f.directness, 0.8);
        worst = std::fmax(worst, std::fabs(f.picks.fAngle[0] - theta));
    }
    printf("largest error of one plane wave, 20 to 160 degrees: %.2f\n", worst);
}

// Two talkers at once, 85 degrees apart, the second 3 dB down: both peaks,
// each within three degrees, the louder first.
TEST(DirectionFinder, TwoPlaneWavesApart)
{
    Field field;
    field.add(40.0, 1000.0, 11);
    field.add(125.0, 700.0, 12);
    field.set_noise(30.0);
    const Finding f = find(field, 40);
    ASSERT_GE(f.picks.nCount, 2);
    EXPECT_NEAR(f.picks.fAngle[0], 40.0, 3.0);
    EXPECT_NEAR(f.picks.fAngle[1], 125.0, 3.0);
    EXPECT_GT(f.picks.fLevel[1], 0.1);
}

// Independent noise on each microphone is no source: no frame of it, not
// even the first ones after power-on that are all new, stands out of the
// diffuse field the way a talker's onset does.
TEST(DirectionFinder, IndependentNoiseNamesNothing)
{
    Field field;
    field.set_noise(300.0);
    const Finding f = find(field, 100);
    EXPECT_GT(f.measured, 0);
    EXPECT_LT(f.directness, 0.2);
}

// The tracker on sequences of peaks, one update a measured frame: what it
// reports after each.
struct Step {
    std::vector<double> peaks;     // this frame's peaks, strongest first (level 0.3)
    std::vector<double> reported;  // what must be on the report after it
};

struct Sequence {
    const char *what;
    std::vector<Step> steps;
};

const Sequence kSequences[] = {
    {"a peak is reported from its second frame",
     {{{60}, {}}, {{60}, {60}}, {{60}, {60}}}},
    {"a followed source moves halfway to its new peak",
     {{{60}, {}}, {{60}, {60}}, {{68}, {64}}, {{68}, {66}}}},
    {"a peak more than 10 degrees away is another source",
     {{{60}, {}}, {{60}, {60}}, {{75}, {60}}, {{75}, {60, 75}}}},
    {"held through six frames without its peak, off the report at the seventh",
     {{{60}, {}}, {{60}, {60}}, {{}, {60}}, {{}, {60}}, {{}, {60}}, {{}, {60}}, {{}, {60}}, {{}, {60}},
      {{}, {}}, {{60}, {60}}}},
    {"dropped after twelve: its peak is then a new candidate",
     {{{60}, {}}, {{60}, {60}}, {{}, {60}}, {{}, {60}}, {{}, {60}}, {{}, {60}}, {{}, {60}}, {{}, {60}},
      {{}, {}}, {{}, {}}, {{}, {}}, {{}, {}}, {{}, {}}, {{}, {}}, {{}, {}}, {{60}, {}}, {{60}, {60}}}},
    {"two talkers taking turns at the strongest peak both stay",
     {{{50, 120}, {}}, {{50, 120}, {50, 120}}, {{50}, {50, 120}}, {{120}, {50, 120}}, {{50}, {50, 120}},
      {{120}, {50, 120}}, {{50}, {50, 120}}, {{120}, {50, 120}}}},
};

TEST(Tracker, ConfirmationHoldAndDrop)
{
    for (const Sequence &seq : kSequences) {
        SCOPED_TRACE(seq.what);
        qv::Tracker tracker;
        tracker.reset();
        for (size_t i = 0; i < seq.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step &step = seq.steps[i];
            qv::Sources picks{};
            for (double a : step.peaks) {
                picks.fAngle[picks.nCount] = a;
                picks.fLevel[picks.nCount] = 0.3;
                ++picks.nCount;
            }
            qv::Sources out{};
            tracker.update(picks, qv::kMaxSources, &out);
            ASSERT_EQ(out.nCount, static_cast<int>(step.reported.size()));
            std::vector<double> got(out.fAngle, out.fAngle + out.nCount);
            std::sort(got.begin(), got.end());
            for (size_t k = 0; k < got.size(); ++k)
                EXPECT_NEAR(got[k], step.reported[k], 0.01);
        }
    }
}

// Two talkers at once, the weaker the strongest direction of only some
// frames: once he has shown in many, he stays on the report through as many
// frames of the other alone as he showed in, four for each beyond the
// second, up to thirty; one who showed in two frames only through six.
TEST(Tracker, ATalkerWhoShowedOftenIsKeptWhileAnotherTakesTheFrames)
{
    for (int shown : {2, 5, 8, 12}) {
        SCOPED_TRACE(shown);
        qv::Tracker tracker;
        tracker.reset();
        qv::Sources out{};
        auto frame = [&](std::vector<double> peaks) {
            qv::Sources picks{};
            for (double a : peaks) {
                picks.fAngle[picks.nCount] = a;
                picks.fLevel[picks.nCount] = 0.3;
                ++picks.nCount;
            }
            tracker.update(picks, qv::kMaxSources, &out);
            for (int i = 0; i < out.nCount; ++i)
                if (std::fabs(out.fAngle[i] - 60.0) < 1.0)
                    return true;
            return false;
        };
        for (int i = 0; i < shown; ++i)
            frame({100, 60});
        const int kept = std::min(6 + 4 * (shown - 2), 30);
        int held = 0;
        while (frame({100}) && held < 100)
            ++held;
        EXPECT_EQ(held, kept);
    }
}

}  // namespace
