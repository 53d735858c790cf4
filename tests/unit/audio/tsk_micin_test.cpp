// The microphone task through the real capture path: ALSA, our plugin and
// the simulated room, with the stand-in algorithm library recording what the
// task hands it.
#include <algorithm>
#include <chrono>
#include <atomic>
#include <climits>
#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "state/appstate.h"
#include "state/env.h"
#include "audio/harddect.h"
#include "audio/spkout.h"
#include "audio/tsk_micin.h"
#include "control/uart.h"
#include "services/hpd.h"
#include "services/tsk_timer.h"
#include "sim/audio/sim_audio.h"
#include "sim/control/control_nodes.h"
#include "tests/support/sim_sound.h"
#include "tests/unit/audio/alloc_count.h"
#include "tests/support/qvprobe/probe_client.h"
#include "tests/unit/audio/uac_recorder.h"

namespace sa = sim::audio;

// The program is linked with --wrap=uart_send_data: the serial writes made
// from outside the serial module, other than a test's own dock thread.
extern "C" int __real_uart_send_data(int port, const void *buf, int len);
namespace {
std::atomic<long> g_serial_writes_off_dock{0};
thread_local bool t_dock_thread = false;
}  // namespace
extern "C" int __wrap_uart_send_data(int port, const void *buf, int len)
{
    if (!t_dock_thread)
        ++g_serial_writes_off_dock;
    return __real_uart_send_data(port, buf, len);
}

namespace {

constexpr int FRAMES = 960;
constexpr int REF = 0, MIC = 2 * FRAMES, AUX = 6 * FRAMES;  // sample offsets in the block

// Waits up to ten seconds of host time on the board's usual clock.
template <class Pred>
bool eventually(Pred pred)
{
    auto end = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(static_cast<int>(10000 / kt800test::kClockScale));
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class MicTask : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(probe.loaded());
        env_load("./ConfAudio.json");
    }
    void TearDown() override
    {
        tskmicin_stop();
        tskmicin_free();
    }
    void start()
    {
        ASSERT_EQ(tskmicin_init(), 0);
        ASSERT_EQ(tskmicin_start(), 0);
        // Past the capture latency, every block carries what the room has now.
        probe.wait_more(sa::capture_latency() / FRAMES + 2);
    }
    std::vector<int16_t> last_block() const
    {
        std::vector<int16_t> b(QVPROBE_BLOCK_SAMPLES);
        probe.last_input(b.data(), QVPROBE_BLOCK_SAMPLES);
        return b;
    }
    // Every frame of the last block: microphones, references, auxiliary.
    void expect_block(int16_t ref_l, int16_t ref_r) const
    {
        auto b = last_block();
        int wrong = 0;
        for (int i = 0; i < FRAMES; ++i) {
            for (int m = 0; m < 4; ++m)
                wrong += b[MIC + 4 * i + m] != 10 + m;
            wrong += b[REF + 2 * i] != ref_l;
            wrong += b[REF + 2 * i + 1] != ref_r;
            wrong += b[AUX + i] != 17;
        }
        EXPECT_EQ(wrong, 0) << "first frame: mic " << b[MIC] << "," << b[MIC + 1] << ","
                            << b[MIC + 2] << "," << b[MIC + 3] << " ref " << b[REF] << ","
                            << b[REF + 1] << " aux " << b[AUX];
    }

    kt800test::SimSound sound;
    const kt800test::BoardRoot &root = sound.root();
    kt800test::Probe probe;
};

}  // namespace

TEST_F(MicTask, LibraryCallsAndLifecycle)
{
    start();
    auto c = probe.calls();
    EXPECT_EQ(c.inits, 1);
    EXPECT_STREQ(c.cfg, "./rk3308_4_line_mic_array_kt800.cfg");
    EXPECT_EQ(c.ref_channels, 2);
    EXPECT_EQ(c.mic_channels, 4);
    EXPECT_EQ(c.registers, 1);
    EXPECT_NE(c.callback, nullptr);
    EXPECT_EQ(c.params, 1);
    EXPECT_EQ(c.starts, 1);
    EXPECT_EQ(c.last_bytes, 13440);
    EXPECT_EQ(c.in_is_out, 1);
    EXPECT_EQ(sa::card_stats(sa::Card::Capture).open_streams, 1);

    tskmicin_stop();
    tskmicin_free();
    c = probe.calls();
    EXPECT_EQ(c.frees, 1);
    EXPECT_EQ(sa::card_stats(sa::Card::Capture).open_streams, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(probe.calls().processes, c.processes);
}

// The capture thread takes the real-time contract at its start: its floating
// point flushes subnormals (the library's processing sees it), and what the
// simulated board refuses (real-time scheduling, locked memory) is said in
// one line each while the thread runs on.
TEST_F(MicTask, CaptureThreadUnderTheRealTimeContract)
{
    testing::internal::CaptureStdout();
    start();
    tskmicin_stop();
    ASSERT_EQ(tskmicin_start(), 0);
    probe.wait_more(3);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(probe.calls().subnormals_flushed, 1);
    EXPECT_EQ(kt800test::count_of(out, "micin_thread: real-time scheduling (SCHED_FIFO 40) refused"), 1u) << out;
    EXPECT_EQ(kt800test::count_of(out, "micin_thread: memory lock (mlockall) refused"), 1u) << out;
}

// A library that fails to initialise, to start, or that refuses blocks:
// the host gets digital silence of each block's size, never what lies at
// the block's start (the two reference channels), the stream to the host
// goes on, and one line says why.
TEST_F(MicTask, LibraryFailuresSendSilence)
{
    struct Row {
        const char *what;
        int init, start, process;
        const char *says;
    } rows[] = {
        {"init fails", -1, 0, 0, "qvaudio_algor_init failed (-1)"},
        {"start fails", 0, -2, 0, "qvaudio_algor_start failed (-2)"},
        {"every block refused", 0, 0, -3, "qvaudio_algor_process refused a block (-3)"},
    };
    sa::room_set_channel(4, "dc:1234");
    sa::room_set_channel(5, "dc:-567");
    probe.set_output(100, 1);
    appstate_set_uacstate(1);
    std::vector<int16_t> got(2 * FRAMES);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        probe.set_results(r.init, r.start, r.process);
        testing::internal::CaptureStdout();
        ASSERT_EQ(tskmicin_init(), 0);
        ASSERT_EQ(tskmicin_start(), 0);
        // Past the capture latency, and then some blocks more.
        const long first = uacrec::calls();
        EXPECT_GE(uacrec::wait_more(sa::capture_latency() / FRAMES + 6), first + sa::capture_latency() / FRAMES + 6);
        EXPECT_EQ(uacrec::last_bytes(), 3840u);
        uacrec::last(got.data(), 2 * FRAMES);
        EXPECT_EQ(std::count(got.begin(), got.end(), 0), 2 * FRAMES)
            << "first frame " << got[0] << "," << got[1];
        tskmicin_stop();
        tskmicin_free();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(kt800test::count_of(out, r.says), 1u) << out;
    }
    // A library that works again processes again.
    probe.set_results(0, 0, 0);
    ASSERT_EQ(tskmicin_init(), 0);
    ASSERT_EQ(tskmicin_start(), 0);
    uacrec::wait_more(3);
    uacrec::last(got.data(), 2 * FRAMES);
    EXPECT_EQ(got[0], 100);
    EXPECT_EQ(got[2 * (FRAMES - 1)], 100 + FRAMES - 1);
}

// A capture card whose every read fails at once (a card that has gone)
// does not make the thread spin: after two failures in a row it tries once
// a transfer's time. Counted over a fixed window, as an upper bound that a
// slow machine only lowers; then the card is back and processing resumes.
TEST_F(MicTask, FailingReadsAreRetriedOnceATransfer)
{
    start();
    sa::set_xrun_every(sa::Card::Capture, 1);
    const int before = sa::card_stats(sa::Card::Capture).xruns;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const int failed = sa::card_stats(sa::Card::Capture).xruns - before;
    sa::clear_faults();
    EXPECT_GT(failed, 0);
    // Two read calls a try (the read and the one after the re-prepare), one
    // try per 20 ms, and the tries before the pause set in.
    EXPECT_LE(failed, 2 * (400 / 20 + 3));
    const long p = probe.calls().processes;
    EXPECT_GE(probe.wait_more(3), p + 3);
}

// A start after a stop, without a free in between, runs the task again on
// one thread.
TEST_F(MicTask, StartAfterStopRunsAgain)
{
    start();
    tskmicin_stop();
    ASSERT_EQ(tskmicin_start(), 0);
    const long before = probe.calls().processes;
    EXPECT_GE(probe.wait_for(before + 10), before + 10);
    EXPECT_EQ(sa::card_stats(sa::Card::Capture).open_streams, 1);
}

TEST_F(MicTask, InitFailsWithoutTheCaptureCard)
{
    sa::set_absent(sa::Card::Capture);
    EXPECT_EQ(tskmicin_init(), -1);
    EXPECT_EQ(probe.calls().inits, 0);
}

// A frame 10..17 on capture channels 0..7; line-in (gpio0 reading 0, seen by
// the poll on the timer service) feeds channel 6 to both references.
TEST_F(MicTask, ChannelMapAndLineInSwitch)
{
    for (int ch = 0; ch < 8; ++ch)
        sa::room_set_channel(ch, "dc:" + std::to_string(10 + ch));
    start();
    expect_block(14, 15);

    tsktimer_arg.tsktimer_init();
    tsktimer_arg.tsktimer_start();
    hpd_init();
    root.write("/sys/class/gpio/gpio0/value", "0\n");
    ASSERT_TRUE(eventually([] { return appstate_get_line_in_hpd() == 1; }));
    probe.wait_more(2);
    expect_block(16, 16);

    root.write("/sys/class/gpio/gpio0/value", "1\n");
    ASSERT_TRUE(eventually([] { return appstate_get_line_in_hpd() == 0; }));
    probe.wait_more(2);
    expect_block(14, 15);
    hpd_stop();
    tsktimer_arg.tsktimer_free();
}

// The processed voice goes to the host only on the USB route, widened to
// stereo, or as zeros while the microphone is muted; the library processes
// on every route.
TEST_F(MicTask, VoiceToTheHost)
{
    probe.set_output(100, 1);
    start();
    long p0 = probe.calls().processes;
    probe.wait_more(3);
    EXPECT_GE(probe.calls().processes, p0 + 3);
    EXPECT_EQ(uacrec::calls(), 0);

    std::vector<int16_t> got(2 * FRAMES);
    auto handed = [&](int16_t (*expected)(int i)) {
        uacrec::wait_more(2);
        EXPECT_EQ(uacrec::last_bytes(), 3840u);
        uacrec::last(got.data(), 2 * FRAMES);
        int wrong = 0;
        for (int i = 0; i < FRAMES; ++i)
            wrong += got[2 * i] != expected(i) || got[2 * i + 1] != expected(i);
        EXPECT_EQ(wrong, 0) << "first frame " << got[0] << "," << got[1];
    };
    appstate_set_uacstate(1);
    handed([](int i) { return static_cast<int16_t>(100 + i); });
    appstate_set_micinmute(1);
    handed([](int) { return int16_t{0}; });
    appstate_set_micinmute(0);
    handed([](int i) { return static_cast<int16_t>(100 + i); });

    appstate_set_uacstate(0);
    probe.wait_more(2);
    long c = uacrec::calls();
    probe.wait_more(3);
    EXPECT_EQ(uacrec::calls(), c);
}

// Constant amplitudes on the eight capture channels, measured through the
// real capture: level k is capture channel k-1. While it runs the library
// gets nothing; afterwards processing resumes.
TEST_F(MicTask, SelfTestMeasuresEachCaptureChannel)
{
    struct Row {
        const char *source;
        int level;
    };
    const Row rows[8] = {{"dc:1000", 60}, {"dc:-10", 20},   {"dc:32767", 90}, {"silence", 0},
                         {"dc:100", 40},  {"dc:-3162", 69}, {"dc:10000", 80}, {"dc:-2", 6}};
    for (int ch = 0; ch < 8; ++ch)
        sa::room_set_channel(ch, rows[ch].source);
    harddect_init();
    start();

    long before = probe.calls().processes;
    int64_t board_before = sa::board_ns();
    harddect_set_dectstate(1);
    uint8_t r[DECT_RESULT_LEN] = {};
    ASSERT_TRUE(eventually([&] {
        harddect_get_dectstate(r);
        return r[0] == DECT_DONE;
    }));
    // At most the pass that was under way when the test started.
    EXPECT_LE(probe.calls().processes - before, 1);
    // A hundred transfers of board time, give or take the one in hand.
    EXPECT_GE(sa::board_ns() - board_before, 99 * 20'000'000LL);
    EXPECT_EQ(appstate_get_harddect(), 0);
    EXPECT_EQ(r[1], 8);
    for (int ch = 0; ch < 8; ++ch) {
        SCOPED_TRACE(rows[ch].source);
        EXPECT_EQ(static_cast<int16_t>(r[2 + 2 * ch] | r[3 + 2 * ch] << 8), rows[ch].level);
    }
    long after = probe.calls().processes;
    EXPECT_GE(probe.wait_more(3), after + 3);
}

TEST_F(MicTask, EchoParametersAsTheLibrarySeesThem)
{
    ASSERT_EQ(tskmicin_init(), 0);
    const AecParam *p = probe.calls().param;
    ASSERT_NE(p, nullptr);
    // Delay, NR on, NR off, talk threshold, DOA gain, AEC gain, fixed.
    auto fields = [p] {
        return std::vector<int>{p->nAecDelay, p->nNROnVoice, p->nNROffVoice, p->nTalkThreshold,
                                p->nDoaGain,  p->nAecGain,   p->nFixed};
    };
    // The settings' defaults, handed over at init.
    EXPECT_EQ(fields(), (std::vector<int>{0, 5, 3, 32, 35, 40, 3}));

    AudioAEC aec{0, 50, 44, 9, 12, 29, 0, 7, 32.9f};
    tskmicin_set_param_aec(&aec);
    EXPECT_EQ(probe.calls().param, p);  // the same record, read again by the library
    EXPECT_EQ(fields(), (std::vector<int>{12, 29, 0, 32, 50, 44, 3}));

    tsk_set_mic_volume(200);
    EXPECT_EQ(p->nAecGain, 200);
    EXPECT_EQ(probe.calls().params, 2);  // no call for the host's volume
    tskmicin_set_param_aec(&aec);
    EXPECT_EQ(p->nAecGain, 44);

    // A record from the control channel is not range-checked: the
    // threshold converts without undefined behaviour.
    const struct {
        float f;
        int expect;
    } thresholds[] = {{-5.7f, -5}, {NAN, 0}, {1e12f, INT_MAX}, {-1e12f, INT_MIN}};
    for (auto t : thresholds) {
        aec.fDbTalkThreshold = t.f;
        tskmicin_set_param_aec(&aec);
        EXPECT_EQ(p->nTalkThreshold, t.expect) << t.f;
    }
}

// The serial port held by another writer that waits for room, as the dock
// does mid-reply on a full line that the other end does not drain: the
// capture thread makes no write of its own on the line, goes on processing,
// and its direction reports wait in the port's queue or, once that is full
// or the line refuses them, are dropped and counted; when the line moves
// again, those still queued go out. Nothing here is timed: the test counts
// calls and waits for blocks the library processed.
TEST_F(MicTask, ABusySerialLineNeverHoldsTheCaptureThread)
{
    sim::ControlNodes nodes;
    // A byte every 1.5 s: for the port's writers the line takes nothing.
    nodes.serial().set_speed(0.0007);
    uart_init();
    ASSERT_GE(uart_get_fd(0), 0);
    sa::set_speed(4 * kt800test::kClockScale);
    const double direction[8] = {90, 360, 360, 360, 0.5, 0, 0, 0};
    probe.set_direction(direction);
    start();

    std::atomic<bool> released{false};
    std::thread dock([&] {
        t_dock_thread = true;
        std::vector<uint8_t> reply(200 * 1024, 0x55);
        while (!released)
            uart_send_data(0, reply.data(), static_cast<int>(reply.size()));
    });
    // Fifteen reports' worth of blocks: more than the queue holds.
    const long from = probe.calls().processes;
    EXPECT_GE(probe.wait_more(15 * 12), from + 15 * 12);
    released = true;
    nodes.serial().set_speed(1000);  // the line moves again
    dock.join();
    tskmicin_stop();
    tskmicin_free();
    EXPECT_EQ(g_serial_writes_off_dock.load(), 0) << "serial writes made by the capture thread";

    const long reports = probe.calls().processes / 12;
    UartPostStats st{};
    ASSERT_EQ(uart_post_stats(0, &st), 0);
    EXPECT_EQ(st.queued + st.dropped, reports);
    EXPECT_GE(st.dropped + st.failed, 1u);
    for (int i = 0; i < 1000 && st.sent + st.failed < st.queued; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        uart_post_stats(0, &st);
    }
    EXPECT_EQ(st.sent + st.failed, st.queued) << "reports still queued once the line moved";
    testing::internal::CaptureStdout();
    uart_free();
    const std::string said = "uart: " + std::to_string(st.dropped + st.failed) + " of " +
                             std::to_string(reports) + " frames for the sender not sent";
    EXPECT_NE(testing::internal::GetCapturedStdout().find(said), std::string::npos) << said;
}

// 500 capture passes (with the voice going to the host and the direction
// reported on the serial line) and 500 speaker writes allocate nothing.
TEST_F(MicTask, NoAllocationPerTransfer)
{
    sim::ControlNodes nodes;
    uart_init();
    ASSERT_GE(uart_get_fd(0), 0);
    sa::set_speed(10 * kt800test::kClockScale);
    const double direction[8] = {90, 45, 360, 360, 0.5, 0.2, 0, 0};
    probe.set_direction(direction);
    probe.set_output(1, 1);
    appstate_set_uacstate(1);
    start();
    probe.wait_more(10);
    alloccount::watch(probe.calls().process_thread);
    alloccount::reset();
    long p0 = probe.calls().processes;
    EXPECT_GE(probe.wait_more(500, 60000), p0 + 500);
    alloccount::unwatch_all();
    EXPECT_EQ(alloccount::count(), 0) << "allocations on the capture thread";
    UartPostStats st{};
    uart_post_stats(0, &st);
    EXPECT_GE(st.queued, 500u / 12) << "the reports went to the serial port's queue";

    ASSERT_EQ(spkout_init(), 0);
    std::vector<int16_t> pcm(2 * FRAMES, 1000);
    for (int i = 0; i < 10; ++i)
        spkout_play_data(0, pcm.data(), 3840);
    alloccount::watch(pthread_self());
    alloccount::reset();
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(spkout_play_data(0, pcm.data(), 3840), 0);
    alloccount::unwatch_all();
    EXPECT_EQ(alloccount::count(), 0) << "allocations on the speaker path";
    spkout_free();
    tskmicin_stop();
    tskmicin_free();
    uart_free();
}
