// USB audio gadget task: host capture (voice to the host) and host playback
// (host audio to the speaker), with the driver's controls and events.
#pragma once

#include <cstdint>

// The task operations run on the main thread, from the task-module table.
extern "C" {
// Unbinds and binds the USB gadget, fills the host-capture PCM's record
// (hw:4,0, opened only while the host captures) and opens the HID gadget. 0.
int tskuac_init();
// Starts the host-capture thread (the driver's capture events, opening and
// closing the PCM) and the host-playback thread (host audio to the speaker,
// controls, connect and disconnect). 0, also when a thread cannot be
// created.
int tskuac_start();
// Asks both threads to end; they do within about a second. 0.
int tskuac_stop();
// Ends and joins both threads, takes the HID descriptor back from the dock
// (waiting until its thread lets go), closes the HID gadget and the PCM. 0.
int tskuac_free();

// One processed block for the host, from the microphone thread: 3840 bytes,
// 960 frames of 48 kHz 16-bit stereo, converted to the host's capture rate
// when that is another. `pcm` is the caller's and is read only during the
// call; waits while the PCM's buffer is full. -1, and the block dropped,
// when the task is stopped, the PCM is closed or being reopened, or the size
// is wrong; else audio_dev_write's result.
int tskuac_put_data(const int16_t *pcm, unsigned bytes);
}
