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
// It prints the heap in use after set-up (the algorithm's state).
#include <malloc.h>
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

size_t heap_in_use() { return mallinfo2().uordblks; }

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

int run_algo(long n, const char *cfg)
{
    kt800test::PlaneWaves field;
    field.add_source(65.0, 1000.0, 1);
    field.set_noise(30.0, 2);
    std::vector<int16_t> blocks(static_cast<size_t>(RING) * kt800test::kAreaSamples);
    for (int b = 0; b < RING; ++b)
        field.next_area(blocks.data() + b * kt800test::kAreaSamples);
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
        memcpy(area.data(), blocks.data() + (k % RING) * kt800test::kAreaSamples, kt800test::kAreaBytes);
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
    if ((argc != 3 && !(algo && argc == 4)) || (strcmp(argv[1], "app") != 0 && !algo) || atol(argv[2]) < 0) {
        fprintf(stderr, "usage: board_cost_work app TRANSFERS | algo TRANSFERS [CFG]\n");
        return 2;
    }
    const long n = atol(argv[2]);
    return strcmp(argv[1], "app") == 0 ? run_app(n) : run_algo(n, argc == 4 ? argv[3] : KT800_ALGO_CFG);
}
