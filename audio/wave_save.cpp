#include "audio/wave_save.h"

#include <cstring>

#include "board/board.h"

namespace
{

constexpr uint32_t WAVE_FMT_SIZE = 16;
constexpr uint16_t WAVE_FORMAT_PCM = 1;
constexpr uint16_t WAVE_BITS = 16;
constexpr uint32_t WAVE_HEADER_REST = 36; // RIFF size beyond the data

void fill_header(WaveHeader &h, int rate, int channels)
{
    memset(&h, 0, sizeof h);
    memcpy(h.riff, "RIFF", 4);
    memcpy(h.wave, "WAVE", 4);
    memcpy(h.fmt, "fmt ", 4);
    memcpy(h.data, "data", 4);
    h.fmt_size = WAVE_FMT_SIZE;
    h.format = WAVE_FORMAT_PCM;
    h.channels = static_cast<uint16_t>(channels);
    h.rate = static_cast<uint32_t>(rate);
    h.byte_rate = static_cast<uint32_t>(h.channels) * 2u * h.rate;
    h.block_align = static_cast<uint16_t>(h.channels * 2u);
    h.bits = WAVE_BITS;
}

} // namespace

extern "C" int wavesave_create(WaveSave *ws, int rate, int channels, const char *path)
{
    if (ws == nullptr || path == nullptr)
        return -1;
    fill_header(ws->stHeader, rate, channels);
    ws->nFrameCount = 0;
    ws->pFile = fopen(board_path(path).c_str(), "wb");
    // The header goes in now with both sizes 0, so that the data lands
    // after it even when the recording is never finished.
    if (ws->pFile != nullptr)
        fwrite(&ws->stHeader, sizeof ws->stHeader, 1, ws->pFile);
    return 0;
}

extern "C" int wavesave_write(WaveSave *ws, const void *data, int bytes)
{
    if (ws == nullptr || ws->pFile == nullptr || bytes <= 0 || data == nullptr)
        return -1;
    // A zero channel count would make every frame empty; count none then.
    uint32_t align = ws->stHeader.block_align;
    if (align != 0)
        ws->nFrameCount += static_cast<uint32_t>(bytes) / align;
    fwrite(data, 1, static_cast<size_t>(bytes), ws->pFile);
    fflush(ws->pFile);
    return 0;
}

extern "C" int wavesave_free(WaveSave *ws)
{
    if (ws == nullptr || ws->pFile == nullptr)
        return 0;
    ws->stHeader.data_size = ws->nFrameCount * ws->stHeader.block_align;
    ws->stHeader.riff_size = ws->stHeader.data_size + WAVE_HEADER_REST;
    if (fseek(ws->pFile, 0, SEEK_SET) == 0)
        fwrite(&ws->stHeader, sizeof ws->stHeader, 1, ws->pFile);
    fclose(ws->pFile);
    ws->pFile = nullptr;
    ws->nFrameCount = 0;
    return 0;
}
