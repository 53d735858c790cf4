/*
 * Replaces the task's hand-over function with one that counts calls and keeps the latest PCM under
 * a mutex the readers share. A hand-over wakes wait_more, so a test can wait for new data before
 * reading it.
 */
#include "tests/unit/audio/uac_recorder.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "audio/tsk_uac.h"

namespace {

constexpr int MAX_SAMPLES = 1920;

std::mutex mu;
std::condition_variable handed;
long n_calls = 0;
unsigned n_bytes = 0;
int16_t data[MAX_SAMPLES];

}  // namespace

int tskuac_put_data(const int16_t *pcm, unsigned bytes)
{
    {
        std::lock_guard<std::mutex> l(mu);
        ++n_calls;
        n_bytes = bytes;
        // Keeps at most 3840 bytes; a shorter hand-over leaves older samples behind it.
        memcpy(data, pcm, std::min<size_t>(bytes, sizeof data));
    }
    handed.notify_all();
    return 0;
}

namespace uacrec {

long calls()
{
    std::lock_guard<std::mutex> l(mu);
    return n_calls;
}

unsigned last_bytes()
{
    std::lock_guard<std::mutex> l(mu);
    return n_bytes;
}

void last(int16_t *dst, int samples)
{
    std::lock_guard<std::mutex> l(mu);
    memcpy(dst, data, static_cast<size_t>(std::clamp(samples, 0, MAX_SAMPLES)) * 2);
}

long wait_more(long more, int timeout_ms)
{
    std::unique_lock<std::mutex> l(mu);
    // With 10 calls made and `more` 2 the target is 12; a timeout returns a lower count.
    long target = n_calls + more;
    handed.wait_for(l, std::chrono::milliseconds(timeout_ms),
                    [target] { return n_calls >= target; });
    return n_calls;
}

}  // namespace uacrec
