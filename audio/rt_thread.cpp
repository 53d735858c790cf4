#include "audio/rt_thread.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "board/board.h"

namespace {

// Locking is for the whole process: asked for once.
enum MemState : int32_t { MEM_UNTRIED = 0, MEM_LOCKED = 1, MEM_REFUSED = 2 };
std::atomic<int32_t> s_memory{MEM_UNTRIED};
std::atomic<int32_t> s_sched_refusal_said{0};

bool flush_to_zero()
{
#if defined(__x86_64__) || defined(__i386__)
    constexpr unsigned MXCSR_DAZ = 0x0040;
    constexpr unsigned MXCSR_FZ = 0x8000;
    _mm_setcsr(_mm_getcsr() | MXCSR_FZ | MXCSR_DAZ);
    return true;
#elif defined(__aarch64__)
    // FZ flushes subnormal inputs and results alike.
    constexpr uint64_t FPCR_FZ = 1ull << 24;
    uint64_t fpcr;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    fpcr |= FPCR_FZ;
    __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr));
    return true;
#else
    return false;
#endif
}

}  // namespace

int rtthread_enter(const char *who, int priority)
{
    int granted = 0;
    if (flush_to_zero())
        granted |= RT_FLUSH_TO_ZERO;

    int err = board_thread_realtime(priority);
    if (err == 0)
        granted |= RT_SCHED_FIFO;
    else if (s_sched_refusal_said.exchange(1) == 0)
        printf("%s: real-time scheduling (SCHED_FIFO %d) refused: %s; running at normal priority\n",
               who, priority, strerror(err));

    int32_t mem = s_memory.load();
    if (mem == MEM_UNTRIED) {
        err = board_lock_memory();
        int32_t expected = MEM_UNTRIED;
        if (s_memory.compare_exchange_strong(expected, err == 0 ? MEM_LOCKED : MEM_REFUSED) &&
            err != 0)
            printf("%s: memory lock (mlockall) refused: %s; running with pageable memory\n", who,
                   strerror(err));
        mem = s_memory.load();
    }
    if (mem == MEM_LOCKED)
        granted |= RT_MEMORY_LOCKED;
    return granted;
}
