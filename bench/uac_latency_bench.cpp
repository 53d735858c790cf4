// The delay of the USB audio path, in milliseconds of the board's clock
// (real time here), with the application's own modules on the simulated
// board and this program as the USB host:
//
//   click_to_host:    a click at a talker in the room to the moment the
//                     gadget's card plays it to the host;
//   host_to_speaker:  a click at the start of a 20 ms host buffer to the
//                     moment the loudspeaker emits it.
//
// Each is set against what the design fixes (the baseline, fixed_ms) and
// split into its parts:
//   transfer_ms  the capture transfer a click waits to complete, or the host
//                buffer a click travels in: 960 frames, 20 ms;
//   queue_ms     the PCM queue ahead of it: a queue that started at its start
//                threshold and is fed one transfer per transfer time holds,
//                just before each write, the threshold less one transfer
//                (host capture 7680 - 960 frames, speaker 2880 - 960);
//   period_ms    the speaker's period (48 frames). The host-capture PCM's
//                period (2048 frames) is not in the way: the gadget's card
//                plays continuously;
//   capture_ms   the simulated I2S capture path.
// rest_ms is what is left: the processing and the scheduling, and where in
// its transfer the click fell (which can make it negative).
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "state/appstate.h"
#include "state/env.h"
#include "audio/spkout.h"
#include "audio/tsk_micin.h"
#include "audio/tsk_uac.h"
#include "sim/audio/sim_audio.h"
#include "sim/board/sim_board.h"
#include "sim/usb/uac_driver.h"

namespace {

namespace sa = sim::audio;
using namespace sim::usb;

constexpr int RATE = 48000;
constexpr int64_t CLICK_EVERY = RATE / 2;  // the room's click source
constexpr int16_t CLICK = 16000;
constexpr int16_t THRESHOLD = 4000;

// Fixed by the design, in frames at 48 kHz.
constexpr double TRANSFER = 960;             // one capture transfer, one host buffer
constexpr double HOST_CAPTURE_START = 7680;  // the host-capture PCM's start threshold
constexpr double SPEAKER_START = 2880;       // the main speaker output's start threshold
constexpr double SPEAKER_PERIOD = 48;

double ms(double frames) { return frames * 1000.0 / RATE; }

int64_t sample_at(int64_t ns) { return static_cast<int64_t>(static_cast<__int128>(ns) * RATE / 1000000000); }

// The whole device but the dock, on a board root of its own, for the run.
class Board {
public:
    Board()
    {
        char tmpl[] = "/tmp/kt800-bench-uac.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        root_ = tmpl;
        sim::make_root(root_);
        sim::set_root(root_);
        std::filesystem::copy_file(KT800_ALGO_CFG, root_ + "/app/rk3308_4_line_mic_array_kt800.cfg");
        if (chdir((root_ + "/app").c_str()) != 0)
            abort();
        sa::install_alsa_config(root_);
        sa::room_set_rir("none");
        sa::room_add_talker("click:" + std::to_string(CLICK), 90);
        int64_t t = sa::board_ns();
        sa::room_set_speaker_out(root_ + "/speaker.wav");
        speaker_start_ = sample_at(t);
        sa::set_gadget_consumer([this](const int16_t *f, size_t n, unsigned ch, unsigned, int64_t ns) {
            received(f, n, ch, ns);
        });

        drv_.install();
        env_load("./ConfAudio.json");
        quiet([&] {
            spkout_init();
            tskmicin_init();
            tskuac_init();
        });
        tskmicin_start();
        tskuac_start();
        drv_.set_cable(true);
        wait([&] { return appstate_get_audioroute() == ROUTE_UAC && drv_.status().buffers > 0; });
        drv_.post_stream(Stream::capture, true, RATE);
        drv_.post_stream(Stream::playback, true, RATE);
        wait([&] { return drv_.announced_size() == TRANSFER * 4; });
    }

    ~Board()
    {
        tskuac_stop();
        tskmicin_stop();
        tskuac_free();
        tskmicin_free();
        spkout_free();
        sa::set_gadget_consumer({});
        sa::finish();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // Frames from the talker's click to the host: the next click the host
    // receives, against the board sample it was made at.
    int64_t click_to_host()
    {
        int64_t from = sample_at(sa::board_ns());
        std::unique_lock<std::mutex> g(lock_);
        clicks_.clear();
        g.unlock();
        for (;;) {
            sa::sleep_until(sa::board_ns() + 20000000);
            g.lock();
            for (int64_t at : clicks_) {
                int64_t made = at / CLICK_EVERY * CLICK_EVERY;
                if (made > from)
                    return at - made;
            }
            g.unlock();
        }
    }

    // Frames from the first sample of a host buffer holding a click to the
    // loudspeaker's emission of it; the host keeps playing silence around.
    int64_t host_to_speaker()
    {
        constexpr int64_t PERIOD_NS = 20000000;
        int64_t next = sa::board_ns();
        int64_t click_made = -1;
        for (int k = 0; k < 20; ++k) {
            next += PERIOD_NS;
            sa::sleep_until(next);
            bool click = k == 5;
            int64_t now = sample_at(sa::board_ns());
            bool filled = drv_.play_buffer([&](uint8_t *dst, size_t bytes) {
                memset(dst, 0, bytes);
                if (click) {
                    auto *s = reinterpret_cast<int16_t *>(dst);
                    s[0] = s[1] = CLICK;
                }
            });
            // The buffer held 20 ms of the host's audio, complete now.
            if (click && filled)
                click_made = now - static_cast<int64_t>(TRANSFER);
        }
        if (click_made < 0)
            return -1;
        int64_t emitted = speaker_click_after(click_made - speaker_start_);
        return emitted < 0 ? -1 : emitted + speaker_start_ - click_made;
    }

private:
    template <class F>
    static void wait(F done)
    {
        for (int i = 0; i < 5000 && !done(); ++i)
            usleep(2000);
    }

    // The modules' start-up lines would only clutter the report.
    template <class F>
    static void quiet(F f)
    {
        fflush(stdout);
        int saved = dup(1), null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        f();
        fflush(stdout);
        dup2(saved, 1);
        close(null);
        close(saved);
    }

    void received(const int16_t *f, size_t n, unsigned ch, int64_t ns)
    {
        int64_t first = sample_at(ns);
        std::lock_guard<std::mutex> g(lock_);
        for (size_t i = 0; i < n; ++i) {
            int16_t v = f[i * ch];
            bool loud = v > THRESHOLD || v < -THRESHOLD;
            if (loud && !in_click_)
                clicks_.push_back(first + static_cast<int64_t>(i));
            in_click_ = loud;
        }
    }

    // The first loud frame of what the speaker emitted at or after `from`
    // (frames into the file); -1 while it is not there.
    int64_t speaker_click_after(int64_t from)
    {
        for (int tries = 0; tries < 100; ++tries) {
            SF_INFO info{};
            SNDFILE *f = sf_open((root_ + "/speaker.wav").c_str(), SFM_READ, &info);
            if (f != nullptr && info.frames > from && from >= 0) {
                std::vector<int16_t> s(static_cast<size_t>(info.frames - from) * 2);
                sf_seek(f, from, SEEK_SET);
                sf_count_t got = sf_readf_short(f, s.data(), info.frames - from);
                sf_close(f);
                for (sf_count_t i = 0; i < got; ++i)
                    if (s[static_cast<size_t>(i) * 2] > THRESHOLD)
                        return from + i;
            } else if (f != nullptr) {
                sf_close(f);
            }
            sa::sleep_until(sa::board_ns() + 20000000);
        }
        return -1;
    }

    std::string root_;
    UacDriver drv_;
    int64_t speaker_start_ = 0;
    std::mutex lock_;
    std::vector<int64_t> clicks_;
    bool in_click_ = false;
};

Board &board()
{
    static Board b;
    return b;
}

struct Fixed {
    double transfer, queue, period, capture;  // frames
    double total() const { return transfer + queue + period + capture; }
};

void report(benchmark::State &state, const std::vector<double> &frames, const Fixed &fixed)
{
    if (frames.empty()) {
        state.SkipWithError("no click came through");
        return;
    }
    auto [lo, hi] = std::minmax_element(frames.begin(), frames.end());
    double mean = 0;
    for (double f : frames)
        mean += f;
    mean /= static_cast<double>(frames.size());
    state.counters["delay_ms"] = ms(mean);
    state.counters["min_ms"] = ms(*lo);
    state.counters["max_ms"] = ms(*hi);
    state.counters["fixed_ms"] = ms(fixed.total());
    state.counters["transfer_ms"] = ms(fixed.transfer);
    state.counters["queue_ms"] = ms(fixed.queue);
    state.counters["period_ms"] = ms(fixed.period);
    state.counters["capture_ms"] = ms(fixed.capture);
    state.counters["rest_ms"] = ms(mean - fixed.total());
    state.counters["x_fixed"] = mean / fixed.total();
}

void BM_ClickToHost(benchmark::State &state)
{
    Board &b = board();
    std::vector<double> frames;
    for (auto _ : state) {
        int64_t d = b.click_to_host();
        frames.push_back(static_cast<double>(d));
        state.SetIterationTime(ms(static_cast<double>(d)) / 1000.0);
    }
    report(state, frames, {TRANSFER, HOST_CAPTURE_START - TRANSFER, 0, static_cast<double>(sa::capture_latency())});
}

void BM_HostToSpeaker(benchmark::State &state)
{
    Board &b = board();
    std::vector<double> frames;
    for (auto _ : state) {
        int64_t d = b.host_to_speaker();
        if (d >= 0)
            frames.push_back(static_cast<double>(d));
        state.SetIterationTime(d >= 0 ? ms(static_cast<double>(d)) / 1000.0 : 0.0);
    }
    report(state, frames, {TRANSFER, SPEAKER_START - TRANSFER, SPEAKER_PERIOD, 0});
}

BENCHMARK(BM_ClickToHost)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostToSpeaker)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
