// What subnormal numbers cost the algorithm library: a far end talks for
// 5 s in a simulated room and then stops; after 30 s of its silence (the
// recursive estimates that follow the far end have decayed as far as they
// go) 5 s of blocks are timed, once with the processing thread's FPU as a
// thread starts (subnormals computed in full) and once with flush-to-zero
// and denormals-are-zero set, each in a thread of its own, as the capture
// thread sets them. The instructions of the same window come from callgrind
// (the program runs itself under valgrind, collecting only that window):
// the counts are alike, since a subnormal costs time in the core's assists,
// not instructions; the time shows what they cost.
//   bench_ftz [--no-callgrind]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>
#include <valgrind/callgrind.h>

#include "tests/support/algo_scene.h"

namespace {

using namespace kt800test;

constexpr double kFarSeconds = 5.0;
constexpr double kQuietSeconds = 30.0;
constexpr double kTimedSeconds = 5.0;
constexpr int kArea = 6720;
constexpr int kRuns = 5;

void set_flush_to_zero(bool on)
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned csr = __builtin_ia32_stmxcsr();
    csr = on ? (csr | 0x8040u) : (csr & ~0x8040u);
    __builtin_ia32_ldmxcsr(csr);
#elif defined(__aarch64__)
    unsigned long fpcr;
    __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
    fpcr = on ? (fpcr | (1ul << 24)) : (fpcr & ~(1ul << 24));
    __asm__ volatile("msr fpcr, %0" : : "r"(fpcr));
#else
    (void)on;
#endif
}

int angles(const double *) { return 0; }

// The whole run on a thread of its own with the FPU mode given; the timed
// window's seconds per block, the best of kRuns (the least disturbed).
double run(const Signals &sig, bool ftz, bool collect)
{
    double best = 1e9;
    std::thread([&] {
        set_flush_to_zero(ftz);
        const int first = static_cast<int>((kFarSeconds + kQuietSeconds) / 0.02);
        std::vector<int16_t> area(kArea);
        for (int r = 0; r < (collect ? 1 : kRuns); ++r) {
            const AecParam param{0, 5, 3, 32, 35, 40, 3};
            if (qvaudio_algor_init(KT800_ALGO_CFG, 2, 4) != 0)
                return;
            qvaudio_algor_register_angle_out(angles);
            qvaudio_algo_set_aec_param(0, &param);
            qvaudio_algor_start();
            auto t0 = std::chrono::steady_clock::now();
            for (int b = 0; b < sig.blocks; ++b) {
                if (b == first) {
                    t0 = std::chrono::steady_clock::now();
                    if (collect) {
                        CALLGRIND_START_INSTRUMENTATION;
                        CALLGRIND_TOGGLE_COLLECT;
                    }
                }
                std::copy_n(sig.areas.begin() + static_cast<ptrdiff_t>(b) * kArea, kArea, area.begin());
                qvaudio_algor_process(area.data(), area.data(), kArea * 2);
            }
            if (collect) {
                CALLGRIND_TOGGLE_COLLECT;
                CALLGRIND_STOP_INSTRUMENTATION;
            }
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            best = std::min(best, s / (sig.blocks - first));
            qvaudio_algor_free();
        }
    }).join();
    return best;
}

// Instructions per block of the timed window, from a callgrind run of this
// program in mode `mode`; 0 when valgrind is not there.
double instructions(const char *self, const char *mode, int blocks)
{
    char out[] = "/tmp/kt800_ftz_XXXXXX";
    const int fd = mkstemp(out);
    if (fd < 0)
        return 0.0;
    close(fd);
    const std::string cmd = std::string("valgrind --tool=callgrind --instr-atstart=no --collect-atstart=no --callgrind-out-file=") +
                            out + " " + self + " --child " + mode + " >/dev/null 2>&1";
    double total = 0.0;
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream in(out);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("totals:", 0) == 0)
                total = std::atof(line.c_str() + 7);
    }
    unlink(out);
    return total / blocks;
}

Signals scene()
{
    Scene s;
    s.seconds = kFarSeconds + kQuietSeconds + kTimedSeconds;
    s.far_dbfs = -20.0;
    s.far_stop_s = kFarSeconds;
    s.rt60 = 0.3;
    return render(s);
}

}  // namespace

int main(int argc, char **argv)
{
    const Signals sig = scene();
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0) {
        run(sig, std::strcmp(argv[2], "ftz") == 0, true);
        return 0;
    }
    const bool callgrind = !(argc > 1 && std::strcmp(argv[1], "--no-callgrind") == 0);
    const int blocks = static_cast<int>(kTimedSeconds / 0.02);
    printf("The library's block, %.0f s after the far end stopped (%d blocks timed, best of %d runs)\n\n",
           kQuietSeconds, blocks, kRuns);
    printf("| processing thread | time per block (us) | of real time (%%) | instructions per block |\n");
    printf("|---|---|---|---|\n");
    for (const bool ftz : {false, true}) {
        const double s = run(sig, ftz, false);
        const double insn = callgrind ? instructions(argv[0], ftz ? "ftz" : "full", blocks) : 0.0;
        printf("| %s | %.1f | %.2f | %s |\n", ftz ? "flush-to-zero and denormals-are-zero" : "subnormals computed",
               s * 1e6, s / 0.02 * 100.0, insn > 0.0 ? std::to_string(static_cast<long>(insn)).c_str() : "-");
        fflush(stdout);
    }
    return 0;
}
