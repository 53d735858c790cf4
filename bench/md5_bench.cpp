// MD5 throughput of our md5enc against OpenSSL's MD5 on the same 64 MiB in
// the same run, hashed whole and in the 4096-byte pieces the package reader
// feeds. The aim is at least 0.8 of OpenSSL's speed ("ratio").
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "updatepkg/md5enc.h"

namespace {

constexpr size_t DATA_LEN = 64u << 20;

// Built on the first call and kept for the rest of the run; the fixed seed makes every run hash
// the same bytes.
const std::vector<uint8_t> &data()
{
    static const std::vector<uint8_t> d = [] {
        std::vector<uint8_t> v(DATA_LEN);
        uint32_t x = 12345;
        for (auto &b : v) {
            // Unsigned arithmetic wraps modulo 2^32, and the byte comes from the top because the
            // low bits of such a generator repeat quickly: its lowest byte cycles within 256
            // steps.
            x = x * 1103515245u + 12345u;
            b = static_cast<uint8_t>(x >> 24);
        }
        return v;
    }();
    return d;
}

void ours(const uint8_t *p, size_t len, size_t piece, uint8_t digest[16])
{
    MD5Context ctx;
    libqvupk_MD5Init(&ctx);
    // With piece equal to len this is a single update; with 4096 it is 16384 updates for 64 MiB. A
    // piece of 0 would never advance.
    for (size_t at = 0; at < len; at += piece)
        libqvupk_MD5Update(&ctx, p + at, static_cast<uint32_t>(std::min(piece, len - at)));
    libqvupk_MD5Final(&ctx, digest);
}

void openssl(const uint8_t *p, size_t len, size_t piece, uint8_t digest[16])
{
    // Creating and freeing the context falls inside the timed call, so its cost counts towards
    // OpenSSL's time.
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    for (size_t at = 0; at < len; at += piece)
        EVP_DigestUpdate(ctx, p + at, std::min(piece, len - at));
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, digest, &n);
    EVP_MD_CTX_free(ctx);
}

double seconds(void (*f)(const uint8_t *, size_t, size_t, uint8_t *), size_t piece, uint8_t *digest)
{
    const auto t0 = std::chrono::steady_clock::now();
    f(data().data(), DATA_LEN, piece, digest);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each iteration hashes the data with both, alternating which goes first.
void BM_Md5VsOpenSSL(benchmark::State &state)
{
    const size_t piece = state.range(0) == 0 ? DATA_LEN : static_cast<size_t>(state.range(0));
    double t_ours = 0, t_ssl = 0;
    uint8_t a[16], b[16];
    bool ours_first = true;
    for (auto _ : state) {
        if (ours_first) {
            t_ours += seconds(ours, piece, a);
            t_ssl += seconds(openssl, piece, b);
        } else {
            t_ssl += seconds(openssl, piece, b);
            t_ours += seconds(ours, piece, a);
        }
        ours_first = !ours_first;
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        // Compared outside both timed calls, so the check adds nothing to either total.
        if (memcmp(a, b, 16) != 0)
            state.SkipWithError("digests differ");
    }
    const double mib = static_cast<double>(DATA_LEN) / (1 << 20) * static_cast<double>(state.iterations());
    state.counters["ours_MiB_s"] = mib / t_ours;
    state.counters["openssl_MiB_s"] = mib / t_ssl;
    // Both sides hash the same bytes, so the speed ratio reduces to inverse times: 0.125 s for
    // ours against 0.1 s gives 0.8.
    state.counters["ratio"] = t_ssl / t_ours;
}
// The minimum time covers both hashes together, since each iteration runs the pair.
BENCHMARK(BM_Md5VsOpenSSL)->Arg(0)->Arg(4096)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
