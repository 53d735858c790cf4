// The speaker output on the simulated speaker: what the loudspeaker emits,
// recorded by the room, compared sample for sample.
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "state/appstate.h"
#include "state/env.h"
#include "audio/spkout.h"
#include "sim/audio/sim_audio.h"
#include "tests/support/sim_sound.h"

namespace sa = sim::audio;

namespace {

constexpr int FRAMES = 960;
constexpr int SAMPLES = 2 * FRAMES;
constexpr int KEY_FRAMES = 9600;

double step_gain(int step)
{
    return std::pow(10.0, (2 * step - 42) / 20.0);
}

std::vector<int16_t> scaled(const std::vector<int16_t> &in, double gain)
{
    std::vector<int16_t> out(in.size());
    for (size_t i = 0; i < in.size(); ++i)
        out[i] = static_cast<int16_t>(static_cast<int>(in[i] * gain));
    return out;
}

// Where `needle` stands in `hay` from `from` on, sample for sample; -1 if
// nowhere.
long find_exact(const std::vector<int16_t> &hay, const std::vector<int16_t> &needle, long from = 0)
{
    if (needle.size() > hay.size())
        return -1;
    for (size_t at = static_cast<size_t>(from); at + needle.size() <= hay.size(); ++at) {
        size_t i = 0;
        while (i < needle.size() && hay[at + i] == needle[i])
            ++i;
        if (i == needle.size())
            return static_cast<long>(at);
    }
    return -1;
}

// The key tone by its definition: three sines under a four-stage envelope.
std::vector<int16_t> reference_tone()
{
    std::vector<float> w(KEY_FRAMES);
    for (int n = 0; n < KEY_FRAMES; ++n) {
        double t = n / 48000.0;
        w[n] = static_cast<float>(10000 *
                                  (0.2 * sin(6.2831853 * 262 * t) + 0.2 * sin(6.2831853 * 247 * t) +
                                   0.1 * sin(6.2831853 * 524 * t)));
    }
    const double a = 479 / 48000.0 * 90, b = a - 479 / 48000.0 * 10;
    for (int n = 0; n < KEY_FRAMES; ++n) {
        double g = n < 480    ? n / 48000.0 * 90
                   : n < 960  ? a - (n - 480) / 48000.0 * 10
                   : n < 4800 ? b
                              : b - (n - 4800) / 48000.0 * 8;
        w[n] = static_cast<float>(w[n] * g);
    }
    std::vector<int16_t> stereo(2 * KEY_FRAMES);
    for (int n = 0; n < KEY_FRAMES; ++n)
        stereo[2 * n] = stereo[2 * n + 1] = static_cast<int16_t>(static_cast<int>(w[n]));
    return stereo;
}

class Speaker : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        env_load("./ConfAudio.json");
    }
    void TearDown() override { spkout_free(); }

    void record() { sa::room_set_speaker_out(wav()); }
    // Lets the speaker play out what was written (writes return once their
    // data is in the stream's buffer, up to a third of a second ahead), then
    // reads the recording.
    std::vector<int16_t> recorded()
    {
        sa::sleep_until(sa::board_ns() + 800'000'000);
        sa::room_set_speaker_out("");
        SF_INFO info{};
        SNDFILE *f = sf_open(wav().c_str(), SFM_READ, &info);
        EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
        if (f == nullptr)
            return {};
        EXPECT_EQ(info.channels, 2);
        std::vector<int16_t> s(static_cast<size_t>(info.frames) * 2);
        sf_readf_short(f, s.data(), info.frames);
        sf_close(f);
        return s;
    }
    std::string wav() const { return root.dir() + "/speaker.wav"; }

    // The board's own pace: a writer that a slow build or a busy machine
    // holds up keeps a third of a second of wall time ahead of the card.
    kt800test::SimSound sound{1};
    const kt800test::BoardRoot &root = sound.root();
};

// Distinct, non-zero from its first sample, over the whole sample range.
std::vector<int16_t> transfer_pattern(int seed)
{
    std::vector<int16_t> p(SAMPLES);
    for (int i = 0; i < SAMPLES; ++i)
        p[i] = static_cast<int16_t>(32767 - ((i * 37 + seed * 1013) % 65535));
    return p;
}

}  // namespace

TEST_F(Speaker, RefusesWhatIsNotOneTransfer)
{
    ASSERT_EQ(spkout_init(), 0);
    EXPECT_EQ(sa::card_stats(sa::Card::Speaker).open_streams, 2);
    std::vector<int16_t> buf(2 * KEY_FRAMES + 16);
    uint64_t frames = sa::card_stats(sa::Card::Speaker).frames;
    const struct {
        const char *what;
        unsigned stream;
        const int16_t *pcm;
        int bytes;
    } rows[] = {
        {"3839 bytes", 0, buf.data(), 3839},
        {"3841 bytes", 0, buf.data(), 3841},
        {"a key tone's size on the main output", 0, buf.data(), 38400},
        {"a transfer's size on the key tone", 1, buf.data(), 3840},
        {"stream 2", 2, buf.data(), 3840},
        {"no data", 0, nullptr, 3840},
    };
    for (const auto &r : rows)
        EXPECT_EQ(spkout_play_data(r.stream, r.pcm, r.bytes), -1) << r.what;
    EXPECT_EQ(sa::card_stats(sa::Card::Speaker).frames, frames);

    EXPECT_EQ(spkout_play_data(0, buf.data(), 3840), 0);
    spkout_stop();
    EXPECT_EQ(spkout_play_data(0, buf.data(), 3840), -1);
    EXPECT_EQ(spkout_play_keyaudio(), 0);  // the write is refused, the call is not
    spkout_free();
    EXPECT_EQ(sa::card_stats(sa::Card::Speaker).open_streams, 0);
    EXPECT_EQ(spkout_play_data(1, buf.data(), 38400), -1);
}

TEST_F(Speaker, FailedInitLeavesBothClosedAndCanBeRetried)
{
    sa::set_absent(sa::Card::Speaker);
    EXPECT_EQ(spkout_init(), -1);
    EXPECT_EQ(sa::card_stats(sa::Card::Speaker).open_streams, 0);
    int16_t buf[SAMPLES] = {};
    EXPECT_EQ(spkout_play_data(0, buf, 3840), -1);
    sa::set_absent(sa::Card::Speaker, false);
    EXPECT_EQ(spkout_init(), 0);
    EXPECT_EQ(sa::card_stats(sa::Card::Speaker).open_streams, 2);
    EXPECT_EQ(spkout_play_data(0, buf, 3840), 0);
}

// Each row's transfers reach the loudspeaker scaled by its step's gain,
// truncated toward zero; muted ones as zeros, keeping the stream running.
TEST_F(Speaker, MainOutputScaledByTheVolumeTable)
{
    struct Row {
        int step;
        int mute;
        double gain;  // as the volume table lists it
    };
    const Row rows[] = {
        {19, 0, 0.6309573}, {0, 0, 0.0079433}, {11, 0, 0.1}, {20, 1, 0.0}, {20, 0, 0.7943282}};
    constexpr int PER_ROW = 4;
    ASSERT_EQ(spkout_init(), 0);
    record();
    std::vector<std::vector<int16_t>> expect;
    for (size_t r = 0; r < std::size(rows); ++r) {
        spkout_set_volume(static_cast<uint8_t>(rows[r].step));
        spkout_set_mute(rows[r].mute);
        double gain = rows[r].mute ? 0.0 : step_gain(rows[r].step);
        EXPECT_NEAR(gain, rows[r].gain, 5e-8);
        std::vector<int16_t> all;
        for (int k = 0; k < PER_ROW; ++k) {
            auto in = transfer_pattern(static_cast<int>(r * PER_ROW + k));
            ASSERT_EQ(spkout_play_data(0, in.data(), 3840), 0);
            auto out = scaled(in, gain);
            all.insert(all.end(), out.begin(), out.end());
        }
        expect.push_back(all);
    }
    std::vector<int16_t> tail(SAMPLES, 0);
    for (int k = 0; k < 4; ++k)
        spkout_play_data(0, tail.data(), 3840);

    auto got = recorded();
    long at = 0;
    for (size_t r = 0; r < std::size(rows); ++r) {
        SCOPED_TRACE(testing::Message() << "step " << rows[r].step << " mute " << rows[r].mute);
        long found = find_exact(got, expect[r], at);
        ASSERT_GE(found, 0) << "not emitted as scaled";
        if (r > 0) {
            EXPECT_EQ(found, at) << "a gap or a loss between rows";
        }
        at = found + static_cast<long>(expect[r].size());
    }
}

// The key tone at the default step 19 and at step 20: the whole 200 ms on
// both channels, scaled. Its definition gives the samples stated for it.
TEST_F(Speaker, KeyTone)
{
    auto tone = reference_tone();
    const int16_t first[8] = {0, 0, 1, 3, 6, 9, 13, 18};
    for (int n = 0; n < 8; ++n)
        ASSERT_EQ(tone[2 * n], first[n]);
    int peak = 0;
    for (auto s : tone)
        peak = std::max(peak, std::abs(static_cast<int>(s)));
    ASSERT_EQ(peak, 3926);

    ASSERT_EQ(spkout_init(), 0);
    EXPECT_EQ(env_get_mic()->byLineOutVol, 19);
    record();
    EXPECT_EQ(spkout_play_keyaudio(), 0);
    spkout_set_volume(20);
    EXPECT_EQ(spkout_play_keyaudio(), 0);
    auto got = recorded();

    long at19 = find_exact(got, scaled(tone, 0.6309573));
    ASSERT_GE(at19, 0) << "tone at step 19";
    long at20 = find_exact(got, scaled(tone, step_gain(20)), at19 + 2 * KEY_FRAMES);
    ASSERT_GE(at20, 0) << "tone at step 20";
    int emitted_peak = 0;
    for (long i = at20; i < at20 + 2 * KEY_FRAMES; ++i)
        emitted_peak = std::max(emitted_peak, std::abs(static_cast<int>(got[i])));
    EXPECT_EQ(emitted_peak, 3118);  // 3926 x 0.7943282
}

// A key tone that has played out ends cleanly: the next press, long after,
// starts its tone without an underrun on the way (none logged, none on the
// card), each at the step of its press.
TEST_F(Speaker, KeyTonesApartStartWithoutAnUnderrun)
{
    auto tone = reference_tone();
    ASSERT_EQ(spkout_init(), 0);
    record();
    const int xruns = sa::card_stats(sa::Card::Speaker).xruns;
    const int steps[] = {19, 20, 15, 20};
    testing::internal::CaptureStdout();
    for (int step : steps) {
        spkout_set_volume(static_cast<uint8_t>(step));
        EXPECT_EQ(spkout_play_keyaudio(), 0);
        sa::sleep_until(sa::board_ns() + 500'000'000);  // the tone is 200 ms long
    }
    auto got = recorded();
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.find("snd_pcm_writei error"), std::string::npos) << log;
    EXPECT_EQ(sa::card_stats(sa::Card::Speaker).xruns, xruns);
    long at = 0;
    for (int step : steps) {
        SCOPED_TRACE(step);
        long found = find_exact(got, scaled(tone, step_gain(step)), at);
        ASSERT_GE(found, 0) << "tone not emitted";
        at = found + 2 * KEY_FRAMES;
    }
}

// Presses faster than the tone plays do not each wait for their tone: the
// call returns at once, and a burst of keys sounds as a few tones, not as
// seconds of them (which once held the command channel for as long).
TEST_F(Speaker, ABurstOfKeysSoundsAsAFewTones)
{
    ASSERT_EQ(spkout_init(), 0);
    record();
    const uint64_t frames = sa::card_stats(sa::Card::Speaker).frames;
    constexpr int kPresses = 30;
    for (int i = 0; i < kPresses; ++i)
        EXPECT_EQ(spkout_play_keyaudio(), 0);
    recorded();
    sa::sleep_until(sa::board_ns() + 800'000'000);
    const uint64_t tones = (sa::card_stats(sa::Card::Speaker).frames - frames) / KEY_FRAMES;
    EXPECT_GE(tones, 1u);
    EXPECT_LT(tones, static_cast<uint64_t>(kPresses));
}

TEST_F(Speaker, MutedKeyToneIsSilenceThatStillPlays)
{
    ASSERT_EQ(spkout_init(), 0);
    spkout_set_mute(1);
    record();
    uint64_t frames = sa::card_stats(sa::Card::Speaker).frames;
    EXPECT_EQ(spkout_play_keyaudio(), 0);
    auto got = recorded();
    EXPECT_GE(sa::card_stats(sa::Card::Speaker).frames - frames, uint64_t{KEY_FRAMES});
    int loudest = 0;
    for (auto s : got)
        loudest = std::max(loudest, std::abs(static_cast<int>(s)));
    EXPECT_EQ(loudest, 0);
}

// The first main write after a route change re-prepares the speaker PCM,
// which drops what was still queued; the writes after it do not. Transfer k
// carries the constant 1000 (k + 1), at step 20.
TEST_F(Speaker, RouteChangeRepreparesOnTheNextMainWrite)
{
    const struct {
        const char *what;
        bool change;
    } rows[] = {{"no route change", false}, {"route change before transfer 10", true}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(spkout_init(), 0);
        spkout_set_volume(20);
        appstate_set_audioroute_switch(1);
        record();
        for (int k = 0; k < 20; ++k) {
            if (k == 10 && r.change) {
                appstate_set_uacstate(appstate_get_uacstate() ? 0 : 1);
                EXPECT_EQ(appstate_get_audioroute_switch(), 1);
            }
            std::vector<int16_t> pcm(SAMPLES, static_cast<int16_t>(1000 * (k + 1)));
            EXPECT_EQ(spkout_play_data(0, pcm.data(), 3840), 0);
            EXPECT_EQ(appstate_get_audioroute_switch(), 0);
        }
        auto got = recorded();
        spkout_free();
        int frames_of[20] = {};
        for (size_t i = 0; i < got.size(); i += 2)
            for (int k = 0; k < 20; ++k)
                frames_of[k] += got[i] == static_cast<int16_t>(1000 * (k + 1) * step_gain(20));
        for (int k = 10; k < 20; ++k)
            EXPECT_EQ(frames_of[k], FRAMES) << "transfer " << k;
        // Transfer 9 was still queued when transfer 10 came.
        if (r.change) {
            EXPECT_EQ(frames_of[9], 0);
        } else {
            for (int k = 1; k < 10; ++k)
                EXPECT_EQ(frames_of[k], FRAMES) << "transfer " << k;
        }
    }
}
