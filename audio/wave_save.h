// WAV recorder, exported for the libraries the application loads: 16-bit
// PCM files on board paths. A WaveSave is the caller's; one thread at a time
// uses it.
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
// Creates or truncates the file at `path` (read only during the call) and
// writes the 44-byte header with both sizes 0. -1 for null arguments, else
// 0, also when the file cannot be created: pFile is null then, and every
// write returns -1.
int wavesave_create(WaveSave *ws, int rate, int channels, const char *path);
// Appends `bytes` of interleaved frames and flushes; write errors are not
// reported. -1 for a null record, file or data, or bytes <= 0; else 0.
int wavesave_write(WaveSave *ws, const void *data, int bytes);
// Writes the final sizes into the header and closes the file. 0 always.
int wavesave_free(WaveSave *ws);
}
