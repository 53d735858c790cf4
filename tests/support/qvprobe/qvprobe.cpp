/*
 * Counts the library calls and records their arguments in `calls`, and answers them with what the
 * qvprobe_set functions last chose. One mutex guards all of this state, so a test may read and set
 * it while another thread processes audio. Each process call saves its input, fills the output if
 * asked, counts itself, wakes the waiters and only then, with the mutex released, reports a
 * direction.
 */
#include "tests/support/qvprobe/qvprobe.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {

std::mutex mu;
std::condition_variable processed;
QvProbeCalls calls{};
int16_t last_in[QVPROBE_BLOCK_SAMPLES];
bool output_set = false;
int16_t out_base = 0, out_step = 0;
bool direction_set = false;
double direction[8];
int init_result = 0, start_result = 0, process_result = 0;
bool not_ready = false;  // a failed init or start

// 1e-40 lies below the smallest normal float, about 1.2e-38, so the product is zero only if the
// calling thread flushes subnormals. volatile keeps the compiler from working it out beforehand.
bool flushes_subnormals()
{
    volatile float tiny = 1e-40f;
    volatile float one = 1.0f;
    return tiny * one == 0.0f;
}

}  // namespace

extern "C" int qvaudio_algor_init(const char *cfg_path, int ref_channels, int mic_channels)
{
    std::lock_guard<std::mutex> l(mu);
    ++calls.inits;
    snprintf(calls.cfg, sizeof calls.cfg, "%s", cfg_path != nullptr ? cfg_path : "(null)");
    calls.ref_channels = ref_channels;
    calls.mic_channels = mic_channels;
    calls.in_is_out = 1;
    // Init sets the flag afresh, while a start can only add a failure: after a failed init, a good
    // start alone does not make process calls succeed.
    not_ready = init_result != 0;
    return init_result;
}

extern "C" int qvaudio_algor_register_angle_out(QvAngleOut callback)
{
    std::lock_guard<std::mutex> l(mu);
    ++calls.registers;
    calls.callback = callback;
    return 0;
}

extern "C" int qvaudio_algo_set_aec_param(int, const AecParam *param)
{
    std::lock_guard<std::mutex> l(mu);
    ++calls.params;
    calls.param = param;
    return 0;
}

extern "C" int qvaudio_algor_start(void)
{
    std::lock_guard<std::mutex> l(mu);
    ++calls.starts;
    not_ready = not_ready || start_result != 0;
    return start_result;
}

extern "C" int qvaudio_algor_process(const int16_t *in, int16_t *out, int bytes)
{
    QvAngleOut cb = nullptr;
    double values[8];
    const bool flushed = flushes_subnormals();
    int result = 0;
    {
        std::lock_guard<std::mutex> l(mu);
        calls.subnormals_flushed = flushed;
        int n = std::clamp(bytes / 2, 0, QVPROBE_BLOCK_SAMPLES);
        // Copied before the output is written, since in and out may be the same buffer. A block of
        // 13440 bytes is 6720 samples; the clamp keeps other sizes within last_in, while
        // last_bytes keeps the size as given.
        memcpy(last_in, in, static_cast<size_t>(n) * 2);
        calls.last_bytes = bytes;
        if (in != out)
            calls.in_is_out = 0;
        calls.process_thread = pthread_self();
        result = not_ready ? -1 : process_result;
        if (result != 0)
            ++calls.refused;
        if (output_set && result == 0) {
            for (int i = 0; i < QVPROBE_OUT_SAMPLES; ++i)
                out[i] = static_cast<int16_t>(out_base + out_step * i);
        }
        if (direction_set && calls.callback != nullptr && result == 0) {
            // Callback and values are copied under the lock and used after it, so a callback may
            // itself call the qvprobe functions; the mutex is not recursive.
            cb = calls.callback;
            memcpy(values, direction, sizeof values);
        }
        // Counted last, refused calls too, so whoever sees the new count also sees this call's
        // records and output. The direction callback may still be running or yet to run.
        ++calls.processes;
    }
    processed.notify_all();
    if (cb != nullptr)
        cb(values);
    return result;
}

extern "C" int qvaudio_algor_free(void)
{
    std::lock_guard<std::mutex> l(mu);
    ++calls.frees;
    return 0;
}

extern "C" void qvprobe_calls(QvProbeCalls *out)
{
    std::lock_guard<std::mutex> l(mu);
    *out = calls;
}

extern "C" void qvprobe_last_input(int16_t *dst, int samples)
{
    std::lock_guard<std::mutex> l(mu);
    memcpy(dst, last_in, static_cast<size_t>(std::clamp(samples, 0, QVPROBE_BLOCK_SAMPLES)) * 2);
}

extern "C" void qvprobe_set_output(int16_t base, int16_t step)
{
    std::lock_guard<std::mutex> l(mu);
    output_set = true;
    out_base = base;
    out_step = step;
}

extern "C" void qvprobe_set_direction(const double *values)
{
    std::lock_guard<std::mutex> l(mu);
    direction_set = values != nullptr;
    if (values != nullptr)
        memcpy(direction, values, sizeof direction);
}

extern "C" long qvprobe_wait_processes(long count, int timeout_ms)
{
    std::unique_lock<std::mutex> l(mu);
    // Returns at once if the count is already reached; after a time-out the value returned is
    // below `count`.
    processed.wait_for(l, std::chrono::milliseconds(timeout_ms),
                       [count] { return calls.processes >= count; });
    return calls.processes;
}

extern "C" void qvprobe_set_results(int init, int start, int process)
{
    std::lock_guard<std::mutex> l(mu);
    init_result = init;
    start_result = start;
    process_result = process;
}
