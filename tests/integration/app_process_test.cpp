// The application as a process on kt800-sim: run modes, the end of an
// interactive run, and the signal lines of autorun mode.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/board_root.h"
#include "tests/support/control_host.h"
#include "tests/support/sim_process.h"

using kt800test::SimProcess;
using kt800test::Stdin;
using namespace std::chrono_literals;

namespace {

constexpr auto TIMEOUT = 60s;
const char *const DROP_CACHES = "] shell: echo 1 > /proc/sys/vm/drop_caches\n";
const char *const APPBOOT = "] shell: echo 'run' > /tmp/appboot\n";

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Waits until the board log holds `text` (the main loop has begun once it
// shows the drop_caches command).
bool wait_log(SimProcess &p, const std::string &text)
{
    auto deadline = std::chrono::steady_clock::now() + TIMEOUT;
    while (p.board_log().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline || !p.running())
            return p.board_log().find(text) != std::string::npos;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Gives the process a moment in which it would end if it were going to.
bool still_running_after(SimProcess &p, std::chrono::milliseconds grace)
{
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!p.running())
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return p.running();
}

// CPU time (user + system) of a process so far, in clock ticks.
long cpu_ticks(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    // The fields after the command name, which is in parentheses.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; rest >> field; ++i) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

class AppProcess : public ::testing::Test {
protected:
    // The fatal signals below must not leave core files behind.
    void SetUp() override
    {
        rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
    }
};

TEST_F(AppProcess, InteractiveRunEndsOnX)
{
    for (const char *input : {"x", "X", "y\nx", "\n\nX", "abcx"}) {
        SCOPED_TRACE(input);
        SimProcess p({});
        p.send(input);
        int status = p.wait(TIMEOUT);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        const std::string log = p.board_log();
        EXPECT_NE(log.find(DROP_CACHES), std::string::npos) << log;
        EXPECT_NE(log.find("] application ended with 0\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("reboot"), std::string::npos) << log;
        EXPECT_EQ(log.find("appboot"), std::string::npos) << log;
        EXPECT_TRUE(exists(p.root() + "/app/ConfAudio.json"));
        EXPECT_FALSE(exists(p.root() + "/jffs2/ConfAudio.json"));
        EXPECT_FALSE(exists(p.root() + "/tmp/appboot"));
    }
}

TEST_F(AppProcess, InteractiveRunIgnoresOtherInput)
{
    SimProcess p({});
    ASSERT_TRUE(wait_log(p, DROP_CACHES));
    p.send("y\n");
    EXPECT_TRUE(still_running_after(p, 300ms));
    p.send("x");
    int status = p.wait(TIMEOUT);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// After the end of its input the run goes on, waiting rather than spinning.
TEST_F(AppProcess, InteractiveRunWaitsAfterEndOfInput)
{
    SimProcess p({});
    ASSERT_TRUE(wait_log(p, DROP_CACHES));
    p.close_stdin();
    ASSERT_TRUE(still_running_after(p, 200ms));
    long before = cpu_ticks(p.pid());
    std::this_thread::sleep_for(1s);
    long used = cpu_ticks(p.pid()) - before;
    ASSERT_TRUE(p.running());
    // A loop re-reading the closed input would use all of the second; the
    // simulated board's own work (the room, the microphone task's algorithm
    // under the sanitizer) takes up to about a quarter of it.
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "CPU ticks in one second";
    p.kill(SIGKILL);
    int status = p.wait(TIMEOUT);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// On a terminal an end of input (Ctrl-D) is not the end: the operator can
// go on typing, and x still ends the run with the settings saved. The
// setting is changed over the serial line first; the query behind it shows
// that the device has handled the change.
TEST_F(AppProcess, InteractiveRunOnATerminalEndsOnXAfterEndOfInput)
{
    for (const char *eof : {"\x04", "\x04\x04y\n\x04"}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(eof)));
        std::string dir = (std::filesystem::temp_directory_path() / "kt800-pty.XXXXXX").string();
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        const std::string uart = dir + "/uart";
        SimProcess p({"--uart", uart}, {}, {}, Stdin::terminal);
        ASSERT_TRUE(wait_log(p, DROP_CACHES));
        {
            kt800test::SerialHost line(uart);
            line.send(kt800test::frame(8, {0, 7, 10, 19}));  // microphone settings, ALC 7
            line.send(kt800test::frame(0x86));
            kt800test::Bytes reply = line.reply(TIMEOUT);
            ASSERT_EQ(reply.size(), 12u);
            EXPECT_EQ(reply[9], 7) << "ALC as the device holds it";
        }
        // The terminal hands over the end of input and the line after it
        // separately, in this order, however late the loop reads them.
        p.send(eof);
        p.send("x\n");
        int status = p.wait(TIMEOUT);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        const std::string conf = kt800test::read_file(p.root() + "/app/ConfAudio.json");
        EXPECT_NE(conf.find("\"byALCVolume\": 7"), std::string::npos) << conf;
        std::filesystem::remove_all(dir);
    }
}

// Interactive mode installs no handler: SIGINT ends the process at once,
// without a line and without tear-down.
TEST_F(AppProcess, InteractiveRunEndsBySigint)
{
    SimProcess p({});
    ASSERT_TRUE(wait_log(p, DROP_CACHES));
    p.kill(SIGINT);
    int status = p.wait(TIMEOUT);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_EQ(p.output().find("user exit"), std::string::npos);
    EXPECT_EQ(p.board_log().find("application ended"), std::string::npos);
}

TEST_F(AppProcess, AutorunModes)
{
    struct Row {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> env;
    };
    const std::vector<Row> rows = {
        {"an argument", {"1"}, {}},
        {"an empty argument", {""}, {}},
        {"AUTORUN defined empty", {}, {"AUTORUN="}},
        {"AUTORUN with a value", {}, {"AUTORUN=no"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        SimProcess p({}, r.args, r.env);
        ASSERT_TRUE(wait_log(p, APPBOOT)) << p.board_log();
        EXPECT_EQ(kt800test::read_file(p.root() + "/tmp/appboot"), "run\n");
        const std::string log = p.board_log();
        ASSERT_NE(log.find(DROP_CACHES), std::string::npos) << log;
        EXPECT_LT(log.find(DROP_CACHES), log.find(APPBOOT)) << log;
        EXPECT_TRUE(exists(p.root() + "/jffs2/ConfAudio.json"));
        EXPECT_FALSE(exists(p.root() + "/app/ConfAudio.json"));
        // Autorun mode does not read its input: "x" does not end it.
        p.send("x");
        EXPECT_TRUE(still_running_after(p, 300ms));
        EXPECT_EQ(p.board_log().find("reboot"), std::string::npos);
    }
}

// The signal lines of autorun mode: at most one line in the life of the
// process; SIGINT is otherwise ignored, a fatal signal ends the process by
// that same signal.
TEST_F(AppProcess, AutorunSignalLines)
{
    struct Row {
        const char *name;
        std::vector<int> signals;
        std::string line;  // the one line printed
        int ends_by;       // 0: keeps running
    };
    const std::vector<Row> rows = {
        {"SIGINT", {SIGINT}, "user exit\n", 0},
        {"second SIGINT", {SIGINT, SIGINT}, "user exit\n", 0},
        {"SIGSEGV", {SIGSEGV}, "excc11 - 33 --- \n", SIGSEGV},
        {"SIGBUS", {SIGBUS}, "excc7 - 44 --- \n", SIGBUS},
        {"SIGILL", {SIGILL}, "excc4 - 11 --- \n", SIGILL},
        {"signal 31", {31}, "excc31 - 55 --- \n", 31},
        {"SIGSEGV after SIGINT", {SIGINT, SIGSEGV}, "user exit\n", SIGSEGV},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        SimProcess p({}, {"1"});
        ASSERT_TRUE(wait_log(p, APPBOOT));
        for (int sig : r.signals) {
            p.kill(sig);
            // One signal at a time: a pending fatal signal would be taken
            // before a pending SIGINT.
            if (sig == SIGINT)
                p.wait_output("user exit\n", TIMEOUT);
        }
        if (r.ends_by != 0) {
            int status = p.wait(TIMEOUT);
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), r.ends_by);
        } else {
            EXPECT_TRUE(still_running_after(p, 300ms));
        }
        const std::string out = p.output();
        EXPECT_EQ(count(out, r.line), 1u) << out;
        EXPECT_EQ(count(out, "user exit") + count(out, "excc"), 1u) << out;
        EXPECT_EQ(p.board_log().find("application ended"), std::string::npos);
    }
}

}  // namespace

namespace {

// A task module whose init fails ends the start-up at once with -5 (status
// 251): without the microphone capture card the microphone task cannot
// open it. No stop or free step runs, so there is no reboot either, and the
// main loop never begins.
TEST_F(AppProcess, FailedModuleInitEndsWith251WithoutTearDown)
{
    for (bool autorun : {false, true}) {
        SCOPED_TRACE(autorun ? "autorun" : "interactive");
        std::vector<std::string> app;
        if (autorun)
            app.push_back("autorun");
        SimProcess p({"--card-absent", "3"}, app);
        int status = p.wait(TIMEOUT);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 251);
        const std::string out = p.output();
        EXPECT_EQ(out.find("tskmicin_init["), std::string::npos) << out;
        EXPECT_EQ(out.find("tskmicin_free["), std::string::npos) << out;
        const std::string log = p.board_log();
        EXPECT_NE(log.find("] application ended with -5\n"), std::string::npos) << log;
        EXPECT_EQ(log.find(DROP_CACHES), std::string::npos) << log;
        EXPECT_EQ(log.find("reboot"), std::string::npos) << log;
    }
}

}  // namespace
