// The resamplers the voice path could use between 48 kHz and 16 kHz, side by
// side: speexdsp's at its qualities 0 to 5 and soxr's quick, low and medium
// recipes, each driven as the library drives it (fixed blocks of 960 frames
// at 48 kHz, 320 at 16 kHz, exactly one block out per block in). Per
// candidate and direction:
//   flatness   gain of tones 100 Hz to 7 kHz, highest minus lowest (dB), and
//              the lowest against unity
//   alias      48 -> 16 kHz: the worst output of a tone of 9 to 24 kHz (which
//              folds onto 0 to 7 kHz), against the tone (dB)
//   image      16 -> 48 kHz: the worst of what comes out besides a tone of
//              100 Hz to 7 kHz, against the tone (dB)
//   latency    group delay at 1 kHz in the fixed-block pipeline (ms), with
//              the cushion that soxr's chunked output needs to fill every block
//   cost       microseconds per 20 ms block of the library's set: 4
//              microphones and 2 references down, 1 channel up
// soxr's low and medium recipes also with 256-point transforms, its
// smallest, which shortens the chunks it delivers.
//   bench_resampler [--quick]
#include <soxr.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kHighRate = 48000;
constexpr int kLowRate = 16000;
constexpr int kHighBlock = 960;
constexpr int kLowBlock = 320;
constexpr double kAmplitude = 16000.0;

struct Candidate {
    std::string name;
    bool soxr;
    int level;  // speexdsp's quality, or soxr's recipe
    unsigned dft_log2 = 0;  // soxr's smallest DFT, when not its default
};

// One stream of fixed blocks: in_block frames in, out_block frames out.
class Stream {
public:
    Stream(const Candidate &c, int channels, int in_rate, int out_rate, int in_block, int out_block, int cushion)
        : m_channels(channels), m_inBlock(in_block), m_outBlock(out_block)
    {
        if (c.soxr) {
            soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
            io.flags = SOXR_NO_DITHER;
            soxr_quality_spec_t q = soxr_quality_spec(static_cast<unsigned long>(c.level), 0);
            soxr_error_t err = nullptr;
            soxr_runtime_spec_t rt = soxr_runtime_spec(1);
            if (c.dft_log2) {
                rt.log2_min_dft_size = c.dft_log2;
                rt.log2_large_dft_size = std::max(c.dft_log2, rt.log2_large_dft_size);
            }
            m_soxr = soxr_create(in_rate, out_rate, static_cast<unsigned>(channels), &err, &io, &q, &rt);
            m_chunk.resize(static_cast<size_t>(out_block) * channels * 4);
            m_fifo.assign(static_cast<size_t>(cushion) * channels, 0);
        } else {
            int err = 0;
            m_speex = speex_resampler_init(static_cast<spx_uint32_t>(channels), static_cast<spx_uint32_t>(in_rate),
                                           static_cast<spx_uint32_t>(out_rate), c.level, &err);
        }
    }
    ~Stream()
    {
        if (m_soxr)
            soxr_delete(m_soxr);
        if (m_speex)
            speex_resampler_destroy(m_speex);
    }
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    // One block; returns how many frames were missing (filled with zeros).
    int run(const int16_t *in, int16_t *out)
    {
        if (m_speex) {
            auto in_len = static_cast<spx_uint32_t>(m_inBlock);
            auto out_len = static_cast<spx_uint32_t>(m_outBlock);
            speex_resampler_process_interleaved_int(m_speex, in, &in_len, out, &out_len);
            const int missing = m_outBlock - static_cast<int>(out_len);
            std::memset(out + out_len * m_channels, 0, sizeof(int16_t) * missing * m_channels);
            return missing;
        }
        size_t done_in = 0;
        size_t done_out = 0;
        soxr_process(m_soxr, in, static_cast<size_t>(m_inBlock), &done_in, m_chunk.data(),
                     m_chunk.size() / m_channels, &done_out);
        m_fifo.insert(m_fifo.end(), m_chunk.begin(), m_chunk.begin() + static_cast<long>(done_out) * m_channels);
        const size_t want = static_cast<size_t>(m_outBlock) * m_channels;
        const size_t have = std::min(want, m_fifo.size());
        std::copy(m_fifo.begin(), m_fifo.begin() + static_cast<long>(have), out);
        std::fill(out + have, out + want, 0);
        m_fifo.erase(m_fifo.begin(), m_fifo.begin() + static_cast<long>(have));
        return static_cast<int>((want - have) / m_channels);
    }

private:
    int m_channels;
    int m_inBlock;
    int m_outBlock;
    SpeexResamplerState *m_speex = nullptr;
    soxr_t m_soxr = nullptr;
    std::vector<int16_t> m_chunk;
    std::deque<int16_t> m_fifo;
};

struct Direction {
    int in_rate, out_rate, in_block, out_block;
};
constexpr Direction kDown{kHighRate, kLowRate, kHighBlock, kLowBlock};
constexpr Direction kUp{kLowRate, kHighRate, kLowBlock, kHighBlock};

// Frames soxr's chunked output must have in hand before the first block so
// that every later block is full (0 for speexdsp, which always fills it).
int cushion_needed(const Candidate &c, const Direction &d)
{
    if (!c.soxr)
        return 0;
    std::vector<int16_t> in(d.in_block), out(d.out_block);
    long deficit = 0;
    Stream t(c, 1, d.in_rate, d.out_rate, d.in_block, d.out_block, 0);
    long total_missing = 0;
    for (int b = 0; b < 200; ++b) {
        total_missing += t.run(in.data(), out.data());
        deficit = std::max(deficit, total_missing);
    }
    return static_cast<int>(deficit);
}

// A tone through the stream; the output after the first 0.2 s.
std::vector<double> tone_through(const Candidate &c, const Direction &d, int cushion, double f, double seconds)
{
    Stream s(c, 1, d.in_rate, d.out_rate, d.in_block, d.out_block, cushion);
    const int blocks = static_cast<int>(seconds * d.in_rate / d.in_block);
    std::vector<int16_t> in(d.in_block), out(d.out_block);
    std::vector<double> y;
    long n = 0;
    for (int b = 0; b < blocks; ++b) {
        for (int i = 0; i < d.in_block; ++i, ++n)
            in[i] = static_cast<int16_t>(std::lrint(kAmplitude * std::sin(2.0 * kPi * f * n / d.in_rate)));
        s.run(in.data(), out.data());
        y.insert(y.end(), out.begin(), out.end());
    }
    y.erase(y.begin(), y.begin() + static_cast<long>(0.2 * d.out_rate));
    return y;
}

struct Fit {
    double amplitude;
    double phase;     // of the output against the input's sine, radians
    double residual;  // power besides the tone
};

// Least squares sine and cosine at f, the output's time origin shifted by the
// 0.2 s dropped from it.
Fit fit(const std::vector<double> &y, double f, int rate)
{
    const long skip = static_cast<long>(0.2 * rate);
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0, yy = 0;
    for (size_t i = 0; i < y.size(); ++i) {
        const double w = 2.0 * kPi * f * static_cast<double>(skip + static_cast<long>(i)) / rate;
        const double s = std::sin(w), c = std::cos(w);
        ss += s * s, cc += c * c, sc += s * c, ys += y[i] * s, yc += y[i] * c, yy += y[i] * y[i];
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;
    const double n = static_cast<double>(y.size());
    Fit r{};
    r.amplitude = std::hypot(a, b);
    r.phase = std::atan2(b, a);
    r.residual = std::max(yy - (a * ys + b * yc), 0.0) / n;
    return r;
}

double db(double x) { return 10.0 * std::log10(std::max(x, 1e-30)); }

struct Row {
    double flat_pp, flat_min, unwanted, latency_ms;
    int cushion;
};

Row measure(const Candidate &c, const Direction &d, double step_hz)
{
    Row r{};
    r.cushion = cushion_needed(c, d);
    double lo = 1e9, hi = -1e9;
    const double tone_power = kAmplitude * kAmplitude / 2.0;
    double worst = -1e9;
    for (double f = 100.0; f <= 7000.0; f += step_hz) {
        const std::vector<double> y = tone_through(c, d, r.cushion, f, 0.6);
        const Fit t = fit(y, f, d.out_rate);
        const double g = 20.0 * std::log10(t.amplitude / kAmplitude);
        lo = std::min(lo, g), hi = std::max(hi, g);
        if (d.out_rate > d.in_rate)
            worst = std::max(worst, db(t.residual / tone_power));
    }
    if (d.out_rate < d.in_rate) {
        for (double f = 9000.0; f < 24000.0; f += step_hz) {
            const std::vector<double> y = tone_through(c, d, r.cushion, f, 0.6);
            double p = 0;
            for (double v : y)
                p += v * v;
            worst = std::max(worst, db(p / static_cast<double>(y.size()) / tone_power));
        }
    }
    r.flat_pp = hi - lo;
    r.flat_min = lo;
    r.unwanted = worst;
    // Group delay from the phase of two tones 20 Hz apart (unambiguous to 50 ms).
    const double f1 = 1000.0, f2 = 1020.0;
    const Fit a = fit(tone_through(c, d, r.cushion, f1, 0.6), f1, d.out_rate);
    const Fit b = fit(tone_through(c, d, r.cushion, f2, 0.6), f2, d.out_rate);
    double dphi = a.phase - b.phase;
    while (dphi < 0)
        dphi += 2.0 * kPi;
    r.latency_ms = 1000.0 * dphi / (2.0 * kPi * (f2 - f1));
    return r;
}

// Microseconds per block of the library's set of streams.
double cost_us(const Candidate &c, int blocks)
{
    const int cd = cushion_needed(c, kDown), cu = cushion_needed(c, kUp);
    Stream mics(c, 4, kHighRate, kLowRate, kHighBlock, kLowBlock, cd);
    Stream refs(c, 2, kHighRate, kLowRate, kHighBlock, kLowBlock, cd);
    Stream up(c, 1, kLowRate, kHighRate, kLowBlock, kHighBlock, cu);
    std::mt19937 rng(7);
    std::normal_distribution<double> g(0.0, 3000.0);
    std::vector<int16_t> in_m(kHighBlock * 4), in_r(kHighBlock * 2), in_u(kLowBlock);
    for (int16_t &v : in_m)
        v = static_cast<int16_t>(std::lrint(g(rng)));
    for (int16_t &v : in_r)
        v = static_cast<int16_t>(std::lrint(g(rng)));
    for (int16_t &v : in_u)
        v = static_cast<int16_t>(std::lrint(g(rng)));
    std::vector<int16_t> out_m(kLowBlock * 4), out_r(kLowBlock * 2), out_u(kHighBlock);
    const auto t0 = std::chrono::steady_clock::now();
    for (int b = 0; b < blocks; ++b) {
        mics.run(in_m.data(), out_m.data());
        refs.run(in_r.data(), out_r.data());
        up.run(in_u.data(), out_u.data());
    }
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::micro>(t1 - t0).count() / blocks;
}

}  // namespace

int main(int argc, char **argv)
{
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const double step = quick ? 500.0 : 100.0;
    const std::vector<Candidate> candidates = {
        {"speexdsp 0", false, 0}, {"speexdsp 1", false, 1}, {"speexdsp 2", false, 2},
        {"speexdsp 3", false, 3}, {"speexdsp 4", false, 4}, {"speexdsp 5", false, 5},
        {"soxr quick", true, SOXR_QQ}, {"soxr low", true, SOXR_LQ}, {"soxr medium", true, SOXR_MQ},
        {"soxr low, 256-point DFT", true, SOXR_LQ, 8}, {"soxr medium, 256-point DFT", true, SOXR_MQ, 8},
    };
    std::printf("| resampler | 48->16 flatness to 7 kHz: range / lowest (dB) | alias onto 0-7 kHz (dB) | latency (ms) "
                "| 16->48 flatness (dB) | images (dB) | latency (ms) | cost (us per block) |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const Candidate &c : candidates) {
        const Row down = measure(c, kDown, step);
        const Row up = measure(c, kUp, step);
        std::printf("| %s | %.2f / %.2f | %.1f | %.2f | %.2f / %.2f | %.1f | %.2f | %.1f |\n", c.name.c_str(),
                    down.flat_pp, down.flat_min, down.unwanted, down.latency_ms, up.flat_pp, up.flat_min,
                    up.unwanted, up.latency_ms, cost_us(c, quick ? 500 : 5000));
        std::fflush(stdout);
    }
    return 0;
}
