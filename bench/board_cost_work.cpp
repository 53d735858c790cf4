// A fixed number of 20 ms transfers of one part of the device's work, for
// an instruction counter to run (bench/board-cost runs it under callgrind
// twice, with two counts, and takes the difference, so that start-up and
// set-up cancel out):
//   board_cost_work app N    the application's own work on N transfers:
//                            the capture split, the widening to stereo for
//                            the host, the speaker's gain
//   board_cost_work algo N   N process calls of the algorithm library on a
//                            talker with noise, under the built tree's
//                            configuration file or the one given:
//   board_cost_work algo N CFG
//   board_cost_work algo N CFG INPUT.wav [SKIP_S]
//                            the same on a recording of the library's input
//                            as its recorder writes it (debug.record_dir: 48
//                            kHz, 16 bits, 2 references, 4 microphones and
//                            the auxiliary channel), from SKIP_S seconds in,
//                            over again from there when N blocks outlast it
// It prints the heap in use after set-up (the algorithm's state).
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "algo/qvaudio.h"
#include "audio/audio_dev_io.h"
#include "audio/spkout.h"
#include "audio/tsk_micin.h"
#include "tests/support/plane_wave.h"

namespace {

constexpr int FRAMES = 960;
constexpr int CAPTURE_CHANNELS = 8;
constexpr int RING = 25;  // blocks of sound cycled through

double g_angle_sum = 0;  // printed, so that the reports count

int angle_out(const double *values)
{
    g_angle_sum += values[0];
    return 0;
}

// In the arena and in blocks of their own (glibc maps large ones apart).
size_t heap_in_use()
{
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

int run_app(long n)
{
    std::vector<int16_t> capture(FRAMES * CAPTURE_CHANNELS);
    for (size_t i = 0; i < capture.size(); ++i)
        capture[i] = static_cast<int16_t>(i * 31);
    // The working block as the microphone task lays it out.
    std::vector<int16_t> block(16 * FRAMES), stereo(2 * FRAMES), speaker_in(2 * FRAMES),
        speaker_out(2 * FRAMES);
    for (size_t i = 0; i < speaker_in.size(); ++i)
        speaker_in[i] = static_cast<int16_t>(i * 17 - 16000);
    AudioData areas{};
    areas.pRef = block.data();
    areas.pMic = areas.pRef + 2 * FRAMES;
    areas.pAux = areas.pMic + 4 * FRAMES;
    printf("heap in use after set-up: %zu bytes\n", heap_in_use());
    for (long k = 0; k < n; ++k) {
        tskmicin_split_transfer(capture.data(), FRAMES, &areas);
        conver_1ch_to_2ch(areas.pMic, stereo.data(), FRAMES);
        spkout_scale(speaker_in.data(), speaker_out.data(), static_cast<int>(speaker_in.size()), 0.6309573);
        capture[static_cast<size_t>(k) % capture.size()] ^= stereo[0] ^ speaker_out[1];
    }
    printf("last samples: %d %d\n", stereo[0], speaker_out[1]);
    return 0;
}

// Little-endian 16 and 32-bit fields of a WAV header.
uint32_t le32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The blocks of a recording of the library's input, as its areas (references,
// microphones, auxiliary), from `skip_s` on; empty (and a line) for a file
// that is not such a recording. A data chunk whose size was never written
// (a recording cut short) runs to the end of the file.
std::vector<int16_t> read_recording(const char *path, double skip_s)
{
    constexpr size_t kChannels = 7;
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        perror(path);
        return {};
    }
    std::vector<unsigned char> bytes;
    unsigned char buf[65536];
    for (size_t got; (got = fread(buf, 1, sizeof buf, f)) > 0;)
        bytes.insert(bytes.end(), buf, buf + got);
    fclose(f);
    size_t data = 0, data_len = 0;
    bool format_ok = false;
    for (size_t at = 12; bytes.size() >= 12 && at + 8 <= bytes.size();) {
        const uint32_t len = le32(&bytes[at + 4]);
        if (memcmp(&bytes[at], "fmt ", 4) == 0 && at + 24 <= bytes.size())
            format_ok = le16(&bytes[at + 8]) == 1 && le16(&bytes[at + 10]) == kChannels &&
                        le32(&bytes[at + 12]) == 48000 && le16(&bytes[at + 22]) == 16;
        if (memcmp(&bytes[at], "data", 4) == 0) {
            data = at + 8;
            data_len = len == 0 || len > bytes.size() - data ? bytes.size() - data : len;
            break;
        }
        at += 8 + static_cast<size_t>(len) + (len & 1);
    }
    if (bytes.size() < 12 || memcmp(bytes.data(), "RIFF", 4) != 0 || !format_ok || data == 0) {
        fprintf(stderr, "board_cost_work: %s is no 48 kHz 16-bit recording of 7 channels\n", path);
        return {};
    }
    const size_t frame_bytes = 2 * kChannels, block_bytes = FRAMES * frame_bytes;
    const size_t first = static_cast<size_t>(skip_s * 48000 / FRAMES) * block_bytes;
    std::vector<int16_t> blocks;
    for (size_t at = data + first; at + block_bytes <= data + data_len; at += block_bytes) {
        const size_t base = blocks.size();
        blocks.resize(base + kt800test::kAreaSamples);
        int16_t *ref = blocks.data() + base, *mic = ref + 2 * FRAMES, *aux = mic + 4 * FRAMES;
        for (size_t n = 0; n < FRAMES; ++n) {
            const unsigned char *fr = &bytes[at + n * frame_bytes];
            for (size_t c = 0; c < kChannels; ++c) {
                const auto v = static_cast<int16_t>(le16(fr + 2 * c));
                if (c < 2)
                    ref[2 * n + c] = v;
                else if (c < 6)
                    mic[4 * n + c - 2] = v;
                else
                    aux[n] = v;
            }
        }
    }
    if (blocks.empty())
        fprintf(stderr, "board_cost_work: %s holds no block after %.1f s\n", path, skip_s);
    return blocks;
}

std::vector<int16_t> synthetic_blocks()
{
    kt800test::PlaneWaves field;
    field.add_source(65.0, 1000.0, 1);
    field.set_noise(30.0, 2);
    std::vector<int16_t> blocks(static_cast<size_t>(RING) * kt800test::kAreaSamples);
    for (int b = 0; b < RING; ++b)
        field.next_area(blocks.data() + b * kt800test::kAreaSamples);
    return blocks;
}

int run_algo(long n, const char *cfg, const std::vector<int16_t> &blocks)
{
    if (blocks.empty())
        return 1;
    const size_t count = blocks.size() / kt800test::kAreaSamples;
    std::vector<int16_t> area(kt800test::kAreaSamples);
    const size_t before = heap_in_use();
    if (qvaudio_algor_init(cfg, 2, 4) != 0) {
        fprintf(stderr, "board_cost_work: the algorithm's init failed\n");
        return 1;
    }
    qvaudio_algor_register_angle_out(angle_out);
    AecParam param{0, 5, 3, 32, 35, 40, 3};
    qvaudio_algo_set_aec_param(0, &param);
    qvaudio_algor_start();
    printf("algorithm state on the heap: %zu bytes\n", heap_in_use() - before);
    for (long k = 0; k < n; ++k) {
        memcpy(area.data(), blocks.data() + (static_cast<size_t>(k) % count) * kt800test::kAreaSamples,
               kt800test::kAreaBytes);
        qvaudio_algor_process(area.data(), area.data(), kt800test::kAreaBytes);
    }
    qvaudio_algor_free();
    printf("sum of the reported angles: %.0f\n", g_angle_sum);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const bool algo = argc >= 3 && strcmp(argv[1], "algo") == 0;
    if ((argc != 3 && !(algo && argc <= 6)) || (strcmp(argv[1], "app") != 0 && !algo) || atol(argv[2]) < 0) {
        fprintf(stderr, "usage: board_cost_work app TRANSFERS | algo TRANSFERS [CFG [INPUT.wav [SKIP_S]]]\n");
        return 2;
    }
    const long n = atol(argv[2]);
    if (!algo)
        return run_app(n);
    return run_algo(n, argc >= 4 ? argv[3] : KT800_ALGO_CFG,
                    argc >= 5 ? read_recording(argv[4], argc == 6 ? atof(argv[5]) : 0.0) : synthetic_blocks());
}
