// The voice path's noise reduction, in the simulated room, one column per
// configuration (for trying settings side by side; bench_algo_quality holds
// the table of record, with a tone's sidebands too):
//   - a talker at 70 deg, 1 m, RT60 0.4 s in fan, white or babble noise at
//     5, 10 and 20 dB SNR: the SNR gain with speech and noise through the
//     same gains (phase inversion), the speech's level against the same
//     library's output of the speech alone, the noise in the speech's pauses
//     against the noise at microphone 0 there, and how steady the residual
//     noise is (musical noise, pumping);
//   - the far end alone (ERLE) and in double talk (the near end's level, what
//     else changes), what the stages after the canceller do to the echo;
//   - the delay the library adds to a broadside plane wave.
//   bench_nr [--col NAME CFG ON OFF]... [--noise] [--echo] [--delay] [--wav DIR] [--quick]
// CFG is the configuration file's text ("" for the shipped one), ON and OFF
// nNROnVoice and nNROffVoice. Without --col: the shipped configuration at
// the default settings. Without --noise/--echo/--delay: all three. --wav
// writes every noisy output (and microphone 0) as 48 kHz WAVs into DIR.
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/support/algo_scene.h"

namespace {

using namespace kt800test;

constexpr int kRate = 48000;
constexpr double kPi = 3.14159265358979323846;

struct Column {
    std::string name, cfg_text, cfg_path;
    int on = 5, off = 3;
};

std::string fmt(const char *f, double v)
{
    char buf[64];
    snprintf(buf, sizeof buf, f, v);
    return buf;
}

Processed run(const Column &c, const Signals &sig)
{
    const AecParam p{0, c.on, c.off, 32, 35, 40, 3};
    return process(sig, c.cfg_path.empty() ? nullptr : c.cfg_path.c_str(), p);
}

void write_wav(const std::string &path, const std::vector<int16_t> &x)
{
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char *>(&v), 2); };
    const auto bytes = static_cast<uint32_t>(x.size() * 2);
    f.write("RIFF", 4);
    u32(36 + bytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(kRate);
    u32(kRate * 2);
    u16(2);
    u16(16);
    f.write("data", 4);
    u32(bytes);
    f.write(reinterpret_cast<const char *>(x.data()), bytes);
}

std::vector<int16_t> mic0(const Signals &sig)
{
    std::vector<int16_t> v(static_cast<size_t>(sig.blocks) * kSceneBlock);
    for (size_t b = 0; b < static_cast<size_t>(sig.blocks); ++b)
        for (size_t n = 0; n < kSceneBlock; ++n)
            v[b * kSceneBlock + n] = sig.areas[b * 6720 + 1920 + 4 * n];
    return v;
}

// Short-time power spectra of x over [t0, t1): 20 ms Hann frames, hop 10 ms.
struct Spectra {
    int frames = 0, bins = 0;
    std::vector<double> p;  // frames x bins
};
Spectra spectra(const std::vector<double> &x, double t0, double t1)
{
    const int n = 960, hop = 480;
    Spectra s;
    s.bins = n / 2 + 1;
    std::vector<float> in(n);
    std::vector<fftwf_complex> out(static_cast<size_t>(s.bins));
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
    for (auto a = static_cast<size_t>(t0 * kRate); a + n <= std::min(static_cast<size_t>(t1 * kRate), x.size());
         a += hop) {
        for (int i = 0; i < n; ++i)
            in[static_cast<size_t>(i)] = static_cast<float>(x[a + static_cast<size_t>(i)] * (0.5 - 0.5 * std::cos(2 * kPi * i / n)));
        fftwf_execute(plan);
        for (int k = 0; k < s.bins; ++k)
            s.p.push_back(static_cast<double>(out[static_cast<size_t>(k)][0]) * out[static_cast<size_t>(k)][0] +
                          static_cast<double>(out[static_cast<size_t>(k)][1]) * out[static_cast<size_t>(k)][1]);
        ++s.frames;
    }
    fftwf_destroy_plan(plan);
    return s;
}

// How steady a noise is over time and frequency, on the frames in `keep`:
// the mean over the bins of 150 Hz to 6 kHz of each bin's second moment over
// its squared mean (2 for Gaussian noise, more for musical noise: isolated
// peaks in time and frequency), and the spread (standard deviation, dB) of
// the 100 ms windows' power (pumping).
struct Steadiness {
    double moment = 0.0, spread_db = 0.0;
};
Steadiness steadiness(const std::vector<double> &x, const std::vector<bool> &keep_frame, double t0, double t1)
{
    const Spectra s = spectra(x, t0, t1);
    Steadiness r;
    int used = 0;
    const int lo = 150 * 960 / kRate, hi = 6000 * 960 / kRate;
    for (int k = lo; k <= hi; ++k) {
        double m1 = 0.0, m2 = 0.0;
        int n = 0;
        for (int f = 0; f < s.frames; ++f) {
            if (!keep_frame[static_cast<size_t>(f)])
                continue;
            const double p = s.p[static_cast<size_t>(f) * s.bins + k];
            m1 += p;
            m2 += p * p;
            ++n;
        }
        if (n < 10 || m1 <= 0.0)
            continue;
        m1 /= n;
        m2 /= n;
        r.moment += m2 / (m1 * m1);
        ++used;
    }
    r.moment = used ? r.moment / used : NAN;
    std::vector<double> levels;
    for (double t = t0; t + 0.1 <= t1; t += 0.1) {
        double p = 0.0;
        for (auto i = static_cast<size_t>(t * kRate); i < static_cast<size_t>((t + 0.1) * kRate) && i < x.size(); ++i)
            p += x[i] * x[i];
        levels.push_back(10.0 * std::log10(std::max(p, 1e-9)));
    }
    double mean = 0.0, var = 0.0;
    for (double l : levels)
        mean += l;
    mean /= static_cast<double>(levels.size());
    for (double l : levels)
        var += (l - mean) * (l - mean);
    r.spread_db = std::sqrt(var / static_cast<double>(levels.size()));
    return r;
}

// Pauses of the near end: 10 ms windows in which the near end at microphone
// 0 is at least 20 dB below the noise there, over the window and the 50 ms
// before it (the library's delay, and the reverberant tail).
std::vector<bool> pauses(const Signals &speech, const Signals &noise)
{
    const size_t win = kRate / 100, n = std::min(speech.near0.size(), noise.noise0.size()) / win;
    std::vector<double> s(n), z(n);
    for (size_t w = 0; w < n; ++w) {
        for (size_t i = w * win; i < (w + 1) * win; ++i) {
            s[w] += static_cast<double>(speech.near0[i]) * speech.near0[i];
            z[w] += static_cast<double>(noise.noise0[i]) * noise.noise0[i];
        }
    }
    std::vector<bool> quiet(n, false);
    for (size_t w = 5; w < n; ++w) {
        double ss = 0.0, zz = 0.0;
        for (size_t k = w - 5; k <= w; ++k) {
            ss = std::max(ss, s[k]);
            zz += z[k] / 6.0;
        }
        quiet[w] = ss * 100.0 < zz;
    }
    return quiet;
}

struct NoiseFigures {
    double snr_gain = 0, speech_db = 0, snr_projection = 0, pause_down = 0, moment_in = 0, moment_out = 0, spread_in = 0, spread_out = 0;
};

}  // namespace

int main(int argc, char **argv)
{
    std::vector<Column> cols;
    bool noise = false, delay = false, echo = false, quick = false;
    std::string wav;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--col") && i + 4 < argc) {
            Column c;
            c.name = argv[i + 1];
            c.cfg_text = argv[i + 2];
            c.on = std::atoi(argv[i + 3]);
            c.off = std::atoi(argv[i + 4]);
            cols.push_back(c);
            i += 4;
        } else if (!std::strcmp(argv[i], "--noise"))
            noise = true;
        else if (!std::strcmp(argv[i], "--delay"))
            delay = true;
        else if (!std::strcmp(argv[i], "--echo"))
            echo = true;
        else if (!std::strcmp(argv[i], "--quick"))
            quick = true;
        else if (!std::strcmp(argv[i], "--wav") && i + 1 < argc)
            wav = argv[++i];
        else if (std::strncmp(argv[i], "--benchmark", 11) == 0)
            continue;  // bench/run's flags for Google Benchmark's programs
        else {
            fprintf(stderr, "usage: %s [--col NAME CFG ON OFF]... [--noise] [--echo] [--delay] [--wav DIR] [--quick]\n",
                    argv[0]);
            return 2;
        }
    }
    if (!noise && !delay && !echo)
        noise = delay = echo = true;
    if (cols.empty())
        cols.push_back({"shipped, 5 / 3", "", "", 5, 3});
    std::vector<std::string> files;
    for (size_t k = 0; k < cols.size(); ++k)
        if (!cols[k].cfg_text.empty()) {
            cols[k].cfg_path = "/tmp/kt800_nr_" + std::to_string(getpid()) + "_" + std::to_string(k) + ".cfg";
            std::ofstream(cols[k].cfg_path) << cols[k].cfg_text << "\n";
            files.push_back(cols[k].cfg_path);
        }

    std::string table = "| metric | scene |";
    for (const Column &c : cols)
        table += " " + c.name + " |";
    table += "\n|---|---|";
    for (size_t k = 0; k < cols.size(); ++k)
        table += "---|";
    table += "\n";
    auto row = [&](const std::string &metric, const std::string &scene, const std::vector<std::string> &cells) {
        std::string r = "| " + metric + " | " + scene + " |";
        for (const std::string &c : cells)
            r += " " + c + " |";
        table += r + "\n";
        fprintf(stderr, "%s\n", r.c_str());
    };

    if (noise) {
        Scene near;
        near.seconds = 10.0;
        near.rt60 = 0.4;
        near.talkers.push_back({70.0, -30.0, 31});
        const Signals sn = render(near);
        std::vector<Processed> clean;
        for (const Column &c : cols)
            clean.push_back(run(c, sn));
        struct Case {
            NoiseType kind;
            double snr;
        };
        std::vector<Case> cases = {{NoiseType::Fan, 5},    {NoiseType::White, 5},  {NoiseType::Babble, 5},
                                   {NoiseType::Fan, 10},   {NoiseType::Fan, 20}};
        if (quick)
            cases = {{NoiseType::Fan, 5}, {NoiseType::Babble, 5}};
        for (const Case &cs : cases) {
            Scene quiet = near;
            quiet.talkers.clear();
            quiet.noise = cs.kind;
            quiet.noise_dbfs = noise_for_snr(sn, cs.snr);
            const Signals nz = render(quiet);
            const Signals plus = mix(sn, nz, 1), minus = mix(sn, nz, -1);
            const std::vector<bool> quiet_w = pauses(sn, nz);
            const double t0 = 2.0, t1 = near.seconds;
            const char *kind = cs.kind == NoiseType::Fan ? "fan" : cs.kind == NoiseType::White ? "white" : "babble";
            const std::string scene = std::string(kind) + " noise, " + fmt("%.0f", cs.snr) + " dB SNR";
            // The noise at microphone 0, and its frames in the pauses.
            std::vector<double> noise_in(nz.noise0.begin(), nz.noise0.end());
            std::vector<bool> keep;
            for (size_t f = 0; f < quiet_w.size(); ++f)
                if (f >= static_cast<size_t>(t0 * 100))
                    keep.push_back(quiet_w[f]);
            double pn = 0.0;
            int np = 0;
            for (size_t w = static_cast<size_t>(t0 * 100); w < quiet_w.size(); ++w)
                if (quiet_w[w]) {
                    for (size_t i = w * 480; i < (w + 1) * 480; ++i)
                        pn += noise_in[i] * noise_in[i];
                    ++np;
                }
            const Steadiness in_st = steadiness(noise_in, keep, t0, t1);
            std::vector<NoiseFigures> figs;
            if (!wav.empty())
                write_wav(wav + "/" + kind + fmt("%.0f", cs.snr) + "_mic0.wav", mic0(plus));
            for (size_t k = 0; k < cols.size(); ++k) {
                const Processed p = run(cols[k], plus), m = run(cols[k], minus);
                const NoiseGain g = phase_inversion(sn, nz, p, m, clean[k], t0, t1);
                std::vector<double> rest(p.voice.size());
                for (size_t i = 0; i < rest.size(); ++i)
                    rest[i] = 0.5 * (p.voice[i] - m.voice[i]);
                double po = 0.0;
                for (size_t w = static_cast<size_t>(t0 * 100); w < quiet_w.size(); ++w)
                    if (quiet_w[w])
                        for (size_t i = w * 480; i < (w + 1) * 480; ++i)
                            po += static_cast<double>(p.voice[i]) * p.voice[i];
                const Steadiness out_st = steadiness(rest, keep, t0, t1);
                const Projection pr = project(p, clean[k], t0, t1);
                const double snr_proj = pr.rest_db - db(power(plus.near0, t0, t1) / power(plus.noise0, t0, t1));
                figs.push_back({g.snr_gain_db, g.speech_db, snr_proj, db(std::max(pn, 1e-9) / std::max(po, 1e-9)), in_st.moment,
                                out_st.moment, in_st.spread_db, out_st.spread_db});
                if (!wav.empty()) {
                    std::string name = cols[k].name;
                    std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
                    write_wav(wav + "/" + kind + fmt("%.0f", cs.snr) + "_" + name + ".wav", p.voice);
                    // With the input's noise inverted: half the sum of the two
                    // is the speech as processed, half the difference the noise.
                    write_wav(wav + "/" + kind + fmt("%.0f", cs.snr) + "_" + name + "_inverted.wav", m.voice);
                }
            }
            auto cells = [&](auto f) {
                std::vector<std::string> c;
                for (const NoiseFigures &x : figs)
                    c.push_back(f(x));
                return c;
            };
            row("SNR gain / speech level (dB); SNR gain by projection on the speech alone's output (dB)", scene,
                cells([](const NoiseFigures &x) {
                    return fmt("%.1f", x.snr_gain) + " / " + fmt("%+.1f", x.speech_db) + "; " + fmt("%.1f", x.snr_projection);
                }));
            row("noise in the pauses, down (dB)", scene + ", " + std::to_string(np) + " pause windows",
                cells([](const NoiseFigures &x) { return fmt("%.1f", x.pause_down); }));
            row("residual noise: bins' 2nd moment / mean^2 in the pauses; spread of 100 ms levels (dB)",
                scene + " (at mic 0: " + fmt("%.2f", in_st.moment) + "; " + fmt("%.1f", in_st.spread_db) + ")",
                cells([](const NoiseFigures &x) { return fmt("%.2f", x.moment_out) + "; " + fmt("%.1f", x.spread_out); }));
        }
    }

    if (echo) {
        // What the stages after the canceller do to the echo and to the
        // near end in double talk: the far end alone, and the far end with
        // a talker at 120 deg, 1 m, against the talker alone (what else
        // changes, below the echo, as in the quality table).
        for (double rt : {0.2, 0.6}) {
            Scene far;
            far.seconds = 8.0;
            far.far_dbfs = -20.0;
            far.rt60 = rt;
            const Signals sf = render(far);
            Scene near;
            near.seconds = 8.0;
            near.rt60 = rt;
            near.talkers.push_back({120.0, -30.0, 21, 3.0, 1e9, 0.0, 1.0});
            Scene both = near;
            both.far_dbfs = -20.0;
            const Signals sn = render(near), sb = render(both);
            std::vector<std::string> erle, dt;
            for (const Column &c : cols) {
                const Processed pf = run(c, sf);
                erle.push_back(fmt("%.1f", erle_db(sf, pf, 4.0, 8.0)) + " / " + fmt("%.1f", convergence_s(sf, pf, 0.0, 8.0)));
                const Processed on = run(c, sn), ob = run(c, sb);
                const Projection pr = project(ob, on, 4.0, 8.0);
                const double rest = power(on.voice, 4.0, 8.0) * std::pow(10.0, -pr.rest_db / 10.0);
                dt.push_back(fmt("%+.1f", pr.gain_db) + " / " + fmt("%.1f", db(power(sb.echo0, 4.0, 8.0) / std::max(rest, 1e-3))));
            }
            row("ERLE (dB) / to 90 % of its steady state (s)", "far end alone, RT60 " + fmt("%.1f", rt) + " s", erle);
            row("near end in double talk against alone (dB) / echo and other change below the echo (dB)",
                "RT60 " + fmt("%.1f", rt) + " s, talker at 120 deg, 1 m", dt);
        }
    }

    if (delay) {
        // A broadside talker without a room: the output against the
        // microphones' own signal, by the lag of the cross-correlation's peak.
        Scene s;
        s.seconds = 4.0;
        s.rt60 = 0.0;
        s.talkers.push_back({90.0, -30.0, 7});
        const Signals sig = render(s);
        std::vector<std::string> cells;
        for (const Column &c : cols) {
            const Processed p = run(c, sig);
            double best = -1e300;
            int lag = 0;
            for (int l = 0; l < 2400; ++l) {
                double acc = 0.0;
                for (size_t i = kRate; i + static_cast<size_t>(l) < p.voice.size(); ++i)
                    acc += sig.near0[i] * static_cast<double>(p.voice[i + static_cast<size_t>(l)]);
                if (acc > best) {
                    best = acc;
                    lag = l;
                }
            }
            cells.push_back(fmt("%.2f", 1000.0 * lag / kRate));
        }
        row("delay the library adds (ms)", "broadside plane wave", cells);
    }
    for (const std::string &f : files)
        std::remove(f.c_str());
    fputs(table.c_str(), stdout);
    return 0;
}
