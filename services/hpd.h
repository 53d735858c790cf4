// Line-in hot-plug detection on GPIO 0 (active low), polled every 50 ms.
#pragma once

#include <cstdint>

extern "C" {
int hpd_init();
int hpd_stop();
int hpd_free();
void hpd_timer_handle(int handle, uint64_t user_data);
}
