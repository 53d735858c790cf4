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

#include "tests/integration/ctl_board.h"

using namespace kt800test;
using namespace std::chrono_literals;

extern char **environ;

namespace {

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
            60s))
            << read_file(file);

        CtlRun r = b.ctl({"reboot"});
        EXPECT_EQ(r.rc, 0) << r.err;
        int st = b.sim().wait(60s);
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

// A signed package over the 9600-baud line, followed until the device
// reboots into it.
TEST(Kt800ctlSerial, UpdateAppliedThenTheBoardReboots)
{
    std::string root = temp_root();
    write_file(root + "/item.txt", "settings go\n");
    std::vector<std::string> build{"build", "-o", root + "/update.pkg", "--model", "KT800",
                                   "--version1", "1.0.7", "--version2", "2021-03-02",
                                   "-i", "type=11,file=" + root + "/item.txt",
                                   "-k", KT800_SOURCE_DIR "/sim/devkey/kt800-development-signing.key"};
    std::vector<char *> argv{const_cast<char *>(KT800PKG_BIN)};
    for (auto &a : build)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, KT800PKG_BIN, nullptr, nullptr, argv.data(), environ), 0);
    int st;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

    Board b(root);
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(root + "/jffs2/ConfAudio.json"); }, 60s));
    CtlRun u = b.ctl({"update", root + "/update.pkg", "--wait", "30"});
    EXPECT_EQ(u.rc, 0) << u.out << u.err;
    EXPECT_NE(u.out.find("update state 3: applied, reboot follows"), std::string::npos) << u.out;
    // The item removed the settings file; three seconds later the device
    // reboots.
    EXPECT_FALSE(std::filesystem::exists(root + "/jffs2/ConfAudio.json"));
    int end = b.sim().wait(60s);
    ASSERT_TRUE(WIFEXITED(end)) << end;
    EXPECT_EQ(WEXITSTATUS(end), 0);
    EXPECT_NE(b.sim().board_log().find("shell: reboot"), std::string::npos) << b.sim().board_log();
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
    // A package the device refuses: uploaded whole, then the update fails.
    write_file(root + "/junk.pkg", std::string(300, 'j'));
    CtlRun u = b.ctl({"update", root + "/junk.pkg", "--wait", "20"});
    EXPECT_EQ(u.rc, 6) << u.out << u.err;
    EXPECT_NE(u.out.find("update state 4: failed"), std::string::npos) << u.out;
    EXPECT_EQ(read_file(root + "/tmp/update.bin"), std::string(300, 'j'));
    EXPECT_EQ(b.ctl({"--json", "update-state"}).out, "{\"state\":4,\"meaning\":\"failed\"}\n");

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
