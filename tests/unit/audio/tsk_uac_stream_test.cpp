// The USB audio gadget task with the simulated sound cards: the host-capture
// PCM that the host records from, and host audio on its way to the speaker.
#include <sndfile.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "state/appstate.h"
#include "audio/spkout.h"
#include "audio/tsk_uac.h"
#include "control/usb_hid.h"
#include "sim/audio/sim_audio.h"
#include "tests/unit/audio/alloc_count.h"
#include "tests/unit/audio/uac_fixture.h"

using namespace kt800test;
using namespace sim::usb;
namespace sa = sim::audio;

namespace {

constexpr int FRAMES = 960;
constexpr unsigned BLOCK_BYTES = FRAMES * 2 * 2;

// One transfer whose samples tell which block and which sample they are.
std::vector<int16_t> block(int k)
{
    std::vector<int16_t> b(FRAMES * 2);
    for (int i = 0; i < FRAMES * 2; ++i)
        b[static_cast<size_t>(i)] = static_cast<int16_t>(k * 7 + i - 1000);
    return b;
}

void connect(UacTask &t)
{
    t.host("connect");
    ASSERT_TRUE(eventually([&] {
        return appstate_get_uacstate() == 1 && t.status().driver.queued_playback == 0 &&
               mapped_buffer_bytes() == BUFFER_COUNT * BUFFER_LENGTH;
    }));
}

bool gadget_open_at(unsigned rate)
{
    auto st = sa::gadget_status();
    return st.open && st.rate == rate;
}

TEST(UacStream, CaptureStreamOnReopensTheHostPcmAtTheHostsRate)
{
    UacTask t({.nodes = true, .speed = 8.0, .record = ""});
    t.start();
    connect(t);
    auto b = block(0);
    EXPECT_EQ(tskuac_put_data(b.data(), BLOCK_BYTES), -1);  // the host is not capturing
    for (unsigned rate : {48000u, 16000u, 48000u}) {
        SCOPED_TRACE(rate);
        t.host("capture on " + std::to_string(rate));
        ASSERT_TRUE(eventually([&] { return gadget_open_at(rate); }));
        // Blocks are dropped while the reopen is under way; the microphone
        // hands over 960 frames at any rate.
        EXPECT_TRUE(eventually([&] { return tskuac_put_data(b.data(), BLOCK_BYTES) == 0; }));
        EXPECT_EQ(tskuac_put_data(b.data(), BLOCK_BYTES - 1), -1);
        t.host("capture off");
        ASSERT_TRUE(eventually([] { return !sa::gadget_status().open; }));
        EXPECT_EQ(tskuac_put_data(b.data(), BLOCK_BYTES), -1);
    }
    // A stream-on while capturing closes and reopens at the new rate.
    t.host("capture on 48000");
    ASSERT_TRUE(eventually([&] { return gadget_open_at(48000); }));
    int opens = sa::card_stats(sa::Card::Gadget).opens;
    t.host("capture on 16000");
    EXPECT_TRUE(eventually([&] { return gadget_open_at(16000); }));
    EXPECT_EQ(sa::card_stats(sa::Card::Gadget).opens, opens + 1);
    EXPECT_EQ(sa::card_stats(sa::Card::Gadget).open_streams, 1);
    // The disconnect closes it too.
    t.host("disconnect");
    EXPECT_TRUE(eventually([] { return !sa::gadget_status().open; }));
}

TEST(UacStream, TheHostRecordsWhatTheTaskWrites)
{
    UacTask t({.nodes = true, .speed = 8.0, .record = "/tmp/record.wav"});
    t.start();
    connect(t);
    t.host("capture on 48000");
    ASSERT_TRUE(eventually([] { return gadget_open_at(48000); }));
    // The card hands the host what it played while the writer keeps it
    // going, as the microphone thread does.
    constexpr int BLOCKS = 20;
    for (int k = 0; t.status().recorded_frames < BLOCKS * FRAMES; ++k) {
        ASSERT_LT(k, 200);
        auto b = block(k);
        ASSERT_TRUE(eventually([&] { return tskuac_put_data(b.data(), BLOCK_BYTES) == 0; }));
    }
    t.host("capture off");
    // What the card still plays between the host's stream-off and the
    // task's close reaches a host that no longer records (more of it the
    // later the USB thread runs); once the card is closed, nothing more.
    ASSERT_TRUE(eventually([] { return !sa::gadget_status().open; }));
    const auto stray = t.status().stray_frames;
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(tskuac_put_data(block(k).data(), BLOCK_BYTES), -1);
    EXPECT_EQ(t.status().stray_frames, stray);

    SF_INFO info{};
    SNDFILE *f = sf_open(t.root.path("/tmp/record.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.channels, 2);
    std::vector<int16_t> got(BLOCKS * FRAMES * 2);
    ASSERT_EQ(sf_readf_short(f, got.data(), BLOCKS * FRAMES), BLOCKS * FRAMES);
    sf_close(f);
    for (int k = 0; k < BLOCKS; ++k) {
        auto b = block(k);
        ASSERT_TRUE(std::equal(b.begin(), b.end(), got.begin() + k * FRAMES * 2)) << "block " << k;
    }
}

// 20 ms blocks of a 1 kHz tone at 48 kHz, continuous from block to block.
std::vector<int16_t> tone_block(int k)
{
    std::vector<int16_t> b(FRAMES * 2);
    for (int i = 0; i < FRAMES; ++i) {
        double t = static_cast<double>(k * FRAMES + i) / 48000.0;
        auto v = static_cast<int16_t>(8000.0 * std::sin(2 * M_PI * 1000.0 * t));
        b[static_cast<size_t>(2 * i)] = b[static_cast<size_t>(2 * i + 1)] = v;
    }
    return b;
}

// The frequency of a tone in the left channel from its rising zero crossings.
double tone_hz(const std::vector<int16_t> &stereo, size_t from, unsigned rate)
{
    size_t first = 0, last = 0;
    int rises = 0;
    for (size_t i = from + 1; i < stereo.size() / 2; ++i)
        if (stereo[2 * (i - 1)] < 0 && stereo[2 * i] >= 0) {
            if (rises++ == 0)
                first = i;
            last = i;
        }
    return rises < 2 ? 0.0 : (rises - 1) * static_cast<double>(rate) / static_cast<double>(last - first);
}

// The microphone thread hands over 960 frames at 48 kHz whatever the host's
// rate: each block reaches the card as 20 ms at that rate, and the host hears
// the tone at its pitch.
TEST(UacStream, CaptureAtEachHostRateKeepsPitchAndPace)
{
    for (unsigned rate : {8000u, 16000u, 32000u, 44100u, 48000u}) {
        SCOPED_TRACE(rate);
        UacTask t({.nodes = true, .speed = 8.0, .record = "/tmp/record.wav"});
        t.start();
        connect(t);
        t.host("capture on " + std::to_string(rate));
        ASSERT_TRUE(eventually([&] { return gadget_open_at(rate); }));
        auto first = tone_block(0);
        ASSERT_TRUE(eventually([&] { return tskuac_put_data(first.data(), BLOCK_BYTES) == 0; }));
        // The card plays as the writer drives it, as the microphone thread does.
        const uint64_t before = sa::card_stats(sa::Card::Gadget).frames;
        const uint64_t want = uint64_t{100} * rate / 50;
        int k = 1;
        for (; t.status().recorded_frames < want; ++k) {
            ASSERT_LT(k, 2000);
            auto b = tone_block(k);
            ASSERT_EQ(tskuac_put_data(b.data(), BLOCK_BYTES), 0) << "block " << k;
        }
        EXPECT_EQ(sa::card_stats(sa::Card::Gadget).frames - before, uint64_t(k - 1) * rate / 50);
        t.host("capture off");

        SF_INFO info{};
        SNDFILE *f = sf_open(t.root.path("/tmp/record.wav").c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(info.samplerate, static_cast<int>(rate));
        std::vector<int16_t> got(static_cast<size_t>(info.frames) * 2);
        sf_readf_short(f, got.data(), info.frames);
        sf_close(f);
        // Past the resampler's start.
        double hz = tone_hz(got, rate / 50, rate);
        printf("%u Hz: %d blocks, %lld frames recorded, tone at %.2f Hz\n", rate, k - 1,
               static_cast<long long>(info.frames), hz);
        EXPECT_NEAR(hz, 1000.0, 2.0);
    }
}

// The conversion is made ready at the stream-on: the microphone thread's
// hand-over allocates nothing, at the board's rate or any other.
TEST(UacStream, PutDataAllocatesNothingAtAnyRate)
{
    UacTask t({.nodes = true, .speed = 8.0, .record = ""});
    t.start();
    connect(t);
    for (unsigned rate : {16000u, 44100u, 48000u}) {
        SCOPED_TRACE(rate);
        t.host("capture on " + std::to_string(rate));
        ASSERT_TRUE(eventually([&] { return gadget_open_at(rate); }));
        auto b = tone_block(0);
        ASSERT_TRUE(eventually([&] { return tskuac_put_data(b.data(), BLOCK_BYTES) == 0; }));
        alloccount::watch(pthread_self());
        alloccount::reset();
        for (int k = 1; k <= 100; ++k)
            ASSERT_EQ(tskuac_put_data(b.data(), BLOCK_BYTES), 0);
        alloccount::unwatch_all();
        EXPECT_EQ(alloccount::count(), 0);
        t.host("capture off");
        ASSERT_TRUE(eventually([] { return !sa::gadget_status().open; }));
    }
}

// Buffers are handed back in every case; the speaker receives them only on
// the USB route, at 48 kHz only at its transfer size, and only when what the
// driver says was used lies inside the buffer's mapping. Each 20 ms buffer at
// another rate becomes 20 ms at 48 kHz.
TEST(UacStream, HostAudioReachesTheSpeakerOnlyWhenItMay)
{
    UacTask t({.nodes = true, .speed = 4.0, .record = ""});
    ASSERT_EQ(spkout_init(), 0);
    t.start();
    struct Row {
        const char *what;
        uint32_t length;  // of each driver buffer
        bool route_uac;
        unsigned rate;
        bool played;
    } rows[] = {
        {"USB route", BUFFER_LENGTH, true, 48000, true},
        {"route not USB", BUFFER_LENGTH, false, 48000, false},
        {"8 kHz: 640-byte buffers, converted", BUFFER_LENGTH, true, 8000, true},
        {"16 kHz: 1280-byte buffers, converted", BUFFER_LENGTH, true, 16000, true},
        {"32 kHz: 2560-byte buffers, converted", BUFFER_LENGTH, true, 32000, true},
        {"44.1 kHz: 3520-byte buffers, converted", BUFFER_LENGTH, true, 44100, true},
        {"16 kHz off the USB route", BUFFER_LENGTH, false, 16000, false},
        {"bytes used beyond a 2048-byte mapping", 2048, true, 48000, false},
        {"USB route again", BUFFER_LENGTH, true, 48000, true},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        t.drv.fault_buffer_length(r.length);
        t.host("connect");
        // The process maps whole pages.
        ASSERT_TRUE(eventually([&] { return mapped_buffer_bytes() == BUFFER_COUNT * BUFFER_LENGTH; }));
        if (!r.route_uac)
            appstate_set_uacstate(0);
        ASSERT_EQ(appstate_get_audioroute() == ROUTE_UAC, r.route_uac);
        uint64_t before = sa::card_stats(sa::Card::Speaker).frames;
        uint64_t filled = t.status().driver.buffers_played;
        t.host("play on " + std::to_string(r.rate));
        EXPECT_TRUE(eventually([&] { return t.status().driver.buffers_played >= filled + 3 * BUFFER_COUNT; }));
        t.host("play off");
        EXPECT_TRUE(eventually([&] { return t.status().driver.buffers_out == 0; }));
        uint64_t moved = sa::card_stats(sa::Card::Speaker).frames - before;
        if (r.played)
            EXPECT_GE(moved, 2u * BUFFER_COUNT * FRAMES);  // some may be left when play stops
        else
            EXPECT_EQ(moved, 0u);
        t.host("disconnect");
        ASSERT_TRUE(eventually([] { return mapped_buffer_bytes() == 0; }));
        appstate_set_uacstate(0);
    }
    tskuac_stop();
    tskuac_free();
    spkout_free();
}

}  // namespace

// The microphone thread's writes against the host switching its capture
// stream on and off as fast as the task takes the events: every write lands
// in an open PCM or is dropped, never in one being closed or reopened.
TEST(UacStream, PutDataRacesTenThousandCaptureStreamEvents)
{
    UacTask t({.nodes = true, .speed = 20.0, .record = ""});
    t.start();
    connect(t);
    const auto before = sa::card_stats(sa::Card::Gadget);
    std::atomic<bool> stop{false};
    std::atomic<long> written{0}, dropped{0}, other{0};
    std::thread writer([&] {
        auto b = block(1);
        while (!stop.load()) {
            int r = tskuac_put_data(b.data(), BLOCK_BYTES);
            if (r == 0) {
                ++written;
            } else if (r == -1) {
                ++dropped;
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            } else {
                ++other;
            }
        }
    });
    // A failed check below ends the test with the writer stopped and joined.
    struct StopWriter {
        std::atomic<bool> &stop;
        std::thread &writer;
        ~StopWriter()
        {
            stop = true;
            if (writer.joinable())
                writer.join();
        }
    } stop_writer{stop, writer};
    // Each pair is a close and a reopen for the writer to run into (here
    // some nine drops a pair); under emulation, where a pair takes twenty
    // times as long, a tenth of them still meets the writer thousands of
    // times.
#ifdef KT800_EMULATED
    constexpr int PAIRS = 500;
#else
    constexpr int PAIRS = 5000;
#endif
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < PAIRS; ++i) {
        // Keep within the node's queue, so that every event is delivered. The
        // time-out only guards against a hang: under emulation on a busy
        // machine the task may take seconds over a few events.
        ASSERT_TRUE(eventually([&] { return t.status().driver.queued_capture < EVENT_QUEUE_MAX / 2; }, 60000ms));
        t.host("capture on 48000");
        t.host("capture off");
    }
    EXPECT_TRUE(eventually([&] { return t.status().driver.queued_capture == 0; }, 20000ms));
    EXPECT_TRUE(eventually([] { return !sa::gadget_status().open; }));
    stop = true;
    writer.join();
    auto took = std::chrono::steady_clock::now() - t0;
    const auto after = sa::card_stats(sa::Card::Gadget);
    printf("%d stream-on/off pairs in %lld ms: %ld blocks written, %ld dropped\n", PAIRS,
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
           written.load(), dropped.load());
    EXPECT_EQ(t.status().driver.events_dropped, 0u);
    EXPECT_EQ(after.opens - before.opens, PAIRS);
    EXPECT_EQ(after.open_streams, 0);
    EXPECT_GT(written.load(), 0);
    EXPECT_GT(dropped.load(), 0);
    EXPECT_EQ(other.load(), 0);
    // Each write that reported success moved its whole transfer.
    EXPECT_EQ(after.frames - before.frames, static_cast<uint64_t>(written.load()) * FRAMES);
}

// The cable in and out two hundred times with both streams running in
// between: the buffers mapped afresh on every connect and given up on every
// disconnect, the dock handed a descriptor that is open or none at all.
TEST(UacStream, TwoHundredConnectStreamDisconnectCycles)
{
    UacTask t({.nodes = true, .speed = 20.0, .record = ""});
    ASSERT_EQ(spkout_init(), 0);
    t.start();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        auto b = block(2);
        while (!stop.load())
            if (tskuac_put_data(b.data(), BLOCK_BYTES) != 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    journal().clear();
    constexpr unsigned CYCLES = 200;
    for (unsigned cycle = 1; cycle <= CYCLES; ++cycle) {
        SCOPED_TRACE(cycle);
        t.host("connect");
        ASSERT_TRUE(eventually([&] {
            return appstate_get_uacstate() == 1 && t.status().driver.generation == cycle &&
                   mapped_buffer_bytes() == BUFFER_COUNT * BUFFER_LENGTH;
        }));
        uint64_t filled = t.status().driver.buffers_played;
        t.host("capture on 48000");
        t.host("play on 48000");
        ASSERT_TRUE(eventually([&] {
            return sa::gadget_status().open && t.status().driver.buffers_played >= filled + 2;
        }));
        t.host("capture off");
        t.host("play off");
        t.host("disconnect");
        ASSERT_TRUE(eventually([&] {
            return appstate_get_uacstate() == 0 && mapped_buffer_bytes() == 0 &&
                   t.status().driver.buffers == 0 && !sa::gadget_status().open;
        }));
    }
    stop = true;
    writer.join();

    std::vector<unsigned> per_setup(CYCLES + 1);
    for (auto &m : t.drv.mappings())
        ++per_setup.at(m.generation);
    for (unsigned g = 1; g <= CYCLES; ++g)
        ASSERT_EQ(per_setup[g], BUFFER_COUNT) << "setup " << g;
    const std::string handed = "dock " + std::to_string(usbhid_get_fd());
    unsigned handovers = 0, withdrawals = 0;
    for (auto &line : journal().lines()) {
        ASSERT_TRUE(line == handed || line == "dock -1" || line == "bind" || line == "unbind") << line;
        handovers += line == handed;
        withdrawals += line == "dock -1";
    }
    EXPECT_EQ(handovers, CYCLES);
    EXPECT_EQ(withdrawals, CYCLES);
    tskuac_stop();
    tskuac_free();
    spkout_free();
    EXPECT_EQ(mapped_buffer_bytes(), 0u);
}
