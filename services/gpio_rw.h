// Pins through the sysfs GPIO interface.
#pragma once

extern "C" {
int gpio_init(int gpio, int is_input);
void gpio_uninit(int gpio);
int gpio_set_value(int gpio, int value);
int gpio_get_value(int gpio);
}
