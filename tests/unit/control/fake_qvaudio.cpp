// A stand-in algorithm library for tests: it keeps what the application
// hands it and lets the test read that back. Loaded in front of the real
// one through LD_LIBRARY_PATH (same soname).
#include <atomic>

#include "algo/qvaudio.h"

namespace {
std::atomic<const AecParam *> s_param{nullptr};
std::atomic<int> s_calls{0};
}  // namespace

extern "C" {
int qvaudio_algor_init(const char *, int, int) { return 0; }
int qvaudio_algor_register_angle_out(QvAngleOut) { return 0; }
int qvaudio_algo_set_aec_param(int, const AecParam *param)
{
    s_param = param;
    ++s_calls;
    return 0;
}
int qvaudio_algor_start(void) { return 0; }
int qvaudio_algor_process(const int16_t *, int16_t *, int) { return 0; }
int qvaudio_algor_free(void) { return 0; }

const AecParam *qvaudio_fake_param() { return s_param; }
int qvaudio_fake_calls() { return s_calls; }
}
