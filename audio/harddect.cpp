#include "audio/harddect.h"

#include <atomic>
#include <cmath>
#include <cstdlib>

#include "state/appstate.h"

namespace {

constexpr int DECT_CHANNELS = 8;
// 100 transfers of 960 frames, whatever frame count the transfers had.
constexpr double DECT_DIVISOR = 96000.0;

// nState is the state as queries see it (its low two bits) and the number
// of the measurement it belongs to (above them), in one word: a restart
// makes a new number, and a measurement that finishes after a restart
// cannot overwrite the restart's state.
constexpr uint32_t STATE_BITS = 2;
constexpr uint32_t STATE_MASK = (1u << STATE_BITS) - 1;

struct DectInfo {
    int nCount;
    int anLevel[DECT_CHANNELS];
    double adSum[DECT_CHANNELS];
    std::atomic<uint32_t> nState;
};

// The command thread restarts and reads the record while the capture thread
// measures. The count and the sums are the capture thread's alone: a
// restart only makes a new measurement number, and the capture thread
// starts from zero when it sees one, so that no transfer in hand at a
// restart ends up in the new measurement. The levels are written by the
// capture thread and read by queries only while the state says DONE.
DectInfo s_stDectInfo;
uint32_t s_measuring;  // the measurement the count and sums belong to; capture thread

uint32_t state_of(uint32_t word) { return word & STATE_MASK; }
uint32_t number_of(uint32_t word) { return word >> STATE_BITS; }
uint32_t word_of(uint32_t number, uint32_t state) { return number << STATE_BITS | state; }

int level(int j) { return std::atomic_ref<int>(s_stDectInfo.anLevel[j]).load(std::memory_order_relaxed); }
void set_level(int j, int v) { std::atomic_ref<int>(s_stDectInfo.anLevel[j]).store(v, std::memory_order_relaxed); }

// Capture thread: a measurement from zero.
void clear_measurement(uint32_t number)
{
    s_measuring = number;
    s_stDectInfo.nCount = 0;
    for (int j = 0; j < DECT_CHANNELS; ++j) {
        s_stDectInfo.adSum[j] = 0.0;
        set_level(j, 0);
    }
}

void put_le16(uint8_t *out, int value)
{
    out[0] = static_cast<uint8_t>(value & 0xFF);
    out[1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}

}  // namespace

int harddect_init()
{
    clear_measurement(0);
    s_stDectInfo.nState.store(word_of(0, DECT_IDLE), std::memory_order_release);
    return 0;
}

int harddect_free()
{
    return 0;
}

int harddect_set_dectstate(int start)
{
    if (start) {
        // A new measurement, running, before the capture task sees the flag.
        uint32_t cur = s_stDectInfo.nState.load(std::memory_order_relaxed);
        while (!s_stDectInfo.nState.compare_exchange_weak(
            cur, word_of(number_of(cur) + 1, DECT_RUNNING), std::memory_order_release,
            std::memory_order_relaxed)) {
        }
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

    uint32_t run = s_stDectInfo.nState.load(std::memory_order_acquire);
    if (number_of(run) != s_measuring)
        clear_measurement(number_of(run));

    for (int f = 0; f < frames; ++f) {
        const int16_t *frame = samples + static_cast<long>(f) * channels;
        for (int j = 0; j < channels; ++j)
            s_stDectInfo.adSum[j] += std::abs(static_cast<int>(frame[j]));
    }
    if (++s_stDectInfo.nCount < DECT_TRANSFERS)
        return 0;

    for (int j = 0; j < channels; ++j) {
        double mean = s_stDectInfo.adSum[j] / DECT_DIVISOR;
        if (mean > 0.0)
            set_level(j, static_cast<int>(20.0 * std::log10(mean)));
    }
    s_stDectInfo.nCount = 0;
    for (int j = 0; j < DECT_CHANNELS; ++j)
        s_stDectInfo.adSum[j] = 0.0;
    // The capture task gets its transfers back, then the levels are
    // published. A restart since this measurement began has made a new one:
    // it keeps its state, and the flag goes up again for it, whichever of
    // the two flag writes came last.
    appstate_set_harddect(0);
    if (!s_stDectInfo.nState.compare_exchange_strong(run, word_of(number_of(run), DECT_DONE),
                                                     std::memory_order_release,
                                                     std::memory_order_relaxed))
        appstate_set_harddect(1);
    return 0;
}

int harddect_get_dectstate(uint8_t *out)
{
    if (out == nullptr)
        return -1;
    // The levels belong to the state read before them only if it still
    // holds after them; they count only when the measurement is done.
    for (;;) {
        const uint32_t run = s_stDectInfo.nState.load(std::memory_order_acquire);
        const bool done = state_of(run) == DECT_DONE;
        for (int j = 0; j < DECT_CHANNELS; ++j)
            put_le16(out + 2 + 2 * j, done ? level(j) : 0);
        if (s_stDectInfo.nState.load(std::memory_order_acquire) == run) {
            out[0] = static_cast<uint8_t>(state_of(run));
            break;
        }
    }
    out[1] = DECT_CHANNELS;
    return 0;
}
