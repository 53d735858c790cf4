// The USB audio path end to end on kt800-sim: the host's playback to the
// simulated loudspeaker, a talker in the room to the host's recording, and
// the host's volume and mute, all driven through the --host socket.
#include <sndfile.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/ctl_board.h"
#include "tests/support/control_host.h"
#include "tests/support/sim_process.h"
#include "tests/support/tone_share.h"
#include "tests/support/usb_host_client.h"

using namespace kt800test;
using namespace std::chrono_literals;

namespace {

constexpr int RATE = 48000;
constexpr int BLOCK = 960;

struct Wav {
    int rate = 0, channels = 0;
    std::vector<int16_t> samples;
    size_t frames() const { return channels ? samples.size() / static_cast<size_t>(channels) : 0; }
};

Wav read_wav(const std::string &path)
{
    Wav w;
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr)
        return w;
    w.rate = info.samplerate;
    w.channels = info.channels;
    w.samples.resize(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    sf_readf_short(f, w.samples.data(), info.frames);
    sf_close(f);
    return w;
}

void write_wav(const std::string &path, const std::vector<int16_t> &stereo, int rate = RATE)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << path;
    sf_writef_short(f, stereo.data(), static_cast<sf_count_t>(stereo.size() / 2));
    sf_close(f);
}

// Far-end audio no two blocks of which look alike, both signs, full range.
std::vector<int16_t> far_end_pattern(int frames)
{
    std::vector<int16_t> s(static_cast<size_t>(frames) * 2);
    uint32_t x = 12345;
    for (auto &v : s) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<int16_t>(static_cast<int32_t>(x >> 16) - 32768);
    }
    return s;
}

// The speaker's gain stage: step k is 10^((2k - 42) / 20), truncated toward
// zero.
int16_t scaled(int16_t v, int step)
{
    return static_cast<int16_t>(static_cast<int>(v * std::pow(10.0, (2 * step - 42) / 20.0)));
}

// kt800-sim with the USB host on a socket in the board root, the cable in.
class UsbBoard {
public:
    // `root` is a fresh folder the board takes over (and removes); "@/x" in
    // the options names x in it.
    UsbBoard(std::string root, std::vector<std::string> extra, std::vector<std::string> app_args = {})
        : root_(std::move(root))
    {
        std::vector<std::string> args{"--root", root_, "--host", root_ + "/host.sock", "--plugged"};
        for (auto &a : extra)
            args.push_back(a.rfind("@/", 0) == 0 ? root_ + a.substr(1) : a);
        sim_ = std::make_unique<SimProcess>(args, app_args);
        host_ = std::make_unique<UsbHostClient>(root_ + "/host.sock");
        EXPECT_TRUE(host_->connected());
        // Connected: the task has mapped the driver's buffers.
        EXPECT_TRUE(wait_for([&] { return host_->status("buffers.setups") >= 1; }, 20s));
    }
    ~UsbBoard()
    {
        host_.reset();
        sim_.reset();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    std::string path(const std::string &rel) const { return root_ + rel; }
    UsbHostClient &host() { return *host_; }
    SimProcess &sim() { return *sim_; }
    void host_ok(const std::string &line) { ASSERT_EQ(host_->command(line), "ok") << line; }
    // Ends the application as its operator does, so that every file is
    // finished.
    void quit()
    {
        sim_->send("x");
        int st = sim_->wait(30s);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    }

private:
    std::string root_;
    std::unique_ptr<SimProcess> sim_;
    std::unique_ptr<UsbHostClient> host_;
};

// Where `block` of the expected audio starts in `out` at or after `from`;
// npos when it is not there sample for sample.
size_t find_block(const std::vector<int16_t> &out, size_t from, const int16_t *block)
{
    const size_t n = BLOCK * 2;
    for (size_t at = from; at + n <= out.size(); at += 2)
        if (out[at] == block[0] && std::equal(block, block + n, out.begin() + static_cast<std::ptrdiff_t>(at)))
            return at;
    return std::string::npos;
}

TEST(UsbAudio, FarEndReachesTheLoudspeakerScaledByTheVolumeStep)
{
    constexpr int STEP = 16;  // -10 dB: a gain whose products need truncating
    constexpr int BLOCKS = 50;
    const auto far = far_end_pattern(BLOCKS * BLOCK);
    std::string root = temp_root();
    write_wav(root + "/far.wav", far);
    UsbBoard b(root, {"--far-end", "@/far.wav", "--speaker-out", "@/speaker.wav", "--speed", "2"});
    b.host_ok("volume " + std::to_string(STEP));
    b.host_ok("play on 48000");
    EXPECT_TRUE(wait_for([&] { return b.host().status("played_frames") >= (BLOCKS + 10) * BLOCK; }, 30s));
    b.host_ok("play off");
    b.quit();

    Wav out = read_wav(b.path("/speaker.wav"));
    ASSERT_EQ(out.channels, 2);
    std::vector<int16_t> expect(far.size());
    std::transform(far.begin(), far.end(), expect.begin(), [](int16_t v) { return scaled(v, STEP); });
    // Every block, in order, sample for sample; an underrun may only put
    // silence between blocks.
    size_t at = 0;
    for (int k = 0; k < BLOCKS; ++k) {
        size_t found = find_block(out.samples, at, &expect[static_cast<size_t>(k) * BLOCK * 2]);
        ASSERT_NE(found, std::string::npos) << "block " << k << " of the far end not on the speaker";
        at = found + BLOCK * 2;
    }
}


// xruns of a card as the board counted them (board.log's last lines).
int board_xruns(const std::string &log, const std::string &card)
{
    size_t at = log.rfind("audio: " + card + ": ");
    if (at == std::string::npos)
        return -1;
    size_t opens = log.find(" opens, ", at);
    return opens == std::string::npos ? -1 : std::atoi(log.c_str() + opens + 8);
}

// Underruns the application met and recovered from on a card's stream: the
// write that found it run dry says so.
int app_xruns(const std::string &output, const std::string &card)
{
    int n = 0;
    for (size_t at = 0; (at = output.find("snd_pcm_writei error=", at)) != std::string::npos; ++at) {
        size_t line_end = output.find('\n', at);
        if (output.substr(at, line_end - at).find(card) != std::string::npos)
            ++n;
    }
    return n;
}

// The application ends while the host records and plays (after a play off
// and on): the tear-down stops each stream in order, and none runs dry at
// the end, so every xrun the board counts on hw:4,0 and the speaker is one
// the application met while writing (a busy machine may make those). The
// play off itself is UacHostClock.PlayOffAndTearDownCountNoXrun's, on a
// board clock that waits.
TEST(UsbAudio, TheEndStopsTheStreamsInOrder)
{
    std::string root = temp_root();
    UsbBoard b(root, {"--far-end", "tone:440:8000"});
    b.host_ok("capture on 48000");
    b.host_ok("play on 48000");
    auto recorded_by = [&](long long frames) {
        return wait_for([&] { return b.host().status("recorded_frames") >= frames; }, 30s);
    };
    ASSERT_TRUE(recorded_by(RATE));
    b.host_ok("play off");
    ASSERT_TRUE(recorded_by(2 * RATE));
    b.host_ok("play on 48000");
    ASSERT_TRUE(recorded_by(3 * RATE));
    b.quit();
    const std::string log = b.sim().board_log();
    const std::string &out = b.sim().output();
    EXPECT_EQ(board_xruns(log, "hw:4,0"), app_xruns(out, "hw:4-0")) << log;
    EXPECT_EQ(board_xruns(log, "playback"), app_xruns(out, "hw:1-0")) << log;
}

// The host's volume and mute while it plays: step 20, then muted (zeros of
// full size, the stream running on), then step 5, which the host's volume
// sets unmuted. The settings keep the step the host set.
TEST(UsbAudio, TheSpeakerFollowsTheHostsVolumeAndMute)
{
    constexpr int BLOCKS = 150;
    const auto far = far_end_pattern(BLOCKS * BLOCK);
    std::string root = temp_root();
    write_wav(root + "/far.wav", far);
    UsbBoard b(root, {"--far-end", "@/far.wav", "--speaker-out", "@/speaker.wav", "--speed", "2"});
    auto played_blocks = [&] { return b.host().status("played_frames") / BLOCK; };
    b.host_ok("volume 20");
    b.host_ok("play on 48000");
    ASSERT_TRUE(wait_for([&] { return played_blocks() >= 30; }, 30s));
    b.host_ok("mute 1");
    long long muted_at = played_blocks();
    ASSERT_TRUE(wait_for([&] { return played_blocks() >= muted_at + 30; }, 30s));
    b.host_ok("volume 5");
    long long unmuted_at = played_blocks();
    ASSERT_TRUE(wait_for([&] { return played_blocks() >= unmuted_at + 30; }, 30s));
    b.host_ok("play off");
    b.quit();

    Wav out = read_wav(b.path("/speaker.wav"));
    ASSERT_EQ(out.channels, 2);
    auto expect = [&](int k, int step) {
        std::vector<int16_t> e(BLOCK * 2);
        for (size_t i = 0; i < e.size(); ++i)
            e[i] = scaled(far[static_cast<size_t>(k) * BLOCK * 2 + i], step);
        return e;
    };
    // Blocks at step 20 come first, then those at step 5, and between the
    // two the speaker plays silence for at least the muted blocks but two
    // (the mute may land inside a block's journey to the speaker).
    size_t at = 0, last20 = 0;
    int k = 0, loud = 0, soft = 0;
    for (; k < BLOCKS; ++k) {
        size_t found = find_block(out.samples, at, expect(k, 20).data());
        if (found == std::string::npos)
            break;
        at = last20 = found + BLOCK * 2;
        ++loud;
    }
    size_t first5 = std::string::npos;
    for (; k < BLOCKS; ++k) {
        size_t found = find_block(out.samples, at, expect(k, 5).data());
        if (found == std::string::npos)
            continue;
        if (first5 == std::string::npos)
            first5 = found;
        at = found + BLOCK * 2;
        ++soft;
    }
    EXPECT_GE(loud, 25);
    EXPECT_GE(soft, 25);
    ASSERT_NE(first5, std::string::npos);
    EXPECT_TRUE(std::all_of(out.samples.begin() + static_cast<std::ptrdiff_t>(last20),
                            out.samples.begin() + static_cast<std::ptrdiff_t>(first5),
                            [](int16_t v) { return v == 0; }));
    EXPECT_GE(static_cast<long long>(first5 - last20), (unmuted_at - muted_at - 2) * BLOCK * 2);
    EXPECT_NE(read_file(b.path("/app/ConfAudio.json")).find("\"byLineOutVol\": 5"), std::string::npos);
}

// The share of the left channel's power at `freq` from frame `from` on.
double tone_share(const Wav &w, size_t from, double freq)
{
    return kt800test::tone_share(w.samples, w.channels, w.rate, from, freq);
}

TEST(UsbAudio, ATalkerReachesTheHostsRecordingThroughTheAlgorithm)
{
    UsbBoard b(temp_root(), {"--talker", "tone:1000:8000:90", "--record", "@/record.wav", "--speed", "2"});
    b.host_ok("capture on 48000");
    ASSERT_TRUE(wait_for([&] { return b.host().status("recorded_frames") >= 2 * RATE; }, 30s));
    b.host_ok("capture off");
    b.quit();

    Wav rec = read_wav(b.path("/record.wav"));
    ASSERT_EQ(rec.rate, RATE);
    ASSERT_EQ(rec.channels, 2);
    ASSERT_GE(rec.frames(), static_cast<size_t>(2 * RATE));
    // The processed voice is mono, widened to both channels.
    for (size_t i = 0; i < rec.frames(); ++i)
        ASSERT_EQ(rec.samples[2 * i], rec.samples[2 * i + 1]) << "frame " << i;
    // Past the algorithm's settling, the talker's tone is what the host hears.
    double rms = 0;
    for (size_t i = RATE; i < rec.frames(); ++i)
        rms += static_cast<double>(rec.samples[2 * i]) * rec.samples[2 * i];
    rms = std::sqrt(rms / static_cast<double>(rec.frames() - RATE));
    double share = tone_share(rec, RATE, 1000.0);
    printf("recording: RMS %.0f, %.3f of it at 1 kHz\n", rms, share);
    EXPECT_GT(rms, 300.0);
    EXPECT_GT(share, 0.8);
}

// The gadget's card comes up 2 s after power-on, after the host started
// capturing: the device keeps trying to open it while the host's stream is
// on, and the host then records the talker without restarting its stream.
TEST(UsbAudio, ACaptureThatStartedBeforeTheCardCameUpIsServedOnceItIsThere)
{
    UsbBoard b(temp_root(), {"--card-late", "4:2000", "--talker", "tone:1000:8000:90", "--record",
                             "@/record.wav"});
    b.host_ok("capture on 48000");
    ASSERT_TRUE(wait_for([&] { return b.host().status("recorded_frames") >= 2 * RATE; }, 30s))
        << b.sim().output();
    b.host_ok("capture off");
    b.quit();

    Wav rec = read_wav(b.path("/record.wav"));
    ASSERT_EQ(rec.rate, RATE);
    ASSERT_GE(rec.frames(), static_cast<size_t>(2 * RATE));
    // Past the algorithm's settling, the talker's tone is what the host hears.
    EXPECT_GT(tone_share(rec, RATE, 1000.0), 0.8);
}

// Nothing goes to the gadget's card before the host captures or after it
// stopped, and the microphone thread never waits for it: the application
// ends at once when told to. The direction reports on the serial line count
// the microphone thread's passes: one report in twelve blocks, each of which
// was handed to the USB task while the host was connected.
TEST(UsbAudio, WithoutTheHostCapturingNothingIsWrittenAndNothingBlocks)
{
    constexpr size_t REPORT = 22;
    UsbBoard b(temp_root(), {"--talker", "tone:1000:8000:90", "--speed", "2", "--uart", "@/uart"});
    SerialHost line(b.path("/uart"));
    // True once `n` more reports came: 12 n more blocks handed over.
    auto blocks_handed = [&](size_t n) { return line.recv(n * REPORT, 30s).size() == n * REPORT; };
    ASSERT_TRUE(blocks_handed(5));
    EXPECT_EQ(b.host().status("recorded_frames"), 0);
    EXPECT_EQ(b.host().status("stray_frames"), 0);
    EXPECT_EQ(b.sim().output().find("hw:4,0"), std::string::npos);

    b.host_ok("capture on 48000");
    ASSERT_TRUE(wait_for([&] { return b.host().status("recorded_frames") >= RATE / 2; }, 30s));
    b.host_ok("capture off");
    // What the card held when the stream-off reached the device may still
    // arrive; then nothing more, over the next 120 blocks.
    long long stray = -1;
    for (int window = 0; window < 20 && b.host().status("stray_frames") != stray; ++window) {
        stray = b.host().status("stray_frames");
        ASSERT_TRUE(blocks_handed(5));
    }
    printf("after the stream-off: %lld stray frames\n", stray);
    long long recorded = b.host().status("recorded_frames");
    ASSERT_TRUE(blocks_handed(10));
    EXPECT_EQ(b.host().status("recorded_frames"), recorded);
    EXPECT_EQ(b.host().status("stray_frames"), stray);
    auto t0 = std::chrono::steady_clock::now();
    b.quit();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

// The host's rates other than the board's own 48 kHz: each stream is
// converted on the board, so pitch and pace hold at every rate.
class UsbAudioRate : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(HostRates, UsbAudioRate, ::testing::Values(8000, 16000, 32000, 44100, 48000));

// A talker's tone reaches a host capturing at the rate at its pitch, and the
// host receives the rate's frames per second of the board's clock.
TEST_P(UsbAudioRate, TheTalkerReachesTheHostsRecordingAtPitchAndPace)
{
    const int rate = GetParam();
    UsbBoard b(temp_root(), {"--talker", "tone:1000:8000:90", "--record", "@/record.wav"});
    b.host_ok("capture on " + std::to_string(rate));
    ASSERT_TRUE(wait_for([&] { return b.host().status("recorded_frames") >= rate; }, 30s));
    const std::vector<std::string> keys{"recorded_frames", "board_ms"};
    auto first = b.host().status_of(keys);
    ASSERT_TRUE(wait_for([&] { return b.host().status("board_ms") >= first[1] + 3000; }, 30s));
    auto last = b.host().status_of(keys);
    b.host_ok("capture off");
    b.quit();

    double pace = static_cast<double>(last[0] - first[0]) * 1000.0 / static_cast<double>(last[1] - first[1]);
    Wav rec = read_wav(b.path("/record.wav"));
    ASSERT_EQ(rec.rate, rate);
    ASSERT_EQ(rec.channels, 2);
    // Past the algorithm's settling, the talker's tone is what the host hears.
    double share = tone_share(rec, static_cast<size_t>(rate), 1000.0);
    printf("%d Hz: %.0f frames per board second, %.3f of the recording at 1 kHz\n", rate, pace, share);
    EXPECT_NEAR(pace, rate, rate * 0.05);
    EXPECT_GT(share, 0.8);
}

// A far-end tone the host plays at the rate comes out of the loudspeaker at
// its pitch, 48 kHz frames for as long as the host played: from a WAV file at
// the rate, and generated (at 48 kHz, converted by the host).
TEST_P(UsbAudioRate, AFarEndToneReachesTheLoudspeakerAtPitch)
{
    const int rate = GetParam();
    constexpr double HZ = 1000.0;
    for (const std::string far_end : {"@/far.wav", "tone:1000:8000"}) {
        SCOPED_TRACE(far_end);
        std::string root = temp_root();
        std::vector<int16_t> far(static_cast<size_t>(rate) * 5 * 2);
        for (size_t i = 0; i < far.size() / 2; ++i)
            far[2 * i] = far[2 * i + 1] =
                static_cast<int16_t>(8000.0 * std::sin(2 * M_PI * HZ * static_cast<double>(i) / rate));
        write_wav(root + "/far.wav", far, rate);
        UsbBoard b(root, {"--far-end", far_end, "--speaker-out", "@/speaker.wav", "--speed", "2"});
        b.host_ok("play on " + std::to_string(rate));
        EXPECT_TRUE(wait_for([&] { return b.host().status("played_frames") >= 3 * rate; }, 30s));
        b.host_ok("play off");
        const long long played = b.host().status("played_frames");
        b.quit();

        Wav out = read_wav(b.path("/speaker.wav"));
        ASSERT_EQ(out.rate, RATE);
        ASSERT_EQ(out.channels, 2);
        size_t begin = 0, end = 0, sounding = 0;
        for (size_t i = 0; i < out.frames(); ++i)
            if (out.samples[2 * i] != 0) {
                if (sounding++ == 0)
                    begin = i;
                end = i + 1;
            }
        ASSERT_GT(sounding, 0u);
        Wav tone{out.rate, 2, {out.samples.begin() + static_cast<std::ptrdiff_t>(2 * begin),
                               out.samples.begin() + static_cast<std::ptrdiff_t>(2 * end)}};
        // At pitch in 100 ms pieces: on a busy machine a late buffer may cost
        // the tone its phase once or twice, which would cancel part of it
        // over the whole recording but changes no piece's pitch. The median
        // piece must hold the tone.
        std::vector<double> shares;
        for (size_t at = 0; at + RATE / 10 <= tone.frames(); at += RATE / 10) {
            Wav piece{tone.rate, 2, {tone.samples.begin() + static_cast<std::ptrdiff_t>(2 * at),
                                     tone.samples.begin() + static_cast<std::ptrdiff_t>(2 * (at + RATE / 10))}};
            shares.push_back(tone_share(piece, 0, HZ));
        }
        ASSERT_FALSE(shares.empty());
        std::nth_element(shares.begin(), shares.begin() + static_cast<std::ptrdiff_t>(shares.size() / 2),
                         shares.end());
        const double share = shares[shares.size() / 2];
        double length = static_cast<double>(sounding) / (static_cast<double>(played) * RATE / rate);
        printf("%d Hz, %s: %lld frames played, %zu sounding on the speaker (%.3f of them), %.3f at 1 kHz\n",
               rate, far_end.c_str(), played, sounding, length, share);
        EXPECT_GT(share, 0.9);
        // What was still queued when the host stopped may be lost: up to the
        // driver's four buffers and a block.
        EXPECT_GT(length, 0.9);
        EXPECT_LT(length, 1.02);
    }
}

}  // namespace
