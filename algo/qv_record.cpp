/*
 * Copies each block's input and output into two WAV files through three functions looked up with
 * dlsym. init() allocates the buffers and sets one flag per file it could open; input() and
 * output() write only under their own flag, so a missing recorder or a failed file turns that side
 * off without an error. release() clears the flags, which makes later writes do nothing.
 */
#include "algo/qv_record.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace qv {
namespace {

constexpr size_t kStdioBuffer = 64 * 1024;

}  // namespace

int Recorder::init(const Config &cfg)
{
    release();
    m_cfg = cfg;
    m_create = reinterpret_cast<CreateFn>(dlsym(RTLD_DEFAULT, "wavesave_create"));
    m_write = reinterpret_cast<WriteFn>(dlsym(RTLD_DEFAULT, "wavesave_write"));
    m_free = reinterpret_cast<FreeFn>(dlsym(RTLD_DEFAULT, "wavesave_free"));
    if (!m_create || !m_write || !m_free) {
        printf("qvaudio: no WAV recorder in this program; not recording\n");
        m_create = nullptr;
        return 0;
    }
    const int channels = cfg.nRefChannels + cfg.nMics + 1;
    m_frames = static_cast<int16_t *>(std::malloc(sizeof(int16_t) * cfg.nBlock * channels));
    m_bufIn = static_cast<char *>(std::malloc(kStdioBuffer));
    m_bufOut = static_cast<char *>(std::malloc(kStdioBuffer));
    if (!m_frames || !m_bufIn || !m_bufOut) {
        release();
        return -1;
    }
    // The two flags are independent: if only the output file fails to open, the input is still
    // recorded.
    m_bIn = open(&m_in, m_bufIn, channels, cfg.szRecordDir, "qvaudio_in.wav");
    m_bOut = open(&m_out, m_bufOut, 1, cfg.szRecordDir, "qvaudio_out.wav");
    return 0;
}

bool Recorder::open(WaveFile *f, char *buffer, int channels, const char *dir, const char *name)
{
    char path[sizeof m_cfg.szRecordDir + 32];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    *f = WaveFile{};
    m_create(f, m_cfg.nRate, channels, path);
    if (!f->pFile) {
        printf("qvaudio: cannot record into %s\n", path);
        return false;
    }
    // Our own buffer, so that stdio never allocates one on the processing
    // thread (glibc takes a buffer at any time, flushing what is pending).
    setvbuf(f->pFile, buffer, _IOFBF, kStdioBuffer);
    return true;
}

void Recorder::release()
{
    // The files are finished before their buffers are freed, because a stream must not use a
    // setvbuf buffer that is gone.
    if (m_bIn)
        m_free(&m_in);
    if (m_bOut)
        m_free(&m_out);
    m_bIn = m_bOut = false;
    std::free(m_frames);
    std::free(m_bufIn);
    std::free(m_bufOut);
    m_frames = nullptr;
    m_bufIn = m_bufOut = nullptr;
}

void Recorder::input(const int16_t *area)
{
    if (!m_bIn)
        return;
    const int block = m_cfg.nBlock;
    const int refs = m_cfg.nRefChannels, mics = m_cfg.nMics;
    const int channels = refs + mics + 1;
    // The area holds three runs one after another, each interleaved in itself. With a block of
    // 160, 2 references and 4 microphones, mic starts at 320 and aux at 960, and aux[n] lands in
    // f[6].
    const int16_t *ref = area, *mic = area + block * refs, *aux = mic + block * mics;
    for (int n = 0; n < block; ++n) {
        int16_t *f = m_frames + n * channels;
        std::memcpy(f, ref + n * refs, sizeof(int16_t) * refs);
        std::memcpy(f + refs, mic + n * mics, sizeof(int16_t) * mics);
        f[refs + mics] = aux[n];
    }
    // The length is in bytes: 160 frames of 7 channels make 2240.
    m_write(&m_in, m_frames, static_cast<int>(sizeof(int16_t)) * block * channels);
}

void Recorder::output(const int16_t *voice)
{
    if (m_bOut)
        m_write(&m_out, voice, static_cast<int>(sizeof(int16_t)) * m_cfg.nBlock);
}

}  // namespace qv
