// The PCM layer against the simulated board's sound cards, through ALSA.
#include "audio/audio_dev_io.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "sim/audio/sim_audio.h"
#include "tests/support/board_root.h"
#include "tests/support/sim_sound.h"

// The sanitizers' runtime calls a hook for every allocation of the process,
// the uninstrumented libraries' (ALSA, the board model) included.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t),
                                                         void (*)(const volatile void *));
#define KT800_MALLOC_HOOKS 1
#endif

namespace sa = sim::audio;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// The records of the system, as their owners fill them.
AudioDev record(uint32_t card, uint32_t device, int capture, uint32_t channels, int frames,
                snd_pcm_uframes_t period, snd_pcm_uframes_t threshold)
{
    AudioDev d{};
    d.nCard = card;
    d.nDevice = device;
    d.bCapture = capture;
    d.nBits = 16;
    d.nChannels = channels;
    d.nRate = 48000;
    d.nFrames = frames;
    d.nReadFrames = frames > 960 ? 960 : frames;
    d.nPeriodSize = period;
    d.nStartThreshold = threshold;
    return d;
}
AudioDev mic_record() { return record(3, 0, 1, 8, 960, 48, 0); }
AudioDev speaker_record() { return record(1, 0, 0, 2, 960, 48, 2880); }
AudioDev keytone_record() { return record(1, 0, 0, 2, 9600, 960, 0); }
AudioDev gadget_record() { return record(4, 0, 0, 2, 960, 2048, 7680); }

void expect_closed(const AudioDev &d)
{
    EXPECT_EQ(d.pPcm, nullptr);
    EXPECT_EQ(d.pBuffer, nullptr);
}

// Opens a record, its lines kept off the test's output.
testing::AssertionResult opened(AudioDev *d)
{
    CaptureStdout();
    int r = audio_dev_open(d);
    std::string out = GetCapturedStdout();
    if (r == 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "audio_dev_open: " << r << ", printed " << out;
}

// Waits (generously) until the board has suspended a card's streams.
bool suspended(sa::Card card, int count)
{
    for (int i = 0; i < 2000 && sa::card_stats(card).suspends < count; ++i)
        usleep(1000);
    return sa::card_stats(card).suspends >= count;
}

void board_sleep_ms(int ms) { sa::sleep_until(sa::board_ns() + static_cast<int64_t>(ms) * 1000000); }

}  // namespace

TEST(AudioDevOpen, RecordsOfTheSystemOpenWithTheirNamesAndBuffers)
{
    kt800test::SimSound sound;
    struct Row {
        AudioDev dev;
        const char *line;  // the buffer line that names the PCM
        int buflen;
        snd_pcm_uframes_t period;
    } rows[] = {
        {mic_record(), "hw:3,0, buffer size = 32736\n", 15360, 48},
        {speaker_record(), "plug:playback, buffer size = 49152\n", 3840, 48},
        {keytone_record(), "plug:playback, buffer size = 130560\n", 38400, 960},
        {gadget_record(), "hw:4,0, buffer size = 130032\n", 3840, 2064},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.line);
        CaptureStdout();
        ASSERT_EQ(audio_dev_open(&r.dev), 0);
        std::string out = GetCapturedStdout();
        EXPECT_EQ(out, std::string("format = 2\n") + r.line);
        EXPECT_EQ(r.dev.nBufLen, r.buflen);
        EXPECT_EQ(r.dev.nPeriodSize, r.period);
        EXPECT_EQ(r.dev.count_xrun, 0);
        ASSERT_NE(r.dev.pBuffer, nullptr);
        EXPECT_EQ(r.dev.pBuffer[r.buflen / 2 - 1], 0);  // zero-filled
        EXPECT_EQ(snd_pcm_state(r.dev.pPcm), SND_PCM_STATE_PREPARED);
    }
    // Both speaker records hold "plug:playback" at once.
    EXPECT_EQ(sa::card_stats(sa::Card::Speaker).open_streams, 2);
    for (auto &r : rows)
        EXPECT_EQ(audio_dev_close(&r.dev), 0);
}

TEST(AudioDevOpen, PeriodSizeIsTheNearestTheCardAllows)
{
    kt800test::SimSound sound;
    // The cards offer periods in steps of 48 frames, 48 to 8160.
    struct Row {
        snd_pcm_uframes_t want, got;
    } rows[] = {{48, 48}, {50, 48}, {73, 96}, {960, 960}, {2048, 2064}, {1, 48}, {100000, 8160}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.want);
        AudioDev d = gadget_record();
        d.nPeriodSize = r.want;
        d.nStartThreshold = 0;
        ASSERT_TRUE(opened(&d));
        EXPECT_EQ(d.nPeriodSize, r.got);
        audio_dev_close(&d);
    }
}

TEST(AudioDevOpen, SampleWidthSelectsTheFormatAndTheCardTakesOnly16Bits)
{
    kt800test::SimSound sound;
    struct Row {
        uint32_t bits;
        const char *line;
        int result;
    } rows[] = {
        {16, "format = 2\n", 0},  {8, "format = 0\n", -2},   {24, "format = 6\n", -2}, {32, "format = 10\n", -2},
        {12, "format = -1\n", -2}, {7, "format = -1\n", -2}, {33, "format = -1\n", -2},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.bits);
        AudioDev d = mic_record();
        d.nBits = r.bits;
        CaptureStdout();
        EXPECT_EQ(audio_dev_open(&d), r.result);
        std::string out = GetCapturedStdout();
        EXPECT_EQ(out.substr(0, out.find('\n') + 1), r.line);
        if (r.result != 0) {
            EXPECT_EQ(out, r.line);  // nothing beyond the format line
            expect_closed(d);
        }
        audio_dev_close(&d);
    }
}

TEST(AudioDevOpen, HardwareParametersTheCardRefuses)
{
    kt800test::SimSound sound;
    AudioDev two_mics = mic_record();
    two_mics.nChannels = 2;
    AudioDev cd_rate = mic_record();
    cd_rate.nRate = 44100;
    AudioDev odd_gadget = gadget_record();
    odd_gadget.nRate = 22050;
    for (AudioDev *d : {&two_mics, &cd_rate, &odd_gadget}) {
        CaptureStdout();
        EXPECT_EQ(audio_dev_open(d), -2);
        EXPECT_EQ(GetCapturedStdout(), "format = 2\n");
        expect_closed(*d);
    }
    EXPECT_EQ(audio_dev_open(nullptr), -1);
}

TEST(AudioDevOpen, FortyAttemptsTwoMillisecondsApart)
{
    kt800test::SimSound sound;
    sa::set_speed(1.0);  // "late" is board time; the attempts are real time
    struct Row {
        const char *what;
        sa::Card card;
        AudioDev dev;
        void (*fault)(sa::Card);
        int result;
    } rows[] = {
        {"never appears", sa::Card::Capture, mic_record(), [](sa::Card c) { sa::set_absent(c); }, -1},
        {"busy", sa::Card::Gadget, gadget_record(), [](sa::Card c) { sa::set_busy(c); }, -1},
        {"speaker absent", sa::Card::Speaker, speaker_record(), [](sa::Card c) { sa::set_absent(c); }, -1},
        {"appears 30 ms late", sa::Card::Capture, mic_record(), [](sa::Card c) { sa::set_late(c, 30); }, 0},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        sa::clear_faults();
        int refused_before = sa::card_stats(r.card).refused;
        r.fault(r.card);
        auto t0 = std::chrono::steady_clock::now();
        CaptureStdout();
        EXPECT_EQ(audio_dev_open(&r.dev), r.result);
        std::string out = GetCapturedStdout();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        int refused = sa::card_stats(r.card).refused - refused_before;
        if (r.result == -1) {
            EXPECT_EQ(refused, 40);
            EXPECT_GE(ms, 78);   // 40 sleeps of 2 ms
            EXPECT_EQ(out, "");  // no message
            expect_closed(r.dev);
        } else {
            EXPECT_GE(refused, 1);
            EXPECT_LT(refused, 40);
            EXPECT_NE(r.dev.pPcm, nullptr);
        }
        audio_dev_close(&r.dev);
    }
}

// Without the board's configuration ALSA knows no such device, and its
// library would print a line for each of the 40 attempts.
TEST(AudioDevOpen, ADeviceAlsaDoesNotKnowFailsWithoutALine)
{
    kt800test::BoardRoot dir;
    kt800test::write_file(dir.dir() + "/empty.conf", "");
    setenv("ALSA_CONFIG_PATH", (dir.dir() + "/empty.conf").c_str(), 1);
    AudioDev mic = mic_record();
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(audio_dev_open(&mic), -1);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST(AudioDevOpen, OnlyCardOneDeviceZeroPlaybackIsTheSpeaker)
{
    kt800test::SimSound sound;
    // The board has no card 1: these are hw:1,0 and hw:1,1, not the speaker.
    AudioDev capture = record(1, 0, 1, 2, 960, 48, 0);
    AudioDev device1 = record(1, 1, 0, 2, 960, 48, 0);
    CaptureStdout();
    EXPECT_EQ(audio_dev_open(&capture), -1);
    EXPECT_EQ(audio_dev_open(&device1), -1);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(sa::card_stats(sa::Card::Speaker).refused, 0);
    EXPECT_EQ(sa::card_stats(sa::Card::Speaker).opens, 0);
    AudioDev speaker = speaker_record();
    EXPECT_TRUE(opened(&speaker));
    EXPECT_EQ(sa::card_stats(sa::Card::Speaker).opens, 1);
    audio_dev_close(&speaker);
}

TEST(AudioDevWrite, OnlyWholeTransfersAreWritten)
{
    kt800test::SimSound sound;
    AudioDev d = speaker_record();
    ASSERT_TRUE(opened(&d));
    std::vector<int16_t> pcm(1921, 0);
    CaptureStdout();
    EXPECT_EQ(audio_dev_write(&d, pcm.data(), 3839), -1);
    EXPECT_EQ(audio_dev_write(&d, pcm.data(), 3841), -1);
    EXPECT_EQ(audio_dev_write(&d, nullptr, 3840), -1);
    EXPECT_EQ(audio_dev_write(nullptr, pcm.data(), 3840), -1);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(d.count_xrun, 0);
    EXPECT_EQ(sa::card_stats(sa::Card::Speaker).frames, 0u);
    EXPECT_EQ(audio_dev_write(&d, pcm.data(), 3840), 0);
    EXPECT_EQ(sa::card_stats(sa::Card::Speaker).frames, 960u);
    audio_dev_close(&d);
    EXPECT_EQ(audio_dev_write(&d, pcm.data(), 3840), -1);  // closed
}

TEST(AudioDevWrite, UnderrunIsCountedReportedAndRecovered)
{
    kt800test::SimSound sound(10.0);
    AudioDev d = speaker_record();
    ASSERT_TRUE(opened(&d));
    std::vector<int16_t> pcm(1920, 100);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(audio_dev_write(&d, pcm.data(), 3840), 0);
    ASSERT_EQ(snd_pcm_state(d.pPcm), SND_PCM_STATE_RUNNING);  // the threshold of 2880 frames
    board_sleep_ms(200);  // three transfers last 60 ms
    CaptureStdout();
    EXPECT_EQ(audio_dev_write(&d, pcm.data(), 3840), 0);
    EXPECT_EQ(GetCapturedStdout(), "snd_pcm_writei error=-32, hw:1-0, Broken pipe, count_xrun = 1\n");
    EXPECT_EQ(d.count_xrun, 1);
    CaptureStdout();
    EXPECT_EQ(audio_dev_write(&d, pcm.data(), 3840), 0);
    EXPECT_EQ(audio_dev_write(&d, pcm.data(), 3840), 0);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(d.count_xrun, 1);
    EXPECT_EQ(sa::card_stats(sa::Card::Speaker).xruns, 1);
    // The failed transfer was written again after the prepare.
    EXPECT_EQ(sa::card_stats(sa::Card::Speaker).frames, 6u * 960);
    audio_dev_close(&d);
    // A fresh open starts counting again.
    ASSERT_TRUE(opened(&d));
    EXPECT_EQ(d.count_xrun, 0);
    audio_dev_close(&d);
}

TEST(AudioDevWrite, InjectedUnderrunOnTheGadgetCard)
{
    kt800test::SimSound sound;
    AudioDev d = gadget_record();
    ASSERT_TRUE(opened(&d));
    std::vector<int16_t> pcm(1920, 7);
    for (int i = 0; i < 9; ++i)  // the stream starts at 7680 frames
        ASSERT_EQ(audio_dev_write(&d, pcm.data(), 3840), 0);
    ASSERT_EQ(snd_pcm_state(d.pPcm), SND_PCM_STATE_RUNNING);
    sa::set_xrun_once(sa::Card::Gadget, 2);
    CaptureStdout();
    EXPECT_EQ(audio_dev_write(&d, pcm.data(), 3840), 0);
    EXPECT_EQ(audio_dev_write(&d, pcm.data(), 3840), 0);
    EXPECT_EQ(audio_dev_write(&d, pcm.data(), 3840), 0);
    EXPECT_EQ(GetCapturedStdout(), "snd_pcm_writei error=-32, hw:4-0, Broken pipe, count_xrun = 1\n");
    EXPECT_EQ(d.count_xrun, 1);
    audio_dev_close(&d);
}

TEST(AudioDevRead, OverrunIsReportedAndTheNextTransferReadsAgain)
{
    kt800test::SimSound sound(4.0);
    AudioDev d = mic_record();
    ASSERT_TRUE(opened(&d));
    EXPECT_EQ(audio_dev_read(&d), 960);
    board_sleep_ms(1000);  // the buffer holds 683 ms
    CaptureStdout();
    EXPECT_EQ(audio_dev_read(&d), -1);
    EXPECT_EQ(GetCapturedStdout(), "snd_pcm_readi error=-32, hw:3-0, Broken pipe\n");
    CaptureStdout();
    EXPECT_EQ(audio_dev_read(&d), 960);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(sa::card_stats(sa::Card::Capture).xruns, 1);
    audio_dev_close(&d);
}

TEST(AudioDevRead, InjectedOverrunsEveryFifthReadCall)
{
    kt800test::SimSound sound(4.0);
    AudioDev d = mic_record();
    ASSERT_TRUE(opened(&d));
    sa::set_xrun_every(sa::Card::Capture, 5);
    // Each failed transfer makes one more read call after its prepare, so
    // transfers 5, 9, 13 and 17 fail.
    std::vector<int> failed;
    CaptureStdout();
    for (int i = 1; i <= 20; ++i) {
        int r = audio_dev_read(&d);
        if (r < 0)
            failed.push_back(i);
        else
            EXPECT_EQ(r, 960);
    }
    std::string out = GetCapturedStdout();
    EXPECT_EQ(failed, (std::vector<int>{5, 9, 13, 17}));
    std::string line = "snd_pcm_readi error=-32, hw:3-0, Broken pipe\n";
    EXPECT_EQ(out, line + line + line + line);
    audio_dev_close(&d);
}

TEST(AudioDevRead, RecordsThatCannotBeRead)
{
    kt800test::SimSound sound(4.0);
    AudioDev d = mic_record();
    EXPECT_EQ(audio_dev_read(&d), -1);  // closed
    EXPECT_EQ(audio_dev_read(nullptr), -1);
    ASSERT_TRUE(opened(&d));
    struct Row {
        int frames, read_frames, result;
    } rows[] = {
        {0, 960, -1},    // no transfer
        {960, 0, -1},    // no read size
        {960, 7, -1},    // 7 does not divide 960: the last read would run past the buffer
        {960, 480, 480}, // two read calls; the last one's count comes back
        {960, 960, 960},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.read_frames);
        d.nFrames = r.frames;
        d.nReadFrames = r.read_frames;
        CaptureStdout();
        EXPECT_EQ(audio_dev_read(&d), r.result);
        EXPECT_EQ(GetCapturedStdout(), "");
    }
    audio_dev_close(&d);
}

TEST(AudioDevSuspend, WriteResumesAndPreparesASuspendedStream)
{
    kt800test::SimSound sound(10.0);
    AudioDev d = speaker_record();
    ASSERT_TRUE(opened(&d));
    std::vector<int16_t> pcm(1920, 5);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(audio_dev_write(&d, pcm.data(), 3840), 0);
    sa::suspend_after(sa::Card::Speaker, 0);
    ASSERT_TRUE(suspended(sa::Card::Speaker, 1));
    // ALSA's state of the stream is its user's: it changes in the user's
    // next call into the card.
    snd_pcm_avail_update(d.pPcm);
    EXPECT_EQ(snd_pcm_state(d.pPcm), SND_PCM_STATE_SUSPENDED);
    CaptureStdout();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(audio_dev_write(&d, pcm.data(), 3840), 0);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(d.count_xrun, 0);
    EXPECT_EQ(snd_pcm_state(d.pPcm), SND_PCM_STATE_RUNNING);
    EXPECT_EQ(sa::card_stats(sa::Card::Speaker).suspends, 1);
    EXPECT_EQ(sa::card_stats(sa::Card::Speaker).frames, 8u * 960);
    audio_dev_close(&d);
}

TEST(AudioDevSuspend, ReadReportsTheSuspendAndReadsOn)
{
    // A slow clock: the suspend is asked for right after a transfer and must
    // come before the next one is whole; 10 ms of board time are 50 ms here,
    // however late a busy machine runs the test's next line.
    kt800test::SimSound sound(0.2);
    AudioDev d = mic_record();
    ASSERT_TRUE(opened(&d));
    ASSERT_EQ(audio_dev_read(&d), 960);
    // The suspend falls inside the next transfer: the frames before it are
    // not a transfer, and the read fails rather than hand them out.
    sa::suspend_after(sa::Card::Capture, 10);
    CaptureStdout();
    EXPECT_EQ(audio_dev_read(&d), -1);
    EXPECT_EQ(GetCapturedStdout(), "snd_pcm_readi error=-86, hw:3-0, Streams pipe error\n");
    CaptureStdout();
    EXPECT_EQ(audio_dev_read(&d), 960);
    EXPECT_EQ(audio_dev_read(&d), 960);
    EXPECT_EQ(GetCapturedStdout(), "");
    audio_dev_close(&d);
}

TEST(AudioDevClose, CloseAndReopenAtAnotherRate)
{
    kt800test::SimSound sound(20.0);
    std::mutex lock;
    std::vector<unsigned> rates;
    size_t frames = 0;
    sa::set_gadget_consumer([&](const int16_t *, size_t count, unsigned, unsigned rate, int64_t) {
        std::lock_guard<std::mutex> g(lock);
        if (rates.empty() || rates.back() != rate)
            rates.push_back(rate);
        frames += count;
    });
    AudioDev d = gadget_record();
    d.nStartThreshold = 960;
    std::vector<int16_t> pcm(1920, 3);
    for (uint32_t rate : {48000u, 16000u, 48000u}) {
        SCOPED_TRACE(rate);
        d.nRate = rate;
        ASSERT_TRUE(opened(&d));
        EXPECT_EQ(d.nBufLen, 3840);  // 960 frames at any rate
        EXPECT_EQ(sa::gadget_status().rate, rate);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(audio_dev_write(&d, pcm.data(), 3840), 0);
        board_sleep_ms(2 * 960 * 1000 / static_cast<int>(rate));
        EXPECT_EQ(audio_dev_close(&d), 0);
        expect_closed(d);
        EXPECT_EQ(audio_dev_close(&d), 0);  // already closed
        EXPECT_FALSE(sa::gadget_status().open);
    }
    EXPECT_EQ(audio_dev_close(nullptr), -1);
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(rates, (std::vector<unsigned>{48000, 16000, 48000}));
    EXPECT_GE(frames, 3u * 960);
}

#ifdef KT800_MALLOC_HOOKS
namespace {
std::atomic<long> s_allocations{0};
void count_malloc(const volatile void *, size_t) { s_allocations++; }
void ignore_free(const volatile void *) {}
}  // namespace
#endif

TEST(AudioDevTransfers, AllocateNothing)
{
#ifndef KT800_MALLOC_HOOKS
    GTEST_SKIP() << "counts allocations through the sanitizers' hooks";
#else
    kt800test::SimSound sound(20.0);
    sa::room_set_rir("");  // the whole room: echo, a talker, noise
    sa::room_add_talker("speech", 60);
    sa::room_set_noise(-60);
    AudioDev mic = mic_record(), spk = speaker_record(), gadget = gadget_record();
    ASSERT_TRUE(opened(&mic));
    ASSERT_TRUE(opened(&spk));
    ASSERT_TRUE(opened(&gadget));
    sa::set_gadget_consumer([](const int16_t *, size_t, unsigned, unsigned, int64_t) {});
    std::vector<int16_t> pcm(1920, 100);
    // The cards run at twenty times real time: on a loaded machine a pass may
    // come late and xrun. The recovery path must not allocate either, so such
    // passes count as much as the others; only a stream that never moves is
    // a fault here.
    int reads = 0;
    auto pass = [&] {
        reads += audio_dev_read(&mic) > 0;
        EXPECT_EQ(audio_dev_write(&spk, pcm.data(), 3840), 0);
        EXPECT_EQ(audio_dev_write(&gadget, pcm.data(), 3840), 0);
    };
    for (int i = 0; i < 50; ++i)  // every buffer at its size
        pass();
    __sanitizer_install_malloc_and_free_hooks(count_malloc, ignore_free);
    for (int i = 0; i < 500; ++i)
        pass();
    __sanitizer_install_malloc_and_free_hooks(nullptr, nullptr);
    EXPECT_EQ(s_allocations.load(), 0);
    EXPECT_GT(reads, 0);
    for (AudioDev *d : {&mic, &spk, &gadget})
        audio_dev_close(d);
#endif
}

TEST(AudioDevConvert, MonoAndStereo)
{
    const int16_t mono[] = {1, -2, 32767, -32768};
    int16_t wide[8] = {};
    conver_1ch_to_2ch(mono, wide, 4);
    EXPECT_EQ(std::vector<int16_t>(wide, wide + 8), (std::vector<int16_t>{1, 1, -2, -2, 32767, 32767, -32768, -32768}));
    const int16_t stereo[] = {1, 2, 3, 4};
    int16_t right[2] = {};
    conver_2ch_to_1ch(stereo, right, 2);
    EXPECT_EQ(std::vector<int16_t>(right, right + 2), (std::vector<int16_t>{2, 4}));
    // Widening in place, as a block's start may be widened over itself.
    int16_t block[8] = {5, 6, 7, 8};
    conver_1ch_to_2ch(block, block, 4);
    EXPECT_EQ(std::vector<int16_t>(block, block + 8), (std::vector<int16_t>{5, 5, 6, 6, 7, 7, 8, 8}));
}
