#include "tests/unit/audio/alloc_count.h"

#include <execinfo.h>
#include <link.h>

#include <atomic>
#include <cstddef>
#include <cstring>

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

// The simulated board's own libraries (the sound model and its ALSA plugin)
// stand in for the board's hardware and kernel driver; what they allocate
// is not the application's. Their code ranges, found once at watch().
constexpr int MAX_RANGES = 16;
struct Range {
    uintptr_t lo, hi;
};
Range board_code[MAX_RANGES];
std::atomic<int> nranges{0};
constexpr int MAX_FRAMES = 64;

thread_local bool in_hook = false;

int collect_board_code(dl_phdr_info *info, size_t, void *)
{
    if (info->dlpi_name == nullptr || strstr(info->dlpi_name, "kt800sim") == nullptr)
        return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto &ph = info->dlpi_phdr[i];
        int n = nranges.load(std::memory_order_relaxed);
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X) || n >= MAX_RANGES)
            continue;
        uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
        board_code[n] = {lo, lo + ph.p_memsz};
        nranges.store(n + 1, std::memory_order_release);
    }
    return 0;
}

bool from_board_model()
{
    void *pcs[MAX_FRAMES];
    int depth = backtrace(pcs, MAX_FRAMES);
    int n = nranges.load(std::memory_order_acquire);
    for (int f = 0; f < depth; ++f) {
        auto pc = reinterpret_cast<uintptr_t>(pcs[f]);
        for (int r = 0; r < n; ++r)
            if (pc >= board_code[r].lo && pc < board_code[r].hi)
                return true;
    }
    return false;
}

void note()
{
    int n = nwatched.load(std::memory_order_acquire);
    if (n == 0 || in_hook)
        return;
    unsigned long self = static_cast<unsigned long>(pthread_self());
    for (int i = 0; i < n; ++i) {
        if (watched[i].load(std::memory_order_relaxed) != self)
            continue;
        in_hook = true;
        if (!from_board_model())
            allocations.fetch_add(1, std::memory_order_relaxed);
        in_hook = false;
        return;
    }
}

}  // namespace

namespace alloccount {

void watch(pthread_t thread)
{
    if (nranges.load(std::memory_order_acquire) == 0) {
        dl_iterate_phdr(collect_board_code, nullptr);
        // The unwinder loads itself on first use; not inside a hook.
        void *pcs[4];
        backtrace(pcs, 4);
    }
    int n = nwatched.load(std::memory_order_relaxed);
    if (n >= SLOTS)
        return;
    watched[n].store(static_cast<unsigned long>(thread), std::memory_order_relaxed);
    nwatched.store(n + 1, std::memory_order_release);
}

void unwatch_all()
{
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
