// HID gadget transport: 64-byte reports on /dev/hidg0.
#pragma once

constexpr int HID_REPORT_LEN = 64;
constexpr int HID_FRAME_LEN = 63;
constexpr unsigned char HID_REPORT_ID_TYPE1 = 0x15;

extern "C" {
int usbhid_init();
int usbhid_free();
int usbhid_get_fd();
int usbhid_recv(void *buf, int size);
int usbhid_send_type1(const void *buf, int len);
}
