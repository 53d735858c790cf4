/*
 * Counts the heap allocations made by chosen threads. Each allocation call passes through note(),
 * which compares the calling thread with the watched slots and raises one shared counter. The
 * calls arrive from the sanitizer's hook or from replacements of the malloc family that pass them
 * on to glibc. note() touches only static atomics, since allocating there would enter it again.
 */
#include "tests/unit/audio/alloc_count.h"

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KT800_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KT800_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace {

constexpr int SLOTS = 4;
std::atomic<unsigned long> watched[SLOTS];
std::atomic<int> nwatched{0};
std::atomic<long> allocations{0};

void note()
{
    // Acquire pairs with the release in watch(): a thread that sees the new count also sees the
    // slot filled before it.
    int n = nwatched.load(std::memory_order_acquire);
    if (n == 0)
        return;
    unsigned long self = static_cast<unsigned long>(pthread_self());
    // A thread watched twice matches two slots, so one allocation adds 2.
    for (int i = 0; i < n; ++i)
        if (watched[i].load(std::memory_order_relaxed) == self)
            allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

namespace alloccount {

// A fifth thread is ignored without notice. The count is read and stored in separate steps, so
// calls must not overlap.
void watch(pthread_t thread)
{
    int n = nwatched.load(std::memory_order_relaxed);
    if (n >= SLOTS)
        return;
    watched[n].store(static_cast<unsigned long>(thread), std::memory_order_relaxed);
    nwatched.store(n + 1, std::memory_order_release);
}

void unwatch_all()
{
    // The total stays readable until reset().
    nwatched.store(0, std::memory_order_release);
}
long count()
{
    return allocations.load(std::memory_order_relaxed);
}
void reset()
{
    allocations.store(0, std::memory_order_relaxed);
}

}  // namespace alloccount

#ifdef KT800_SANITIZER_ALLOCATOR

// The sanitizer owns malloc and operator new; it calls this hook for each.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void *));

namespace {

void on_malloc(const volatile void *, size_t)
{
    note();
}
void on_free(const volatile void *) {}

// Initialising this constant installs the hook before main runs.
[[maybe_unused]] const int installed =
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);

}  // namespace

#else

// glibc lets a program replace malloc; operator new comes here through it.
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

void *malloc(size_t n)
{
    note();
    return __libc_malloc(n);
}

void *calloc(size_t n, size_t size)
{
    note();
    return __libc_calloc(n, size);
}

void *realloc(void *p, size_t n)
{
    note();
    return __libc_realloc(p, n);
}

void *memalign(size_t align, size_t n)
{
    note();
    return __libc_memalign(align, n);
}

void *aligned_alloc(size_t align, size_t n)
{
    note();
    return __libc_memalign(align, n);
}

int posix_memalign(void **out, size_t align, size_t n)
{
    note();
    void *p = __libc_memalign(align, n);
    // Failure is reported by the return value, and *out stays untouched.
    if (p == nullptr)
        return 12;  // ENOMEM
    *out = p;
    return 0;
}

void free(void *p)
{
    __libc_free(p);
}
}

#endif
