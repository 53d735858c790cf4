// WAV recorder, exported for the libraries the application loads: 16-bit
// PCM files on board paths. A WaveSave is the caller's; one thread at a time
// uses it. A write only queues its bytes: a thread of the recorder's own
// writes them to the file in large pieces, so that the capture thread, on
// which the algorithm library records, never waits for a file system.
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
// Creates or truncates the file at `path` (read only during the call),
// writes the 44-byte header with both sizes 0 through the file's descriptor
// and makes the recording's queue (two seconds of it). The stream pFile has
// had no operation yet, so the caller may give it a buffer (setvbuf) before
// its first write. -1 for null arguments, else 0, also when the file cannot
// be created (or the queue cannot be made, or eight recordings are open):
// pFile is null then, and every write returns -1. Not on the capture thread.
int wavesave_create(WaveSave *ws, int rate, int channels, const char *path);
// Queues `bytes` of interleaved frames for the file; write errors of the
// file are not reported. Never blocks or allocates. -1 for a null record,
// file or data, or bytes <= 0, or when the queue has no room for them (the
// writer is two seconds behind): those bytes are neither in the file nor in
// its size, and wavesave_free says how many were lost. Else 0.
int wavesave_write(WaveSave *ws, const void *data, int bytes);
// Writes what is still queued, then the final sizes into the header, and
// closes the file. 0 always.
int wavesave_free(WaveSave *ws);
}
