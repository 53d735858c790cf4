// Dock task: the thread that waits on the HID and serial descriptors and
// hands each incoming frame to the command layer.
#pragma once

// The task operations run on the main thread, from the task-module table.
extern "C" {
// Nothing. 0.
int tskdock_init();
// Starts the dock thread (not a second one): it waits up to 300 ms a turn
// for the HID and serial descriptors it was given and hands what comes to
// the command layer. 0, also when the thread cannot be created.
int tskdock_start();
// Asks the thread to end after its turn. 0.
int tskdock_stop();
// Ends and joins the thread. 0.
int tskdock_free();

// The HID descriptor to watch from the next turn on (-1: none); the caller
// keeps owning it. 0. USB playback thread and tear-down.
int tskdock_set_usbhid(int fd);
// After tskdock_set_usbhid(-1): returns once the dock thread no longer uses
// the descriptor it had (at most one wait and one frame's handling), so that
// the descriptor may be closed. Returns at once when the thread is not in a
// turn.
int tskdock_wait_usbhid_released();
// The serial descriptor to watch from the next turn on (-1: none); owned by
// the serial transport. 0.
int tskdock_set_uart(int fd);
}
