// kt800ctl over the serial line against kt800-sim's sound: the key tone of
// the volume keys in the loudspeaker, the self-test's levels and the
// direction reports of a talker in the room.
#include <sndfile.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "tests/integration/ctl_board.h"
#include "tests/support/plane_wave.h"

using namespace kt800test;

namespace {

std::vector<int16_t> read_wav_left(const std::string &path)
{
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr)
        return {};
    std::vector<int16_t> frames(static_cast<size_t>(info.frames * info.channels));
    sf_readf_short(f, frames.data(), info.frames);
    sf_close(f);
    std::vector<int16_t> left;
    for (size_t i = 0; i < frames.size(); i += static_cast<size_t>(info.channels))
        left.push_back(frames[i]);
    return left;
}

// The peaks of the bursts of sound in `x`, bursts apart by at least `gap`
// samples of silence.
std::vector<int> burst_peaks(const std::vector<int16_t> &x, size_t gap)
{
    std::vector<int> peaks;
    size_t quiet = gap;
    for (int16_t s : x) {
        int a = std::abs(static_cast<int>(s));
        if (a == 0) {
            ++quiet;
            continue;
        }
        if (quiet >= gap)
            peaks.push_back(0);
        quiet = 0;
        peaks.back() = std::max(peaks.back(), a);
    }
    return peaks;
}

// Waits until the loudspeaker's recording holds `bursts` bursts of sound,
// the last one followed by `gap` samples of silence: a tone has been heard
// to its end.
bool wait_bursts_heard(const std::string &wav, size_t bursts, size_t gap)
{
    return wait_for(
        [&] {
            std::vector<int16_t> x = read_wav_left(wav);
            size_t quiet = 0;
            for (auto it = x.rbegin(); it != x.rend() && *it == 0; ++it)
                ++quiet;
            return burst_peaks(x, gap).size() >= bursts && quiet >= gap;
        },
        60s);
}

void reboot_and_wait(Board &b)
{
    EXPECT_EQ(b.ctl({"reboot"}).rc, 0);
    int st = b.sim().wait(60s);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(Kt800ctlAudio, VolumeKeysPlayTheKeyToneAtTheNewStep)
{
    std::string root = temp_root();
    std::string wav = root + "/speaker.wav";
    {
        Board b(root, {"--speaker-out", wav});
        CtlRun up = b.ctl({"volume", "up"});
        EXPECT_EQ(up.rc, 0) << up.err;
        EXPECT_EQ(up.out, "volume step 20 (-2 dB)\n");
        ASSERT_TRUE(wait_bursts_heard(wav, 1, 4800));
        CtlRun down = b.ctl({"--json", "volume", "down"});
        EXPECT_EQ(down.out, "{\"step\":19,\"db\":-4}\n");
        ASSERT_TRUE(wait_bursts_heard(wav, 2, 4800));
        reboot_and_wait(b);
    }
    // Peak 3926 of the tone, at -2 dB (x 0.7943282) and -4 dB (x 0.6309573).
    std::vector<int> peaks = burst_peaks(read_wav_left(wav), 4800);
    ASSERT_EQ(peaks.size(), 2u);
    EXPECT_NEAR(peaks[0], 3118, 1);
    EXPECT_NEAR(peaks[1], 2477, 1);
    std::filesystem::remove_all(root);
}

TEST(Kt800ctlAudio, SelfTestMeasuresATalker)
{
    std::string root = temp_root();
    Board b(root, {"--talker", "tone:1000:8000:90"});
    CtlRun t = b.ctl({"--json", "selftest", "--wait", "20"});
    ASSERT_EQ(t.rc, 0) << t.err;
    // {"state":"done","levels":[...]}
    ASSERT_EQ(t.out.rfind("{\"state\":\"done\",\"levels\":[", 0), 0u) << t.out;
    std::vector<int> levels;
    for (size_t p = t.out.find('[') + 1; p < t.out.size() && t.out[p] != ']';) {
        levels.push_back(std::atoi(t.out.c_str() + p));
        p = t.out.find_first_of(",]", p);
        if (t.out[p] == ',')
            ++p;
    }
    ASSERT_EQ(levels.size(), 8u);
    // A sine of amplitude 8000 has a mean magnitude of 5093: 74 dB. The four
    // microphones hear it; the room adds no echo without speaker output.
    int loud = static_cast<int>(std::count_if(levels.begin(), levels.end(),
                                              [](int l) { return l >= 70 && l <= 78; }));
    EXPECT_GE(loud, 4) << t.out;
    CtlRun text = b.ctl({"selftest", "--wait", "20"});
    EXPECT_NE(text.out.find("channel  level"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("      1   74 dB  ########################......  microphone 1: ok\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("microphones ok: within 5 dB of one another"), std::string::npos) << text.out;
    reboot_and_wait(b);
    std::filesystem::remove_all(root);
}

TEST(Kt800ctlAudio, DirectionReportsPointAtTheTalker)
{
    std::string root = temp_root();
    Board b(root, {"--talker", "noise:4000:60", "--speed", "2"});
    CtlRun w = b.ctl({"--json", "--timeout", "5", "watch", "--count", "12"});
    ASSERT_EQ(w.rc, 0) << w.err;
    std::vector<int> first;
    for (size_t p = w.out.find("\"angles\":["); p != std::string::npos;
         p = w.out.find("\"angles\":[", p + 1))
        first.push_back(std::atoi(w.out.c_str() + p + 10));
    ASSERT_EQ(first.size(), 12u) << w.out;
    // The first reports may come before the direction has settled.
    std::vector<int> late(first.begin() + 4, first.end());
    std::sort(late.begin(), late.end());
    EXPECT_NEAR(late[late.size() / 2], 60, 10) << w.out;
    reboot_and_wait(b);
    std::filesystem::remove_all(root);
}

// The median of the first angle of reports 5 to 12 of `watch --count 12`.
int settled_angle(Board &b)
{
    CtlRun w = b.ctl({"--json", "--timeout", "5", "watch", "--count", "12"});
    EXPECT_EQ(w.rc, 0) << w.err;
    std::vector<int> first;
    for (size_t p = w.out.find("\"angles\":["); p != std::string::npos; p = w.out.find("\"angles\":[", p + 1))
        first.push_back(std::atoi(w.out.c_str() + p + 10));
    EXPECT_EQ(first.size(), 12u) << w.out;
    if (first.size() < 12)
        return -1;
    std::vector<int> late(first.begin() + 4, first.end());
    std::sort(late.begin(), late.end());
    return late[late.size() / 2];
}

TEST(Kt800ctlAudio, DirectionReportsPointAtARecordedTalker)
{
    // Four channels with the arrival times of a talker at 60 degrees, as a
    // recording made with the array would hold them; no simulated talker.
    std::string root = temp_root();
    std::string wav = root + "/talker60.wav";
    {
        kt800test::PlaneWaves waves;
        waves.add_source(60.0, 4000.0, 3);
        SF_INFO info{};
        info.channels = 4;
        info.samplerate = 48000;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE *f = sf_open(wav.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        std::vector<double> block(kt800test::kBlock * kt800test::kMics);
        std::vector<float> out(block.size());
        for (int b = 0; b < 100; ++b) {  // 2 s, looped
            waves.next_mics(block.data());
            for (size_t i = 0; i < block.size(); ++i)
                out[i] = static_cast<float>(block[i] / 32768.0);
            sf_writef_float(f, out.data(), kt800test::kBlock);
        }
        sf_close(f);
    }
    Board b(root, {"--mic-in", wav + ":loop", "--speed", "2"});
    EXPECT_NEAR(settled_angle(b), 60, 10);
    reboot_and_wait(b);
    std::filesystem::remove_all(root);
}

}  // namespace
