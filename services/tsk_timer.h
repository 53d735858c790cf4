// Software timers: callbacks after a delay or at an interval, on a thread of
// the service's own, with a 50 ms tick. Reached through tsktimer_arg.
#pragma once

#include <cstdint>

using SoftTimerCallback = void (*)(int handle, uint64_t user_data);

constexpr int SOFT_TIMER_SLOTS = 20;
constexpr int TIMER_TICK_MS = 50;
constexpr int TIMER_ENABLE_RT = 1;
constexpr int TIMER_ENABLE_PT = 2;
constexpr int TIMER_PT_FLAG = 0x10000000;

struct TskTimerArg {
    int enable_mask;
    int (*tsktimer_init)();
    int (*tsktimer_start)();
    int (*tsktimer_stop)();
    int (*tsktimer_free)();
    int (*AddRtTimer)(int one_shot, int period_ms, SoftTimerCallback callback, uint64_t user_data);
    int (*AddPtTimer)(int one_shot, int period_ms, SoftTimerCallback callback, uint64_t user_data);
    int (*ResetTimer)(int handle, int period_ms);
    int (*SetTimerOut)(int handle, int ms);
    int (*KillTskTimer)(int handle);
    int (*StopTime)();
    int64_t (*getTime)();
};

extern "C" const TskTimerArg tsktimer_arg;
