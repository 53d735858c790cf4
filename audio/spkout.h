// Speaker output: the main output (host audio) and the key tone on one mixing
// PCM, through a 21-step volume table and a mute.
#pragma once

#include <cstdint>

extern "C" {
int spkout_init();
int spkout_stop();
int spkout_free();
int spkout_get_mute();
int spkout_set_mute(int mute);
int spkout_ctrl_volume(int up);
int spkout_set_volume(uint8_t step);
int spkout_play_data(unsigned stream, const int16_t *pcm, int bytes);
int spkout_play_keyaudio();

// out[i] = in[i] x gain, toward zero: the gain stage of both streams.
void spkout_scale(const int16_t *in, int16_t *out, int samples, double gain);
}
