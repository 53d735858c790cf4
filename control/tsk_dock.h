// Dock task: the thread that waits on the HID and serial descriptors and
// hands each incoming frame to the command layer.
#pragma once

extern "C" {
int tskdock_init();
int tskdock_start();
int tskdock_stop();
int tskdock_free();

int tskdock_set_usbhid(int fd);
// After tskdock_set_usbhid(-1): returns once the dock thread no longer uses
// the descriptor it had (at most one wait and one frame's handling), so that
// the descriptor may be closed. Returns at once when the thread is not in a
// turn.
int tskdock_wait_usbhid_released();
int tskdock_set_uart(int fd);
}
