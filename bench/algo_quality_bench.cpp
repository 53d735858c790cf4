// The voice path over a table of simulated shoebox rooms: one markdown
// table, our library (our Kalman canceller and its suppressor) side by side
// with speexdsp's canceller and suppressor in its place, the comparison one
// (webrtc's, where its package is there) and
// microphone 0 as it comes in, every figure measured against the true
// components. Also the
// cost of a block against a memcpy of the same bytes.
//   bench_algo_quality [--48k] [--nr] [--only TEXT] [--md FILE]   (default FILE: build/quality.md)
// --only keeps the columns whose name holds TEXT (and microphone 0).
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
// Differs from kDefaults only in its second and third fields, both 0 here. It goes with linear_cfg
// in every row that measures the canceller without suppression, so keep the two together when
// adding a row.
const AecParam kNoNR{0, 0, 0, 32, 35, 40, 3};

// One column of the table. cfg and linear_cfg are paths of files written by write_cfg, not
// configuration text; name is only borrowed and points at string literals.
struct Engine {
    const char *name;
    std::string cfg;          // "" for microphone 0 unprocessed
    std::string linear_cfg;   // the same without any suppression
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

// Microphone 0 as the "output" of doing nothing.
Processed mic0(const Signals &sig)
{
    // Each block of sig.areas is 6720 samples long. The voice starts from sample 1920, where four
    // channels are interleaved, and a step of 4 stays on the first. Sample 3 of block 2 is thus
    // read from 2 * 6720 + 1920 + 12 = 15372. Only voice is filled, which is why the rows about
    // direction reports print a dash for this column.
    Processed p;
    p.voice.resize(static_cast<size_t>(sig.blocks) * kSceneBlock);
    for (int b = 0; b < sig.blocks; ++b)
        for (int n = 0; n < kSceneBlock; ++n)
            p.voice[static_cast<size_t>(b) * kSceneBlock + static_cast<size_t>(n)] =
                sig.areas[static_cast<size_t>(b) * 6720 + 1920 + 4 * static_cast<size_t>(n)];
    return p;
}

// `linear` chooses only the configuration file; the caller passes the matching parameters itself.
// Nothing is cached: each call sends the whole scene through process again, so rows that need two
// figures from one run keep the result.
Processed run(const Engine &e, const Signals &sig, bool linear, const AecParam &param)
{
    if (e.cfg.empty())
        return mic0(sig);
    return process(sig, (linear ? e.linear_cfg : e.cfg).c_str(), param);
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

// Convergence from t0 to t1: the linear canceller to 90 % of its steady
// state and to 20 dB, then the whole path to 90 %.
std::string convergence_cell(const Engine &e, const Signals &sig, double t0, double t1)
{
    if (e.cfg.empty())
        return "-";
    // One linear run serves the first two figures, which differ only in the threshold; the third
    // needs a run of its own with the suppressor on.
    const Processed lin = run(e, sig, true, kNoNR);
    return fmt("%.1f", convergence_s(sig, lin, t0, t1)) + " / " + fmt("%.1f", convergence_s(sig, lin, t0, t1, 20.0)) +
           " / " + fmt("%.1f", convergence_s(sig, run(e, sig, false, kDefaults), t0, t1));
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

// The far end alone, with no talkers. Rows without a change of the echo path pass a negative time
// for `change`.
Scene far_scene(double rt60, double change, double seconds = 8.0)
{
    Scene s;
    s.seconds = seconds;
    s.far_dbfs = -20.0;
    s.rt60 = rt60;
    s.path_change_s = change;
    return s;
}

}  // namespace

// Builds the engine list, then renders each scene once and runs it through every engine,
// collecting rows. The deferred rows, the removal of the configuration files and the writing of
// the table follow in that order. Progress goes to stderr, so stdout carries nothing but the
// table.
int main(int argc, char **argv)
{
    bool with48 = false, with_nr = false;
    std::string md = "build/quality.md";
    const char *only = nullptr;
    // Unknown arguments are passed over, and so is --md or --only as the last word, with no value
    // after it. `only` points into argv, which outlives its use.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--48k") == 0)
            with48 = true;
        else if (std::strcmp(argv[i], "--nr") == 0)
            with_nr = true;
        else if (std::strcmp(argv[i], "--md") == 0 && i + 1 < argc)
            md = argv[++i];
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            only = argv[++i];
    }
    const std::string lin = "aec = { echo_suppress_db = 0; echo_suppress_active_db = 0; residual_gate_db = 0; };\n";
    const std::string full = "processing = { rate = 48000; };\ndoa = { band_high_hz = 4000.0; };\n";
    std::vector<Engine> engines = {{"ours (Kalman AEC), 16 kHz", write_cfg("16k", ""), write_cfg("16k_lin", lin)}};
    if (with48)
        engines.push_back({"ours, 48 kHz", write_cfg("48k", full), write_cfg("48k_lin", full + lin)});
    // speexdsp's canceller in place of ours, its residual-echo estimate
    // feeding the preprocessor's suppressor.
    const std::string speex = "aec = { engine = \"speexdsp\"; };\n";
    // The linear variant is written out in full because speex + lin would name the aec group twice
    // in one file. The mmse engine below can append lin, since its own setting sits in the nr
    // group.
    engines.push_back({"speexdsp AEC, 16 kHz", write_cfg("speexdsp", speex),
                       write_cfg("speexdsp_lin", "aec = { engine = \"speexdsp\"; echo_suppress_db = 0; "
                                                 "echo_suppress_active_db = 0; residual_gate_db = 0; };\n")});
    if (with_nr) {
        const std::string mmse = "nr = { engine = \"mmse\"; };\n";
        engines.push_back({"ours, mmse noise reduction", write_cfg("mmse", mmse), write_cfg("mmse_lin", mmse + lin)});
    }
#ifdef QV_BENCH_WEBRTC
    // The comparison canceller in place of ours, the rest of the path the
    // same; its own suppression always acts, so "linear" includes it.
    const std::string webrtc = "aec = { engine = \"webrtc\"; };\n";
    engines.push_back({"webrtc AEC, 16 kHz", write_cfg("webrtc", webrtc),
                       write_cfg("webrtc_lin", "aec = { engine = \"webrtc\"; echo_suppress_db = 0; "
                                               "echo_suppress_active_db = 0; residual_gate_db = 0; };\n")});
#endif
    // The filter runs before microphone 0 is appended, so that column survives any TEXT. The match
    // is case-sensitive. After the next statement the list must not change: rows and the
    // per-engine vectors below are indexed by position in it.
    if (only)
        std::erase_if(engines, [&](const Engine &e) { return !std::strstr(e.name, only); });
    engines.push_back({"mic 0 unprocessed", "", ""});
    std::vector<Row> rows;
    // Calls `cell` at once, exactly once per engine and in list order. Callers depend on this:
    // their lambdas capture locals by reference, and several step a counter with i++ to pick the
    // engine's precomputed result.
    auto add = [&](const std::string &metric, const std::string &scene, const std::string &target,
                   const std::function<std::string(const Engine &)> &cell) {
        Row r{metric, scene, target, {}};
        for (const Engine &e : engines)
            r.cells.push_back(cell(e));
        rows.push_back(r);
        fprintf(stderr, "%s, %s done\n", metric.c_str(), scene.c_str());
    };
    // For cells worked out beforehand; the caller supplies one per engine in list order.
    auto add_cells = [&](const std::string &metric, const std::string &scene, const std::string &target,
                         const std::vector<std::string> &cells) {
        rows.push_back({metric, scene, target, cells});
        fprintf(stderr, "%s, %s done\n", metric.c_str(), scene.c_str());
    };
    const std::string room = "6 x 5 x 3 m room";
    // Rows whose cells are filled at the end.
    std::vector<std::function<void()>> deferred;

    // Echo: far end alone, steady state and cold start.
    for (double rt : {0.2, 0.3, 0.4, 0.6}) {
        const Signals sig = render(far_scene(rt, -1.0));
        const std::string scene = "far end alone, RT60 " + fmt("%.1f", rt) + " s";
        // Measured over the second half of the 8 s, so the start of the adaptation stays out of
        // the steady-state figure. The equality tests on rt are exact because it comes from the
        // same literals.
        add("ERLE linear (dB)", scene, rt == 0.3 ? ">= 30" : rt == 0.6 ? ">= 20" : "",
            [&](const Engine &e) { return fmt("%.1f", erle_db(sig, run(e, sig, true, kNoNR), 4.0, 8.0)); });
        add("ERLE with suppressor (dB)", scene, rt == 0.3 ? ">= 45" : rt == 0.6 ? ">= 35" : "",
            [&](const Engine &e) { return fmt("%.1f", erle_db(sig, run(e, sig, false, kDefaults), 4.0, 8.0)); });
        add("convergence, cold start: linear to 90 % / to 20 dB; with suppressor to 90 % (s)", scene,
            "<= 1", [&](const Engine &e) { return convergence_cell(e, sig, 0.0, 8.0); });
        add("reports near the loudspeaker / naming a source", scene, "0 / -", [&](const Engine &e) {
            if (e.cfg.empty())
                return std::string("-");
            // The scene has no talker, so any source named here is a false one. `named` is filled
            // by reports_near, so that call must finish before the text is put together.
            int named = 0;
            const int near = reports_near(run(e, sig, false, kDefaults), 90.0, 0.0, 8.0, &named);
            return fmt("%.0f", near) + " / " + fmt("%.0f", named);
        });
    }
    // Someone moves the device at 6 s: every reflection changes.
    {
        // 12 s leaves 6 s to settle before the change and 6 s to recover after it; the convergence
        // window below therefore starts at 6 s instead of 0.
        const Signals sig = render(far_scene(0.3, 6.0, 12.0));
        const std::string scene = "far end alone, RT60 0.3 s, echo-path change at 6 s";
        add("convergence after an echo-path change: linear to 90 % / to 20 dB; with suppressor to 90 % (s)", scene,
            "<= 1", [&](const Engine &e) { return convergence_cell(e, sig, 6.0, 12.0); });
        add("ERLE linear / with suppressor, 0.5 s after the change (dB)", scene, "", [&](const Engine &e) {
            return fmt("%.1f", erle_db(sig, run(e, sig, true, kNoNR), 6.5, 7.0)) + " / " +
                   fmt("%.1f", erle_db(sig, run(e, sig, false, kDefaults), 6.5, 7.0));
        });
    }
    // The non-linear loudspeaker: a loud far end whose peaks the loudspeaker
    // rounds off (soft clipping from -6 dBFS, 14 dB above the speech's level).
    {
        Scene s = far_scene(0.3, -1.0);
        s.speaker_clip_dbfs = -6.0;
        const Signals sig = render(s);
        const std::string scene = "far end alone at -20 dBFS, loudspeaker clipping softly from -6 dBFS, RT60 0.3 s";
        add("ERLE linear / with suppressor (dB)", scene, "", [&](const Engine &e) {
            return fmt("%.1f", erle_db(sig, run(e, sig, true, kNoNR), 4.0, 8.0)) + " / " +
                   fmt("%.1f", erle_db(sig, run(e, sig, false, kDefaults), 4.0, 8.0));
        });
    }
    // Double talk: the far end throughout, the near end from 3 s on.
    struct Dt {
        double rt, dist;
    };
    for (const Dt &d : {Dt{0.2, 1.0}, Dt{0.3, 1.0}, Dt{0.4, 1.0}, Dt{0.4, 3.0}, Dt{0.6, 1.0}}) {
        Scene near;
        near.seconds = 8.0;
        near.rt60 = d.rt;
        // The talker starts at 3 s, and the end time of 1e9 s lies far beyond the scene, so the
        // speech lasts until the scene ends. The measuring windows from 4 s on see both ends
        // active.
        near.talkers.push_back({120.0, -30.0, 21, 3.0, 1e9, 0.0, d.dist});
        // Copied from `near` so that the far end is the only difference between the two scenes.
        // What the engine's two outputs do not share can then be put down to the echo and its
        // handling.
        Scene both = near;
        both.far_dbfs = -20.0;
        const Signals sn = render(near), sb = render(both);
        const std::string scene = "double talk, RT60 " + fmt("%.1f", d.rt) + " s, talker at 120 deg, " +
                                  fmt("%.0f", d.dist) + " m";
        std::vector<Projection> proj;
        std::vector<double> echo_down;
        std::vector<std::string> speaker_reports;
        for (const Engine &e : engines) {
            const Processed on = run(e, sn, false, kDefaults), ob = run(e, sb, false, kDefaults);
            const Projection p = project(ob, on, 4.0, 8.0);
            proj.push_back(p);
            // rest_db says how far the remainder lies below the near end, so this turns it back
            // into a power: 20 dB gives a hundredth of the near end's power. The echo at the
            // microphone is then compared with it, and the floor of 1e-3 keeps a zero remainder
            // from dividing by zero.
            const double rest = power(on.voice, 4.0, 8.0) * std::pow(10.0, -p.rest_db / 10.0);
            echo_down.push_back(db(power(sb.echo0, 4.0, 8.0) / std::max(rest, 1e-3)));
            int named = 0;
            const int near_spk = reports_near(ob, 90.0, 0.0, 8.0, &named);
            speaker_reports.push_back(e.cfg.empty() ? std::string("-")
                                                    : fmt("%.0f", near_spk) + " / " + fmt("%.0f", named));
        }
        size_t i = 0;
        add("near-end level, double against single talk (dB)", scene, "within 3",
            [&](const Engine &) { return fmt("%+.1f", proj[i++].gain_db); });
        // The counter has moved past the last engine in the row above; without this reset the next
        // lambda would index beyond the vector.
        i = 0;
        add("echo and other change in double talk, below the echo (dB, at most the echo left)", scene, ">= 25",
            [&](const Engine &) { return fmt("%.1f", echo_down[i++]); });
        add_cells("reports near the loudspeaker / naming a source", scene, "0 / -", speaker_reports);
    }
    // Noise: a talker at 70 degrees, 1 m, fan and babble at three SNRs.
    {
        Scene near;
        near.seconds = 8.0;
        near.rt60 = 0.4;
        near.talkers.push_back({70.0, -30.0, 31});
        const Signals sn = render(near);
        std::vector<Processed> clean;
        for (const Engine &e : engines)
            clean.push_back(run(e, sn, false, kDefaults));
        for (NoiseType kind : {NoiseType::Fan, NoiseType::Babble})
            for (double snr : {5.0, 10.0, 20.0}) {
                const Signals sz = with_noise(near, sn, kind, snr);
                // Taken from the rendered components over the same 2 to 8 s as the output, rather
                // than from the nominal `snr`, so that input and output figures are comparable.
                const double snr_in = db(power(sz.near0, 2.0, 8.0) / power(sz.noise0, 2.0, 8.0));
                const std::string scene = std::string(kind == NoiseType::Fan ? "stationary (fan)" : "babble") +
                                          " noise, " + fmt("%.0f", snr) + " dB SNR, RT60 0.4 s, talker 1 m";
                std::vector<Projection> proj;
                for (size_t k = 0; k < engines.size(); ++k)
                    proj.push_back(project(run(engines[k], sz, false, kDefaults), clean[k], 2.0, 8.0));
                size_t i = 0;
                // Output ratio minus input ratio: a remainder 22 dB below the speech, with 10 dB
                // at the input, is a gain of 12 dB. The speech reference is the engine's own
                // output without noise.
                add("SNR gain (dB)", scene, snr == 5.0 && kind == NoiseType::Fan ? ">= 12" : "",
                    [&](const Engine &) { return fmt("%.1f", proj[i++].rest_db - snr_in); });
                i = 0;
                add("near-end speech level (dB)", scene, "within 3",
                    [&](const Engine &) { return fmt("%+.1f", proj[i++].gain_db); });
                // Speech and noise through the same gains: the noise alone is
                // rendered once every other scene is, so that theirs stay as
                // they were.
                rows.push_back({"SNR gain, speech and noise apart through the same gains / speech level (dB)", scene,
                                snr == 5.0 && kind == NoiseType::Fan ? ">= 12 / within 3" : "", {}});
                // The locals of this block are captured by value because they are gone when the
                // function runs; engines and rows outlive it and go by reference. The row is kept
                // as an index, since later push_backs may move the vector's elements.
                deferred.push_back([&, near, sn, clean, kind, snr, row = rows.size() - 1] {
                    Scene quiet = near;
                    quiet.talkers.clear();
                    const Signals noise = with_noise(quiet, sn, kind, snr);
                    // The same speech with the noise added and subtracted. If both runs apply the
                    // same gains, half the sum of the outputs is the speech and half the
                    // difference the noise: 10 + 2 and 10 - 2 give back 10 and 2.
                    const Signals plus = mix(sn, noise, 1), minus = mix(sn, noise, -1);
                    for (size_t k = 0; k < engines.size(); ++k) {
                        const NoiseGain g = phase_inversion(sn, noise, run(engines[k], plus, false, kDefaults),
                                                            run(engines[k], minus, false, kDefaults), clean[k], 2.0, 8.0);
                        rows[row].cells.push_back(fmt("%.1f", g.snr_gain_db) + " / " + fmt("%+.1f", g.speech_db));
                    }
                    fprintf(stderr, "%s, %s done\n", rows[row].metric.c_str(), rows[row].scene.c_str());
                });
            }
    }
    // Direction: one talker at 30 to 150 degrees, fan noise 10 dB down.
    for (double rt : {0.0, 0.2, 0.3, 0.4, 0.6})
        for (double dist : {1.0, 3.0}) {
            // The plane-wave label carries no distance, so a second pass would only repeat the
            // row.
            if (rt == 0.0 && dist == 3.0)
                continue;
            const std::string scene =
                (rt == 0.0 ? std::string("plane wave") : "RT60 " + fmt("%.1f", rt) + " s, " + fmt("%.0f", dist) + " m") +
                ", 10 dB SNR";
            // One total per engine over all five angles; the entry for microphone 0 stays
            // untouched.
            std::vector<DirectionStats> all(engines.size());
            for (double angle : {30.0, 60.0, 90.0, 120.0, 150.0}) {
                Scene s;
                s.seconds = 5.0;
                s.rt60 = rt;
                s.talkers.push_back({angle, -30.0, 40 + static_cast<uint32_t>(angle), 0.0, 1e9, 0.0, dist});
                const Signals noisy = with_noise(s, render(s), rt == 0.0 ? NoiseType::White : NoiseType::Fan, 10.0);
                for (size_t k = 0; k < engines.size(); ++k)
                    if (!engines[k].cfg.empty())
                        accumulate(all[k], directions(run(engines[k], noisy, false, kDefaults), angle, 0.5, 5.0));
            }
            size_t i = 0;
            add("direction mean abs. error / worst (deg)", scene, rt <= 0.5 ? "<= 3 / <= 15" : "", [&](const Engine &e) {
                const DirectionStats &d = all[i++];
                if (e.cfg.empty())
                    return std::string("-");
                // With no named report there is no mean to form, and the division would be by
                // zero.
                return d.named ? fmt("%.1f", d.mae / d.named) + " / " + fmt("%.0f", d.worst) : std::string("none");
            });
            i = 0;
            // Both percentages are of all blocks, including those that name nothing, so they need
            // not add up to 100.
            add("reports naming the talker within 10 deg / naming something else (%)", scene,
                rt == 0.3 ? ">= 90 / -" : rt == 0.6 ? ">= 75 / -" : "", [&](const Engine &e) {
                    const DirectionStats &d = all[i++];
                    return e.cfg.empty() ? std::string("-")
                                         : fmt("%.0f", 100.0 * d.within10 / std::max(d.blocks, 1)) + " / " +
                                               fmt("%.0f", 100.0 * d.elsewhere / std::max(d.blocks, 1));
                });
        }
    // Two talkers at once.
    for (const Dt &d : {Dt{0.0, 0.0}, Dt{0.3, 1.0}, Dt{0.4, 2.0}}) {
        Scene s;
        s.seconds = 5.0;
        s.rt60 = d.rt;
        s.talkers.push_back({50.0, -30.0, 61, 0.0, 1e9, 0.0, d.dist});
        s.talkers.push_back({120.0, -30.0, 62, 0.0, 1e9, 0.0, d.dist});
        s.noise = NoiseType::White;
        s.noise_dbfs = -60.0;
        const Signals sig = render(s);
        add("reports with both talkers within 10 deg (%)",
            std::string("two talkers at 50 and 120 deg, ") +
                (d.rt > 0.0 ? "RT60 " + fmt("%.1f", d.rt) + " s, " + fmt("%.0f", d.dist) + " m" : "plane waves"),
            ">= 80", [&](const Engine &e) {
                if (e.cfg.empty())
                    return std::string("-");
                const Processed out = run(e, sig, false, kDefaults);
                int both = 0, n = 0;
                // Skips the first 25 blocks, 0.5 s at 20 ms each. A block counts only if both
                // talkers appear among its four entries, in whichever order.
                for (size_t b = 25; b < out.reports.size(); ++b) {
                    bool a = false, c = false;
                    for (size_t k = 0; k < 4; ++k) {
                        a = a || std::fabs(out.reports[b][k] - 50.0) <= 10.0;
                        c = c || std::fabs(out.reports[b][k] - 120.0) <= 10.0;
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
                if (e.cfg.empty())
                    return std::string("-");
                const Processed out = run(e, sig, false, kDefaults);
                // -1 marks a talker not yet found, and 360 or more in a report means no source. A
                // step is counted only between neighbouring blocks that both name one. The 45
                // degree limit leaves out the change from 40 to 130 degrees, a step of 90.
                double first = -1.0, step = 0.0, last = 360.0;
                for (size_t b = 0; b < out.reports.size(); ++b) {
                    const double t = static_cast<double>(b) * kSceneBlock / 48000.0, a = out.reports[b][0];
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
    for (double hz : {500.0, 1000.0, 2000.0, 3000.0}) {
        Scene s;
        s.seconds = 3.0;
        s.rt60 = 0.3;
        s.talkers.push_back({60.0, -30.0, 1, 0.0, 1e9, hz});
        const Signals sig = render(s);
        add("tone reports at a wrong angle / within 10 deg", "pure tone " + fmt("%.0f", hz) + " Hz at 60 deg, 1 m, RT60 0.3 s",
            "0 / -", [&](const Engine &e) {
                if (e.cfg.empty())
                    return std::string("-");
                const Processed out = run(e, sig, false, kDefaults);
                // Looks at the first entry of each report only. Blocks that name nothing count
                // neither as right nor as wrong.
                int wrong = 0, right = 0;
                for (const auto &r : out.reports)
                    if (r[0] < 360.0)
                        ++(std::fabs(r[0] - 60.0) <= 10.0 ? right : wrong);
                return fmt("%.0f", wrong) + " / " + fmt("%.0f", right);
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
        std::vector<int16_t> dst(6720);
        const auto t0 = std::chrono::steady_clock::now();
        constexpr int kCopies = 20000;
        for (int i = 0; i < kCopies; ++i) {
            std::memcpy(dst.data(), sig.areas.data() + static_cast<size_t>(i % sig.blocks) * 6720, 13440);
            // Tells the compiler that the copied bytes may be read here; otherwise it could drop
            // the copies and the baseline would time an empty loop.
            asm volatile("" : : "r"(dst.data()) : "memory");
        }
        const double copy_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / kCopies;
        add("cost of one 20 ms block (% of real time / x memcpy)", "far end, talker, noise", "<= 3 %", [&](const Engine &e) {
            if (e.cfg.empty())
                return fmt("%.4f", 100.0 * copy_s / 0.020) + " / 1";
            const auto t = std::chrono::steady_clock::now();
            run(e, sig, false, kDefaults);
            // The clock covers the whole run, so whatever process does besides the blocks is
            // spread over them. 0.3 ms per block would print as 1.50 % of the 20 ms.
            const double per = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count() / sig.blocks;
            return fmt("%.2f", 100.0 * per / 0.020) + " / " + fmt("%.0f", per / copy_s);
        });
    }

    // Must come before the configuration files are removed, because these functions still run the
    // engines, and before the table is written, because they fill its empty cells.
    for (const auto &fill : deferred)
        fill();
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
    // The table has already gone to stdout, so a file that cannot be opened, for instance because
    // its directory is missing, costs only the copy.
    if (FILE *f = fopen(md.c_str(), "w")) {
        fputs(table.c_str(), f);
        fclose(f);
        fprintf(stderr, "table written to %s\n", md.c_str());
    }
    return 0;
}
