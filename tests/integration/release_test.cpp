// A release end to end: the signed update package that target/make-release
// builds, made from this build's application archive and start script,
// uploaded to kt800-sim over HID. The archive and the start script on the
// board's flash are the built ones byte for byte, the board reboots, and the
// new start script, run against the board root, unpacks the new archive.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/integration/ctl_board.h"
#include "tests/support/board_root.h"
#include "tests/support/sim_process.h"

using namespace kt800test;
using namespace std::chrono_literals;

namespace {

const std::string kDevKey = KT800_SOURCE_DIR "/sim/devkey/kt800-development-signing.key";
const std::string kBuilt = KT800_BINARY_DIR "/board-archive";

int run(std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int st;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(Release, ThePackageInstallsTheArchiveAndStartScriptThatThenUnpacksIt)
{
    const std::string root = temp_root(), hid = root + "/hid.sock";
    const std::string pkg = root + "/release.bin";
    ASSERT_EQ(run({KT800_SOURCE_DIR "/target/make-release", "-k", kDevKey, "-o", pkg, "--from", KT800_BINARY_DIR}),
              0);

    // The device as installed before: an older archive and start script.
    std::filesystem::create_directories(root + "/jffs2");
    write_file(root + "/jffs2/VoDodezIve.tar.gz", "old application");
    write_file(root + "/jffs2/launcher.sh", "#!/bin/sh\necho old\n");
    {
        SimProcess sim({"--root", root, "--hid", hid, "--host", root + "/host.sock", "--plugged"}, {"autorun"});
        auto ctl = [&](std::vector<std::string> args) {
            args.insert(args.begin(), {"--hid-socket", hid, "--timeout", "2"});
            return kt800test::ctl(args, 300s);
        };
        ASSERT_TRUE(wait_for([&] { return ctl({"version"}).rc == 0; }, 30s)) << sim.output();
        CtlRun u = ctl({"update", pkg, "--wait", "120"});
        ASSERT_EQ(u.rc, 0) << u.out << u.err;
        int st = sim.wait(60s);
        ASSERT_TRUE(WIFEXITED(st)) << st;
        EXPECT_EQ(WEXITSTATUS(st), 0);
        EXPECT_NE(sim.board_log().find("shell: reboot"), std::string::npos) << sim.board_log();
    }
    const std::string archive = read_file(root + "/jffs2/VoDodezIve.tar.gz");
    EXPECT_TRUE(archive == read_file(kBuilt + "/VoDodezIve.tar.gz")) << "the archive on flash differs from the built one";
    const std::string script = read_file(root + "/jffs2/launcher.sh");
    EXPECT_EQ(script, read_file(KT800_SOURCE_DIR "/target/launcher.sh"));
    struct stat sb {};
    ASSERT_EQ(stat((root + "/jffs2/launcher.sh").c_str(), &sb), 0);
    EXPECT_TRUE(sb.st_mode & S_IXUSR) << "the start script is installed executable";

    // The new start script after the reboot, its board paths in the root, the
    // card there. This build's kt800 is no simulated board's: where it would
    // start, the script stops.
    std::string mapped = std::regex_replace(script, std::regex("/(jffs2|tmp|proc)/"), root + "/$1/");
    mapped = std::regex_replace(mapped, std::regex("\\./kt800 autorun"), "exit 0");
    // Never this build's kt800 in autorun mode on the build host: its tear-down
    // reboots the machine it runs on.
    ASSERT_EQ(mapped.find("./kt800"), std::string::npos) << mapped;
    write_file(root + "/boot.sh", mapped);
    std::filesystem::create_directories(root + "/proc/asound/card3");
    ASSERT_EQ(run({"/bin/sh", root + "/boot.sh"}), 0);
    for (const char *f : {"/kt800", "/lib/libquelvox_audio.so", "/rk3308_4_line_mic_array_kt800.cfg", "/REQUIRES"}) {
        SCOPED_TRACE(f);
        EXPECT_TRUE(read_file(root + "/tmp/kt800" + f) == read_file(kBuilt + "/stage" + f));
    }
    std::filesystem::remove_all(root);
}

}  // namespace
