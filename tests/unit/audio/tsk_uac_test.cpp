// The USB audio gadget task against the simulated gadget driver: events,
// buffers, the HID hand-over and the threads' life. The sound cards are not
// needed here.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "algo/qvaudio.h"
#include "state/appstate.h"
#include "state/env.h"
#include "audio/spkout.h"
#include "audio/tsk_micin.h"
#include "board/board.h"
#include "control/tsk_dock.h"
#include "control/usb_hid.h"
#include "tests/support/control_host.h"
#include "tests/unit/audio/uac_fixture.h"

using namespace kt800test;
using namespace sim::usb;

// The algorithm library keeps the parameter record it is given and reads it
// at every block; this one just keeps it, for the test to read.
namespace {
const AecParam *g_aec = nullptr;
}
extern "C" int qvaudio_algo_set_aec_param(int, const AecParam *param)
{
    g_aec = param;
    return 0;
}

namespace {

constexpr size_t ALL_BUFFERS = BUFFER_COUNT * BUFFER_LENGTH;

int speaker_step() { return env_field_get(env_get_mic()->byLineOutVol); }

void connect(UacTask &t)
{
    t.host("connect");
    ASSERT_TRUE(eventually([&] {
        return appstate_get_uacstate() == 1 && t.status().driver.queued_playback == 0;
    }));
}

TEST(Uac, HostControlsReachTheSpeakerAndTheAlgorithm)
{
    UacTask t;
    tskmicin_set_param_aec(env_get_aec());
    ASSERT_NE(g_aec, nullptr);
    t.start();
    connect(t);
    struct Row {
        const char *command;
        int step, mute, aec_gain;  // -1: not looked at
    } rows[] = {
        {"volume 25", 20, 0, -1},  // above the table: the top step
        {"mute 1", 20, 1, -1},
        {"mute 0", 20, 0, -1},
        {"volume 5", 5, 0, -1},
        {"mute 1", 5, 1, -1},
        {"volume 0", 0, 0, -1},  // the host's step 0 plays, unmuted
        {"micvolume 200", -1, -1, 200},
        {"micvolume 0", -1, -1, 0},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.command);
        t.host(r.command);
        EXPECT_TRUE(eventually([&] {
            return (r.step < 0 || speaker_step() == r.step) &&
                   (r.mute < 0 || spkout_get_mute() == r.mute) &&
                   (r.aec_gain < 0 || env_field_get(g_aec->nAecGain) == r.aec_gain);
        }));
    }
    EXPECT_TRUE(t.status().driver.mute_announced);
    EXPECT_TRUE(t.status().driver.volume_announced);
}

TEST(Uac, HidGoesToTheDockOnConnectAndIsWithdrawnBeforeTheRebind)
{
    UacTask t;
    t.start();
    ASSERT_GE(usbhid_get_fd(), 0);
    EXPECT_EQ(journal().lines(), std::vector<std::string>{"bind"});  // tskuac_init
    journal().clear();

    connect(t);
    std::string handed = "dock " + std::to_string(usbhid_get_fd());
    ASSERT_TRUE(eventually([&] { return journal().lines() == std::vector<std::string>{handed}; }));
    EXPECT_EQ(appstate_get_audioroute(), ROUTE_UAC);

    journal().clear();
    t.host("disconnect");
    std::vector<std::string> expect{"dock -1", "unbind", "bind"};
    EXPECT_TRUE(eventually([&] { return journal().lines() == expect; }));
    EXPECT_TRUE(eventually([] { return appstate_get_uacstate() == 0; }));
    EXPECT_EQ(appstate_get_audioroute(), ROUTE_NONE);

    // A new connect hands it over again; the end of the task takes it back
    // before the HID node is closed.
    journal().clear();
    connect(t);
    ASSERT_TRUE(eventually([&] { return journal().lines() == std::vector<std::string>{handed}; }));
    tskuac_stop();
    tskuac_free();
    EXPECT_EQ(journal().lines(), (std::vector<std::string>{handed, "dock -1"}));
    EXPECT_EQ(usbhid_get_fd(), -1);
}

}  // namespace

// The dock's handling of one HID frame, seen from the inside (the program is
// linked with --wrap for it). While a test holds it, the handling waits for
// the descriptor to be withdrawn from the dock, then gives a free that closes
// it too early the chance to do so: the descriptor must stay open, and the
// same, until the handling is over.
namespace {
std::atomic<bool> g_hold_hid_read{false};
std::atomic<bool> g_in_hid_read{false};
std::atomic<int> g_hid_lost_under_read{0};

bool hid_withdrawn()
{
    auto lines = journal().lines();
    return std::find(lines.begin(), lines.end(), "dock -1") != lines.end();
}
}  // namespace

extern "C" int __real_comcate_usbhid_read();
extern "C" int __wrap_comcate_usbhid_read()
{
    const int fd = usbhid_get_fd();
    auto gone = [fd] { return usbhid_get_fd() != fd || fcntl(fd, F_GETFD) == -1; };
    if (g_hold_hid_read.exchange(false)) {
        g_in_hid_read = true;
        EXPECT_TRUE(eventually(hid_withdrawn, 10000ms));
        if (eventually(gone, 200ms))
            ++g_hid_lost_under_read;
    }
    int rc = __real_comcate_usbhid_read();
    if (gone())
        ++g_hid_lost_under_read;
    g_in_hid_read = false;
    return rc;
}

namespace {

// The end of the task closes the HID node while the dock thread, stopped but
// joined only in the next entry's free, may be handling a frame from it: the
// free withdraws the descriptor and waits until the dock has let go of it.
TEST(Uac, FreeClosesTheHidNodeOnlyAfterTheDockLetGoOfIt)
{
    UacTask t;
    t.start();
    ASSERT_EQ(tskdock_start(), 0);
    connect(t);
    std::string handed = "dock " + std::to_string(usbhid_get_fd());
    ASSERT_TRUE(eventually([&] {
        auto lines = journal().lines();
        return !lines.empty() && lines.back() == handed;
    }));
    journal().clear();

    g_hold_hid_read = true;
    HidHost hid(t.control.hid().host_fd());
    hid.send(frame(0x81));  // version query
    ASSERT_TRUE(eventually([] { return g_in_hid_read.load(); }));
    tskdock_stop();  // the stop pass reaches the dock before the free pass
    tskuac_stop();
    tskuac_free();
    EXPECT_FALSE(g_in_hid_read) << "the free returned while the dock was reading";
    EXPECT_EQ(usbhid_get_fd(), -1);
    tskdock_free();
    EXPECT_EQ(g_hid_lost_under_read, 0) << "the descriptor closed under the dock's read";
}

TEST(Uac, PlaybackStreamOnAnnouncesTwentyMillisecondBuffers)
{
    UacTask t;
    t.start();
    connect(t);
    struct Row {
        uint32_t rate, size;
    } rows[] = {{48000, 3840}, {16000, 1280}, {44100, 3520}, {48000, 3840}};
    for (auto &r : rows) {
        SCOPED_TRACE(r.rate);
        t.host("play on " + std::to_string(r.rate));
        EXPECT_TRUE(eventually([&] {
            return t.drv.announced_size() == r.size && t.status().driver.streaming;
        }));
        t.host("play off");
        EXPECT_TRUE(eventually([&] { return !t.status().driver.streaming; }));
    }
}

// Without the speaker open every block is refused, and the buffers are
// handed back all the same (here 16 kHz ones, converted first): the host
// keeps filling the four buffers far beyond their number.
TEST(Uac, BuffersCycleWhenTheSpeakerRefusesThem)
{
    UacTask t;
    t.start();
    connect(t);
    ASSERT_TRUE(eventually([] { return mapped_buffer_bytes() == ALL_BUFFERS; }));
    t.host("play on 16000");
    EXPECT_TRUE(eventually([&] { return t.status().driver.buffers_played >= 4 * BUFFER_COUNT; }));
    t.host("play off");
    EXPECT_TRUE(eventually([&] { return t.status().driver.buffers_out == 0; }));
}

TEST(Uac, DisconnectDiscardsTheMappingAndTheNextConnectMapsAfresh)
{
    UacTask t;
    t.start();
    for (unsigned generation = 1; generation <= 3; ++generation) {
        SCOPED_TRACE(generation);
        connect(t);
        ASSERT_TRUE(eventually([&] {
            return mapped_buffer_bytes() == ALL_BUFFERS && t.status().driver.generation == generation;
        }));
        t.host("disconnect");
        EXPECT_TRUE(eventually([&] {
            return mapped_buffer_bytes() == 0 && t.status().driver.buffers == 0;
        }));
    }
    unsigned fresh = 0;
    for (auto &m : t.drv.mappings())
        fresh += m.generation == 3;
    EXPECT_EQ(fresh, BUFFER_COUNT);
}

TEST(Uac, FailedBufferSetupUndoesItsMappingsAndIsTriedAgain)
{
    struct Row {
        const char *what;
        unsigned long request;
        int skip;
    } rows[] = {{"buffer count", UACIOC_REQBUFS, 0}, {"third buffer query", UACIOC_QUERYBUF, 2}};
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        UacTask t;
        t.start();
        t.drv.fault_request(r.request, EIO, 1, r.skip);
        connect(t);
        // The next pass comes with the next event at the latest.
        t.host("micvolume 1");
        EXPECT_TRUE(eventually([&] { return mapped_buffer_bytes() == ALL_BUFFERS; }));
        EXPECT_EQ(t.status().driver.generation, r.request == UACIOC_REQBUFS ? 1u : 2u);
        tskuac_stop();
        tskuac_free();
        EXPECT_EQ(mapped_buffer_bytes(), 0u);
    }
}

TEST(Uac, FailedEventReadIsReportedByTheCaptureThreadAndBothCarryOn)
{
    UacTask t;
    t.start();
    connect(t);
    ASSERT_TRUE(eventually([&] { return t.status().driver.queued_capture == 0; }));

    testing::internal::CaptureStdout();
    t.drv.fault_request(UACIOC_DQEVENT, EIO, 1);
    t.host("capture on 48000");
    t.host("capture off");
    EXPECT_TRUE(eventually([&] { return t.status().driver.queued_capture == 0; }));
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("UACIOC_DQEVENT failed: Input/output error (5)\n"), std::string::npos) << out;

    testing::internal::CaptureStdout();
    t.drv.fault_request(UACIOC_DQEVENT, EIO, 1);
    t.host("volume 3");
    EXPECT_TRUE(eventually([] { return speaker_step() == 3; }));
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("UACIOC_DQEVENT"), std::string::npos);
}

// Stop takes effect at the next select time-out; with the nodes absent, at
// the next 50 ms look for them. The bounds are generous: they tell a thread
// that ends from one that hangs on, not how fast it is.
TEST(Uac, StopEndsBothThreads)
{
    struct Row {
        const char *what;
        bool nodes;
        std::chrono::milliseconds bound;
    } rows[] = {{"nodes there, host connected", true, 3000ms}, {"nodes never there", false, 500ms}};
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        UacTask t({.nodes = r.nodes, .speed = 1.0, .record = ""});
        t.start();
        if (r.nodes)
            connect(t);
        else
            std::this_thread::sleep_for(120ms);
        auto t0 = std::chrono::steady_clock::now();
        tskuac_stop();
        tskuac_free();
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_LT(took, r.bound);
        printf("%s: both threads ended %lld ms after stop\n", r.what,
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    }
}

TEST(Uac, NodesThatAppearLateAreOpened)
{
    UacTask t({.nodes = false, .speed = 1.0, .record = ""});
    t.start();
    std::this_thread::sleep_for(150ms);
    t.install_driver();
    ASSERT_EQ(board_system("echo ff400000.usb > /sys/kernel/config/usb_gadget/g1/UDC"), 0);
    connect(t);
    EXPECT_TRUE(eventually([] { return mapped_buffer_bytes() == ALL_BUFFERS; }));
}

// A control node held by someone else: the playback thread gives its
// playback node back and ends; the capture thread goes on.
TEST(Uac, PlaybackThreadEndsWhenTheControlNodeCannotBeOpened)
{
    UacTask t;
    int held = board_open(UAC_DEV_CONTROL, O_RDWR);
    ASSERT_GE(held, 0);
    t.start();
    EXPECT_TRUE(eventually([&] {
        auto d = t.status().driver;
        return d.playback_opens == 1 && !d.playback_open;
    }));
    EXPECT_FALSE(t.status().driver.mute_announced);
    t.host("connect");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(appstate_get_uacstate(), 0);
    EXPECT_TRUE(eventually([&] { return t.status().driver.queued_capture == 0; }));
    board_close(held);
}

}  // namespace
