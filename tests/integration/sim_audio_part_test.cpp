// kt800-sim's audio options: the board's sound set up before the application
// runs, and refused when an option makes no sense.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>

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
