// kt800-sim's audio options: the board's sound set up before the application
// runs, and refused when an option makes no sense.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cmath>
#include <thread>

#include <sndfile.h>
#include <cstdio>

#include "tests/support/board_root.h"
#include "tests/support/sim_process.h"
#include "tests/unit/sim/pcm_helpers.h"

using namespace std::chrono_literals;

namespace {

int exit_code(int status) { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

TEST(SimAudioPart, SetsUpTheCardsAndTheRoomBeforeTheApplication)
{
    kt800test::BoardRoot out;
    std::string speaker = out.dir() + "/speaker.wav";
    kt800test::SimProcess sim({"--speed", "20", "--talker", "tone:1000:90", "--talker", "speech:60", "--noise",
                               "-60", "--line-in", "dc:5", "--card-late", "3:100", "--overrun-every", "3:100",
                               "--suspend", "playback:500", "--speaker-out", speaker});
    sim.send("x");
    EXPECT_EQ(exit_code(sim.wait(60s)), 0);
    std::string conf = kt800test::read_file(sim.root() + "/etc/asound.conf");
    EXPECT_NE(conf.find("libasound_module_pcm_kt800sim.so"), std::string::npos);
    EXPECT_NE(conf.find("pcm.playback"), std::string::npos);
    EXPECT_NE(sim.board_log().find("audio: clock x20, 2 talker(s)"), std::string::npos) << sim.board_log();
    auto wav = kt800test::read_wav16(speaker);
    EXPECT_EQ(wav.channels, 2u);
    EXPECT_EQ(wav.rate, 48000u);
}

TEST(SimAudioPart, RefusesOptionsThatMakeNoSense)
{
    const std::vector<std::vector<std::string>> rows = {
        {"--card-absent", "9"},        {"--card-late", "3"},           {"--card-late", "3:-5"},
        {"--overrun-every", "4:10"},   {"--underrun-every", "3:10"},  {"--overrun-once", "3:0"},
        {"--talker", "tone:1000"},     {"--talker", "nosuch.wav:90"}, {"--noise", "6"},
        {"--rir", "/no/such/rir.wav"}, {"--speed", "0"},              {"--speed", "fast"},
    };
    for (const auto &args : rows) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        kt800test::SimProcess sim(args);
        sim.close_stdin();
        int code = exit_code(sim.wait(60s));
        EXPECT_NE(code, 0);
        EXPECT_NE(code, -1);
    }
}

namespace {

// kt800-sim with `args` and its standard input closed: exit status and what
// it wrote to standard error, as one string.
std::pair<int, std::string> sim_refusal(const std::vector<std::string> &args, const std::string &root)
{
    std::string cmd = std::string(KT800_SIM_BIN) + " --root " + root;
    for (const auto &a : args)
        cmd += " '" + a + "'";
    return kt800test::run_stderr(cmd);
}

}  // namespace

TEST(SimAudioPart, RefusesRecordingsAndRoomsWithOneLine)
{
    kt800test::BoardRoot out;
    const std::string dir = out.dir();
    kt800test::write_wav(dir + "/cd.wav", 4, 44100, std::vector<float>(400, 0.1f));
    kt800test::write_wav(dir + "/three.wav", 3, 48000, std::vector<float>(300, 0.1f));
    kt800test::write_wav(dir + "/four.wav", 4, 48000, std::vector<float>(400, 0.1f));
    kt800test::write_file(dir + "/text.wav", "not a sound file\n");
    struct Row {
        std::vector<std::string> args;
        std::string says;
    } rows[] = {
        {{"--mic-in", dir + "/none.wav"}, "missing or unreadable"},
        {{"--mic-in", dir + "/text.wav"}, "text.wav"},
        {{"--mic-in", dir + "/cd.wav"}, "resample"},
        {{"--mic-in", dir + "/three.wav"}, "1 channel or 4"},
        {{"--mic-in", dir + "/four.wav:loud"}, "'loud' is not a number"},
        {{"--mic-in", dir + "/four.wav:6dB:loop"}, "'6dB' is not a number"},
        {{"--room", "-6x5x3"}, "positive"},
        {{"--room", "6x5"}, "WxDxH"},
        {{"--room", "40x30x12:rt60=0.2"}, "cannot have an RT60 of 0.2 s"},
        {{"--room", "6x5x3:rt60=5"}, "0.1 to 2 s"},
        {{"--room", "6x5x3:at=7,1,1"}, "outside the room"},
        {{"--room", "6x5x3", "--talker", "speech:0:3.5m"}, "outside the room"},
        {{"--room", "6x5x3", "--talker", "speech:60:9m"}, "0.5 to 4 m"},
        {{"--talker", "speech:60:2m"}, "needs a room"},
        {{"--room", "6x5x3", "--rir", "none"}, "choose one"},
        {{"--echo-change", "3"}, "needs a room"},
        {{"--diffuse-noise", "hum:-40"}, "fan:DB or babble:DB"},
        {{"--speaker-clip", "3"}, "at most 0"},
        {{"--components", "/no/such/dir/parts.wav"}, "parts.wav"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.args[0] + " " + r.args[1]);
        kt800test::BoardRoot root;
        auto [code, err] = sim_refusal(r.args, root.dir());
        EXPECT_NE(code, 0);
        EXPECT_NE(err.find(r.says), std::string::npos) << err;
        // One line says why (the board's own lines frame it).
        size_t why = 0;
        for (size_t at = err.find("audio: "); at != std::string::npos; at = err.find("audio: ", at + 1))
            ++why;
        EXPECT_EQ(why, 1u) << err;
    }
}

TEST(SimAudioPart, ShoeboxRoomWritesTheComponentsAtMicrophoneZero)
{
    kt800test::BoardRoot out;
    std::string parts = out.dir() + "/parts.wav";
    kt800test::SimProcess sim({"--speed", "10", "--room", "6x5x3:rt60=0.4", "--talker", "speech:3000:60:2m",
                               "--diffuse-noise", "fan:-50", "--speaker-clip", "-6", "--echo-change", "2",
                               "--components", parts});
    ASSERT_TRUE(sim.wait_output("tskmicin_init", 60s)) << sim.output();
    // Two seconds of components written (4 float channels a frame).
    for (int i = 0; i < 600; ++i) {
        std::error_code ec;
        if (std::filesystem::file_size(parts, ec) > 2u * 48000 * 16 && !ec)
            break;
        std::this_thread::sleep_for(100ms);
    }
    sim.send("x");
    EXPECT_EQ(exit_code(sim.wait(30s)), 0);
    SF_INFO info{};
    SNDFILE *f = sf_open(parts.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.channels, 4);
    EXPECT_EQ(info.samplerate, 48000);
    std::vector<float> v(static_cast<size_t>(info.frames) * 4);
    sf_readf_float(f, v.data(), info.frames);
    sf_close(f);
    ASSERT_GT(info.frames, 48000);
    // The first frames, before capture began, are silence; how many depends
    // on how fast the machine started the application, so the levels are
    // taken from the first rendered frame on.
    size_t first = 0;
    while (first < v.size() && v[first + 2] == 0.0f)
        first += 4;
    ASSERT_LT(first + 4 * 48000, v.size()) << "less than a second rendered";
    double near = 0, noise = 0, worst = 0;
    for (size_t i = 0; i < v.size(); i += 4) {
        near += static_cast<double>(v[i]) * v[i];
        noise += static_cast<double>(v[i + 2]) * v[i + 2];
        worst = std::max(worst, std::fabs(static_cast<double>(v[i]) + v[i + 1] + v[i + 2] - v[i + 3]));
    }
    const double frames = static_cast<double>(v.size() - first) / 4;
    // Speech at 3000 RMS 2 m away with the room's reverberation on top; the
    // noise as asked.
    EXPECT_GT(20 * std::log10(std::sqrt(near / frames)), -30.0);
    EXPECT_NEAR(20 * std::log10(std::sqrt(noise / frames)), -50.0, 3.0);
    EXPECT_LT(worst, 1e-4);
}
