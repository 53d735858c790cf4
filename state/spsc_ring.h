// A bounded queue of bytes from one producer thread to one consumer thread,
// without a lock, and the wake-up that goes with it. It is how work leaves
// the capture thread for a thread that may block (the serial line, a file):
// the producer copies its bytes in or, when there is no room, learns so at
// once and counts the loss; it never waits and never allocates. The storage
// is the owner's, made before either thread uses the ring.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

class SpscRing {
public:
    // `capacity` must be a power of two; `storage` holds that many bytes and
    // outlives every use of the ring. Neither thread may use the ring during
    // the call.
    void reset(uint8_t *storage, size_t capacity)
    {
        buf_ = storage;
        mask_ = capacity - 1;
        head_.store(0, std::memory_order_relaxed);
        tail_.store(0, std::memory_order_relaxed);
    }
    size_t capacity() const { return buf_ == nullptr ? 0 : mask_ + 1; }

    // Producer. All `len` bytes or none: false when they do not fit, and
    // the ring is left as it was, so that a record is never cut in two.
    bool push(const void *data, size_t len)
    {
        const size_t head = head_.load(std::memory_order_relaxed);
        const size_t tail = tail_.load(std::memory_order_acquire);
        if (buf_ == nullptr || len > capacity() - (head - tail))
            return false;
        const size_t at = head & mask_;
        const size_t first = len < capacity() - at ? len : capacity() - at;
        memcpy(buf_ + at, data, first);
        memcpy(buf_, static_cast<const uint8_t *>(data) + first, len - first);
        head_.store(head + len, std::memory_order_release);
        return true;
    }

    // Consumer. The bytes waiting, and where the first of them lie: a run of
    // contiguous bytes (the rest, past the ring's end, follows from its
    // start once these are consumed).
    size_t peek(const uint8_t **at) const
    {
        const size_t tail = tail_.load(std::memory_order_relaxed);
        const size_t head = head_.load(std::memory_order_acquire);
        const size_t off = tail & mask_;
        const size_t run = capacity() - off;
        *at = buf_ + off;
        return head - tail < run ? head - tail : run;
    }
    void consume(size_t n) { tail_.store(tail_.load(std::memory_order_relaxed) + n, std::memory_order_release); }
    // Consumer: exactly `len` bytes into `out`, or false (nothing taken)
    // while fewer are waiting.
    bool pop(void *out, size_t len)
    {
        const size_t tail = tail_.load(std::memory_order_relaxed);
        const size_t head = head_.load(std::memory_order_acquire);
        if (head - tail < len)
            return false;
        const size_t at = tail & mask_;
        const size_t first = len < capacity() - at ? len : capacity() - at;
        memcpy(out, buf_ + at, first);
        memcpy(static_cast<uint8_t *>(out) + first, buf_, len - first);
        tail_.store(tail + len, std::memory_order_release);
        return true;
    }
    // Either thread: the bytes waiting at this moment.
    size_t used() const
    {
        return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire);
    }

private:
    uint8_t *buf_ = nullptr;
    size_t mask_ = 0;
    // Free-running counts of the bytes put in and taken out; each is
    // written by one side only.
    alignas(64) std::atomic<size_t> head_{0};
    alignas(64) std::atomic<size_t> tail_{0};
};

// The consumer sleeps here until the producer has put something in. A post
// never blocks (an atomic add, and a futex wake when somebody sleeps), so it
// is safe on the capture thread; every post wakes one wait, so the consumer
// finds the ring empty at times and simply waits again.
class RingWakeup {
public:
    RingWakeup() { sem_init(&sem_, 0, 0); }
    ~RingWakeup() { sem_destroy(&sem_); }
    RingWakeup(const RingWakeup &) = delete;
    RingWakeup &operator=(const RingWakeup &) = delete;

    void post() { sem_post(&sem_); }
    void wait()
    {
        while (sem_wait(&sem_) != 0) {
        }
    }

private:
    sem_t sem_;
};
