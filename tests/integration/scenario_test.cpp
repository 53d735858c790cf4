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

// Feeds timelines in JSON to kt800-sim and checks how it refuses, plays and reports them. Bad
// files go through run_stderr and must be turned down before a board root appears, while a short
// timeline runs in SimProcess to show how its end stops the application. For whole meetings, play
// runs the simulator, records the direction reports beside it and then has the report script write
// figures.json, which the tests read through a Meeting. The script must not run before the
// simulator has ended, because it reads the recordings in the board root. Exit statuses are kept
// raw and decoded here, with -1 for a process that did not exit normally.
int exit_code(int status) { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

using kt800test::run_stderr;

}  // namespace

TEST(Scenario, ABadFileGetsOneLineAndTheBoardDoesNotStart)
{
    kt800test::BoardRoot out;
    const std::string dir = out.dir();
    // The rows splice in these two fragments, so that each scenario is whole apart from the one
    // fault it is about.
    const std::string talkers =
        R"("talkers": {"alice": {"source": "speech:2500", "angle": 60}, "bob": {"source": "speech", "angle": 130}})";
    const std::string room = R"("room": {"size": [6, 5, 3], "rt60": 0.4})";
    struct Row {
        const char *name;
        std::string json;
        // Part of the expected message, with the place of the fault in it. The syntax row has two
        // line breaks before its missing comma and so expects ".json:3:".
        std::string says;
        const char *args = "";  // more options of kt800-sim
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
        {"standing without a room", R"({"duration": 10, "talkers": {"carol": {"source": "speech", "angle": 60, "height": 0.4}}})",
         "talkers.carol: a talker's height needs a room"},
        {"stands up through the ceiling", "{\"duration\": 10, " + room + ", " + talkers +
                                              R"(, "events": [{"at": 1, "move": "bob", "angle": 130, "height": 2.5}]})",
         "events[0]: a talker at 130 degrees, 1.5 m from the array, 2.5 m above it, is outside the room"},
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
        {"loud noise in an event", R"({"duration": 2, "events": [{"at": 0.5, "noise": 6}]})",
         "events[0].noise: is a level in dBFS, at most 0"},
        {"loud noise", R"({"duration": 2, "noise": 6})", "noise: is a level in dBFS, at most 0"},
        {"loud diffuse noise", R"({"duration": 2, "diffuse_noise": "fan:6"})",
         "diffuse_noise: is a level in dBFS, at most 0"},
        {"diffuse noise without a level", R"({"duration": 2, "events": [{"at": 1, "diffuse_noise": "fan:"}]})",
         "events[0].diffuse_noise: is \"fan:DB\" or \"babble:DB\""},
        {"endless", R"({"duration": 1e300})", "duration: must be more than 0"},
        {"a room twice", "{\"duration\": 2, " + room + "}", "room: the scenario gives a room, and so does --room",
         " --room 5x4x3"},
        {"negative rt60", R"({"duration": 2, "room": {"size": [6, 5, 3], "rt60": -0.4}})",
         "room.rt60: a room's RT60 is 0.1 to 2 s, not -0.4"},
        {"absorption of 1", R"({"duration": 2, "room": {"size": [6, 5, 3], "absorption": 1}})",
         "room.absorption: "},
        {"end false", R"({"duration": 2, "events": [{"at": 1, "end": false}]})", "events[0].end: is true"},
        {"end yes", R"({"duration": 2, "events": [{"at": 1, "end": "yes"}]})", "events[0].end: is true"},
        {"misspelt source", R"({"duration": 2, "talkers": {"a": {"source": "speach:2000", "angle": 90}}})",
         "talkers.a.source: 'speach:2000' is no file and no generated source"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string file = dir + "/bad.json";
        kt800test::write_file(file, r.json);
        // This folder must not exist beforehand, as its absence is the proof that nothing was
        // started. Since no row may create it, the same path serves them all.
        const std::string root = dir + "/root";
        // The row's extra options are appended as they stand, so they have to begin with a space,
        // as " --room 5x4x3" does.
        auto [code, err] =
            run_stderr(std::string(KT800_SIM_BIN) + " --root " + root + " --scenario " + file + r.args);
        EXPECT_EQ(code, 2);
        EXPECT_NE(err.find(r.says), std::string::npos) << err;
        // The first line break must be the last character. For empty output both sides would wrap
        // to the same largest value and agree, so it is the search for the row's text that catches
        // silence.
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;  // one line
        // Searching backwards from position 0 can match nowhere but at the start, which makes this
        // a test for a prefix.
        EXPECT_EQ(err.rfind("kt800-sim: scenario " + file, 0), 0u) << err;
        // Nothing ran: no board root was laid out, no power-on logged.
        std::error_code ec;
        // The error_code form reports a failed look-up as not existing instead of throwing out of
        // the loop.
        EXPECT_FALSE(std::filesystem::exists(root, ec));
    }
}

// The scenario's end ends the application as its mode ends it: the x typed
// in interactive mode, the reboot request in autorun mode.
TEST(Scenario, ItsEndEndsTheApplicationInEitherMode)
{
    kt800test::BoardRoot out;
    const std::string file = out.dir() + "/short.json";
    kt800test::write_file(file, R"({"duration": 1, "events": []})");
    for (bool autorun : {false, true}) {
        SCOPED_TRACE(autorun ? "autorun" : "interactive");
        // These are the application's own arguments, passed apart from the simulator's options. An
        // empty list selects interactive mode.
        std::vector<std::string> app;
        if (autorun)
            app.push_back("autorun");
        kt800test::SimProcess sim({"--scenario", file}, app);
        // The test types nothing itself, so an exit within the minute has to come from the end of
        // the one-second scenario.
        EXPECT_EQ(exit_code(sim.wait(60s)), 0) << sim.output();
        const std::string log = sim.board_log();
        EXPECT_NE(log.find("] application ended with 0\n"), std::string::npos) << log;
        // Compares two truth values, so a reboot in interactive mode fails just as a missing one
        // in autorun mode does.
        EXPECT_EQ(log.find("shell: reboot") != std::string::npos, autorun) << log;
    }
}

namespace {

struct Shell {
    // Stays -1 when the command could not be started or was ended by a signal.
    int code = -1;
    std::string out;  // standard output and error
};

Shell shell(const std::string &cmd)
{
    Shell r;
    // With /dev/null as its input the command cannot sit waiting for a terminal. The redirections
    // are appended to the text, so in "cd DIR && ./run" they apply to ./run, the last command.
    FILE *p = popen((cmd + " </dev/null 2>&1").c_str(), "r");
    if (p == nullptr)
        return r;
    char buf[512];
    // Reads to the end of the output before pclose, so the command cannot block on a full pipe. A
    // line longer than the buffer arrives in pieces and is joined again here.
    while (fgets(buf, sizeof buf, p) != nullptr)
        r.out += buf;
    const int st = pclose(p);
    r.code = st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

}  // namespace

// ./run refuses what it cannot play before it builds or removes anything:
// the last report stays. A copy of the script in a folder of its own, so
// that a build it began would fail for want of the source tree; with
// KT800_RUN_BIN it takes this build's programs to check the scenario.
TEST(RunScript, RefusesBadArgumentsBeforeTheLastReportGoes)
{
    kt800test::BoardRoot here;
    const std::string dir = here.dir();
    std::filesystem::create_directories(dir + "/sim/scenarios");
    std::filesystem::create_directories(dir + "/build/meeting");
    // copy_file carries the permission bits over, which the copy needs because it is started
    // directly as ./run.
    std::filesystem::copy_file(std::string(KT800_SOURCE_DIR) + "/run", dir + "/run");
    std::filesystem::copy_file(std::string(KT800_SOURCE_DIR) + "/sim/scenarios/meeting.json",
                               dir + "/sim/scenarios/meeting.json");
    // A known text stands in for the earlier report, so that a removal and a rewrite both show
    // when it is read back after each row.
    kt800test::write_file(dir + "/build/meeting/report.md", "the last report\n");
    kt800test::write_file(dir + "/typo.json", R"({"duration": 10, "events": [{"at": 1, "tlak": "alice"}]})");
    const std::string bin = std::filesystem::path(KT800_SIM_BIN).parent_path().string();
    struct Row {
        const char *name;
        std::string args;
        // Rows without it must be refused by the script alone. The two rows with it need kt800-sim
        // to judge a scenario's content or an option.
        bool with_bin;  // KT800_RUN_BIN set
        int code;
        std::string says;
    } rows[] = {
        {"help", "--help", false, 0, "usage: ./run [--for SECONDS]"},
        {"a word for seconds", "--for abc", false, 2, "run: --for wants a number of seconds above 0, not 'abc'"},
        {"no seconds", "--for", false, 2, "run: --for needs a number of seconds"},
        {"zero seconds", "--for 0", false, 2, "not '0'"},
        {"no such scenario", "--scenario gone.json", false, 2, "run: no scenario file 'gone.json'"},
        {"a scenario with a typo", "--scenario typo.json", true, 2, "events[0].tlak: unknown key"},
        {"a bad kt800-sim option", "--speed fast", true, 2, "--speed"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The cd makes gone.json and typo.json relative to the copy's folder. The variable stands
        // directly before ./run, so it is set for that command and not for the test's own process.
        Shell sh = shell("cd " + dir + " && " + (r.with_bin ? "KT800_RUN_BIN=" + bin + " " : std::string()) +
                         "./run " + r.args);
        EXPECT_EQ(sh.code, r.code) << sh.out;
        EXPECT_NE(sh.out.find(r.says), std::string::npos) << sh.out;
        // An exit code of 2 could also come after a build had begun, so the absence of this
        // message is checked separately.
        EXPECT_EQ(sh.out.find("run: building"), std::string::npos) << sh.out;
        EXPECT_EQ(kt800test::read_file(dir + "/build/meeting/report.md"), "the last report\n");
    }
}

namespace {

// A meeting played at `speed` times real time in `dir`/board, with the serial
// line's direction reports taken as ./run takes them, and its report made.
struct Meeting {
    // Besides being the simulator's root, this folder receives the recordings, the direction
    // reports and the files of the finished report.
    std::string board;
    // A raw wait status, to be passed through exit_code. It stays -1 if play never gets as far as
    // waiting.
    int sim_status = -1;
    int report_status = -1;
    // Owned by this struct, and null until the report's figures have been loaded.
    json_t *figures = nullptr;
    // json_decref accepts null, so a meeting without figures is fine. Pass a Meeting by reference,
    // as play does: a copy would release the same figures twice.
    ~Meeting() { json_decref(figures); }
};

// Works in a fixed order: start the simulator, attach the watcher to its serial line, wait for the
// scenario's end, stop the watcher, make the report and load its figures. Failures are left in m
// for the caller to check.
void play(const std::string &dir, const std::string &scenario, const char *speed, Meeting &m)
{
    m.board = dir + "/board";
    const std::string file = dir + "/scenario.json";
    kt800test::write_file(file, scenario);
    const std::string uart = dir + "/uart";
    kt800test::SimProcess sim({"--root", m.board, "--speed", speed, "--scenario", file, "--plugged", "--hid",
                               dir + "/hid.sock", "--uart", uart, "--speaker-out", m.board + "/speaker.wav",
                               "--components", m.board + "/components.wav"});
    // Waits up to 600 times 50 ms, or 30 s, for the serial line to appear. If it never does, the
    // meeting goes on without direction reports.
    for (int i = 0; i < 600 && !std::filesystem::exists(uart); ++i)
        std::this_thread::sleep_for(50ms);
    // Remains -1 when no watcher is started, which the clean-up below relies on.
    pid_t watch = -1;
    if (std::filesystem::exists(uart)) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        // Adding 1000000 and dropping the first digit keeps the leading zeros of the microseconds:
        // 5000 becomes 1005000 and then "005000", so the time reads 12.005000 and not 12.5000. The
        // file is written before the fork, so its time lies before the first report the watcher
        // can take.
        kt800test::write_file(m.board + "/directions.start",
                              std::to_string(ts.tv_sec) + "." + std::to_string(ts.tv_nsec / 1000 + 1000000).substr(1));
        watch = fork();
        if (watch == 0) {
            // The redirection is made in the child, before execl, and carries over into kt800ctl.
            // The test's own standard output is untouched.
            FILE *out = freopen((m.board + "/directions.jsonl").c_str(), "w", stdout);
            (void)out;
            execl(KT800CTL_BIN, KT800CTL_BIN, "--serial", uart.c_str(), "--json", "watch", nullptr);
            // Reached when execl fails. _exit skips the exit handlers and the buffered output that
            // the child inherited from the test process, which exit would run and print a second
            // time.
            _exit(127);
        }
    }
    // The scenario's end ends the application.
    m.sim_status = sim.wait(300s);
    // The test for a real process id matters: kill with -1 would signal every process this user
    // may signal.
    if (watch > 0) {
        kill(watch, SIGTERM);
        // Waiting here reaps the child and makes sure that it has stopped writing directions.jsonl
        // before the report reads it.
        waitpid(watch, nullptr, 0);
    }
    // The script's table and its error messages both go to table.txt, outside the board root,
    // where a failing test finds them to print.
    const std::string cmd = std::string("/usr/bin/python3 ") + KT800_SOURCE_DIR + "/scripts/meeting-report " +
                            m.board + " >" + dir + "/table.txt 2>&1";
    m.report_status = std::system(cmd.c_str());
    // Gives null when the file is missing or is not valid JSON, so callers check the pointer
    // before they use the figures.
    m.figures = json_load_file((m.board + "/figures.json").c_str(), 0, nullptr);
}

bool have_python()
{
    // Asks the same interpreter that play uses, by its full path. Another python3 on the search
    // path could have different modules installed.
    return std::system("/usr/bin/python3 -c 'import numpy, scipy, matplotlib' >/dev/null 2>&1") == 0;
}

json_int_t series(const Meeting &m, const char *name)
{
    // A missing name, or figures that are null, comes out as 0, so the checks for more than 0 fail
    // cleanly.
    return json_integer_value(json_object_get(json_object_get(m.figures, "series"), name));
}

// The picture: a PNG of a readable size.
void expect_picture(const std::string &png)
{
    std::string data = kt800test::read_file(png);
    // Stops here if the file is short, which also keeps the reads at fixed offsets below within
    // the data.
    ASSERT_GT(data.size(), 30000u) << png;
    EXPECT_EQ(data.substr(1, 3), "PNG");
    // PNG stores its numbers with the highest byte first: 00 00 03 20 is 800. Each char goes
    // through uint8_t because a signed one such as 0xFF would otherwise spread ones over the upper
    // bits.
    auto be32 = [&](size_t at) {
        return (static_cast<uint32_t>(static_cast<uint8_t>(data[at])) << 24) |
               (static_cast<uint32_t>(static_cast<uint8_t>(data[at + 1])) << 16) |
               (static_cast<uint32_t>(static_cast<uint8_t>(data[at + 2])) << 8) |
               static_cast<uint32_t>(static_cast<uint8_t>(data[at + 3]));
    };
    // The first chunk follows the 8-byte signature with 4 bytes of length and 4 of type, so the
    // width starts at 16 and the height at 20.
    EXPECT_GE(be32(16), 800u);   // width
    EXPECT_GE(be32(20), 1000u);  // height
}

// The mean power of a channel of the components, in dB, as the report states
// it for the whole meeting.
double component_db(const std::string &wav, int channel, double seconds)
{
    // libsndfile wants the format field to be zero when it opens a file for reading, apart from
    // raw files.
    SF_INFO info{};
    SNDFILE *f = sf_open(wav.c_str(), SFM_READ, &info);
    if (f == nullptr)
        return NAN;
    // The samples are interleaved, so the buffer holds frames times channels, and one channel is
    // read by stepping a whole frame at a time.
    std::vector<float> v(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    sf_readf_float(f, v.data(), info.frames);
    sf_close(f);
    // Rounds down to whole blocks of 4800 frames, a tenth of a second at 48000 Hz. Seven seconds
    // are 336000 frames, exactly 70 blocks.
    const auto n = static_cast<size_t>(seconds * 48000) / 4800 * 4800;
    double sum = 0;
    // The second bound stops at the end of a short file. The sum is still divided by n, so missing
    // frames count as silence.
    for (size_t i = 0; i < n && i < static_cast<size_t>(info.frames); ++i) {
        double x = v[i * static_cast<size_t>(info.channels) + static_cast<size_t>(channel)];
        sum += x * x;
    }
    // The floor keeps the logarithm away from zero: a silent channel gives -130 dB and not minus
    // infinity.
    return 10 * std::log10(std::max(sum / static_cast<double>(n), 1e-13));
}

}  // namespace

TEST(Scenario, AShortMeetingGivesAPictureAndFiguresFromTheRecordings)
{
    if (!have_python())
        GTEST_SKIP() << "/usr/bin/python3 with numpy, scipy and matplotlib (scripts/install-deps)";
    kt800test::BoardRoot out;
    Meeting m;
    // The passages are laid out to give each figure something to measure: alice alone from 1 to 3
    // s, the far end from 3.2 to 6.2 s and bob across its last part from 5 s. At speed 2 the seven
    // board seconds take about half as long.
    play(out.dir(), R"({
      "duration": 7, "room": {"size": [6, 5, 3], "rt60": 0.3}, "noise": -60,
      "talkers": {"alice": {"source": "speech:3000", "angle": 60}, "bob": {"source": "speech:2500", "angle": 130}},
      "far_end": "speech:4000",
      "events": [{"at": 0.2, "host": "capture on 48000"}, {"at": 0.2, "host": "play on 48000"},
                 {"at": 1.0, "talk": "alice", "for": 2.0}, {"at": 3.2, "far_end": "on", "for": 3},
                 {"at": 5, "talk": "bob", "for": 1.5}, {"at": 5.5, "ctl": "volume down"}]})",
         "2", m);
    EXPECT_EQ(exit_code(m.sim_status), 0);
    // Prints the script's own output on failure, and stops because everything below needs the
    // files it writes.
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
    // Channels 0, 1 and 2 of the components are the talkers, the echo and the noise. component_db
    // recomputes each level from the samples, so the script's arithmetic is checked against a
    // second implementation.
    EXPECT_NEAR(json_real_value(json_object_get(levels, "near")), component_db(comp, 0, 7), 0.05);
    EXPECT_NEAR(json_real_value(json_object_get(levels, "echo")), component_db(comp, 1, 7), 0.05);
    EXPECT_NEAR(json_real_value(json_object_get(levels, "noise")), component_db(comp, 2, 7), 0.05);
    // Figures measured by correlation and over the far end's passage.
    EXPECT_TRUE(json_is_number(json_object_get(m.figures, "delay_talker_host_ms")));
    EXPECT_TRUE(json_is_number(json_object_get(m.figures, "delay_host_speaker_ms")));
    // The scenario switches the far end on once, so its passage is entry 0.
    json_t *erle = json_array_get(json_object_get(m.figures, "erle"), 0);
    EXPECT_TRUE(json_is_number(json_object_get(erle, "erle_db")));
    // Bob starts at 5 s and the far end stops at 6.2 s, which makes about 1.2 s of both at once.
    // The bound of 0.5 s leaves room.
    EXPECT_GT(json_real_value(json_object_get(erle, "double_talk_s")), 0.5);
    // Alice stops at 3 s, the far end talks from 3.2 s, bob from 5 s: the far
    // end is alone from 3.3 s, once the room's 0.3 s of reverberation is over.
    EXPECT_NEAR(json_real_value(json_object_get(m.figures, "far_alone_guard_s")), 0.3, 1e-9);
    // From 3.3 s until bob starts at 5 s is 1.7 s.
    EXPECT_NEAR(json_real_value(json_object_get(erle, "far_only_s")), 1.7, 1e-9);
    // The background through the far end's passage, against the quiet
    // before the first talker (what the host got, whatever it was): the
    // host's recording starts once the stream's queue is full, later on a
    // loaded machine, so the talker leaves it most of a second of quiet.
    json_t *background = json_object_get(m.figures, "background");
    json_t *passage = json_array_get(json_object_get(background, "passages"), 0);
    EXPECT_TRUE(json_is_number(json_object_get(background, "quiet_dbfs")));
    EXPECT_TRUE(json_is_number(json_object_get(passage, "vs_quiet_db")));
    EXPECT_GT(json_integer_value(json_object_get(passage, "far_only_windows")), 5);
    EXPECT_GE(json_integer_value(json_object_get(passage, "windows")), 28);
    std::string md = kt800test::read_file(m.board + "/report.md");
    EXPECT_NE(md.find("commit: "), std::string::npos);
    EXPECT_NE(md.find("scenario.json"), std::string::npos);
    EXPECT_NE(md.find("rk3308_4_line_mic_array_kt800.cfg"), std::string::npos);
    EXPECT_NE(md.find("no talker stopped less than 0.3 s before"), std::string::npos) << md;
    std::string table = kt800test::read_file(out.dir() + "/table.txt");
    EXPECT_NE(table.find("| ERLE, far-end passage 1"), std::string::npos) << table;

    // Set beside the figures of another scenario, the figures are not
    // taken for comparable.
    std::string other = kt800test::read_file(m.board + "/figures.json");
    const std::string name = "scenario.json";
    // Changes the scenario's name and leaves the figures as they are, so the warning below can
    // come from nothing but the name. The name must be present, as replace throws when the search
    // finds nothing.
    other.replace(other.find(name), name.size(), "elsewhere.json");
    kt800test::write_file(out.dir() + "/other.json", other);
    // Writes to a folder of its own with --out, so the report of the first run is not replaced.
    const Shell again = shell("/usr/bin/python3 " KT800_SOURCE_DIR "/scripts/meeting-report " + m.board + " --out " +
                              out.dir() + "/again --compare " + out.dir() + "/other.json");
    const std::string &said = again.out;
    // A different scenario is a warning and not an error: the script still exits with 0 and still
    // prints its table.
    EXPECT_EQ(again.code, 0) << said;
    EXPECT_NE(said.find("warning: the earlier run played "), std::string::npos) << said;
    EXPECT_NE(said.find("another scenario, the figures do not compare"), std::string::npos) << said;
    EXPECT_NE(said.find("| SNR gain, microphone 0 to the host (dB) |"), std::string::npos) << said;
    EXPECT_NE(table.find("| background at the host, far-end passage 1"), std::string::npos) << table;
}

TEST(Scenario, AMeetingThatLosesItsCardAndItsCableShowsBothAndGoesOn)
{
    if (!have_python())
        GTEST_SKIP() << "/usr/bin/python3 with numpy, scipy and matplotlib (scripts/install-deps)";
    kt800test::BoardRoot out;
    Meeting m;
    // Keeps the interruptions apart: the card is away from 3 to 5 s, the cable from 6.5 to 7.5 s,
    // and the self-test starts at 9 s. Capture is switched on again after the reconnect, so that
    // the host has something to record afterwards.
    play(out.dir(), R"({
      "duration": 12, "noise": -60,
      "talkers": {"alice": {"source": "speech:3000", "angle": 60}},
      "events": [{"at": 0.2, "host": "capture on 48000"}, {"at": 0.5, "talk": "alice", "for": 11},
                 {"at": 3, "card_gone": "4", "for": 2},
                 {"at": 6.5, "host": "disconnect"}, {"at": 7.5, "host": "connect"},
                 {"at": 7.5, "host": "capture on 48000"}, {"at": 9, "ctl": "selftest"}]})",
         "2", m);
    EXPECT_EQ(exit_code(m.sim_status), 0);
    ASSERT_EQ(m.report_status, 0) << kt800test::read_file(out.dir() + "/table.txt");
    ASSERT_NE(m.figures, nullptr);
    expect_picture(m.board + "/report.png");
    // Both interruptions are in the table: the host got nothing while the
    // card was away and while the cable was out.
    auto covered = [&](double a, double b) {
        // One single gap must contain the whole stretch from a to b. Two shorter gaps with sound
        // between them do not count, even if together they reach both ends.
        json_t *gaps = json_object_get(m.figures, "gaps");
        for (size_t i = 0; i < json_array_size(gaps); ++i) {
            json_t *g = json_array_get(gaps, i);
            if (json_real_value(json_array_get(g, 0)) <= a && json_real_value(json_array_get(g, 1)) >= b)
                return true;
        }
        return false;
    };
    // Asks for less than the card's full absence from 3 to 5 s, leaving 0.3 s at either end for
    // the voice to stop and return.
    EXPECT_TRUE(covered(3.3, 4.7)) << json_dumps(m.figures, 0);
    EXPECT_TRUE(covered(6.7, 7.4)) << json_dumps(m.figures, 0);
    // The key is the device on card 4, the one that the scenario takes away.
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
    // The self-test's pause of the voice is told as its own, not as a fault.
    json_t *pauses = json_object_get(m.figures, "selftest_gaps");
    // Stops unless there is exactly one pause, because the next lines read its start and end from
    // entry 0.
    ASSERT_EQ(json_array_size(pauses), 1u) << json_dumps(m.figures, 0);
    const double from = json_real_value(json_array_get(json_array_get(pauses, 0), 0));
    const double to = json_real_value(json_array_get(json_array_get(pauses, 0), 1));
    // The command is sent at 9 s, so the pause has to start later. Its length must be two seconds
    // to within a tenth.
    EXPECT_GT(from, 9.0);
    EXPECT_NEAR(to - from, 2.0, 0.1);
    EXPECT_NE(md.find("the self-test pauses the voice to the host"), std::string::npos) << md;
}
