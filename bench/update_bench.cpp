// The package library on large packages:
//   Verify / VerifyExtract: a 32 MiB package, verified only, and verified
//     and extracted (the item data written out); each against a baseline of
//     the same file work done plainly in the same run (reading in 4096-byte
//     pieces with OpenSSL's MD5, and for extraction the second read and the
//     write as well), so "ratio" is our time against that floor.
//   VerifySigned: the same verification with the Ed25519ph signature check
//     streamed along, against the unsigned verification.
//   PeakMemory: the whole update of an 8 MiB and of a 64 MiB package, each in
//     a child process of its own (this program, started again), whose peak
//     resident set the kernel reports; the two must lie within 1 MiB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/kt800pkg/pkgtool.h"
#include "updatepkg/libqvupdate.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char *CHILD_ARG = "--update-child";

struct Scratch {
    std::string dir;
    Scratch()
    {
        char tmpl[] = "/tmp/kt800-bench-update.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        dir = tmpl;
    }
    ~Scratch()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Scratch &scratch()
{
    static Scratch s;
    return s;
}

kt800pkg::SecretKey &bench_key()
{
    static kt800pkg::SecretKey k = [] {
        kt800pkg::keygen(scratch().dir + "/bench.key", scratch().dir + "/bench.pub", true);
        return kt800pkg::read_secret_key(scratch().dir + "/bench.key");
    }();
    return k;
}

// A package of `mib` MiB in items of at most 16 MiB: flash images, and one
// file installed at a target in the scratch folder.
std::string make_package(size_t mib, bool sign)
{
    const std::string pkg =
        scratch().dir + "/p" + std::to_string(mib) + (sign ? "s" : "") + ".pkg";
    if (fs::exists(pkg))
        return pkg;
    kt800pkg::PackagePlan plan{"KT800", "bench", "", {}};
    std::vector<char> buf(1 << 20);
    uint32_t x = 7;
    for (size_t left = mib, i = 0; left > 0; ++i) {
        const size_t n = std::min<size_t>(left, 16);
        const std::string file = scratch().dir + "/item" + std::to_string(i);
        std::ofstream out(file, std::ios::binary);
        for (size_t m = 0; m < n; ++m) {
            for (auto &c : buf) {
                x = x * 1103515245u + 12345u;
                c = static_cast<char>(x >> 24);
            }
            out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
        }
        out.close();
        plan.items.push_back({i == 0 ? 5 : 1, file, i == 0 ? scratch().dir + "/installed.bin" : "",
                              "", "", 0});
        left -= n;
    }
    kt800pkg::build_package(plan, pkg, sign ? &bench_key() : nullptr);
    for (const auto &it : plan.items)
        fs::remove(it.file);
    return pkg;
}

int no_action(const char *, const char *, int, const char *, const char *, int) { return 0; }
int stop_after_verify() { return 1; }

int verify(const std::string &pkg, const PkgTrust *trust)
{
    const PkgCheck check{trust, nullptr, stop_after_verify, nullptr};
    return libqvupk_update_checked(pkg.c_str(), "KT800", scratch().dir.c_str(), no_action, &check);
}

// The plain file work: read the package in 4096-byte pieces through OpenSSL's
// MD5, and optionally write what was read to a file.
void plain_pass(const std::string &pkg, const std::string *out)
{
    FILE *in = fopen(pkg.c_str(), "rb");
    FILE *o = out != nullptr ? fopen(out->c_str(), "wb") : nullptr;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    char buf[PKG_BUF_LEN];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
        EVP_DigestUpdate(ctx, buf, n);
        if (o != nullptr)
            fwrite(buf, 1, n, o);
    }
    unsigned char d[16];
    unsigned int dl;
    EVP_DigestFinal_ex(ctx, d, &dl);
    EVP_MD_CTX_free(ctx);
    fclose(in);
    if (o != nullptr)
        fclose(o);
}

double secs(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void report(benchmark::State &state, size_t mib, double t_ours, double t_base)
{
    const double total = static_cast<double>(mib) * static_cast<double>(state.iterations());
    state.counters["MiB_s"] = total / t_ours;
    state.counters["baseline_MiB_s"] = total / t_base;
    state.counters["ratio"] = t_base / t_ours;
}

void BM_Verify32MiB(benchmark::State &state)
{
    const std::string pkg = make_package(32, false);
    double t_ours = 0, t_base = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (verify(pkg, nullptr) != 1)
            state.SkipWithError("package refused");
        t_ours += secs(t0);
        t0 = Clock::now();
        plain_pass(pkg, nullptr);
        t_base += secs(t0);
    }
    report(state, 32, t_ours, t_base);
}
BENCHMARK(BM_Verify32MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_VerifyExtract32MiB(benchmark::State &state)
{
    const std::string pkg = make_package(32, false);
    const std::string copy = scratch().dir + "/copy.bin";
    double t_ours = 0, t_base = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (libqvupk_update(pkg.c_str(), "KT800", scratch().dir.c_str(), no_action) != 0)
            state.SkipWithError("package refused");
        t_ours += secs(t0);
        t0 = Clock::now();
        plain_pass(pkg, nullptr);
        plain_pass(pkg, &copy);
        t_base += secs(t0);
    }
    report(state, 32, t_ours, t_base);
}
BENCHMARK(BM_VerifyExtract32MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_VerifySigned32MiB(benchmark::State &state)
{
    const std::string signed_pkg = make_package(32, true);
    const std::string plain_pkg = make_package(32, false);
    PkgKey key;
    const kt800pkg::PublicKey pk = bench_key().public_key();
    memcpy(key.aby, pk.data(), 32);
    const PkgTrust trust{&key, 1};
    double t_ours = 0, t_base = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (verify(signed_pkg, &trust) != 1)
            state.SkipWithError("package refused");
        t_ours += secs(t0);
        t0 = Clock::now();
        verify(plain_pkg, nullptr);
        t_base += secs(t0);
    }
    report(state, 32, t_ours, t_base);
}
BENCHMARK(BM_VerifySigned32MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Peak resident set, in KiB, of one whole update in a fresh process.
long child_peak_kib(const std::string &pkg)
{
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args{self, CHILD_ARG, pkg, scratch().dir};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    struct rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return ru.ru_maxrss;
}

void BM_PeakMemory(benchmark::State &state)
{
    const std::string small = make_package(8, false), large = make_package(64, false);
    long peak_small = 0, peak_large = 0;
    for (auto _ : state) {
        const long s = child_peak_kib(small), l = child_peak_kib(large);
        if (s < 0 || l < 0) {
            state.SkipWithError("update child failed");
            return;
        }
        peak_small = std::max(peak_small, s);
        peak_large = std::max(peak_large, l);
    }
    state.counters["peak_8MiB_KiB"] = static_cast<double>(peak_small);
    state.counters["peak_64MiB_KiB"] = static_cast<double>(peak_large);
    state.counters["difference_KiB"] = static_cast<double>(peak_large - peak_small);
    state.counters["within_1MiB"] = std::labs(peak_large - peak_small) <= 1024 ? 1 : 0;
}
BENCHMARK(BM_PeakMemory)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], CHILD_ARG) == 0)
        return libqvupk_update(argv[2], "KT800", argv[3], no_action) == 0 ? 0 : 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
