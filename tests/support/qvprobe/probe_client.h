// The test side of the stand-in algorithm library: its extra calls, found
// in whatever libquelvox_audio.so the program loaded. A run against the real
// library fails with a message instead of calling into nothing.
#pragma once

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "tests/support/qvprobe/qvprobe.h"

namespace kt800test {

class Probe
{
  public:
    Probe()
    {
        bind(calls_, "qvprobe_calls");
        bind(last_input_, "qvprobe_last_input");
        bind(set_output_, "qvprobe_set_output");
        bind(set_direction_, "qvprobe_set_direction");
        bind(wait_, "qvprobe_wait_processes");
        bind(set_results_, "qvprobe_set_results");
    }
    bool loaded() const { return wait_ != nullptr; }

    QvProbeCalls calls() const
    {
        QvProbeCalls c{};
        if (calls_ != nullptr)
            calls_(&c);
        return c;
    }
    void last_input(int16_t *dst, int samples) const { last_input_(dst, samples); }
    void set_output(int16_t base, int16_t step) const { set_output_(base, step); }
    void set_direction(const double *values) const { set_direction_(values); }
    void set_results(int init, int start, int process) const { set_results_(init, start, process); }
    // Waits for `more` process calls beyond those made so far; the count
    // reached.
    long wait_more(long more, int timeout_ms = 20000) const
    {
        return wait_(calls().processes + more, timeout_ms);
    }
    long wait_for(long count, int timeout_ms = 20000) const { return wait_(count, timeout_ms); }

  private:
    template <class F> void bind(F &fn, const char *name)
    {
        fn = reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
        EXPECT_NE(fn, nullptr) << name
                               << " not found: the algorithm library loaded is not the "
                                  "probe (LD_LIBRARY_PATH)";
    }

    decltype(&qvprobe_calls) calls_ = nullptr;
    decltype(&qvprobe_last_input) last_input_ = nullptr;
    decltype(&qvprobe_set_output) set_output_ = nullptr;
    decltype(&qvprobe_set_direction) set_direction_ = nullptr;
    decltype(&qvprobe_wait_processes) wait_ = nullptr;
    decltype(&qvprobe_set_results) set_results_ = nullptr;
};

}  // namespace kt800test
