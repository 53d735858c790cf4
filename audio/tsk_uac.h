// USB audio gadget task: host capture (voice to the host) and host playback
// (host audio to the speaker), with the driver's controls and events.
#pragma once

#include <cstdint>

extern "C" {
int tskuac_init();
int tskuac_start();
int tskuac_stop();
int tskuac_free();

int tskuac_put_data(const int16_t *pcm, unsigned bytes);
}
