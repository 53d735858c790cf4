// Debug recording of the library's input and output through the WAV
// recorder the application exports. The recorder is looked up at run time:
// a program without it gets no recording. Everything, also the files' stdio
// buffers, is made at init; a block only writes.
#pragma once

#include <cstdint>
#include <cstdio>

#include "algo/qv_config.h"

namespace qv {

class Recorder {
public:
    // Opens <dir>/qvaudio_in.wav (the references, microphones and auxiliary
    // channel of each block, interleaved: 7 channels) and qvaudio_out.wav
    // (the voice sent on). 0 also when the recorder is absent or a file
    // cannot be made (nothing is recorded then); -1 when out of memory.
    int init(const Config &cfg);
    // Finishes both files.
    void release();
    void input(const int16_t *area);
    void output(const int16_t *voice);

private:
    // The exported recorder's record, field for field.
    struct WaveFile {
        FILE *pFile;
        unsigned char header[44];
        uint32_t nFrameCount;
    };
    using CreateFn = int (*)(WaveFile *, int, int, const char *);
    using WriteFn = int (*)(WaveFile *, const void *, int);
    using FreeFn = int (*)(WaveFile *);

    bool open(WaveFile *f, char *buffer, int channels, const char *dir, const char *name);

    Config m_cfg{};
    CreateFn m_create = nullptr;
    WriteFn m_write = nullptr;
    FreeFn m_free = nullptr;
    WaveFile m_in{}, m_out{};
    bool m_bIn = false, m_bOut = false;
    int16_t *m_frames = nullptr;  // one block's input, interleaved
    char *m_bufIn = nullptr, *m_bufOut = nullptr;
};

}  // namespace qv
