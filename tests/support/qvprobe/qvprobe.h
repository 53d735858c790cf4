// A stand-in algorithm library for the tests: it implements the library's
// interface, records what the application hands it and lets the test choose
// what it gives back. Built as libquelvox_audio.so in a folder of its own;
// a test puts that folder first in LD_LIBRARY_PATH, the way a board would
// load another library of the same name.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "algo/qvaudio.h"

constexpr int QVPROBE_BLOCK_SAMPLES = 6720;  // reference, microphone, auxiliary
constexpr int QVPROBE_OUT_SAMPLES = 960;

struct QvProbeCalls {
    int inits;
    char cfg[256];
    int ref_channels;
    int mic_channels;
    int registers;
    QvAngleOut callback;
    int params;
    const AecParam *param;
    int starts;
    int frees;
    long processes;
    int last_bytes;
    int in_is_out;  // every process call had out == in
    pthread_t process_thread;
    long refused;   // process calls answered with a failure
    // The last process call's thread flushes subnormal numbers to zero.
    int subnormals_flushed;
};

extern "C" {
void qvprobe_calls(QvProbeCalls *out);
// The input of the most recent process call, up to `samples` samples.
void qvprobe_last_input(int16_t *dst, int samples);
// From now on each process call writes out[i] = base + step * i (i < 960).
void qvprobe_set_output(int16_t base, int16_t step);
// From now on each process call reports these eight values to the
// registered direction callback; nullptr stops the reports.
void qvprobe_set_direction(const double *values);
// From now on init, start and process return these (0 is success). After
// a failed init or start every process call fails too, and a failing
// process call writes nothing, as a library that cannot run does.
void qvprobe_set_results(int init, int start, int process);
// Waits until at least `count` process calls have been made; returns the
// number made so far.
long qvprobe_wait_processes(long count, int timeout_ms);
}
