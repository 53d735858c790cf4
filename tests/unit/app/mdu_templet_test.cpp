/*
 * Runs the four passes of the module table through mdu_templet_arg and checks which operations are
 * called, in what order, and what comes back. The scripted entries from entry<E>() log themselves
 * in g_calls and return the values set in g_result, so a test fills the globals, runs one pass and
 * compares the log. The start-up test instead compares the table that appsys_init() fills with the
 * real task functions, and a last test checks the board hooks. Table, count and log are
 * process-wide and keep what an earlier test left, so they must be set again before a scripted
 * pass.
 */
#include "app/mdu_templet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/KT800.h"
#include "app/appsys.h"
#include "audio/tsk_micin.h"
#include "audio/tsk_uac.h"
#include "control/tsk_dock.h"
#include "services/tsk_timer.h"
#include "services/tsk_timer_state.h"
#include "tests/support/sim_sound.h"

namespace {

// These values index PASS_LETTER, the second dimension of g_result and the field array in Passes,
// so the order must stay the same in all of them.
enum Pass { INIT, FREE, START, STOP };
const char PASS_LETTER[] = "ifst";

std::string g_calls;                       // "2i" for entry 2's init, and so on
int g_result[MDU_TEMPLET_MAX][4];          // what each operation returns
MduTempletEntry g_table[MDU_TEMPLET_MAX];  // the table under test
// A copy made during static initialisation, because the tests overwrite mdu_templet_arg;
// FilledByStartUp can then check the initial values whatever ran before it.
const MduTempletArg g_loaded = mdu_templet_arg;  // before any test ran

// A table slot is a plain function pointer called without arguments, so entry and pass are
// template parameters: each pair gets its own function that knows which slot it stands for.
template <int E, int P>
int op()
{
    // The space goes in front of all calls but the first, so init on entries 0 and 1 logs "0i 1i".
    g_calls += (g_calls.empty() ? "" : " ") + std::to_string(E) + PASS_LETTER[P];
    return g_result[E][P];
}

template <int E>
MduTempletEntry entry()
{
    return {op<E, INIT>, op<E, FREE>, op<E, START>, op<E, STOP>};
}

// An init that takes the later modules out of the table, as a count re-read
// before each entry must notice.
int init_shrinking_table()
{
    g_calls += "0i";
    mdu_templet_arg.count = 1;
    return 0;
}

int run_pass(Pass p)
{
    switch (p) {
    case INIT: return mdu_templet_arg.tsk_init();
    case FREE: return mdu_templet_arg.tsk_free();
    case START: return mdu_templet_arg.tsk_start();
    case STOP: return mdu_templet_arg.tsk_stop();
    }
    // Reached only by a value outside the enum; no row expects -99, so it would show up as a
    // failure.
    return -99;
}

TEST(MduTemplet, Passes)
{
    struct Fault {
        int entry;
        Pass pass;
        int result;  // 0 with empty: the operation is left out
        bool empty;
    };
    struct Row {
        const char *name;
        int count;
        bool table;
        std::vector<Fault> faults;
        Pass pass;
        int want;
        const char *calls;
    };
    // Init and start end at the first nonzero result and return it, 7 as well as -1, while stop
    // and free visit each counted entry and return 0. A null table gives -1 only when the count is
    // positive.
    const std::vector<Row> rows = {
        {"nothing entered, init", 0, false, {}, INIT, 0, ""},
        {"nothing entered, free", 0, false, {}, FREE, 0, ""},
        {"nothing entered, start", 0, false, {}, START, 0, ""},
        {"nothing entered, stop", 0, false, {}, STOP, 0, ""},
        {"counted without a table, init", 3, false, {}, INIT, -1, ""},
        {"counted without a table, free", 3, false, {}, FREE, -1, ""},
        {"counted without a table, start", 3, false, {}, START, -1, ""},
        {"counted without a table, stop", 3, false, {}, STOP, -1, ""},
        {"negative count", -1, true, {}, INIT, 0, ""},
        {"init walks forwards", 4, true, {}, INIT, 0, "0i 1i 2i 3i"},
        {"init stops at the first failure", 4, true, {{2, INIT, 7, false}}, INIT, 7, "0i 1i 2i"},
        {"start stops at the first failure", 4, true, {{1, START, -1, false}}, START, -1, "0s 1s"},
        {"empty start skipped", 4, true, {{1, START, 0, true}}, START, 0, "0s 2s 3s"},
        {"empty init skipped", 4, true, {{0, INIT, 0, true}}, INIT, 0, "1i 2i 3i"},
        {"stop ignores results, forwards", 4, true, {{1, STOP, 5, false}, {2, STOP, -1, false}},
         STOP, 0, "0t 1t 2t 3t"},
        {"free ignores results, forwards", 4, true, {{0, FREE, 3, false}}, FREE, 0, "0f 1f 2f 3f"},
        {"only counted entries", 2, true, {}, STOP, 0, "0t 1t"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Results outlive a row: the 7 set for entry 2's init would otherwise end the later "empty
        // init skipped" row at 2i.
        memset(g_result, 0, sizeof g_result);
        g_table[0] = entry<0>();
        g_table[1] = entry<1>();
        g_table[2] = entry<2>();
        g_table[3] = entry<3>();
        for (const Fault &f : r.faults) {
            // Member pointers in the order of Pass, so that f.pass picks the slot to empty.
            MduOp MduTempletEntry::*field[] = {&MduTempletEntry::init, &MduTempletEntry::free,
                                               &MduTempletEntry::start, &MduTempletEntry::stop};
            if (f.empty)
                g_table[f.entry].*field[f.pass] = nullptr;
            g_result[f.entry][f.pass] = f.result;
        }
        mdu_templet_arg.count = r.count;
        mdu_templet_arg.table = r.table ? g_table : nullptr;
        // Cleared last, so the log holds only the calls of the pass below.
        g_calls.clear();
        EXPECT_EQ(run_pass(r.pass), r.want);
        EXPECT_EQ(g_calls, r.calls);
    }
}

TEST(MduTemplet, CountIsReadBeforeEachEntry)
{
    g_calls.clear();
    g_table[0] = entry<0>();
    g_table[0].init = init_shrinking_table;
    g_table[1] = entry<1>();
    mdu_templet_arg.table = g_table;
    mdu_templet_arg.count = 2;
    // Entry 0's init lowers the count from 2 to 1, so the check before entry 1 ends the walk. A
    // count saved at the start would log 1i as well.
    EXPECT_EQ(mdu_templet_arg.tsk_init(), 0);
    EXPECT_EQ(g_calls, "0i");
}

// The table as start-up fills it: the timer service first, with only its
// stop and free, then the microphone, USB audio and dock tasks. The board
// has its speaker, so start-up opens it at the first attempt.
TEST(MduTemplet, FilledByStartUp)
{
    kt800test::SimSound sound{4};
    EXPECT_EQ(g_loaded.count, 0);
    EXPECT_EQ(g_loaded.table, nullptr);
    EXPECT_EQ(g_loaded.mainloop, nullptr);
    // Left over from an earlier run: start-up sets the whole table.
    mdu_templet_arg = {9, g_table, op<0, INIT>, mdu_templet_arg.tsk_init, mdu_templet_arg.tsk_free,
                       mdu_templet_arg.tsk_start, mdu_templet_arg.tsk_stop};
    // Entry 7 lies beyond the four that start-up fills, so the null checks from 4 upwards show
    // that the rest is cleared. Entry 1 holds scripted operations that must be replaced.
    mduTemplet[7].init = op<7, INIT>;
    mduTemplet[1] = entry<1>();

    ASSERT_EQ(appsys_init(), 0);
    EXPECT_EQ(sim::audio::card_stats(sim::audio::Card::Speaker).open_streams, 2);
    EXPECT_EQ(mdu_templet_arg.count, 4);
    EXPECT_EQ(mdu_templet_arg.table, mduTemplet);
    EXPECT_EQ(mdu_templet_arg.mainloop, mainloop);
    // Without init and start in its entry, the timer is not started by the table's passes, which
    // is why the test calls both itself further down.
    EXPECT_EQ(mduTemplet[0].init, nullptr);
    EXPECT_EQ(mduTemplet[0].start, nullptr);
    EXPECT_EQ(mduTemplet[0].stop, tsktimer_arg.tsktimer_stop);
    const MduTempletEntry tasks[] = {{tskmicin_init, tskmicin_free, tskmicin_start, tskmicin_stop},
                                     {tskuac_init, tskuac_free, tskuac_start, tskuac_stop},
                                     {tskdock_init, tskdock_free, tskdock_start, tskdock_stop}};
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        // Entry 0 is the timer, so table entry 1 matches tasks[0].
        const MduTempletEntry &want = tasks[i - 1];
        EXPECT_EQ(mduTemplet[i].init, want.init);
        EXPECT_EQ(mduTemplet[i].free, want.free);
        EXPECT_EQ(mduTemplet[i].start, want.start);
        EXPECT_EQ(mduTemplet[i].stop, want.stop);
    }
    for (int i = 4; i < MDU_TEMPLET_MAX; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(mduTemplet[i].init, nullptr);
        EXPECT_EQ(mduTemplet[i].free, nullptr);
        EXPECT_EQ(mduTemplet[i].start, nullptr);
        EXPECT_EQ(mduTemplet[i].stop, nullptr);
    }

    // The free pass over the filled table ends the running timer service.
    ASSERT_EQ(tsktimer_arg.tsktimer_init(), 0);
    ASSERT_EQ(tsktimer_arg.tsktimer_start(), 0);
    TskTimerState timer{};
    tsktimer_get_state(0, &timer);
    // Proves there is a thread to end; without it the checks after the free pass could hold for a
    // service that never ran.
    ASSERT_TRUE(timer.thread_running);
    // A count of 1 limits the pass to entry 0, the timer.
    mdu_templet_arg.count = 1;  // the tasks were never started
    EXPECT_EQ(mdu_templet_arg.tsk_free(), 0);
    tsktimer_get_state(0, &timer);
    EXPECT_FALSE(timer.thread_running);
    EXPECT_FALSE(timer.lock_ready);
    appsys_free();
}

TEST(BoardHooks, ThisBoard)
{
    struct Row {
        const char *name;
        BrdOp hook;
        bool present;
    };
    const Row rows[] = {
        {"BrdConfig", brd_board_arg.BrdConfig, true}, {"BrdInit", brd_board_arg.BrdInit, true},
        {"BrdStop", brd_board_arg.BrdStop, false},    {"BrdFree", brd_board_arg.BrdFree, true},
        {"BrdPower", brd_board_arg.BrdPower, true},   {"BrdPostInit", brd_board_arg.BrdPostInit, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // ASSERT leaves the test on a mismatch, so a hook that is unexpectedly null is not called
        // below.
        ASSERT_EQ(r.hook != nullptr, r.present);
        if (r.present) {
            EXPECT_EQ(r.hook(), 0);
        }
    }
}

}  // namespace
