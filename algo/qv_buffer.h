// The library's one way to hold memory: a zeroed, vector-aligned array that
// frees itself. Every stage takes its buffers at init and keeps them until it
// is released or destroyed, so that a block never allocates.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace qv {

// 64 bytes: a cache line, and more than FFTW's SIMD transforms and the
// vector loops (AVX, NEON) ask of a row.
constexpr size_t kBufferAlign = 64;

template <typename T>
class Buffer {
public:
    Buffer() = default;
    ~Buffer() { release(); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    Buffer(Buffer &&o) noexcept : m_p(std::exchange(o.m_p, nullptr)), m_n(std::exchange(o.m_n, 0)) {}
    Buffer &operator=(Buffer &&o) noexcept
    {
        if (this != &o) {
            release();
            m_p = std::exchange(o.m_p, nullptr);
            m_n = std::exchange(o.m_n, 0);
        }
        return *this;
    }

    // n elements, all bits zero (what was held before is freed); false when
    // out of memory, and the buffer then holds nothing.
    [[nodiscard]] bool allocate(size_t n)
    {
        release();
        if (n == 0)
            return true;
        const size_t bytes = (sizeof(T) * n + kBufferAlign - 1) / kBufferAlign * kBufferAlign;
        void *p = std::aligned_alloc(kBufferAlign, bytes);
        if (!p)
            return false;
        std::memset(p, 0, bytes);
        m_p = static_cast<T *>(p);
        m_n = n;
        return true;
    }
    void release()
    {
        std::free(m_p);
        m_p = nullptr;
        m_n = 0;
    }
    // Every element back to zero bits, keeping the memory.
    void clear()
    {
        if (m_p)
            std::memset(static_cast<void *>(m_p), 0, sizeof(T) * m_n);
    }
    void fill(const T &v)
    {
        for (size_t i = 0; i < m_n; ++i)
            m_p[i] = v;
    }

    T *data() { return m_p; }
    const T *data() const { return m_p; }
    size_t size() const { return m_n; }
    T &operator[](size_t i) { return m_p[i]; }
    const T &operator[](size_t i) const { return m_p[i]; }
    operator T *() { return m_p; }
    operator const T *() const { return m_p; }

private:
    T *m_p = nullptr;
    size_t m_n = 0;
};

// Allocates every buffer of a list at once: false when any fails.
template <typename... B>
[[nodiscard]] bool allocate_all(size_t n, B &...buffers)
{
    return (buffers.allocate(n) && ...);
}

}  // namespace qv
