// The whole application frame in this process: app_main on a thread of its
// own, the test playing the other threads (a command handler changing a
// setting, a reboot request) and, in interactive mode, the keyboard.
#include <gtest/gtest.h>
#include <jansson.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "state/appstate.h"
#include "state/env.h"
#include "board/board.h"
#include "sim/board/sim_board.h"
#include "tests/support/board_root.h"
#include "tests/support/sim_sound.h"

using namespace std::chrono_literals;

namespace {

constexpr auto TIMEOUT = 20s;

bool eventually(const std::function<bool()> &cond)
{
    auto deadline = std::chrono::steady_clock::now() + TIMEOUT;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

long alc_in(const std::string &file)
{
    json_error_t err;
    json_t *doc = json_load_file(file.c_str(), 0, &err);
    json_t *v = json_object_get(
        json_object_get(json_object_get(doc, "KT300BTWIFI"), "AudioMic"), "byALCVolume");
    long alc = json_is_integer(v) ? static_cast<long>(json_integer_value(v)) : -1;
    json_decref(doc);
    return alc;
}

// As the command handlers change a setting.
void change_alc(uint8_t value)
{
    env_field_set(env_get_mic()->byALCVolume, value);
    env_set_modify(1);
}

// The whole start-up runs: the speaker and the microphone task open the
// simulated sound cards.
class AppSys : public ::testing::Test {
protected:
    kt800test::SimSound sound;
    const kt800test::BoardRoot &root = sound.root();
    std::future<int> app;
    char name[6] = "kt800";
    char arg[2] = "1";
    char *argv[3] = {name, arg, nullptr};

    void start(bool autorun)
    {
        app = std::async(std::launch::async, [this, autorun] {
            return app_main(autorun ? 2 : 1, argv);
        });
    }
    // On the device the threads that change settings are created after
    // start-up, which orders them after the settings load. Here the test
    // thread takes the board model's lock instead, which the main loop's
    // first shell command has taken before the run state became RUN.
    bool main_loop_running()
    {
        bool running = eventually([&] { return appstate_get_curstate() == APP_STATE_RUN; });
        (void)sim::reboot_requested();
        return running;
    }
    bool ended() { return app.wait_for(0s) == std::future_status::ready; }
};

TEST_F(AppSys, AutorunSavesChangesAndRebootsAfterARebootRequest)
{
    const std::string file = root.path("/jffs2/ConfAudio.json");
    start(true);
    ASSERT_TRUE(eventually([&] { return root.exists("/tmp/appboot"); }));
    ASSERT_TRUE(main_loop_running());
    EXPECT_EQ(alc_in(file), 28);

    change_alc(7);
    EXPECT_TRUE(eventually([&] { return alc_in(file) == 7; }));
    EXPECT_TRUE(eventually([] { return env_get_modify() == 0; }));

    ASSERT_EQ(appstate_set_reboot(0), 0);
    ASSERT_EQ(app.wait_for(TIMEOUT), std::future_status::ready);
    EXPECT_EQ(app.get(), 0);
    EXPECT_TRUE(sim::reboot_requested());
    const std::string log = root.read("/board.log");
    EXPECT_LT(log.find("echo 'run' > /tmp/appboot"), log.find("] reboot\n")) << log;
    EXPECT_FALSE(root.exists("./ConfAudio.json"));
}

// In interactive mode the loop looks at the run state only between
// characters: a reboot request ends it at the next character, and the
// tear-down saves the changed settings instead of rebooting.
class AppSysInteractive : public AppSys {
protected:
    int keys = -1;
    void SetUp() override
    {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_EQ(dup2(p[0], STDIN_FILENO), STDIN_FILENO);
        close(p[0]);
        keys = p[1];
    }
    void TearDown() override
    {
        if (keys >= 0)
            close(keys);
    }
};

TEST_F(AppSysInteractive, RebootRequestEndsTheLoopAtTheNextCharacter)
{
    start(false);
    ASSERT_TRUE(main_loop_running());
    change_alc(9);
    ASSERT_EQ(appstate_set_reboot(0), 0);
    EXPECT_EQ(appstate_get_curstate(), APP_STATE_EXIT);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(ended()) << "the loop is still reading its character";

    ASSERT_EQ(write(keys, "y", 1), 1);
    ASSERT_EQ(app.wait_for(TIMEOUT), std::future_status::ready);
    EXPECT_EQ(app.get(), 0);
    EXPECT_FALSE(sim::reboot_requested());
    EXPECT_EQ(alc_in(root.path("./ConfAudio.json")), 9);
    EXPECT_EQ(root.read("/board.log").find("reboot"), std::string::npos);
}

TEST_F(AppSysInteractive, AfterEndOfInputTheLoopWaitsForTheRunState)
{
    start(false);
    ASSERT_TRUE(main_loop_running());
    close(keys);
    keys = -1;
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(ended());
    ASSERT_EQ(appstate_set_reboot(0), 0);
    ASSERT_EQ(app.wait_for(TIMEOUT), std::future_status::ready);
    EXPECT_EQ(app.get(), 0);
    EXPECT_FALSE(sim::reboot_requested());
}

TEST_F(AppSysInteractive, XEndsTheRunDuringAnUpdate)
{
    start(false);
    ASSERT_TRUE(main_loop_running());
    appstate_set_updating(1);
    ASSERT_EQ(write(keys, "x", 1), 1);
    ASSERT_EQ(app.wait_for(TIMEOUT), std::future_status::ready);
    EXPECT_EQ(app.get(), 0);
    // The store kept its state all along.
    EXPECT_EQ(appstate_get_curstate(), APP_STATE_RUN);
}

}  // namespace
