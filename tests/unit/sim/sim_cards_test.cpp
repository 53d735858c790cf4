// The simulated sound cards through plain ALSA: what they accept, how they are
// paced, how they fail, what the speaker and the gadget card play.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "sim/audio/sim_audio.h"
#include "tests/support/sim_sound.h"
#include "tests/unit/sim/pcm_helpers.h"

namespace sa = sim::audio;
using kt800test::Pcm;

namespace {

// Opens the simulated cards by their ALSA names and checks what a program would notice: accepted
// parameters, error codes, stream states and timing. A SimSound stands at the top of each test,
// before the streams, so it is destroyed after them. Its argument sets how fast the board clock
// runs against real time, and the cards pace their frames by that clock. Faults are set through
// sa:: calls and show up as ALSA errors. Played sound is checked in the speaker's WAV file or in
// the gadget card's consumer.
constexpr auto kCapture = SND_PCM_STREAM_CAPTURE;
constexpr auto kPlayback = SND_PCM_STREAM_PLAYBACK;

// Waits in board time: at speed 10, a sleep of 1000 ms takes about 100 ms of real time.
void board_sleep_ms(int ms) { sa::sleep_until(sa::board_ns() + static_cast<int64_t>(ms) * 1000000); }

// Builds interleaved stereo, so the result holds two samples for each frame.
std::vector<int16_t> constant(size_t frames, int16_t left, int16_t right)
{
    std::vector<int16_t> v(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        v[2 * i] = left;
        v[2 * i + 1] = right;
    }
    return v;
}

}  // namespace

TEST(SimCards, AcceptWhatARealCardAccepts)
{
    kt800test::SimSound sound;
    // A missing card or device and the wrong direction fail in the open with -ENOENT. A rate or
    // channel count the card lacks fails in the parameters with -EINVAL, unless a plug device
    // converts it.
    struct Row {
        const char *name;
        snd_pcm_stream_t dir;
        unsigned channels, rate;
        int error;  // of the open or of the parameters
    } rows[] = {
        {"hw:3,0", kCapture, 8, 48000, 0},
        {"hw:3,0", kCapture, 2, 48000, -EINVAL},
        {"hw:3,0", kCapture, 8, 44100, -EINVAL},
        {"hw:3,0", kPlayback, 2, 48000, -ENOENT},
        {"hw:4,0", kPlayback, 2, 8000, 0},
        {"hw:4,0", kPlayback, 2, 16000, 0},
        {"hw:4,0", kPlayback, 2, 32000, 0},
        {"hw:4,0", kPlayback, 2, 44100, 0},
        {"hw:4,0", kPlayback, 2, 48000, 0},
        {"hw:4,0", kPlayback, 2, 22050, -EINVAL},
        {"hw:4,0", kPlayback, 1, 48000, -EINVAL},
        {"hw:4,0", kCapture, 2, 48000, -ENOENT},
        {"playback", kPlayback, 2, 48000, 0},
        {"playback", kPlayback, 2, 44100, -EINVAL},
        {"playback", kCapture, 2, 48000, -ENOENT},
        {"plug:playback", kPlayback, 1, 44100, 0},  // converted on the way
        {"plughw:3,0", kCapture, 2, 16000, 0},
        {"hw:0,0", kPlayback, 2, 48000, -ENOENT},
        {"hw:3,1", kCapture, 8, 48000, -ENOENT},
        {"hw:1,0", kPlayback, 2, 48000, -ENOENT},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.channels) + " ch " + std::to_string(r.rate));
        Pcm pcm(r.name, r.dir, r.channels, r.rate);
        EXPECT_EQ(pcm.error(), r.error) << snd_strerror(pcm.error());
    }
    // 16-bit only.
    Pcm raw("hw:3,0", kCapture, 8, 48000);
    snd_pcm_hw_params_t *hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    // Fills hw with everything the device can do, so the formats are tested against the card and
    // not against the setup that raw was opened with.
    snd_pcm_hw_params_any(raw.get(), hw);
    for (snd_pcm_format_t f : {SND_PCM_FORMAT_S8, SND_PCM_FORMAT_S24_LE, SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_FLOAT_LE})
        EXPECT_LT(snd_pcm_hw_params_test_format(raw.get(), hw, f), 0) << snd_pcm_format_name(f);
    EXPECT_EQ(snd_pcm_hw_params_test_format(raw.get(), hw, SND_PCM_FORMAT_S16_LE), 0);
}

TEST(SimCards, PeriodsInStepsOf48FramesAndBuffersOfWholePeriods)
{
    kt800test::SimSound sound;
    // A wish goes to the nearest multiple of 48, so 1000 becomes 1008 rather than 960. The buffer
    // follows: 8 channels of 16 bits are 16 bytes a frame, 512 KiB hold 32768 frames, 32 periods
    // of 1008 fit, and that makes 32256. With stereo and a period of 48 the limit of 1024 periods
    // comes first, giving 49152.
    struct Row {
        const char *name;
        snd_pcm_stream_t dir;
        unsigned channels, rate;
        snd_pcm_uframes_t want, period, buffer;
    } rows[] = {
        // At most 512 KiB and 1024 periods: the largest whole number of periods.
        {"hw:3,0", kCapture, 8, 48000, 48, 48, 32736},
        {"hw:3,0", kCapture, 8, 48000, 1000, 1008, 32256},
        {"hw:4,0", kPlayback, 2, 16000, 2048, 2064, 130032},
        {"playback", kPlayback, 2, 48000, 48, 48, 49152},
        {"playback", kPlayback, 2, 48000, 960, 960, 130560},
        {"playback", kPlayback, 2, 48000, 9000, 8160, 130560},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " period " + std::to_string(r.want));
        Pcm pcm(r.name, r.dir, r.channels, r.rate, r.want);
        ASSERT_EQ(pcm.error(), 0);
        EXPECT_EQ(pcm.period(), r.period);
        EXPECT_EQ(pcm.buffer(), r.buffer);
    }
}

TEST(SimCards, OpensRefusedAsTheFaultsSay)
{
    kt800test::SimSound sound;
    {
        Pcm first("hw:3,0", kCapture, 8, 48000);
        ASSERT_EQ(first.error(), 0);
        Pcm second("hw:3,0", kCapture, 8, 48000);
        EXPECT_EQ(second.error(), -EBUSY);  // one stream per hardware device
        Pcm speaker1("playback", kPlayback, 2, 48000);
        Pcm speaker2("playback", kPlayback, 2, 48000);
        Pcm speaker3("plug:playback", kPlayback, 2, 48000);
        // Error codes are negative and success is 0, so the combined value is 0 only if all three
        // opens worked.
        EXPECT_EQ(speaker1.error() | speaker2.error() | speaker3.error(), 0);  // the speaker mixes
        EXPECT_EQ(sa::card_stats(sa::Card::Speaker).open_streams, 3);
    }
    struct Row {
        const char *what;
        void (*fault)();
        int error;
    } rows[] = {
        {"absent", [] { sa::set_absent(sa::Card::Gadget); }, -ENOENT},
        {"busy", [] { sa::set_busy(sa::Card::Gadget); }, -EBUSY},
        {"late", [] { sa::set_late(sa::Card::Gadget, 50); }, -ENOENT},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Without this the fault of the row before would still be set and could decide the result.
        sa::clear_faults();
        r.fault();
        Pcm pcm("hw:4,0", kPlayback, 2, 48000);
        EXPECT_EQ(pcm.error(), r.error);
    }
    // The late card appears when its time is up.
    board_sleep_ms(60);
    // The sleep has outlasted the 50 ms set by the "late" row. That row has to stay last in the
    // table, since its fault is the one still in force here.
    Pcm pcm("hw:4,0", kPlayback, 2, 48000);
    EXPECT_EQ(pcm.error(), 0);
    sa::clear_faults();
    // Not each card can be given such a fault: the value 2 is turned down with an exception.
    EXPECT_THROW(sa::set_xrun_every(static_cast<sa::Card>(2), 1), std::invalid_argument);
}

TEST(SimCards, PacedByTheBoardClock)
{
    kt800test::SimSound sound;
    for (double speed : {1.0, 8.0}) {
        SCOPED_TRACE(speed);
        sa::set_speed(speed);
        // Opened after the speed is set, and closed at the end of the pass, so the next speed
        // starts with a new stream.
        Pcm mic("hw:3,0", kCapture, 8, 48000, 480);
        ASSERT_EQ(mic.error(), 0);
        int64_t b0 = sa::board_ns();
        auto w0 = std::chrono::steady_clock::now();
        ASSERT_EQ(mic.read(4800).size(), 4800u * 8);  // 100 ms of frames
        int64_t board_ms = (sa::board_ns() - b0) / 1000000;
        double wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count();
        // No frame is handed out before the board has captured it.
        EXPECT_GE(board_ms, 100);
        // 100 ms of board time take 12.5 ms at speed 8, and one millisecond is allowed for reading
        // the clocks. There is no upper limit, because a busy machine may be late.
        EXPECT_GE(wall_ms, 100.0 / speed - 1.0);
    }
}

TEST(SimCards, NonBlockingStreams)
{
    // A slow clock: a period of 48 frames lasts 10 ms.
    kt800test::SimSound sound(0.1);
    Pcm mic("hw:3,0", kCapture, 8, 48000, 48, SND_PCM_NONBLOCK);
    ASSERT_EQ(mic.error(), 0);
    std::vector<int16_t> buf(4800 * 8);
    // Reads start the stream and take what little there is, if anything.
    for (int i = 0; i < 2; ++i) {
        snd_pcm_sframes_t r = snd_pcm_readi(mic.get(), buf.data(), 4800);
        EXPECT_TRUE(r == -EAGAIN || (r >= 0 && r < 48)) << r;
    }
    // 20 ms at 48 kHz are the 960 frames expected below. The request for 4800 frames would need
    // 100 ms of board time, so getting fewer shows that the call did not wait.
    board_sleep_ms(20);
    snd_pcm_sframes_t got = snd_pcm_readi(mic.get(), buf.data(), 4800);
    EXPECT_GE(got, 960);
    EXPECT_LT(got, 4800);

    Pcm spk("playback", kPlayback, 2, 48000, 480, SND_PCM_NONBLOCK);
    ASSERT_EQ(spk.error(), 0);
    std::vector<int16_t> out(480 * 2, 0);
    snd_pcm_sframes_t r = 0;
    size_t put = 0;
    // Writes until the stream refuses. The total may exceed the buffer, since the card can play
    // frames while it is being filled.
    while ((r = snd_pcm_writei(spk.get(), out.data(), 480)) > 0)
        put += static_cast<size_t>(r);
    EXPECT_EQ(r, -EAGAIN);
    EXPECT_GE(put, spk.buffer());
    // Poll says when there is room again.
    pollfd pfd{};
    ASSERT_EQ(snd_pcm_poll_descriptors(spk.get(), &pfd, 1), 1);
    unsigned short revents = 0;
    // A return from poll() alone does not prove that there is room. ALSA has to translate the
    // descriptor's events first, so the loop repeats until that yields POLLOUT.
    for (int i = 0; i < 100 && !(revents & POLLOUT); ++i) {
        ASSERT_GE(poll(&pfd, 1, 1000), 0);
        snd_pcm_poll_descriptors_revents(spk.get(), &pfd, 1, &revents);
    }
    EXPECT_TRUE(revents & POLLOUT);
    EXPECT_GT(snd_pcm_writei(spk.get(), out.data(), 480), 0);
}

TEST(SimCards, LateReaderOverrunsLateWriterUnderruns)
{
    kt800test::SimSound sound(10.0);
    Pcm mic("hw:3,0", kCapture, 8, 48000);
    ASSERT_EQ(mic.read(960).size(), 960u * 8);
    board_sleep_ms(1000);  // the buffer holds 683 ms
    std::vector<int16_t> buf(960 * 8);
    EXPECT_EQ(snd_pcm_readi(mic.get(), buf.data(), 960), -EPIPE);
    EXPECT_EQ(snd_pcm_state(mic.get()), SND_PCM_STATE_XRUN);
    // An overrun stream stays in the XRUN state until it is prepared; the next read then starts it
    // again.
    ASSERT_EQ(snd_pcm_prepare(mic.get()), 0);
    EXPECT_EQ(snd_pcm_readi(mic.get(), buf.data(), 960), 960);

    Pcm spk("hw:4,0", kPlayback, 2, 48000);
    ASSERT_TRUE(spk.write(constant(960, 1, 1)));  // starts at once: threshold 1
    // 960 frames last 20 ms at 48 kHz, so after 40 ms the card has run out of data and the next
    // write reports the underrun.
    board_sleep_ms(40);
    auto more = constant(960, 1, 1);
    EXPECT_EQ(snd_pcm_writei(spk.get(), more.data(), 960), -EPIPE);
    EXPECT_EQ(sa::card_stats(sa::Card::Capture).xruns, 1);
    EXPECT_EQ(sa::card_stats(sa::Card::Gadget).xruns, 1);
}

TEST(SimCards, SuspendAndResume)
{
    kt800test::SimSound sound(5.0);
    Pcm mic("hw:3,0", kCapture, 8, 48000);
    ASSERT_EQ(mic.read(960).size(), 960u * 8);
    // A reader blocked in a long read is woken by the suspend.
    sa::suspend_after(sa::Card::Capture, 30);
    std::vector<int16_t> buf(48000 * 8);
    // The request covers a whole second of board time, while the suspend comes after 30 ms. The
    // call returns either the frames it already had or the error itself, depending on what was
    // there when it was woken.
    snd_pcm_sframes_t r = snd_pcm_readi(mic.get(), buf.data(), 48000);
    EXPECT_TRUE(r == -ESTRPIPE || (r > 0 && r < 48000)) << r;
    EXPECT_EQ(snd_pcm_state(mic.get()), SND_PCM_STATE_SUSPENDED);
    EXPECT_EQ(snd_pcm_readi(mic.get(), buf.data(), 960), -ESTRPIPE);
    // Resuming brings the stream straight back to RUNNING, so no prepare is needed before the next
    // read.
    EXPECT_EQ(snd_pcm_resume(mic.get()), 0);
    EXPECT_EQ(snd_pcm_state(mic.get()), SND_PCM_STATE_RUNNING);
    EXPECT_EQ(snd_pcm_readi(mic.get(), buf.data(), 960), 960);
    EXPECT_EQ(sa::card_stats(sa::Card::Capture).suspends, 1);
    // A stream opened after the suspend is not touched by it.
    sa::suspend_after(sa::Card::Gadget, 0);
    // Lets the suspend, due at once, pass before the stream is opened.
    board_sleep_ms(5);
    Pcm late("hw:4,0", kPlayback, 2, 48000);
    EXPECT_TRUE(late.write(constant(960, 0, 0)));
    EXPECT_EQ(snd_pcm_state(late.get()), SND_PCM_STATE_RUNNING);
}

TEST(SimCards, SpeakerMixesItsStreamsIntoWhatItEmits)
{
    kt800test::SimSound sound;
    std::string out = sound.root().dir() + "/speaker.wav";
    sa::room_set_speaker_out(out);
    // The sum is clipped to 16 bits: 20000 + 20000 gives 32767 and not a wrapped negative number.
    struct Row {
        int16_t a, b, mix;
    } rows[] = {{1000, 234, 1234}, {20000, 20000, 32767}, {-20000, -20000, -32768}};
    for (const auto &r : rows) {
        Pcm one("playback", kPlayback, 2, 48000);
        Pcm two("plug:playback", kPlayback, 2, 48000);
        ASSERT_TRUE(one.write(constant(4800, r.a, static_cast<int16_t>(-r.a))));
        ASSERT_TRUE(two.write(constant(4800, r.b, static_cast<int16_t>(-r.b))));
        // Draining waits until the frames are played; closing the stream straight away could drop
        // them.
        snd_pcm_drain(one.get());
        snd_pcm_drain(two.get());
    }
    // The recording has to be finished before it is read back.
    sa::finish();
    auto wav = kt800test::read_wav16(out);
    ASSERT_EQ(wav.channels, 2u);
    ASSERT_EQ(wav.rate, 48000u);
    auto left = kt800test::channel(wav.samples, 2, 0);
    auto right = kt800test::channel(wav.samples, 2, 1);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.mix);
        size_t both = 0;
        // Counts frames holding the mixed value. For the first row 1234 appears only where both
        // streams sound, since one alone gives 1000 or 234. 4800 frames would be a full overlap,
        // so the bound of 4000 allows the starts to lie about 16 ms apart.
        for (size_t i = 0; i < left.size(); ++i)
            both += left[i] == r.mix;
        // The two streams start a moment apart; the rest overlaps.
        EXPECT_GT(both, 4000u);
        EXPECT_LE(both, 4800u);
    }
    // Right is left negated, saturating.
    for (size_t i = 0; i < left.size(); ++i) {
        // Clipped frames are left out because the 16-bit range is not symmetric: the opposite of
        // 32767 may come out as -32768.
        if (left[i] != -32768 && left[i] != 32767) {
            ASSERT_EQ(right[i], -left[i]) << i;
        }
    }
}

// A recording asked for from board time zero holds the board's time since
// then, frame for frame, with what was played where it was played.
TEST(SimCards, SpeakerOutFromBoardZeroHoldsTheWholeBoardTime)
{
    kt800test::SimSound sound;
    // Makes sure that some board time has passed before the recording is asked for, so that the
    // silence in front is put to the test.
    board_sleep_ms(30);
    std::string out = sound.root().dir() + "/speaker.wav";
    const int64_t opened = sa::board_ns();
    sa::room_set_speaker_out(out, true);
    Pcm one("playback", kPlayback, 2, 48000);
    ASSERT_TRUE(one.write(constant(4800, 1000, 1000)));
    snd_pcm_drain(one.get());
    // finish() runs between two clock readings, so the length of the file must lie between them.
    // The conversion to frames is nanoseconds times 48 over a million: 30 ms give 1440 frames.
    const int64_t before = sa::board_ns();
    sa::finish();
    const int64_t after = sa::board_ns();
    auto wav = kt800test::read_wav16(out);
    auto left = kt800test::channel(wav.samples, 2, 0);
    EXPECT_GE(static_cast<int64_t>(left.size()), before * 48 / 1000000);
    EXPECT_LE(static_cast<int64_t>(left.size()), after * 48 / 1000000 + 1);
    size_t first = 0;
    while (first < left.size() && left[first] == 0)
        ++first;
    // Nothing may sound earlier in the file than the moment the recording was asked for.
    EXPECT_GE(static_cast<int64_t>(first), opened * 48 / 1000000);
    EXPECT_EQ(std::count(left.begin(), left.end(), 1000), 4800);
}

TEST(SimCards, GadgetConsumerGetsWhatTheCardPlayed)
{
    kt800test::SimSound sound(8.0);
    // The consumer may be called from another thread while the test runs, so the vectors it fills
    // are used under this lock.
    std::mutex lock;
    std::vector<int16_t> got;
    std::vector<int64_t> stamps;
    std::vector<size_t> counts;
    sa::set_gadget_consumer([&](const int16_t *frames, size_t count, unsigned channels, unsigned rate, int64_t ns) {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(channels, 2u);
        EXPECT_EQ(rate, 16000u);
        // The count is in frames, so the end of the data is count times channels samples further
        // on.
        got.insert(got.end(), frames, frames + count * channels);
        stamps.push_back(ns);
        counts.push_back(count);
    });
    EXPECT_FALSE(sa::gadget_status().open);
    std::vector<int16_t> ramp(16000 * 2);
    // Neighbouring samples differ, and the values wrap at 16 bits, so a lost, repeated or swapped
    // piece would show in the comparison.
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<int16_t>(i * 7);
    {
        Pcm pcm("hw:4,0", kPlayback, 2, 16000);
        ASSERT_EQ(pcm.error(), 0);
        auto st = sa::gadget_status();
        EXPECT_TRUE(st.open);
        // Opening and configuring do not start the card; the first write does.
        EXPECT_FALSE(st.running);
        EXPECT_EQ(st.rate, 16000u);
        ASSERT_TRUE(pcm.write(ramp));
        EXPECT_TRUE(sa::gadget_status().running);
        // Has to come before the close at the end of this block, so that the whole ramp reaches
        // the consumer.
        snd_pcm_drain(pcm.get());
    }
    EXPECT_FALSE(sa::gadget_status().open);
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(got, ramp);
    // Back to back on the card's clock: each piece starts where the last ended.
    for (size_t k = 1; k < stamps.size(); ++k) {
        double gap_frames = static_cast<double>(stamps[k] - stamps[k - 1]) * 16000 / 1e9;
        EXPECT_NEAR(gap_frames, static_cast<double>(counts[k - 1]), 1.0) << k;
    }
}
