// Interface of the audio-algorithm library libquelvox_audio.so: echo
// cancellation, noise reduction, beam and direction finding over the
// microphone array.
#pragma once

#include <cstdint>

// Parameters of echo cancellation and noise reduction. The library keeps the
// address it was given and may read the fields again at any time, from any
// thread: each field is an aligned 32-bit word written whole.
struct AecParam {
    int32_t nAecDelay;
    int32_t nNROnVoice;
    int32_t nNROffVoice;
    int32_t nTalkThreshold;
    int32_t nDoaGain;
    int32_t nAecGain;
    int32_t nFixed;
};
static_assert(sizeof(AecParam) == 28);

// Direction results, once per processed block on the processing thread:
// values[0..3] angles in degrees (0-180, strongest source first; 360.0 in an
// unused slot), values[4..7] their levels (coherence 0.0-1.0; 0.0 unused).
typedef int (*QvAngleOut)(const double *values);

extern "C" {
int qvaudio_algor_init(const char *cfg_path, int ref_channels, int mic_channels);
int qvaudio_algor_register_angle_out(QvAngleOut callback);
int qvaudio_algo_set_aec_param(int id, const AecParam *param);
int qvaudio_algor_start(void);
// in: reference area (ref_channels interleaved), microphone area
// (mic_channels interleaved) and auxiliary area, back to back; bytes is their
// total length. out receives the processed mono block at its start.
int qvaudio_algor_process(const int16_t *in, int16_t *out, int bytes);
int qvaudio_algor_free(void);
}
