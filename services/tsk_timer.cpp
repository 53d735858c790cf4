#include "services/tsk_timer.h"
#include "services/tsk_timer_state.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "state/task_thread.h"

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// Every field the timer thread reads without the lock is an atomic word. A
// slot is published by storing active with release after the other fields;
// the thread loads active with acquire before it reads them.
struct SoftTimerSlot {
    std::atomic<int32_t> active;
    std::atomic<int32_t> period_ms;
    std::atomic<int32_t> one_shot;
    std::atomic<int32_t> remain_ms;
    std::atomic<uint64_t> user_data;
    std::atomic<SoftTimerCallback> callback;
    // Raised by every add that fills the slot: the thread tells the timer
    // whose callback it ran from a later one in the same slot.
    std::atomic<uint32_t> generation;
};

struct SoftTimerTable {
    int kind;
    // One past the highest slot a pass has to visit, not the number of timers: with slots 0 and 4
    // filled it is 5.
    std::atomic<int32_t> count;
    TaskThread thread;
    SoftTimerSlot slots[SOFT_TIMER_SLOTS];
    pthread_mutex_t lock;
    bool lock_ready;
};

SoftTimerTable rttimer;
SoftTimerTable pttimer;
std::atomic<int32_t> tsktime_run{1};

int tsktimer_init();
int tsktimer_start();
int tsktimer_stop();
int tsktimer_free();
int AddRtTimer(int one_shot, int period_ms, SoftTimerCallback callback, uint64_t user_data);
int AddPtTimer(int one_shot, int period_ms, SoftTimerCallback callback, uint64_t user_data);
int ResetTimer(int handle, int period_ms);
int SetTimerOut(int handle, int ms);
int KillTskTimer(int handle);
int StopTime();
int64_t getTime();

}  // namespace

// With only TIMER_ENABLE_RT in the mask, AddPtTimer returns -1 and start_table creates no thread
// for pttimer.
const TskTimerArg tsktimer_arg = {
    TIMER_ENABLE_RT, tsktimer_init, tsktimer_start, tsktimer_stop, tsktimer_free,
    AddRtTimer,      AddPtTimer,    ResetTimer,     SetTimerOut,   KillTskTimer,
    StopTime,        getTime,
};

namespace {

// Leaves the lock alone and replaces the thread object, so it must not run while the table's
// thread does.
void table_clear(SoftTimerTable &t, int kind)
{
    t.kind = kind;
    t.count.store(0, relaxed);
    t.thread = TaskThread{};
    for (SoftTimerSlot &s : t.slots) {
        s.active.store(0, relaxed);
        s.period_ms.store(0, relaxed);
        s.one_shot.store(0, relaxed);
        s.remain_ms.store(0, relaxed);
        s.user_data.store(0, relaxed);
        s.callback.store(nullptr, relaxed);
        s.generation.store(0, relaxed);
    }
}

int handle_of(const SoftTimerTable &t, int index) { return t.kind == 1 ? index + TIMER_PT_FLAG : index; }

// The slot of a handle, or null when the handle is out of range.
SoftTimerSlot *decode(int handle, SoftTimerTable **table, unsigned *index)
{
    SoftTimerTable *t = (handle & TIMER_PT_FLAG) ? &pttimer : &rttimer;
    // A handle of -1 is rejected too: without the flag bit it is 0xEFFFFFFF, far above the last
    // slot.
    unsigned i = static_cast<unsigned>(handle) & ~static_cast<unsigned>(TIMER_PT_FLAG);
    if (i >= SOFT_TIMER_SLOTS)
        return nullptr;
    if (table != nullptr)
        *table = t;
    if (index != nullptr)
        *index = i;
    return &t->slots[i];
}

// Frees a one-shot slot after its expiry unless the slot has been filled
// again meanwhile (its timer killed and a new one added): under the lock an
// add cannot slip in between the test and the release.
void release_fired(SoftTimerTable &t, SoftTimerSlot &s, uint32_t generation)
{
    pthread_mutex_lock(&t.lock);
    // If generation 7 fired and its callback killed it and refilled the slot, the slot now holds 8
    // and the new timer stays.
    if (s.generation.load(relaxed) == generation)
        s.active.store(0, std::memory_order_release);
    pthread_mutex_unlock(&t.lock);
}

// Callbacks run without the table's lock held; the mutex is not recursive, so a callback that adds
// or kills a timer would otherwise deadlock.
void *softtime_thread(void *arg)
{
    auto *t = static_cast<SoftTimerTable *>(arg);
    while (tsktime_run.load(relaxed)) {
        for (int i = 0; i < t->count.load(relaxed); ++i) {
            SoftTimerSlot &s = t->slots[i];
            if (!s.active.load(std::memory_order_acquire))
                continue;
            // A 120 ms timer goes to 70, then 20, and fires on the third tick at -30; the
            // overshoot is not carried into the next period.
            int remain = s.remain_ms.load(relaxed) - TIMER_TICK_MS;
            if (remain > 0) {
                s.remain_ms.store(remain, relaxed);
                continue;
            }
            // Reloaded before the callback, so that a ResetTimer or SetTimerOut the callback makes
            // on its own handle is not overwritten.
            s.remain_ms.store(s.period_ms.load(relaxed), relaxed);
            // The callback may kill its timer, and the slot may be filled
            // again before it returns: the release below concerns only the
            // timer that fired.
            const uint32_t generation = s.generation.load(relaxed);
            const bool one_shot = s.one_shot.load(relaxed) != 0;
            SoftTimerCallback cb = s.callback.load(relaxed);
            if (cb != nullptr)
                cb(handle_of(*t, i), s.user_data.load(relaxed));
            // Until here a one-shot still counts as active, so an add made by its callback takes
            // another slot unless the callback killed the timer first.
            if (one_shot)
                release_fired(*t, s, generation);
        }
        // The run flag is tested only between passes, so a join can wait for the rest of a pass
        // and this sleep.
        usleep(TIMER_TICK_MS * 1000);
    }
    return nullptr;
}

int add_timer(SoftTimerTable &t, int enable_bit, int one_shot, int period_ms,
              SoftTimerCallback callback, uint64_t user_data)
{
    if (!(tsktimer_arg.enable_mask & enable_bit) || !t.lock_ready)
        return -1;
    pthread_mutex_lock(&t.lock);
    int index = -1;
    for (int i = 0; i < SOFT_TIMER_SLOTS; ++i) {
        if (!t.slots[i].active.load(relaxed)) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        pthread_mutex_unlock(&t.lock);
        return -1;
    }
    SoftTimerSlot &s = t.slots[index];
    s.period_ms.store(period_ms, relaxed);
    s.remain_ms.store(period_ms, relaxed);
    s.one_shot.store(one_shot, relaxed);
    s.user_data.store(user_data, relaxed);
    s.callback.store(callback, relaxed);
    s.generation.store(s.generation.load(relaxed) + 1, relaxed);
    s.active.store(1, std::memory_order_release);
    // The count only grows here: refilling slot 1 while slot 4 is in use leaves it at 5.
    if (t.count.load(relaxed) < index + 1)
        t.count.store(index + 1, relaxed);
    pthread_mutex_unlock(&t.lock);
    return handle_of(t, index);
}

int tsktimer_init()
{
    table_clear(rttimer, 0);
    table_clear(pttimer, 1);
    pthread_mutex_init(&rttimer.lock, nullptr);
    pthread_mutex_init(&pttimer.lock, nullptr);
    rttimer.lock_ready = pttimer.lock_ready = true;
    return 0;
}

void start_table(SoftTimerTable &t, int enable_bit)
{
    // A thread that has ended but was not joined presumably still counts as held, so a restart
    // goes through tsktimer_free and tsktimer_init first.
    if (t.thread.held() || !(tsktimer_arg.enable_mask & enable_bit))
        return;
    t.thread.start(softtime_thread, &t);
}

int tsktimer_start()
{
    // Raised before the threads exist, since a thread that found it at 0 would return at once.
    tsktime_run.store(1, relaxed);
    start_table(rttimer, TIMER_ENABLE_RT);
    start_table(pttimer, TIMER_ENABLE_PT);
    return 0;
}

int tsktimer_stop()
{
    tsktime_run.store(0, relaxed);
    return 0;
}

void free_table(SoftTimerTable &t, int kind)
{
    // Joined before the lock goes, because a one-shot that fires in the last pass still takes it
    // in release_fired.
    t.thread.join();
    t.count.store(0, relaxed);
    t.kind = kind;
    // Interactive tear-down frees the service twice; the locks go only once.
    if (t.lock_ready) {
        pthread_mutex_destroy(&t.lock);
        t.lock_ready = false;
    }
}

int tsktimer_free()
{
    tsktime_run.store(0, relaxed);
    free_table(rttimer, 0);
    free_table(pttimer, 1);
    return 0;
}

int AddRtTimer(int one_shot, int period_ms, SoftTimerCallback callback, uint64_t user_data)
{
    return add_timer(rttimer, TIMER_ENABLE_RT, one_shot, period_ms, callback, user_data);
}

int AddPtTimer(int one_shot, int period_ms, SoftTimerCallback callback, uint64_t user_data)
{
    return add_timer(pttimer, TIMER_ENABLE_PT, one_shot, period_ms, callback, user_data);
}

int ResetTimer(int handle, int period_ms)
{
    SoftTimerSlot *s = decode(handle, nullptr, nullptr);
    if (s == nullptr)
        return -1;
    if (!s->active.load(std::memory_order_acquire))
        return 0;
    int period = period_ms == 0 ? s->period_ms.load(relaxed) : period_ms;
    s->period_ms.store(period, relaxed);
    s->remain_ms.store(period, relaxed);
    return 0;
}

int SetTimerOut(int handle, int ms)
{
    SoftTimerSlot *s = decode(handle, nullptr, nullptr);
    if (s == nullptr)
        return -1;
    // The thread reloads period_ms after this expiry: with a period of 1000 and ms 200, the timer
    // fires after about 200 ms and then every 1000.
    if (s->active.load(std::memory_order_acquire))
        s->remain_ms.store(ms, relaxed);
    return 0;
}

int KillTskTimer(int handle)
{
    SoftTimerTable *t;
    unsigned index;
    SoftTimerSlot *s = decode(handle, &t, &index);
    if (s == nullptr)
        return -1;
    if (!s->active.load(std::memory_order_acquire) || !t->lock_ready)
        return 0;
    pthread_mutex_lock(&t->lock);
    s->active.store(0, std::memory_order_release);
    int count = t->count.load(relaxed);
    // Only freeing the top slot shortens the pass. With slots 0, 3 and 4 filled, killing 3 leaves
    // the count at 5, and killing 4 after that takes it down to 1.
    if (count == static_cast<int>(index) + 1) {
        while (count > 0 && !t->slots[count - 1].active.load(relaxed))
            --count;
        t->count.store(count, relaxed);
    }
    pthread_mutex_unlock(&t->lock);
    return 0;
}

int StopTime()
{
    tsktime_run.store(0, relaxed);
    // The pass reads the count again before each slot, so zeroing it also cuts short a pass that
    // is under way.
    rttimer.count.store(0, relaxed);
    pttimer.count.store(0, relaxed);
    return 0;
}

int64_t getTime()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before multiplying: in 32 bits the milliseconds would overflow after about 24 days
    // of uptime.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

void tsktimer_get_state(int periodic, TskTimerState *out)
{
    const SoftTimerTable &t = periodic ? pttimer : rttimer;
    out->count = t.count.load(relaxed);
    for (int i = 0; i < SOFT_TIMER_SLOTS; ++i)
        out->active[i] = t.slots[i].active.load(std::memory_order_acquire);
    out->thread_running = t.thread.held();
    out->lock_ready = t.lock_ready;
}
