// Microphone capture and processing task, and the direction report that the
// algorithm library calls back.
#pragma once

#include <cstdint>

#include "algo/qvaudio.h"
#include "state/env.h"

// The areas of the working block.
struct AudioData {
    int16_t *pAux;
    int32_t nAuxLen;
    int16_t *pIn;
    int16_t *pOut;
    int32_t nOutLen;
    int16_t *pMic;
    int32_t nMicLen;
    int16_t *pRef;
    int32_t nRefLen;
    int16_t *pUsb;
    int32_t nUsbLen;
};

// The task operations run on the main thread, from the task-module table.
extern "C" {
// Opens the eight-channel capture (hw:3,0, 960 frames of 48 kHz a
// transfer), allocates the working block, sets up the algorithm library and
// hands it the settings' echo parameters. 0, or -1 when the capture does not
// open or the block cannot be allocated (nothing stays open then); 0 also
// when the library does not initialise (one line says so).
int tskmicin_init();
// Starts the capture thread (under the contract of audio/rt_thread.h), then
// the library. 0, or -1 when the thread cannot be created (then free joins
// nothing). A library whose init or start failed is not asked to process:
// the thread sends the host silence of each block's size instead, and the
// failure was said in one line.
int tskmicin_start();
// Asks the thread to end after the transfer under way. 0.
int tskmicin_stop();
// Ends and joins the thread, frees the library, closes the capture and frees
// the working block. 0.
int tskmicin_free();

// Copies the echo settings of `aec` into the parameter record the library
// reads at every block, and hands the library that record. `aec` is read
// only during the call. -1 for null, else 0. Called at init and by the
// command thread.
int tskmicin_set_param_aec(const AudioAEC *aec);
// Nothing: the microphone settings do not reach the library. 0.
int tskmicin_set_param_mic();
// The host's microphone volume (0 to 255) into the parameter record's echo
// gain, read at the next block; no library call. 0. USB playback thread.
int tsk_set_mic_volume(int volume);
// The library's direction callback, on the capture thread: values[0..3] are
// angles in degrees, values[4..7] their levels. Every 12th call queues one
// 22-byte direction frame for the serial line (uart_post_data: never waits)
// and returns 22, or -1 when the port is not open or its queue is full (the
// frame dropped and counted); the other calls, and a null `values`, return
// 0.
int ANGLE_OUT(const double *values);

// Sorts one transfer of eight-channel capture frames into the reference,
// microphone and auxiliary areas, as the capture thread does every pass.
// The areas must hold `frames` x 2, x 4 and x 1 samples; while a line-in
// plug is in, both reference channels carry the line-in channel.
void tskmicin_split_transfer(const int16_t *capture, int frames, const AudioData *areas);
}
