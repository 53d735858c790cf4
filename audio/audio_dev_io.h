// PCM device layer: the only place that talks to ALSA. One AudioDev record
// per stream, owned by the module that uses the stream.
//
// The owner zeroes a record, fills the configuration fields (card to
// nPeriodSize, nStartThreshold) and opens it; the layer fills the rest. A
// record is open while pPcm is non-null. Nothing here locks: one thread at a
// time uses a record, and the owner serialises its open and close against its
// reads or writes. Every call but the converters blocks.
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
// Opens "plug:playback" for card 1 device 0 playback, else hw:CARD,DEVICE
// (40 attempts, 2 ms apart), sets the parameters, and allocates pBuffer:
// nFrames x nChannels x nBits / 8 bytes, zero-filled, in nBufLen.
// nPeriodSize comes back as the period ALSA chose (frames). 0 when open; -1
// for a null record or a device that would not open; -2 for a refused
// hardware parameter (also an unsupported nBits), the software-parameter
// allocation or the prepare; -3 for a buffer that cannot be allocated or
// whose length overflows int; ALSA's negative code for the period size and
// the software parameters. Every failure after the open leaves it closed.
[[nodiscard]] int audio_dev_open(AudioDev *dev);
// Reads one transfer, nFrames frames, into pBuffer, in calls of nReadFrames
// frames (which must divide nFrames). > 0 once the whole transfer is in (the
// frames of the last call); -1 for a closed record, a bad frame count or a
// failed read (after an overrun: the stream is prepared again and the
// transfer lost; the next call reads a whole one).
[[nodiscard]] int audio_dev_read(AudioDev *dev);
// Writes one transfer: `bytes` must be nBufLen. `data` is the caller's and
// is read only during the call (pBuffer itself may be passed). Waits while
// the ring buffer is full. -1, and nothing written, for a closed record,
// null data or another size; else 0, also after a failed write, which
// counts in count_xrun and is retried once after a prepare.
int audio_dev_write(AudioDev *dev, const int16_t *data, int bytes);
// Writes `frames` frames (any number above 0) as audio_dev_write writes a
// transfer: for a stream whose blocks do not come in whole transfers (a rate
// corrected by a fraction). -1, and nothing written, for a closed record,
// null data or no frames; else 0, with a failed write handled as there.
int audio_dev_write_frames(AudioDev *dev, const int16_t *data, int frames);
// Frames written to a playback stream and not yet played (its delay), a
// stream stopped after an underrun counting 0; -1 for a closed record or
// when ALSA cannot tell. *running: whether the stream is running (rather
// than waiting for its start threshold, or stopped).
[[nodiscard]] long audio_dev_queued(AudioDev *dev, int *running);
// Stops a playback stream in order: `drain` non-zero lets what is queued
// play out first (waiting for it), else it is dropped. The record stays open
// and the next write starts the stream again. -1 for a closed record, else 0.
int audio_dev_stop(AudioDev *dev, int drain);
// Closes the PCM (no drain) and frees pBuffer; the configuration stays, so
// the record may be opened again. -1 for a null record, else 0, also when it
// was closed already.
int audio_dev_close(AudioDev *dev);
// dst[i] = src[2i + 1]: the right sample of each of `frames` stereo frames.
void conver_2ch_to_1ch(const int16_t *src, int16_t *dst, int frames);
// dst[2i] = dst[2i + 1] = src[i] for `frames` mono samples into stereo
// frames; dst may be src (widened in place).
void conver_1ch_to_2ch(const int16_t *src, int16_t *dst, int frames);
}
