// Debug recording of the library's input and output through the WAV
// recorder the application exports (wavesave_*, looked up at run time: a
// program without it gets one line and no recording). Two taps of one stage:
// the input as it came (the references, microphones and auxiliary channel of
// each block, interleaved: qvaudio_in.wav, 7 channels) and the voice sent on
// (qvaudio_out.wav). A block only copies its samples; the write goes out as
// the block's delivery, with the library's lock released, so that the
// application's recorder never runs under it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "algo/qv_buffer.h"
#include "algo/qv_stage.h"

namespace qv {

class Recorder final : public Stage {
public:
    enum class Tap { Input, Output };
    explicit Recorder(Tap tap) : m_tap(tap) {}
    ~Recorder() override { release(); }
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // Opens the tap's file in cfg.szRecordDir. 0 also when the recorder is
    // absent or the file cannot be made (nothing is recorded then); -1 when
    // out of memory.
    int init(const Config &cfg) override;
    int process(Block &b) override;
    void reset() override {}
    const char *name() const override { return "recorder"; }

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

    // Finishes the file.
    void release();
    static void send(void *self);

    Tap m_tap;
    WriteFn m_write = nullptr;
    FreeFn m_free = nullptr;
    WaveFile m_file{};
    bool m_bOpen = false;
    int m_nBlock = 0, m_nRefs = 0, m_nMics = 0, m_nChannels = 0;
    Buffer<int16_t> m_frames;  // one block of the tap, interleaved
};

}  // namespace qv
