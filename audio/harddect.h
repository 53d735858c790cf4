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
int harddect_init();
int harddect_free();
int harddect_set_dectstate(int start);
int harddect_put_micdata(int channels, int frames, const int16_t *samples);
int harddect_get_dectstate(uint8_t *out);
}
