// The voice path over a table of simulated shoebox rooms: one markdown
// table, our library (our Kalman canceller and its suppressor) side by side
// with speexdsp's canceller and suppressor in its place, the comparison one
// (webrtc's, where its package is there) and microphone 0 as it comes in,
// every figure measured against the true components. Every room has the
// microphones' own noise (-70 dBFS, a row at -60) and a mildly non-linear
// loudspeaker; the figures are those of the output a listener hears: the
// echo left against the background beside it, the background itself in
// every state, the near end in double talk, the noise between words.
//   bench_algo_quality [--48k] [--nr] [--only TEXT] [--md FILE]   (default FILE: build/quality.md)
// --nr adds the noise reduction's comparisons: speexdsp's preprocessor and
// webrtc's noise suppressor, each after the delay-and-sum beam.
//   bench_algo_quality --write-input FILE [SECONDS]
// --only keeps the columns whose name holds TEXT (and microphone 0).
// --write-input writes the library's input for a synthetic meeting scene (far
// end, double talk, a talker, fan noise; 10 s by default) as the library's
// recorder writes it: a 48 kHz WAV of 2 references, 4 microphones and the
// auxiliary channel (bench/board-cost counts instructions on it).
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/support/algo_scene.h"

namespace {

using namespace kt800test;

const AecParam kDefaults{0, 5, 3, 32, 35, 40, 3};
const AecParam kNoNR{0, 0, 0, 32, 35, 40, 3};
constexpr int kRate = 48000;
constexpr size_t kAreaSamples = 6720;
constexpr double kSpeakerDeg = 90.0;  // the loudspeaker, 6 cm in front of the array centre

struct Engine {
    const char *name;
    std::string cfg;         // "" for microphone 0 unprocessed
    std::string linear_cfg;  // the same without any suppression
    int lag = 0;             // the output's delay behind microphone 0, samples
    bool mic() const { return cfg.empty(); }
};

std::vector<std::string> g_cfg_files;  // removed at the end

std::string write_cfg(const std::string &name, const std::string &text)
{
    // Per process: runs at the same time must not read each other's files
    // half written.
    const std::string path = "/tmp/kt800_bench_" + std::to_string(getpid()) + "_" + name + ".cfg";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the path reaches a caller that opens it.
    std::ofstream(path) << text;
    // Recorded for every engine written, including those that --only drops afterwards, so that the
    // clean-up in main finds them all.
    g_cfg_files.push_back(path);
    return path;
}

// Microphone 0 as the "output" of doing nothing, in the band the library's
// output carries (to 7.5 kHz, gone at 8), so that noise above it counts for
// neither.
Processed mic0(const Signals &sig)
{
    Processed p;
    p.voice.resize(static_cast<size_t>(sig.blocks) * kSceneBlock);
    for (int b = 0; b < sig.blocks; ++b)
        for (int n = 0; n < kSceneBlock; ++n)
            p.voice[static_cast<size_t>(b) * kSceneBlock + static_cast<size_t>(n)] =
                sig.areas[static_cast<size_t>(b) * kAreaSamples + 1920 + 4 * static_cast<size_t>(n)];
    p.voice = band_limited(p.voice, kVoiceHighHz);
    return p;
}

Processed run(const Engine &e, const Signals &sig, bool linear = false, const AecParam &param = kDefaults)
{
    if (e.mic())
        return mic0(sig);
    return process(sig, (linear ? e.linear_cfg : e.cfg).c_str(), param);
}

// A scene and the same with the far end's sign flipped.
struct Pair {
    Signals plus, minus;
};
Pair render_pair(Scene s)
{
    Pair p;
    p.plus = render(s);
    s.far_inverted = true;
    p.minus = render(s);
    return p;
}

// What an engine makes of a pair: the output as heard, and its echo and the
// rest apart.
struct Heard {
    Processed out;
    EchoSplit split;
};
Heard hear(const Engine &e, const Pair &p, bool linear = false)
{
    Heard h;
    h.out = run(e, p.plus, linear, linear ? kNoNR : kDefaults);
    h.split = split_echo(h.out, run(e, p.minus, linear, linear ? kNoNR : kDefaults));
    return h;
}

// Every engine's linear canceller and whole path on a pair.
struct Hearings {
    std::vector<Heard> lin, whole;
};
Hearings hear_all(const std::vector<Engine> &engines, const Pair &p)
{
    Hearings h;
    for (const Engine &e : engines) {
        h.lin.push_back(hear(e, p, true));
        h.whole.push_back(hear(e, p));
    }
    return h;
}

// A line of the table. cells holds one entry per engine, in the order of the engines vector,
// because the header is written from that vector and the cells are matched to it by position
// alone.
struct Row {
    std::string metric, scene, target;
    std::vector<std::string> cells;
};

// The format must take exactly one double. Counts are passed as doubles too, hence the "%.0f" used
// for them. Text beyond 63 characters would be cut off.
std::string fmt(const char *f, double v)
{
    char buf[64];
    snprintf(buf, sizeof buf, f, v);
    return buf;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double sum_over(const std::vector<double> &p, const std::vector<bool> &sel)
{
    double s = 0.0;
    for (size_t w = 0; w < std::min(p.size(), sel.size()); ++w)
        if (sel[w])
            s += p[w];
    return s;
}

int count(const std::vector<bool> &a, const std::vector<bool> &b)
{
    int n = 0;
    for (size_t w = 0; w < std::min(a.size(), b.size()); ++w)
        n += a[w] && b[w];
    return n;
}

// The windows of [t0, t1) in which the far end is heard at microphone 0
// (the echo at least a tenth of its mean there: not the tail of a word).
std::vector<bool> far_windows(const Signals &sig, double t0, double t1)
{
    const std::vector<double> p = window_power(sig.echo0);
    std::vector<bool> sel = windows_in({{t0, t1}}, p.size());
    const double mean = power(sig.echo0, t0, t1);
    for (size_t w = 0; w < p.size(); ++w)
        sel[w] = sel[w] && p[w] >= 0.1 * mean;
    return sel;
}

// ERLE over [t0, t1): the echo at microphone 0 over the echo left in the
// output; not a figure where the output was digital silence.
std::string erle(const Signals &sig, const Heard &h, int lag, double t0, double t1)
{
    const std::vector<bool> span = windows_in({{t0, t1}}, window_power(sig.echo0).size());
    const int silent = count(span, silent_windows(h.out.voice, lag));
    if (silent > 0)
        return "gated (" + fmt("%.0f", silent) + " of " + fmt("%.0f", count(span, span)) + " windows silent)";
    return fmt("%.1f", db(sum_over(window_power(sig.echo0), span) /
                          std::max(sum_over(window_power(h.split.echo, lag), span), 1e-9)));
}

// The share of far-end windows of [t0, t1) in which the echo left is below
// the background beside it (a silent window is not), and the median of the
// one over the other.
std::string below_background(const Signals &sig, const Heard &h, int lag, double t0, double t1)
{
    const std::vector<bool> far = far_windows(sig, t0, t1), silent = silent_windows(h.out.voice, lag);
    const std::vector<double> pe = window_power(h.split.echo, lag), pr = window_power(h.split.rest, lag);
    int below = 0, n = 0, gated = 0;
    std::vector<double> ratio;
    for (size_t w = 0; w < std::min({far.size(), pe.size(), silent.size()}); ++w) {
        if (!far[w])
            continue;
        ++n;
        gated += silent[w];
        below += !silent[w] && pe[w] < pr[w];
        ratio.push_back(db(std::max(pe[w], 1e-9) / std::max(pr[w], 1e-9)));
    }
    return fmt("%.0f", 100.0 * below / std::max(n, 1)) + " / " + fmt("%+.1f", median(ratio)) +
           (gated ? " (" + fmt("%.0f", gated) + " silent)" : "");
}

// Seconds from t_start until the echo left is level_db below the echo at
// microphone 0 in three far-end windows running; level NAN: 90 % of its
// steady state in dB (the mean of the last 30 % of the far-end windows).
// "gated" where one of the three was digital silence: an output that says
// nothing has taken no echo out.
std::string converge(const Signals &sig, const Heard &h, int lag, double t_start, double t_end, double level_db)
{
    const std::vector<bool> far = far_windows(sig, t_start, t_end), silent = silent_windows(h.out.voice, lag);
    const std::vector<double> pm = window_power(sig.echo0), pe = window_power(h.split.echo, lag);
    std::vector<double> down, when;
    std::vector<bool> quiet;
    for (size_t w = 0; w < std::min({far.size(), pe.size(), silent.size()}); ++w)
        if (far[w]) {
            down.push_back(db(pm[w] / std::max(pe[w], 1e-9)));
            when.push_back(static_cast<double>(w + 1) * kWindow / kRate - t_start);
            quiet.push_back(silent[w]);
        }
    if (down.size() < 10)
        return "-";
    const size_t i = first_settled(down, level_db);
    if (i < down.size())
        return quiet[i] || quiet[i + 1] || quiet[i + 2] ? std::string("gated") : fmt("%.1f", when[i]);
    return "> " + fmt("%.1f", t_end - t_start);
}

// The whole path's echo 20 dB down, the linear filter's, and the linear
// filter at 90 % of its steady state, from t0.
std::string convergence_cells(const Engine &e, const Signals &sig, const Heard &whole, const Heard &lin, double t0,
                              double t1)
{
    if (e.mic())
        return "-";
    return converge(sig, whole, e.lag, t0, t1, 20.0) + " / " + converge(sig, lin, e.lag, t0, t1, 20.0) + " / " +
           converge(sig, lin, e.lag, t0, t1, NAN);
}

std::string erle_cells(const Engine &e, const Signals &sig, const Heard &lin, const Heard &whole, double t0, double t1)
{
    return erle(sig, lin, e.lag, t0, t1) + " / " + erle(sig, whole, e.lag, t0, t1);
}

std::string reports_cell(const Engine &e, const Processed &out, double t0, double t1)
{
    if (e.mic())
        return "-";
    int named = 0;
    const int near = reports_near(out, kSpeakerDeg, t0, t1, &named);
    return fmt("%.0f", near) + " / " + fmt("%.0f", named);
}

// Of the level of each octave band in the selected windows, the median
// against its median in the quiet windows, "a / b / c / d / e" dB.
std::string band_cell(const std::vector<BandPower> &bands, const std::vector<bool> &sel,
                      const std::vector<bool> &quiet)
{
    std::string cell;
    for (int b = 0; b < kOctaves; ++b) {
        std::vector<double> in, ref;
        for (size_t w = 0; w < bands.size(); ++w) {
            const double v = db(std::max(bands[w][static_cast<size_t>(b)], 1e-9));
            if (w < sel.size() && sel[w])
                in.push_back(v);
            if (w < quiet.size() && quiet[w])
                ref.push_back(v);
        }
        cell += (b ? " / " : "") + (in.empty() ? std::string("-") : fmt("%+.1f", median(in) - median(ref)));
    }
    return cell;
}

// Adds the diffuse noise that puts the near end `snr` dB above it.
Signals with_noise(Scene s, const Signals &clean, NoiseType kind, double snr)
{
    // s is a copy, so the caller's scene keeps its own noise setting. The level is worked out from
    // `clean`, not from s, so a scene without talkers can be given the noise that belongs to
    // another scene's speech.
    s.noise = kind;
    s.noise_dbfs = noise_for_snr(clean, snr);
    return render(s);
}

// Accumulated direction figures over several scenes.
void accumulate(DirectionStats &all, const DirectionStats &d)
{
    all.blocks += d.blocks;
    all.named += d.named;
    all.within10 += d.within10;
    all.elsewhere += d.elsewhere;
    // The mean error is weighted by its number of named reports, so all.mae is a sum until the
    // reader divides it by all.named. Ten reports with a mean of 2 degrees and thirty with 4 give
    // 140 / 40 = 3.5, not 3.
    all.mae += d.mae * d.named;
    all.worst = std::max(all.worst, d.worst);
}

Scene far_scene(double rt60, double change = -1.0, double seconds = 8.0)
{
    Scene s;
    s.seconds = seconds;
    s.far_dbfs = -20.0;
    s.rt60 = rt60;
    s.path_change_s = change;
    return s;
}

// A meeting's worth of input: the far end from the start, a talker at 60
// degrees from 2 s on (double talk), fan noise and the microphones' own.
int write_input(const char *path, double seconds)
{
    Scene s;
    s.seconds = seconds;
    s.rt60 = 0.4;
    s.far_dbfs = -20.0;
    s.talkers.push_back({60.0, -30.0, 5, 2.0});
    s.noise_dbfs = -60.0;
    const Signals sig = render(s);
    SF_INFO info{};
    info.channels = 7;
    info.samplerate = kRate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path, SFM_WRITE, &info);
    if (f == nullptr) {
        fprintf(stderr, "bench_algo_quality: %s: %s\n", path, sf_strerror(nullptr));
        return 1;
    }
    std::vector<int16_t> frames(static_cast<size_t>(kSceneBlock) * 7);
    for (int b = 0; b < sig.blocks; ++b) {
        const int16_t *area = sig.areas.data() + static_cast<size_t>(b) * kAreaSamples;
        for (size_t n = 0; n < static_cast<size_t>(kSceneBlock); ++n) {
            int16_t *fr = frames.data() + 7 * n;
            fr[0] = area[2 * n];
            fr[1] = area[2 * n + 1];
            for (size_t m = 0; m < 4; ++m)
                fr[2 + m] = area[1920 + 4 * n + m];
            fr[6] = area[1920 + 3840 + n];
        }
        sf_writef_short(f, frames.data(), kSceneBlock);
    }
    sf_close(f);
    fprintf(stderr, "%d blocks written to %s\n", sig.blocks, path);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    bool with48 = false, with_nr = false;
    std::string md = "build/quality.md";
    const char *only = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--48k") == 0)
            with48 = true;
        else if (std::strcmp(argv[i], "--nr") == 0)
            with_nr = true;
        else if (std::strcmp(argv[i], "--md") == 0 && i + 1 < argc)
            md = argv[++i];
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            only = argv[++i];
        else if (std::strcmp(argv[i], "--write-input") == 0 && i + 1 < argc)
            return write_input(argv[i + 1], i + 2 < argc ? std::atof(argv[i + 2]) : 10.0);
    }
    const std::string lin = "aec = { echo_suppress_db = 0; echo_suppress_active_db = 0; residual_gate_db = 0; };\n";
    const std::string full = "processing = { rate = 48000; };\ndoa = { band_high_hz = 4000.0; };\n";
    std::vector<Engine> engines = {{"ours (Kalman AEC), 16 kHz", write_cfg("16k", ""), write_cfg("16k_lin", lin)}};
    if (with48)
        engines.push_back({"ours, 48 kHz", write_cfg("48k", full), write_cfg("48k_lin", full + lin)});
    // speexdsp's canceller in place of ours, its residual-echo estimate
    // feeding the preprocessor's suppressor.
    const std::string speex = "aec = { engine = \"speexdsp\"; };\n";
    engines.push_back({"speexdsp AEC, 16 kHz", write_cfg("speexdsp", speex),
                       write_cfg("speexdsp_lin", "aec = { engine = \"speexdsp\"; echo_suppress_db = 0; "
                                                 "echo_suppress_active_db = 0; residual_gate_db = 0; };\n")});
    if (with_nr) {
        // The noise reduction's comparisons, our canceller before them: the
        // former default (speexdsp's preprocessor after the delay-and-sum
        // beam) and webrtc's noise suppressor there.
        const std::string preprocessor = "nr = { engine = \"speexdsp\"; };\nbeam = { engine = \"delay-sum\"; };\n";
        engines.push_back({"speexdsp NR, delay-and-sum beam", write_cfg("speexdsp_nr", preprocessor),
                           write_cfg("speexdsp_nr_lin", preprocessor + lin)});
#ifdef QV_BENCH_WEBRTC
        const std::string webrtc_ns = "nr = { engine = \"webrtc\"; };\nbeam = { engine = \"delay-sum\"; };\n";
        engines.push_back({"webrtc NS, delay-and-sum beam", write_cfg("webrtc_ns", webrtc_ns),
                           write_cfg("webrtc_ns_lin", webrtc_ns + lin)});
#endif
    }
#ifdef QV_BENCH_WEBRTC
    // The comparison canceller in place of ours, the rest of the path the
    // same; its own suppression always acts, so "linear" includes it.
    const std::string webrtc = "aec = { engine = \"webrtc\"; };\n";
    engines.push_back({"webrtc AEC, 16 kHz", write_cfg("webrtc", webrtc),
                       write_cfg("webrtc_lin", "aec = { engine = \"webrtc\"; echo_suppress_db = 0; "
                                               "echo_suppress_active_db = 0; residual_gate_db = 0; };\n")});
#endif
    if (only)
        std::erase_if(engines, [&](const Engine &e) { return !std::strstr(e.name, only); });
    engines.push_back({"mic 0 unprocessed (to 8 kHz)", "", ""});
    std::vector<Row> rows;
    auto add = [&](const std::string &metric, const std::string &scene, const std::string &target,
                   const std::function<std::string(const Engine &)> &cell) {
        Row r{metric, scene, target, {}};
        for (const Engine &e : engines)
            r.cells.push_back(cell(e));
        rows.push_back(r);
        fprintf(stderr, "%s, %s done\n", metric.c_str(), scene.c_str());
    };
    // Rows whose cells come from one pass over the engines: cells[k] of
    // each, in the order of the engines.
    auto add_cells = [&](const std::string &metric, const std::string &scene, const std::string &target,
                         const std::vector<std::string> &cells) {
        rows.push_back({metric, scene, target, cells});
        fprintf(stderr, "%s, %s done\n", metric.c_str(), scene.c_str());
    };
    const std::string room = "6 x 5 x 3 m room; microphones' own noise -70 dBFS, loudspeaker clipping softly from 0 dBFS, "
                             "unless the scene says otherwise";
    const std::string kFarAlone = "far end alone at -20 dBFS, ";

    // The library's delay: where its output best matches microphone 0's
    // near end, a talker in front, every other figure's alignment.
    {
        Scene s;
        s.seconds = 4.0;
        s.rt60 = 0.0;
        s.talkers.push_back({90.0, -30.0, 3});
        const Signals sig = render(s);
        std::vector<std::string> cells;
        for (Engine &e : engines) {
            e.lag = e.mic() ? 0 : output_delay(sig, run(e, sig), 1.0, 4.0);
            cells.push_back(fmt("%.1f", 1000.0 * e.lag / kRate));
        }
        add_cells("the library's delay, by cross-correlation with microphone 0 (ms)", "plane wave from 90 deg", "<= 12",
                  cells);
    }

    // Echo: far end alone, steady state and cold start.
    struct Far {
        double rt, self_noise;
    };
    for (const Far &f : {Far{0.2, kSelfNoiseDbfs}, Far{0.3, kSelfNoiseDbfs}, Far{0.4, kSelfNoiseDbfs},
                         Far{0.6, kSelfNoiseDbfs}, Far{0.9, kSelfNoiseDbfs}, Far{0.6, -60.0}}) {
        Scene s = far_scene(f.rt);
        s.self_noise_dbfs = f.self_noise;
        const Pair p = render_pair(s);
        const std::string scene = kFarAlone + "RT60 " + fmt("%.1f", f.rt) + " s" +
                                  (f.self_noise != kSelfNoiseDbfs ? ", microphones' own noise " + fmt("%.0f", f.self_noise) + " dBFS" : "");
        const auto [lin, whole] = hear_all(engines, p);
        size_t i = 0;
        add("ERLE linear / with suppressor (dB)", scene,
            f.rt == 0.3 ? ">= 30 / >= 45" : f.rt == 0.6 && f.self_noise == kSelfNoiseDbfs ? ">= 20 / >= 35" : "",
            [&](const Engine &e) {
                const size_t k = i++;
                return erle_cells(e, p.plus, lin[k], whole[k], 4.0, 8.0);
            });
        i = 0;
        add("echo left below the background at the output: far-end windows after the first second (%) / median "
            "echo over background (dB)",
            scene, f.rt >= 0.3 ? ">= 95 / -" : "", [&](const Engine &e) {
                return below_background(p.plus, whole[i++], e.lag, 1.0, 8.0);
            });
        if (f.self_noise != kSelfNoiseDbfs)
            continue;
        i = 0;
        add("convergence from cold: echo 20 dB down, whole path / linear filter to 20 dB / linear to 90 % of its "
            "steady state (s)",
            scene, "<= 0.3 / - / <= 1", [&](const Engine &e) {
                const size_t k = i++;
                return convergence_cells(e, p.plus, whole[k], lin[k], 0.0, 8.0);
            });
        i = 0;
        add("reports within 15 deg of the loudspeaker / naming a source, from the first block", scene, "0 / -",
            [&](const Engine &e) { return reports_cell(e, whole[i++].out, 0.0, 8.0); });
    }
    // Someone moves the device at 6 s: every reflection changes.
    {
        const Pair p = render_pair(far_scene(0.3, 6.0, 12.0));
        const std::string scene = kFarAlone + "RT60 0.3 s, echo-path change at 6 s";
        const auto [lin, whole] = hear_all(engines, p);
        size_t i = 0;
        add("convergence after an echo-path change: echo 20 dB down, whole path / linear filter to 20 dB / linear to "
            "90 % (s)",
            scene, "<= 0.3 / - / <= 1", [&](const Engine &e) {
                const size_t k = i++;
                return convergence_cells(e, p.plus, whole[k], lin[k], 6.0, 12.0);
            });
        i = 0;
        add("ERLE linear / with suppressor, 0.5 s after the change (dB)", scene, "", [&](const Engine &e) {
            const size_t k = i++;
            return erle_cells(e, p.plus, lin[k], whole[k], 6.5, 7.0);
        });
        i = 0;
        add("echo left below the background after the change (%) / median echo over background (dB)", scene,
            ">= 95 / -", [&](const Engine &e) { return below_background(p.plus, whole[i++], e.lag, 6.0, 12.0); });
    }
    // ERLE and the echo against the background over two spans of a pair.
    auto echo_rows = [&](const std::string &scene, const Pair &p, const std::string &when, Span erle_span,
                         Span below_span, const std::string &below_target) {
        const auto [lin, whole] = hear_all(engines, p);
        size_t i = 0;
        add("ERLE linear / with suppressor" + when + " (dB)", scene, "", [&](const Engine &e) {
            const size_t k = i++;
            return erle_cells(e, p.plus, lin[k], whole[k], erle_span.t0, erle_span.t1);
        });
        i = 0;
        add("echo left below the background" + when + " (%) / median echo over background (dB)", scene, below_target,
            [&](const Engine &e) { return below_background(p.plus, whole[i++], e.lag, below_span.t0, below_span.t1); });
    };
    // Someone walks past the device while the far end talks: a reflection
    // that moves, slowly, for six seconds.
    {
        Scene s = far_scene(0.4, -1.0, 12.0);
        s.walker_start_s = 4.0;
        s.walker_s = 6.0;
        echo_rows(kFarAlone + "RT60 0.4 s, a person walking past 0.8 m in front, 3 m from 4 to 10 s", render_pair(s),
                  " while they walk", {4.0, 10.0}, {4.0, 10.0}, ">= 95 / -");
    }
    // A loud far end whose peaks the loudspeaker rounds off hard (soft
    // clipping from -6 dBFS, 14 dB above the speech's level).
    {
        Scene s = far_scene(0.3);
        s.speaker_clip_dbfs = -6.0;
        echo_rows(kFarAlone + "loudspeaker clipping softly from -6 dBFS, RT60 0.3 s", render_pair(s),
                  "", {4.0, 8.0}, {1.0, 8.0}, "");
    }

    // The background through every state: quiet, the far end alone, quiet,
    // double talk (a talker at 120 degrees, 1 m, in three bursts), quiet.
    for (double fan : {-60.0, -45.0}) {
        Scene s;
        s.seconds = 18.0;
        s.rt60 = 0.4;
        s.noise = NoiseType::Fan;
        s.noise_dbfs = fan;
        s.far_dbfs = -20.0;
        s.far_passages = {{3.0, 8.0}, {10.0, 16.0}};
        for (uint32_t k = 0; k < 3; ++k)
            s.talkers.push_back({120.0, -30.0, 81 + k, 10.5 + 2.0 * k, 11.7 + 2.0 * k});
        const Signals sig = render(s);
        const std::string scene = "RT60 0.4 s, diffuse fan noise " + fmt("%.0f", fan) +
                                  " dBFS: quiet to 3 s, far end alone 3-8 s, quiet, double talk 10-16 s "
                                  "(talker at 120 deg, 1 m, in bursts), quiet";
        const size_t nw = window_power(sig.echo0).size();
        // Quiet: nothing but the background for 0.6 s before (the room's
        // tail) and after the first second (start-up).
        const std::vector<bool> quiet = windows_in({{1.0, 3.0}, {8.6, 10.0}, {16.6, 18.0}}, nw);
        const std::vector<bool> far_only = windows_in({{3.0, 8.0}}, nw);
        std::vector<bool> pauses = windows_in({{10.5, 16.0}}, nw);
        const std::vector<double> pn = window_power(sig.near0), pz = window_power(sig.noise0);
        for (size_t w = 0; w < nw; ++w)
            pauses[w] = pauses[w] && pn[w] < 0.1 * pz[w];
        const std::vector<bool> all(nw, true), double_talk = windows_in({{10.0, 16.0}}, nw);
        std::vector<std::string> far_bands, dt_bands, silent;
        for (const Engine &e : engines) {
            const Processed out = run(e, sig);
            const std::vector<BandPower> bands = window_bands(to_float(out.voice), e.lag);
            far_bands.push_back(band_cell(bands, far_only, quiet));
            dt_bands.push_back(band_cell(bands, pauses, quiet));
            const std::vector<bool> zero = silent_windows(out.voice, e.lag);
            silent.push_back(fmt("%.0f", count(zero, far_only)) + " / " + fmt("%.0f", count(zero, double_talk)) +
                             " / " + fmt("%.0f", count(zero, all)));
        }
        add_cells("background in far-end single talk against quiet periods, octave bands 250 / 500 / 1k / 2k / 4k Hz "
                  "(dB, medians of 100 ms windows)",
                  scene, "within 3", far_bands);
        add_cells("background in double talk (the near end's pauses, " + fmt("%.0f", count(pauses, pauses)) +
                      " windows) against quiet periods, the same bands (dB)",
                  scene, "within 3", dt_bands);
        add_cells("100 ms windows of digital silence: far end alone / double talk / whole scene", scene, "0 / 0 / 0",
                  silent);
    }

    // No echo path at all: the far end plays, the loudspeaker reaches no
    // microphone; a near-end tone must come out as it does without the far end.
    for (double far_tone : {0.0, 445.0}) {
        Scene s;
        s.seconds = 6.0;
        s.rt60 = 0.3;
        s.echo_path = false;
        s.talkers.push_back({90.0, -30.0, 1, 0.0, 1e9, 1000.0});
        const Signals quiet = render(s);
        s.far_dbfs = -20.0;
        s.far_start_s = 2.0;
        s.far_tone_hz = far_tone;
        const Signals far = render(s);
        add("near-end tone's level change / far-end products (dB relative to the tone)",
            std::string("no echo path, far end ") + (far_tone > 0.0 ? "a 445 Hz tone" : "speech") +
                " at -20 dBFS from 2 s; near end a 1 kHz tone at 90 deg, 1 m, RT60 0.3 s",
            "within 0.5 / <= -80", [&](const Engine &e) {
                const Projection pr = project(run(e, far), run(e, quiet), 3.0, 6.0);
                return fmt("%+.1f", pr.gain_db) + " / " + fmt("%.1f", -pr.rest_db);
            });
    }

    // Double talk: the far end throughout, the near end from 3 s on, 13 dB
    // below the echo at microphone 0.
    struct Dt {
        double rt, dist;
    };
    for (const Dt &d : {Dt{0.3, 1.0}, Dt{0.6, 1.0}, Dt{0.9, 1.0}, Dt{0.4, 3.0}}) {
        Scene near;
        near.seconds = 8.0;
        near.rt60 = d.rt;
        near.talkers.push_back({120.0, -30.0, 21, 3.0, 1e9, 0.0, d.dist});
        Scene both = near;
        both.far_dbfs = -20.0;
        {
            const Signals probe = render(both);
            const double ratio = db(power(probe.near0, 3.0, 8.0) / power(probe.echo0, 3.0, 8.0));
            near.talkers[0].dbfs += -13.0 - ratio;
            both.talkers[0].dbfs = near.talkers[0].dbfs;
        }
        const Signals sn = render(near);
        const Pair pb = render_pair(both);
        const std::string scene = "double talk, near end 13 dB below the echo at mic 0, RT60 " + fmt("%.1f", d.rt) +
                                  " s, talker at 120 deg, " + fmt("%.0f", d.dist) + " m";
        std::vector<std::string> level, lsd, echo_down, reports;
        for (const Engine &e : engines) {
            const Processed alone = run(e, sn);
            const Heard h = hear(e, pb);
            const Projection p = project(h.split.rest, alone.voice, 4.0, 8.0);
            level.push_back(fmt("%+.1f", p.gain_db));
            lsd.push_back(fmt("%.2f", log_spectral_distance(h.split.rest, to_float(alone.voice), 4.0, 8.0)));
            const std::vector<bool> span = windows_in({{4.0, 8.0}}, window_power(pb.plus.echo0).size());
            echo_down.push_back(fmt("%.1f", db(sum_over(window_power(pb.plus.echo0), span) /
                                               std::max(sum_over(window_power(h.split.echo, e.lag), span), 1e-9))));
            reports.push_back(reports_cell(e, h.out, 0.0, 8.0));
        }
        add_cells("near end in double talk against near end alone (dB)", scene, "within 2", level);
        add_cells("near end's log-spectral distance from near end alone, its level apart (dB)", scene, "<= 1", lsd);
        add_cells("echo left below the echo at mic 0 (dB)", scene, ">= 25", echo_down);
        add_cells("reports within 15 deg of the loudspeaker / naming a source", scene, "0 / -", reports);
    }

    // Noise: a talker at 70 degrees, 1 m, RT60 0.4 s, in three turns with a
    // second's pause between them; stationary noise (diffuse fan, white on
    // each microphone) at 5, 10 and 20 dB SNR, babble at 5.
    {
        const std::vector<Span> turns = {{0.0, 3.0}, {4.0, 6.5}, {7.5, 10.0}};
        Scene near;
        near.seconds = 10.0;
        near.rt60 = 0.4;
        for (uint32_t k = 0; k < turns.size(); ++k)
            near.talkers.push_back({70.0, -30.0, 31 + k, turns[k].t0, turns[k].t1});
        // The speech alone, without even the microphones' noise: the noise
        // renderings carry all of it, so that speech and noise add and
        // subtract exactly.
        Scene speech = near;
        speech.self_noise_dbfs = -INFINITY;
        const Signals sn = render(speech);
        std::vector<Processed> clean;
        for (const Engine &e : engines)
            clean.push_back(run(e, sn));
        // SNR: the speech over its turns against the noise, in the voice band.
        double speech_db = 0.0;
        {
            double sum = 0.0, len = 0.0;
            for (const Span &t : turns) {
                sum += voice_band_power(sn.near0, t.t0, t.t1) * (t.t1 - t.t0);
                len += t.t1 - t.t0;
            }
            speech_db = db(sum / len);
        }
        struct Noise {
            NoiseType kind;
            double snr;
        };
        for (const Noise &n : {Noise{NoiseType::Fan, 5.0}, Noise{NoiseType::White, 5.0}, Noise{NoiseType::Babble, 5.0},
                               Noise{NoiseType::Fan, 10.0}, Noise{NoiseType::White, 10.0}, Noise{NoiseType::Fan, 20.0},
                               Noise{NoiseType::White, 20.0}}) {
            // The noise's level for the SNR asked, in the voice band (a
            // rendering at -40 dBFS measured, then scaled).
            Scene quiet = near;
            quiet.talkers.clear();
            quiet.self_noise_dbfs = -INFINITY;
            quiet.noise = n.kind;
            quiet.noise_dbfs = -40.0;
            const double probe_db = db(voice_band_power(render(quiet).noise0, 1.0, 10.0));
            quiet.noise_dbfs = -40.0 + speech_db - n.snr - probe_db;
            quiet.self_noise_dbfs = kSelfNoiseDbfs;
            Scene noisy = near;
            noisy.noise = n.kind;
            noisy.noise_dbfs = quiet.noise_dbfs;
            const Signals sz = render(noisy), noise = render(quiet);
            const Signals plus = mix(sn, noise, 1), minus = mix(sn, noise, -1);
            const double snr_in = db(voice_band_power(sz.near0, 2.0, 10.0) / voice_band_power(sz.noise0, 2.0, 10.0));
            const bool stationary = n.kind != NoiseType::Babble;
            const std::string scene =
                std::string(n.kind == NoiseType::Fan     ? "diffuse fan"
                            : n.kind == NoiseType::White ? "white (each microphone its own)"
                                                         : "babble") +
                " noise, " + fmt("%.0f", n.snr) +
                " dB SNR (voice band, the talker's turns), RT60 0.4 s, talker at 70 deg, 1 m, 3 turns in 10 s";
            // The speech's pauses: windows in which the talker at microphone 0
            // (reverberation and all) is 10 dB below the noise.
            const std::vector<double> pn = window_voice_band(sz.near0), pz = window_voice_band(sz.noise0);
            std::vector<bool> pauses = windows_in({{1.0, 10.0}}, pn.size());
            for (size_t w = 0; w < pn.size(); ++w)
                pauses[w] = pauses[w] && pn[w] < 0.1 * pz[w];
            std::vector<std::string> down, gain, level;
            for (size_t k = 0; k < engines.size(); ++k) {
                const Engine &e = engines[k];
                const Processed out = run(e, sz);
                down.push_back(fmt("%.1f", db(sum_over(pz, pauses) /
                                              std::max(sum_over(window_voice_band(to_float(out.voice), e.lag), pauses), 1e-9))));
                const Projection p = project(out, clean[k], 2.0, 10.0);
                const NoiseGain g = phase_inversion(sn, noise, run(e, plus), run(e, minus), clean[k], 2.0, 10.0);
                gain.push_back(fmt("%.1f", p.rest_db - snr_in) + " / " + fmt("%.1f", g.snr_gain_db));
                level.push_back(fmt("%+.1f", p.gain_db) + " / " + fmt("%+.1f", g.speech_db));
            }
            add_cells("noise in the speech's pauses (" + fmt("%.0f", count(pauses, pauses)) + " windows), dB down", scene,
                      stationary && n.snr == 5.0 ? ">= 15" : "", down);
            add_cells("SNR gain by projection / speech and noise through the same gains (dB)", scene,
                      stationary && n.snr == 5.0 ? ">= 8" : ">= 5", gain);
            add_cells("speech level by projection / through the same gains (dB)", scene, "within 2", level);
        }
    }

    // A steady tone as the talker: nothing may modulate it, alone or while
    // the far end talks (from 1 s on).
    for (double hz : {500.0, 1000.0, 2000.0, 3000.0}) {
        Scene s;
        s.seconds = 4.0;
        s.rt60 = 0.3;
        s.talkers.push_back({60.0, -30.0, 1, 0.0, 1e9, hz});
        const Signals alone = render(s);
        s.far_dbfs = -20.0;
        s.far_start_s = 1.0;
        const Signals both = render(s);
        const std::string scene = "pure tone " + fmt("%.0f", hz) + " Hz at 60 deg, 1 m, -30 dBFS, RT60 0.3 s";
        std::vector<std::string> quiet, talking, reports;
        for (const Engine &e : engines) {
            const Processed out = run(e, alone);
            const Sidebands a = sidebands(to_float(out.voice), hz, 1.5, 3.5);
            const Sidebands b = sidebands(to_float(run(e, both).voice), hz, 1.5, 3.5);
            quiet.push_back(fmt("%.1f", a.line_db) + " (" + fmt("%.1f", a.floor_db) + ")");
            talking.push_back(fmt("%.1f", b.line_db) + " (" + fmt("%.1f", b.floor_db) + ")");
            int wrong = 0, right = 0;
            for (const auto &r : out.reports)
                if (r[0] < 360.0)
                    ++(std::fabs(r[0] - 60.0) <= 10.0 ? right : wrong);
            reports.push_back(e.mic() ? std::string("-") : fmt("%.0f", wrong) + " / " + fmt("%.0f", right));
        }
        const std::string metric =
            "the tone's strongest sideband at a multiple of 50 Hz from it (dB relative to the tone; in brackets what lies "
            "beside it)";
        add_cells(metric, scene, "<= -50", quiet);
        add_cells(metric, scene + ", the far end talking (-20 dBFS, RT60 0.3 s)", "<= -50", talking);
        add_cells("tone reports at a wrong angle / within 10 deg", scene, "0 / -", reports);
    }

    // Direction: one talker at 30 to 150 degrees, fan noise 10 dB down,
    // seated (at the array's height) or standing (0.4 m above it).
    struct Dir {
        double rt, dist, height;
    };
    for (const Dir &d : {Dir{0.0, 0.0, 0.0}, Dir{0.2, 1.0, 0.0}, Dir{0.2, 3.0, 0.0}, Dir{0.3, 1.0, 0.0},
                         Dir{0.3, 1.0, kStanding}, Dir{0.3, 3.0, 0.0}, Dir{0.3, 3.0, kStanding}, Dir{0.4, 1.0, 0.0},
                         Dir{0.4, 3.0, 0.0}, Dir{0.6, 1.0, 0.0}, Dir{0.6, 1.0, kStanding}, Dir{0.6, 3.0, 0.0},
                         Dir{0.6, 3.0, kStanding}}) {
        const std::string scene =
            (d.rt == 0.0 ? std::string("plane wave")
                         : "RT60 " + fmt("%.1f", d.rt) + " s, " + fmt("%.0f", d.dist) + " m, " +
                               (d.height > 0.0 ? "standing (against the angle to the mouth)" : "seated")) +
            ", 10 dB SNR";
        std::vector<DirectionStats> all(engines.size());
        for (double angle : {30.0, 60.0, 90.0, 120.0, 150.0}) {
            Scene s;
            s.seconds = 5.0;
            s.rt60 = d.rt;
            Talk t{angle, -30.0, 40 + static_cast<uint32_t>(angle), 0.0, 1e9, 0.0, d.rt > 0.0 ? d.dist : 1.0, d.height};
            s.talkers.push_back(t);
            const Signals noisy = with_noise(s, render(s), d.rt == 0.0 ? NoiseType::White : NoiseType::Fan, 10.0);
            for (size_t k = 0; k < engines.size(); ++k)
                if (!engines[k].mic())
                    accumulate(all[k], directions(run(engines[k], noisy), t.heard_at_deg(), 0.5, 5.0));
        }
        const bool target = d.rt > 0.0 && d.rt <= 0.6;
        size_t i = 0;
        add("direction mean abs. error / worst (deg)", scene, target ? (d.dist < 2.0 ? "<= 3 / -" : "<= 4 / -") : "",
            [&](const Engine &e) {
                const DirectionStats &s = all[i++];
                if (e.mic())
                    return std::string("-");
                return s.named ? fmt("%.1f", s.mae / s.named) + " / " + fmt("%.0f", s.worst) : std::string("none");
            });
        i = 0;
        add("reports naming the talker within 10 deg / naming something else (%)", scene, target ? ">= 90 / -" : "",
            [&](const Engine &e) {
                const DirectionStats &s = all[i++];
                return e.mic() ? std::string("-")
                               : fmt("%.0f", 100.0 * s.within10 / std::max(s.blocks, 1)) + " / " +
                                     fmt("%.0f", 100.0 * s.elsewhere / std::max(s.blocks, 1));
            });
    }
    // Two talkers at once.
    struct Two {
        double a, b, rt, dist;
    };
    for (const Two &d : {Two{50.0, 120.0, 0.0, 0.0}, Two{50.0, 120.0, 0.3, 1.0}, Two{50.0, 120.0, 0.4, 2.0},
                         Two{60.0, 100.0, 0.6, 1.5}}) {
        Scene s;
        s.seconds = 5.0;
        s.rt60 = d.rt;
        s.talkers.push_back({d.a, -30.0, 61, 0.0, 1e9, 0.0, d.rt > 0.0 ? d.dist : 1.0});
        s.talkers.push_back({d.b, -30.0, 62, 0.0, 1e9, 0.0, d.rt > 0.0 ? d.dist : 1.0});
        s.noise = NoiseType::White;
        s.noise_dbfs = -60.0;
        const Signals sig = render(s);
        add("reports with both talkers within 10 deg (%)",
            "two talkers at " + fmt("%.0f", d.a) + " and " + fmt("%.0f", d.b) + " deg, " +
                (d.rt > 0.0 ? "RT60 " + fmt("%.1f", d.rt) + " s, " + fmt("%.1f", d.dist) + " m" : "plane waves"),
            ">= 80", [&](const Engine &e) {
                if (e.mic())
                    return std::string("-");
                const Processed out = run(e, sig);
                int both = 0, n = 0;
                for (size_t b = 25; b < out.reports.size(); ++b) {
                    bool a = false, c = false;
                    for (size_t k = 0; k < 4; ++k) {
                        a = a || std::fabs(out.reports[b][k] - d.a) <= 10.0;
                        c = c || std::fabs(out.reports[b][k] - d.b) <= 10.0;
                    }
                    both += a && c;
                    ++n;
                }
                return fmt("%.0f", 100.0 * both / std::max(n, 1));
            });
    }
    {
        Scene s;
        s.seconds = 5.0;
        s.rt60 = 0.3;
        s.talkers.push_back({40.0, -30.0, 71, 0.0, 2.5});
        s.talkers.push_back({130.0, -30.0, 72, 2.5});
        s.noise = NoiseType::White;
        s.noise_dbfs = -60.0;
        const Signals sig = render(s);
        add("new talker first reported after (s) / largest step between reports (deg)",
            "40 deg until 2.5 s, then 130 deg; RT60 0.3 s, 1 m", "<= 0.5 / -", [&](const Engine &e) {
                if (e.mic())
                    return std::string("-");
                const Processed out = run(e, sig);
                double first = -1.0, step = 0.0, last = 360.0;
                for (size_t b = 0; b < out.reports.size(); ++b) {
                    const double t = static_cast<double>(b) * kSceneBlock / kRate, a = out.reports[b][0];
                    if (first < 0.0 && t >= 2.5 && std::fabs(a - 130.0) <= 10.0)
                        first = t - 2.5;
                    // Steps of one talker's report, not the hand-over.
                    if (a < 360.0 && last < 360.0 && std::fabs(a - last) < 45.0)
                        step = std::max(step, std::fabs(a - last));
                    last = a;
                }
                return (first < 0.0 ? std::string("never") : fmt("%.2f", first)) + " / " + fmt("%.0f", step);
            });
    }
    // Cost: one block against memcpy of its bytes.
    {
        Scene s;
        s.seconds = 10.0;
        s.rt60 = 0.4;
        s.far_dbfs = -20.0;
        s.talkers.push_back({60.0, -30.0, 5, 2.0});
        s.noise_dbfs = -60.0;
        const Signals sig = render(s);
        std::vector<int16_t> dst(kAreaSamples);
        const auto t0 = std::chrono::steady_clock::now();
        constexpr int kCopies = 20000;
        for (int i = 0; i < kCopies; ++i) {
            std::memcpy(dst.data(), sig.areas.data() + static_cast<size_t>(i % sig.blocks) * kAreaSamples, 13440);
            asm volatile("" : : "r"(dst.data()) : "memory");
        }
        const double copy_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / kCopies;
        add("cost of one 20 ms block (% of real time / x memcpy)", "far end, talker, noise", "", [&](const Engine &e) {
            if (e.mic())
                return fmt("%.4f", 100.0 * copy_s / 0.020) + " / 1";
            const auto t = std::chrono::steady_clock::now();
            run(e, sig);
            const double per = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count() / sig.blocks;
            return fmt("%.2f", 100.0 * per / 0.020) + " / " + fmt("%.0f", per / copy_s);
        });
    }

    for (const std::string &path : g_cfg_files)
        std::remove(path.c_str());

    std::string table = "| metric | scene (" + room + ") | target |";
    for (const Engine &e : engines)
        table += std::string(" ") + e.name + " |";
    table += "\n|---|---|---|";
    for (size_t i = 0; i < engines.size(); ++i)
        table += "---|";
    table += "\n";
    for (const Row &r : rows) {
        table += "| " + r.metric + " | " + r.scene + " | " + r.target + " |";
        for (const std::string &c : r.cells)
            table += " " + c + " |";
        table += "\n";
    }
    fputs(table.c_str(), stdout);
    if (FILE *f = fopen(md.c_str(), "w")) {
        fputs(table.c_str(), f);
        fclose(f);
        fprintf(stderr, "table written to %s\n", md.c_str());
    }
    return 0;
}
