// kt800-sim --scenario: a meeting's timeline checked before power-on, played
// on the board's clock, and the report made from what the board recorded.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/board_root.h"

namespace {

int exit_code(int status) { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// A command's exit status and what it wrote to standard error.
std::pair<int, std::string> run_stderr(const std::string &cmd)
{
    std::string err;
    FILE *p = popen((cmd + " </dev/null 2>&1 >/dev/null").c_str(), "r");
    if (p == nullptr)
        return {-1, ""};
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr)
        err += buf;
    return {exit_code(pclose(p)), err};
}

}  // namespace

TEST(Scenario, ABadFileGetsOneLineAndTheBoardDoesNotStart)
{
    kt800test::BoardRoot out;
    const std::string dir = out.dir();
    const std::string talkers =
        R"("talkers": {"alice": {"source": "speech:2500", "angle": 60}, "bob": {"source": "speech", "angle": 130}})";
    const std::string room = R"("room": {"size": [6, 5, 3], "rt60": 0.4})";
    struct Row {
        const char *name;
        std::string json;
        std::string says;
    } rows[] = {
        {"syntax", "{\"duration\": 10,\n \"events\": [\n {\"at\": 1 \"talk\": \"alice\"}]}", ".json:3:"},
        {"unknown key", R"({"duration": 10, "talker": {}})", ": talker: unknown key"},
        {"unknown event key", "{\"duration\": 10, " + talkers + R"(, "events": [{"at": 1, "talk": "alice", "fro": 2}]})",
         "events[0].fro: unknown key"},
        {"time backwards", "{\"duration\": 10, " + talkers +
                               R"(, "events": [{"at": 5, "talk": "alice"}, {"at": 2, "stop": "alice"}]})",
         "events[1].at: time goes backwards (2 s after 5 s)"},
        {"talker outside the room",
         "{\"duration\": 10, " + room + R"(, "talkers": {"carol": {"source": "speech", "angle": 10, "distance": 3.9}}})",
         "talkers.carol: a talker at 10 degrees, 3.9 m"},
        {"moves outside the room", "{\"duration\": 10, " + room + ", " + talkers +
                                       R"(, "events": [{"at": 1, "move": "bob", "angle": 170, "distance": 4}]})",
         "events[0]: a talker at 170 degrees"},
        {"missing WAV", "{\"duration\": 10, " + talkers + R"(, "far_end": ")" + dir + R"(/gone.wav"})",
         "far_end: "},
        {"unknown talker", "{\"duration\": 10, " + talkers + R"(, "events": [{"at": 1, "talk": "dave"}]})",
         "events[0].talk: no talker 'dave'"},
        {"after the end", "{\"duration\": 10, " + talkers + R"(, "events": [{"at": 11, "talk": "bob"}]})",
         "events[0].at: after the scenario's end"},
        {"card away for no time", R"({"duration": 10, "events": [{"at": 1, "card_gone": "4"}]})",
         "events[0].for: missing"},
        {"not a host command", R"({"duration": 10, "events": [{"at": 1, "host": "reboot"}]})",
         "events[0].host: no host command 'reboot'"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string file = dir + "/bad.json";
        kt800test::write_file(file, r.json);
        const std::string root = dir + "/root";
        auto [code, err] = run_stderr(std::string(KT800_SIM_BIN) + " --root " + root + " --scenario " + file);
        EXPECT_EQ(code, 2);
        EXPECT_NE(err.find(r.says), std::string::npos) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;  // one line
        EXPECT_EQ(err.rfind("kt800-sim: scenario " + file, 0), 0u) << err;
        // Nothing ran: no board root was laid out, no power-on logged.
        std::error_code ec;
        EXPECT_FALSE(std::filesystem::exists(root + "/board.log", ec));
    }
}
