// The beam against the diffuse field and its stage, at 16 kHz on the
// KT800's array (four microphones 40 mm apart): a plane wave from the
// steering direction passes unchanged and one from elsewhere is weighed
// down; against a diffuse field the beam takes out more than the
// delay-and-sum beam, never amplifying what is uncorrelated between the
// microphones beyond its bound; it learns what the noise is made of; the
// stage with its suppressor takes noise alone down.
#include <gtest/gtest.h>

#include <fftw3.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "algo/qv_geometry.h"
#include "algo/qv_mvdr.h"
#include "algo/qv_res.h"

namespace {

constexpr int kRate = 16000;
constexpr int kBlock = 320;
constexpr int kFrame = 320;
constexpr int kBins = kFrame / 2 + 1;
constexpr int kMics = 4;

// The stage synthesising the voice itself: no residual-echo suppressor after
// it to hand its spectra to.
qv::Config config()
{
    qv::Config c;
    c.nRate = kRate;
    c.nBlock = kBlock;
    c.nProcRate = kRate;
    c.nEchoSuppressDb = c.nEchoSuppressActiveDb = 0;
    return c;
}

// The shipped chain: the stage's spectra and gains go on to our residual-echo
// suppressor, which synthesises the voice.
qv::Config handing_on()
{
    qv::Config c = config();
    const qv::Config shipped;
    c.nEchoSuppressDb = shipped.nEchoSuppressDb;
    c.nEchoSuppressActiveDb = shipped.nEchoSuppressActiveDb;
    return c;
}

double db(double x)
{
    return 10.0 * std::log10(x);
}

int bin_of(double hz)
{
    return static_cast<int>(std::lround(hz * kFrame / kRate));
}

// The mean over bins [lo, hi] of a per-bin power gain, in dB.
template <typename F>
double band_db(double lo_hz, double hi_hz, F gain)
{
    double sum = 0.0;
    int n = 0;
    for (int k = bin_of(lo_hz); k <= bin_of(hi_hz); ++k, ++n)
        sum += gain(k);
    return db(sum / n);
}

TEST(DiffuseBeam, PassesItsDirectionAndWeighsDownOthers)
{
    struct Case {
        double steer, source, lo_hz, hi_hz, most_db;
    } cases[] = {
        // A wave 60 degrees or more off the steering direction, where the
        // array's 12 cm are more than half a wavelength.
        {90.0, 30.0, 2000.0, 4000.0, -6.0},
        {90.0, 150.0, 2000.0, 4000.0, -6.0},
        {60.0, 120.0, 2000.0, 4000.0, -6.0},
        {30.0, 150.0, 1500.0, 4000.0, -6.0},
    };
    for (double wng : {-3.0, -15.0}) {
        qv::DiffuseBeam beam;
        ASSERT_EQ(beam.init(config(), kFrame, wng), 0);
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "white noise bound " << wng << " dB, steered to " << c.steer
                                            << ", wave from " << c.source);
            beam.steer(c.steer);
            for (int k = 0; k < kBins; ++k)
                ASSERT_NEAR(beam.plane_wave_gain(k, c.steer), 1.0, 1e-4) << "bin " << k;
            EXPECT_LE(band_db(c.lo_hz, c.hi_hz, [&](int k) { return beam.plane_wave_gain(k, c.source); }), c.most_db);
        }
    }
}

// Against the diffuse field the weights take out more than the
// delay-and-sum beam steered the same way, and never amplify what is
// uncorrelated between the microphones more than the bound allows.
TEST(DiffuseBeam, GainsAgainstTheDiffuseFieldWithinItsWhiteNoiseBound)
{
    const qv::Config c = config();
    struct Case {
        double wng_db, least_gain_db;  // over delay-and-sum, 300 Hz to 3.4 kHz
    } cases[] = {{-3.0, 0.5}, {-15.0, 1.5}};
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.wng_db);
        qv::DiffuseBeam beam;
        ASSERT_EQ(beam.init(c, kFrame, cs.wng_db), 0);
        beam.steer(70.0);
        const double bound = std::pow(10.0, -cs.wng_db / 10.0) * (1.0 + 1e-6);
        auto dsb_diffuse = [&](int k) {
            const double f = static_cast<double>(k) * kRate / kFrame;
            double sum = 0.0;
            for (int i = 0; i < kMics; ++i)
                for (int j = 0; j < kMics; ++j) {
                    const double x = 2.0 * qv::kPi * f * std::fabs(qv::mic_position_m(c, i) - qv::mic_position_m(c, j)) /
                                     c.fSoundSpeed;
                    const double steer = 2.0 * qv::kPi * k / kFrame *
                                         (qv::arrival_samples(c, i, 70.0) - qv::arrival_samples(c, j, 70.0));
                    sum += (std::fabs(x) < 1e-9 ? 1.0 : std::sin(x) / x) * std::cos(steer);
                }
            return sum / (kMics * kMics);
        };
        for (int k = 1; k < kBins; ++k) {
            // The bound is kept at every 10 degrees; 70 lies between.
            EXPECT_LE(beam.white_noise_gain(k), 1.2 * bound) << "bin " << k;
            EXPECT_LE(beam.diffuse_gain(k), dsb_diffuse(k) * 1.001) << "bin " << k;
        }
        const double gain = band_db(300.0, 3400.0, dsb_diffuse) - band_db(300.0, 3400.0, [&](int k) { return beam.diffuse_gain(k); });
        EXPECT_GE(gain, cs.least_gain_db);
    }
}

// Noise uncorrelated between the microphones (their own) turns the weights
// into the delay-and-sum beam's; diffuse noise leaves them superdirective.
TEST(DiffuseBeam, LearnsWhatTheNoiseIsMadeOf)
{
    const qv::Config c = config();
    std::mt19937 rng(5);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::vector<fftwf_complex> spectra(static_cast<size_t>(kMics) * kBins);
    const fftwf_complex *x[kMics];
    for (int m = 0; m < kMics; ++m)
        x[m] = spectra.data() + static_cast<size_t>(m) * kBins;
    const std::vector<float> weight(kBins, 1.0f);
    // Diffuse noise: each bin's four values mixed by the Cholesky factor of
    // the field's coherence there.
    auto diffuse_frame = [&] {
        for (int k = 0; k < kBins; ++k) {
            const double f = static_cast<double>(k) * kRate / kFrame;
            double g[kMics][kMics], l[kMics][kMics] = {};
            for (int i = 0; i < kMics; ++i)
                for (int j = 0; j < kMics; ++j) {
                    const double d = 2.0 * qv::kPi * f *
                                     std::fabs(qv::mic_position_m(c, i) - qv::mic_position_m(c, j)) / c.fSoundSpeed;
                    g[i][j] = (std::fabs(d) < 1e-9 ? 1.0 : std::sin(d) / d) + (i == j ? 1e-6 : 0.0);
                }
            for (int i = 0; i < kMics; ++i)
                for (int j = 0; j <= i; ++j) {
                    double s = g[i][j];
                    for (int p = 0; p < j; ++p)
                        s -= l[i][p] * l[j][p];
                    l[i][j] = i == j ? std::sqrt(std::max(s, 1e-12)) : s / l[j][j];
                }
            float zr[kMics], zi[kMics];
            for (int m = 0; m < kMics; ++m) {
                zr[m] = gauss(rng);
                zi[m] = gauss(rng);
            }
            for (int i = 0; i < kMics; ++i) {
                double re = 0.0, im = 0.0;
                for (int j = 0; j <= i; ++j) {
                    re += l[i][j] * zr[j];
                    im += l[i][j] * zi[j];
                }
                spectra[static_cast<size_t>(i) * kBins + k][0] = static_cast<float>(1000.0 * re);
                spectra[static_cast<size_t>(i) * kBins + k][1] = static_cast<float>(1000.0 * im);
            }
        }
    };
    auto white_frame = [&] {
        for (auto &v : spectra) {
            v[0] = 1000.0f * gauss(rng);
            v[1] = 1000.0f * gauss(rng);
        }
    };
    const int low = bin_of(500.0);
    qv::DiffuseBeam beam;
    ASSERT_EQ(beam.init(c, kFrame, -15.0), 0);
    const double superdirective = beam.white_noise_gain(low);
    for (int f = 0; f < 200; ++f) {
        white_frame();
        beam.learn(x, weight.data());
    }
    EXPECT_NEAR(beam.white_noise_gain(low), 1.0 / kMics, 0.02);
    for (int f = 0; f < 300; ++f) {
        diffuse_frame();
        beam.learn(x, weight.data());
    }
    // Superdirective again: far from the delay-and-sum beam's.
    const double learnt = beam.white_noise_gain(low);
    EXPECT_GT(learnt, 10.0 / kMics);
    EXPECT_LE(learnt, superdirective * 1.001);
    // Frames the suppressor takes for speech teach nothing.
    const std::vector<float> speech(kBins, 0.0f);
    for (int f = 0; f < 200; ++f) {
        white_frame();
        beam.learn(x, speech.data());
    }
    EXPECT_EQ(beam.white_noise_gain(low), learnt);
}

// The stage on blocks of four microphones (in time at 16 kHz): its voice.
// cfg: config(), the stage alone; handing_on(), the stage and the residual-
// echo suppressor (with no echo to take) after it.
std::vector<int16_t> run_stage(const std::vector<std::vector<float>> &mics, int on, int off,
                               const qv::Config &cfg = config())
{
    qv::SpatialNr stage;
    qv::EchoSuppressor res;
    EXPECT_EQ(stage.init(cfg), 0);
    const bool hand_on = cfg.echo_gains_in_beam();
    if (hand_on) {
        EXPECT_EQ(res.init(cfg), 0);
    }
    qv::Block b;
    b.params = qv::Params::defaults();
    b.params.nNROnVoice = on;
    b.params.nNROffVoice = off;
    std::vector<std::vector<float>> blocks(kMics, std::vector<float>(kBlock));
    std::vector<int16_t> voice(kBlock);
    for (int m = 0; m < kMics; ++m)
        b.mic[m] = blocks[static_cast<size_t>(m)].data();
    b.voice = voice.data();
    std::vector<int16_t> out;
    for (size_t at = 0; at + kBlock <= mics[0].size(); at += kBlock) {
        for (int m = 0; m < kMics; ++m)
            std::copy_n(mics[static_cast<size_t>(m)].begin() + static_cast<ptrdiff_t>(at), kBlock, blocks[static_cast<size_t>(m)].begin());
        EXPECT_EQ(stage.process(b), 0);
        if (hand_on) {
            EXPECT_EQ(res.process(b), 0);
        }
        out.insert(out.end(), voice.begin(), voice.end());
    }
    return out;
}

// Four microphones' signals of `seconds`: every source a white noise from
// its direction (cos uniform in -1..1: the diffuse field's directions),
// delayed exactly in the spectrum of the whole signal.
std::vector<std::vector<float>> field(const std::vector<double> &angles, double rms, double seconds, uint32_t seed)
{
    const qv::Config c = config();
    const int n = static_cast<int>(seconds * kRate);
    const int bins = n / 2 + 1;
    std::vector<std::vector<std::complex<double>>> spectra(kMics, std::vector<std::complex<double>>(static_cast<size_t>(bins)));
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    for (double theta : angles) {
        // Each microphone's delay as a phase advancing bin by bin.
        std::complex<double> step[kMics], phase[kMics];
        for (int m = 0; m < kMics; ++m) {
            step[m] = std::polar(1.0, -2.0 * qv::kPi * qv::arrival_samples(c, m, theta) / n);
            phase[m] = 1.0;
        }
        for (int k = 1; k < bins - 1; ++k) {
            const std::complex<double> s(gauss(rng), gauss(rng));
            for (int m = 0; m < kMics; ++m) {
                phase[m] *= step[m];
                spectra[static_cast<size_t>(m)][static_cast<size_t>(k)] += s * phase[m];
            }
        }
    }
    std::vector<std::vector<float>> out(kMics, std::vector<float>(static_cast<size_t>(n)));
    std::vector<float> time(static_cast<size_t>(n));
    std::vector<fftwf_complex> freq(static_cast<size_t>(bins));
    fftwf_plan plan = fftwf_plan_dft_c2r_1d(n, freq.data(), time.data(), FFTW_ESTIMATE);
    for (int m = 0; m < kMics; ++m) {
        for (int k = 0; k < bins; ++k) {
            freq[static_cast<size_t>(k)][0] = static_cast<float>(spectra[static_cast<size_t>(m)][static_cast<size_t>(k)].real());
            freq[static_cast<size_t>(k)][1] = static_cast<float>(spectra[static_cast<size_t>(m)][static_cast<size_t>(k)].imag());
        }
        fftwf_execute(plan);
        double p = 0.0;
        for (float v : time)
            p += v * v;
        const double scale = rms / std::sqrt(p / n);
        for (int i = 0; i < n; ++i)
            out[static_cast<size_t>(m)][static_cast<size_t>(i)] = static_cast<float>(time[static_cast<size_t>(i)] * scale);
    }
    fftwf_destroy_plan(plan);
    return out;
}

template <typename T>
double power(const std::vector<T> &x, size_t from)
{
    double p = 0.0;
    for (size_t i = from; i < x.size(); ++i)
        p += static_cast<double>(x[i]) * x[i];
    return p / static_cast<double>(x.size() - from);
}

// A talker from the initial steering direction (broadside) comes out as it
// went in, one hop later; without its suppressor the stage is the beam alone.
// The residual-echo suppressor that synthesises the stage's spectra, with no
// echo to take, adds neither delay nor change.
TEST(SpatialNr, PassesTheSteeringDirectionOneHopLater)
{
    const auto mics = field({90.0}, 1000.0, 2.0, 1);
    for (const bool hand_on : {false, true}) {
        SCOPED_TRACE(hand_on ? "the residual-echo suppressor synthesising" : "the stage alone");
        const qv::Config cfg = hand_on ? handing_on() : config();
        const std::vector<int16_t> out = run_stage(mics, 0, 0, cfg);
        qv::SpatialNr stage;
        qv::EchoSuppressor res;
        ASSERT_EQ(stage.init(cfg), 0);
        ASSERT_EQ(res.init(cfg), 0);
        const size_t hop = static_cast<size_t>(stage.latency() + (hand_on ? res.latency() : 0));
        EXPECT_EQ(hop, 160u);
        double err = 0.0, ref = 0.0;
        for (size_t i = kRate / 2; i < out.size(); ++i) {
            const double d = out[i] - mics[0][i - hop];
            err += d * d;
            ref += static_cast<double>(mics[0][i - hop]) * mics[0][i - hop];
        }
        EXPECT_LT(db(err / ref), -40.0);
    }
}

// Noise alone, diffuse or the microphones' own: through the beam alone the
// diffuse noise comes out lower than through the delay-and-sum beam (the
// mean of the microphones, steered broadside); the suppressor at the default
// depth (20 dB while voice is present, 12 dB otherwise, and noise alone is
// no voice) takes it further, towards that floor and never beyond, whichever
// stage synthesises the voice.
TEST(SpatialNr, TakesNoiseDown)
{
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> cosine(-1.0, 1.0);
    std::vector<double> angles;
    for (int s = 0; s < 64; ++s)
        angles.push_back(std::acos(cosine(rng)) * 180.0 / qv::kPi);
    constexpr double kSeconds = 4.0;
    const auto diffuse = field(angles, 1000.0, kSeconds, 2);
    std::normal_distribution<float> gauss(0.0f, 1000.0f);
    std::vector<std::vector<float>> own(kMics, std::vector<float>(static_cast<size_t>(kSeconds * kRate)));
    for (auto &m : own)
        for (float &v : m)
            v = gauss(rng);
    const size_t from = 3 * kRate / 2;
    // dB down at the output against microphone 0.
    auto down = [&](const std::vector<std::vector<float>> &mics, const std::vector<int16_t> &out) {
        return db(power(mics[0], from) / power(out, from));
    };
    std::vector<float> dsb(diffuse[0].size());
    for (size_t i = 0; i < dsb.size(); ++i)
        dsb[i] = (diffuse[0][i] + diffuse[1][i] + diffuse[2][i] + diffuse[3][i]) / 4.0f;
    const double diffuse_beam = down(diffuse, run_stage(diffuse, 0, 0));
    EXPECT_GE(diffuse_beam - db(power(diffuse[0], from) / power(dsb, from)), 0.3);
    // Uncorrelated noise leaves the beam as the delay-and-sum beam's, 6 dB down.
    const double own_beam = down(own, run_stage(own, 0, 0));
    EXPECT_NEAR(own_beam, 6.0, 0.5);
    struct Case {
        const char *name;
        const std::vector<std::vector<float>> &mics;
        double beam;
    } cases[] = {{"diffuse", diffuse, diffuse_beam}, {"the microphones' own", own, own_beam}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const double nr = down(c.mics, run_stage(c.mics, 5, 3)) - c.beam;
        EXPECT_GE(nr, 9.0);
        EXPECT_LE(nr, 12.3);
        // Its gains reach the voice as well where the residual-echo
        // suppressor synthesises it.
        EXPECT_NEAR(down(c.mics, run_stage(c.mics, 5, 3, handing_on())) - c.beam, nr, 0.3);
    }
}

}  // namespace
