// PCM device layer: the only place that talks to ALSA. One AudioDev record
// per stream, owned by the module that uses the stream.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>

struct AudioDev {
    uint32_t nCard;
    uint32_t nDevice;
    int bCapture;
    uint32_t nBits;
    uint32_t nChannels;
    uint32_t nRate;
    int nFrames;
    int nReadFrames;
    snd_pcm_uframes_t nPeriodSize;
    snd_pcm_t *pPcm;
    int16_t *pBuffer;
    int nBufLen;
    snd_pcm_uframes_t nStartThreshold;
    int count_xrun;
};

extern "C" {
int audio_dev_open(AudioDev *dev);
int audio_dev_read(AudioDev *dev);
int audio_dev_write(AudioDev *dev, const int16_t *data, int bytes);
int audio_dev_close(AudioDev *dev);
void conver_2ch_to_1ch(const int16_t *src, int16_t *dst, int frames);
void conver_1ch_to_2ch(const int16_t *src, int16_t *dst, int frames);
}
