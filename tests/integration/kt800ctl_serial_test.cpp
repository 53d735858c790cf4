// kt800ctl driving kt800-sim over the simulated serial line, as a host tool
// drives a board: every run of kt800ctl is a process of its own.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/board_root.h"
#include "tests/support/sim_process.h"

using namespace kt800test;
using namespace std::chrono_literals;

extern char **environ;

namespace {

struct CtlRun {
    int rc = -1;
    std::string out, err;
};

std::string slurp(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

// kt800ctl with `args`; its output read after it ended (it prints little).
CtlRun ctl(const std::vector<std::string> &args, std::chrono::seconds timeout = 30s)
{
    std::vector<std::string> argv{KT800CTL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    for (auto &a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // Files rather than pipes: nothing to pump while it runs.
    FILE *out = tmpfile(), *err = tmpfile();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fileno(out), 1);
    posix_spawn_file_actions_adddup2(&fa, fileno(err), 2);
    pid_t pid;
    CtlRun r;
    if (posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ) == 0) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        int st = 0;
        while (waitpid(pid, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    rewind(out);
    rewind(err);
    r.out = slurp(fileno(out));
    r.err = slurp(fileno(err));
    fclose(out);
    fclose(err);
    return r;
}

bool wait_for(const std::function<bool()> &ok, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ok()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// kt800-sim in autorun mode with its serial line linked in the board root.
class Board {
public:
    explicit Board(const std::string &root, std::vector<std::string> extra = {})
        : link_(root + "/uart")
    {
        std::vector<std::string> args{"--root", root, "--uart", link_};
        args.insert(args.end(), extra.begin(), extra.end());
        sim_ = std::make_unique<SimProcess>(args, std::vector<std::string>{"autorun"});
        EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(link_); }, 20s));
    }
    SimProcess &sim() { return *sim_; }
    CtlRun ctl(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--serial", link_});
        return ::ctl(args);
    }

private:
    std::string link_;
    std::unique_ptr<SimProcess> sim_;
};

std::string temp_root()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "kt800-ctl-it.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp");
    return tmpl;
}

TEST(Kt800ctlSerial, SettingsSurviveARestartAndRebootEndsAutorun)
{
    std::string root = temp_root();
    {
        Board b(root);
        CtlRun v = b.ctl({"version"});
        EXPECT_EQ(v.rc, 0) << v.err;
        EXPECT_EQ(v.out, "firmware 1.0.6, built 2021-03-02\n");
        CtlRun j = b.ctl({"--json", "version"});
        EXPECT_EQ(j.out, "{\"firmware\":\"1.0.6\",\"build_date\":\"2021-03-02\"}\n");

        EXPECT_EQ(b.ctl({"name", "bt"}).out, "KT300\n");
        CtlRun n = b.ctl({"name", "bt", "Conference", "room", "2"});
        EXPECT_EQ(n.rc, 0) << n.err;
        EXPECT_EQ(n.out, "Conference room 2\n");
        EXPECT_EQ(b.ctl({"name", "uac", "Desk"}).rc, 0);
        CtlRun m = b.ctl({"mic", "set", "ALCVolume=12", "spkmaxgain=20", "MICVolume=3"});
        EXPECT_EQ(m.rc, 0) << m.err;
        CtlRun a = b.ctl({"--json", "aec", "set", "DoaGain=20", "byAECDelay=7", "DbTalkThreshold=40.5"});
        EXPECT_EQ(a.rc, 0) << a.err;
        EXPECT_NE(a.out.find("\"byDoaGain\":20"), std::string::npos) << a.out;
        EXPECT_NE(a.out.find("\"fDbTalkThreshold\":40.5"), std::string::npos) << a.out;
        EXPECT_EQ(b.ctl({"micmute", "on"}).rc, 0);
        EXPECT_EQ(b.ctl({"i2s", "1"}).rc, 0);

        // The main loop writes the file within a second of the change.
        std::string file = root + "/jffs2/ConfAudio.json";
        EXPECT_TRUE(wait_for(
            [&] {
                std::string f = std::filesystem::exists(file) ? read_file(file) : "";
                return f.find("Conference room 2") != std::string::npos &&
                       f.find("\"byAECDelay\": 7") != std::string::npos &&
                       f.find("\"byALCVolume\": 12") != std::string::npos;
            },
            5s))
            << read_file(file);

        CtlRun r = b.ctl({"reboot"});
        EXPECT_EQ(r.rc, 0) << r.err;
        int st = b.sim().wait(20s);
        ASSERT_TRUE(WIFEXITED(st)) << st;
        EXPECT_EQ(WEXITSTATUS(st), 0);
        EXPECT_NE(b.sim().output().find("reboot\n"), std::string::npos);
        EXPECT_NE(b.sim().board_log().find("shell: reboot"), std::string::npos) << b.sim().board_log();
    }
    {
        Board b(root);
        EXPECT_EQ(b.ctl({"name", "bt"}).out, "Conference room 2\n");
        EXPECT_EQ(b.ctl({"name", "uac"}).out, "Desk\n");
        CtlRun m = b.ctl({"--json", "mic", "get"});
        EXPECT_EQ(m.out, "{\"byMICVolume\":3,\"byALCVolume\":12,\"bySpkMaxGain\":20,\"byLineOutVol\":19}\n");
        CtlRun a = b.ctl({"aec"});
        EXPECT_NE(a.out.find("byDoaGain          20"), std::string::npos) << a.out;
        EXPECT_NE(a.out.find("byAECDelay         7"), std::string::npos) << a.out;
        EXPECT_NE(a.out.find("fDbTalkThreshold   40.5"), std::string::npos) << a.out;
    }
    std::filesystem::remove_all(root);
}

TEST(Kt800ctlSerial, RefusedArgumentsAndDeviceErrors)
{
    std::string root = temp_root();
    Board b(root);
    struct Row {
        const char *what;
        std::vector<std::string> args;
        int rc;
    } rows[] = {
        {"name too long", {"name", "bt", std::string(32, 'x')}, 2},
        {"unknown name kind", {"name", "wifi"}, 2},
        {"value out of range", {"aec", "set", "DoaGain=51"}, 2},
        {"unknown field", {"mic", "set", "Bass=3"}, 2},
        {"speaker level through mic", {"mic", "set", "LineOutVol=3"}, 2},
        {"bad hex", {"raw", "aa", "8"}, 2},
        {"unknown query", {"raw", "aa880000 00000000"}, 5},
        {"query known", {"raw", "aa 81 00 00 00 00 00 00"}, 0},
        {"control by raw", {"raw", "aa 0a 01 00 00 00 00 00 01"}, 0},
        {"i2s out of range", {"i2s", "256"}, 2},
        {"no command", {}, 2},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        CtlRun x = b.ctl(r.args);
        EXPECT_EQ(x.rc, r.rc) << x.out << x.err;
        if (r.rc != 0) {
            EXPECT_FALSE(x.err.empty());
        }
    }
    EXPECT_EQ(ctl({"--serial", root + "/no-such-line", "version"}).rc, 3);
    EXPECT_EQ(ctl({"version"}).rc, 2);  // no device given
    // Nobody answers on this line.
    int master, slave;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    CtlRun t = ctl({"--serial", name, "--timeout", "0.3", "version"});
    EXPECT_EQ(t.rc, 4);
    EXPECT_NE(t.err.find("no reply to query 0x81"), std::string::npos) << t.err;
    close(master);
    close(slave);
    std::filesystem::remove_all(root);
}

}  // namespace
