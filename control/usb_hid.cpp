#include "control/usb_hid.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "board/board.h"

namespace {

constexpr const char *HID_DEV = "/dev/hidg0";

// Opened and closed by the USB audio task, read and written by the dock
// thread.
std::atomic<int32_t> s_hid_fd{-1};

constexpr auto relaxed = std::memory_order_relaxed;

}  // namespace

int usbhid_init()
{
    usbhid_free();
    int fd = board_open(HID_DEV, O_RDWR | O_NONBLOCK);
    s_hid_fd.store(fd < 0 ? -1 : fd, relaxed);
    // Descriptor 0 is a good one (standard input closed at start).
    return fd >= 0 ? fd : -1;
}

int usbhid_free()
{
    int fd = s_hid_fd.exchange(-1, relaxed);
    if (fd >= 0)
        board_close(fd);
    return 0;
}

int usbhid_get_fd() { return s_hid_fd.load(relaxed); }

int usbhid_recv(void *buf, int size)
{
    (void)size;  // the caller always has room for one report's frame bytes
    int fd = s_hid_fd.load(relaxed);
    if (fd < 0 || buf == nullptr)
        return -1;
    uint8_t report[HID_REPORT_LEN];
    if (read(fd, report, sizeof report) != HID_REPORT_LEN)
        return -1;
    memcpy(buf, report + 1, HID_FRAME_LEN);
    return HID_FRAME_LEN;
}

int usbhid_send_type1(const void *buf, int len)
{
    int fd = s_hid_fd.load(relaxed);
    if (fd < 0 || buf == nullptr || len < 1 || len > HID_FRAME_LEN)
        return -1;
    uint8_t report[HID_REPORT_LEN] = {};
    report[0] = HID_REPORT_ID_TYPE1;
    memcpy(report + 1, buf, static_cast<size_t>(len));
    return static_cast<int>(write(fd, report, sizeof report));
}
