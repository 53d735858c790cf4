// Speaker output: the main output (host audio) and the key tone on one mixing
// PCM, through a 21-step volume table and a mute.
//
// Step k plays at 2k - 42 dB (step 20: -2 dB); muted plays silence. The step
// is the settings' byLineOutVol. Init, stop and free run on the main thread
// at start-up and tear-down; the other calls come from the USB playback
// thread and the command thread and may overlap each other.
#pragma once

#include <cstdint>

extern "C" {
// Synthesises the key tone (200 ms), opens both streams (main: 960 frames
// of 48 kHz stereo; key: the whole tone), takes the step from the settings
// (above 20: 20) and starts the key-tone thread. 0, or -1 when a stream does
// not open or memory runs out (what was opened is closed again); may be
// called again after a failure.
int spkout_init();
// From now on every output is refused; the main output's stream is stopped
// (what it held is dropped) once a write under way has ended. 0.
int spkout_stop();
// Refuses output, ends the key-tone thread and closes both streams; the key
// tone stays allocated. 0.
int spkout_free();
// The mute flag as last stored.
int spkout_get_mute();
// Stores `mute` unchanged (the host's mute control). 0.
int spkout_set_mute(int mute);
// One volume-key press, louder when `up` is non-zero. A change of step is
// saved in the settings (marked modified) and mutes at step 0, unmutes at
// any other. 1 when the step changed, else 0 (nothing stored).
int spkout_ctrl_volume(int up);
// The host's step (above 20: 20). A change is saved like a key press's but
// unmutes, also at 0: the host's step 0 is quiet, not muted. 1 when the step
// changed, else 0 (nothing stored).
int spkout_set_volume(uint8_t step);
// Scales one transfer by the current gain and writes it: stream 0 (main
// output, `bytes` 3840) or 1 (key tone, 38400). `pcm` is the caller's and is
// read only during the call; waits while the speaker's buffer is full. -1
// when refused (stopped, null data, another stream or size), else the result
// of audio_dev_write.
int spkout_play_data(unsigned stream, const int16_t *pcm, int bytes);
// The main output from the USB playback thread, for host audio whose rate
// is corrected by a fraction and so does not come in whole transfers: any
// number of frames of 48 kHz stereo, scaled and written as by
// spkout_play_data(0, ...). -1 when refused (stopped, null data, no frames),
// else the result of the first write.
int spkout_play_frames(const int16_t *pcm, int frames);
// Frames of the main output written and not yet played, and in *running
// whether its stream is running (not waiting for its start threshold);
// -1 when stopped or unknown. From the USB playback thread.
long spkout_queued(int *running);
// The host's audio has ended (its stream stopped): what the main output
// holds plays out, waiting for it, and the stream stops there instead of
// running dry; the next write starts it again. From the USB playback
// thread. 0, or -1 when the output is stopped.
int spkout_end_data();
// Queues one key tone at the current step for the key-tone thread and
// returns at once; with two tones waiting, the later one takes this step
// instead. -1 when there is no key tone (never initialised), else 0.
int spkout_play_keyaudio();

// out[i] = in[i] x gain, toward zero, for `samples` samples (not frames):
// the gain stage of both streams. out may be in.
void spkout_scale(const int16_t *in, int16_t *out, int samples, double gain);
}
