// Pins through the sysfs GPIO interface.
#pragma once

extern "C" {
// Each call opens and closes the pin's files itself; any thread. A failed
// open is reported on standard error (perror).
//
// Exports the pin (already exported is fine), sets its direction and opens
// its value file read-only, non-blocking: that descriptor, the caller's to
// close, or -1.
[[nodiscard]] int gpio_init(int gpio, int is_input);
// Unexports the pin.
void gpio_uninit(int gpio);
// Writes "0" for 0 and "1" for anything else. 0, or -1 when the value file
// does not open.
int gpio_set_value(int gpio, int value);
// 0 for a first byte '0', else 1 (also for an empty file); -1 when the value
// file does not open.
[[nodiscard]] int gpio_get_value(int gpio);
}
