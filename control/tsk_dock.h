// Dock task: the thread that waits on the HID and serial descriptors and
// hands each incoming frame to the command layer.
#pragma once

extern "C" {
int tskdock_init();
int tskdock_start();
int tskdock_stop();
int tskdock_free();
}

int tskdock_set_usbhid(int fd);
int tskdock_set_uart(int fd);
