// The Kalman canceller alone on echo paths it can model exactly: white noise
// on the references through a short response of its own to every microphone
// from every reference, so that a filter row mixed up with another (the
// wrong microphone, reference or partition) leaves that path's echo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "algo/qv_kalman.h"
#include "tests/unit/audio/alloc_count.h"

namespace {

constexpr int kRate = 16000;

struct Geometry {
    const char *name;
    int frame, filter_len, mics, refs;
};

// Frames whose bins fill no whole vector register (161, 81, 321), a filter
// that is no whole number of frames, two references.
const Geometry kGeometries[] = {
    {"10 ms frames, 200 ms, 4 mics, 1 ref", 160, 3200, 4, 1},
    {"5 ms frames, 62.5 ms, 2 mics, 2 refs", 80, 1000, 2, 2},
    {"20 ms frames, 40 ms, 1 mic, 1 ref", 320, 640, 1, 1},
};

struct Echoes {
    std::vector<int16_t> mics, out;  // interleaved
};

// Every (microphone, reference) path: a delay growing with both, then a
// decaying noise of gain 0.5 over up to three 10 ms frames, all of it inside
// the filter.
Echoes cancel(const Geometry &g, double seconds)
{
    const int frames = static_cast<int>(seconds * kRate) / g.frame;
    const int n = frames * g.frame;
    std::mt19937 rng(7);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<int16_t> refs(static_cast<size_t>(n) * g.refs);
    for (int16_t &v : refs)
        v = static_cast<int16_t>(std::lrint(3000.0 * gauss(rng)));
    const int taps = std::min(g.filter_len - 40, 480);
    std::vector<std::vector<double>> paths(static_cast<size_t>(g.mics * g.refs), std::vector<double>(taps, 0.0));
    for (int m = 0; m < g.mics; ++m)
        for (int r = 0; r < g.refs; ++r) {
            std::vector<double> &h = paths[static_cast<size_t>(m * g.refs + r)];
            double energy = 0.0;
            for (int k = 3 + 5 * m + 11 * r; k < taps; ++k) {
                h[k] = gauss(rng) * std::exp(-3.0 * k / taps);
                energy += h[k] * h[k];
            }
            for (double &v : h)
                v *= 0.5 / std::sqrt(energy);
        }
    Echoes run;
    run.mics.assign(static_cast<size_t>(n) * g.mics, 0);
    run.out.assign(run.mics.size(), 0);
    for (int i = 0; i < n; ++i)
        for (int m = 0; m < g.mics; ++m) {
            double d = 0.0;
            for (int r = 0; r < g.refs; ++r) {
                const double *h = paths[static_cast<size_t>(m * g.refs + r)].data();
                const int16_t *x = refs.data() + static_cast<size_t>(i) * g.refs + r;
                for (int k = 0; k < taps && k <= i; ++k)
                    d += h[k] * x[-k * g.refs];
            }
            run.mics[static_cast<size_t>(i) * g.mics + m] = static_cast<int16_t>(std::lrint(d));
        }
    qv::KalmanAec aec;
    EXPECT_EQ(aec.init(kRate, g.frame, g.filter_len, g.mics, g.refs), 0);
    for (int f = 0; f < frames; ++f) {
        const size_t at = static_cast<size_t>(f) * g.frame;
        aec.run(run.mics.data() + at * g.mics, refs.data() + at * g.refs, run.out.data() + at * g.mics);
    }
    aec.release();
    return run;
}

// Echo return loss enhancement of microphone m over the last second.
double erle_db(const Echoes &run, int mics, int m)
{
    const size_t n = run.mics.size() / mics;
    double in = 0.0, left = 0.0;
    for (size_t i = n - kRate; i < n; ++i) {
        const double d = run.mics[i * mics + m], e = run.out[i * mics + m];
        in += d * d;
        left += e * e;
    }
    return 10.0 * std::log10(in / std::max(left, 1.0));
}

TEST(KalmanAec, CancelsEveryPathOfEveryMicrophone)
{
    for (const Geometry &g : kGeometries) {
        SCOPED_TRACE(g.name);
        const Echoes run = cancel(g, 3.0);
        for (int m = 0; m < g.mics; ++m)
            EXPECT_GT(erle_db(run, g.mics, m), 40.0) << "microphone " << m;
    }
}

// With the references silent there is no echo to take: the microphones pass
// as they are.
TEST(KalmanAec, SilentReferencesPassTheMicrophones)
{
    const Geometry g = kGeometries[0];
    qv::KalmanAec aec;
    ASSERT_EQ(aec.init(kRate, g.frame, g.filter_len, g.mics, g.refs), 0);
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> u(-20000, 20000);
    std::vector<int16_t> mics(static_cast<size_t>(g.frame) * g.mics), refs(static_cast<size_t>(g.frame) * g.refs, 0),
        out(mics.size());
    for (int f = 0; f < 50; ++f) {
        for (int16_t &v : mics)
            v = static_cast<int16_t>(u(rng));
        aec.run(mics.data(), refs.data(), out.data());
        ASSERT_EQ(out, mics) << "frame " << f;
    }
    aec.release();
}

// Everything is made at init: frames that learn a path, then lose it (the
// echo turns over, the filter adds echo and is made uncertain again),
// allocate nothing.
TEST(KalmanAec, AFrameAllocatesNothing)
{
    const Geometry g = kGeometries[0];
    qv::KalmanAec aec;
    ASSERT_EQ(aec.init(kRate, g.frame, g.filter_len, g.mics, g.refs), 0);
    std::mt19937 rng(5);
    std::normal_distribution<double> gauss(0.0, 3000.0);
    std::vector<int16_t> mics(static_cast<size_t>(g.frame) * g.mics), refs(static_cast<size_t>(g.frame) * g.refs),
        out(mics.size());
    alloccount::watch(pthread_self());
    alloccount::reset();
    for (int f = 0; f < 200; ++f) {
        for (int16_t &v : refs)
            v = static_cast<int16_t>(std::lrint(gauss(rng)));
        for (int n = 0; n < g.frame; ++n)
            for (int m = 0; m < g.mics; ++m)
                mics[static_cast<size_t>(n) * g.mics + m] = static_cast<int16_t>(f < 100 ? refs[n] / 2 : -refs[n] / 2);
        aec.run(mics.data(), refs.data(), out.data());
    }
    alloccount::unwatch_all();
    EXPECT_EQ(alloccount::count(), 0);
    aec.release();
}

}  // namespace
