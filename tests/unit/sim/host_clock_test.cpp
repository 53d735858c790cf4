// The USB host's clock against the board's, and hw:4,0 playing by it.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sim/audio/host_clock.h"
#include "sim/audio/sim_audio.h"
#include "tests/support/sim_sound.h"
#include "tests/unit/sim/pcm_helpers.h"

namespace sa = sim::audio;
using sim::audio::detail::HostClock;

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kSecond = 1000 * kMs;

struct ClockCase {
    double ppm, jitter_us;
    unsigned rate;
};

const ClockCase kClockCases[] = {
    {0, 0, 48000}, {1000, 0, 48000}, {-1000, 0, 48000}, {123.4, 0, 44100},
    {500, 100, 48000}, {-500, 400, 48000}, {-37.5, 250, 44100}, {0, 50, 16000},
};

// Whatever the offset and jitter: the host's frames never go back, the board
// time of the i-th frame is exactly where the count reaches i, and over ten
// seconds the host moves rate x (1 + ppm) frames; with jitter a USB frame's
// worth at a time, each within the jitter of its nominal millisecond.
TEST(HostClock, FramesFollowTheHostsRateAndJitter)
{
    for (const auto &c : kClockCases) {
        SCOPED_TRACE(testing::Message() << c.ppm << " ppm, " << c.jitter_us << " us, " << c.rate << " Hz");
        HostClock clock(c.ppm, c.jitter_us);
        EXPECT_EQ(clock.identity(), c.ppm == 0 && c.jitter_us == 0);
        const int64_t t0 = 3 * kSecond + 12345;
        const int64_t f0 = clock.frames_by(t0, c.rate);
        const int64_t f1 = clock.frames_by(t0 + 10 * kSecond, c.rate);
        EXPECT_NEAR(static_cast<double>(f1 - f0), c.rate * 10.0 * (1 + c.ppm * 1e-6), c.rate / 1000.0 + 1);
        int64_t last = f0;
        for (int64_t i = f0 + 1; i < f0 + 3 * c.rate / 100; ++i) {
            int64_t t = clock.board_ns_of_frames(i, c.rate);
            ASSERT_GE(clock.frames_by(t, c.rate), i) << i;
            ASSERT_LT(clock.frames_by(t - 1, c.rate), i) << i;
            int64_t now = clock.frames_by(t, c.rate);
            ASSERT_GE(now, last);
            if (c.jitter_us > 0 && now != last) {
                // One USB frame moved: rate / 1000 frames (44 or 45 at
                // 44.1 kHz), near its millisecond of the host's time.
                ASSERT_NEAR(static_cast<double>(now - last), c.rate / 1000.0, 1.0);
                int64_t h = clock.host_ns(t);
                int64_t nominal = (h + kMs / 2) / kMs * kMs;
                ASSERT_LE(std::llabs(h - nominal), static_cast<int64_t>(c.jitter_us * 1000) + 1);
            }
            last = now;
        }
        if (clock.identity()) {
            EXPECT_EQ(clock.frames_by(t0, c.rate), t0 * static_cast<int64_t>(c.rate) / kSecond);
        }
    }
}

TEST(HostClock, OffsetsAndJittersOutOfRangeAreRefused)
{
    for (auto [ppm, jitter] : std::vector<std::pair<double, double>>{
             {1000.5, 0}, {-1001, 0}, {NAN, 0}, {0, -1}, {0, 400.1}, {0, NAN}}) {
        SCOPED_TRACE(testing::Message() << ppm << ", " << jitter);
        EXPECT_THROW(HostClock(ppm, jitter), std::invalid_argument);
        EXPECT_THROW(sa::set_host_clock(ppm, jitter), std::invalid_argument);
    }
}

// The host's data for a nominal host time moves when its last USB frame
// does: the same time as board_ns() without jitter, within the jitter of the
// frame's start with it.
TEST(HostClock, DataOfAHostTimeMovesWithItsLastUsbFrame)
{
    HostClock plain(250, 0), jittered(250, 300);
    for (int64_t h : {20 * kMs, 40 * kMs + 1, 1234 * kMs + 567}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(plain.data_board_ns(h), plain.board_ns(h));
        int64_t frame_start = (h - 1) / kMs * kMs;
        EXPECT_NEAR(static_cast<double>(jittered.data_board_ns(h)), static_cast<double>(jittered.board_ns(frame_start)),
                    300e3 * (1 + 1e-3) + 1);
    }
}

// The manual clock stands until it is moved: streams and sleepers follow it,
// and hw:4,0 plays exactly the frames the host's clock has taken by then.
TEST(HostClock, GadgetCardPlaysByTheHostsClockOnAManualBoardClock)
{
    for (const auto &c : {ClockCase{1000, 0, 48000}, ClockCase{-1000, 200, 48000}, ClockCase{0, 0, 44100}}) {
        SCOPED_TRACE(testing::Message() << c.ppm << " ppm, " << c.jitter_us << " us");
        kt800test::SimSound sound;
        sa::set_manual_clock(true);
        sa::set_host_clock(c.ppm, c.jitter_us);
        HostClock clock(c.ppm, c.jitter_us);
        {
            kt800test::Pcm pcm("hw:4,0", SND_PCM_STREAM_PLAYBACK, 2, c.rate, 480);
            ASSERT_EQ(pcm.error(), 0);
            // A second's worth queued: the stream starts on the first write.
            std::vector<int16_t> second(static_cast<size_t>(c.rate) * 2, 100);
            const int64_t start = sa::board_ns();
            ASSERT_TRUE(pcm.write(second));
            const int64_t f_start = clock.frames_by(start, c.rate);
            for (int64_t t = start; t < start + 800 * kMs; t += 7 * kMs + 31) {
                sa::advance_clock(t);
                snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm.get());
                ASSERT_GE(avail, 0);
                int64_t queued = sa::queued_frames(sa::Card::Gadget);
                int64_t played = clock.frames_by(t, c.rate) - f_start;
                ASSERT_EQ(queued, static_cast<int64_t>(c.rate) - played) << (t - start) / kMs << " ms";
            }
        }
        sa::set_host_clock(0, 0);
        sa::set_manual_clock(false);
    }
}

TEST(HostClock, SleepersWaitForTheManualClock)
{
    kt800test::SimSound sound;
    sa::set_manual_clock(true);
    const int64_t t0 = sa::board_ns();
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        sa::sleep_until(t0 + 50 * kMs);
        woke = true;
    });
    while (sa::clock_sleepers() != 1)
        std::this_thread::yield();
    sa::advance_clock(t0 + 49 * kMs);
    // Still asleep: it sleeps again for the same time.
    while (sa::clock_sleepers() != 1)
        std::this_thread::yield();
    EXPECT_FALSE(woke.load());
    sa::advance_clock(t0 + 50 * kMs);
    sleeper.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(sa::board_ns(), t0 + 50 * kMs);
    sa::advance_clock(t0);  // never back
    EXPECT_EQ(sa::board_ns(), t0 + 50 * kMs);
    sa::set_manual_clock(false);
    EXPECT_THROW(sa::advance_clock(t0 + kSecond), std::logic_error);
}

}  // namespace
