// The room around the array, as the capture card hw:3,0 delivers it.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <numeric>
#include <algorithm>
#include <atomic>

#include "sim/audio/room.h"
#include "sim/audio/sim_audio.h"
#include "sim/audio/sources.h"
#include "tests/support/sim_sound.h"
#include "tests/unit/sim/pcm_helpers.h"

namespace sa = sim::audio;
using kt800test::channel;
using kt800test::Pcm;

namespace {

constexpr double kPi = 3.14159265358979323846;

// EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function that returns a
// value. A card that does not open gives an empty vector, so callers must check for empty before
// they index into the frames.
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
    // Correlation at 64 times the sample rate: 16384 frames give 1048576 points, and one step of
    // lag is 1/64 sample. The search below reaches 64 samples either way, so a and b must have
    // equal length and be longer than that.
    const int up = 64, m = n * up;
    std::vector<float> ta(a.begin(), a.end()), tb(b.begin(), b.end());
    // A Hann window keeps the ends, where the two differ, out of the estimate.
    for (int i = 0; i < n; ++i) {
        float w = static_cast<float>(0.5 - 0.5 * std::cos(2 * kPi * i / n));
        ta[static_cast<size_t>(i)] *= w;
        tb[static_cast<size_t>(i)] *= w;
    }
    // The cross spectrum has room for m points but starts as zeros, and only its low bins are
    // filled below. The zeros above them are what interpolates the correlation: the inverse
    // transform of a zero-padded spectrum is the same curve on a finer grid.
    std::vector<std::complex<float>> fa(n / 2 + 1), fb(n / 2 + 1), cross(m / 2 + 1);
    // With FFTW_ESTIMATE the planner leaves the arrays untouched, so a plan may be made after the
    // input has been filled. A measuring flag would overwrite the data here.
    auto fwd = [&](std::vector<float> &in, std::vector<std::complex<float>> &out) {
        fftwf_plan p = fftwf_plan_dft_r2c_1d(n, in.data(), reinterpret_cast<fftwf_complex *>(out.data()),
                                             FFTW_ESTIMATE);
        fftwf_execute(p);
        fftwf_destroy_plan(p);
    };
    fwd(ta, fa);
    fwd(tb, fb);
    // For 16384 frames this fills bins 0 to 7371, up to 0.45 of the sample rate. Multiplying b by
    // the conjugate of a makes the phase that of b relative to a, so a b that comes later peaks at
    // a positive lag.
    for (int k = 0; k < n * 45 / 100; ++k)
        cross[static_cast<size_t>(k)] = fb[static_cast<size_t>(k)] * std::conj(fa[static_cast<size_t>(k)]);
    std::vector<float> corr(static_cast<size_t>(m));
    // A complex-to-real transform may destroy its input, which is fine as cross is not read again.
    // The result is not normalised either, but a common scale moves neither the peak nor the
    // parabola's vertex.
    fftwf_plan p = fftwf_plan_dft_c2r_1d(m, reinterpret_cast<fftwf_complex *>(cross.data()), corr.data(),
                                         FFTW_ESTIMATE);
    fftwf_execute(p);
    fftwf_destroy_plan(p);
    // Delays within +-64 samples.
    int best = 0;
    float peak = -1e30f;
    // The correlation is circular: negative lags sit at the end of the array, so lag -1 is read at
    // m - 1. Both ends of the range are included.
    for (int lag = -64 * up; lag <= 64 * up; ++lag) {
        float v = corr[static_cast<size_t>((lag + m) % m)];
        if (v > peak) {
            peak = v;
            best = lag;
        }
    }
    // Wraps twice, unlike the loop above, so that the neighbours of a peak at either end of the
    // search range can be read too.
    auto at = [&](int lag) { return corr[static_cast<size_t>(((lag % m) + m) % m)]; };
    float l = at(best - 1), c = peak, r = at(best + 1);
    // Vertex of the parabola through the peak and its two neighbours, in steps of 1/64 sample.
    // With l = 0.8, c = 1.0 and r = 0.9 it is 0.5 * -0.1 / -0.3 = 0.17 of a step towards the
    // larger neighbour, about 0.003 samples.
    double frac = 0.5 * (l - r) / (l - 2 * c + r);
    return (best + frac) / up;
}

// Root mean square about zero, so a constant offset counts as level. The vector must not be empty,
// since the sum is divided by its size.
double rms(const std::vector<int16_t> &v)
{
    double sum = 0;
    for (int16_t s : v)
        sum += static_cast<double>(s) * s;
    return std::sqrt(sum / static_cast<double>(v.size()));
}

}  // namespace

// Measures each microphone's delay against microphone 0 rather than against the talker, so the
// unknown start of the capture drops out. Noise is used as the talker because its correlation has
// a single sharp peak.
TEST(SimRoom, TalkerReachesEachMicrophoneWhenTheGeometrySays)
{
    kt800test::SimSound sound(4.0);
    struct Row {
        double angle, spacing_mm;
    } rows[] = {{90, 40}, {0, 40}, {30, 40}, {120, 40}, {180, 40}, {60, 80}};
    for (const auto &r : rows) {
        SCOPED_TRACE("angle " + std::to_string(r.angle) + " spacing " + std::to_string(r.spacing_mm));
        // The room is set up anew for each row, so that the talker of one angle is not heard along
        // with the next.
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
            // Example: 40 mm spacing at 0 degrees puts microphone 1 at -0.04 / 343 * 48000 = -5.6
            // samples, ahead of microphone 0, because the talker is on its side. At 90 degrees the
            // delay is 0, and at 180 degrees it is +5.6. The widest here is 16.8 samples, well
            // inside the range delay_of searches.
            double want = -(xm - x0) * std::cos(r.angle * kPi / 180) / 343.0 * 48000;
            EXPECT_NEAR(delay_of(mic0, channel(frames, 8, static_cast<unsigned>(m))), want, 0.002) << "mic " << m;
        }
    }
}

// The played signal is located once, in the left loopback channel, and that one offset is then
// used for the right channel and for all four microphones. This checks the alignment between the
// channels as well as their contents.
TEST(SimRoom, SpeakerLoopsBackSampleForSampleAndEchoesThroughTheResponse)
{
    kt800test::SimSound sound(2.0);
    // One tap per microphone: m gets half the speaker, 5 + 3m samples late.
    std::vector<float> rir(64 * 4, 0.0f);
    // Samples are interleaved by microphone, so frame f of microphone m is at f * 4 + m. The taps
    // fall on frames 5, 8, 11 and 14, a different delay for each, so swapped microphones would
    // show.
    for (int m = 0; m < 4; ++m)
        rir[static_cast<size_t>((5 + 3 * m) * 4 + m)] = 0.5f;
    std::string path = sound.root().dir() + "/rir.wav";
    kt800test::write_wav(path, 4, 48000, rir);
    sa::room_set_rir(path);
    sa::room_set_geometry({4, 40.0, 343.0});  // a loaded response stays as given

    std::vector<int16_t> played(4800 * 2);
    uint32_t seed = 7;
    // A fixed seed gives the same noise in each run, and noise can be found at one place only.
    // Taking the top 16 bits less 32768 covers the int16 range, and dividing by 4 leaves -8192 to
    // 8191, so nothing clips on the way to the microphones.
    for (auto &v : played) {
        seed = seed * 1664525 + 1013904223;
        v = static_cast<int16_t>(static_cast<int32_t>(seed >> 16) - 32768) / 4;
    }
    // Capture starts before playback so that the first played frame is certain to be recorded. The
    // 14400 frames read later are three times the 4800 played, which leaves room for start-up and
    // for the longest tap.
    Pcm mic("hw:3,0", SND_PCM_STREAM_CAPTURE, 8, 48000, 960);
    ASSERT_EQ(snd_pcm_start(mic.get()), 0);
    {
        // Drain returns once the queued frames have been played, so the whole signal has gone out
        // before the stream is closed and the capture is read.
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
            // The loudspeaker is the mean of left and right and the tap halves it, hence a quarter
            // of the sum: left 4000 and right 2000 should arrive as 1500. One count of difference
            // is allowed for rounding.
            double want = 0.25 * (played[static_cast<size_t>(2 * i)] + played[static_cast<size_t>(2 * i + 1)]);
            int got = mic_m[static_cast<size_t>(at + 5 + 3 * m + i)];
            worst = std::max(worst, std::abs(got - static_cast<int>(std::lround(want))));
        }
        EXPECT_LE(worst, 1) << "mic " << m;
    }
}

// Gives each input its own recognisable signal, so that a misrouted or wrongly mixed channel shows
// up as the wrong constant.
TEST(SimRoom, LineInAuxiliaryAndChannelsOfTheirOwn)
{
    kt800test::SimSound sound(4.0);
    // A short ramp, looped.
    std::vector<float> ramp(100);
    // Scaled so that the captured 16-bit samples are 0, 100, 200 up to 9900, after which the loop
    // starts again at 0.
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
    // The modulo makes the loop point look like any other step: from 9900 back to 0 is (0 - 9900 +
    // 10000) % 10000 = 100, the same as from 0 to 100. The test therefore need not know where in
    // the ramp the capture began.
    for (size_t i = 1; i < line.size(); ++i)
        ASSERT_EQ((line[i] - line[i - 1] + 10000) % 10000, 100) << i;  // the ramp, looped
    // Microphone 2 must hold exactly 1000 and not 1321: a channel's own source replaces the talker
    // instead of adding to it. Channel 4 is 0 because nothing is played, and channel 5 shows its
    // own source. Channel 6 was checked by the ramp above.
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

// Checks the level of the microphones' own noise, that it differs from one microphone to the next,
// and that it stays out of the line input.
TEST(SimRoom, NoiseAtTheLevelAsked)
{
    kt800test::SimSound sound(4.0);
    for (double db : {-40.0, -60.0}) {
        SCOPED_TRACE(db);
        sa::room_set_noise(db);
        auto frames = capture(24000);
        ASSERT_FALSE(frames.empty());
        // Decibels are relative to a full scale of 32768, as RMS: -40 dB is 327.7 and -60 dB is
        // 32.8. The 0.3 dB allowed below is about 3.5 percent.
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
        // Correlation coefficient of the first two microphones: 1 for identical noise, and for
        // independent noise over 24000 samples about 1 / sqrt(24000) = 0.006, well below the
        // limit.
        EXPECT_LT(std::fabs(dot / mics[0].size()) / (rms(mics[0]) * rms(mics[1])), 0.05);
        EXPECT_EQ(rms(channel(frames, 8, 6)), 0.0);
    }
    EXPECT_THROW(sa::room_set_noise(3.0), std::invalid_argument);
}

// Sends a single click through the room and reads the impulse response straight off the
// microphones, timed from the click in the loopback channel.
TEST(SimRoom, SyntheticRoomEchoesTheSpeaker)
{
    kt800test::SimSound sound(4.0);
    sa::room_set_rir("");
    Pcm mic("hw:3,0", SND_PCM_STREAM_CAPTURE, 8, 48000, 960);
    ASSERT_EQ(snd_pcm_start(mic.get()), 0);
    {
        Pcm spk("playback", SND_PCM_STREAM_PLAYBACK, 2, 48000);
        std::vector<int16_t> click(4800 * 2, 0);
        // One frame at 20000 on both channels, so that the loudspeaker's mean is 20000 as well.
        // The zeros after it keep the stream running while the echo arrives.
        click[0] = click[1] = 20000;
        ASSERT_TRUE(spk.write(click));
        snd_pcm_drain(spk.get());
    }
    auto frames = mic.read(9600);
    ASSERT_FALSE(frames.empty());
    auto feed = channel(frames, 8, 4);
    // If the click is missing, find returns the end and the index is 9600, which the check below
    // rejects. The same check leaves the 4800 samples after the click that the windows below read.
    long at = std::find(feed.begin(), feed.end(), 20000) - feed.begin();
    ASSERT_LT(at, 4800);
    for (unsigned m = 0; m < 4; ++m) {
        auto h = channel(frames, 8, m);
        // The direct path: the loudspeaker is 6 to 8.5 cm from the microphones.
        auto peak = std::max_element(h.begin() + at, h.begin() + at + 200,
                                     [](int16_t a, int16_t b) { return std::abs(a) < std::abs(b); });
        // 6 cm is 8.4 samples at 343 m/s and 48 kHz, and 8.5 cm is 11.9. The limits of 7 and 13
        // leave a little over one sample on either side.
        long lag = peak - (h.begin() + at);
        EXPECT_GE(lag, 7) << "mic " << m;
        EXPECT_LE(lag, 13) << "mic " << m;
        EXPECT_GT(std::abs(*peak), 2000);
        // Reflections follow, then the tail dies away.
        double early = rms(std::vector<int16_t>(h.begin() + at + 20, h.begin() + at + 1000));
        // The late window covers 83 to 100 ms after the click, the early one 0.4 to 21 ms,
        // starting behind the direct sound. A tenth of the early level means a decay of at least
        // 20 dB between them.
        double late = rms(std::vector<int16_t>(h.begin() + at + 4000, h.begin() + at + 4800));
        EXPECT_GT(early, 20.0);
        EXPECT_LT(late, early / 10);
    }
}

// Sources are made from short text descriptions. The good ones are judged by their RMS over ten
// seconds, the bad ones by being refused.
TEST(SimRoom, SourcesAndTheirErrors)
{
    using sim::audio::detail::make_source;
    struct Row {
        const char *desc;
        // The RMS expected. A tone's number is its amplitude, so its RMS is that over sqrt(2): the
        // default 8000 gives 5657. For noise and speech the number is the RMS itself, and for a
        // constant the sign drops out.
        double rms;
    } good[] = {{"tone:1000", 8000 / std::sqrt(2.0)}, {"tone:440:100", 100 / std::sqrt(2.0)},
                {"noise", 3000},  {"noise:50", 50}, {"speech", 3000}, {"speech:1000", 1000},
                {"dc:-5", 5},     {"silence", 0}};
    for (const auto &r : good) {
        SCOPED_TRACE(r.desc);
        auto src = make_source(r.desc);
        // Ten seconds, long enough for the uneven level of the speech source to average out to
        // within 5 percent.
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
    // Missing, non-numeric and surplus arguments, a frequency of zero, one above the 24000 Hz that
    // 48 kHz can carry, and a path that does not exist.
    for (const char *bad : {"tone", "tone:abc", "tone:0", "tone:30000", "tone:1:2:3", "dc", "noise:1:2",
                            "/no/such/file.wav"})
        EXPECT_ANY_THROW(make_source(bad)) << bad;

    kt800test::BoardRoot root;
    std::string cd = root.dir() + "/cd.wav";
    kt800test::write_wav(cd, 1, 44100, std::vector<float>(441, 0.1f));
    // Written as try and catch because the message matters: it has to tell the user to resample.
    // Without an exception, ADD_FAILURE reports that the file was accepted.
    try {
        make_source(cd);
        ADD_FAILURE() << "a 44100 Hz file was taken";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("resample"), std::string::npos) << e.what();
    }
    EXPECT_THROW(sa::room_add_talker("tone:1000"), std::invalid_argument);    // no angle
    EXPECT_THROW(sa::room_add_talker("tone:1000:200"), std::invalid_argument);  // beyond 180
    // The card has channels 0 to 7, so 8 is the first one outside.
    EXPECT_THROW(sa::room_set_channel(8, "dc:1"), std::invalid_argument);
}

// Reads the array's geometry from files that are complete, partial, refused and absent. A geometry
// comes back in each case; the optional second argument tells why the built-in one was used.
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
        // Several of these texts hold a valid spacing of 30, yet 40 is expected: one bad setting
        // discards the whole file, so that the geometry is never a mixture of the file's values
        // and the built-in ones.
        g = sa::read_array_config(cfg, &why);
        EXPECT_EQ(why, r.why);
        EXPECT_EQ(g.mics, 4);
        EXPECT_DOUBLE_EQ(g.spacing_mm, 40.0);
        EXPECT_DOUBLE_EQ(g.sound_speed, 343.0);
    }
    std::string why;
    sa::read_array_config(root.dir() + "/none.cfg", &why);
    EXPECT_EQ(why, "cannot be read");
    // Unlike reading a configuration, setting a geometry directly does not fall back. More
    // microphones than the four capture channels can hold is an error.
    EXPECT_THROW(sa::room_set_geometry({5, 40, 343}), std::invalid_argument);
}

namespace {

// Frames of `channels` distinct pseudo-random 16-bit signals, interleaved.
std::vector<int16_t> distinct_signals(size_t frames, unsigned channels, uint32_t seed)
{
    std::vector<int16_t> v(frames * channels);
    // One generator runs through all channels, so neighbouring samples, and with them the
    // channels, differ. Dividing by 8 keeps values within -4096 to 4095, which leaves headroom for
    // tests that add several copies together.
    for (auto &s : v) {
        seed = seed * 1664525 + 1013904223;
        s = static_cast<int16_t>(static_cast<int32_t>(seed >> 16) - 32768) / 8;
    }
    return v;
}

}  // namespace

// Plays a four-channel recording on the microphones in place of a simulated talker, and checks
// that it arrives bit for bit, on the right microphones and at the right place on the board's
// clock.
TEST(SimRoom, RecordingOnTheMicrophonesComesBackSampleForSample)
{
    kt800test::SimSound sound(4.0);
    sa::room_reset();
    sa::room_set_rir("none");
    sa::room_set_geometry({4, 40.0, 343.0});
    // Looped, because the board's clock has been running since the process
    // began; 4000 frames, which no block size divides.
    constexpr size_t kLen = 4000;
    auto file = distinct_signals(kLen, 4, 11);
    std::string path = sound.root().dir() + "/four.wav";
    kt800test::write_wav16(path, 4, 48000, file);
    sa::room_add_mic_in(path + ":loop");

    Pcm mic("hw:3,0", SND_PCM_STREAM_CAPTURE, 8, 48000, 960);
    ASSERT_EQ(mic.error(), 0);
    // The exact start of the stream cannot be read, so the clock is read just before and just
    // after. The true start lies between the two readings, which is what the alignment check at
    // the end relies on.
    int64_t before = sa::board_ns();
    ASSERT_EQ(snd_pcm_start(mic.get()), 0);
    int64_t after = sa::board_ns();
    auto frames = mic.read(9600);
    ASSERT_FALSE(frames.empty());
    auto mic0 = channel(frames, 8, 0);
    auto first = channel(file, 4, 0);
    // Searching for the first 1000 frames is enough to place the file. The 9600 frames captured
    // span the 4000-frame loop more than twice, so the file's beginning falls within them wherever
    // the capture started.
    first.resize(1000);
    long at = kt800test::find_run(mic0, first);
    ASSERT_GE(at, 0) << "the file's first channel is not on microphone 0";
    for (unsigned m = 0; m < 4; ++m) {
        auto got = channel(frames, 8, m);
        auto want = channel(file, 4, m);
        int wrong = 0;
        // Compares from the match to the end of the capture, wrapping with the file's length, so
        // the seam of the loop is checked as well. Each mismatch adds one.
        for (size_t j = 0; j + static_cast<size_t>(at) < got.size(); ++j)
            wrong += got[static_cast<size_t>(at) + j] != want[j % kLen];
        EXPECT_EQ(wrong, 0) << "mic " << m;
    }
    // Nothing is played, so the two loopback channels must be exactly zero; a recording on the
    // microphones must not leak into them.
    for (unsigned ch : {4u, 5u}) {
        auto c = channel(frames, 8, ch);
        EXPECT_EQ(std::count(c.begin(), c.end(), 0), static_cast<long>(c.size())) << "ch " << ch;
    }
    // Frame 0 of the file is in the frame captured capture_latency() after
    // a multiple of its length; the stream started between the two clock
    // readings.
    int64_t lo = before * 48000 / 1000000000, hi = after * 48000 / 1000000000 + 1;
    bool aligned = false;
    // If the stream began at board sample s, the match lies at s + at. Less the capture latency,
    // that has to be a multiple of 4000 for some s in the range.
    for (int64_t s = lo; s <= hi; ++s)
        aligned = aligned || (s + at - sa::capture_latency()) % static_cast<int64_t>(kLen) == 0;
    EXPECT_TRUE(aligned) << "frame 0 of the file at board sample " << lo + at << " to " << hi + at;
}

// Adds three recordings on top of each other, one played once, one looped at double level and one
// mono, and compares each microphone sample with the sum worked out by hand. It drives a Room
// directly, without sound cards or a clock.
TEST(SimRoom, RecordingsInEachFormatOnceOrLoopedAndAdded)
{
    using sim::audio::detail::Component;
    using sim::audio::detail::kRoomBlock;
    using sim::audio::detail::Room;
    kt800test::BoardRoot root;
    struct Row {
        int format;
        const char *name;
    } rows[] = {{SF_FORMAT_PCM_16, "16-bit"}, {SF_FORMAT_PCM_24, "24-bit"},
                {SF_FORMAT_PCM_32, "32-bit"}, {SF_FORMAT_FLOAT, "float"}};
    constexpr size_t kLen = 300;
    auto four = distinct_signals(kLen, 4, 5);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = root.dir() + "/rec.wav";
        SF_INFO info{};
        info.channels = 4;
        info.samplerate = 48000;
        info.format = SF_FORMAT_WAV | r.format;
        SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        // libsndfile takes floats with full scale at 1.0 and converts them to the file's own
        // format, so the same 16-bit values can be expected back from all four formats.
        std::vector<float> scaled(four.begin(), four.end());
        for (auto &v : scaled)
            v /= 32768.0f;
        // The count is in frames, not samples: 300 frames of 4 channels are 1200 floats.
        sf_writef_float(f, scaled.data(), kLen);
        sf_close(f);
        auto w = sim::audio::detail::read_wav(path, 48000);
        sim::audio::detail::WavData mono;
        mono.channels = 1;
        mono.samples.assign(10, 0.25f);  // 8192 on every microphone
        Room room;
        room.set_rir({});
        room.add_mic_in(w, 0.0, false);
        // 6.0206 dB is 20 * log10(2), so this copy counts as exactly 2 * s in the sum below.
        room.add_mic_in(w, 6.0206, true);  // twice the amplitude, looped
        room.add_mic_in(mono, 0.0, false);
        std::vector<int16_t> speaker(kRoomBlock * 2, 0), out(kRoomBlock * 8);
        int wrong = 0;
        for (int64_t index = 0; index < 8 * kRoomBlock; index += kRoomBlock) {
            room.render_block(index, speaker.data(), out.data());
            for (int n = 0; n < kRoomBlock; ++n) {
                // The capture runs one room block behind the board's time. In the first block k is
                // negative, and the microphones must still be silent.
                int64_t k = index + n - kRoomBlock;  // the file's frame in this capture frame
                for (int m = 0; m < 4; ++m) {
                    long want = 0;
                    if (k >= 0) {
                        // Example with s = 100: at k = 5 all three recordings sound, giving 200 +
                        // 100 + 8192 = 8492. At k = 305 the loop is back at frame 5 while the
                        // other two have ended, so 200 is left.
                        long s = four[static_cast<size_t>(k % kLen) * 4 + static_cast<size_t>(m)];
                        want = 2 * s + (k < static_cast<int64_t>(kLen) ? s : 0) + (k < 10 ? 8192 : 0);
                    }
                    // Near-end sound in the components.
                    if (m == 0)
                        wrong += std::fabs(room.component(Component::Near)[n] - static_cast<float>(want)) > 0.01f;
                    want = std::clamp(want, -32768L, 32767L);
                    // One count of difference is allowed, since the output is rounded to 16 bits
                    // while the component above is compared as a float.
                    wrong += std::abs(out[static_cast<size_t>(n * 8 + m)] - want) > 1;
                }
                wrong += out[static_cast<size_t>(n * 8 + 4)] != 0;
            }
        }
        EXPECT_EQ(wrong, 0);
        sim::audio::detail::WavData three;
        // A recording is either mono, going to every microphone, or has one channel per
        // microphone. Three channels fit neither and are refused.
        three.channels = 3;
        three.samples.assign(30, 0.0f);
        EXPECT_THROW(room.add_mic_in(three, 0.0, false), std::invalid_argument);
    }
}

namespace {

using sim::audio::detail::Component;
using sim::audio::detail::kRoomBlock;
using sim::audio::detail::NoiseKind;
using sim::audio::detail::Point;
using sim::audio::detail::Room;
using sim::audio::detail::Shoebox;

// Sets the size and the reverberation time and leaves the other fields at their defaults, so the
// room chooses where the device stands. Tests that depend on that place note it beside the call.
Shoebox box_of(double w, double d, double h, double rt60)
{
    Shoebox b;
    b.size[0] = w;
    b.size[1] = d;
    b.size[2] = h;
    b.rt60 = rt60;
    return b;
}

double distance(const Point &a, const Point &b)
{
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

// Where the band-limited signal through h's samples peaks near sample `near`.
double peak_at(const std::vector<float> &h, int near)
{
    // Searches two samples either side of `near` in steps of 1/512, so the caller has to know the
    // peak to within that range. It looks for the largest positive value; a negative pulse would
    // not be found.
    double best_t = near, best = -1e30;
    for (double t = near - 2.0; t <= near + 2.0; t += 1.0 / 512) {
        double v = 0;
        for (int k = std::max(0, near - 200); k < std::min<int>(static_cast<int>(h.size()), near + 200); ++k) {
            // Each sample contributes a sinc centred on itself, and the sum is the continuous
            // signal at t. The case u == 0 avoids 0 / 0 and does occur, because steps of 1/512 are
            // exact in binary. Only 200 samples either side are summed, to bound the work.
            double u = t - k;
            v += h[static_cast<size_t>(k)] * (u == 0 ? 1.0 : std::sin(kPi * u) / (kPi * u));
        }
        if (v > best) {
            best = v;
            best_t = t;
        }
    }
    return best_t;
}

// Renders `blocks` room blocks with the loudspeaker emitting `speaker`
// (stereo, looped over its length); calls f(index, out) after each.
template <class F>
void render(Room &room, int blocks, const std::vector<int16_t> &speaker, F f)
{
    std::vector<int16_t> spk(kRoomBlock * 2, 0), out(kRoomBlock * 8);
    for (int b = 0; b < blocks; ++b) {
        // Each call starts again at index 0. The speaker block handed over belongs to the block
        // before, index - kRoomBlock, so the first call gets the end of the loop. Adding a
        // multiple of the loop's length keeps that position from going negative without changing
        // the remainder.
        int64_t index = static_cast<int64_t>(b) * kRoomBlock;
        for (int n = 0; n < 2 * kRoomBlock; ++n)
            spk[static_cast<size_t>(n)] =
                speaker.empty() ? 0
                                : speaker[static_cast<size_t>((2 * (index - kRoomBlock) + n + 2 * 1000000 * speaker.size()) %
                                                              speaker.size())];
        room.render_block(index, spk.data(), out.data());
        f(index, out);
    }
}

}  // namespace

// Compares the computed talker responses with the true distance from talker to microphone, not
// with a plane wave. The sources are silent, as no sound is rendered and only the responses are
// examined.
TEST(SimShoebox, DirectPathsFollowTheCurvedWaveFront)
{
    Room room;
    room.set_geometry({4, 40.0, 343.0});
    room.set_shoebox(box_of(8, 6, 3, 0.3));  // the device at 4, 2, 1
    struct Row {
        double angle, dist;
    } rows[] = {{90, 0.5}, {60, 1.0}, {30, 2.0}, {150, 2.5}, {60, 4.0}, {0, 1.5}};
    for (size_t t = 0; t < std::size(rows); ++t)
        room.add_talker(sim::audio::detail::make_source("silence"), rows[t].angle, rows[t].dist);
    for (size_t t = 0; t < std::size(rows); ++t) {
        SCOPED_TRACE("angle " + std::to_string(rows[t].angle) + " at " + std::to_string(rows[t].dist) + " m");
        Point src = room.talker_position(t);
        double curvature = 0;  // how far the delays are from a plane wave's
        for (int m = 0; m < 4; ++m) {
            double r = distance(src, room.mic_position(m));
            // Example: at 90 degrees and 0.5 m, an outer microphone is 6 cm off the centre and
            // 0.5036 m away, or 70.5 samples. A plane wave would take 70.0, and that half sample
            // is the curvature which must exceed 0.3 below. The tolerance of 0.05 samples is about
            // 0.4 mm.
            double want = r / 343.0 * 48000;
            EXPECT_NEAR(peak_at(room.talker_response(t, m), static_cast<int>(std::lround(want))), want, 0.05)
                << "mic " << m;
            double plane = rows[t].dist / 343.0 * 48000 + room.mic_delay(m, rows[t].angle);
            curvature = std::max(curvature, std::fabs(want - plane));
        }
        if (rows[t].dist <= 0.5) {
            EXPECT_GT(curvature, 0.3) << "the near field looks like a plane wave";
        }
    }
}

// Measures the decay of the generated responses and compares it with the time requested, for both
// a talker's path and the loudspeaker's. Ten percent is allowed, so 0.2 s may come out as 0.18 to
// 0.22 s.
TEST(SimShoebox, ReverberationTimeAsAsked)
{
    struct Row {
        double w, d, h, rt60;
    } rows[] = {{6, 5, 3, 0.2}, {6, 5, 3, 0.4}, {6, 5, 3, 0.6}, {8, 6, 3, 0.8}, {4, 3.5, 2.6, 0.3}};
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.w) + " x " + std::to_string(r.d) + " x " + std::to_string(r.h) + ", RT60 " +
                     std::to_string(r.rt60));
        Room room;
        room.set_shoebox(box_of(r.w, r.d, r.h, r.rt60));
        room.add_talker(sim::audio::detail::make_source("silence"), 60.0, 2.0);
        double talker = sim::audio::detail::schroeder_rt60(room.talker_response(0, 0), 48000);
        double speaker = sim::audio::detail::schroeder_rt60(room.speaker_response(0, 0), 48000);
        printf("room %gx%gx%g RT60 %.2f s: talker %.3f s, loudspeaker %.3f s\n", r.w, r.d, r.h, r.rt60, talker,
               speaker);
        EXPECT_NEAR(talker, r.rt60, 0.1 * r.rt60);
        EXPECT_NEAR(speaker, r.rt60, 0.1 * r.rt60);
    }
}

// In a diffuse field sound comes from all directions alike, and the coherence of two microphones
// depends on frequency and distance only. The test renders 20 seconds, estimates the coherence of
// microphones 0 and 1 and of 0 and 3, and compares both with the theoretical curve.
TEST(SimShoebox, DiffuseNoiseIsCoherentAsInADiffuseField)
{
    for (NoiseKind kind : {NoiseKind::Fan, NoiseKind::Babble}) {
        SCOPED_TRACE(kind == NoiseKind::Fan ? "fan" : "babble");
        Room room;
        room.set_rir({});
        room.set_geometry({4, 40.0, 343.0});
        room.set_diffuse_noise(kind, -30.0);
        constexpr int kN = 512;
        const int blocks = 48000 * 20 / kRoomBlock;
        std::vector<std::vector<float>> mic(4);
        render(room, blocks, {}, [&](int64_t, const std::vector<int16_t> &out) {
            for (int n = 0; n < kRoomBlock; ++n)
                for (int m = 0; m < 4; ++m)
                    mic[static_cast<size_t>(m)].push_back(out[static_cast<size_t>(n * 8 + m)]);
        });
        for (int m = 0; m < 4; ++m) {
            double sum = 0;
            for (float v : mic[static_cast<size_t>(m)])
                sum += static_cast<double>(v) * v;
            double db = 20 * std::log10(std::sqrt(sum / static_cast<double>(mic[0].size())) / 32768.0);
            // Babble is built from speech, whose level wanders, so it is given three times the
            // tolerance of the steady fan.
            EXPECT_NEAR(db, -30.0, kind == NoiseKind::Fan ? 0.5 : 1.5) << "mic " << m;
        }
        // Welch estimates of the cross spectra, Hann windows, half overlap.
        std::vector<float> win(kN);
        for (int n = 0; n < kN; ++n)
            win[static_cast<size_t>(n)] = static_cast<float>(0.5 - 0.5 * std::cos(2 * kPi * n / kN));
        std::vector<std::vector<std::complex<double>>> frame_bins(4, std::vector<std::complex<double>>(kN / 2 + 1));
        std::vector<std::complex<double>> s01(kN / 2 + 1), s03(kN / 2 + 1);
        std::vector<double> p0(kN / 2 + 1), p1(kN / 2 + 1), p3(kN / 2 + 1);
        std::vector<float> in(kN);
        std::vector<std::complex<float>> bins(kN / 2 + 1);
        fftwf_plan plan = fftwf_plan_dft_r2c_1d(kN, in.data(), reinterpret_cast<fftwf_complex *>(bins.data()),
                                                FFTW_ESTIMATE);
        // Starts 0.1 s in, to leave out the beginning, and moves on by 256 samples. The plan is
        // tied to the buffers in and bins, so these are refilled for each microphone and must not
        // be resized while it is in use.
        for (size_t at = 4800; at + kN <= mic[0].size(); at += kN / 2) {
            for (int m : {0, 1, 3}) {
                for (int n = 0; n < kN; ++n)
                    in[static_cast<size_t>(n)] = mic[static_cast<size_t>(m)][at + static_cast<size_t>(n)] * win[static_cast<size_t>(n)];
                fftwf_execute(plan);
                for (int b = 0; b <= kN / 2; ++b)
                    frame_bins[static_cast<size_t>(m)][static_cast<size_t>(b)] = bins[static_cast<size_t>(b)];
            }
            // Sums over all segments before dividing. The coherence of a single segment always has
            // magnitude 1, whatever the signals, so only the averaged spectra say anything.
            for (size_t b = 0; b <= kN / 2; ++b) {
                s01[b] += frame_bins[0][b] * std::conj(frame_bins[1][b]);
                s03[b] += frame_bins[0][b] * std::conj(frame_bins[3][b]);
                p0[b] += std::norm(frame_bins[0][b]);
                p1[b] += std::norm(frame_bins[1][b]);
                p3[b] += std::norm(frame_bins[3][b]);
            }
        }
        fftwf_destroy_plan(plan);
        double worst = 0;
        // Bins are 93.75 Hz apart, so this covers about 280 Hz to 19 kHz and leaves out the lowest
        // bins and the top fifth of the band.
        for (size_t b = 3; b < kN / 2 * 8 / 10; ++b) {
            double f = static_cast<double>(b) * 48000 / kN;
            if (kind == NoiseKind::Babble && f > 4000)
                break;  // speech has little energy there to estimate from
            // The real part is taken because the coherence of an ideal diffuse field is real. The
            // distances below are one spacing, 0.04 m, for microphones 0 and 1, and three, 0.12 m,
            // for 0 and 3.
            double c01 = s01[b].real() / std::sqrt(p0[b] * p1[b]);
            double c03 = s03[b].real() / std::sqrt(p0[b] * p3[b]);
            worst = std::max({worst, std::fabs(c01 - sim::audio::detail::DiffuseNoise::coherence(f, 0.04, 343.0)),
                              std::fabs(c03 - sim::audio::detail::DiffuseNoise::coherence(f, 0.12, 343.0))});
        }
        printf("largest coherence error %.3f\n", worst);
        EXPECT_LT(worst, 0.1);
    }
}

// A scene renders the same samples in every room made alike, however many
// rooms came before (a harness renders a scene twice and subtracts); a new
// noise in the same room is another one.
TEST(SimShoebox, DiffuseNoiseIsTheSameInRoomsMadeAlike)
{
    for (NoiseKind kind : {NoiseKind::Fan, NoiseKind::Babble}) {
        SCOPED_TRACE(kind == NoiseKind::Fan ? "fan" : "babble");
        auto mic0 = [&](Room &room) {
            std::vector<int16_t> v;
            render(room, 100, {}, [&](int64_t, const std::vector<int16_t> &out) {
                for (int n = 0; n < kRoomBlock; ++n)
                    v.push_back(out[static_cast<size_t>(n * 8)]);
            });
            return v;
        };
        // One microphone: the babble's voices are rendered per microphone,
        // and one is enough to tell.
        Room first, second;
        first.set_geometry({1, 40.0, 343.0});
        second.set_geometry({1, 40.0, 343.0});
        first.set_diffuse_noise(kind, -30.0);
        // The first room is rendered before the second gets its noise. If the noise drew on state
        // shared between rooms, the second would start from another point and differ.
        const auto a = mic0(first);
        second.set_diffuse_noise(kind, -30.0);
        EXPECT_EQ(mic0(second), a);
        if (kind == NoiseKind::Babble)
            continue;
        second.set_diffuse_noise(kind, -30.0);
        const auto again = mic0(second);
        double same = 0, power = 0;
        // The ratio of the two sums is 1 if the second noise repeats the first and close to 0 if
        // they are unrelated.
        for (size_t i = 0; i < a.size(); ++i) {
            same += static_cast<double>(a[i]) * again[i];
            power += static_cast<double>(a[i]) * a[i];
        }
        EXPECT_LT(std::fabs(same) / power, 0.1) << "the next noise repeats the first";
    }
}

// Renders a full scene and two partial ones, talker alone and loudspeaker alone. The near and echo
// components of the full scene must match what the partial rooms produce, and the components must
// add up to the microphone signal.
TEST(SimShoebox, ComponentsAddUpToTheMicrophone)
{
    auto scene = [](Room &room, bool talker, bool noise) {
        room.set_geometry({4, 40.0, 343.0});
        room.set_shoebox(box_of(6, 5, 3, 0.4));
        if (talker)
            room.add_talker(sim::audio::detail::make_source("tone:700:3000"), 60.0, 2.0);
        if (noise)
            room.set_noise(-50);
    };
    std::vector<int16_t> speaker(9600 * 2);
    for (size_t i = 0; i < speaker.size(); ++i)
        speaker[i] = static_cast<int16_t>(6000 * std::sin(0.013 * static_cast<double>(i / 2)) *
                                          std::sin(0.0007 * static_cast<double>(i / 2)));
    Room all, talker_only, echo_only;
    scene(all, true, true);
    scene(talker_only, true, false);
    scene(echo_only, false, false);
    const int blocks = 48000 / kRoomBlock;
    std::vector<float> want_near, want_echo;
    // Samples are copied inside the callback, block by block, so that the references are complete
    // before the full scene is rendered. All three renders start at index 0, so one position means
    // the same moment in each.
    render(talker_only, blocks, {}, [&](int64_t, const std::vector<int16_t> &) {
        const float *v = talker_only.component(Component::Mic);
        want_near.insert(want_near.end(), v, v + kRoomBlock);
    });
    render(echo_only, blocks, speaker, [&](int64_t, const std::vector<int16_t> &) {
        const float *v = echo_only.component(Component::Mic);
        want_echo.insert(want_echo.end(), v, v + kRoomBlock);
    });
    double worst_sum = 0, worst_near = 0, worst_echo = 0, noise_sq = 0;
    render(all, blocks, speaker, [&](int64_t index, const std::vector<int16_t> &out) {
        for (int n = 0; n < kRoomBlock; ++n) {
            auto at = static_cast<size_t>(index + n);
            double near = all.component(Component::Near)[n], echo = all.component(Component::Echo)[n];
            double noise = all.component(Component::Noise)[n], mic = all.component(Component::Mic)[n];
            // Two checks share one maximum: the components against the microphone's float, and
            // that float, rounded, against the 16-bit output. The limit of 1.01 therefore allows
            // one count of rounding.
            worst_sum = std::max(worst_sum, std::fabs(near + echo + noise - mic));
            worst_sum = std::max(worst_sum, std::fabs(std::lround(mic) - out[static_cast<size_t>(n * 8)]));
            worst_near = std::max(worst_near, std::fabs(near - want_near[at]));
            worst_echo = std::max(worst_echo, std::fabs(echo - want_echo[at]));
            noise_sq += noise * noise;
        }
    });
    EXPECT_LT(worst_sum, 1.01);
    EXPECT_LT(worst_near, 0.01);
    EXPECT_LT(worst_echo, 0.01);
    EXPECT_NEAR(20 * std::log10(std::sqrt(noise_sq / (blocks * kRoomBlock)) / 32768), -50.0, 0.3);
    // Guards against an empty success: with a silent echo or talker the comparisons above would
    // pass without having tested anything.
    EXPECT_GT(*std::max_element(want_echo.begin(), want_echo.end()), 500.0f);
    EXPECT_GT(*std::max_element(want_near.begin(), want_near.end()), 500.0f);
}

TEST(SimShoebox, EchoPathChangesAtTheTimeGiven)
{
    Room room;
    room.set_shoebox(box_of(6, 5, 3, 0.3));
    // A click every 9600 samples; the path changes at 1 s.
    std::vector<int16_t> click(9600 * 2, 0);
    click[0] = click[1] = 10000;
    // Sample 48000 is also the position of the sixth click, 5 * 9600, so the clicks divide cleanly
    // into those before the change and those from it on.
    const int64_t change = 48000;
    room.set_echo_change(change);
    std::vector<float> echo;
    render(room, 2 * 48000 / kRoomBlock, click, [&](int64_t, const std::vector<int16_t> &) {
        const float *v = room.component(Component::Echo);
        echo.insert(echo.end(), v, v + kRoomBlock);
    });
    // The first index chooses the echo path: 0 is the one in use before the change and 1 the one
    // after it. The second index is the microphone.
    const auto &before = room.speaker_response(0, 0), &after = room.speaker_response(1, 0);
    // Up to 1000 samples of each click's echo: the click at board sample c
    // is emitted then and reaches the microphone through the response,
    // kRoomBlock frames later in the capture.
    for (int64_t c = 0; c + 9600 <= static_cast<int64_t>(echo.size()); c += 9600) {
        double err_before = 0, err_after = 0;
        for (int k = 0; k < 1000; ++k) {
            double got = echo[static_cast<size_t>(c + kRoomBlock + k)];
            err_before = std::max(err_before, std::fabs(got - 10000.0 * before[static_cast<size_t>(k)]));
            err_after = std::max(err_after, std::fabs(got - 10000.0 * after[static_cast<size_t>(k)]));
        }
        SCOPED_TRACE("click at " + std::to_string(c));
        // A click is judged only if the 1000 samples examined lie wholly on one side of the
        // change; one that straddled it would match neither response. The opposite error must be
        // large too, or two equal paths would pass.
        if (c + kRoomBlock + 1000 <= change) {
            EXPECT_LT(err_before, 1.0);
            EXPECT_GT(err_after, 10.0);
        } else if (c + kRoomBlock >= change) {
            EXPECT_LT(err_after, 1.0);
            EXPECT_GT(err_before, 10.0);
        }
    }
}

// A standing talker's mouth is above the array: every microphone hears it
// at its distance from the mouth, and the array as a whole at the angle
// between its axis and the line to the mouth, which apparent_angle gives.
TEST(SimShoebox, StandingTalkersAreHeardFromAboveTheArray)
{
    Room room;
    room.set_geometry({4, 40.0, 343.0});
    room.set_shoebox(box_of(8, 6, 3, 0.15));  // the device at 4, 2, 1
    struct Row {
        double angle, dist, height;
    } rows[] = {{30, 1.0, 0.4}, {120, 3.0, 0.4}, {45, 2.0, -0.3}};
    for (const Row &r : rows)
        room.add_talker(sim::audio::detail::make_source("silence"), r.angle, r.dist, r.height);
    for (size_t t = 0; t < std::size(rows); ++t) {
        const Row &r = rows[t];
        SCOPED_TRACE(std::to_string(r.angle) + " degrees, " + std::to_string(r.dist) + " m, " +
                     std::to_string(r.height) + " m up");
        const Point src = room.talker_position(t);
        // The device stands 1 m above the floor and a talker's height is counted from the device,
        // so -0.3 means a mouth at 0.7 m.
        EXPECT_NEAR(src.z, 1.0 + r.height, 1e-9);
        double arrival[4];
        for (int m = 0; m < 4; ++m) {
            const double want = distance(src, room.mic_position(m)) / 343.0 * 48000;
            arrival[m] = peak_at(room.talker_response(t, m), static_cast<int>(std::lround(want)));
            EXPECT_NEAR(arrival[m], want, 0.05) << "mic " << m;
        }
        // The outer pair's difference, against a plane wave's from the
        // apparent angle (the wave front's curvature leaves a little).
        const double apparent = sim::audio::detail::apparent_angle(r.angle, r.dist, r.height);
        // The outer microphones are three spacings, 0.12 m, apart, at most 16.8 samples. The
        // tolerance below comes to about 0.39 samples, which covers the curvature at these
        // distances.
        const double plane = 0.12 * std::cos(apparent * kPi / 180.0) / 343.0 * 48000;
        EXPECT_NEAR(arrival[0] - arrival[3], plane, 0.02 * 48000 * 0.12 / 343.0 + 0.05);
    }
    // The distance is measured along the floor, so the line to the mouth is sqrt(1 + 0.16) = 1.077
    // m long and the cosine becomes 0.5 / 1.077 = 0.464, or 62.34 degrees. At 90 degrees the
    // cosine stays 0, and without height the angle does not change.
    EXPECT_NEAR(sim::audio::detail::apparent_angle(60.0, 1.0, 0.4), 62.34, 0.01);
    EXPECT_NEAR(sim::audio::detail::apparent_angle(90.0, 1.0, 0.4), 90.0, 1e-9);
    EXPECT_NEAR(sim::audio::detail::apparent_angle(30.0, 3.0, 0.0), 30.0, 1e-9);
    // Through the ceiling, and a height without a room.
    EXPECT_THROW(room.add_talker(sim::audio::detail::make_source("silence"), 60, 1.0, 2.5), std::invalid_argument);
    Room plane;
    EXPECT_THROW(plane.add_talker(sim::audio::detail::make_source("silence"), 60, 0.0, 0.4), std::invalid_argument);
    for (const char *bad : {"speech:60:height=tall", "speech:height=0.4", "speech:60:2m:height="})
        EXPECT_THROW(sa::room_add_placed_talker(bad), std::invalid_argument) << bad;
}

// Someone walking past the device: their reflection of each click arrives
// along the path loudspeaker - person - microphone as the person is then,
// at the level of an image at that distance. In the open, with no other echo,
// the microphones hear the reflection alone.
TEST(SimShoebox, AWalkerReflectsTheLoudspeakerFromWhereTheyAre)
{
    Room room;
    room.set_geometry({4, 40.0, 343.0});
    room.set_rir({});
    sim::audio::detail::Walker w;
    w.start = 9600;         // from 0.2 s
    w.frames = 96000 * 9 / 10;  // for 1.8 s, 3 m along, 0.8 m in front
    room.set_walker(w);
    std::vector<int16_t> click(9600 * 2, 0);  // every 200 ms
    click[0] = click[1] = 10000;
    std::vector<std::vector<float>> mics(4);
    render(room, 48000 * 22 / 10 / kRoomBlock, click, [&](int64_t, const std::vector<int16_t> &out) {
        for (int n = 0; n < kRoomBlock; ++n)
            for (int m = 0; m < 4; ++m)
                mics[static_cast<size_t>(m)].push_back(out[static_cast<size_t>(n * 8 + m)]);
    });
    double worst_delay = 0, worst_level = 0, nearest = 1e9, farthest = 0;
    const Point s = room.speaker_position();
    // Every other click, at the array's ends.
    for (int64_t c = 0; c + 9600 <= static_cast<int64_t>(mics[0].size()); c += 2 * 9600)
        for (int m : {0, 3}) {
            // The click is emitted at c and captured from c + kRoomBlock on;
            // the person is where they are when its reflection arrives.
            const Point mic = room.mic_position(m);
            // The arrival time depends on where the person is, and that on the arrival time, so it
            // is found by iteration from a guess of 300 samples. At 3 m in 1.8 s the person moves
            // only 3.5 mm in 100 samples, so three rounds are enough.
            double want = 300, path = 0;
            for (int iter = 0; iter < 3; ++iter) {
                const Point p = room.walker_position(c + kRoomBlock + static_cast<int64_t>(want));
                path = distance(s, p) + distance(p, mic);
                want = path / 343.0 * 48000;
            }
            // 1600 samples are 33 ms, or a path of about 11 m, longer than any here. Dividing by
            // the click's height turns the capture into the response of the reflection path.
            std::vector<float> heard(1600);
            double energy = 0;
            for (size_t k = 0; k < heard.size(); ++k) {
                heard[k] = mics[static_cast<size_t>(m)][static_cast<size_t>(c + kRoomBlock) + k] / 10000.0f;
                energy += static_cast<double>(heard[k]) * heard[k];
            }
            const double got = peak_at(heard, static_cast<int>(std::lround(want)));
            worst_delay = std::max(worst_delay, std::fabs(got - want));
            // 0.3 at 6 cm, times the reflectance, over the path: a band-limited
            // impulse of that height carries its square in energy.
            const double gain = 0.3 * 0.06 * 0.4 / path;
            // For a path of 2 m the gain is 0.0072 / 2 = 0.0036, so the click of 10000 comes back
            // as about 36 counts. At that size rounding to whole counts matters, which the 10
            // percent allowed below has to cover.
            worst_level = std::max(worst_level, std::fabs(std::sqrt(energy) / gain - 1.0));
            if (m == 0) {
                // Collected at microphone 0 to prove movement: a person who stood still would pass
                // the checks above if walker_position stood still too.
                nearest = std::min(nearest, got);
                farthest = std::max(farthest, got);
            }
        }
    printf("walker: delays within %.2f samples, levels within %.0f %%, mic 0 %.1f to %.1f samples\n", worst_delay,
           100 * worst_level, nearest, farthest);
    EXPECT_LT(worst_delay, 0.1);
    EXPECT_LT(worst_level, 0.1);
    EXPECT_GT(farthest - nearest, 100.0) << "the person did not move";
    // The fields are start, length in frames, distance in front, metres walked and reflectance.
    // The room is 3 m deep with the device at 1 m, so 2 m are left in front of it and 2.5 m is
    // beyond the wall.
    Room small;
    small.set_shoebox(box_of(6, 3, 3, 0.3));  // the device at 3, 1, 1
    EXPECT_THROW(small.set_walker({0, 48000, 0.1, 3.0, 0.4}), std::invalid_argument);  // too near
    EXPECT_THROW(small.set_walker({0, 48000, 2.5, 3.0, 0.4}), std::invalid_argument);  // beyond the wall
    EXPECT_THROW(small.set_walker({0, 48000, 0.8, 3.0, 1.5}), std::invalid_argument);  // more than it hears
    EXPECT_NO_THROW(small.set_walker({0, 48000, 0.8, 3.0, 0.4}));
    for (const char *bad : {"5", "1:0", "-1:4", "1:4:5m", "1:4:far", "1:4:0.8m:x"})
        EXPECT_THROW(sa::room_set_walker(bad), std::invalid_argument) << bad;
}

// Sizes, positions and descriptions that contradict themselves must be refused when they are set,
// before anything is rendered from them.
TEST(SimShoebox, RefusesWhatNoRoomCanBe)
{
    struct Row {
        const char *what;
        Shoebox box;
    } boxes[] = {
        {"negative width", box_of(-6, 5, 3, 0.4)},
        {"no height", box_of(6, 5, 0, 0.4)},
        {"RT60 too short to measure", box_of(6, 5, 3, 0.05)},
        {"RT60 beyond 2 s", box_of(6, 5, 3, 3.0)},
        {"a hall too large for 0.2 s", box_of(40, 30, 12, 0.2)},
    };
    for (const auto &r : boxes) {
        Room room;
        EXPECT_THROW(room.set_shoebox(r.box), std::invalid_argument) << r.what;
    }
    // Each of these two boxes differs from a valid one in a single respect: an absorption above 1,
    // and a device 1 cm from the wall.
    Shoebox dry = box_of(6, 5, 3, 0.4);
    dry.absorption = 1.5;
    Shoebox wall = box_of(6, 5, 3, 0.4);
    wall.device_given = true;
    wall.device = {0.01, 1, 1};
    for (const Shoebox &b : {dry, wall}) {
        Room room;
        EXPECT_THROW(room.set_shoebox(b), std::invalid_argument);
    }
    // The table above already requires the exception; here the message is examined, which has to
    // name the time that cannot be reached.
    try {
        Room room;
        room.set_shoebox(box_of(40, 30, 12, 0.2));
    } catch (const std::invalid_argument &e) {
        EXPECT_NE(std::string(e.what()).find("cannot have an RT60 of 0.2 s"), std::string::npos) << e.what();
    }
    // A talker's distance and a change of the echo path both need a shoebox room to be computed
    // from, so without one they are refused instead of ignored.
    Room plane;
    EXPECT_THROW(plane.add_talker(sim::audio::detail::make_source("silence"), 60, 2.0), std::invalid_argument);
    EXPECT_THROW(plane.set_echo_change(100), std::invalid_argument);
    Room small;
    small.set_shoebox(box_of(3, 3, 2.5, 0.3));  // the device at 1.5, 1, 1
    for (double d : {0.3, 4.5, 2.0})  // too near, too far, through the wall at 0 degrees
        EXPECT_THROW(small.add_talker(sim::audio::detail::make_source("silence"), 0, d), std::invalid_argument) << d;
    // At 90 degrees the wall is 2 m from the device, so 1.5 m fits. At 0 degrees it is only 1.5 m
    // away, which is why 2.0 was refused above.
    EXPECT_NO_THROW(small.add_talker(sim::audio::detail::make_source("silence"), 90, 1.5));
    for (const char *bad : {"6x5", "6x5x3x2", "6x-5x3", "6xAx3", "6x5x3:rt60=abc", "6x5x3:rt60=0", "6x5x3:volume=3",
                            "6x5x3:at=1,2", "6x5x3:at=9,1,1", "6x5x3:absorption=-0.2"})
        EXPECT_THROW(sa::room_set_shoebox(bad), std::invalid_argument) << bad;
    // An unknown kind, a missing level, a level that is no number, and one above full scale.
    for (const char *bad : {"hum:-40", "fan", "fan:loud", "fan:3"})
        EXPECT_THROW(sa::room_set_diffuse_noise(bad), std::invalid_argument) << bad;
}

// Needs the espeak-ng program, which not every machine has. The shell's command -v returns nonzero
// when it is not found, and the test is then skipped rather than failed.
TEST(SimShoebox, SpeechFromText)
{
    if (system("command -v espeak-ng >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "espeak-ng is not installed";
    auto src = sim::audio::detail::make_source("say:Good morning, this is the meeting room.");
    std::vector<float> v(3 * 48000);
    src->render(0, v.data(), v.size());
    double sum = 0;
    for (float x : v)
        sum += static_cast<double>(x) * x;
    // Spoken, at about the level of the generated speech (3000 RMS).
    EXPECT_GT(std::sqrt(sum / static_cast<double>(v.size())), 1000.0);
    EXPECT_THROW(sim::audio::detail::make_source("say:"), std::invalid_argument);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t),
                                                         void (*)(const volatile void *));
namespace {
// Atomic because the hook runs on whichever thread allocates. The hook is called from within
// malloc, so it must not allocate itself; a plain counter meets that.
std::atomic<long> s_room_allocations{0};
void count_room_malloc(const volatile void *, size_t) { s_room_allocations++; }
void ignore_room_free(const volatile void *) {}
}  // namespace
#endif

// Rendering may have to keep up with real time, where an allocation can stall it, so once warmed
// up it must not allocate at all. The counting works only in builds with the address or thread
// sanitizer; others skip the test.
TEST(SimShoebox, RendersWithoutAllocating)
{
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "counts allocations through the sanitizers' hooks";
#else
    // Everything at once: talkers in the room, a recording, the loudspeaker
    // clipping, both kinds of noise, an echo-path change, someone walking
    // past, the components written, and a jump in time.
    kt800test::BoardRoot root;
    Room room;
    room.set_shoebox(box_of(6, 5, 3, 0.5));
    room.add_talker(sim::audio::detail::make_source("speech"), 60.0, 2.0);
    room.add_talker(sim::audio::detail::make_source("noise:1000"), 120.0, 1.0, 0.4);
    sim::audio::detail::WavData w;
    w.channels = 4;
    w.samples.assign(4 * 1000, 0.01f);
    room.add_mic_in(w, 0.0, true);
    room.set_speaker_clip(-6);
    room.set_noise(-60);
    room.set_diffuse_noise(NoiseKind::Babble, -50);
    // The path changes in block 20, during the warm-up, while the walk of 200 blocks ends in the
    // middle of the counted ones. The count thus covers blocks with the walker on the move and
    // blocks after the walk.
    room.set_echo_change(20 * kRoomBlock);
    room.set_walker({0, 200 * kRoomBlock, 0.8, 3.0, 0.4});
    SF_INFO info{};
    info.channels = 4;
    info.samplerate = 48000;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    room.set_components_out(sf_open((root.dir() + "/parts.wav").c_str(), SFM_WRITE, &info));
    std::vector<int16_t> speaker(kRoomBlock * 2, 3000), out(kRoomBlock * 8);
    for (int64_t b = 0; b < 100; ++b)  // every hop of every stage once
        room.render_block(b * kRoomBlock, speaker.data(), out.data());
    // Installed only after the warm-up, so what the stages allocate on first use is not counted.
    // Everything the loop below needs has to exist by now, including the speaker and out buffers.
    __sanitizer_install_malloc_and_free_hooks(count_room_malloc, ignore_room_free);
    for (int64_t b = 100; b < 400; ++b)
        room.render_block(b * kRoomBlock, speaker.data(), out.data());
    // Jumps from block 399 to block 1000, so the room has to catch up or start over, and it must
    // manage that without allocating as well.
    room.render_block(1000 * kRoomBlock, speaker.data(), out.data());  // frames skipped
    __sanitizer_install_malloc_and_free_hooks(nullptr, nullptr);
    EXPECT_EQ(s_room_allocations.load(), 0);
#endif
}
