// A long meeting against a USB host with its own clock: the application's
// own modules on the simulated board (microphone task, USB audio task,
// speaker), this program as the room and as the host's audio, the host's
// clock some parts per million off the board's. What a user would notice:
//
//   xruns      after the first minute, on every card (hw:3,0 overruns, the
//              speaker's and hw:4,0's underruns) and the host's far-end
//              buffers given up (overruns); gaps in what reached the host
//   delays     talker to host and host to speaker, at the start and how far
//              they wander over the run (ms): clicks twice a minute, timed on
//              the board's clock
//   step       the largest change of a 1 kHz tone's frequency from one
//              quarter second to the next (ppm), that is, of the rate the
//              stream is corrected by; after the first minute
//   offset     the tone's mean frequency against 1 kHz (ppm): the correction
//              itself (the host hears the board's tone at the board's pitch
//              once each host sample is converted, the speaker the host's)
//   purity     sidebands and noise of the tone against the tone (dB): all of
//              the spectrum from 20 Hz to 20 kHz more than 10 Hz from the
//              tone, in 1 s windows every 5 s after the first minute; the
//              worst window and the median
//
// Each minute of either signal: clicks at 0.5 s and 1 s, silence, then the
// tone from 1.5 s on. The talker's is a function of the board's sample index,
// the host's of its own. Without --algo real the algorithm passes microphone
// 0 through, so that the tone measures the USB path alone (the library's own
// effect on a tone is bench_algo_quality's business).
//
//   bench_host_clock [--hours H] [--speed X] [--jobs N] [--ppm LIST]
//                    [--jitter-us J] [--queue N] [--algo pass|real]
//                    [--cpus LIST --load N]
//     the table: each offset in LIST (default 500,-500,100,0) without and
//     with J us (default 100) of jitter, H hours each (default 8) at X times
//     real time (default 5: at more, a busy machine makes xruns of its own,
//     which the 0 ppm rows show), N runs at a time (default 8, each in a
//     process of its own; some 100 minutes for the table); --cpus pins every
//     run to those cores and --load starts N busy loops on them beside each
//   bench_host_clock --one PPM:JITTER [options]
//     one run, one result line
// Other arguments (those bench/run passes to every benchmark) are ignored.
#include <fcntl.h>
#include <fftw3.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "state/appstate.h"
#include "state/env.h"
#include "audio/spkout.h"
#include "audio/tsk_micin.h"
#include "audio/tsk_uac.h"
#include "sim/audio/host_clock.h"
#include "sim/audio/sim_audio.h"
#include "sim/audio/sources.h"
#include "sim/board/sim_board.h"
#include "sim/usb/uac_driver.h"
#include "sim/usb/usb_audio.h"
#include "sim/usb/usb_host.h"
#include "sim/usb/usb_part.h"

extern char **environ;

namespace {

namespace sa = sim::audio;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr int64_t kMinute = 60LL * kRate;  // frames
constexpr int64_t kClickEvery = kRate / 2;
constexpr double kToneHz = 1000.0;
constexpr double kLevel = 8000.0;
constexpr double kPi = 3.14159265358979323846;

struct Options {
    double hours = 8;
    double speed = 5;
    int jobs = 8;
    std::vector<double> ppm{500, -500, 100, 0};
    double jitter_us = 100;
    int queue = 0;  // host-capture start threshold in transfers; 0: the application's default
    bool real_algo = false;
    std::string cpus;
    int load = 0;
    std::string one;  // PPM:JITTER of a single run
};

// ---- the two signals -----------------------------------------------------

enum class Phase { click_window, silence, tone };

// Where sample `index` of a signal falls in its minute.
Phase phase_of(int64_t index, int64_t *in_minute = nullptr)
{
    int64_t pos = ((index % kMinute) + kMinute) % kMinute;
    if (in_minute != nullptr)
        *in_minute = pos;
    if (pos >= kRate * 3 / 2)
        return Phase::tone;
    return pos >= kRate / 5 && pos < kRate * 7 / 5 ? Phase::click_window : Phase::silence;
}

float signal_at(int64_t index)
{
    int64_t pos = 0;
    Phase ph = phase_of(index, &pos);
    if (ph == Phase::tone)
        return static_cast<float>(kLevel * std::sin(2 * kPi * kToneHz * static_cast<double>(index % kRate) / kRate));
    if (pos == kClickEvery || pos == 2 * kClickEvery)
        return 16000.0f;
    return 0.0f;
}

class MeetingSource : public sa::detail::Source {
public:
    explicit MeetingSource(std::function<void(int64_t, size_t)> on_render = {}) : on_render_(std::move(on_render)) {}
    void render(int64_t i0, float *out, size_t n) override
    {
        if (on_render_)
            on_render_(i0, n);
        for (size_t k = 0; k < n; ++k)
            out[k] = signal_at(i0 + static_cast<int64_t>(k));
    }

private:
    std::function<void(int64_t, size_t)> on_render_;
};

// ---- measuring one direction ----------------------------------------------

// A 1 kHz tone and the clicks between, as they arrive: sample `n` of the
// stream (its own count) at board time t(n). Knows where in the minute a
// sample was made from the last delay it measured.
class Direction {
public:
    struct Result {
        std::vector<std::pair<double, double>> delays;  // board s, ms
        std::vector<double> purity_db;
        double max_step_ppm = 0;
        double sum_offset_ppm = 0;
        long offsets = 0;
    };

    // `made_index(t)`: the index of the signal's sample made at board time t.
    Direction(std::function<double(double t_ns)> made_index, std::function<double(double index)> made_ns,
              double threshold)
        : made_index_(std::move(made_index)), made_ns_(std::move(made_ns)), threshold_(threshold)
    {
        win_ = static_cast<float *>(fftwf_malloc(sizeof(float) * kRate));
        spec_ = static_cast<fftwf_complex *>(fftwf_malloc(sizeof(fftwf_complex) * (kRate / 2 + 1)));
        plan_ = fftwf_plan_dft_r2c_1d(kRate, win_, spec_, FFTW_ESTIMATE);
        for (int i = 0; i < kRate; ++i) {
            double x = 2 * kPi * i / kRate;
            bh_.push_back(0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x));
        }
        for (int i = 0; i < kQuarter; ++i)
            hann_.push_back(0.5 - 0.5 * std::cos(2 * kPi * i / kQuarter));
    }
    ~Direction()
    {
        fftwf_destroy_plan(plan_);
        fftwf_free(win_);
        fftwf_free(spec_);
    }

    // A contiguous run of samples; `t0_ns` the board time of the first,
    // `frame_ns` the board time between two.
    void add(const int16_t *mono_or_left, size_t step, size_t count, double t0_ns, double frame_ns, double settled_s)
    {
        for (size_t i = 0; i < count; ++i) {
            double t = t0_ns + frame_ns * static_cast<double>(i);
            sample(mono_or_left[i * step], t, t / 1e9 >= settled_s);
        }
    }

    Result result() const { return r_; }

private:
    static constexpr int kQuarter = kRate / 4;

    void sample(int16_t v, double t, bool settled)
    {
        double made = made_index_(t - delay_ms_ * 1e6);
        int64_t made_i = std::llround(made);
        Phase ph = phase_of(made_i);
        double a = std::fabs(static_cast<double>(v));
        // A click: the first sample over the threshold after a quiet spell.
        if (ph == Phase::click_window && a > threshold_ && quiet_ > 200) {
            int64_t click = (made_i + kClickEvery / 2) / kClickEvery * kClickEvery;
            // The click actually made nearest to where we think it is.
            double d = (t - made_ns_(static_cast<double>(click))) / 1e6;
            if (d > 0 && d < 400) {
                r_.delays.push_back({t / 1e9, d});
                delay_ms_ = d;
            }
        }
        quiet_ = a > threshold_ ? 0 : quiet_ + 1;

        // The tone, away from its edges.
        int64_t pos = 0;
        phase_of(made_i, &pos);
        bool tone = ph == Phase::tone && pos >= 2 * kRate && pos < kMinute - kRate / 2;
        if (!tone) {
            block_.clear();
            window_.clear();
            have_z_ = false;
            return;
        }
        block_.push_back(v);
        if (static_cast<int>(block_.size()) == kQuarter) {
            quarter(settled);
            block_.clear();
        }
        // A window every five seconds of tone.
        if (window_.empty() && window_gap_ < 5 * kRate) {
            ++window_gap_;
        } else {
            window_.push_back(v);
            if (window_.size() == static_cast<size_t>(kRate)) {
                if (settled)
                    purity();
                window_.clear();
                window_gap_ = 0;
            }
        }
        ++index_;
    }

    // The tone's phase over a quarter second; its advance from the last
    // quarter is the frequency, to a small fraction of a ppm.
    void quarter(bool settled)
    {
        std::complex<double> z = 0;
        const int64_t first = index_ - kQuarter + 1;
        for (int i = 0; i < kQuarter; ++i) {
            double ph = -2 * kPi * kToneHz * static_cast<double>((first + i) % kRate) / kRate;
            z += hann_[static_cast<size_t>(i)] * static_cast<double>(block_[static_cast<size_t>(i)]) *
                 std::complex<double>(std::cos(ph), std::sin(ph));
        }
        if (have_z_ && first == z_index_ + kQuarter) {
            double dphi = std::arg(z * std::conj(z_));
            double f = kToneHz + dphi / (2 * kPi * 0.25);
            double ppm = (f / kToneHz - 1) * 1e6;
            if (settled && have_f_) {
                r_.max_step_ppm = std::max(r_.max_step_ppm, std::fabs(ppm - f_ppm_));
                r_.sum_offset_ppm += ppm;
                ++r_.offsets;
            }
            f_ppm_ = ppm;
            have_f_ = true;
        } else {
            have_f_ = false;
        }
        z_ = z;
        z_index_ = first;
        have_z_ = true;
    }

    void purity()
    {
        for (int i = 0; i < kRate; ++i)
            win_[i] = static_cast<float>(window_[static_cast<size_t>(i)] * bh_[static_cast<size_t>(i)]);
        fftwf_execute(plan_);
        double tone = 0, rest = 0;
        for (int k = 20; k <= 20000; ++k) {
            double p = static_cast<double>(spec_[k][0]) * spec_[k][0] + static_cast<double>(spec_[k][1]) * spec_[k][1];
            (std::abs(k - static_cast<int>(kToneHz)) <= 10 ? tone : rest) += p;
        }
        if (tone > 0)
            r_.purity_db.push_back(10 * std::log10(std::max(rest, 1e-30) / tone));
    }

    std::function<double(double)> made_index_, made_ns_;
    double threshold_;
    double delay_ms_ = 100;  // a first guess, until the first click
    long quiet_ = 0;
    int64_t index_ = 0;  // samples of the tone seen (contiguous runs)
    std::vector<int16_t> block_, window_;
    long window_gap_ = 5 * kRate;
    std::complex<double> z_;
    int64_t z_index_ = 0;
    bool have_z_ = false, have_f_ = false;
    double f_ppm_ = 0;
    Result r_;
    std::vector<double> bh_, hann_;
    float *win_;
    fftwf_complex *spec_;
    fftwf_plan plan_;
};

// ---- the algorithm passed through -------------------------------------------

std::atomic<bool> g_pass_through{true};

}  // namespace

extern "C" int __real_qvaudio_algor_process(const int16_t *in, int16_t *out, int bytes);
// Microphone 0 straight to the output: the block is the references (2 x 960),
// the microphones (4 x 960, interleaved), the auxiliary channel; the output
// overlays its start, which the copy reads ahead of.
extern "C" int __wrap_qvaudio_algor_process(const int16_t *in, int16_t *out, int bytes)
{
    if (!g_pass_through.load(std::memory_order_relaxed))
        return __real_qvaudio_algor_process(in, out, bytes);
    constexpr int kFrames = 960;
    const int16_t *mic = in + 2 * kFrames;
    for (int i = 0; i < kFrames; ++i)
        out[i] = mic[4 * i];
    return 0;
}

namespace {

// ---- one run -------------------------------------------------------------

struct RunResult {
    std::map<std::string, double> v;
    std::string line() const
    {
        std::ostringstream s;
        s << "RESULT";
        for (auto &[k, x] : v)
            s << ' ' << k << '=' << x;
        return s.str();
    }
};

template <class F>
void wait_for(F done, double board_s)
{
    int64_t until = sa::board_ns() + static_cast<int64_t>(board_s * 1e9);
    while (!done() && sa::board_ns() < until)
        usleep(2000);
}

double median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int run_one(const Options &o)
{
    double ppm = 0, jitter = 0;
    if (sscanf(o.one.c_str(), "%lf:%lf", &ppm, &jitter) < 1)
        return 2;
    // The application's lines go to a log; the result to the caller.
    int result_fd = dup(1);
    char tmpl[] = "/tmp/kt800-bench-clock.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    const std::string root = tmpl;
    int log = open((root + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(log, 1);
    close(log);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    sim::make_root(root);
    sim::set_root(root);
    std::filesystem::copy_file(KT800_ALGO_CFG, root + "/app/rk3308_4_line_mic_array_kt800.cfg");
    if (chdir((root + "/app").c_str()) != 0)
        return 1;
    sa::install_alsa_config(root);
    sa::room_set_rir("none");
    sa::set_host_clock(ppm, jitter);
    sa::detail::HostClock clock(ppm, jitter);
    g_pass_through = !o.real_algo;

    // The far end's buffers as the host fills them: board time of each fill.
    std::mutex lock;
    std::vector<std::pair<int64_t, int64_t>> fills;  // far index, board ns
    sa::detail::add_source_kind("bench-meeting", [](const std::string &) {
        return std::make_unique<MeetingSource>();
    });
    sa::detail::add_source_kind("bench-far", [&](const std::string &) {
        return std::make_unique<MeetingSource>([&](int64_t i0, size_t) {
            // The board's time first: the speaker's tap holds the model's
            // lock when it takes this one.
            int64_t now = sa::board_ns();
            std::lock_guard<std::mutex> g(lock);
            if (fills.size() < 400)
                fills.emplace_back(i0, now);
        });
    });
    sa::room_add_talker("bench-meeting:", 90);

    // The host's sample 0 of the far end at host time h0: the earliest its
    // buffers can have been filled (a fill is never early).
    std::atomic<double> far_h0{NAN};
    auto far_made_ns = [&](double index) {
        double h0 = far_h0.load();
        return static_cast<double>(clock.board_ns(static_cast<int64_t>(h0 + index * 1e9 / kRate)));
    };
    auto far_made_index = [&](double t) {
        double h0 = far_h0.load();
        return (static_cast<double>(clock.host_ns(static_cast<int64_t>(t))) - h0) * kRate / 1e9;
    };
    Direction to_host([](double t) { return t * kRate / 1e9; }, [](double i) { return i * 1e9 / kRate; }, 4000);
    Direction to_speaker(far_made_index, far_made_ns, 3000);
    const double settled_s = 60;

    // What reaches the host and what the loudspeaker emits, handed to the
    // analysis thread.
    struct Piece {
        std::vector<int16_t> left;
        double t0_ns, frame_ns;
    };
    std::vector<Piece> host_q, spk_q;
    double host_next_ns = -1;
    long host_gaps = 0;
    sim::usb::set_host_tap([&](const int16_t *frames, size_t count, unsigned rate, int64_t ns) {
        std::lock_guard<std::mutex> g(lock);
        Piece p;
        p.left.resize(count);
        for (size_t i = 0; i < count; ++i)
            p.left[i] = frames[2 * i];
        p.t0_ns = static_cast<double>(ns);
        p.frame_ns = 1e9 / rate / (1 + ppm * 1e-6);
        if (host_next_ns >= 0 && static_cast<double>(ns) > host_next_ns + 1e6 && ns / 1e9 >= settled_s)
            ++host_gaps;
        host_next_ns = static_cast<double>(ns) + p.frame_ns * static_cast<double>(count);
        host_q.push_back(std::move(p));
    });
    sa::set_speaker_tap([&](const int16_t *stereo, size_t frames, int64_t first) {
        // Under the model's lock: copy only.
        std::lock_guard<std::mutex> g(lock);
        Piece p;
        p.left.resize(frames);
        for (size_t i = 0; i < frames; ++i)
            p.left[i] = stereo[2 * i];
        p.t0_ns = static_cast<double>(first) * 1e9 / kRate;
        p.frame_ns = 1e9 / kRate;
        spk_q.push_back(std::move(p));
    });
    std::atomic<bool> analysing{true};
    std::thread analysis([&] {
        while (analysing.load()) {
            std::vector<Piece> h, s;
            {
                std::lock_guard<std::mutex> g(lock);
                h.swap(host_q);
                s.swap(spk_q);
                if (std::isnan(far_h0.load()) && fills.size() >= 200) {
                    double best = INFINITY;
                    for (auto [i0, t] : fills)
                        best = std::min(best, static_cast<double>(clock.host_ns(t)) - (i0 + 960) * 1e9 / kRate);
                    far_h0 = best;
                }
            }
            for (auto &p : h)
                to_host.add(p.left.data(), 1, p.left.size(), p.t0_ns, p.frame_ns, settled_s);
            if (!std::isnan(far_h0.load()))
                for (auto &p : s)
                    to_speaker.add(p.left.data(), 1, p.left.size(), p.t0_ns, p.frame_ns, settled_s);
            if (h.empty() && s.empty())
                usleep(20000);
        }
    });

    if (o.queue > 0)
        setenv("KT800_UAC_QUEUE", std::to_string(o.queue).c_str(), 1);
    sa::set_speed(o.speed);
    sim::usb::UacDriver drv;
    drv.install();
    env_load("./ConfAudio.json");
    spkout_init();
    tskmicin_init();
    tskuac_init();
    tskmicin_start();
    tskuac_start();
    sim::usb::HostOptions hopt;
    hopt.far_end = "bench-far:";
    auto host = std::make_unique<sim::usb::UsbHost>(drv, hopt, sim::usb::gadget_card_audio());
    host->command("connect");
    wait_for([&] { return appstate_get_audioroute() == ROUTE_UAC && drv.status().buffers > 0; }, 20);
    host->command("capture on 48000");
    host->command("play on 48000");

    auto stats = [&] {
        std::map<std::string, double> m;
        m["x_cap"] = sa::card_stats(sa::Card::Capture).xruns;
        m["x_spk"] = sa::card_stats(sa::Card::Speaker).xruns;
        m["x_usb"] = sa::card_stats(sa::Card::Gadget).xruns;
        m["x_host"] = static_cast<double>(drv.status().overruns);
        return m;
    };
    const auto w0 = Clock::now();
    sa::sleep_until(static_cast<int64_t>(settled_s * 1e9));
    auto at_minute = stats();
    const int64_t end_ns = static_cast<int64_t>(o.hours * 3600e9);
    for (int64_t t = static_cast<int64_t>(settled_s * 1e9); t < end_ns;) {
        t = std::min<int64_t>(t + static_cast<int64_t>(600e9), end_ns);
        sa::sleep_until(t);
        fprintf(stderr, "  %s: %.0f min of %.0f, %.0f s\n", o.one.c_str(), t / 60e9, o.hours * 60,
                std::chrono::duration<double>(Clock::now() - w0).count());
    }
    auto at_end = stats();
    const double wall_s = std::chrono::duration<double>(Clock::now() - w0).count();

    host.reset();
    tskuac_stop();
    tskmicin_stop();
    tskuac_free();
    tskmicin_free();
    spkout_free();
    sim::usb::set_host_tap({});
    sa::set_speaker_tap({});
    analysing = false;
    analysis.join();

    RunResult r;
    for (auto &[k, v] : at_end)
        r.v[k] = v - at_minute[k];
    r.v["gaps_host"] = static_cast<double>(host_gaps);
    auto put = [&](const std::string &name, const Direction::Result &d) {
        std::vector<double> late;
        for (auto [t, ms] : d.delays)
            if (t >= settled_s)
                late.push_back(ms);
        double start = d.delays.empty() ? NAN : d.delays.front().second;
        double lo = INFINITY, hi = -INFINITY;
        for (double ms : late) {
            lo = std::min(lo, ms - start);
            hi = std::max(hi, ms - start);
        }
        r.v[name + "_start_ms"] = start;
        r.v[name + "_wander_lo_ms"] = late.empty() ? NAN : lo;
        r.v[name + "_wander_hi_ms"] = late.empty() ? NAN : hi;
        r.v[name + "_clicks"] = static_cast<double>(d.delays.size());
        r.v[name + "_step_ppm"] = d.max_step_ppm;
        r.v[name + "_offset_ppm"] = d.offsets ? d.sum_offset_ppm / static_cast<double>(d.offsets) : NAN;
        r.v[name + "_purity_worst_db"] =
            d.purity_db.empty() ? NAN : *std::max_element(d.purity_db.begin(), d.purity_db.end());
        r.v[name + "_purity_median_db"] = median(d.purity_db);
    };
    put("host", to_host.result());
    put("spk", to_speaker.result());
    r.v["wall_s"] = wall_s;
    std::string line = r.line() + "\n";
    if (write(result_fd, line.data(), line.size()) < 0)
        return 1;
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}

// ---- the table -------------------------------------------------------------

std::vector<pid_t> start_load(const Options &o, const cpu_set_t *cpus)
{
    std::vector<pid_t> pids;
    for (int i = 0; i < o.load; ++i) {
        pid_t p = fork();
        if (p == 0) {
            if (cpus != nullptr)
                sched_setaffinity(0, sizeof *cpus, cpus);
            volatile unsigned long x = 0;
            for (;;)
                x = x + 1;
        }
        pids.push_back(p);
    }
    return pids;
}

bool parse_cpus(const std::string &text, cpu_set_t *set)
{
    CPU_ZERO(set);
    std::stringstream s(text);
    for (std::string part; std::getline(s, part, ',');) {
        int a = 0, b = 0;
        if (sscanf(part.c_str(), "%d-%d", &a, &b) == 2) {
            for (int c = a; c <= b; ++c)
                CPU_SET(c, set);
        } else if (sscanf(part.c_str(), "%d", &a) == 1) {
            CPU_SET(a, set);
        } else {
            return false;
        }
    }
    return CPU_COUNT(set) > 0;
}

struct Job {
    std::string config;
    pid_t pid = -1;
    int out = -1;
    std::string text;
    std::vector<pid_t> load;
};

std::string fmt(double v, int prec = 1)
{
    if (std::isnan(v))
        return "-";
    char b[32];
    snprintf(b, sizeof b, "%.*f", prec, v);
    return b;
}

int run_table(const Options &o, const char *self)
{
    cpu_set_t cpus;
    bool pinned = !o.cpus.empty() && parse_cpus(o.cpus, &cpus);
    std::vector<std::string> configs;
    for (double p : o.ppm)
        for (double j : {0.0, o.jitter_us})
            configs.push_back(fmt(p, 0) + ":" + fmt(j, 0));
    std::vector<Job> jobs(configs.size());
    std::vector<std::string> common{"--hours", std::to_string(o.hours), "--speed", std::to_string(o.speed)};
    if (o.queue > 0)
        common.insert(common.end(), {"--queue", std::to_string(o.queue)});
    if (o.real_algo)
        common.insert(common.end(), {"--algo", "real"});
    size_t next = 0, running = 0, done = 0;
    fprintf(stderr, "bench_host_clock: %zu runs of %.1f h at speed %.0f, %d at a time%s\n", configs.size(), o.hours,
            o.speed, o.jobs, pinned ? (", on cores " + o.cpus + " with " + std::to_string(o.load) + " busy loops").c_str() : "");
    while (done < jobs.size()) {
        while (running < static_cast<size_t>(o.jobs) && next < jobs.size()) {
            Job &j = jobs[next];
            j.config = configs[next++];
            int fds[2];
            if (pipe(fds) != 0)
                return 1;
            std::vector<std::string> args{self, "--one", j.config};
            args.insert(args.end(), common.begin(), common.end());
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            j.pid = fork();
            if (j.pid == 0) {
                dup2(fds[1], 1);
                close(fds[0]);
                close(fds[1]);
                if (pinned)
                    sched_setaffinity(0, sizeof cpus, &cpus);
                execv(self, argv.data());
                _exit(127);
            }
            close(fds[1]);
            j.out = fds[0];
            j.load = start_load(o, pinned ? &cpus : nullptr);
            ++running;
        }
        int status = 0;
        pid_t p = wait(&status);
        for (auto &j : jobs) {
            if (j.pid != p || p <= 0)
                continue;
            char buf[4096];
            for (ssize_t n; (n = read(j.out, buf, sizeof buf)) > 0;)
                j.text.append(buf, static_cast<size_t>(n));
            close(j.out);
            for (pid_t l : j.load) {
                kill(l, SIGKILL);
                waitpid(l, nullptr, 0);
            }
            --running;
            ++done;
            fprintf(stderr, "bench_host_clock: %s done (%zu of %zu)\n", j.config.c_str(), done, jobs.size());
        }
    }
    printf("\nHost clock against the board's: %.1f h meetings at speed %.0f, %s, host-capture queue %s%s\n\n",
           o.hours, o.speed, o.real_algo ? "the algorithm library" : "microphone 0 passed through",
           o.queue > 0 ? (std::to_string(o.queue) + " transfers").c_str() : "as the application starts it",
           pinned ? (", on cores " + o.cpus + " with " + std::to_string(o.load) + " busy loops beside each run").c_str() : "");
    printf("| host clock | xruns hw:3,0 / speaker / hw:4,0 / host | gaps at host | talker to host: start, wander (ms) | "
           "host to speaker: start, wander (ms) | largest step (ppm) host / speaker | tone offset (ppm) host / speaker | "
           "purity worst / median (dB) host | speaker | wall (s) |\n");
    printf("|---|---|---|---|---|---|---|---|---|---|\n");
    for (auto &j : jobs) {
        std::map<std::string, double> v;
        std::istringstream in(j.text);
        for (std::string w; in >> w;) {
            size_t eq = w.find('=');
            if (eq != std::string::npos)
                v[w.substr(0, eq)] = strtod(w.c_str() + eq + 1, nullptr);
        }
        if (v.empty()) {
            printf("| %s | (no result) |\n", j.config.c_str());
            continue;
        }
        auto g = [&](const char *k) { return v.count(k) ? v[k] : NAN; };
        printf("| %s ppm, %s us | %s / %s / %s / %s | %s | %s, %s..%s | %s, %s..%s | %s / %s | %s / %s | %s / %s | "
               "%s / %s | %s |\n",
               j.config.substr(0, j.config.find(':')).c_str(), j.config.substr(j.config.find(':') + 1).c_str(),
               fmt(g("x_cap"), 0).c_str(), fmt(g("x_spk"), 0).c_str(), fmt(g("x_usb"), 0).c_str(),
               fmt(g("x_host"), 0).c_str(), fmt(g("gaps_host"), 0).c_str(), fmt(g("host_start_ms")).c_str(),
               fmt(g("host_wander_lo_ms")).c_str(), fmt(g("host_wander_hi_ms")).c_str(),
               fmt(g("spk_start_ms")).c_str(), fmt(g("spk_wander_lo_ms")).c_str(), fmt(g("spk_wander_hi_ms")).c_str(),
               fmt(g("host_step_ppm"), 2).c_str(), fmt(g("spk_step_ppm"), 2).c_str(),
               fmt(g("host_offset_ppm"), 1).c_str(), fmt(g("spk_offset_ppm"), 1).c_str(),
               fmt(g("host_purity_worst_db")).c_str(), fmt(g("host_purity_median_db")).c_str(),
               fmt(g("spk_purity_worst_db")).c_str(), fmt(g("spk_purity_median_db")).c_str(),
               fmt(g("wall_s"), 0).c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto val = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--hours")
            o.hours = atof(val().c_str());
        else if (a == "--speed")
            o.speed = atof(val().c_str());
        else if (a == "--jobs")
            o.jobs = std::max(1, atoi(val().c_str()));
        else if (a == "--jitter-us")
            o.jitter_us = atof(val().c_str());
        else if (a == "--queue")
            o.queue = atoi(val().c_str());
        else if (a == "--algo")
            o.real_algo = val() == "real";
        else if (a == "--cpus")
            o.cpus = val();
        else if (a == "--load")
            o.load = atoi(val().c_str());
        else if (a == "--one")
            o.one = val();
        else if (a == "--ppm") {
            o.ppm.clear();
            std::stringstream s(val());
            for (std::string p; std::getline(s, p, ',');)
                o.ppm.push_back(atof(p.c_str()));
        }
    }
    if (!o.one.empty())
        return run_one(o);
    return run_table(o, "/proc/self/exe");
}
