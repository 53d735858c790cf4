// The resamplers the voice path could use between 48 kHz and 16 kHz, side by
// side: the library's own polyphase converters (qv_polyphase.h: minimum
// phase as the library runs them, and the same filters at linear phase),
// speexdsp's at its qualities 0 to 5 and soxr's quick, low and medium
// recipes, each driven as the library drives it (fixed blocks of 960 frames
// at 48 kHz, 320 at 16 kHz, exactly one block out per block in), in floats
// both ways so that the figures are the filters' own and not those of a
// rounding to 16 bits (its noise is 101 dB below full scale). Per candidate
// and direction:
//   flatness   gain of tones from 100 Hz to 4 kHz and to 7 kHz, highest minus
//              lowest (dB)
//   alias      48 -> 16 kHz: the worst output of a tone of 9 to 24 kHz (which
//              folds onto 0 to 7 kHz), against the tone (dB); and of 8.5 to
//              9 kHz, which folds onto the direction finder's top band, 7 to
//              7.5 kHz
//   image      16 -> 48 kHz: the worst of what comes out besides a tone of
//              100 Hz to 7 kHz, against the tone (dB)
//   latency    group delay at 1 kHz and at 7 kHz in the fixed-block pipeline
//              (ms; a minimum-phase filter delays the top of the band more),
//              with the cushion that soxr's chunked output needs to fill every
//              block
//   both ways  48 -> 16 -> 48 kHz, the voice's way: flatness as above
//   cost       microseconds per 20 ms block of the library's set: 4
//              microphones and 2 references down, 1 channel up
// soxr's low and medium recipes also with 256-point transforms, its
// smallest, which shortens the chunks it delivers.
// --design measures one design of ours alone (the library's: 44 taps a phase
// down, 48 up, both weighed 1000).
//   bench_resampler [--quick] [--design DOWN_TAPS DOWN_WEIGHT UP_TAPS UP_WEIGHT]
#include <soxr.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "algo/qv_polyphase.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kHighRate = 48000;
constexpr int kLowRate = 16000;
constexpr int kHighBlock = 960;
constexpr int kLowBlock = 320;
constexpr double kAmplitude = 16000.0;

enum class Kind { Speexdsp, Soxr, Ours };

// Our converters' filters: taps a phase and stop-band weight each way.
struct Design {
    int down_taps, up_taps;
    double down_weight, up_weight;
    bool minimum_phase;
};

struct Candidate {
    std::string name;
    Kind kind;
    int level;  // speexdsp's quality, or soxr's recipe
    unsigned dft_log2 = 0;  // soxr's smallest DFT, when not its default
    Design design{};
    int up_level = -1;  // speexdsp's quality up, when not the same
};

constexpr int kFactor = kHighRate / kLowRate;

// The filter of one direction, as the library designs it or at linear phase.
std::vector<double> our_taps(const Design &d, bool down)
{
    const int per_phase = down ? d.down_taps : d.up_taps;
    const double weight = down ? d.down_weight : d.up_weight;
    std::vector<double> taps(static_cast<size_t>(per_phase) * kFactor, 0.0);
    const int ok = d.minimum_phase
                       ? qv::design_rate_filter(kFactor, per_phase, weight, taps.data())
                       : qv::design_lowpass(qv::rate_target(kFactor, per_phase * kFactor - 1, weight), taps.data());
    if (ok != 0) {
        std::fprintf(stderr, "bench_resampler: the design of %d taps a phase failed\n", per_phase);
        std::exit(1);
    }
    return taps;
}

// One stream of fixed blocks: in_block frames in, out_block frames out.
class Stream {
public:
    Stream(const Candidate &c, int channels, int in_rate, int out_rate, int in_block, int out_block, int cushion)
        : m_channels(channels), m_inBlock(in_block), m_outBlock(out_block)
    {
        if (c.kind == Kind::Ours) {
            m_ours = true;
            const bool down = in_rate > out_rate;
            const std::vector<double> taps = our_taps(c.design, down);
            const int n = static_cast<int>(taps.size());
            const int ok = down ? m_down.init(channels, kFactor, in_block, taps.data(), n)
                                : m_up.init(kFactor, in_block, taps.data(), n / kFactor);
            if (ok != 0 || (!down && channels != 1)) {
                std::fprintf(stderr, "bench_resampler: our converter refused the layout\n");
                std::exit(1);
            }
        } else if (c.kind == Kind::Soxr) {
            soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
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
    int run(const float *in, float *out)
    {
        if (m_ours) {
            const bool down = m_inBlock > m_outBlock;
            std::copy(in, in + m_inBlock * m_channels, down ? m_down.input() : m_up.input());
            if (down)
                m_down.process(out);
            else
                m_up.process(out);
            return 0;
        }
        if (m_speex) {
            auto in_len = static_cast<spx_uint32_t>(m_inBlock);
            auto out_len = static_cast<spx_uint32_t>(m_outBlock);
            speex_resampler_process_interleaved_float(m_speex, in, &in_len, out, &out_len);
            const int missing = m_outBlock - static_cast<int>(out_len);
            std::fill(out + out_len * m_channels, out + m_outBlock * m_channels, 0.0f);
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
    bool m_ours = false;
    qv::Decimator m_down;
    qv::Interpolator m_up;
    std::vector<float> m_chunk;
    std::deque<float> m_fifo;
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
    if (c.kind != Kind::Soxr)
        return 0;
    std::vector<float> in(d.in_block), out(d.out_block);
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
    std::vector<float> in(d.in_block), out(d.out_block);
    std::vector<double> y;
    long n = 0;
    for (int b = 0; b < blocks; ++b) {
        for (int i = 0; i < d.in_block; ++i, ++n)
            in[i] = static_cast<float>(kAmplitude * std::sin(2.0 * kPi * f * n / d.in_rate));
        s.run(in.data(), out.data());
        y.insert(y.end(), out.begin(), out.end());
    }
    y.erase(y.begin(), y.begin() + static_cast<long>(0.2 * d.out_rate));
    return y;
}

// A tone down to 16 kHz and up again (the way of the voice); the output after
// the first 0.2 s.
std::vector<double> round_trip(const Candidate &c, double f, double seconds)
{
    Candidate up = c;
    if (c.up_level >= 0)
        up.level = c.up_level;
    Stream down_s(c, 1, kHighRate, kLowRate, kHighBlock, kLowBlock, cushion_needed(c, kDown));
    Stream up_s(up, 1, kLowRate, kHighRate, kLowBlock, kHighBlock, cushion_needed(up, kUp));
    const int blocks = static_cast<int>(seconds * kHighRate / kHighBlock);
    std::vector<float> in(kHighBlock), mid(kLowBlock), out(kHighBlock);
    std::vector<double> y;
    long n = 0;
    for (int b = 0; b < blocks; ++b) {
        for (int i = 0; i < kHighBlock; ++i, ++n)
            in[i] = static_cast<float>(kAmplitude * std::sin(2.0 * kPi * f * n / kHighRate));
        down_s.run(in.data(), mid.data());
        up_s.run(mid.data(), out.data());
        y.insert(y.end(), out.begin(), out.end());
    }
    y.erase(y.begin(), y.begin() + static_cast<long>(0.2 * kHighRate));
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
    double flat_core, flat_pp, unwanted, latency_ms, latency_top_ms;
    double top_alias;  // 48 -> 16 kHz: tones of 8.5 to 9 kHz, onto 7 to 7.5 kHz
    int cushion;
};

// Group delay from the phase of two tones 20 Hz apart (unambiguous to 50 ms).
double group_delay_ms(const Candidate &c, const Direction &d, int cushion, double f1)
{
    const double f2 = f1 + 20.0;
    const Fit a = fit(tone_through(c, d, cushion, f1, 0.6), f1, d.out_rate);
    const Fit b = fit(tone_through(c, d, cushion, f2, 0.6), f2, d.out_rate);
    double dphi = a.phase - b.phase;
    while (dphi < 0)
        dphi += 2.0 * kPi;
    return 1000.0 * dphi / (2.0 * kPi * (f2 - f1));
}

// The range of gains (dB) to 4 kHz and to 7 kHz, from the gains of tones
// 100 Hz apart from 100 Hz on.
struct Flatness {
    double lo4 = 1e9, hi4 = -1e9, lo7 = 1e9, hi7 = -1e9;
    void add(double f, double g)
    {
        if (f <= 4000.0)
            lo4 = std::min(lo4, g), hi4 = std::max(hi4, g);
        lo7 = std::min(lo7, g), hi7 = std::max(hi7, g);
    }
};

// Down and up.
Flatness round_trip_flatness(const Candidate &c, double step_hz)
{
    Flatness fl;
    for (double f = 100.0; f <= 7000.0; f += step_hz) {
        const Fit t = fit(round_trip(c, f, 0.6), f, kHighRate);
        fl.add(f, 20.0 * std::log10(t.amplitude / kAmplitude));
    }
    return fl;
}

Row measure_one(const Candidate &c, const Direction &d, double step_hz)
{
    Row r{};
    r.cushion = cushion_needed(c, d);
    Flatness fl;
    const double tone_power = kAmplitude * kAmplitude / 2.0;
    double worst = -1e9;
    for (double f = 100.0; f <= 7000.0; f += step_hz) {
        const std::vector<double> y = tone_through(c, d, r.cushion, f, 0.6);
        const Fit t = fit(y, f, d.out_rate);
        fl.add(f, 20.0 * std::log10(t.amplitude / kAmplitude));
        if (d.out_rate > d.in_rate)
            worst = std::max(worst, db(t.residual / tone_power));
    }
    auto alias = [&](double f) {
        const std::vector<double> y = tone_through(c, d, r.cushion, f, 0.6);
        double p = 0;
        for (double v : y)
            p += v * v;
        return db(p / static_cast<double>(y.size()) / tone_power);
    };
    r.top_alias = -1e9;
    if (d.out_rate < d.in_rate) {
        for (double f = 9000.0; f < 24000.0; f += step_hz)
            worst = std::max(worst, alias(f));
        for (double f = 8500.0; f <= 9000.0; f += 50.0)
            r.top_alias = std::max(r.top_alias, alias(f));
    }
    r.flat_core = fl.hi4 - fl.lo4;
    r.flat_pp = fl.hi7 - fl.lo7;
    r.unwanted = worst;
    r.latency_ms = group_delay_ms(c, d, r.cushion, 1000.0);
    r.latency_top_ms = group_delay_ms(c, d, r.cushion, 6980.0);
    return r;
}

// One direction; the way up at the candidate's quality up.
Row measure(const Candidate &c, const Direction &d, double step_hz)
{
    Candidate cd = c;
    if (d.out_rate > d.in_rate && c.up_level >= 0)
        cd.level = c.up_level;
    return measure_one(cd, d, step_hz);
}

// Microseconds per block of the library's set of streams.
double cost_us(const Candidate &c, int blocks)
{
    const int cd = cushion_needed(c, kDown), cu = cushion_needed(c, kUp);
    Stream mics(c, 4, kHighRate, kLowRate, kHighBlock, kLowBlock, cd);
    Stream refs(c, 2, kHighRate, kLowRate, kHighBlock, kLowBlock, cd);
    Candidate cup = c;
    if (c.up_level >= 0)
        cup.level = c.up_level;
    Stream up(cup, 1, kLowRate, kHighRate, kLowBlock, kHighBlock, cu);
    std::mt19937 rng(7);
    std::normal_distribution<double> g(0.0, 3000.0);
    std::vector<float> in_m(kHighBlock * 4), in_r(kHighBlock * 2), in_u(kLowBlock);
    for (float &v : in_m)
        v = static_cast<float>(std::lrint(g(rng)));
    for (float &v : in_r)
        v = static_cast<float>(std::lrint(g(rng)));
    for (float &v : in_u)
        v = static_cast<float>(std::lrint(g(rng)));
    std::vector<float> out_m(kLowBlock * 4), out_r(kLowBlock * 2), out_u(kHighBlock);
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
    bool quick = false;
    Design library{44, 48, 1000.0, 1000.0, true};
    bool ours_only = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (std::strcmp(argv[i], "--design") == 0 && i + 4 < argc) {
            library = {std::atoi(argv[i + 1]), std::atoi(argv[i + 3]), std::atof(argv[i + 2]), std::atof(argv[i + 4]),
                       true};
            ours_only = true;
            i += 4;
        } else {
            std::fprintf(stderr, "usage: bench_resampler [--quick] [--design DOWN_TAPS DOWN_WEIGHT UP_TAPS UP_WEIGHT]\n");
            return 2;
        }
    }
    const double step = quick ? 500.0 : 100.0;
    Design linear = library;
    linear.minimum_phase = false;
    char name[160];
    std::snprintf(name, sizeof name, "ours: %d taps a phase down, %d up, stop band weighed %g / %g; minimum phase",
                  library.down_taps, library.up_taps, library.down_weight, library.up_weight);
    std::vector<Candidate> candidates = {
        {name, Kind::Ours, 0, 0, library},
        {"ours, the same filters at linear phase", Kind::Ours, 0, 0, linear},
    };
    if (ours_only)
        candidates.resize(1);
    const std::vector<Candidate> others = {
        {"speexdsp 5 down, 4 up (the library's before)", Kind::Speexdsp, 5, 0, {}, 4},
        {"speexdsp 0", Kind::Speexdsp, 0}, {"speexdsp 1", Kind::Speexdsp, 1}, {"speexdsp 2", Kind::Speexdsp, 2},
        {"speexdsp 3", Kind::Speexdsp, 3}, {"speexdsp 4", Kind::Speexdsp, 4}, {"speexdsp 5", Kind::Speexdsp, 5},
        {"soxr quick", Kind::Soxr, SOXR_QQ}, {"soxr low", Kind::Soxr, SOXR_LQ}, {"soxr medium", Kind::Soxr, SOXR_MQ},
        {"soxr low, 256-point DFT", Kind::Soxr, SOXR_LQ, 8},
        {"soxr medium, 256-point DFT", Kind::Soxr, SOXR_MQ, 8},
    };
    if (!ours_only)
        candidates.insert(candidates.end(), others.begin(), others.end());
    std::printf("| resampler | 48->16 flatness to 4 / 7 kHz (dB) | alias onto 0-7 / 7-7.5 kHz (dB) "
                "| latency at 1 / 7 kHz (ms) | 16->48 flatness to 4 / 7 kHz (dB) | images (dB) "
                "| latency at 1 / 7 kHz (ms) | 48->16->48 flatness to 4 / 7 kHz (dB) | cost (us per block) |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    for (const Candidate &c : candidates) {
        const Row down = measure(c, kDown, step);
        const Row up = measure(c, kUp, step);
        const Flatness both = round_trip_flatness(c, step);
        std::printf("| %s | %.3f / %.2f | %.1f / %.1f | %.2f / %.2f | %.3f / %.2f | %.1f | %.2f / %.2f "
                    "| %.3f / %.2f | %.1f |\n",
                    c.name.c_str(), down.flat_core, down.flat_pp, down.unwanted, down.top_alias, down.latency_ms,
                    down.latency_top_ms, up.flat_core, up.flat_pp, up.unwanted, up.latency_ms, up.latency_top_ms,
                    both.hi4 - both.lo4, both.hi7 - both.lo7, cost_us(c, quick ? 500 : 5000));
        std::fflush(stdout);
    }
    return 0;
}
