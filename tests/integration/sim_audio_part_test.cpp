// kt800-sim's audio options: the board's sound set up before the application
// runs, and refused when an option makes no sense.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <cmath>
#include <thread>

#include <sndfile.h>
#include <cstdio>

#include "tests/support/board_root.h"
#include "tests/support/sim_process.h"
#include "tests/unit/sim/pcm_helpers.h"

using namespace std::chrono_literals;

namespace {

int exit_code(int status) { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Counts the frames of a components file being written (4 float channels)
// that carry a microphone signal, reading its data chunk as it grows.
class RenderedFrames {
public:
    explicit RenderedFrames(const std::string &path) : path_(path) {}
    size_t count()
    {
        std::ifstream in(path_, std::ios::binary);
        if (!in)
            return count_;
        if (at_ == 0) {
            char head[4096];
            in.read(head, sizeof head);
            const std::string text(head, static_cast<size_t>(in.gcount()));
            const auto data = text.find("data");
            if (data == std::string::npos)
                return 0;
            at_ = data + 8;
            in.clear();
        }
        in.seekg(static_cast<std::streamoff>(at_));
        float frame[4];
        while (in.read(reinterpret_cast<char *>(frame), sizeof frame)) {
            count_ += frame[3] != 0.0f;
            at_ += sizeof frame;
        }
        return count_;
    }

private:
    std::string path_;
    size_t at_ = 0;
    size_t count_ = 0;
};

}  // namespace

TEST(SimAudioPart, SetsUpTheCardsAndTheRoomBeforeTheApplication)
{
    kt800test::BoardRoot out;
    std::string speaker = out.dir() + "/speaker.wav";
    kt800test::SimProcess sim({"--speed", "20", "--talker", "tone:1000:90", "--talker", "speech:60", "--noise",
                               "-60", "--line-in", "dc:5", "--card-late", "3:100", "--overrun-every", "3:100",
                               "--suspend", "playback:500", "--speaker-out", speaker});
    sim.send("x");
    EXPECT_EQ(exit_code(sim.wait(60s)), 0);
    std::string conf = kt800test::read_file(sim.root() + "/etc/asound.conf");
    EXPECT_NE(conf.find("libasound_module_pcm_kt800sim.so"), std::string::npos);
    EXPECT_NE(conf.find("pcm.playback"), std::string::npos);
    EXPECT_NE(sim.board_log().find("audio: clock x20, 2 talker(s)"), std::string::npos) << sim.board_log();
    auto wav = kt800test::read_wav16(speaker);
    EXPECT_EQ(wav.channels, 2u);
    EXPECT_EQ(wav.rate, 48000u);
}

TEST(SimAudioPart, RefusesOptionsThatMakeNoSense)
{
    const std::vector<std::vector<std::string>> rows = {
        {"--card-absent", "9"},        {"--card-late", "3"},           {"--card-late", "3:-5"},
        {"--overrun-every", "4:10"},   {"--underrun-every", "3:10"},  {"--overrun-once", "3:0"},
        {"--talker", "tone:1000"},     {"--talker", "nosuch.wav:90"}, {"--noise", "6"},
        {"--rir", "/no/such/rir.wav"}, {"--speed", "0"},              {"--speed", "fast"},
    };
    for (const auto &args : rows) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        kt800test::SimProcess sim(args);
        sim.close_stdin();
        int code = exit_code(sim.wait(60s));
        EXPECT_NE(code, 0);
        EXPECT_NE(code, -1);
    }
}

namespace {

// kt800-sim with `args` and its standard input closed: exit status and what
// it wrote to standard error, as one string.
std::pair<int, std::string> sim_refusal(const std::vector<std::string> &args, const std::string &root)
{
    std::string cmd = std::string(KT800_SIM_BIN) + " --root " + root;
    for (const auto &a : args)
        cmd += " '" + a + "'";
    return kt800test::run_stderr(cmd);
}

}  // namespace

TEST(SimAudioPart, RefusesRecordingsAndRoomsWithOneLine)
{
    kt800test::BoardRoot out;
    const std::string dir = out.dir();
    kt800test::write_wav(dir + "/cd.wav", 4, 44100, std::vector<float>(400, 0.1f));
    kt800test::write_wav(dir + "/three.wav", 3, 48000, std::vector<float>(300, 0.1f));
    kt800test::write_wav(dir + "/four.wav", 4, 48000, std::vector<float>(400, 0.1f));
    kt800test::write_file(dir + "/text.wav", "not a sound file\n");
    struct Row {
        std::vector<std::string> args;
        std::string says;
    } rows[] = {
        {{"--mic-in", dir + "/none.wav"}, "missing or unreadable"},
        {{"--mic-in", dir + "/text.wav"}, "text.wav"},
        {{"--mic-in", dir + "/cd.wav"}, "resample"},
        {{"--mic-in", dir + "/three.wav"}, "1 channel or 4"},
        {{"--mic-in", dir + "/four.wav:loud"}, "'loud' is not a number"},
        {{"--mic-in", dir + "/four.wav:6dB:loop"}, "'6dB' is not a number"},
        {{"--room", "-6x5x3"}, "positive"},
        {{"--room", "6x5"}, "WxDxH"},
        {{"--room", "40x30x12:rt60=0.2"}, "cannot have an RT60 of 0.2 s"},
        {{"--room", "6x5x3:rt60=5"}, "0.1 to 2 s"},
        {{"--room", "6x5x3:at=7,1,1"}, "outside the room"},
        {{"--room", "6x5x3", "--talker", "speech:0:3.5m"}, "outside the room"},
        {{"--room", "6x5x3", "--talker", "speech:60:9m"}, "0.5 to 4 m"},
        {{"--talker", "speech:60:2m"}, "needs a room"},
        {{"--talker", "speech:60:height=0.4"}, "needs a room"},
        {{"--room", "6x5x3", "--talker", "speech:60:1m:height=2.5"}, "outside the room"},
        {{"--walker", "5"}, "START:SECONDS"},
        {{"--room", "6x3x3", "--walker", "1:4:2.5m"}, "outside the room"},
        {{"--room", "6x5x3", "--rir", "none"}, "choose one"},
        {{"--echo-change", "3"}, "needs a room"},
        {{"--diffuse-noise", "hum:-40"}, "fan:DB or babble:DB"},
        {{"--speaker-clip", "3"}, "at most 0"},
        {{"--components", "/no/such/dir/parts.wav"}, "parts.wav"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.args[0] + " " + r.args[1]);
        kt800test::BoardRoot root;
        auto [code, err] = sim_refusal(r.args, root.dir());
        EXPECT_NE(code, 0);
        EXPECT_NE(err.find(r.says), std::string::npos) << err;
        // One line says why (the board's own lines frame it).
        size_t why = 0;
        for (size_t at = err.find("audio: "); at != std::string::npos; at = err.find("audio: ", at + 1))
            ++why;
        EXPECT_EQ(why, 1u) << err;
    }
}

TEST(SimAudioPart, ShoeboxRoomWritesTheComponentsAtMicrophoneZero)
{
    kt800test::BoardRoot out;
    std::string parts = out.dir() + "/parts.wav";
    kt800test::SimProcess sim({"--speed", "10", "--room", "6x5x3:rt60=0.4", "--talker", "speech:3000:60:2m",
                               "--diffuse-noise", "fan:-50", "--speaker-clip", "-6", "--echo-change", "2",
                               "--walker", "0.5:2", "--talker", "speech:2000:120:1m:height=0.4",
                               "--components", parts});
    ASSERT_TRUE(sim.wait_output("tskmicin_init", 60s)) << sim.output();
    // A second of frames rendered: the application captured them (frames
    // nobody captured are written as silence, so that frame n stays sample n).
    RenderedFrames frames_of(parts);
    bool rendered = false;
    for (int i = 0; i < 1200 && !rendered; ++i) {
        rendered = frames_of.count() > 48000;
        if (!rendered)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(rendered) << sim.output();
    sim.send("x");
    EXPECT_EQ(exit_code(sim.wait(30s)), 0);
    SF_INFO info{};
    SNDFILE *f = sf_open(parts.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.channels, 4);
    EXPECT_EQ(info.samplerate, 48000);
    std::vector<float> v(static_cast<size_t>(info.frames) * 4);
    sf_readf_float(f, v.data(), info.frames);
    sf_close(f);
    ASSERT_GT(info.frames, 48000);
    // Frames nobody captured are silence: those before capture began (how
    // many depends on how fast the machine started the application) and any
    // the application missed on a busy machine. The levels are taken over
    // the rendered frames, which always carry the noise.
    double near = 0, noise = 0, worst = 0, frames = 0;
    for (size_t i = 0; i < v.size(); i += 4) {
        worst = std::max(worst, std::fabs(static_cast<double>(v[i]) + v[i + 1] + v[i + 2] - v[i + 3]));
        if (v[i + 3] == 0.0f)
            continue;
        near += static_cast<double>(v[i]) * v[i];
        noise += static_cast<double>(v[i + 2]) * v[i + 2];
        frames += 1;
    }
    ASSERT_GT(frames, 48000) << "less than a second rendered";
    // Speech at 3000 RMS 2 m away with the room's reverberation on top; the
    // noise as asked.
    EXPECT_GT(20 * std::log10(std::sqrt(near / frames)), -30.0);
    EXPECT_NEAR(20 * std::log10(std::sqrt(noise / frames)), -50.0, 3.0);
    EXPECT_LT(worst, 1e-4);
}
