// kt800-sim's audio options: the board's sound set up before the application
// runs, and refused when an option makes no sense.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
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
    EXPECT_EQ(exit_code(sim.wait(20s)), 0);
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
        int code = exit_code(sim.wait(20s));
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
    cmd += " </dev/null 2>&1 >/dev/null";
    std::string err;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return {-1, ""};
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr)
        err += buf;
    return {exit_code(pclose(p)), err};
}

}  // namespace

TEST(SimAudioPart, RefusesRecordingsForTheMicrophonesWithOneLine)
{
    kt800test::BoardRoot out;
    const std::string dir = out.dir();
    kt800test::write_wav(dir + "/cd.wav", 4, 44100, std::vector<float>(400, 0.1f));
    kt800test::write_wav(dir + "/three.wav", 3, 48000, std::vector<float>(300, 0.1f));
    kt800test::write_wav(dir + "/four.wav", 4, 48000, std::vector<float>(400, 0.1f));
    kt800test::write_file(dir + "/text.wav", "not a sound file\n");
    struct Row {
        std::string arg, says;
    } rows[] = {
        {dir + "/none.wav", "missing or unreadable"},
        {dir + "/text.wav", "text.wav"},
        {dir + "/cd.wav", "resample"},
        {dir + "/three.wav", "1 channel or 4"},
        {dir + "/four.wav:loud", "'loud' is not a number"},
        {dir + "/four.wav:6dB:loop", "'6dB' is not a number"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.arg);
        kt800test::BoardRoot root;
        auto [code, err] = sim_refusal({"--mic-in", r.arg}, root.dir());
        EXPECT_NE(code, 0);
        EXPECT_NE(err.find(r.says), std::string::npos) << err;
        // One line says why (the board's own lines frame it).
        size_t why = 0;
        for (size_t at = err.find("audio: "); at != std::string::npos; at = err.find("audio: ", at + 1))
            ++why;
        EXPECT_EQ(why, 1u) << err;
    }
}
