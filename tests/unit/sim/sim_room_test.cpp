// The room around the array, as the capture card hw:3,0 delivers it.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <numeric>

#include "sim/audio/sim_audio.h"
#include "sim/audio/sources.h"
#include "tests/support/sim_sound.h"
#include "tests/unit/sim/pcm_helpers.h"

namespace sa = sim::audio;
using kt800test::channel;
using kt800test::Pcm;

namespace {

constexpr double kPi = 3.14159265358979323846;

std::vector<int16_t> capture(size_t frames)
{
    Pcm mic("hw:3,0", SND_PCM_STREAM_CAPTURE, 8, 48000, 960);
    EXPECT_EQ(mic.error(), 0);
    return mic.error() == 0 ? mic.read(frames) : std::vector<int16_t>{};
}

// The delay of b behind a in samples, from the peak of their cross
// correlation over the band below 0.45 fs (where a fractional delay can be
// exact), interpolated 64 times finer in the frequency domain and then
// parabolically.
double delay_of(const std::vector<int16_t> &a, const std::vector<int16_t> &b)
{
    const int n = static_cast<int>(a.size());
    const int up = 64, m = n * up;
    std::vector<float> ta(a.begin(), a.end()), tb(b.begin(), b.end());
    // A Hann window keeps the ends, where the two differ, out of the estimate.
    for (int i = 0; i < n; ++i) {
        float w = static_cast<float>(0.5 - 0.5 * std::cos(2 * kPi * i / n));
        ta[static_cast<size_t>(i)] *= w;
        tb[static_cast<size_t>(i)] *= w;
    }
    std::vector<std::complex<float>> fa(n / 2 + 1), fb(n / 2 + 1), cross(m / 2 + 1);
    auto fwd = [&](std::vector<float> &in, std::vector<std::complex<float>> &out) {
        fftwf_plan p = fftwf_plan_dft_r2c_1d(n, in.data(), reinterpret_cast<fftwf_complex *>(out.data()),
                                             FFTW_ESTIMATE);
        fftwf_execute(p);
        fftwf_destroy_plan(p);
    };
    fwd(ta, fa);
    fwd(tb, fb);
    for (int k = 0; k < n * 45 / 100; ++k)
        cross[static_cast<size_t>(k)] = fb[static_cast<size_t>(k)] * std::conj(fa[static_cast<size_t>(k)]);
    std::vector<float> corr(static_cast<size_t>(m));
    fftwf_plan p = fftwf_plan_dft_c2r_1d(m, reinterpret_cast<fftwf_complex *>(cross.data()), corr.data(),
                                         FFTW_ESTIMATE);
    fftwf_execute(p);
    fftwf_destroy_plan(p);
    // Delays within +-64 samples.
    int best = 0;
    float peak = -1e30f;
    for (int lag = -64 * up; lag <= 64 * up; ++lag) {
        float v = corr[static_cast<size_t>((lag + m) % m)];
        if (v > peak) {
            peak = v;
            best = lag;
        }
    }
    auto at = [&](int lag) { return corr[static_cast<size_t>(((lag % m) + m) % m)]; };
    float l = at(best - 1), c = peak, r = at(best + 1);
    double frac = 0.5 * (l - r) / (l - 2 * c + r);
    return (best + frac) / up;
}

double rms(const std::vector<int16_t> &v)
{
    double sum = 0;
    for (int16_t s : v)
        sum += static_cast<double>(s) * s;
    return std::sqrt(sum / static_cast<double>(v.size()));
}

}  // namespace

TEST(SimRoom, TalkerReachesEachMicrophoneWhenTheGeometrySays)
{
    kt800test::SimSound sound(4.0);
    struct Row {
        double angle, spacing_mm;
    } rows[] = {{90, 40}, {0, 40}, {30, 40}, {120, 40}, {180, 40}, {60, 80}};
    for (const auto &r : rows) {
        SCOPED_TRACE("angle " + std::to_string(r.angle) + " spacing " + std::to_string(r.spacing_mm));
        sa::room_reset();
        sa::room_set_rir("none");
        sa::room_set_geometry({4, r.spacing_mm, 343.0});
        sa::room_add_talker("noise:4000", r.angle);
        auto frames = capture(16384);
        ASSERT_FALSE(frames.empty());
        auto mic0 = channel(frames, 8, 0);
        for (int m = 1; m < 4; ++m) {
            // Microphone m sits (m - 1.5) spacings along the axis; a plane wave
            // from theta reaches it at -x cos(theta) / c.
            double x0 = -1.5 * r.spacing_mm / 1000, xm = (m - 1.5) * r.spacing_mm / 1000;
            double want = -(xm - x0) * std::cos(r.angle * kPi / 180) / 343.0 * 48000;
            EXPECT_NEAR(delay_of(mic0, channel(frames, 8, static_cast<unsigned>(m))), want, 0.002) << "mic " << m;
        }
    }
}

TEST(SimRoom, SpeakerLoopsBackSampleForSampleAndEchoesThroughTheResponse)
{
    kt800test::SimSound sound(2.0);
    // One tap per microphone: m gets half the speaker, 5 + 3m samples late.
    std::vector<float> rir(64 * 4, 0.0f);
    for (int m = 0; m < 4; ++m)
        rir[static_cast<size_t>((5 + 3 * m) * 4 + m)] = 0.5f;
    std::string path = sound.root().dir() + "/rir.wav";
    kt800test::write_wav(path, 4, 48000, rir);
    sa::room_set_rir(path);
    sa::room_set_geometry({4, 40.0, 343.0});  // a loaded response stays as given

    std::vector<int16_t> played(4800 * 2);
    uint32_t seed = 7;
    for (auto &v : played) {
        seed = seed * 1664525 + 1013904223;
        v = static_cast<int16_t>(static_cast<int32_t>(seed >> 16) - 32768) / 4;
    }
    Pcm mic("hw:3,0", SND_PCM_STREAM_CAPTURE, 8, 48000, 960);
    ASSERT_EQ(snd_pcm_start(mic.get()), 0);
    {
        Pcm spk("plug:playback", SND_PCM_STREAM_PLAYBACK, 2, 48000);
        ASSERT_TRUE(spk.write(played));
        snd_pcm_drain(spk.get());
    }
    auto frames = mic.read(14400);
    ASSERT_FALSE(frames.empty());
    auto l = channel(frames, 8, 4), r = channel(frames, 8, 5);
    long at = kt800test::find_run(l, channel(played, 2, 0));
    ASSERT_GE(at, 0) << "the left feed is not on channel 4";
    EXPECT_EQ(std::vector<int16_t>(r.begin() + at, r.begin() + at + 4800), channel(played, 2, 1));
    for (int m = 0; m < 4; ++m) {
        auto mic_m = channel(frames, 8, static_cast<unsigned>(m));
        int worst = 0;
        for (int i = 0; i < 4800; ++i) {
            double want = 0.25 * (played[static_cast<size_t>(2 * i)] + played[static_cast<size_t>(2 * i + 1)]);
            int got = mic_m[static_cast<size_t>(at + 5 + 3 * m + i)];
            worst = std::max(worst, std::abs(got - static_cast<int>(std::lround(want))));
        }
        EXPECT_LE(worst, 1) << "mic " << m;
    }
}

TEST(SimRoom, LineInAuxiliaryAndChannelsOfTheirOwn)
{
    kt800test::SimSound sound(4.0);
    // A short ramp, looped.
    std::vector<float> ramp(100);
    for (int i = 0; i < 100; ++i)
        ramp[static_cast<size_t>(i)] = static_cast<float>(i * 100) / 32768.0f;
    std::string wav = sound.root().dir() + "/ramp.wav";
    kt800test::write_wav(wav, 1, 48000, ramp);
    sa::room_set_line_in(wav);
    sa::room_set_aux("dc:-77");
    sa::room_set_channel(2, "dc:1000");
    sa::room_set_channel(5, "dc:9");  // over the speaker feed
    sa::room_add_talker("dc:321", 45);
    auto frames = capture(4800);
    ASSERT_FALSE(frames.empty());
    auto line = channel(frames, 8, 6);
    for (size_t i = 1; i < line.size(); ++i)
        ASSERT_EQ((line[i] - line[i - 1] + 10000) % 10000, 100) << i;  // the ramp, looped
    struct Row {
        unsigned ch;
        int16_t value;
    } rows[] = {{0, 321}, {1, 321}, {2, 1000}, {3, 321}, {4, 0}, {5, 9}, {7, -77}};
    for (const auto &r : rows) {
        auto c = channel(frames, 8, r.ch);
        // A constant comes through the fractional delays unchanged.
        EXPECT_EQ(std::count(c.begin() + 200, c.end(), r.value), static_cast<long>(c.size() - 200)) << "ch " << r.ch;
    }
}

TEST(SimRoom, NoiseAtTheLevelAsked)
{
    kt800test::SimSound sound(4.0);
    for (double db : {-40.0, -60.0}) {
        SCOPED_TRACE(db);
        sa::room_set_noise(db);
        auto frames = capture(24000);
        ASSERT_FALSE(frames.empty());
        double want = 32768.0 * std::pow(10.0, db / 20.0);
        std::vector<std::vector<int16_t>> mics;
        for (unsigned m = 0; m < 4; ++m) {
            mics.push_back(channel(frames, 8, m));
            EXPECT_NEAR(20 * std::log10(rms(mics.back()) / want), 0.0, 0.3) << "mic " << m;
        }
        // Independent on each microphone.
        double dot = 0;
        for (size_t i = 0; i < mics[0].size(); ++i)
            dot += static_cast<double>(mics[0][i]) * mics[1][i];
        EXPECT_LT(std::fabs(dot / mics[0].size()) / (rms(mics[0]) * rms(mics[1])), 0.05);
        EXPECT_EQ(rms(channel(frames, 8, 6)), 0.0);
    }
    EXPECT_THROW(sa::room_set_noise(3.0), std::invalid_argument);
}

TEST(SimRoom, SyntheticRoomEchoesTheSpeaker)
{
    kt800test::SimSound sound(4.0);
    sa::room_set_rir("");
    Pcm mic("hw:3,0", SND_PCM_STREAM_CAPTURE, 8, 48000, 960);
    ASSERT_EQ(snd_pcm_start(mic.get()), 0);
    {
        Pcm spk("playback", SND_PCM_STREAM_PLAYBACK, 2, 48000);
        std::vector<int16_t> click(4800 * 2, 0);
        click[0] = click[1] = 20000;
        ASSERT_TRUE(spk.write(click));
        snd_pcm_drain(spk.get());
    }
    auto frames = mic.read(9600);
    ASSERT_FALSE(frames.empty());
    auto feed = channel(frames, 8, 4);
    long at = std::find(feed.begin(), feed.end(), 20000) - feed.begin();
    ASSERT_LT(at, 4800);
    for (unsigned m = 0; m < 4; ++m) {
        auto h = channel(frames, 8, m);
        // The direct path: the loudspeaker is 6 to 8.5 cm from the microphones.
        auto peak = std::max_element(h.begin() + at, h.begin() + at + 200,
                                     [](int16_t a, int16_t b) { return std::abs(a) < std::abs(b); });
        long lag = peak - (h.begin() + at);
        EXPECT_GE(lag, 7) << "mic " << m;
        EXPECT_LE(lag, 13) << "mic " << m;
        EXPECT_GT(std::abs(*peak), 2000);
        // Reflections follow, then the tail dies away.
        double early = rms(std::vector<int16_t>(h.begin() + at + 20, h.begin() + at + 1000));
        double late = rms(std::vector<int16_t>(h.begin() + at + 4000, h.begin() + at + 4800));
        EXPECT_GT(early, 20.0);
        EXPECT_LT(late, early / 10);
    }
}

TEST(SimRoom, SourcesAndTheirErrors)
{
    using sim::audio::detail::make_source;
    struct Row {
        const char *desc;
        double rms;
    } good[] = {{"tone:1000", 8000 / std::sqrt(2.0)}, {"tone:440:100", 100 / std::sqrt(2.0)},
                {"noise", 3000},  {"noise:50", 50}, {"speech", 3000}, {"speech:1000", 1000},
                {"dc:-5", 5},     {"silence", 0}};
    for (const auto &r : good) {
        SCOPED_TRACE(r.desc);
        auto src = make_source(r.desc);
        std::vector<float> v(10 * 48000);
        src->render(0, v.data(), v.size());
        double sum = 0;
        for (float x : v)
            sum += static_cast<double>(x) * x;
        EXPECT_NEAR(std::sqrt(sum / static_cast<double>(v.size())), r.rms, r.rms * 0.05 + 1e-9);
    }
    auto click = make_source("click:123");
    std::vector<float> v(48000);
    click->render(0, v.data(), v.size());
    EXPECT_EQ(std::count(v.begin(), v.end(), 123.0f), 2);  // every 500 ms
    for (const char *bad : {"tone", "tone:abc", "tone:0", "tone:30000", "tone:1:2:3", "dc", "noise:1:2",
                            "/no/such/file.wav"})
        EXPECT_ANY_THROW(make_source(bad)) << bad;

    kt800test::BoardRoot root;
    std::string cd = root.dir() + "/cd.wav";
    kt800test::write_wav(cd, 1, 44100, std::vector<float>(441, 0.1f));
    try {
        make_source(cd);
        ADD_FAILURE() << "a 44100 Hz file was taken";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("resample"), std::string::npos) << e.what();
    }
    EXPECT_THROW(sa::room_add_talker("tone:1000"), std::invalid_argument);    // no angle
    EXPECT_THROW(sa::room_add_talker("tone:1000:200"), std::invalid_argument);  // beyond 180
    EXPECT_THROW(sa::room_set_channel(8, "dc:1"), std::invalid_argument);
}

TEST(SimRoom, GeometryFromTheAlgorithmConfiguration)
{
    kt800test::BoardRoot root;
    std::string cfg = root.dir() + "/array.cfg";
    kt800test::write_file(cfg, "array = { type = \"linear\"; mics = 4; spacing_mm = 35.5; sound_speed = 340.0; };\n"
                               "audio = { rate = 48000; block = 960; ref_channels = 2; };\n");
    auto g = sa::read_array_config(cfg);
    EXPECT_EQ(g.mics, 4);
    EXPECT_DOUBLE_EQ(g.spacing_mm, 35.5);
    EXPECT_DOUBLE_EQ(g.sound_speed, 340.0);
    kt800test::write_file(cfg, "array = { spacing_mm = 50; };\n");  // an integer, the rest as agreed
    g = sa::read_array_config(cfg);
    EXPECT_EQ(g.mics, 4);
    EXPECT_DOUBLE_EQ(g.spacing_mm, 50.0);
    EXPECT_DOUBLE_EQ(g.sound_speed, 343.0);
    // What the library refuses gives the built-in geometry, and says why.
    const struct {
        const char *text;
        const char *why;
    } refused[] = {
        {"array = { mics = ; };\n", "syntax error at line 1"},
        {"array = { type = \"circular\"; spacing_mm = 30.0; };\n", "array.type not \"linear\""},
        {"array = { spacing_mm = 30.0; mics = 4.0; };\n", "array.mics not an integer"},
        {"array = { spacing_mm = \"wide\"; };\n", "array.spacing_mm not a number"},
        {"array = { spacing_mm = 30.0; sound_speed = 1500; };\n", "array.sound_speed out of range"},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.text);
        kt800test::write_file(cfg, r.text);
        std::string why;
        g = sa::read_array_config(cfg, &why);
        EXPECT_EQ(why, r.why);
        EXPECT_EQ(g.mics, 4);
        EXPECT_DOUBLE_EQ(g.spacing_mm, 40.0);
        EXPECT_DOUBLE_EQ(g.sound_speed, 343.0);
    }
    std::string why;
    sa::read_array_config(root.dir() + "/none.cfg", &why);
    EXPECT_EQ(why, "cannot be read");
    EXPECT_THROW(sa::room_set_geometry({5, 40, 343}), std::invalid_argument);
}
