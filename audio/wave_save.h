// WAV recorder, exported for the libraries the application loads.
#pragma once

#include <cstdint>
#include <cstdio>

struct WaveHeader {
    char riff[4];
    uint32_t riff_size;
    char wave[4];
    char fmt[4];
    uint32_t fmt_size;
    uint16_t format;
    uint16_t channels;
    uint32_t rate;
    uint32_t byte_rate;
    uint16_t block_align;
    uint16_t bits;
    char data[4];
    uint32_t data_size;
};
static_assert(sizeof(WaveHeader) == 44);

struct WaveSave {
    FILE *pFile;
    WaveHeader stHeader;
    uint32_t nFrameCount;
};

extern "C" {
int wavesave_create(WaveSave *ws, int rate, int channels, const char *path);
int wavesave_write(WaveSave *ws, const void *data, int bytes);
int wavesave_free(WaveSave *ws);
}
