// Minutes of audio on kt800-sim: direction reports keep flowing to the end,
// and every overrun or underrun, injected or caused by a busy machine, is
// recovered. What holds on any machine is asserted, not the absence of
// xruns: how fast the board can run without one is the capacity benchmark's
// (bench/sim_capacity_bench.cpp). A self-test over the serial line closes
// each run: it completes only while transfers flow, and shows that level 8
// is the auxiliary channel.
//
// Every run loads the real algorithm library, whose direction reports on the
// serial line show the flow too; the library is optimised in every build, so
// that the simulated board can run it twenty times faster than real time.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/board_root.h"
#include "tests/support/sim_process.h"

namespace {

using kt800test::count_of;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct RunResult {
    std::string output;
    int reports = 0;       // whole direction reports read from the serial line
    int late_reports = 0;  // of them, in the last fifth of the run
    std::string selftest;
    int selftest_status = -1;
    int exit_status = -1;
    std::string board_log;
};

// The board's own count of a card's xruns, from the line its audio part
// logs at the end: {xruns, injected}, or {-1, -1}.
std::pair<int, int> card_xruns(const std::string &log, const std::string &card)
{
    size_t at = log.find("audio: " + card + ": ");
    int opens = 0, xruns = -1, injected = -1;
    if (at == std::string::npos ||
        sscanf(log.c_str() + at + 9 + card.size(), "%d opens, %d xruns (%d injected)", &opens, &xruns, &injected) != 3)
        return {-1, -1};
    return {xruns, injected};
}

// Reads the host end of the serial line for `wall` and counts the 22-byte
// direction reports in it.
void read_reports(const std::string &tty, std::chrono::duration<double> wall, RunResult &r)
{
    int fd = open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << tty;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);  // the report carries 0x0D, which a cooked line would turn
    tcsetattr(fd, TCSANOW, &t);
    std::string bytes;
    size_t scanned = 0;
    auto start = Clock::now();
    auto late = start + std::chrono::duration_cast<Clock::duration>(wall * 0.8);
    auto end = start + std::chrono::duration_cast<Clock::duration>(wall);
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            char buf[1024];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0)
                bytes.append(buf, static_cast<size_t>(n));
        }
        for (; scanned + 22 <= bytes.size(); ++scanned) {
            auto b = reinterpret_cast<const unsigned char *>(bytes.data() + scanned);
            if (b[0] == 0x90 && b[1] == 0x0D && b[2] == 0x01 && b[3] == 0x10 && b[21] == 0xFF) {
                ++r.reports;
                r.late_reports += Clock::now() >= late;
                scanned += 21;
            }
        }
    }
    close(fd);
}

// kt800-sim in interactive mode for `board_s` seconds of board time at
// `speed`, a self-test, then "x".
RunResult run(double speed, double board_s, std::vector<std::string> extra)
{
    std::string root = (std::filesystem::temp_directory_path() / "kt800-audio-run.XXXXXX").string();
    EXPECT_NE(mkdtemp(root.data()), nullptr);
    std::string uart = root + "/uart";
    std::vector<std::string> args{
        "--root", root, "--uart", uart, "--speed", std::to_string(speed), "--aux", "dc:1000"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r;
    {
        kt800test::SimProcess sim(args);
        EXPECT_TRUE(sim.wait_output("tskmicin_init", 120s)) << sim.output();
        read_reports(uart, std::chrono::duration<double>(board_s / speed), r);
        std::string cmd = std::string(KT800CTL_BIN) + " --serial " + uart + " selftest 2>&1";
        if (FILE *p = popen(cmd.c_str(), "r")) {
            char buf[512];
            while (fgets(buf, sizeof buf, p) != nullptr)
                r.selftest += buf;
            r.selftest_status = pclose(p);
        }
        sim.send("x");
        r.exit_status = sim.wait(120s);
        r.output = sim.output();
        r.board_log = sim.board_log();
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return r;
}

// What holds under any load: each read or write error the application
// reports is an xrun the board caused (none comes from a stream left broken
// after one), reports still arrive at the end of the run, the self-test
// completes, and the program ends cleanly.
void expect_recovered_and_clean_end(const RunResult &r)
{
    const size_t read_errors = count_of(r.output, "snd_pcm_readi error");
    const size_t write_errors = count_of(r.output, "snd_pcm_writei error");
    auto [capture_xruns, injected] = card_xruns(r.board_log, "hw:3,0");
    auto [speaker_xruns, speaker_injected] = card_xruns(r.board_log, "playback");
    auto [gadget_xruns, gadget_injected] = card_xruns(r.board_log, "hw:4,0");
    printf("%d direction reports, %d in the last fifth; %zu read errors, %d capture xruns (%d injected); "
           "%zu write errors, %d playback xruns\n",
           r.reports, r.late_reports, read_errors, capture_xruns, injected, write_errors,
           speaker_xruns + gadget_xruns);
    ASSERT_GE(capture_xruns, 0) << r.board_log;
    ASSERT_GE(speaker_xruns, 0) << r.board_log;
    ASSERT_GE(gadget_xruns, 0) << r.board_log;
    EXPECT_LE(read_errors, static_cast<size_t>(capture_xruns)) << r.output;
    EXPECT_LE(write_errors, static_cast<size_t>(speaker_xruns + gadget_xruns)) << r.output;
    EXPECT_GT(r.late_reports, 0) << "no direction report in the last fifth of the run";
    EXPECT_EQ(r.selftest_status, 0) << r.selftest;
    // Channel 8 of the result is capture channel 7, fed a constant 1000.
    EXPECT_NE(r.selftest.find("      8   60 dB"), std::string::npos) << r.selftest;
    ASSERT_TRUE(WIFEXITED(r.exit_status)) << r.exit_status;
    EXPECT_EQ(WEXITSTATUS(r.exit_status), 0);
    EXPECT_NE(r.output.find("tskmicin_free"), std::string::npos);
}

}  // namespace

TEST(AudioRun, MinuteAtRealTime)
{
    RunResult r = run(1, 60, {});
    // One report per twelve 20 ms blocks: 250 a minute; an xrun on a busy
    // machine costs a few blocks.
    EXPECT_GE(r.reports, 200);
    expect_recovered_and_clean_end(r);
}

TEST(AudioRun, TenMinutesAtSpeedTwenty)
{
    RunResult r = run(20, 600, {});
    expect_recovered_and_clean_end(r);
}

// Every 100th read overruns. Each injection is an xrun the board counts and
// the application reports once, then reads on; a stream left broken would
// fail every read after it, with errors the board never caused.
TEST(AudioRun, InjectedOverrunsAreEachRecovered)
{
    constexpr double board_s = 40;  // about 2000 transfers at full pace
    RunResult r = run(20, board_s, {"--overrun-every", "3:100"});
    auto [xruns, injected] = card_xruns(r.board_log, "hw:3,0");
    EXPECT_GE(injected, 2) << r.board_log;
    EXPECT_GE(count_of(r.output, "snd_pcm_readi error"), static_cast<size_t>(injected)) << r.output;
    expect_recovered_and_clean_end(r);
}

// Without a speaker, start-up gives up after its five attempts and the
// device runs on: the microphone task starts and the self-test answers.
TEST(AudioRun, StartsWithoutTheSpeaker)
{
    RunResult r = run(4, 4, {"--card-absent", "playback"});
    EXPECT_EQ(r.output.find("plug:playback, buffer size"), std::string::npos) << r.output;
    expect_recovered_and_clean_end(r);
}
