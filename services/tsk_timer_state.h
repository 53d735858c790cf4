// The timer service's tables as they stand, for tests: what a pass of the
// thread would visit, which slots hold a timer, whether a thread runs. Read
// without the tables' locks: call it while the service's thread is not
// running, or from that thread.
#pragma once

#include "services/tsk_timer.h"

struct TskTimerState {
    int count;                      // slots below this are visited in a pass
    int active[SOFT_TIMER_SLOTS];   // 1 where a slot holds a timer
    int thread_running;             // started and not yet joined
    int lock_ready;                 // between init and free
};

// `periodic` 0: the table of AddRtTimer; 1: that of AddPtTimer.
extern "C" void tsktimer_get_state(int periodic, TskTimerState *out);
