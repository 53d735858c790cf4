// The simulated room and the capture card as fast as they go, as multiples of
// real time: kt800-sim runs the board at --speed 20 with the application on
// top, so these must stay well above that.
#include <alsa/asoundlib.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sim/audio/room.h"
#include "sim/audio/sim_audio.h"

namespace sa = sim::audio;
using sa::detail::kRoomBlock;

namespace {

constexpr double kBlockSeconds = static_cast<double>(kRoomBlock) / 48000;

// Room blocks as fast as they go, the speaker playing noise all the time.
void render_blocks(benchmark::State &state, sa::detail::Room &room)
{
    std::vector<int16_t> speaker(kRoomBlock * 2), out(kRoomBlock * 8);
    uint32_t seed = 1;
    for (auto &v : speaker) {
        seed = seed * 1664525 + 1013904223;
        v = static_cast<int16_t>(seed >> 20);
    }
    int64_t index = 0;
    for (auto _ : state) {
        room.render_block(index, speaker.data(), out.data());
        index += kRoomBlock;
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["x_realtime"] = benchmark::Counter(kBlockSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

// One room block of a busy room: a talker, noise, the synthetic echo of a
// speaker that plays all the time; "x_realtime" is seconds of audio rendered
// per second.
void BM_RoomBlock(benchmark::State &state)
{
    sa::detail::Room room;
    for (int t = 0; t < state.range(0); ++t)
        room.add_talker(sa::detail::make_source("speech"), 40.0 + 50.0 * t);
    room.set_noise(-60);
    render_blocks(state, room);
}
BENCHMARK(BM_RoomBlock)->Arg(0)->Arg(1)->Arg(3);

// The shoebox room as the quality runs use it: range(0) talkers with their
// image-source responses, the loudspeaker playing all the time through the
// room, diffuse babble and white noise; range(1) the RT60 in ms (0.8 s gives
// responses of 42000 taps per microphone and source).
void BM_ShoeboxBlock(benchmark::State &state)
{
    sa::detail::Room room;
    sa::detail::Shoebox box;
    box.size[0] = 8;
    box.size[1] = 6;
    box.size[2] = 3;
    box.rt60 = static_cast<double>(state.range(1)) / 1000.0;
    room.set_shoebox(box);
    for (int t = 0; t < state.range(0); ++t)
        room.add_talker(sa::detail::make_source("noise:2000"), 40.0 + 50.0 * t, 1.0 + t);
    room.set_diffuse_noise(sa::detail::NoiseKind::Babble, -50);
    room.set_noise(-70);
    room.set_speaker_clip(-6);
    render_blocks(state, room);
}
BENCHMARK(BM_ShoeboxBlock)->Args({0, 400})->Args({1, 400})->Args({2, 400})->Args({2, 800});

// 20 ms transfers from hw:3,0 through ALSA and the plugin, with the clock
// run so fast that no read waits: the cost of the capture path itself.
void BM_CaptureTransfer(benchmark::State &state)
{
    static const std::string root = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kt800-bench.XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr)
            return std::string();
        sa::install_alsa_config(tmpl);
        return tmpl;
    }();
    sa::room_reset();
    sa::room_add_talker("speech:3000:60");
    sa::room_set_noise(-60);
    sa::set_speed(1000.0);
    snd_pcm_t *pcm = nullptr;
    if (root.empty() || snd_pcm_open(&pcm, "hw:3,0", SND_PCM_STREAM_CAPTURE, 0) < 0 ||
        snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 8, 48000, 0, 340000) < 0) {
        state.SkipWithError("cannot open hw:3,0");
        return;
    }
    std::vector<int16_t> buf(960 * 8);
    for (auto _ : state) {
        snd_pcm_sframes_t r = snd_pcm_readi(pcm, buf.data(), 960);
        if (r < 0)
            snd_pcm_prepare(pcm);
        benchmark::DoNotOptimize(buf.data());
    }
    snd_pcm_close(pcm);
    state.counters["x_realtime"] = benchmark::Counter(0.02, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CaptureTransfer);

}  // namespace

BENCHMARK_MAIN();
