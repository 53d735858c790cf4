// The USB audio task against a host with a clock of its own, on a board clock
// that waits for the task: the test moves the clock one 20 ms block at a
// time, and only once the host has sent what was due by then and the task
// has handed it to the speaker; it writes the microphone's block itself, as
// the microphone thread would. No one can be late, however slow the machine:
// an xrun or a queue that wanders is the clocks' doing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "state/appstate.h"
#include "audio/spkout.h"
#include "audio/tsk_uac.h"
#include "sim/audio/sim_audio.h"
#include "sim/usb/usb_part.h"
#include "tests/unit/audio/uac_fixture.h"

using namespace kt800test;
using namespace std::chrono_literals;
namespace sa = sim::audio;

namespace {

constexpr int FRAMES = 960;
constexpr unsigned BLOCK_BYTES = FRAMES * 4;
constexpr int64_t BLOCK_NS = 20000000;

// Waits for what the task's and the host's threads do on their own; the
// bound only ends a hang.
template <class F>
void settle(F done)
{
    auto give_up = std::chrono::steady_clock::now() + 120s;
    while (!done()) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the task never got there";
        std::this_thread::yield();
    }
}

// A 1 kHz tone from the microphone thread, continuous from block to block.
std::vector<int16_t> tone_block(int64_t k)
{
    std::vector<int16_t> b(FRAMES * 2);
    for (int i = 0; i < FRAMES; ++i) {
        auto v = static_cast<int16_t>(std::lrint(8000.0 * std::sin(2 * M_PI * ((k * FRAMES + i) % 48) / 48.0)));
        b[static_cast<size_t>(2 * i)] = b[static_cast<size_t>(2 * i + 1)] = v;
    }
    return b;
}

// The board's clock made manual, and the host's set, before the host starts.
bool clocks(double ppm, double jitter_us)
{
    sa::set_manual_clock(true);
    sa::set_host_clock(ppm, jitter_us);
    return true;
}

// The sidebands and noise of a tone near `hz` against the tone, in dB: of
// the spectrum (Blackman-Harris window, its sidelobes 92 dB down; 65536
// points) from 20 Hz to 20 kHz, what
// lies more than 10 Hz from the tone against what lies within. A rate
// corrected by a few ppm a second moves the tone within those 10 Hz.
double tone_residual_db(const std::vector<int16_t> &x, double hz, double rate = 48000)
{
    constexpr size_t N = 65536;
    std::vector<std::complex<double>> a(N);
    for (size_t i = 0; i < x.size() && i < N; ++i) {
        double t = 2 * M_PI * static_cast<double>(i) / static_cast<double>(x.size() - 1);
        a[i] = x[i] * (0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t));
    }
    // Radix 2, in place.
    for (size_t i = 1, j = 0; i < N; ++i) {
        size_t bit = N >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= N; len <<= 1) {
        const std::complex<double> w = std::polar(1.0, -2 * M_PI / static_cast<double>(len));
        for (size_t i = 0; i < N; i += len) {
            std::complex<double> z = 1;
            for (size_t k = 0; k < len / 2; ++k, z *= w) {
                auto u = a[i + k], v = a[i + k + len / 2] * z;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
    double tone = 0, rest = 0;
    for (size_t k = 1; k < N / 2; ++k) {
        double f = static_cast<double>(k) * rate / N;
        if (f < 20 || f > 20000)
            continue;
        (std::fabs(f - hz) <= 10 ? tone : rest) += std::norm(a[k]);
    }
    return 10 * std::log10(rest / tone);
}

// What reached the host (left channel) and what the loudspeaker emitted
// (left), from now on.
struct Heard {
    std::mutex lock;
    std::vector<int16_t> host, speaker;
    Heard()
    {
        sim::usb::set_host_tap([this](const int16_t *f, size_t n, unsigned, int64_t) {
            std::lock_guard<std::mutex> g(lock);
            for (size_t i = 0; i < n; ++i)
                host.push_back(f[2 * i]);
        });
        sa::set_speaker_tap([this](const int16_t *f, size_t n, int64_t) {
            std::lock_guard<std::mutex> g(lock);
            for (size_t i = 0; i < n; ++i)
                speaker.push_back(f[2 * i]);
        });
    }
    ~Heard()
    {
        sim::usb::set_host_tap({});
        sa::set_speaker_tap({});
    }
    // The last second of each, at `rate`.
    static std::vector<int16_t> last_second(const std::vector<int16_t> &v, unsigned rate = 48000)
    {
        return {v.end() - std::min<ptrdiff_t>(rate, static_cast<ptrdiff_t>(v.size())), v.end()};
    }
};

class SteppedMeeting {
public:
    SteppedMeeting(double ppm, double jitter_us, const std::string &far_end = "", unsigned capture_rate = 48000,
                   unsigned play_rate = 48000)
        : clock_on_(clocks(ppm, jitter_us)), task_(UacSetup{true, 1.0, ""}, far_end)
    {
        EXPECT_EQ(spkout_init(), 0);
        task_.start();
        task_.host("connect");
        settle([&] { return appstate_get_uacstate() == 1 && task_.status().driver.buffers == sim::usb::BUFFER_COUNT; });
        task_.host("capture on " + std::to_string(capture_rate));
        task_.host("play on " + std::to_string(play_rate));
        settle([&] { return sa::gadget_status().open && task_.status().driver.streaming; });
        // Taken once the capture thread has the PCM open.
        settle([&] { return tskuac_put_data(tone_block(blocks_).data(), BLOCK_BYTES) == 0; });
        ++blocks_;
        block_at_ = sa::board_ns();
    }

    ~SteppedMeeting()
    {
        // The host's thread waits on the board clock: it must run again to end.
        sa::set_manual_clock(false);
        sa::set_host_clock(0, 0);
        if (spk_on_)
            spkout_free();
    }

    // One block of time, event by event: each of the host's buffers as it
    // falls due, handed to the speaker then; at its end the microphone's
    // block to the host. Once the task is stopped, only the host's part.
    void step(bool task_runs = true)
    {
        const int64_t block_end = block_at_ + BLOCK_NS;
        for (;;) {
            int64_t host_due = sa::clock_next_wake();
            int64_t t = host_due >= 0 ? std::min(host_due, block_end) : block_end;
            sa::advance_clock(t);
            // The host first: asleep again, it has sent what was due, and
            // only then does the driver's state say whether the task took it.
            settle([&] {
                if (sa::clock_sleepers() != 1)
                    return false;
                auto d = task_.status().driver;
                return !task_runs || (d.buffers_filled == 0 && d.buffers_out == 0);
            });
            if (t == block_end)
                break;
            // A buffer went to the speaker.
            if (on_host_)
                on_host_();
        }
        block_at_ = block_end;
        if (task_runs) {
            EXPECT_EQ(tskuac_put_data(tone_block(blocks_++).data(), BLOCK_BYTES), 0);
        }
    }

    // The task's threads late by `blocks` blocks at once (the board's clock
    // moves on without them), then catching up: the host's buffers that
    // came meanwhile all at once, and the microphone's blocks.
    void stall(int blocks)
    {
        block_at_ += blocks * BLOCK_NS;
        sa::advance_clock(block_at_);
        settle([&] {
            if (sa::clock_sleepers() != 1)
                return false;
            auto d = task_.status().driver;
            return d.buffers_filled == 0 && d.buffers_out == 0;
        });
        for (int k = 0; k < blocks; ++k)
            EXPECT_EQ(tskuac_put_data(tone_block(blocks_++).data(), BLOCK_BYTES), 0);
    }

    // Tear-down as the application's: the speaker stops, the tasks stop,
    // the board's clock runs on while the tasks end (their threads take up to
    // a second), then they are freed and the speaker last.
    void tear_down()
    {
        spkout_stop();
        tskuac_stop();
        for (int i = 0; i < 50; ++i)
            step(false);
        tskuac_free();
        spkout_free();
        spk_on_ = false;
    }

    UacTask &task() { return task_; }
    // Called after each of the host's buffers has gone to the speaker.
    void on_host(std::function<void()> f) { on_host_ = std::move(f); }

private:
    bool clock_on_;
    UacTask task_;
    int64_t block_at_ = 0;  // the board time of the microphone's last block
    int64_t blocks_ = 0;
    bool spk_on_ = true;
    std::function<void()> on_host_;
};

struct Wander {
    int64_t start = -1, lo = 0, hi = 0;
    void add(int64_t queued)
    {
        if (start < 0)
            start = queued;
        lo = std::min(lo, queued - start);
        hi = std::max(hi, queued - start);
    }
};

}  // namespace

// A minute and a half of a host 1000 ppm fast and as long of one 1000 ppm
// slow with jittered USB frames, and half a minute of a fast one recording
// at 44.1 kHz and playing at 16 kHz: both queues stay within 5 ms of where
// their streams started, no card counts an xrun, and a 1 kHz tone each way
// stays clean. Uncorrected, the queues wander that far in 5 s, and the
// speaker's 40 ms are gone in 40 s on the slow host.
TEST(UacHostClock, BothQueuesHoldAtAThousandPpmEitherWay)
{
    // Under emulation and ThreadSanitizer, where a block costs ten times
    // as much, half as long: uncorrected, the speaker still runs dry.
#if defined(KT800_EMULATED) || defined(__SANITIZE_THREAD__)
    constexpr int SECONDS = 45;
#else
    constexpr int SECONDS = 90;
#endif
    const struct {
        double ppm, jitter_us;
        unsigned capture_rate, play_rate;
        int seconds;
    } rows[] = {
        {1000, 0, 48000, 48000, SECONDS},
        {-1000, 100, 48000, 48000, SECONDS},
        {1000, 0, 44100, 16000, SECONDS / 3},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << r.ppm << " ppm, " << r.jitter_us << " us, capture at " << r.capture_rate
                                        << " Hz, play at " << r.play_rate << " Hz");
        const auto before_usb = sa::card_stats(sa::Card::Gadget), before_spk = sa::card_stats(sa::Card::Speaker);
        SteppedMeeting m(r.ppm, r.jitter_us, "tone:1000:8000", r.capture_rate, r.play_rate);
        // Past the streams' start thresholds.
        for (int i = 0; i < 20; ++i)
            m.step();
        // Each queue as its writer left it: hw:4,0's after a microphone
        // block, the speaker's after a host buffer.
        Wander usb, spk;
        m.on_host([&] { spk.add(sa::queued_frames(sa::Card::Speaker)); });
        std::unique_ptr<Heard> heard;
        for (int i = 0; i < r.seconds * 50; ++i) {
            m.step();
            usb.add(sa::queued_frames(sa::Card::Gadget));
            if (i == r.seconds * 50 - 100)
                heard = std::make_unique<Heard>();
        }
        // Converted all along: clean to what 16 bits hold (the speaker's gain
        // stage truncates, some -80 dB).
        {
            std::lock_guard<std::mutex> g(heard->lock);
            double host_db = tone_residual_db(Heard::last_second(heard->host, r.capture_rate),
                                              1000 / (1 + r.ppm * 1e-6), r.capture_rate);
            double spk_db = tone_residual_db(Heard::last_second(heard->speaker), 1000 * (1 + r.ppm * 1e-6));
            printf("tone against the rest: at the host %.1f dB, from the speaker %.1f dB\n", host_db, spk_db);
            EXPECT_LT(host_db, -70);
            EXPECT_LT(spk_db, -70);
        }
        heard.reset();
        printf("%+.0f ppm: hw:4,0 queue %lld frames, wandered %lld..%lld; speaker %lld, %lld..%lld\n", r.ppm,
               static_cast<long long>(usb.start), static_cast<long long>(usb.lo), static_cast<long long>(usb.hi),
               static_cast<long long>(spk.start), static_cast<long long>(spk.lo), static_cast<long long>(spk.hi));
        const int64_t usb_5ms = r.capture_rate / 200;
        EXPECT_GE(usb.lo, -usb_5ms);
        EXPECT_LE(usb.hi, usb_5ms);
        EXPECT_GE(spk.lo, -240);
        EXPECT_LE(spk.hi, 240);
        EXPECT_EQ(sa::card_stats(sa::Card::Gadget).xruns, before_usb.xruns);
        EXPECT_EQ(sa::card_stats(sa::Card::Speaker).xruns, before_spk.xruns);
        EXPECT_EQ(m.task().status().driver.overruns, 0u);
    }
}

// A stall of the task's threads (80 ms: the speaker's 40 ms run dry) on a
// host 500 ppm fast: the speaker underruns once and starts again with the
// host's four buffers that came meanwhile, a transfer more than it had; the
// correction plays that down again, and both queues end where they were.
TEST(UacHostClock, AQueueFarOffAfterAStallComesBack)
{
    SteppedMeeting m(500, 0, "tone:1000:8000");
    int64_t spk_now = -1;
    m.on_host([&] { spk_now = sa::queued_frames(sa::Card::Speaker); });
    for (int i = 0; i < 20 * 50; ++i)
        m.step();
    const int64_t spk_before = spk_now, usb_before = sa::queued_frames(sa::Card::Gadget);
    const auto xruns_spk = sa::card_stats(sa::Card::Speaker).xruns, xruns_usb = sa::card_stats(sa::Card::Gadget).xruns;
    m.stall(4);
    Wander spk, usb;
    m.on_host([&] {
        if (spk.start < 0)
            spk.start = spk_before;
        spk.add(sa::queued_frames(sa::Card::Speaker));
    });
    for (int i = 0; i < 40 * 50; ++i) {
        m.step();
        if (i == 30 * 50) {
            // The last ten seconds.
            spk = Wander{spk_before};
            usb = Wander{usb_before};
        }
        if (i >= 30 * 50)
            usb.add(sa::queued_frames(sa::Card::Gadget));
    }
    printf("after the stall: speaker %lld..%lld off its %lld, hw:4,0 %lld..%lld off its %lld\n",
           static_cast<long long>(spk.lo), static_cast<long long>(spk.hi), static_cast<long long>(spk_before),
           static_cast<long long>(usb.lo), static_cast<long long>(usb.hi), static_cast<long long>(usb_before));
    EXPECT_EQ(sa::card_stats(sa::Card::Speaker).xruns, xruns_spk + 1);
    EXPECT_EQ(sa::card_stats(sa::Card::Gadget).xruns, xruns_usb);
    EXPECT_GE(spk.lo, -240);
    EXPECT_LE(spk.hi, 240);
    EXPECT_GE(usb.lo, -240);
    EXPECT_LE(usb.hi, 240);
}

// The host stopping its playback and the application ending while the host
// records and plays: each stream is stopped in order, and none counts an
// xrun (on the board's clock, which runs on while the tasks end).
TEST(UacHostClock, PlayOffAndTearDownCountNoXrun)
{
    const auto before_usb = sa::card_stats(sa::Card::Gadget), before_spk = sa::card_stats(sa::Card::Speaker);
    Heard heard;
    {
        SteppedMeeting m(0, 0, "tone:440:8000");
        for (int i = 0; i < 100; ++i)
            m.step();
        m.task().host("play off");
        for (int i = 0; i < 50; ++i)
            m.step();
        m.task().host("play on 48000");
        for (int i = 0; i < 100; ++i)
            m.step();
        m.tear_down();
    }
    EXPECT_EQ(sa::card_stats(sa::Card::Gadget).xruns, before_usb.xruns);
    EXPECT_EQ(sa::card_stats(sa::Card::Speaker).xruns, before_spk.xruns);
    // A host on the board's clock gets the microphone's blocks as they were
    // written, sample for sample, up to where the tear-down stopped them.
    std::lock_guard<std::mutex> g(heard.lock);
    ASSERT_GT(heard.host.size(), 200u * FRAMES);
    std::vector<int16_t> block;
    for (size_t i = 0; i < heard.host.size(); ++i) {
        if (i % FRAMES == 0)
            block = tone_block(static_cast<int64_t>(i / FRAMES));
        ASSERT_EQ(heard.host[i], block[2 * (i % FRAMES)]) << "frame " << i;
    }
}
