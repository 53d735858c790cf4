#include "audio/harddect.h"

#include <atomic>
#include <cmath>
#include <cstdlib>

#include "state/appstate.h"

namespace {

constexpr int DECT_CHANNELS = 8;
// 100 transfers of 960 frames, whatever frame count the transfers had.
constexpr double DECT_DIVISOR = 96000.0;

struct DectInfo {
    int nCount;
    int anLevel[DECT_CHANNELS];
    double adSum[DECT_CHANNELS];
    int nState;
};

// The command thread restarts and reads the record while the capture thread
// accumulates into it; every field is one word written whole.
DectInfo s_stDectInfo;

template <class T> T load(const T &field, std::memory_order order = std::memory_order_relaxed)
{
    return std::atomic_ref<T>(const_cast<T &>(field)).load(order);
}

template <class T>
void store(T &field, T value, std::memory_order order = std::memory_order_relaxed)
{
    std::atomic_ref<T>(field).store(value, order);
}

void clear_record()
{
    store(s_stDectInfo.nCount, 0);
    for (int j = 0; j < DECT_CHANNELS; ++j) {
        store(s_stDectInfo.anLevel[j], 0);
        store(s_stDectInfo.adSum[j], 0.0);
    }
    store(s_stDectInfo.nState, static_cast<int>(DECT_IDLE));
}

void put_le16(uint8_t *out, int value)
{
    out[0] = static_cast<uint8_t>(value & 0xFF);
    out[1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}

}  // namespace

int harddect_init()
{
    clear_record();
    return 0;
}

int harddect_free()
{
    return 0;
}

int harddect_set_dectstate(int start)
{
    if (start) {
        // The record is clean before the capture task sees the flag.
        clear_record();
        store(s_stDectInfo.nState, static_cast<int>(DECT_RUNNING), std::memory_order_release);
        appstate_set_harddect(1);
    } else {
        appstate_set_harddect(0);
    }
    return 0;
}

int harddect_put_micdata(int channels, int frames, const int16_t *samples)
{
    // The record has room for eight channels and no more.
    if (channels < 0 || channels > DECT_CHANNELS || frames < 0 || samples == nullptr)
        return -1;

    // Summed locally: one store per channel per transfer, not per sample.
    double sum[DECT_CHANNELS] = {};
    for (int f = 0; f < frames; ++f) {
        const int16_t *frame = samples + static_cast<long>(f) * channels;
        for (int j = 0; j < channels; ++j)
            sum[j] += std::abs(static_cast<int>(frame[j]));
    }
    for (int j = 0; j < channels; ++j)
        store(s_stDectInfo.adSum[j], load(s_stDectInfo.adSum[j]) + sum[j]);

    int count = load(s_stDectInfo.nCount) + 1;
    if (count < DECT_TRANSFERS) {
        store(s_stDectInfo.nCount, count);
        return 0;
    }

    for (int j = 0; j < channels; ++j) {
        double mean = load(s_stDectInfo.adSum[j]) / DECT_DIVISOR;
        if (mean > 0.0)
            store(s_stDectInfo.anLevel[j], static_cast<int>(20.0 * std::log10(mean)));
    }
    store(s_stDectInfo.nCount, 0);
    for (int j = 0; j < DECT_CHANNELS; ++j)
        store(s_stDectInfo.adSum[j], 0.0);
    // Levels first, then the state, then the capture task gets its transfers
    // back.
    store(s_stDectInfo.nState, static_cast<int>(DECT_DONE), std::memory_order_release);
    appstate_set_harddect(0);
    return 0;
}

int harddect_get_dectstate(uint8_t *out)
{
    if (out == nullptr)
        return -1;
    out[0] = static_cast<uint8_t>(load(s_stDectInfo.nState, std::memory_order_acquire));
    out[1] = DECT_CHANNELS;
    for (int j = 0; j < DECT_CHANNELS; ++j)
        put_le16(out + 2 + 2 * j, load(s_stDectInfo.anLevel[j]));
    return 0;
}
