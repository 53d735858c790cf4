/* Interface of the audio-algorithm library libquelvox_audio.so: echo
 * cancellation, noise reduction, beam and direction finding over the
 * microphone array. C and C++ alike.
 *
 * One engine per process. Its calls, their threads and what they return:
 *
 *   init, free              the application's set-up and tear-down thread
 *                           (any thread, one call at a time with each other
 *                           and with process)
 *   register_angle_out      the same thread, before and after processing
 *   set_aec_param           any thread, at any time
 *   start                   any thread
 *   process                 the processing thread (one thread at a time)
 *
 * Every call returns 0 for success and -1 for failure; nothing else. Samples
 * are signed 16-bit, channels interleaved frame by frame; a block is 960
 * frames at 48 kHz (20 ms). The library keeps no pointer the caller hands it
 * beyond the call, except the parameter record and the callback, which it
 * keeps until free. */
#ifndef QVAUDIO_H
#define QVAUDIO_H

#include <stdint.h>

/* Parameters of echo cancellation and noise reduction, written by the
 * application from any thread, each field an aligned 32-bit word written
 * whole. The library keeps the record's address and reads every field once
 * at the start of each block, so that one block sees one set of values and a
 * change takes effect at the next block. Any value of a field is accepted
 * (clamped to its range). */
typedef struct AecParam {
    int32_t nAecDelay;      /* the references' extra delay, 10 ms steps, 0-255 */
    int32_t nNROnVoice;     /* noise attenuation while someone talks, 4 dB steps, 0-29 */
    int32_t nNROffVoice;    /* the same between words and in silence */
    int32_t nTalkThreshold; /* talk level, dB over one LSB RMS after the canceller */
    int32_t nDoaGain;       /* direction memory: 1 + nDoaGain / 5 blocks, 0-100 */
    int32_t nAecGain;       /* output gain, nAecGain / 40 (40 unity), 0-160 */
    int32_t nFixed;         /* not used */
} AecParam;

#ifdef __cplusplus
static_assert(sizeof(AecParam) == 28, "AecParam is seven 32-bit words");
#else
_Static_assert(sizeof(AecParam) == 28, "AecParam is seven 32-bit words");
#endif

/* The direction callback: once per processed block, on the thread that
 * called process, after the block's work and with none of the library's
 * locks held. values[0..3]: the sources' angles in whole degrees (0-180,
 * 0 end-fire beyond microphone 3, 90 broadside; strongest first; 360.0 in an
 * unused slot); values[4..7]: their levels (coherence 0.0-1.0; 0.0 unused).
 * values lives for the call only. Its result is ignored. It may call
 * set_aec_param, but not init, free or register_angle_out. */
typedef int (*QvAngleOut)(const double *values);

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the configuration file at cfg_path (libconfig syntax; a file that
 * is missing or wrong prints one line and the built-in defaults are used)
 * and sets the engine up, replacing one already there. ref_channels and
 * mic_channels: the channels of the reference and microphone areas, which
 * must be 2 and 4. 0: ready for process. -1: the channels do not match, or
 * the engine cannot be set up (out of memory); one line says which, and
 * until a later init succeeds every process sends silence. cfg_path is read
 * during the call only. */
int qvaudio_algor_init(const char *cfg_path, int ref_channels, int mic_channels);

/* The direction callback; NULL stops the reports. 0 always. After it
 * returns, the callback it replaced is not called again. */
int qvaudio_algor_register_angle_out(QvAngleOut callback);

/* id 0: the record the library reads at each block from now on (kept until
 * free or the next call; NULL: the built-in defaults, those of the
 * configuration file's comment). 0, or -1 for any other id (nothing kept). */
int qvaudio_algo_set_aec_param(int id, const AecParam *param);

/* 0 when the engine is ready (init succeeded), -1 otherwise. Processing
 * does not wait for it. */
int qvaudio_algor_start(void);

/* One block. in: the reference area (960 frames of ref_channels), the
 * microphone area (960 frames of mic_channels) and the auxiliary area (960
 * samples), back to back; bytes: their total length, 13440. out: room for
 * 960 samples, whatever bytes says; it may be in (then the areas' start is
 * overwritten). 0: out holds the block's processed mono voice, and the
 * direction callback has run. -1: the block was not processed (the engine is
 * not ready, bytes is not 13440, in is NULL, or a stage of the engine failed):
 * out holds 960 samples of digital silence, never anything unprocessed, and
 * one line says why the first time each reason occurs after an init; no
 * callback. With out NULL nothing is written and -1 is returned. */
int qvaudio_algor_process(const int16_t *in, int16_t *out, int bytes);

/* Releases the engine and forgets the callback and the parameter record.
 * 0 always. After it returns no callback runs and process sends silence
 * until the next init. */
int qvaudio_algor_free(void);

#ifdef __cplusplus
}
#endif

#endif /* QVAUDIO_H */
