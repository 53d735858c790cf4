// Settings under power loss: a writer that changes and saves the settings
// without pause is killed (SIGKILL) at random moments, again and again.
// After every kill the file must parse, be accepted by the loader and hold
// one whole set, never an older one than the kill before.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <jansson.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "state/env.h"
#include "tests/integration/env_generation.h"
#include "tests/support/board_root.h"
#include "tests/support/cut_fs.h"

extern char **environ;

namespace {

constexpr int KILLS = 200;
// Every fourth kill lands at a random moment from the writer's start (its
// load, or its first saves); the others at a random moment after it has
// loaded, among its saves, whatever the machine's load does to start-up.
constexpr int EARLY_KILL_EVERY = 4;
constexpr int EARLY_RUN_US = 30000;
constexpr int SAVING_RUN_US = 5000;

struct Writer {
    pid_t pid = -1;
    int out = -1;  // its standard output
};

Writer start_writer(const std::string &root)
{
    std::string exe = KT800_ENV_WRITER;
    std::string dir = root;
    char *argv[] = {exe.data(), dir.data(), nullptr};
    Writer w;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return w;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], STDOUT_FILENO);
    if (posix_spawn(&w.pid, argv[0], &fa, nullptr, argv, environ) != 0)
        w.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    w.out = p[0];
    return w;
}

// Until the writer says it has loaded; false if it ended or took too long.
bool wait_ready(const Writer &w)
{
    std::string said;
    pollfd pfd{w.out, POLLIN, 0};
    while (said.find("ready\n") == std::string::npos) {
        if (poll(&pfd, 1, 20000) <= 0)
            return false;
        char buf[64];
        ssize_t n = read(w.out, buf, sizeof buf);
        if (n <= 0)
            return false;
        said.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Until the file changes from what it holds now (a save replaces it whole);
// false if it stays the same for 20 s.
bool wait_saved(const std::string &file)
{
    const std::string now = kt800test::read_file(file);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (kt800test::read_file(file) == now) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// `kills` kills of the writer, each followed by a cut of `cutfs` when
// there is one.
void kill_writers(const kt800test::BoardRoot &root, int kills, kt800test::CutFs *cutfs)
{
    const std::string file = root.path("/jffs2/ConfAudio.json");

    unsigned seed = std::random_device{}();
    if (const char *s = getenv("KT800_SEED"))
        seed = static_cast<unsigned>(strtoul(s, nullptr, 0));
    testing::Test::RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("KT800_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> early_us(0, EARLY_RUN_US);
    std::uniform_int_distribution<int> saving_us(0, SAVING_RUN_US);

    long last = 0;
    int advanced = 0;
    for (int kill_no = 1; kill_no <= kills; ++kill_no) {
        SCOPED_TRACE("kill " + std::to_string(kill_no));
        Writer w = start_writer(root.dir());
        ASSERT_GT(w.pid, 0);
        if (kill_no % EARLY_KILL_EVERY == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(early_us(rng)));
        } else {
            EXPECT_TRUE(wait_ready(w)) << "the writer did not load";
            // One of its saves seen in the file first, so that the kill lands
            // among the saves however slowly a busy machine runs the writer.
            EXPECT_TRUE(wait_saved(file)) << "the writer did not save";
            std::this_thread::sleep_for(std::chrono::microseconds(saving_us(rng)));
        }
        kill(w.pid, SIGKILL);
        close(w.out);
        int status = 0;
        ASSERT_EQ(waitpid(w.pid, &status, 0), w.pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself, status " << status;
        if (cutfs != nullptr) {
            ASSERT_NO_THROW(cutfs->cut());
        }

        if (access(file.c_str(), F_OK) != 0) {
            // Killed before its first load had written the defaults.
            ASSERT_EQ(last, 0);
            continue;
        }
        json_error_t err;
        json_t *doc = json_load_file(file.c_str(), 0, &err);
        ASSERT_NE(doc, nullptr) << "unparsable after a kill: " << err.text << "\n"
                                << kt800test::read_file(file);
        json_decref(doc);

        // The loader takes it: what it loads is one generation's whole set.
        const std::string before = kt800test::read_file(file);
        ASSERT_EQ(env_load("/jffs2/ConfAudio.json"), 0);
        ASSERT_EQ(kt800test::read_file(file), before) << "the loader replaced the file";
        long g = kt800test::generation_claimed(*env_get_devname());
        ASSERT_GE(g, 0) << before;
        kt800test::SettingsSet loaded{*env_get_mic(), *env_get_aec(), *env_get_devname()};
        ASSERT_TRUE(kt800test::same_settings(loaded,
                                             kt800test::settings_of_generation(static_cast<unsigned>(g))))
            << "a torn set:\n"
            << before;
        ASSERT_GE(g, last) << "an older set than before the kill";
        if (g > last)
            ++advanced;
        last = g;
    }
    testing::Test::RecordProperty("generations", std::to_string(last));
    testing::Test::RecordProperty("kills_among_saves", std::to_string(advanced));
    // The kills must have landed among the saves, not only before them.
    printf("%d %s: %d among the saves, generation %ld at the end\n", kills,
           cutfs != nullptr ? "cuts" : "kills", advanced, last);
    EXPECT_GE(advanced, kills / 4) << "the writer rarely got to save; last generation " << last;
}

}  // namespace

TEST(EnvPowerLoss, KilledWritesLeaveAWholeSet)
{
    kt800test::BoardRoot root;
    kill_writers(root, KILLS, nullptr);
}

// The same where a cut loses every write not made durable (the flash folder
// on kt800-cutfs): the file is the last set saved whole, never an older one
// and never the defaults. KT800_ENV_CUTS sets the number of cuts (the
// campaign in bench/ runs many).
TEST(EnvPowerLoss, CutsThatLoseWhatWasNotDurableLeaveAWholeSet)
{
    if (const std::string why = kt800test::CutFs::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    kt800test::BoardRoot root;
    std::unique_ptr<kt800test::CutFs> cutfs;
    try {
        cutfs = std::make_unique<kt800test::CutFs>(root.path("/jffs2"));
    } catch (const std::exception &e) {
        GTEST_SKIP() << e.what() << ": FUSE mounts are not allowed here";
    }
    int cuts = 30;
    if (const char *n = getenv("KT800_ENV_CUTS"))
        cuts = atoi(n);
    kill_writers(root, cuts, cutfs.get());
}

namespace {
}  // namespace
