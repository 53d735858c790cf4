// Software timers: callbacks after a delay or at an interval, on a thread of
// the service's own, with a 50 ms tick. Reached through tsktimer_arg.
//
// Times are in ms, counted down by 50 each tick: a timer fires on the first
// tick that takes it to 0 or below, so periods round up to whole ticks, and
// a tick is 50 ms of sleep plus the pass's callbacks. Callbacks run on the
// timer thread and should return quickly; they may kill or add timers.
// Handles are slot numbers (real-time) or slot numbers | TIMER_PT_FLAG,
// -1 for none. The table's operations may be called from any thread; init,
// start, stop and free run on the main thread.
#pragma once

#include <cstdint>

using SoftTimerCallback = void (*)(int handle, uint64_t user_data);

constexpr int SOFT_TIMER_SLOTS = 20;
constexpr int TIMER_TICK_MS = 50;
constexpr int TIMER_ENABLE_RT = 1;
constexpr int TIMER_ENABLE_PT = 2;
constexpr int TIMER_PT_FLAG = 0x10000000;

struct TskTimerArg {
    // The tables that run, TIMER_ENABLE_RT | TIMER_ENABLE_PT bits; this board
    // runs the real-time one only.
    int enable_mask;
    // Empties both tables. 0.
    int (*tsktimer_init)();
    // Starts a thread per enabled table (not a second one). 0.
    int (*tsktimer_start)();
    // Asks the threads to end after their pass. 0.
    int (*tsktimer_stop)();
    // Ends and joins the threads. 0; may be called twice.
    int (*tsktimer_free)();
    // A timer in the first free slot, firing after period_ms and then every
    // period_ms (once when one_shot; the slot is then free again). The
    // handle, or -1 when the table is disabled, not set up or full.
    int (*AddRtTimer)(int one_shot, int period_ms, SoftTimerCallback callback, uint64_t user_data);
    int (*AddPtTimer)(int one_shot, int period_ms, SoftTimerCallback callback, uint64_t user_data);
    // Restarts the countdown with period_ms as the new period (0: the
    // current one). -1 for a handle out of range, else 0 (nothing for a
    // free slot).
    int (*ResetTimer)(int handle, int period_ms);
    // The next expiry only, `ms` from now; the period stays. As ResetTimer.
    int (*SetTimerOut)(int handle, int ms);
    // Frees the timer's slot; its callback may still be running. -1 for a
    // handle out of range, else 0.
    int (*KillTskTimer)(int handle);
    // Ends the threads' loops and sets both tables' counts to 0, so that no
    // further callback runs (the slots stay filled). 0.
    int (*StopTime)();
    // Milliseconds of the monotonic clock.
    int64_t (*getTime)();
};

extern "C" const TskTimerArg tsktimer_arg;
