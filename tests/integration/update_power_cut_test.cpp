// Power cuts during firmware updates: kt800-sim is killed at random moments
// of an update (upload, verification, staging, installing and flash writes,
// the wait before the reboot) and started again on the same board root, as
// a board is powered up again. Every start must find an application (the
// old one or the new one, never a mix or none), a cut-off update must be
// reported, and sending the package again must then succeed.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/integration/ctl_board.h"
#include "tests/support/board_root.h"
#include "tests/support/cut_fs.h"
#include "tests/support/sim_process.h"

using namespace kt800test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char **environ;

namespace {

const std::string kDevKey = KT800_SOURCE_DIR "/sim/devkey/kt800-development-signing.key";

struct App {
    std::string archive, launcher;
    bool operator==(const App &) const = default;
};

pid_t spawn(std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

int run(std::vector<std::string> args)
{
    const pid_t pid = spawn(std::move(args));
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// An application as an update brings it: a real archive (the boot script
// checks that it unpacks), its start script, and an image for each
// partition.
struct Package {
    std::string file;
    App app;
};

Package make_package(const std::string &work, const std::string &name, size_t image = 96 * 1024)
{
    const std::string dir = work + "/" + name;
    fs::create_directories(dir + "/content");
    write_file(dir + "/content/kt800", "application " + name + "\n");
    const std::string archive = dir + "/VoDodezIve.tar.gz";
    EXPECT_EQ(run({"/bin/tar", "czf", archive, "-C", dir + "/content", "kt800"}), 0);
    const std::string launcher = dir + "/launcher.sh";
    write_file(launcher, "#!/bin/sh\n# start script of " + name + "\n");
    write_file(dir + "/rootfs.img", std::string(image, name[0]));
    write_file(dir + "/kernel.img", std::string(image / 2, name[0] + 1));
    Package p{dir + ".pkg", {read_file(archive), read_file(launcher)}};
    EXPECT_EQ(run({KT800PKG_BIN, "build", "-o", p.file, "--model", "KT800", "-k", kDevKey,
                   "-i", "type=5,file=" + archive + ",target=/jffs2/VoDodezIve.tar.gz",
                   "-i", "type=5,file=" + launcher + ",target=/jffs2/launcher.sh",
                   "-i", "type=1,file=" + dir + "/rootfs.img",
                   "-i", "type=3,file=" + dir + "/kernel.img"}),
              0);
    return p;
}

class PowerCuts : public testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(root + "/jffs2");
        const Package old = make_package(work, "old");
        write_file(root + "/jffs2/VoDodezIve.tar.gz", old.app.archive);
        write_file(root + "/jffs2/launcher.sh", old.app.launcher);
        good = old.app;
    }
    void TearDown() override
    {
        sim.reset();
        if (!HasFailure()) {
            fs::remove_all(root);
            fs::remove_all(work);
        }
    }

    // Powers the board up; the application answers over the HID link.
    void boot()
    {
        std::vector<std::string> args{"--root", root, "--hid", hid, "--host", host, "--plugged"};
        if (serial)
            args.insert(args.end(), {"--uart", uart, "--speed", "8"});
        sim = std::make_unique<SimProcess>(args, std::vector<std::string>{"autorun"});
        // --plugged: the rebind at start-up enumerates and connects.
        const auto end = Clock::now() + 30s;
        while (ctl({"version"}, "0.2").rc != 0)
            ASSERT_LT(Clock::now(), end) << sim->output();
        ++restarts;
    }
    void cut()
    {
        sim->kill(SIGKILL);
        sim->wait(10s);
        if (cutfs != nullptr)
            cutfs->cut();
    }
    App installed()
    {
        return {read_file(root + "/jffs2/VoDodezIve.tar.gz"), read_file(root + "/jffs2/launcher.sh")};
    }
    int update_state()
    {
        const CtlRun r = ctl({"update-state"});
        const auto at = r.out.find("update state ");
        return at == std::string::npos ? -1 : std::stoi(r.out.substr(at + 13));
    }
    CtlRun ctl(std::vector<std::string> args, const char *timeout = "2")
    {
        args.insert(args.begin(), {"--hid-socket", hid, "--timeout", timeout});
        return kt800test::ctl(args, 60s);
    }
    std::vector<std::string> ctl_argv(const std::string &pkg, bool over_serial = false)
    {
        if (over_serial)
            return {KT800CTL_BIN, "--serial", uart, "--timeout", "2", "update", pkg, "--wait", "60"};
        return {KT800CTL_BIN, "--hid-socket", hid, "--timeout", "2", "update", pkg, "--wait", "60"};
    }
    void campaign(int rounds);

    std::string root = temp_root();
    std::string work = temp_root();
    std::string hid = root + "/hid.sock";
    std::string host = root + "/host.sock";
    std::string uart = root + "/uart";
    bool serial = false;  // the board has its serial line too, at --speed 8
    CutFs *cutfs = nullptr;
    std::unique_ptr<SimProcess> sim;
    App good;
    int restarts = 0;
};

}  // namespace

// Each round cuts one update at a moment of its upload, verification,
// staging or install (in turn), then sends the package again and cuts the
// power in the wait before the reboot that follows. With the serial line,
// every other round sends its packages over it (smaller ones: the line is
// slow).
void PowerCuts::campaign(int kRounds)
{
    const Package pkgs[2] = {make_package(work, "A"), make_package(work, "B")};
    const Package small[2] = {make_package(work, "a", 4096), make_package(work, "b", 4096)};
    std::mt19937 rng(20261218);
    auto uniform = [&](double s) {
        return std::chrono::duration<double>(std::uniform_real_distribution<>(0, s)(rng));
    };
    const std::string journal_file = root + "/jffs2/kt800-update.journal";
    auto journal_has = [&](const char *what) {
        return fs::exists(journal_file) && read_file(journal_file).find(what) != std::string::npos;
    };
    std::map<std::string, int> by_phase;
    int cuts = 0, reported = 0;
    // From the first byte to the device's state 1, as last seen on each link.
    double upload_s[2] = {0.2, 0.2};
    const auto t0 = Clock::now();

    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(installed(), good);
    for (int i = 0; i < kRounds; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        const bool over_serial = serial && i % 2 == 1;
        const Package &p = over_serial ? small[i / 2 % 2] : pkgs[i % 2];

        size_t out_before = sim->output().size();
        auto seen = [&](const char *what) {
            return sim->output().find(what, out_before) != std::string::npos;
        };
        // Waits for a moment of the update, or for its end when the moment
        // went by unseen.
        auto until = [&](const std::function<bool()> &ok) {
            const auto end = Clock::now() + 20s;
            while (!ok() && !seen("update_devState = 3") && !seen("update_devState = 4") &&
                   Clock::now() < end)
                std::this_thread::sleep_for(200us);
        };
        pid_t up = spawn(ctl_argv(p.file, over_serial));
        ASSERT_GT(up, 0);
        // Every moment in turn on each link.
        switch ((serial ? i / 2 : i) % 4) {
        case 0:
            std::this_thread::sleep_for(uniform(upload_s[over_serial]));
            break;
        case 1:
            until([&] { return seen("update_devState = 1"); });
            std::this_thread::sleep_for(uniform(0.003));
            break;
        case 2:
            until([&] { return journal_has("step stage"); });
            std::this_thread::sleep_for(uniform(0.003));
            break;
        default:
            until([&] { return journal_has("step install") || journal_has("step apply"); });
            std::this_thread::sleep_for(uniform(0.02));
            break;
        }
        cut();
        kill(up, SIGKILL);
        waitpid(up, nullptr, 0);
        ++cuts;

        // Where the update was when the power went.
        const bool journal = fs::exists(journal_file);
        const bool done = journal_has("step done");
        std::string phase = "upload";
        if (done)
            phase = "cleaning up after the update";
        else if (journal)
            phase = journal_has("step stage") ? "staging" : "install and flash writes";
        else if (seen("update_devState = 3"))
            phase = "wait before the reboot";
        else if (seen("update_devState = 1"))
            phase = "verification";
        ++by_phase[std::string(over_serial ? "serial: " : "hid: ") + phase];

        // Powered up again: the old application or the new one, whole.
        ASSERT_NO_FATAL_FAILURE(boot());
        const App now = installed();
        ASSERT_TRUE(now == good || now == p.app) << phase;
        if (done) {
            EXPECT_TRUE(now == p.app) << phase;
            EXPECT_EQ(update_state(), 0) << phase;
        } else if (journal) {
            EXPECT_TRUE(now == good) << phase;
            EXPECT_EQ(update_state(), 5) << phase;
            EXPECT_NE(sim->output().find("was interrupted"), std::string::npos) << sim->output();
            ++reported;
        } else {
            EXPECT_EQ(update_state(), 0) << phase;
        }

        // The package once more: it reaches state 3, and the power goes in
        // the wait before the reboot.
        out_before = sim->output().size();
        const auto t = Clock::now();
        up = spawn(ctl_argv(p.file, over_serial));
        ASSERT_GT(up, 0);
        until([&] { return seen("update_devState = 1"); });
        upload_s[over_serial] = std::chrono::duration<double>(Clock::now() - t).count();
        int st = 0;
        ASSERT_EQ(waitpid(up, &st, 0), up);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << sim->output();
        ASSERT_TRUE(installed() == p.app);
        std::this_thread::sleep_for(uniform(0.3));
        cut();
        ++cuts;
        ++by_phase[std::string(over_serial ? "serial: " : "hid: ") + "wait before the reboot"];
        ASSERT_NO_FATAL_FAILURE(boot());
        ASSERT_TRUE(installed() == p.app);
        EXPECT_EQ(update_state(), 0);
        // Nothing of the update's own is left after the recovery.
        for (const auto &e : fs::recursive_directory_iterator(root + "/jffs2"))
            ASSERT_EQ(e.path().filename().string().rfind(".kt800-stage.", 0), std::string::npos)
                << e.path();
        good = p.app;
    }
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    printf("power cuts%s: %d, restarts: %d, every one with a whole application; %d cut-off updates "
           "reported; %.1f s\n",
           cutfs != nullptr ? " losing what was not durable" : "", cuts, restarts, reported, took);
    for (const auto &[phase, n] : by_phase)
        printf("  %-40s %4d cuts\n", phase.c_str(), n);
}

TEST_F(PowerCuts, EveryRestartStartsAnApplicationAndARetrySucceeds) { campaign(50); }

// The same where a cut also loses every write not yet durable (the flash
// folder on kt800-cutfs), over HID and the serial line. KT800_POWER_CUT_ROUNDS
// sets the rounds (two cuts each; the campaign in bench/ runs many).
TEST_F(PowerCuts, CutsThatLoseWhatWasNotDurable)
{
    if (const std::string why = CutFs::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    int rounds = 8;
    if (const char *n = getenv("KT800_POWER_CUT_ROUNDS"))
        rounds = atoi(n);
    std::unique_ptr<CutFs> fs;
    try {
        fs = std::make_unique<CutFs>(root + "/jffs2");
    } catch (const std::exception &e) {
        GTEST_SKIP() << e.what() << ": FUSE mounts are not allowed here";
    }
    cutfs = fs.get();
    serial = true;
    campaign(rounds);
    sim.reset();
    cutfs = nullptr;
}
