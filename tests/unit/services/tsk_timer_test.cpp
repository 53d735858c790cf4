// The timer service, counted in passes of its thread rather than in time: a
// ticker in slot 0 numbers the passes and runs each test's action, and the
// timers under test record the pass they fire in.
//
// The module is compiled into this test so that the tables' high-water mark,
// which nothing outside the module can see, can be checked.
#include "services/tsk_timer.cpp"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace {

const TskTimerArg &T = tsktimer_arg;
constexpr uint64_t USER_DATA = 0x1122334455667788ull;

struct Passes {
    std::atomic<int> pass{0};
    int stop_at = 0;                       // the ticker stops the service at this pass
    std::function<void(int pass)> action;  // on the timer thread, first thing in a pass
    std::vector<std::pair<int, int>> fired;  // handle, pass
    bool user_data_ok = true;
};
Passes *g_run;

void ticker(int, uint64_t)
{
    int pass = ++g_run->pass;
    if (g_run->action)
        g_run->action(pass);
    if (pass == g_run->stop_at)
        T.tsktimer_stop();
}

void record(int handle, uint64_t user_data)
{
    g_run->fired.emplace_back(handle, g_run->pass.load());
    g_run->user_data_ok = g_run->user_data_ok && user_data == USER_DATA;
}

class TskTimer : public ::testing::Test {
protected:
    Passes run;
    void SetUp() override
    {
        g_run = &run;
        ASSERT_EQ(T.tsktimer_init(), 0);
        ASSERT_EQ(T.AddRtTimer(0, TIMER_TICK_MS, ticker, 0), 0);
    }
    // Starts the service and waits for the pass at which the ticker stops
    // it; the free joins the thread, so the records are complete.
    void run_passes(int passes)
    {
        run.stop_at = passes;
        ASSERT_EQ(T.tsktimer_start(), 0);
        wait_for_pass(passes);
        EXPECT_EQ(T.tsktimer_free(), 0);
    }
    void wait_for_pass(int pass)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (run.pass.load() < pass && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_GE(run.pass.load(), pass);
    }
    std::vector<int> passes_of(int handle) const
    {
        std::vector<int> out;
        for (auto [h, p] : run.fired)
            if (h == handle)
                out.push_back(p);
        return out;
    }
};

struct Scenario {
    const char *name;
    int one_shot;
    int period_ms;
    // Done by the ticker at the start of pass `at`, before the timer's slot.
    int at;
    std::function<void(int handle)> action;
    int passes;
    std::vector<int> want;  // the passes the timer fires in
};

void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

class TskTimerScenario : public TskTimer, public ::testing::WithParamInterface<Scenario> {};

TEST_P(TskTimerScenario, FiresInPasses)
{
    const Scenario &s = GetParam();
    int h = T.AddRtTimer(s.one_shot, s.period_ms, record, USER_DATA);
    ASSERT_EQ(h, 1);
    if (s.action)
        run.action = [&](int pass) {
            if (pass == s.at)
                s.action(h);
        };
    run_passes(s.passes);
    EXPECT_EQ(passes_of(h), s.want);
    EXPECT_EQ(passes_of(h).size(), run.fired.size()) << "with the timer's own handle";
    EXPECT_TRUE(run.user_data_ok);
    if (s.one_shot) {
        EXPECT_EQ(rttimer.slots[1].active.load(), 0) << "a one-shot slot is free after it fired";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Passes, TskTimerScenario,
    ::testing::Values(
        Scenario{"Period50EveryPass", 0, 50, 0, nullptr, 5, {1, 2, 3, 4, 5}},
        Scenario{"Period0EveryPass", 0, 0, 0, nullptr, 3, {1, 2, 3}},
        Scenario{"NegativePeriodEveryPass", 0, -100, 0, nullptr, 3, {1, 2, 3}},
        Scenario{"Period51EverySecondPass", 0, 51, 0, nullptr, 6, {2, 4, 6}},
        Scenario{"Period120EveryThirdPass", 0, 120, 0, nullptr, 9, {3, 6, 9}},
        Scenario{"OneShot120OnceOnThirdPass", 1, 120, 0, nullptr, 9, {3}},
        Scenario{"ResetTimerKeepsPeriodRestartsCountdown", 0, 200, 2,
                 [](int h) { EXPECT_EQ(T.ResetTimer(h, 0), 0); }, 10, {5, 9}},
        Scenario{"ResetTimerNewPeriod", 0, 200, 2,
                 [](int h) { EXPECT_EQ(T.ResetTimer(h, 100), 0); }, 9, {3, 5, 7, 9}},
        Scenario{"SetTimerOutDelaysOnlyTheNextExpiry", 0, 200, 2,
                 [](int h) { EXPECT_EQ(T.SetTimerOut(h, 500), 0); }, 16, {11, 15}},
        Scenario{"KillStopsIt", 0, 50, 3, [](int h) { EXPECT_EQ(T.KillTskTimer(h), 0); }, 6,
                 {1, 2}},
        Scenario{"KilledSlotIgnoresResetAndTimeOut", 0, 50, 3,
                 [](int h) {
                     T.KillTskTimer(h);
                     EXPECT_EQ(T.ResetTimer(h, 50), 0);
                     EXPECT_EQ(T.SetTimerOut(h, 50), 0);
                 },
                 6, {1, 2}}),
    [](const ::testing::TestParamInfo<Scenario> &info) { return info.param.name; });

// A timer that a callback adds at a higher slot is visited in the same pass.
TEST_F(TskTimer, TimerAddedByACallbackFiresInTheSamePass)
{
    ASSERT_EQ(T.AddRtTimer(0, 100000, record, USER_DATA), 1);  // never fires here
    int added = -2;
    run.action = [&](int pass) {
        if (pass == 2)
            added = T.AddRtTimer(1, 50, record, USER_DATA);
    };
    run_passes(4);
    EXPECT_EQ(added, 2);
    EXPECT_EQ(run.fired, (std::vector<std::pair<int, int>>{{2, 2}}));
}

// A timer killed while its callback runs, and its slot filled again at once
// (from the callback itself or from another thread): the new timer is not
// released by the end of the old one's expiry, and fires on its own time.
struct Replacement {
    int new_one_shot = 1;
    bool other_thread = false;
    std::atomic<int> new_handle{-2};
    std::atomic<bool> in_callback{false}, replaced{false};
};
Replacement *g_replacement;

void replace_timer_1()
{
    EXPECT_EQ(T.KillTskTimer(1), 0);
    g_replacement->new_handle = T.AddRtTimer(g_replacement->new_one_shot, 100, record, USER_DATA);
}

// The old timer, recorded as handle + 100; its first expiry replaces it.
void replaced_timer(int handle, uint64_t)
{
    g_run->fired.emplace_back(handle + 100, g_run->pass.load());
    if (g_run->fired.size() > 1)
        return;
    Replacement &r = *g_replacement;
    if (!r.other_thread) {
        replace_timer_1();
        return;
    }
    r.in_callback = true;
    while (!r.replaced)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(TskTimer, SlotFilledAgainDuringACallbackKeepsTheNewTimer)
{
    struct Row {
        const char *name;
        int old_one_shot, new_one_shot;
        bool other_thread;
    };
    const Row rows[] = {
        {"one-shot replaced by a one-shot in its callback", 1, 1, false},
        {"repeating replaced by a one-shot in its callback", 0, 1, false},
        {"one-shot replaced by a repeating in its callback", 1, 0, false},
        {"one-shot replaced by a one-shot from another thread", 1, 1, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Passes passes;
        g_run = &passes;
        Replacement rep;
        rep.new_one_shot = r.new_one_shot;
        rep.other_thread = r.other_thread;
        g_replacement = &rep;
        T.tsktimer_free();
        ASSERT_EQ(T.tsktimer_init(), 0);
        ASSERT_EQ(T.AddRtTimer(0, TIMER_TICK_MS, ticker, 0), 0);
        // The old timer fires in pass 2; the new one, 100 ms, two passes
        // after it was added.
        ASSERT_EQ(T.AddRtTimer(r.old_one_shot, 100, replaced_timer, 0), 1);
        std::thread other;
        if (r.other_thread)
            other = std::thread([&] {
                while (!rep.in_callback)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                replace_timer_1();
                rep.replaced = true;
            });
        passes.stop_at = 6;
        ASSERT_EQ(T.tsktimer_start(), 0);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (passes.pass.load() < 6 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(T.tsktimer_free(), 0);
        if (other.joinable())
            other.join();
        EXPECT_EQ(rep.new_handle.load(), 1) << "the slot of the killed timer";
        std::vector<std::pair<int, int>> want{{101, 2}, {1, 4}};
        if (!r.new_one_shot)
            want.emplace_back(1, 6);
        EXPECT_EQ(passes.fired, want);
        EXPECT_EQ(rttimer.slots[1].active.load(), r.new_one_shot ? 0 : 1);
        g_run = &run;
    }
}

// StopTime in pass 3 hides every slot, so the timer is not reached in that
// pass, and ends the thread without a stop: the free below only joins it.
TEST_F(TskTimer, StopTimeHidesTheSlotsAndEndsTheThread)
{
    int h = T.AddRtTimer(0, 50, record, USER_DATA);
    run.action = [](int pass) {
        if (pass == 3)
            T.StopTime();
    };
    ASSERT_EQ(T.tsktimer_start(), 0);
    wait_for_pass(3);
    EXPECT_EQ(T.tsktimer_free(), 0);
    EXPECT_EQ(run.pass.load(), 3);
    EXPECT_EQ(passes_of(h), (std::vector<int>{1, 2}));
    EXPECT_EQ(rttimer.slots[0].active.load(), 1);
    EXPECT_EQ(rttimer.slots[1].active.load(), 1);
}

TEST_F(TskTimer, ServiceCanBeStartedAgainAfterFree)
{
    run_passes(2);
    EXPECT_EQ(T.tsktimer_free(), 0);  // a second free is harmless
    EXPECT_FALSE(rttimer.thread.held());
    EXPECT_FALSE(rttimer.lock_ready);

    Passes again;
    g_run = &again;
    ASSERT_EQ(T.tsktimer_init(), 0);
    ASSERT_EQ(T.AddRtTimer(0, 50, ticker, 0), 0);
    again.stop_at = 2;
    ASSERT_EQ(T.tsktimer_start(), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (again.pass.load() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(again.pass.load(), 2);
    EXPECT_EQ(T.tsktimer_free(), 0);
}

// Slots, handles and the high-water mark, without the thread.
TEST(TskTimerSlots, HandlesAndTableFull)
{
    ASSERT_EQ(T.tsktimer_init(), 0);
    for (int i = 0; i < SOFT_TIMER_SLOTS; ++i)
        EXPECT_EQ(T.AddRtTimer(0, 1000, record, 0), i);
    EXPECT_EQ(T.AddRtTimer(0, 1000, record, 0), -1);
    EXPECT_EQ(rttimer.count.load(), SOFT_TIMER_SLOTS);
    EXPECT_EQ(T.KillTskTimer(7), 0);
    EXPECT_EQ(T.KillTskTimer(3), 0);
    EXPECT_EQ(T.AddRtTimer(0, 1000, record, 0), 3);
    EXPECT_EQ(T.AddRtTimer(0, 1000, record, 0), 7);
    EXPECT_EQ(T.AddRtTimer(0, 1000, record, 0), -1);
    EXPECT_EQ(T.tsktimer_free(), 0);
}

TEST(TskTimerSlots, CountFollowsTheHighestActiveSlot)
{
    ASSERT_EQ(T.tsktimer_init(), 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(T.AddRtTimer(0, 1000, record, 0), i);
    struct Step {
        int kill;
        int count;
    };
    for (Step s : {Step{1, 3}, Step{1, 3}, Step{2, 1}, Step{0, 0}}) {
        SCOPED_TRACE(s.kill);
        EXPECT_EQ(T.KillTskTimer(s.kill), 0);
        EXPECT_EQ(rttimer.count.load(), s.count);
    }
    // The lowest free slot is reused and raises the mark again.
    EXPECT_EQ(T.AddRtTimer(0, 1000, record, 0), 0);
    EXPECT_EQ(rttimer.count.load(), 1);
    EXPECT_EQ(T.tsktimer_free(), 0);
}

TEST(TskTimerSlots, HandlesOutOfRange)
{
    ASSERT_EQ(T.tsktimer_init(), 0);
    ASSERT_EQ(T.AddRtTimer(0, 1000, record, 0), 0);
    struct Row {
        int handle;
        int want;
    };
    const Row rows[] = {
        {-1, -1},
        {SOFT_TIMER_SLOTS, -1},
        {TIMER_PT_FLAG | SOFT_TIMER_SLOTS, -1},
        {0x20000000, -1},  // a stray bit other than the periodic flag
        {INT_MIN, -1},
        {5, 0},                 // free slot
        {TIMER_PT_FLAG | 0, 0},  // free slot of the periodic table
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.handle);
        EXPECT_EQ(T.ResetTimer(r.handle, 0), r.want);
        EXPECT_EQ(T.SetTimerOut(r.handle, 10), r.want);
        EXPECT_EQ(T.KillTskTimer(r.handle), r.want);
    }
    EXPECT_EQ(rttimer.slots[0].active.load(), 1);
    EXPECT_EQ(rttimer.count.load(), 1);
    EXPECT_EQ(T.tsktimer_free(), 0);
}

TEST(TskTimerSlots, PeriodicTableIsDisabled)
{
    EXPECT_EQ(T.enable_mask, TIMER_ENABLE_RT);
    ASSERT_EQ(T.tsktimer_init(), 0);
    EXPECT_EQ(T.AddPtTimer(0, 50, record, 0), -1);
    EXPECT_EQ(T.AddPtTimer(1, 1000, record, 0), -1);
    ASSERT_EQ(T.tsktimer_start(), 0);
    EXPECT_FALSE(pttimer.thread.held());
    EXPECT_TRUE(rttimer.thread.held());
    EXPECT_EQ(T.tsktimer_stop(), 0);
    EXPECT_EQ(T.tsktimer_free(), 0);
    EXPECT_EQ(T.tsktimer_free(), 0);
}

TEST(TskTimerClock, MillisecondsOfTheMonotonicClock)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t before = int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    int64_t t = T.getTime();
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t after = int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
}

}  // namespace
