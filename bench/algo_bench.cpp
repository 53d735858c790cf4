// Time of the algorithm library per 20 ms block (one process call of 13440
// bytes) as a fraction of real time, against a memcpy of the same bytes in
// the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "algo/qvaudio.h"
#include "tests/support/plane_wave.h"

namespace {

using kt800test::kAreaBytes;
using kt800test::kAreaSamples;
using kt800test::PlaneWaves;

constexpr double kBlockSeconds = 0.020;
constexpr int kRing = 25;  // blocks of sound cycled through

double g_memcpy_seconds = 0.0;  // per call, from the baseline

int angle_out(const double *values)
{
    benchmark::DoNotOptimize(values[0]);
    return 0;
}

std::vector<int16_t> make_blocks(bool talker)
{
    PlaneWaves field;
    if (talker)
        field.add_source(65.0, 1000.0, 1);
    field.set_noise(talker ? 30.0 : 5.0, 2);
    std::vector<int16_t> blocks(static_cast<size_t>(kRing) * kAreaSamples);
    for (int b = 0; b < kRing; ++b)
        field.next_area(blocks.data() + b * kAreaSamples);
    return blocks;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void report(benchmark::State &state, double seconds_per_call)
{
    state.counters["x_realtime"] = seconds_per_call / kBlockSeconds;
    if (g_memcpy_seconds > 0.0)
        state.counters["x_memcpy"] = seconds_per_call / g_memcpy_seconds;
}

void BM_Memcpy13440(benchmark::State &state)
{
    const std::vector<int16_t> src = make_blocks(true);
    std::vector<int16_t> dst(kAreaSamples);
    int b = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data() + b * kAreaSamples, kAreaBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        b = (b + 1) % kRing;
    }
    g_memcpy_seconds = seconds_since(t0) / static_cast<double>(state.iterations());
    report(state, g_memcpy_seconds);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kAreaBytes);
}

// Each iteration copies a fresh block into the working area (as the capture
// split would) and processes it in place; the copy is the baseline's cost.
void BM_Process(benchmark::State &state)
{
    const bool talker = state.range(0) != 0;
    // Second argument: 1 our noise reduction in place of the preprocessor's,
    // 2 speexdsp's canceller in place of ours.
    const bool mmse = state.range(1) == 1;
    const bool speex = state.range(1) == 2;
    std::string cfg = KT800_ALGO_CFG;
    if (mmse) {
        cfg = "/tmp/kt800_bench_algo_mmse.cfg";
        std::ofstream(cfg) << "nr = { engine = \"mmse\"; };\n";
    } else if (speex) {
        cfg = "/tmp/kt800_bench_algo_speexdsp.cfg";
        std::ofstream(cfg) << "aec = { engine = \"speexdsp\"; };\n";
    }
    const std::vector<int16_t> src = make_blocks(talker);
    std::vector<int16_t> area(kAreaSamples);
    if (qvaudio_algor_init(cfg.c_str(), 2, 4) != 0) {
        state.SkipWithError("init failed");
        return;
    }
    qvaudio_algor_register_angle_out(angle_out);
    AecParam param{0, 5, 3, 32, 35, 40, 3};
    qvaudio_algo_set_aec_param(0, &param);
    qvaudio_algor_start();
    int b = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::memcpy(area.data(), src.data() + b * kAreaSamples, kAreaBytes);
        qvaudio_algor_process(area.data(), area.data(), kAreaBytes);
        benchmark::ClobberMemory();
        b = (b + 1) % kRing;
    }
    report(state, seconds_since(t0) / static_cast<double>(state.iterations()));
    qvaudio_algor_free();
    state.SetLabel(std::string(talker ? "talker: direction finding every block" : "quiet: gate shut") +
                   (mmse ? ", our noise reduction" : "") + (speex ? ", speexdsp's canceller" : ""));
}

}  // namespace

BENCHMARK(BM_Memcpy13440)->UseRealTime();
BENCHMARK(BM_Process)->Args({1, 0})->Args({0, 0})->Args({1, 1})->Args({0, 1})->Args({1, 2})->Args({0, 2})
    ->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
