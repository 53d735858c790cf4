// Microphone capture and processing task, and the direction report that the
// algorithm library calls back.
#pragma once

#include <cstdint>

#include "algo/qvaudio.h"
#include "app/env.h"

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

extern "C" {
int tskmicin_init();
int tskmicin_start();
int tskmicin_stop();
int tskmicin_free();

int tskmicin_set_param_aec(const AudioAEC *aec);
int tskmicin_set_param_mic();
int tsk_set_mic_volume(int volume);
int ANGLE_OUT(const double *values);

// Sorts one transfer of eight-channel capture frames into the reference,
// microphone and auxiliary areas, as the capture thread does every pass.
void tskmicin_split_transfer(const int16_t *capture, int frames, const AudioData *areas);
}
