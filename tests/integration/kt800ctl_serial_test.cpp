// kt800ctl driving kt800-sim over the simulated serial line, as a host tool
// drives a board: every run of kt800ctl is a process of its own.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/ctl_board.h"
#include "tests/support/control_host.h"

using namespace kt800test;
using namespace std::chrono_literals;

extern char **environ;

namespace {

// kt800ctl on a serial line that nobody answers.
CtlRun on_a_silent_line(const std::vector<std::string> &args)
{
    int master, slave;
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
        return {};
    std::vector<std::string> all{"--serial", name};
    all.insert(all.end(), args.begin(), args.end());
    CtlRun r = ctl(all);
    close(master);
    close(slave);
    return r;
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
    // More than the 64 chunks after which kt800ctl checks that the device
    // keeps up: at 9600 baud those take almost four seconds to cross the
    // line, longer than the reply's time-out, which must count from then.
    std::string payload;
    for (int i = 0; i < 5000; ++i)
        payload.push_back(static_cast<char>((i * 37 + i / 256) & 0xFF));
    write_file(root + "/extra.bin", payload);
    std::vector<std::string> build{"build", "-o", root + "/update.pkg", "--model", "KT800",
                                   "--version1", "1.0.7", "--version2", "2021-03-02",
                                   "-i", "type=5,file=" + root + "/extra.bin,target=/jffs2/extra.bin",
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
    std::ifstream extra(root + "/jffs2/extra.bin", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(extra), {}), payload);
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
        {"bad hex", {"raw", "aa", "8g"}, 2},
        {"odd hex", {"raw", "aa", "810"}, 2},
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
    CtlRun u = b.ctl({"update", root + "/junk.pkg", "--wait", "20", "--no-check"});
    EXPECT_EQ(u.rc, 6) << u.out << u.err;
    EXPECT_NE(u.out.find("update state 4: failed"), std::string::npos) << u.out;
    EXPECT_EQ(read_file(root + "/tmp/update.bin"), std::string(300, 'j'));
    EXPECT_EQ(b.ctl({"--json", "update-state"}).out, "{\"state\":4,\"meaning\":\"failed\"}\n");

    EXPECT_EQ(ctl({"--serial", root + "/no-such-line", "version"}).rc, 3);
    EXPECT_EQ(ctl({"version"}).rc, 2);  // no device given
    CtlRun t = on_a_silent_line({"--timeout", "0.3", "version"});
    EXPECT_EQ(t.rc, 4);
    EXPECT_NE(t.err.find("no reply to query 0x81"), std::string::npos) << t.err;
    std::filesystem::remove_all(root);
}

// What a new user or a device with odd contents meets: names that are not
// text, bytes typed as single digits, floats and time-outs as typed, and a
// reboot that must not claim more than it knows.
TEST(Kt800ctlSerial, OddNamesTypedBytesAndConfirmedReboot)
{
    std::string root = temp_root();
    std::string hid = root + "/hid.sock";
    // The HID socket of a board whose cable is out: nobody has enumerated it.
    Board b(root, {"--hid", hid});
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(hid); }, 20s));
    struct Row {
        const char *what;
        std::vector<std::string> args;  // over the serial line unless they name a device
        int rc;
        std::string out;  // the whole output
        std::string err;  // found in the error output
    } rows[] = {
        // Command 6 with the name "KT", 0xFF, ESC.
        {"name set by raw, digits alone", {"raw", "aa", "6", "4", "0", "0", "0", "0", "0", "4b", "54", "ff", "1b"},
         0, "sent 12 bytes; no reply\n", ""},
        {"name that is not text", {"name", "bt"}, 0, "KT\\xff\\x1b\n", ""},
        {"name that is not text, JSON", {"--json", "name", "bt"}, 0,
         "{\"bt\":\"KT\\u00FF\\u001B\",\"bt_hex\":\"4b 54 ff 1b\"}\n", ""},
        {"name that is text again", {"--json", "name", "bt", "Caf\xc3\xa9"}, 0, "{\"bt\":\"Caf\\u00E9\"}\n", ""},
        {"query by digits alone", {"raw", "aa", "81", "0", "0", "0", "0", "0", "0"}, 0,
         "aa 81 10 00 00 00 00 00 06 00 01 00 02 03 e5 07 00 00 00 00 00 00 00 00\n", ""},
        {"garbage typed", {"raw", "aa", "81", "0g"}, 2, "", "not a hex digit: 'g'"},
        {"float as set", {"--json", "aec", "set", "DbTalkThreshold=0.99"}, 0,
         "{\"byReserved\":0,\"byDoaGain\":35,\"byAecGain\":40,\"byGain\":5,\"byAECDelay\":0,"
         "\"byNROnVoice\":5,\"byNROffVoice\":3,\"byVADLevel\":0,\"fDbTalkThreshold\":0.99}\n", ""},
        {"whole float", {"--json", "aec", "set", "DbTalkThreshold=32"}, 0,
         "{\"byReserved\":0,\"byDoaGain\":35,\"byAecGain\":40,\"byGain\":5,\"byAECDelay\":0,"
         "\"byNROnVoice\":5,\"byNROffVoice\":3,\"byVADLevel\":0,\"fDbTalkThreshold\":32.0}\n", ""},
        {"no time at all", {"--timeout", "0", "version"}, 2, "",
         "--timeout: '0' is not a number of seconds from 0.001 to 3600\n"},
        {"no end of time", {"--timeout", "1e400", "version"}, 2, "",
         "'1e400' is not a number of seconds from 0.001 to 3600"},
        {"reboot, not enumerated", {"--hid-socket", hid, "--timeout", "1", "reboot"}, 4, "",
         "reboot not sent: no reply to query 0x82 within 1.0 s"},
        {"still there", {"version"}, 0, "firmware 1.0.6, built 2021-03-02\n", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        bool own_device = r.args[0] == "--hid-socket";
        CtlRun x = own_device ? ctl(r.args) : b.ctl(r.args);
        EXPECT_EQ(x.rc, r.rc) << x.out << x.err;
        EXPECT_EQ(x.out, r.out);
        EXPECT_NE(x.err.find(r.err), std::string::npos) << x.err;
        EXPECT_LT(x.err.size(), 300u) << x.err;
    }
    CtlRun a = b.ctl({"aec"});
    EXPECT_NE(a.out.find("fDbTalkThreshold   32\n"), std::string::npos) << a.out;
    EXPECT_EQ(b.sim().output().find("reboot\n"), std::string::npos);

    // Over the serial line the device answers, takes the command and goes.
    CtlRun r = b.ctl({"reboot"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "reboot: the device has gone\n");
    int st = b.sim().wait(20s);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // A line nobody answers gets no reboot sent.
    CtlRun t = on_a_silent_line({"--timeout", "0.3", "reboot"});
    EXPECT_EQ(t.rc, 4);
    EXPECT_NE(t.err.find("reboot not sent"), std::string::npos) << t.err;
    std::filesystem::remove_all(root);
}

// The serial line of a running board at speed 20, with a talker's direction
// reports flowing on it all the while: no query or reply is lost, whatever
// else the board does meanwhile.
TEST(SerialLine, NothingLostWhileDirectionsFlowAtSpeedTwenty)
{
    std::string root = temp_root();
    const std::string hid_path = root + "/hid.sock";
    Board b(root, {"--hid", hid_path, "--plugged", "--speed", "20", "--talker", "noise:4000:60"});
    SerialHost serial(root + "/uart");
    int hid_fd = hid_connect(hid_path);
    ASSERT_GE(hid_fd, 0) << strerror(errno);
    HidHost hid(hid_fd);
    // The host enumerates the gadget first; then the dock takes HID reports.
    ASSERT_TRUE(wait_for(
        [&] {
            hid.send(frame(0x81));
            return hid.reply(200ms).size() == 24;
        },
        20s));
    while (!hid.recv(0ms).empty()) {
    }

    const Bytes mic_reply{0xAA, 0x86, 4, 0, 0, 0, 0, 0, 0, 28, 10, 19};
    struct Row {
        const char *what;
        std::function<void()> run;
    } rows[] = {
        {"5000 queries back to back",
         [&] {
             constexpr int kQueries = 5000;
             int lost = 0;
             const size_t reports = serial.reports_skipped();
             for (int i = 0; i < kQueries; ++i) {
                 serial.send(frame(0x81));
                 Bytes r = serial.reply();
                 lost += r.size() != 24 || r[1] != 0x81;
             }
             EXPECT_EQ(lost, 0) << "of " << kQueries;
             EXPECT_GT(serial.reports_skipped(), reports) << "no direction report came meanwhile";
         }},
        {"a reply read half a second late",
         [&] {
             serial.send(frame(0x86));
             std::this_thread::sleep_for(500ms);
             EXPECT_EQ(serial.reply(), mic_reply);
         }},
        {"a split frame with 30 volume keys over HID between its halves",
         [&] {
             const Bytes q = frame(0x86);
             serial.send(Bytes(q.begin(), q.begin() + 5));
             for (int i = 0; i < 30; ++i)
                 hid.send(frame(i % 2 ? 16 : 17));
             std::this_thread::sleep_for(60ms);
             serial.send(Bytes(q.begin() + 5, q.end()));
             // The speaker step it shows depends on how many keys came first.
             Bytes r = serial.reply(10000ms);
             ASSERT_EQ(r.size(), mic_reply.size());
             EXPECT_TRUE(std::equal(r.begin(), r.end() - 1, mic_reply.begin()));
             // And the keys were all handled: a HID query behind them is
             // answered.
             hid.send(frame(0x81));
             EXPECT_EQ(hid.reply(10000ms).size(), 24u);
         }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        r.run();
    }
    close(hid_fd);
    CtlRun reboot = b.ctl({"reboot"});
    EXPECT_EQ(reboot.rc, 0) << reboot.err;
    int st = b.sim().wait(30s);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    std::filesystem::remove_all(root);
}

}  // namespace
