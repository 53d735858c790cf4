// Firmware update end to end over the simulated HID link: kt800ctl uploads a
// package to kt800-sim while the USB host is connected, and follows the
// update state. A signed package is applied and the board reboots; an
// unsigned one and one signed by another key leave the device as it was,
// still running.
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/integration/ctl_board.h"
#include "tests/support/board_root.h"
#include "tests/support/sim_process.h"
#include "tests/support/usb_host_client.h"

using namespace kt800test;
using namespace std::chrono_literals;

extern char **environ;

namespace {

const std::string kDevKey = KT800_SOURCE_DIR "/sim/devkey/kt800-development-signing.key";

int run(const char *bin, std::vector<std::string> args)
{
    std::vector<char *> argv{const_cast<char *>(bin)};
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, bin, nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int st;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The device as installed: the application archive and its start script on
// flash, the partitions erased. kt800-sim lays out the rest.
struct Device {
    std::string root = temp_root();
    std::string hid = root + "/hid.sock";
    std::string host_sock = root + "/host.sock";
    std::unique_ptr<SimProcess> sim;

    Device()
    {
        std::filesystem::create_directories(root + "/jffs2");
        write_file(root + "/jffs2/VoDodezIve.tar.gz", "old application");
        write_file(root + "/jffs2/launcher.sh", "#!/bin/sh\n");
        sim = std::make_unique<SimProcess>(
            std::vector<std::string>{"--root", root, "--hid", hid, "--host", host_sock, "--plugged"},
            std::vector<std::string>{"autorun"});
        // --plugged: the rebind at start-up enumerates and connects.
        EXPECT_TRUE(wait_for([&] { return ctl({"version"}).rc == 0; }, 60s));
    }
    ~Device()
    {
        sim.reset();
        std::filesystem::remove_all(root);
    }
    CtlRun ctl(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--hid-socket", hid, "--timeout", "2"});
        return kt800test::ctl(args, 90s);
    }
    std::string package(const std::string &name, const std::string &key)
    {
        std::string image = root + "/" + name + ".img";
        write_file(image, std::string(3000, 'F') + name);
        std::vector<std::string> args{"build", "-o", root + "/" + name + ".pkg", "--model", "KT800",
                                      "--version1", "1.0.7", "--version2", "2021-03-02",
                                      "-i", "type=1,file=" + image};
        if (!key.empty())
            args.insert(args.end(), {"-k", key});
        EXPECT_EQ(run(KT800PKG_BIN, args), 0);
        return root + "/" + name + ".pkg";
    }
};

TEST(UsbUpdate, SignedPackageIsAppliedAndTheBoardReboots)
{
    Device d;
    const std::string mtd2 = read_file(d.root + "/dev/mtd2");
    std::string pkg = d.package("good", kDevKey);
    CtlRun u = d.ctl({"update", pkg, "--wait", "60"});
    EXPECT_EQ(u.rc, 0) << u.out << u.err;
    EXPECT_NE(u.out.find("update state 3: applied, reboot follows"), std::string::npos) << u.out;

    // The main loop ends, the tear-down reboots, and kt800-sim exits with the
    // application's code.
    int st = d.sim->wait(60s);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
    const std::string log = d.sim->board_log();
    EXPECT_NE(log.find("shell: reboot"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(d.root + "/jffs2/launcher.sh"));
    EXPECT_FALSE(std::filesystem::exists(d.root + "/jffs2/VoDodezIve.tar.gz"));
    // The image went to its partition.
    const std::string image = read_file(d.root + "/good.img");
    const std::string flash = read_file(d.root + "/dev/mtd2");
    ASSERT_EQ(flash.size(), mtd2.size());
    EXPECT_EQ(flash.substr(0, image.size()), image);
}

// A second package sent while the device waits to reboot after the first
// is not taken, and kt800ctl says so instead of the first update's state 3.
TEST(UsbUpdate, ASecondPackageDuringTheRebootWaitFails)
{
    Device d;
    const std::string first = d.package("first", kDevKey), second = d.package("second", kDevKey);
    CtlRun u = d.ctl({"update", first, "--wait", "60"});
    ASSERT_EQ(u.rc, 0) << u.out << u.err;
    CtlRun again = d.ctl({"update", second, "--wait", "60"});
    EXPECT_NE(again.rc, 0);
    EXPECT_EQ(again.out.find("applied"), std::string::npos) << again.out;
    EXPECT_NE(again.err.find("rebooting after an update (update state 3)"), std::string::npos)
        << again.err;
    // The first package's image is what went to flash.
    EXPECT_EQ(WEXITSTATUS(d.sim->wait(30s)), 0);
    const std::string image = read_file(d.root + "/first.img");
    EXPECT_EQ(read_file(d.root + "/dev/mtd2").substr(0, image.size()), image);
}

// Every fault of a package, told by kt800ctl before it sends anything where
// kt800pkg verify's checks find it, and by the device (asked for its reason)
// when it is sent all the same: the device as it was, still running.
TEST(UsbUpdate, EachFaultOfAPackageIsToldBeforeTheUploadAndByTheDevice)
{
    Device d;
    const std::string other = d.root + "/other";
    ASSERT_EQ(run(KT800PKG_BIN, {"keygen", "-o", other}), 0);
    const std::string mtd0 = read_file(d.root + "/dev/mtd0"), mtd2 = read_file(d.root + "/dev/mtd2");
    const std::string file = d.root + "/file.txt";
    write_file(file, "some text\n");
    write_file(d.root + "/big.img", std::string(0x100000 + 1, 'k'));
    auto built = [&](const std::string &name, std::vector<std::string> args) {
        const std::string pkg = d.root + "/" + name + ".pkg";
        args.insert(args.begin(), {"build", "-o", pkg, "--no-check"});
        EXPECT_EQ(run(KT800PKG_BIN, args), 0);
        return pkg;
    };
    auto resigned_broken = [&](const std::string &name) {
        const std::string pkg = built(name, {"-i", "type=5,file=" + file + ",target=/jffs2/x", "-k", kDevKey});
        std::string b = read_file(pkg);
        b[b.size() - 1] ^= 1;
        write_file(pkg, b);
        return pkg;
    };
    struct Row {
        const char *name;
        std::string pkg;
        const char *before;  // kt800ctl's own refusal; null: it sends the package
        const char *device;  // the device's reason
    } rows[] = {
        {"unsigned", built("unsigned", {"-i", "type=1,file=" + file}), "not signed", "package not signed"},
        {"another model", built("model", {"--model", "KT300", "-i", "type=1,file=" + file, "-k", kDevKey}),
         "package for model \"KT300\"", "package for model \"KT300\""},
        {"outside the board's folders",
         built("passwd", {"-i", "type=5,file=" + file + ",target=/etc/passwd", "-k", kDevKey}),
         "item 0 targets /etc/passwd, outside the writable folders",
         "item 0 targets /etc/passwd, outside the writable folders"},
        {"the trust file",
         built("trust", {"-i", "type=5,file=" + file + ",target=/jffs2/kt800-trust.keys", "-k", kDevKey}),
         "item 0 targets /jffs2/kt800-trust.keys", "item 0 targets /jffs2/kt800-trust.keys"},
        {"an image larger than its partition",
         built("big", {"-i", "type=3,file=" + d.root + "/big.img", "-k", kDevKey}),
         "item 0 is an image of 1048577 bytes, larger than /dev/mtd0 (1048576 bytes)",
         "item 0 is an image of 1048577 bytes, larger than /dev/mtd0 (1048576 bytes)"},
        {"a bad signature", resigned_broken("badsig"), "bad signature", "bad package signature"},
        {"a text file", file, "not an update package", "bad package header"},
        {"a key the device does not trust", d.package("foreign", other + ".key"), nullptr,
         "package signed by an unknown key"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.before != nullptr) {
            CtlRun checked = d.ctl({"update", r.pkg, "--wait", "60"});
            EXPECT_EQ(checked.rc, 2) << checked.err;
            EXPECT_NE(checked.err.find(r.before), std::string::npos) << checked.err;
            EXPECT_NE(checked.err.find("nothing sent"), std::string::npos) << checked.err;
            EXPECT_FALSE(std::filesystem::exists(d.root + "/tmp/update.bin"));
        }
        CtlRun u = d.ctl({"update", r.pkg, "--wait", "60", "--no-check"});
        EXPECT_EQ(u.rc, 6) << u.out << u.err;
        EXPECT_NE(u.out.find("update state 4: failed"), std::string::npos) << u.out << u.err;
        EXPECT_NE(u.err.find(std::string("the device refused the package: ") + r.device), std::string::npos)
            << u.err;
        EXPECT_EQ(d.ctl({"--json", "update-state"}).out, "{\"state\":4,\"meaning\":\"failed\"}\n");
        // Still running, and nothing on flash changed.
        EXPECT_TRUE(d.sim->running());
        EXPECT_EQ(d.ctl({"version"}).rc, 0);
        EXPECT_EQ(read_file(d.root + "/jffs2/VoDodezIve.tar.gz"), "old application");
        EXPECT_TRUE(std::filesystem::exists(d.root + "/jffs2/launcher.sh"));
        EXPECT_EQ(read_file(d.root + "/dev/mtd0"), mtd0);
        EXPECT_EQ(read_file(d.root + "/dev/mtd2"), mtd2);
        std::filesystem::remove(d.root + "/tmp/update.bin");
    }
    EXPECT_EQ(d.sim->board_log().find("shell: reboot"), std::string::npos);
}

}  // namespace
