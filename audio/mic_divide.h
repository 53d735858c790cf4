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
// Lays out areas for `frames` frames of `channels` samples: `mics` samples a
// frame for the microphones, one mono, two stereo, in one allocation (not
// zeroed) that the record owns until micdivide_free. Lengths are in bytes.
// -1 for a null record, negative `mics` or `frames`, lengths beyond int, or
// no memory; else 0.
[[nodiscard]] int micdivide_init(MicDivide *md, int channels, int mics, int frames);
// Splits `bytes` of interleaved frames: samples 0 to 3 of each frame to the
// microphone area, sample 5 to mono, sample 7 twice to stereo. `data` is
// read only during the call. 0, also for less than one sample; -1 for null,
// an uninitialised record, fewer than 8 channels or 4 microphones, part of a
// frame, or more frames than laid out.
[[nodiscard]] int micdivide_divide(MicDivide *md, const int16_t *data, int bytes);
// Frees the areas (none: nothing to do). 0.
int micdivide_free(MicDivide *md);
}
