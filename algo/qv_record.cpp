/*
 * Gathers each block's samples into one interleaved buffer and posts the file write as a delivery.
 * init() looks up the application's recorder functions and opens the file; until that succeeds,
 * process() does nothing. The buffer is shared by process() and send(), so a delivery must run
 * before the next block overwrites it.
 */
#include "algo/qv_record.h"

#include <dlfcn.h>

#include <cstring>

namespace qv {

int Recorder::init(const Config &cfg)
{
    // Must precede the assignments below: finishing an earlier file needs its own m_file and
    // m_free.
    release();
    m_nBlock = cfg.nBlock;
    m_nRefs = cfg.nRefChannels;
    m_nMics = cfg.nMics;
    m_nChannels = m_tap == Tap::Input ? m_nRefs + m_nMics + 1 : 1;
    auto create = reinterpret_cast<CreateFn>(dlsym(RTLD_DEFAULT, "wavesave_create"));
    m_write = reinterpret_cast<WriteFn>(dlsym(RTLD_DEFAULT, "wavesave_write"));
    m_free = reinterpret_cast<FreeFn>(dlsym(RTLD_DEFAULT, "wavesave_free"));
    if (!create || !m_write || !m_free) {
        // Only the input tap reports this, so two recorders print one line.
        if (m_tap == Tap::Input)
            printf("qvaudio: no WAV recorder in this program; not recording\n");
        return 0;
    }
    if (!m_frames.allocate(static_cast<size_t>(m_nBlock) * m_nChannels))
        return -1;
    char path[sizeof cfg.szRecordDir + 32];
    snprintf(path, sizeof path, "%s/%s", cfg.szRecordDir, m_tap == Tap::Input ? "qvaudio_in.wav" : "qvaudio_out.wav");
    m_file = WaveFile{};
    create(&m_file, cfg.nRate, m_nChannels, path);
    // Zeroed beforehand, pFile stays null unless create() sets it.
    if (!m_file.pFile) {
        printf("qvaudio: cannot record into %s\n", path);
        return 0;
    }
    // The stream is the recorder's, buffered as it chooses: it has written
    // the header already, after which no buffer may be set.
    m_bOpen = true;
    return 0;
}

void Recorder::release()
{
    if (m_bOpen)
        m_free(&m_file);
    m_bOpen = false;
}

int Recorder::process(Block &b)
{
    if (!m_bOpen)
        return 0;
    if (m_tap == Tap::Output) {
        std::memcpy(m_frames, b.out, sizeof(int16_t) * static_cast<size_t>(m_nBlock));
    } else {
        // Channel groups lie one after another: with 160 frames, 2 references and 4 microphones,
        // mic starts at sample 320, aux at 960.
        const int16_t *ref = b.in, *mic = ref + m_nBlock * m_nRefs, *aux = mic + m_nBlock * m_nMics;
        for (int n = 0; n < m_nBlock; ++n) {
            int16_t *f = m_frames + n * m_nChannels;
            std::memcpy(f, ref + n * m_nRefs, sizeof(int16_t) * m_nRefs);
            std::memcpy(f + m_nRefs, mic + n * m_nMics, sizeof(int16_t) * m_nMics);
            f[m_nRefs + m_nMics] = aux[n];
        }
    }
    b.post(Delivery{&Recorder::send, this});
    return 0;
}

void Recorder::send(void *self)
{
    auto *r = static_cast<Recorder *>(self);
    // The length is in bytes: 160 frames of 7 channels make 2240.
    r->m_write(&r->m_file, r->m_frames, static_cast<int>(sizeof(int16_t)) * r->m_nBlock * r->m_nChannels);
}

}  // namespace qv
