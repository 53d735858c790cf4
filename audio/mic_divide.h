// Channel splitter: microphones, one mono and one stereo channel out of
// interleaved capture frames.
#pragma once

#include <cstdint>

struct MicDivide {
    int nChannels;
    int nMics;
    int nMicLen;
    int nMonoLen;
    int nStereoLen;
    int16_t *pMic;
    int16_t *pMono;
    int16_t *pStereo;
};

extern "C" {
int micdivide_init(MicDivide *md, int channels, int mics, int frames);
int micdivide_divide(MicDivide *md, const int16_t *data, int bytes);
int micdivide_free(MicDivide *md);
}
