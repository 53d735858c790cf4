// Line-in hot-plug detection on GPIO 0 (active low), polled every 50 ms.
#pragma once

#include <cstdint>

extern "C" {
// Sets up pin 0 as an input and adds a repeating 50 ms real-time timer. 0,
// also when either fails. Start-up, main thread.
int hpd_init();
// Kills the timer. 0.
int hpd_stop();
// Nothing. 0.
int hpd_free();
// The timer callback, on the timer thread (both arguments ignored): a low
// pin publishes line-in plugged (1) in the state store, a high one or a
// failed read 0.
void hpd_timer_handle(int handle, uint64_t user_data);
}
