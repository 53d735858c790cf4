// kt800-sim's own contract, seen from outside: paths named relative to the
// caller's folder, a host socket that serves each client without waiting for
// another, an algorithm configuration the library refuses, and how it ends.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/board_root.h"
#include "tests/support/sim_process.h"
#include "tests/support/usb_host_client.h"

extern char **environ;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

int exit_code(int status) { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

bool wait_until(const std::function<bool()> &ok, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ok()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        usleep(20000);
    }
    return true;
}

int connect_unix(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

}  // namespace

TEST(SimBoard, RelativePathsNameFilesInTheCallersFolder)
{
    kt800test::BoardRoot here;
    std::string before = fs::current_path().string();
    ASSERT_EQ(chdir(here.dir().c_str()), 0);
    {
        kt800test::SimProcess sim({"--host", "host.sock", "--uart", "uart", "--hid", "hid.sock", "--record",
                                   "record.wav", "--speaker-out", "speaker.wav"});
        kt800test::UsbHostClient host(here.dir() + "/host.sock", 60s);
        EXPECT_TRUE(host.connected());
        EXPECT_TRUE(wait_until([&] { return fs::is_symlink(here.dir() + "/uart") && fs::exists(here.dir() + "/hid.sock"); },
                               60s));
        sim.send("x");
        EXPECT_EQ(exit_code(sim.wait(60s)), 0);
        for (const char *name : {"record.wav", "speaker.wav"})
            EXPECT_TRUE(fs::exists(here.dir() + "/" + name)) << name;
        for (const char *name : {"host.sock", "uart", "hid.sock", "record.wav", "speaker.wav"})
            EXPECT_FALSE(fs::exists(fs::symlink_status(sim.root() + "/app/" + name))) << name;
    }
    ASSERT_EQ(chdir(before.c_str()), 0);
}

// One client sends a flood of commands and reads nothing; another is
// answered all the while, and the first gets every reply once it reads.
TEST(SimBoard, AHostClientThatDoesNotReadHoldsUpNoOther)
{
    kt800test::BoardRoot here;
    std::string path = here.dir() + "/host.sock";
    kt800test::SimProcess sim({"--host", path});
    kt800test::UsbHostClient other(path, 60s);
    ASSERT_TRUE(other.connected());
    int flood = connect_unix(path);
    ASSERT_GE(flood, 0);
    fcntl(flood, F_SETFL, O_NONBLOCK);
    // Each "status" reply is some 400 bytes: far more than the socket and
    // the board hold for a client that does not read.
    const std::string line = "status\n";
    size_t sent = 0;
    for (int stuck = 0; sent < 20000 && stuck < 50;) {
        ssize_t n = send(flood, line.data(), line.size(), MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(line.size())) {
            ++sent;
            continue;
        }
        ASSERT_TRUE(n < 0 && errno == EAGAIN) << n << " " << strerror(errno);
        ++stuck;
        usleep(10000);
    }
    ASSERT_GT(sent, 200u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(other.command("status").rfind("{\"cable\"", 0), 0u);
    EXPECT_EQ(other.command("linein 1"), "ok");

    size_t replies = 0;
    std::string rest;
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (replies < sent && std::chrono::steady_clock::now() < deadline) {
        pollfd p{flood, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char buf[65536];
        ssize_t n = read(flood, buf, sizeof buf);
        ASSERT_GT(n, 0);
        rest.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = rest.find('\n')) != std::string::npos; rest.erase(0, nl + 1)) {
            ASSERT_EQ(rest.rfind("{\"cable\"", 0), 0u) << rest.substr(0, nl);
            ++replies;
        }
    }
    EXPECT_EQ(replies, sent);
    close(flood);
    sim.send("x");
    EXPECT_EQ(exit_code(sim.wait(60s)), 0);
}

// A configuration the algorithm library refuses is refused by the board's
// room the same way: both use their built-in geometry, the board powers on,
// and the application runs on the library's defaults.
TEST(SimBoard, AConfigurationTheLibraryRefusesLeavesBoardAndLibraryOnTheirDefaults)
{
    kt800test::BoardRoot root;
    root.write("/app/rk3308_4_line_mic_array_kt800.cfg", "array = { mics = ; };\n");
    kt800test::SimProcess sim({"--root", root.dir()});
    EXPECT_TRUE(sim.wait_output("using built-in defaults", 60s)) << sim.output();
    EXPECT_TRUE(sim.wait_output("tskmicin_init", 60s)) << sim.output();
    EXPECT_NE(sim.board_log().find("syntax error at line 1; the room has the built-in geometry"), std::string::npos)
        << sim.board_log();
    sim.send("x");
    EXPECT_EQ(exit_code(sim.wait(60s)), 0) << sim.output();
}

namespace {

// Waits until the board log holds `text`.
bool board_log_has(const std::string &root, const std::string &text, std::chrono::milliseconds timeout)
{
    return wait_until([&] { return kt800test::read_file(root + "/board.log").find(text) != std::string::npos; },
                      timeout);
}

const char *const kMainLoop = "] shell: echo 1 > /proc/sys/vm/drop_caches\n";

}  // namespace

// A stop signal ends the board in order: in interactive mode the application
// has no handler and ends at once (no tear-down, as without kt800-sim); in
// autorun mode it is asked to end as by a reboot command, so its tear-down
// runs and reboots the board. Either way the sockets and the link go, and
// the board log gets each card's counts.
TEST(SimBoard, EndsInOrderOnEachStopSignal)
{
    struct Row {
        const char *name;
        std::vector<std::string> app;
        int sig;
        int ends_by;    // the signal the process ends by, 0: it exits
        bool torn_down; // the application's tear-down ran
    } rows[] = {
        {"interactive, SIGINT", {}, SIGINT, SIGINT, false},
        {"interactive, SIGTERM", {}, SIGTERM, SIGTERM, false},
        {"autorun, SIGTERM", {"autorun"}, SIGTERM, 0, true},
        {"autorun, SIGHUP", {"autorun"}, SIGHUP, 0, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        kt800test::BoardRoot here;
        const std::string hid = here.dir() + "/hid.sock", uart = here.dir() + "/uart",
                          host = here.dir() + "/host.sock";
        kt800test::SimProcess sim({"--hid", hid, "--uart", uart, "--host", host}, r.app);
        ASSERT_TRUE(board_log_has(sim.root(), kMainLoop, 60s)) << sim.board_log();
        sim.kill(r.sig);
        const int st = sim.wait(60s);
        if (r.ends_by != 0) {
            ASSERT_TRUE(WIFSIGNALED(st)) << st;
            EXPECT_EQ(WTERMSIG(st), r.ends_by);
        } else {
            EXPECT_EQ(exit_code(st), 0) << st;
        }
        const std::string log = sim.board_log();
        EXPECT_EQ(log.find("application ended with 0") != std::string::npos, r.torn_down) << log;
        EXPECT_EQ(log.find("shell: reboot") != std::string::npos, r.torn_down) << log;
        EXPECT_NE(log.find("audio: hw:3,0: 1 opens"), std::string::npos) << log;
        for (const std::string &made : {hid, uart, host})
            EXPECT_FALSE(fs::exists(fs::symlink_status(made))) << made;
    }
}

namespace {

// kt800-sim started as a user starts it: no --root, its input `in`, its
// standard output and error in the files `out` and `err`, the environment's TMPDIR replaced by `tmpdir`.
// `setsid`: in a session of its own with `in` its controlling terminal.
pid_t start_by_hand(const std::vector<std::string> &args, const std::string &tmpdir, int in,
                    const std::string &out, const std::string &err, bool setsid)
{
    std::vector<std::string> argv;
    if (setsid)
        argv = {"/usr/bin/setsid", "--ctty"};
    argv.push_back(KT800_SIM_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    for (auto &a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env{"TMPDIR=" + tmpdir};
    for (char **e = environ; *e != nullptr; ++e)
        if (strncmp(*e, "TMPDIR=", 7) != 0 && strncmp(*e, "AUTORUN=", 8) != 0)
            env.emplace_back(*e);
    std::vector<char *> cenv;
    for (auto &e : env)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// The board root kt800-sim names on its standard error.
std::string named_root(const std::string &err_file)
{
    std::string err = kt800test::read_file(err_file);
    const std::string tag = "kt800-sim: board root ";
    size_t at = err.find(tag);
    if (at == std::string::npos)
        return "";
    at += tag.size();
    return err.substr(at, err.find_first_of(" \n", at) - at);
}

int wait_exit(pid_t pid, std::chrono::seconds timeout)
{
    int st = -1;
    if (!wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, timeout)) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        return -1;
    }
    return st;
}

}  // namespace

// Started without --root, kt800-sim makes its board root in TMPDIR, runs the
// application in autorun mode as the board's start script does, and removes
// the root it made when it ends; Ctrl-C at its terminal ends the board too,
// after the application's own line for it.
TEST(SimBoard, ByHandItBootsInAutorunModeAndCleansUpAfterItself)
{
    for (bool ctrl_c : {false, true}) {
        SCOPED_TRACE(ctrl_c ? "Ctrl-C at its terminal" : "SIGTERM");
        kt800test::BoardRoot tmp;
        const std::string sock = tmp.dir() + "/hid.sock", out = tmp.dir() + "/out.txt",
                          err = tmp.dir() + "/err.txt";
        int master = -1, in = -1;
        if (ctrl_c) {
            ASSERT_EQ(openpty(&master, &in, nullptr, nullptr, nullptr), 0);
        } else {
            in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        pid_t pid = start_by_hand({"--hid", sock}, tmp.dir(), in, out, err, ctrl_c);
        close(in);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(wait_until([&] { return !named_root(err).empty(); }, 60s)) << kt800test::read_file(err);
        const std::string root = named_root(err);
        EXPECT_EQ(root.rfind(tmp.dir() + "/kt800-sim.", 0), 0u) << root;
        ASSERT_TRUE(board_log_has(root, "] shell: echo 'run' > /tmp/appboot\n", 60s));
        EXPECT_TRUE(fs::exists(root + "/jffs2/ConfAudio.json"));
        if (ctrl_c)
            ASSERT_EQ(write(master, "\x03", 1), 1);
        else
            kill(pid, SIGTERM);
        EXPECT_EQ(exit_code(wait_exit(pid, 60s)), 0) << kt800test::read_file(err);
        EXPECT_FALSE(fs::exists(root));
        EXPECT_FALSE(fs::exists(sock));
        EXPECT_EQ(kt800test::count_of(kt800test::read_file(out), "user exit"), ctrl_c ? 1u : 0u);
        if (master >= 0)
            close(master);
    }
}
