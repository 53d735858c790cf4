// kt800-sim --scenario: a meeting's timeline checked before power-on, played
// on the board's clock, and the report made from what the board recorded.
#include <gtest/gtest.h>
#include <jansson.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/board_root.h"
#include "tests/support/sim_process.h"

using namespace std::chrono_literals;

namespace {

int exit_code(int status) { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

using kt800test::run_stderr;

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
        {"host clock out of range", R"({"duration": 10, "host_clock": "1500:20"})",
         "host_clock: the host's clock offset is -1000 to 1000 ppm"},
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

namespace {

// A meeting played at `speed` times real time in `dir`/board, with the serial
// line's direction reports taken as ./run takes them, and its report made.
struct Meeting {
    std::string board;
    int sim_status = -1;
    int report_status = -1;
    json_t *figures = nullptr;
    ~Meeting() { json_decref(figures); }
};

void play(const std::string &dir, const std::string &scenario, const char *speed, Meeting &m)
{
    m.board = dir + "/board";
    const std::string file = dir + "/scenario.json";
    kt800test::write_file(file, scenario);
    const std::string uart = dir + "/uart";
    kt800test::SimProcess sim({"--root", m.board, "--speed", speed, "--scenario", file, "--plugged", "--hid",
                               dir + "/hid.sock", "--uart", uart, "--speaker-out", m.board + "/speaker.wav",
                               "--components", m.board + "/components.wav"});
    for (int i = 0; i < 600 && !std::filesystem::exists(uart); ++i)
        std::this_thread::sleep_for(50ms);
    pid_t watch = -1;
    if (std::filesystem::exists(uart)) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        kt800test::write_file(m.board + "/directions.start",
                              std::to_string(ts.tv_sec) + "." + std::to_string(ts.tv_nsec / 1000 + 1000000).substr(1));
        watch = fork();
        if (watch == 0) {
            FILE *out = freopen((m.board + "/directions.jsonl").c_str(), "w", stdout);
            (void)out;
            execl(KT800CTL_BIN, KT800CTL_BIN, "--serial", uart.c_str(), "--json", "watch", nullptr);
            _exit(127);
        }
    }
    // The scenario's end ends the application.
    m.sim_status = sim.wait(300s);
    if (watch > 0) {
        kill(watch, SIGTERM);
        waitpid(watch, nullptr, 0);
    }
    const std::string cmd = std::string("/usr/bin/python3 ") + KT800_SOURCE_DIR + "/scripts/meeting-report " +
                            m.board + " >" + dir + "/table.txt 2>&1";
    m.report_status = std::system(cmd.c_str());
    m.figures = json_load_file((m.board + "/figures.json").c_str(), 0, nullptr);
}

bool have_python()
{
    return std::system("/usr/bin/python3 -c 'import numpy, scipy, matplotlib' >/dev/null 2>&1") == 0;
}

json_int_t series(const Meeting &m, const char *name)
{
    return json_integer_value(json_object_get(json_object_get(m.figures, "series"), name));
}

// The picture: a PNG of a readable size.
void expect_picture(const std::string &png)
{
    std::string data = kt800test::read_file(png);
    ASSERT_GT(data.size(), 30000u) << png;
    EXPECT_EQ(data.substr(1, 3), "PNG");
    auto be32 = [&](size_t at) {
        return (static_cast<uint32_t>(static_cast<uint8_t>(data[at])) << 24) |
               (static_cast<uint32_t>(static_cast<uint8_t>(data[at + 1])) << 16) |
               (static_cast<uint32_t>(static_cast<uint8_t>(data[at + 2])) << 8) |
               static_cast<uint32_t>(static_cast<uint8_t>(data[at + 3]));
    };
    EXPECT_GE(be32(16), 800u);   // width
    EXPECT_GE(be32(20), 1000u);  // height
}

// The mean power of a channel of the components, in dB, as the report states
// it for the whole meeting.
double component_db(const std::string &wav, int channel, double seconds)
{
    SF_INFO info{};
    SNDFILE *f = sf_open(wav.c_str(), SFM_READ, &info);
    if (f == nullptr)
        return NAN;
    std::vector<float> v(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    sf_readf_float(f, v.data(), info.frames);
    sf_close(f);
    const auto n = static_cast<size_t>(seconds * 48000) / 4800 * 4800;
    double sum = 0;
    for (size_t i = 0; i < n && i < static_cast<size_t>(info.frames); ++i) {
        double x = v[i * static_cast<size_t>(info.channels) + static_cast<size_t>(channel)];
        sum += x * x;
    }
    return 10 * std::log10(std::max(sum / static_cast<double>(n), 1e-13));
}

}  // namespace

TEST(Scenario, AShortMeetingGivesAPictureAndFiguresFromTheRecordings)
{
    if (!have_python())
        GTEST_SKIP() << "/usr/bin/python3 with numpy, scipy and matplotlib (scripts/install-deps)";
    kt800test::BoardRoot out;
    Meeting m;
    play(out.dir(), R"({
      "duration": 7, "room": {"size": [6, 5, 3], "rt60": 0.3}, "noise": -60,
      "talkers": {"alice": {"source": "speech:3000", "angle": 60}, "bob": {"source": "speech:2500", "angle": 130}},
      "far_end": "speech:4000",
      "events": [{"at": 0.2, "host": "capture on 48000"}, {"at": 0.2, "host": "play on 48000"},
                 {"at": 0.5, "talk": "alice", "for": 2.5}, {"at": 3.2, "far_end": "on", "for": 3},
                 {"at": 5, "talk": "bob", "for": 1.5}, {"at": 5.5, "ctl": "volume down"}]})",
         "2", m);
    EXPECT_EQ(exit_code(m.sim_status), 0);
    ASSERT_EQ(m.report_status, 0) << kt800test::read_file(out.dir() + "/table.txt");
    ASSERT_NE(m.figures, nullptr);
    expect_picture(m.board + "/report.png");
    // Every row of the picture has data.
    EXPECT_GT(series(m, "direction_reports"), 0);
    EXPECT_GE(series(m, "level_windows"), 60);
    EXPECT_GT(series(m, "erle_points"), 0);
    EXPECT_GT(series(m, "host_samples"), 48000);
    // The levels are those of the recorded components, not of the settings.
    json_t *levels = json_object_get(m.figures, "levels_dbfs");
    const std::string comp = m.board + "/components.wav";
    EXPECT_NEAR(json_real_value(json_object_get(levels, "near")), component_db(comp, 0, 7), 0.05);
    EXPECT_NEAR(json_real_value(json_object_get(levels, "echo")), component_db(comp, 1, 7), 0.05);
    EXPECT_NEAR(json_real_value(json_object_get(levels, "noise")), component_db(comp, 2, 7), 0.05);
    // Figures measured by correlation and over the far end's passage.
    EXPECT_TRUE(json_is_number(json_object_get(m.figures, "delay_talker_host_ms")));
    EXPECT_TRUE(json_is_number(json_object_get(m.figures, "delay_host_speaker_ms")));
    json_t *erle = json_array_get(json_object_get(m.figures, "erle"), 0);
    EXPECT_TRUE(json_is_number(json_object_get(erle, "erle_db")));
    EXPECT_GT(json_real_value(json_object_get(erle, "double_talk_s")), 0.5);
    std::string md = kt800test::read_file(m.board + "/report.md");
    EXPECT_NE(md.find("commit: "), std::string::npos);
    EXPECT_NE(md.find("scenario.json"), std::string::npos);
    EXPECT_NE(md.find("rk3308_4_line_mic_array_kt800.cfg"), std::string::npos);
    std::string table = kt800test::read_file(out.dir() + "/table.txt");
    EXPECT_NE(table.find("| ERLE, far-end passage 1"), std::string::npos) << table;
}

TEST(Scenario, AMeetingThatLosesItsCardAndItsCableShowsBothAndGoesOn)
{
    if (!have_python())
        GTEST_SKIP() << "/usr/bin/python3 with numpy, scipy and matplotlib (scripts/install-deps)";
    kt800test::BoardRoot out;
    Meeting m;
    play(out.dir(), R"({
      "duration": 12, "noise": -60,
      "talkers": {"alice": {"source": "speech:3000", "angle": 60}},
      "events": [{"at": 0.2, "host": "capture on 48000"}, {"at": 0.5, "talk": "alice", "for": 11},
                 {"at": 3, "card_gone": "4", "for": 2},
                 {"at": 6.5, "host": "disconnect"}, {"at": 7.5, "host": "connect"},
                 {"at": 7.5, "host": "capture on 48000"}]})",
         "2", m);
    EXPECT_EQ(exit_code(m.sim_status), 0);
    ASSERT_EQ(m.report_status, 0) << kt800test::read_file(out.dir() + "/table.txt");
    ASSERT_NE(m.figures, nullptr);
    expect_picture(m.board + "/report.png");
    // Both interruptions are in the table: the host got nothing while the
    // card was away and while the cable was out.
    auto covered = [&](double a, double b) {
        json_t *gaps = json_object_get(m.figures, "gaps");
        for (size_t i = 0; i < json_array_size(gaps); ++i) {
            json_t *g = json_array_get(gaps, i);
            if (json_real_value(json_array_get(g, 0)) <= a && json_real_value(json_array_get(g, 1)) >= b)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(covered(3.3, 4.7)) << json_dumps(m.figures, 0);
    EXPECT_TRUE(covered(6.7, 7.4)) << json_dumps(m.figures, 0);
    EXPECT_GT(json_integer_value(json_object_get(json_object_get(m.figures, "xruns"), "hw:4,0")), 0);
    EXPECT_GT(series(m, "interruption_marks"), 1);
    // The application's failed writes to the card that went away, on the
    // same time axis.
    EXPECT_GT(json_integer_value(json_object_get(json_object_get(m.figures, "app_errors"), "snd_pcm_writei")), 0);
    EXPECT_NE(kt800test::read_file(m.board + "/truth.jsonl").find("\"kind\":\"app\",\"line\":\"snd_pcm_writei error"),
              std::string::npos);
    // And the meeting went on: the host heard the device after the last one.
    EXPECT_GT(json_real_value(json_object_get(m.figures, "host_after_last_interruption")), 0.1);
    std::string md = kt800test::read_file(m.board + "/report.md");
    EXPECT_NE(md.find("card hw:4,0 goes away"), std::string::npos) << md;
    EXPECT_NE(md.find("disconnect"), std::string::npos) << md;
}
