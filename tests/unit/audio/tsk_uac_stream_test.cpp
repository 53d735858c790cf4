// The USB audio gadget task with the simulated sound cards: the host-capture
// PCM that the host records from, and host audio on its way to the speaker.
#include <sndfile.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "app/appstate.h"
#include "audio/spkout.h"
#include "audio/tsk_uac.h"
#include "sim/audio/sim_audio.h"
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
        // A transfer is 960 frames at any rate.
        EXPECT_EQ(tskuac_put_data(b.data(), BLOCK_BYTES), 0);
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
        ASSERT_EQ(tskuac_put_data(b.data(), BLOCK_BYTES), 0);
    }
    t.host("capture off");
    EXPECT_EQ(t.status().stray_frames, 0u);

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

// Buffers are handed back in every case; the speaker receives them only on
// the USB route, only at its transfer size, and only when what the driver
// says was used lies inside the buffer's mapping.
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
        {"16 kHz: 1280-byte buffers", BUFFER_LENGTH, true, 16000, false},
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
