// ALSA's own arecord and aplay against the simulated cards: the generated
// configuration and the plugin, in a process that knows nothing of the board.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <string>
#include <vector>

#include "sim/audio/sim_audio.h"
#include "tests/support/board_root.h"
#include "tests/unit/sim/pcm_helpers.h"

// Runs the real command-line tools as child processes that learn of the simulated cards through a
// generated configuration file named in ALSA_CONFIG_PATH. The fixture writes that file anew for
// each test and directs the speaker and gadget outputs to WAV files in the board root. The tests
// judge by exit statuses and by the samples in those files or in arecord's own. The helper waits
// for the child to end, so a file is read only after its writer is gone.
extern char **environ;

namespace {

// Runs a program with ALSA_CONFIG_PATH set; its exit status, or -1.
int run(std::vector<std::string> argv, const std::string &config)
{
    std::vector<std::string> env{"ALSA_CONFIG_PATH=" + config};
    // An inherited ALSA_CONFIG_PATH is left out, so the child finds just the one set above.
    for (char **e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("ALSA_CONFIG_PATH=", 0) != 0)
            env.push_back(*e);
    // These point into the strings of argv and env, which must not change or grow until the spawn.
    std::vector<char *> cargv, cenv;
    for (auto &a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto &e : env)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, cargv[0], nullptr, nullptr, cargv.data(), cenv.data()) != 0)
        return -1;
    int status = 0;
    // A child ended by a signal has no exit status and counts as -1.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::vector<int16_t> noise(size_t samples, uint32_t seed)
{
    std::vector<int16_t> v(samples);
    for (auto &x : v) {
        seed = seed * 1664525 + 1013904223;
        // The upper 16 bits, 0 to 65535, become -16384 to 16383, half of full scale.
        x = static_cast<int16_t>((static_cast<int32_t>(seed >> 16) - 32768) / 2);
    }
    return v;
}

class AlsaTools : public testing::Test {
protected:
    void SetUp() override
    {
        sim::audio::StandaloneOptions o;
        o.speed = 20;
        o.talkers = {"tone:1000:90"};
        o.speaker_out = root.dir() + "/speaker.wav";
        o.gadget_out = root.dir() + "/gadget.wav";
        config = root.dir() + "/asound.conf";
        sim::audio::write_alsa_config(config, o);
    }
    std::string file(const char *name) const { return root.dir() + "/" + name; }

    kt800test::BoardRoot root;
    std::string config;
};

}  // namespace

TEST_F(AlsaTools, ArecordTakesEightChannelsFromCard3)
{
    ASSERT_EQ(run({"arecord", "-q", "-D", "hw:3,0", "-c", "8", "-f", "S16_LE", "-r", "48000", "-d", "1",
                   file("mics.wav")},
                  config),
              0);
    auto wav = kt800test::read_wav16(file("mics.wav"));
    EXPECT_EQ(wav.channels, 8u);
    EXPECT_EQ(wav.rate, 48000u);
    EXPECT_EQ(wav.samples.size(), 48000u * 8);
    for (unsigned ch = 0; ch < 8; ++ch) {
        auto c = kt800test::channel(wav.samples, 8, ch);
        int16_t peak = *std::max_element(c.begin(), c.end());
        // The talker's tone on the microphones, silence elsewhere.
        EXPECT_EQ(peak, ch < 4 ? 8000 : 0) << "ch " << ch;
    }
    // What the card refuses, arecord cannot get.
    EXPECT_NE(run({"arecord", "-q", "-D", "hw:3,0", "-c", "2", "-f", "S16_LE", "-r", "48000", "-d", "1",
                   file("two.wav")},
                  config),
              0);
    EXPECT_NE(run({"arecord", "-q", "-D", "hw:5,0", "-c", "8", "-f", "S16_LE", "-r", "48000", "-d", "1",
                   file("none.wav")},
                  config),
              0);
}

TEST_F(AlsaTools, AplayIntoThePlaybackPcmIsWhatTheSpeakerEmits)
{
    auto played = noise(24000 * 2, 3);
    kt800test::write_wav16(file("in.wav"), 2, 48000, played);
    ASSERT_EQ(run({"aplay", "-q", "-D", "plug:playback", file("in.wav")}, config), 0);
    auto got = kt800test::read_wav16(file("speaker.wav"));
    ASSERT_EQ(got.channels, 2u);
    // The speaker may emit silence before the file begins, so the run is searched for at any
    // offset.
    long at = kt800test::find_run(got.samples, played);
    EXPECT_GE(at, 0) << "the file is not in what the speaker emitted";
    // Converted on the way in: a 44.1 kHz mono file plays as well.
    kt800test::write_wav16(file("cd.wav"), 1, 44100, noise(22050, 5));
    ASSERT_EQ(run({"aplay", "-q", "-D", "plug:playback", file("cd.wav")}, config), 0);
    got = kt800test::read_wav16(file("speaker.wav"));
    // 22050 mono frames at 44100 Hz last half a second, which is 24000 frames at 48000 Hz; halving
    // the count turns stereo samples into frames. The 480 allows 10 ms for zeros in the noise and
    // the converter's edges. Only one playback fits the count, so the first must no longer be in
    // speaker.wav.
    long sounding = std::count_if(got.samples.begin(), got.samples.end(), [](int16_t v) { return v != 0; });
    EXPECT_NEAR(static_cast<double>(sounding) / 2, 24000.0, 480.0);
}

TEST_F(AlsaTools, AplayIntoCard4IsWhatTheHostRecords)
{
    for (unsigned rate : {48000u, 16000u}) {
        SCOPED_TRACE(rate);
        // Half a second of stereo: 48000 or 16000 samples. The rate is also the seed, so a
        // recording left from the first round cannot match in the second.
        auto played = noise(rate / 2 * 2, rate);
        kt800test::write_wav16(file("in.wav"), 2, rate, played);
        ASSERT_EQ(run({"aplay", "-q", "-D", "hw:4,0", file("in.wav")}, config), 0);
        auto got = kt800test::read_wav16(file("gadget.wav"));
        EXPECT_EQ(got.rate, rate);
        // Without this the comparison below could read past the end of got.
        ASSERT_GE(got.samples.size(), played.size());
        // aplay pads its last period with silence.
        EXPECT_TRUE(std::equal(played.begin(), played.end(), got.samples.begin()));
        EXPECT_TRUE(std::all_of(got.samples.begin() + static_cast<long>(played.size()), got.samples.end(),
                                [](int16_t v) { return v == 0; }));
    }
}
