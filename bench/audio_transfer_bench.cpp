// The application's own work on every 20 ms transfer, each against a memcpy
// of the bytes it writes, timed in the same loop:
//   split   960 capture frames of 8 channels into the working block
//   widen   960 processed samples to stereo for the host
//   gain    1920 speaker samples through the volume table
// Counters: x_memcpy (time / memcpy time), of_transfer (share of the 20 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "audio/audio_dev_io.h"
#include "audio/spkout.h"
#include "audio/tsk_micin.h"

namespace {

constexpr int FRAMES = 960;
constexpr int CAPTURE_CHANNELS = 8;
constexpr double TRANSFER_NS = 20e6;
// Calls per clock reading, so that reading the clock does not count.
constexpr int BATCH = 32;

using Clock = std::chrono::steady_clock;

template <class Work>
void against_memcpy(benchmark::State &state, size_t bytes, Work work)
{
    std::vector<char> src(bytes, 1), dst(bytes);
    double work_ns = 0, copy_ns = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < BATCH; ++i)
            work();
        auto t1 = Clock::now();
        for (int i = 0; i < BATCH; ++i) {
            memcpy(dst.data(), src.data(), bytes);
            benchmark::DoNotOptimize(dst.data());
            benchmark::ClobberMemory();
        }
        auto t2 = Clock::now();
        work_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        copy_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    double calls = static_cast<double>(state.iterations()) * BATCH;
    state.counters["ns_per_transfer"] = work_ns / calls;
    state.counters["memcpy_ns"] = copy_ns / calls;
    state.counters["x_memcpy"] = work_ns / copy_ns;
    state.counters["of_transfer"] = work_ns / calls / TRANSFER_NS;
    state.SetBytesProcessed(static_cast<int64_t>(calls * static_cast<double>(bytes)));
}

void BM_Split(benchmark::State &state)
{
    std::vector<int16_t> capture(FRAMES * CAPTURE_CHANNELS);
    for (size_t i = 0; i < capture.size(); ++i)
        capture[i] = static_cast<int16_t>(i * 31);
    // The working block as the microphone task lays it out (N = 1920).
    std::vector<int16_t> block(16 * FRAMES);
    AudioData areas{};
    areas.pRef = block.data();
    areas.pMic = areas.pRef + 2 * FRAMES;
    areas.pAux = areas.pMic + 4 * FRAMES;
    against_memcpy(state, 7 * FRAMES * sizeof(int16_t), [&] {
        tskmicin_split_transfer(capture.data(), FRAMES, &areas);
        benchmark::ClobberMemory();
    });
}

void BM_Widen(benchmark::State &state)
{
    std::vector<int16_t> mono(FRAMES, 123), stereo(2 * FRAMES);
    against_memcpy(state, stereo.size() * sizeof(int16_t), [&] {
        conver_1ch_to_2ch(mono.data(), stereo.data(), FRAMES);
        benchmark::ClobberMemory();
    });
}

void BM_Gain(benchmark::State &state)
{
    std::vector<int16_t> in(2 * FRAMES), out(2 * FRAMES);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<int16_t>(i * 17 - 16000);
    against_memcpy(state, out.size() * sizeof(int16_t), [&] {
        spkout_scale(in.data(), out.data(), static_cast<int>(in.size()), 0.6309573);
        benchmark::ClobberMemory();
    });
}

}  // namespace

BENCHMARK(BM_Split);
BENCHMARK(BM_Widen);
BENCHMARK(BM_Gain);
BENCHMARK_MAIN();
