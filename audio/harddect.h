// Hardware self-test: the level of each capture channel over 100 transfers.
#pragma once

#include <cstdint>

enum DectState {
    DECT_IDLE = 0,
    DECT_DONE = 1,
    DECT_RUNNING = 2,
};

constexpr int DECT_TRANSFERS = 100;
constexpr int DECT_RESULT_LEN = 22;

extern "C" {
// Clears the record (state DECT_IDLE). 0. Start-up, main thread.
int harddect_init();
// Nothing. 0.
int harddect_free();
// Non-zero `start`: clears the record, DECT_RUNNING, and raises the state
// store's self-test flag, which turns the capture thread's transfers here;
// 0: lowers the flag only. 0. Command thread.
int harddect_set_dectstate(int start);
// One transfer of `frames` frames of `channels` interleaved samples, read
// only during the call, from the capture thread. The 100th ends the
// measurement: each channel's level is 20 log10 of its mean magnitude over
// 96000 frames (0 for a silent channel), the state DECT_DONE, the flag
// lowered. -1 for null samples, channels outside 0 to 8 or frames < 0; else 0.
int harddect_put_micdata(int channels, int frames, const int16_t *samples);
// Writes bytes 0 to 17 of the result into `out` (the caller's, at least
// DECT_RESULT_LEN bytes; 18 to 21 untouched): state, channel count 8, and
// eight 16-bit little-endian levels in dB. -1 for null, else 0. Any thread.
int harddect_get_dectstate(uint8_t *out);
}
