// What the far end hears of the near room while its own voice comes back:
// the background in quiet, far-end and double-talk passages per octave band,
// windows of digital silence, the echo left against the background, how fast
// the echo goes 20 dB down, the uplink with no echo path at all, and the near
// end in double talk against the near end alone. Every scene has diffuse fan
// noise and the microphones' own noise; the figures come from the true
// components and from runs of the same scene without the far end.
//   bench_echo_background [--cfg FILE] [--only TEXT] [--nr STEPS]
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/algo_scene.h"

namespace {

using namespace kt800test;

constexpr int kRate = 48000;
AecParam kDefaults{0, 5, 3, 32, 35, 40, 3};
const char *g_cfg = nullptr;

// Octave bands 250 Hz to 4 kHz.
constexpr double kBands[] = {250.0, 500.0, 1000.0, 2000.0, 4000.0};
constexpr int kNumBands = 5;
constexpr int kFft = 2048;

struct Spectrum {
    double band[kNumBands] = {};
    int frames = 0;
};

// Power per octave band (dB) of the frames of x in [t0, t1) that `keep`
// accepts (by their start sample).
template <typename Keep>
Spectrum bands(const std::vector<int16_t> &x, double t0, double t1, Keep keep)
{
    static float *in = fftwf_alloc_real(kFft);
    static fftwf_complex *out = fftwf_alloc_complex(kFft / 2 + 1);
    static fftwf_plan plan = fftwf_plan_dft_r2c_1d(kFft, in, out, FFTW_ESTIMATE);
    Spectrum s;
    double acc[kNumBands] = {};
    const size_t a = static_cast<size_t>(t0 * kRate), b = std::min(static_cast<size_t>(t1 * kRate), x.size());
    for (size_t i = a; i + kFft <= b; i += kFft / 2) {
        if (!keep(i))
            continue;
        for (int n = 0; n < kFft; ++n)
            in[n] = static_cast<float>(x[i + static_cast<size_t>(n)] * (0.5 - 0.5 * std::cos(2 * M_PI * n / kFft)));
        fftwf_execute(plan);
        for (int k = 1; k <= kFft / 2; ++k) {
            const double f = static_cast<double>(k) * kRate / kFft;
            for (int j = 0; j < kNumBands; ++j)
                if (f >= kBands[j] / std::sqrt(2.0) && f < kBands[j] * std::sqrt(2.0))
                    acc[j] += out[k][0] * out[k][0] + out[k][1] * out[k][1];
        }
        ++s.frames;
    }
    for (int j = 0; j < kNumBands; ++j)
        s.band[j] = 10.0 * std::log10(std::max(acc[j] / std::max(s.frames, 1), 1e-9));
    return s;
}

Spectrum bands(const std::vector<int16_t> &x, double t0, double t1)
{
    return bands(x, t0, t1, [](size_t) { return true; });
}

// The largest difference of a's bands from b's, with its sign.
double worst_band_db(const Spectrum &a, const Spectrum &b)
{
    double w = 0.0;
    for (int j = 0; j < kNumBands; ++j)
        if (std::fabs(a.band[j] - b.band[j]) > std::fabs(w))
            w = a.band[j] - b.band[j];
    return w;
}

std::string band_list(const Spectrum &a, const Spectrum &b)
{
    std::string s;
    char buf[32];
    for (int j = 0; j < kNumBands; ++j) {
        snprintf(buf, sizeof buf, "%s%+.1f", j ? " " : "", a.band[j] - b.band[j]);
        s += buf;
    }
    return s;
}

int silent_windows(const std::vector<int16_t> &x)
{
    int n = 0;
    for (size_t i = 0; i + 4800 <= x.size(); i += 4800)
        n += std::all_of(x.begin() + static_cast<long>(i), x.begin() + static_cast<long>(i + 4800),
                         [](int16_t v) { return v == 0; });
    return n;
}

// The delay of the library's output against microphone 0's near end.
int lag_of(const std::vector<int16_t> &out, const std::vector<float> &near0, double t0, double t1)
{
    int best = 0;
    double best_c = -1.0;
    const size_t a = static_cast<size_t>(t0 * kRate), b = static_cast<size_t>(t1 * kRate);
    for (int lag = 0; lag < 3000; lag += 1) {
        double c = 0.0;
        for (size_t i = a; i < b && i + static_cast<size_t>(lag) < out.size(); i += 2)
            c += static_cast<double>(near0[i]) * out[i + static_cast<size_t>(lag)];
        if (c > best_c) {
            best_c = c;
            best = lag;
        }
    }
    return best;
}

// Log-spectral distance (dB) of x against the reference ref (delayed by
// lag), over 32 ms frames whose reference is within 30 dB of its loudest,
// 100 Hz to 7 kHz.
double lsd_db(const std::vector<int16_t> &x, const std::vector<float> &ref, int lag, double t0, double t1)
{
    constexpr int N = 1536;
    static float *in = fftwf_alloc_real(N);
    static fftwf_complex *out = fftwf_alloc_complex(N / 2 + 1);
    static fftwf_plan plan = fftwf_plan_dft_r2c_1d(N, in, out, FFTW_ESTIMATE);
    auto spectrum = [&](auto get, std::vector<double> &p) {
        for (int n = 0; n < N; ++n)
            in[n] = static_cast<float>(get(n) * (0.5 - 0.5 * std::cos(2 * M_PI * n / N)));
        fftwf_execute(plan);
        p.resize(N / 2 + 1);
        for (int k = 0; k <= N / 2; ++k)
            p[static_cast<size_t>(k)] = out[k][0] * out[k][0] + out[k][1] * out[k][1];
    };
    const size_t a = static_cast<size_t>(t0 * kRate), b = static_cast<size_t>(t1 * kRate);
    std::vector<double> energy;
    for (size_t i = a; i + N <= b; i += N / 2) {
        double e = 0.0;
        for (int n = 0; n < N; ++n)
            e += static_cast<double>(ref[i + static_cast<size_t>(n)]) * ref[i + static_cast<size_t>(n)];
        energy.push_back(e);
    }
    const double loudest = *std::max_element(energy.begin(), energy.end());
    std::vector<double> px, pr;
    double sum = 0.0;
    int frames = 0;
    size_t f = 0;
    const int k0 = 100 * N / kRate, k1 = 7000 * N / kRate;
    for (size_t i = a; i + N <= b; i += N / 2, ++f) {
        if (energy[f] < 1e-3 * loudest || i + static_cast<size_t>(lag) + N > x.size())
            continue;
        spectrum([&](int n) { return static_cast<double>(x[i + static_cast<size_t>(lag + n)]); }, px);
        spectrum([&](int n) { return static_cast<double>(ref[i + static_cast<size_t>(n)]); }, pr);
        // Each spectrum floored 40 dB under its frame's peak: the valleys
        // between a voice's harmonics are the noise's, not the voice's.
        const double fx = 1e-4 * *std::max_element(px.begin() + k0, px.begin() + k1) + 1.0;
        const double fr = 1e-4 * *std::max_element(pr.begin() + k0, pr.begin() + k1) + 1.0;
        double d = 0.0;
        for (int k = k0; k < k1; ++k) {
            const double v = 10.0 * std::log10(std::max(px[static_cast<size_t>(k)], fx) /
                                               std::max(pr[static_cast<size_t>(k)], fr));
            d += v * v;
        }
        sum += std::sqrt(d / (k1 - k0));
        ++frames;
    }
    return frames ? sum / frames : NAN;
}

bool wanted(const char *only, const char *name) { return !only || std::strstr(name, only); }

Scene noisy_room(double rt60, double seconds)
{
    Scene s;
    s.seconds = seconds;
    s.rt60 = rt60;
    s.noise = NoiseType::Fan;
    s.noise_dbfs = -60.0;
    s.self_noise_dbfs = -70.0;
    return s;
}

// Far end alone from 2 to 10 s: the background before, during and after
// against the same room without the far end; silent windows; the echo left
// against the background in 100 ms windows from 3 s.
void far_alone(double rt60, double clip_dbfs, double noise_dbfs)
{
    Scene quiet = noisy_room(rt60, 12.0);
    quiet.noise_dbfs = noise_dbfs;
    Scene far = quiet;
    far.far_dbfs = -20.0;
    far.far_start_s = 2.0;
    far.far_stop_s = 10.0;
    far.speaker_clip_dbfs = clip_dbfs;
    const Signals sq = render(quiet), sf = render(far);
    const Processed oq = process(sq, g_cfg, kDefaults), of = process(sf, g_cfg, kDefaults);
    const Spectrum ref = bands(oq.voice, 3.0, 10.0);
    const Spectrum during = bands(of.voice, 3.0, 10.0), before = bands(of.voice, 0.5, 2.0),
                   after = bands(of.voice, 10.5, 12.0);
    const double background = power(oq.voice, 3.0, 10.0);
    int below = 0, windows = 0;
    double worst = -1e9;
    for (double t = 3.0; t + 0.1 <= 10.0; t += 0.1, ++windows) {
        const double p = power(of.voice, t, t + 0.1);
        below += p < 2.0 * background;
        worst = std::max(worst, db(std::max(p - background, 1e-3) / background));
    }
    const double erle = db(power(sf.echo0, 3.0, 10.0) / std::max(power(of.voice, 3.0, 10.0) - background, 1e-3));
    printf("far end alone, RT60 %.1f s, fan %.0f dBFS, self-noise -70 dBFS%s: background per octave 250..4k against quiet: during %s, "
           "before %s, after %s (worst %+.1f dB); silent 100 ms windows %d (quiet run %d); echo below the "
           "background in %d of %d windows (%.0f %%), worst echo %+.1f dB over it; echo down %.1f dB\n",
           rt60, noise_dbfs, std::isfinite(clip_dbfs) ? ", loudspeaker clipping" : "",
           band_list(during, ref).c_str(), band_list(before, ref).c_str(), band_list(after, ref).c_str(),
           worst_band_db(during, ref), silent_windows(of.voice), silent_windows(oq.voice), below, windows,
           100.0 * below / windows, worst, erle);
}

// Double talk: the far end from 2 s, the near end at 120 degrees from 4 s,
// `below_db` under the echo at microphone 0. Near end against the near end
// alone (level, rest, log-spectral distance against the clean near end),
// the echo left, and the background in the near end's pauses.
void double_talk(double rt60, double below_db)
{
    Scene quiet = noisy_room(rt60, 12.0);
    Scene far = quiet;
    far.far_dbfs = -20.0;
    far.far_start_s = 2.0;
    const Signals se = render(far);
    Scene near = quiet;
    near.talkers.push_back({120.0, -30.0, 21, 4.0, 1e9, 0.0, 1.0});
    const Signals sn0 = render(near);
    const double at_mic = db(power(sn0.near0, 4.0, 12.0) / power(se.echo0, 4.0, 12.0));
    near.talkers[0].dbfs += -below_db - at_mic;
    Scene both = near;
    both.far_dbfs = far.far_dbfs;
    both.far_start_s = far.far_start_s;
    const Signals sq = render(quiet), sn = render(near), sb = render(both);
    const Processed oq = process(sq, g_cfg, kDefaults), on = process(sn, g_cfg, kDefaults),
                    ob = process(sb, g_cfg, kDefaults);
    const Projection p = project(ob, on, 5.0, 12.0);
    const double rest = power(on.voice, 5.0, 12.0) * std::pow(10.0, -p.rest_db / 10.0);
    const double echo_down = db(power(sb.echo0, 5.0, 12.0) / std::max(rest, 1e-3));
    const int lag = lag_of(on.voice, sn.near0, 5.0, 8.0);
    const double lsd_alone = lsd_db(on.voice, sn.near0, lag, 5.0, 12.0);
    const double lsd_both = lsd_db(ob.voice, sn.near0, lag, 5.0, 12.0);
    // The near end's pauses: 2048-sample frames where it is below the noise
    // from 50 ms before to 50 ms after.
    const double floor = power(sq.noise0, 0.0, 12.0) * 0.3;
    auto pause = [&](size_t i) {
        const double t = static_cast<double>(i) / kRate, lat = static_cast<double>(lag) / kRate;
        return power(sn.near0, t - lat - 0.05, t - lat + kFft / static_cast<double>(kRate) + 0.05) < floor;
    };
    const Spectrum ref = bands(oq.voice, 5.0, 12.0, pause), dt = bands(ob.voice, 5.0, 12.0, pause);
    printf("double talk, RT60 %.1f s, near end %.0f dB below the echo: near end %+.2f dB against alone, rest "
           "%.1f dB below it; echo %.1f dB down; log-spectral distance %.2f dB (alone %.2f, +%.2f); background "
           "in its pauses against quiet %s (worst %+.1f dB, %d frames); silent windows %d\n",
           rt60, below_db, p.gain_db, p.rest_db, echo_down,
           lsd_both, lsd_alone, lsd_both - lsd_alone, band_list(dt, ref).c_str(), worst_band_db(dt, ref), dt.frames,
           silent_windows(ob.voice));
}

// Nothing of the loudspeaker reaches the microphones: a near-end tone with
// and without the far end playing from 1 s (speech, or a 445 Hz tone).
void no_echo_path(bool far_tone)
{
    Scene near;
    near.seconds = 12.0;
    near.rt60 = 0.3;
    near.echo_path = false;
    near.self_noise_dbfs = -70.0;
    near.talkers.push_back({60.0, -30.0, 1, 0.0, 1e9, 1000.0, 1.0});
    Scene both = near;
    both.far_dbfs = -20.0;
    both.far_start_s = 1.0;
    both.far_tone_hz = far_tone ? 445.0 : 0.0;
    const Signals sn = render(near), sb = render(both);
    const Processed on = process(sn, g_cfg, kDefaults), ob = process(sb, g_cfg, kDefaults);
    for (double t0 : {1.0, 2.0, 6.0}) {
        const Projection p = project(ob, on, t0, 12.0);
        printf("no echo path, far end %s, from %.0f s: near-end tone %+.2f dB, far-end products %.1f dB below it\n",
               far_tone ? "445 Hz tone" : "speech", t0, p.gain_db, p.rest_db);
    }
}

// From cold, and after the device is moved at 6 s: when the echo is first
// 20 dB down at the host (100 ms windows).
void convergence(double rt60)
{
    Scene s;
    s.seconds = 12.0;
    s.rt60 = rt60;
    s.self_noise_dbfs = -70.0;
    s.far_dbfs = -20.0;
    s.path_change_s = 6.0;
    const Signals sig = render(s);
    const Processed out = process(sig, g_cfg, kDefaults);
    printf("convergence, RT60 %.1f s: echo 20 dB down after %.2f s from cold, %.2f s after the path change\n", rt60,
           convergence_s(sig, out, 0.0, 6.0, 20.0), convergence_s(sig, out, 6.0, 12.0, 20.0));
}

}  // namespace

int main(int argc, char **argv)
{
    const char *only = nullptr;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--cfg") == 0)
            g_cfg = argv[++i];
        else if (std::strcmp(argv[i], "--only") == 0)
            only = argv[++i];
        else if (std::strcmp(argv[i], "--nr") == 0) {
            // nNROnVoice,nNROffVoice
            kDefaults.nNROnVoice = std::atoi(argv[++i]);
            kDefaults.nNROffVoice = kDefaults.nNROnVoice;
        }
    }
    if (wanted(only, "far"))
        for (double rt : {0.3, 0.6, 0.9})
            far_alone(rt, INFINITY, -60.0);
    if (wanted(only, "far45"))
        far_alone(0.6, INFINITY, -45.0);
    if (wanted(only, "self"))
        far_alone(0.3, INFINITY, -INFINITY);
    if (wanted(only, "clip"))
        far_alone(0.6, -6.0, -60.0);
    if (wanted(only, "double"))
        for (double below : {10.0, 16.0})
            for (double rt : {0.3, 0.6})
                double_talk(rt, below);
    if (wanted(only, "noecho")) {
        no_echo_path(false);
        no_echo_path(true);
    }
    if (wanted(only, "conv"))
        for (double rt : {0.3, 0.9})
            convergence(rt);
    return 0;
}
