/*
 * Checks the GPIO file access and the line-in jack detection against a BoardRoot, a directory tree
 * standing in for the board's file system, so that sysfs reads and writes land in ordinary files.
 * The first tests call the gpio functions directly and compare return values, the exact bytes
 * written and the text on stderr. The poll handler is then called by hand, and last through the
 * running timer service. There a test's verdict rests on which timer slots are taken and on the
 * order in which the timers run.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "state/appstate.h"
#include "services/gpio_rw.h"
#include "services/hpd.h"
#include "services/tsk_timer.h"
#include "tests/support/board_root.h"

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

namespace {

const std::string GPIO = "/sys/class/gpio";
const std::string VALUE = GPIO + "/gpio0/value";
const std::string ENOENT_TEXT = "No such file or directory";

// The root is a member, so each test starts from a new tree and may delete files without affecting
// the next.
class Gpio : public ::testing::Test {
protected:
    kt800test::BoardRoot root;
    void remove(const std::string &board_path) { unlink(root.path(board_path).c_str()); }
};

TEST_F(Gpio, GetValue)
{
    struct Row {
        const char *content;
        int want;
    };
    // Only a leading '0' reads as 0. Anything else, an empty file included, reads as 1; -1 is kept
    // for a file that cannot be opened.
    for (Row r : {Row{"0", 0}, Row{"0\n", 0}, Row{"1", 1}, Row{"1\n", 1}, Row{"x", 1},
                  Row{"", 1}}) {
        SCOPED_TRACE(r.content);
        root.write(VALUE, r.content);
        EXPECT_EQ(gpio_get_value(0), r.want);
    }
    remove(VALUE);
    CaptureStderr();
    EXPECT_EQ(gpio_get_value(0), -1);
    EXPECT_EQ(GetCapturedStderr(), "gpio/get-value: " + ENOENT_TEXT + "\n");
}

TEST_F(Gpio, SetValueWritesOneCharacterAndItsNul)
{
    struct Row {
        int value;
        std::string bytes;
    };
    // The explicit lengths keep the NUL in the expected bytes; built from the literal alone, the
    // string would end before it. Any value but 0, even -1, is written as "1".
    for (const Row &r : {Row{0, std::string("0\0", 2)}, Row{1, std::string("1\0", 2)},
                         Row{5, std::string("1\0", 2)}, Row{-1, std::string("1\0", 2)}}) {
        SCOPED_TRACE(r.value);
        root.write(VALUE, "");
        EXPECT_EQ(gpio_set_value(0, r.value), 0);
        EXPECT_EQ(root.read(VALUE), r.bytes);
    }
    remove(VALUE);
    CaptureStderr();
    EXPECT_EQ(gpio_set_value(0, 1), -1);
    EXPECT_EQ(GetCapturedStderr(), "gpio/set-value: " + ENOENT_TEXT + "\n");
}

TEST_F(Gpio, InitExportsSetsDirectionAndOpensTheValue)
{
    mkdir(root.path(GPIO + "/gpio12").c_str(), 0755);
    struct Row {
        int gpio;
        int is_input;
        std::string direction;
    };
    for (const Row &r : {Row{0, 1, std::string("in\0", 3)}, Row{12, 0, std::string("out\0", 4)}}) {
        SCOPED_TRACE(r.gpio);
        const std::string dir = GPIO + "/gpio" + std::to_string(r.gpio);
        root.write(GPIO + "/export", "");
        root.write(dir + "/direction", "");
        root.write(dir + "/value", "0");
        int fd = gpio_init(r.gpio, r.is_input);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(root.read(GPIO + "/export"), std::to_string(r.gpio));
        EXPECT_EQ(root.read(dir + "/direction"), r.direction);
        // The caller gets a read-only, non-blocking descriptor still at offset 0, so the first
        // read below yields the level itself.
        int fl = fcntl(fd, F_GETFL);
        EXPECT_EQ(fl & O_ACCMODE, O_RDONLY);
        EXPECT_NE(fl & O_NONBLOCK, 0);
        char c = 0;
        EXPECT_EQ(read(fd, &c, 1), 1);
        EXPECT_EQ(c, '0');
        close(fd);
    }
}

// An exported pin refuses a second export; the set-up goes on.
TEST_F(Gpio, InitOfAnAlreadyExportedPin)
{
    remove(GPIO + "/export");
    // /dev/full can be opened but fails every write, so the export fails at the write. That is
    // passed over in silence, whereas an export file that cannot be opened ends gpio_init with -1.
    ASSERT_EQ(symlink("/dev/full", root.path(GPIO + "/export").c_str()), 0);
    root.write(GPIO + "/gpio0/direction", "");
    CaptureStderr();
    int fd = gpio_init(0, 1);
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(root.read(GPIO + "/gpio0/direction"), std::string("in\0", 3));
}

TEST_F(Gpio, InitReportsTheMissingFile)
{
    struct Row {
        std::string missing;
        std::string lines;
    };
    // Each row expects only its own step's two lines, so the set-up must stop at the first file it
    // cannot open. The line break before the second colon belongs to the expected text.
    const std::vector<Row> rows = {
        {GPIO + "/export",
         "gpio/export: " + ENOENT_TEXT + "\ngpio_export error\n: " + ENOENT_TEXT + "\n"},
        {GPIO + "/gpio0/direction",
         "gpio/direction: " + ENOENT_TEXT + "\ngpio_dir error\n: " + ENOENT_TEXT + "\n"},
        {VALUE, "gpio/fd_open: " + ENOENT_TEXT + "\ngpio_fd error\n: " + ENOENT_TEXT + "\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.missing);
        // A new tree for each row, so that exactly one file is missing at a time.
        kt800test::BoardRoot fresh;
        unlink(fresh.path(r.missing).c_str());
        CaptureStderr();
        EXPECT_EQ(gpio_init(0, 1), -1);
        EXPECT_EQ(GetCapturedStderr(), r.lines);
    }
}

TEST_F(Gpio, Uninit)
{
    gpio_uninit(3);
    EXPECT_EQ(root.read(GPIO + "/unexport"), "3");
    remove(GPIO + "/unexport");
    CaptureStderr();
    gpio_uninit(3);
    EXPECT_EQ(GetCapturedStderr(), ENOENT_TEXT + "\n");
}

TEST_F(Gpio, PollPublishesTheJackActiveLow)
{
    struct Row {
        const char *content;  // nullptr: the value file is missing
        int want;
    };
    for (Row r : {Row{"0", 1}, Row{"1", 0}, Row{"0\n", 1}, Row{nullptr, 0}}) {
        SCOPED_TRACE(r.content ? r.content : "missing");
        // Start from the opposite of the wanted state, so that a poll that publishes nothing
        // fails. For the missing file this means 1 before and 0, unplugged, after.
        appstate_set_line_in_hpd(r.want ? 0 : 1);
        if (r.content != nullptr)
            root.write(VALUE, r.content);
        else
            remove(VALUE);
        CaptureStderr();
        hpd_timer_handle(0, 0);
        EXPECT_EQ(appstate_get_line_in_hpd(), r.want);
        EXPECT_EQ(GetCapturedStderr(),
                  r.content != nullptr ? "" : "gpio/get-value: " + ENOENT_TEXT + "\n");
    }
}

// Line-in detection on the running timer service. A probe timer entered
// after the detector's is visited after it in every pass, so it sees what
// each poll published and can change the jack between polls.
class Hpd : public Gpio {
protected:
    struct Probe {
        std::atomic<int> pass{0};
        std::vector<int> seen;  // the published state at each pass
        std::string value_file;
    };
    // Static because the timer callback is a plain function without a context pointer. It must
    // point to a live Probe before probe_timer can run.
    static Probe *probe;
    static void probe_timer(int, uint64_t)
    {
        // The state is recorded before the file is changed: the "0" written in pass 3 is first
        // polled in pass 4, so it shows as the fourth entry of seen.
        int pass = ++probe->pass;
        probe->seen.push_back(appstate_get_line_in_hpd());
        if (pass == 3)
            kt800test::write_file(probe->value_file, "0");  // plugged
        if (pass == 6)
            kt800test::write_file(probe->value_file, "1");
        // Stopping from within the callback keeps seen at eight entries, which the exact
        // comparison needs.
        if (pass == 8)
            tsktimer_arg.tsktimer_stop();
    }
    void SetUp() override
    {
        tsktimer_arg.tsktimer_init();
        tsktimer_arg.tsktimer_start();
    }
    // ChangeIsPublishedAtTheNextPoll has already freed the service by then, so tsktimer_free must
    // bear a second call.
    void TearDown() override { tsktimer_arg.tsktimer_free(); }
    // The handle the next timer gets, i.e. how many slots are taken.
    int next_handle()
    {
        // The interval is long because probe_timer dereferences probe, which the tests using this
        // helper leave unset; the callback must not run in them.
        int h = tsktimer_arg.AddRtTimer(0, 100000, probe_timer, 0);
        if (h >= 0)
            tsktimer_arg.KillTskTimer(h);
        return h;
    }
};
Hpd::Probe *Hpd::probe;

TEST_F(Hpd, ChangeIsPublishedAtTheNextPoll)
{
    Probe p;
    p.value_file = root.path(VALUE);
    probe = &p;
    ASSERT_EQ(hpd_init(), 0);
    EXPECT_EQ(root.read(GPIO + "/export"), "0");
    EXPECT_EQ(root.read(GPIO + "/gpio0/direction"), std::string("in\0", 3));
    // Handle 1 proves that the detector holds slot 0 and is visited first.
    ASSERT_EQ(tsktimer_arg.AddRtTimer(0, 50, probe_timer, 0), 1);
    // The limit turns a timer service that never runs into a failed comparison instead of a hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (p.pass.load() < 8 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Freed before seen is read: pass reaches 8 before the eighth entry is pushed, and the vector
    // itself has no lock.
    tsktimer_arg.tsktimer_free();
    // Plugged after the poll of pass 3, unplugged after that of pass 6.
    EXPECT_EQ(p.seen, (std::vector<int>{0, 0, 0, 1, 1, 1, 0, 0}));
}

TEST_F(Hpd, StopRemovesOnlyItsOwnTimer)
{
    EXPECT_EQ(hpd_stop(), 0);  // before init: nothing to remove
    ASSERT_EQ(hpd_init(), 0);
    EXPECT_EQ(next_handle(), 1);
    EXPECT_EQ(hpd_stop(), 0);
    EXPECT_EQ(next_handle(), 0);
    // Another module's timer now holds slot 0; a second stop leaves it.
    ASSERT_EQ(tsktimer_arg.AddRtTimer(0, 100000, probe_timer, 0), 0);
    EXPECT_EQ(hpd_stop(), 0);
    EXPECT_EQ(next_handle(), 1);
    EXPECT_EQ(hpd_free(), 0);
}

TEST_F(Hpd, TimerRegisteredEvenWhenThePinCannotBeSetUp)
{
    remove(GPIO + "/export");
    CaptureStderr();
    EXPECT_EQ(hpd_init(), 0);
    EXPECT_EQ(GetCapturedStderr(),
              "gpio/export: " + ENOENT_TEXT + "\ngpio_export error\n: " + ENOENT_TEXT + "\n");
    // Handle 1 means slot 0 is taken: the detector polls although the pin's set-up failed.
    EXPECT_EQ(next_handle(), 1);
}

TEST_F(Hpd, FullTimerTableMeansNoPolling)
{
    for (int i = 0; i < SOFT_TIMER_SLOTS; ++i)
        ASSERT_EQ(tsktimer_arg.AddRtTimer(0, 100000, probe_timer, 0), i);
    // The result is 0 even though no timer could be added, so it does not tell the caller whether
    // the jack is polled.
    EXPECT_EQ(hpd_init(), 0);
    EXPECT_EQ(hpd_stop(), 0);  // holds no handle: removes none of the others
    EXPECT_EQ(next_handle(), -1);
}

}  // namespace
