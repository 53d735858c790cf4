// HID gadget transport: 64-byte reports on /dev/hidg0.
#pragma once

constexpr int HID_REPORT_LEN = 64;
constexpr int HID_FRAME_LEN = 63;
constexpr unsigned char HID_REPORT_ID_TYPE1 = 0x15;

extern "C" {
// The descriptor is opened and closed by the USB audio task (main thread),
// read and written on the dock thread.
//
// (Re)opens /dev/hidg0, non-blocking: its descriptor, or -1.
int usbhid_init();
// Closes it. 0.
int usbhid_free();
// The open descriptor, or -1.
int usbhid_get_fd();
// Reads one report without waiting and copies its 63 frame bytes (the
// report without its ID byte) into `buf`, which must hold HID_FRAME_LEN
// bytes whatever `size` says. HID_FRAME_LEN, or -1 when it is closed or no
// whole report was there.
[[nodiscard]] int usbhid_recv(void *buf, int size);
// Sends `len` bytes (1 to 63, read only during the call) as one report of
// ID 0x15, zero-padded. The bytes written (64), or -1.
int usbhid_send_type1(const void *buf, int len);
}
