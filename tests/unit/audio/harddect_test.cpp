#include <atomic>
#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

#include "state/appstate.h"
#include "audio/harddect.h"

// The program is linked with --wrap=appstate_set_harddect: a test can hold
// the measuring thread at the moment it hands the capture back (the flag
// going down), to restart the self-test right there.
extern "C" int __real_appstate_set_harddect(int value);

namespace {

struct FlagGate {
    std::mutex mu;
    std::condition_variable cv;
    bool armed = false;
    bool reached = false;
    bool released = false;
};
FlagGate g_gate;
thread_local bool t_measuring = false;

}  // namespace

extern "C" int __wrap_appstate_set_harddect(int value)
{
    if (value == 0 && t_measuring) {
        std::unique_lock<std::mutex> l(g_gate.mu);
        if (g_gate.armed) {
            g_gate.armed = false;
            g_gate.reached = true;
            g_gate.cv.notify_all();
            g_gate.cv.wait(l, [] { return g_gate.released; });
        }
    }
    return __real_appstate_set_harddect(value);
}

namespace {

constexpr int FRAMES = 960;

// One transfer of 8 interleaved channels; channel j's sample for frame f
// comes from gen(j, f).
template <class Gen> std::vector<int16_t> transfer(Gen gen, int channels = 8, int frames = FRAMES)
{
    std::vector<int16_t> t(static_cast<size_t>(channels) * frames);
    for (int f = 0; f < frames; ++f)
        for (int j = 0; j < channels; ++j)
            t[static_cast<size_t>(f) * channels + j] = gen(j, f);
    return t;
}

// The raw answer: byte 0 is the state, byte 1 reads 8, and bytes 2 to 17 hold eight 16-bit levels,
// low byte first.
struct Result {
    uint8_t bytes[DECT_RESULT_LEN];
    int state() const { return bytes[0]; }
    int level(int j) const
    {
        // The cast to int16_t brings the sign back: 0xFA and 0xFF join to 0xFFFA, which is 65530
        // as an int but -6 as a level.
        return static_cast<int16_t>(bytes[2 + 2 * j] | bytes[3 + 2 * j] << 8);
    }
};

Result query()
{
    Result r;
    // The 0xEE fill makes bytes that the call leaves alone tell apart from bytes it sets to zero.
    memset(r.bytes, 0xEE, sizeof r.bytes);
    EXPECT_EQ(harddect_get_dectstate(r.bytes), 0);
    return r;
}

// t must hold channels * frames samples. A failed ASSERT here leaves only feed(), so the calling
// test still runs on.
void feed(const std::vector<int16_t> &t, int n, int channels = 8, int frames = FRAMES)
{
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(harddect_put_micdata(channels, frames, t.data()), 0);
}

}  // namespace

TEST(HardDect, ResultBeforeAnyStart)
{
    harddect_init();
    Result r = query();
    EXPECT_EQ(r.state(), DECT_IDLE);
    EXPECT_EQ(r.bytes[1], 8);
    for (int i = 2; i < 18; ++i)
        EXPECT_EQ(r.bytes[i], 0) << i;
    // The caller owns the four bytes after the levels.
    for (int i = 18; i < 22; ++i)
        EXPECT_EQ(r.bytes[i], 0xEE) << i;
}

// Each channel carries its own signal in one measurement, so a mix-up of
// channels shows as well as a wrong level.
TEST(HardDect, LevelsPerChannel)
{
    struct Row {
        const char *what;
        int16_t (*sample)(int frame);
        int level;
        uint8_t lo, hi;
    };
    // Levels are 20 log10 of the mean absolute value, cut toward zero. Alternating 100 and -300
    // gives a mean of 200 and so 46; a signed mean of -100 would give 40. Silence has no logarithm
    // and is reported as 0, the same as amplitude 1. The table is static so that the lambda below
    // can use it without a capture.
    static const Row rows[8] = {
        {"constant 1000", [](int) -> int16_t { return 1000; }, 60, 0x3C, 0x00},
        {"constant -10", [](int) -> int16_t { return -10; }, 20, 0x14, 0x00},
        {"mean 0.5", [](int f) -> int16_t { return f % 2; }, -6, 0xFA, 0xFF},
        {"full scale", [](int) -> int16_t { return 32767; }, 90, 0x5A, 0x00},
        {"most negative", [](int) -> int16_t { return -32768; }, 90, 0x5A, 0x00},
        {"silence", [](int) -> int16_t { return 0; }, 0, 0x00, 0x00},
        {"amplitude 1", [](int f) -> int16_t { return f % 2 ? 1 : -1; }, 0, 0x00, 0x00},
        {"alternating 100/-300", [](int f) -> int16_t { return f % 2 ? 100 : -300; }, 46, 0x2E,
         0x00},
    };
    harddect_init();
    harddect_set_dectstate(1);
    auto t = transfer([](int j, int f) { return rows[j].sample(f); });
    feed(t, DECT_TRANSFERS);
    Result r = query();
    EXPECT_EQ(r.state(), DECT_DONE);
    for (int j = 0; j < 8; ++j) {
        SCOPED_TRACE(rows[j].what);
        EXPECT_EQ(r.level(j), rows[j].level);
        EXPECT_EQ(r.bytes[2 + 2 * j], rows[j].lo);
        EXPECT_EQ(r.bytes[3 + 2 * j], rows[j].hi);
    }
}

TEST(HardDect, RunsForHundredTransfersThenHandsCaptureBack)
{
    harddect_init();
    EXPECT_EQ(appstate_get_harddect(), 0);
    harddect_set_dectstate(1);
    EXPECT_EQ(appstate_get_harddect(), 1);
    auto t = transfer([](int, int) -> int16_t { return 1000; });
    // One transfer short of the end: the levels still read 0 and the flag stays up, as both change
    // only with the last transfer.
    feed(t, DECT_TRANSFERS - 1);
    Result r = query();
    EXPECT_EQ(r.state(), DECT_RUNNING);
    EXPECT_EQ(r.level(0), 0);
    EXPECT_EQ(appstate_get_harddect(), 1);
    feed(t, 1);
    EXPECT_EQ(query().state(), DECT_DONE);
    EXPECT_EQ(appstate_get_harddect(), 0);
    EXPECT_EQ(query().level(0), 60);
}

TEST(HardDect, RestartDiscardsTheMeasurementInHand)
{
    harddect_init();
    harddect_set_dectstate(1);
    // If these 60 transfers survived the restart, the state would be done after 40 more. If only
    // their sum survived, the mean would be about 18010 and the level 85 instead of 20.
    feed(transfer([](int, int) -> int16_t { return 30000; }), 60);
    harddect_set_dectstate(1);
    EXPECT_EQ(query().state(), DECT_RUNNING);
    auto t = transfer([](int, int) -> int16_t { return 10; });
    feed(t, DECT_TRANSFERS - 1);
    EXPECT_EQ(query().state(), DECT_RUNNING);
    feed(t, 1);
    Result r = query();
    EXPECT_EQ(r.state(), DECT_DONE);
    EXPECT_EQ(r.level(0), 20);

    // A finished result stays until the next start, which clears it.
    harddect_set_dectstate(1);
    r = query();
    EXPECT_EQ(r.state(), DECT_RUNNING);
    EXPECT_EQ(r.level(0), 0);
}

TEST(HardDect, StopOnlyLowersTheFlag)
{
    harddect_init();
    harddect_set_dectstate(1);
    // Stopping drops the capture flag in appstate but leaves the state byte at running.
    harddect_set_dectstate(0);
    EXPECT_EQ(appstate_get_harddect(), 0);
    EXPECT_EQ(query().state(), DECT_RUNNING);
}

// The divisor is that of 100 full transfers, whatever the frame count.
TEST(HardDect, ShortTransfersCountAgainstFullOnes)
{
    harddect_init();
    harddect_set_dectstate(1);
    feed(transfer([](int, int) -> int16_t { return 1000; }, 8, 480), DECT_TRANSFERS, 8, 480);
    EXPECT_EQ(query().level(0), 53);  // 20 log10(500)
}

TEST(HardDect, FewerChannelsLeaveTheRestAtZero)
{
    harddect_init();
    harddect_set_dectstate(1);
    feed(transfer([](int, int) -> int16_t { return 1000; }, 2), DECT_TRANSFERS, 2);
    Result r = query();
    EXPECT_EQ(r.level(0), 60);
    EXPECT_EQ(r.level(1), 60);
    for (int j = 2; j < 8; ++j)
        EXPECT_EQ(r.level(j), 0);
}

// Nine channels would add a ninth sum over the state word.
TEST(HardDect, RefusesMoreThanEightChannels)
{
    harddect_init();
    harddect_set_dectstate(1);
    auto wide = transfer([](int, int) -> int16_t { return 32767; }, 9);
    EXPECT_EQ(harddect_put_micdata(9, FRAMES, wide.data()), -1);
    EXPECT_EQ(harddect_put_micdata(8, FRAMES, nullptr), -1);
    EXPECT_EQ(harddect_put_micdata(8, -1, wide.data()), -1);
    EXPECT_EQ(query().state(), DECT_RUNNING);
    // Refused calls do not count as transfers and add nothing.
    auto t = transfer([](int, int) -> int16_t { return 1000; });
    // Had one of the refused calls counted, the measurement would be done here already. Had one
    // full-scale transfer been added to the sums, the final level would be 62, not 60.
    feed(t, DECT_TRANSFERS - 1);
    EXPECT_EQ(query().state(), DECT_RUNNING);
    feed(t, 1);
    Result r = query();
    EXPECT_EQ(r.state(), DECT_DONE);
    for (int j = 0; j < 8; ++j)
        EXPECT_EQ(r.level(j), 60) << j;
    EXPECT_EQ(harddect_get_dectstate(nullptr), -1);
}

// A restart that meets the end of the measurement in hand (the capture
// thread has stored the levels and is handing the capture back) must not be
// undone by it: the new measurement runs, gets its transfers, and ends with
// its own levels.
TEST(HardDectRace, RestartAsTheMeasurementEnds)
{
    harddect_init();
    harddect_set_dectstate(1);
    const auto loud = transfer([](int, int) -> int16_t { return 30000; });
    const auto quiet = transfer([](int, int) -> int16_t { return 10; });
    {
        std::lock_guard<std::mutex> l(g_gate.mu);
        g_gate.armed = true;
    }
    std::thread capture([&] {
        t_measuring = true;
        feed(loud, DECT_TRANSFERS);
    });
    {
        std::unique_lock<std::mutex> l(g_gate.mu);
        g_gate.cv.wait(l, [] { return g_gate.reached; });
    }
    harddect_set_dectstate(1);  // the command thread's restart, right there
    {
        std::lock_guard<std::mutex> l(g_gate.mu);
        g_gate.released = true;
    }
    g_gate.cv.notify_all();
    capture.join();

    EXPECT_EQ(appstate_get_harddect(), 1) << "the restarted measurement gets no transfers";
    Result r = query();
    EXPECT_EQ(r.state(), DECT_RUNNING);
    EXPECT_EQ(r.level(0), 0) << "the old measurement's level shows while the new one runs";
    feed(quiet, DECT_TRANSFERS - 1);
    EXPECT_EQ(query().state(), DECT_RUNNING);
    feed(quiet, 1);
    r = query();
    EXPECT_EQ(r.state(), DECT_DONE);
    EXPECT_EQ(r.level(0), 20);
    EXPECT_EQ(appstate_get_harddect(), 0);
}

// Restarts from the command thread while the capture thread measures as
// fast as it can, as the capture task does while the flag is up. Every
// measurement that ends is one of exactly 100 whole transfers of the
// constant 1000: level 60 on every channel, whatever transfer was in hand
// at a restart. ThreadSanitizer sees the two threads share nothing but the
// state word, the levels and the flag.
TEST(HardDectRace, RestartsWhileTheCaptureThreadMeasures)
{
    harddect_init();
    const auto t = transfer([](int, int) -> int16_t { return 1000; });
    std::atomic<bool> stop{false};
    std::thread capture([&] {
        while (!stop.load()) {
            if (appstate_get_harddect())
                harddect_put_micdata(8, FRAMES, t.data());
            else
                std::this_thread::yield();
        }
    });
    int wrong = 0;
    for (int round = 0; round < 100; ++round) {
        harddect_set_dectstate(1);
        // A second restart lands within the first measurement, at a point
        // that moves from round to round.
        for (int spin = 0; spin < round * 50; ++spin)
            std::atomic_signal_fence(std::memory_order_seq_cst);
        harddect_set_dectstate(1);
        Result r;
        do {
            std::this_thread::yield();
            r = query();
        } while (r.state() != DECT_DONE);
        for (int j = 0; j < 8; ++j)
            wrong += r.level(j) != 60;
    }
    stop = true;
    capture.join();
    EXPECT_EQ(wrong, 0) << "channel levels of 100 measurements that were not 60";
}
