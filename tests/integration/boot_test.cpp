// The board's start script run against a simulated board root, kt800-sim
// standing in for kt800: the script waits a bounded time for the capture
// card, and starts the application again with a back-off while a module's
// init fails (exit 251), a bounded number of times, at real time.
//
// The script's board paths are mapped into the root as kt800-sim maps
// them; the archive it unpacks holds a kt800 that runs kt800-sim on the
// same root, so every try is the same power-on of the same board.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/ctl_board.h"
#include "tests/support/board_root.h"

extern char **environ;

using namespace kt800test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class Boot {
public:
    // `sim_args`: the board's faults. `card_present`: whether the capture
    // card's driver has registered it (proc/asound/card3) before the boot.
    Boot(const std::vector<std::string> &sim_args, bool card_present) : root_(temp_root())
    {
        for (const char *d : {"/jffs2", "/tmp", "/proc/asound", "/stage/lib"})
            std::filesystem::create_directories(root_ + d);
        if (card_present)
            card_up();
        // The start script with its board paths in the root.
        std::string script = read_file(KT800_SOURCE_DIR "/target/launcher.sh");
        script = std::regex_replace(script, std::regex("/(jffs2|tmp|proc)/"), root_ + "/$1/");
        write_file(root_ + "/jffs2/launcher.sh", script);
        chmod((root_ + "/jffs2/launcher.sh").c_str(), 0755);

        std::string kt800 = "#!/bin/sh\nexec ";
#ifdef KT800_SIM_EMULATOR
        kt800 += std::string(KT800_SIM_EMULATOR) + " ";
#endif
        kt800 += std::string(KT800_SIM_BIN) + " --board-up --root " + root_;
        for (auto &a : sim_args)
            kt800 += " " + a;
        kt800 += " -- \"$@\"\n";
        write_file(root_ + "/stage/kt800", kt800);
        chmod((root_ + "/stage/kt800").c_str(), 0755);
        std::string tar = "tar -czf " + root_ + "/jffs2/VoDodezIve.tar.gz -C " + root_ + "/stage .";
        EXPECT_EQ(system(tar.c_str()), 0);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, (root_ + "/console.log").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        std::string sh = "/bin/sh", path = root_ + "/jffs2/launcher.sh";
        char *argv[] = {sh.data(), path.data(), nullptr};
        start_ = Clock::now();
        EXPECT_EQ(posix_spawn(&pid_, "/bin/sh", &fa, &attr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
    }
    ~Boot()
    {
        if (pid_ > 0 && status_ < 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    void card_up()
    {
        std::filesystem::create_directories(root_ + "/proc/asound/card3");
        write_file(root_ + "/proc/asound/card3/id", "i2s\n");
    }
    std::string console() const { return read_file(root_ + "/console.log"); }
    double seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
    // The application reports itself up, as the boot script waits for it.
    bool up() const { return read_file(root_ + "/tmp/appboot") == "run\n"; }
    // The start script's exit status, -1 while it runs.
    int ended()
    {
        if (status_ < 0) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_)
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        return status_;
    }

private:
    std::string root_;
    pid_t pid_ = -1;
    int status_ = -1;
    Clock::time_point start_;
};

// The issue at hand: the capture card answers opens only 2 s after power-on.
// The first tries end with 251; one after the card has come up runs.
TEST(Boot, ALateCaptureCardIsWaitedOutByStartingTheApplicationAgain)
{
    Boot b({"--card-late", "3:2000"}, true);
    ASSERT_TRUE(wait_for([&] { return b.up() || b.ended() >= 0; }, 120s)) << b.console();
    const double up_at = b.seconds();
    ASSERT_TRUE(b.up()) << b.console();
    const std::string log = b.console();
    printf("late card: the application up after %.1f s\n%s", up_at, log.c_str());
    EXPECT_GE(count_of(log, "kt800 ended with 251 (a module's init failed), again in"), 1u) << log;
    EXPECT_EQ(count_of(log, "giving up"), 0u) << log;
    EXPECT_EQ(b.ended(), -1) << "the start script stays with the running application";
}

// A card whose driver registers it late: the script waits for it and starts
// the application once.
TEST(Boot, TheStartScriptWaitsForTheCardBeforeItStartsTheApplication)
{
    Boot b({}, false);
    ASSERT_TRUE(wait_for([&] { return b.console().find("waiting for the capture card") != std::string::npos; },
                         60s))
        << b.console();
    EXPECT_FALSE(b.up());
    b.card_up();
    ASSERT_TRUE(wait_for([&] { return b.up() || b.ended() >= 0; }, 120s)) << b.console();
    ASSERT_TRUE(b.up()) << b.console();
    const std::string log = b.console();
    EXPECT_NE(log.find("capture card there after"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "starting kt800"), 1u) << log;
}

// A card that never comes: five tries, each logged, then the script gives up
// with the application's status instead of trying for ever.
TEST(Boot, AnAbsentCardEndsTheTriesAfterTheBoundWithTheApplicationsStatus)
{
    Boot b({"--card-absent", "3"}, true);
    ASSERT_TRUE(wait_for([&] { return b.ended() >= 0; }, 180s)) << b.console();
    const std::string log = b.console();
    EXPECT_EQ(b.ended(), 251) << log;
    EXPECT_FALSE(b.up());
    for (int t = 1; t <= 5; ++t)
        EXPECT_NE(log.find("starting kt800 (try " + std::to_string(t) + " of 5)"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "again in"), 4u) << log;
    EXPECT_NE(log.find("ended with 251 (a module's init failed) 5 times, giving up"), std::string::npos) << log;
}

}  // namespace
