#include "audio/mic_divide.h"

#include <climits>
#include <cstdlib>

namespace
{

// Samples of a frame that the splitter reads: microphones 0-3, 5 for the
// mono area, 7 for the stereo area.
constexpr int DIVIDE_MICS = 4;
constexpr int DIVIDE_MIN_CHANNELS = 8;
constexpr int MONO_SAMPLE = 5;
constexpr int STEREO_SAMPLE = 7;

} // namespace

int micdivide_init(MicDivide *md, int channels, int mics, int frames)
{
    if (md == nullptr)
        return -1;
    md->pMic = nullptr;
    md->pMono = nullptr;
    md->pStereo = nullptr;
    md->nChannels = channels;
    md->nMics = mics;
    // All three lengths, and their sum, must fit the int fields.
    if (mics < 0 || frames < 0 || (mics + 3LL) * frames * 2 > INT_MAX)
        return -1;
    md->nMicLen = mics * frames * 2;
    md->nMonoLen = frames * 2;
    md->nStereoLen = frames * 4;
    size_t total = static_cast<size_t>(md->nMicLen) + md->nMonoLen + md->nStereoLen;
    auto *area = static_cast<int16_t *>(malloc(total > 0 ? total : 1));
    if (area == nullptr)
        return -1;
    md->pMic = area;
    md->pMono = area + md->nMicLen / 2;
    md->pStereo = md->pMono + md->nMonoLen / 2;
    return 0;
}

int micdivide_divide(MicDivide *md, const int16_t *data, int bytes)
{
    if (md == nullptr || data == nullptr)
        return -1;
    if (bytes < 2)
        return 0;
    // Only whole frames of at least eight samples, no more of them than the
    // areas were laid out for, and room for four microphones per frame: any
    // other input would be read or written past its end.
    int channels = md->nChannels;
    if (md->pMic == nullptr || channels < DIVIDE_MIN_CHANNELS || md->nMics < DIVIDE_MICS)
        return -1;
    int samples = bytes / 2;
    if (samples % channels != 0)
        return -1;
    int frames = samples / channels;
    if (frames > md->nMonoLen / 2)
        return -1;

    for (int i = 0; i < frames; ++i) {
        const int16_t *frame = data + static_cast<long>(i) * channels;
        for (int m = 0; m < DIVIDE_MICS; ++m)
            md->pMic[DIVIDE_MICS * i + m] = frame[m];
        md->pMono[i] = frame[MONO_SAMPLE];
        md->pStereo[2 * i] = frame[STEREO_SAMPLE];
        md->pStereo[2 * i + 1] = frame[STEREO_SAMPLE];
    }
    return 0;
}

int micdivide_free(MicDivide *md)
{
    if (md != nullptr && md->pMic != nullptr) {
        free(md->pMic);
        md->pMic = nullptr;
        md->pMono = nullptr;
        md->pStereo = nullptr;
    }
    return 0;
}
