// The user-space interface of the USB Audio Class gadget driver: its three
// character devices, their request numbers, the records the requests move
// and the event codes. The USB task speaks it to the driver, and the
// simulated board's driver model answers it; both take it from here.
#pragma once

#include <sys/ioctl.h>

#include <cstddef>
#include <cstdint>

// DQEVENT: one event of a node's queue.
struct UacEvent {
    uint32_t type;  // UAC_EVENT_*
    uint8_t data[68];
};
static_assert(sizeof(UacEvent) == 72);
static_assert(offsetof(UacEvent, data) == 4);

// QUERYBUF, QBUF, DQBUF: one mmap-able playback buffer.
struct UacBuffer {
    uint32_t index;
    uint32_t bytesused;
    uint32_t offset;  // the mmap offset of the buffer
    uint32_t flags;
    uint32_t length;
    uint32_t sequence;
};
static_assert(sizeof(UacBuffer) == 24);
static_assert(offsetof(UacBuffer, bytesused) == 4);
static_assert(offsetof(UacBuffer, offset) == 8);
static_assert(offsetof(UacBuffer, length) == 16);

// REQBUFS: the driver answers with the buffers it offers.
struct UacBufCount {
    uint32_t count;
    uint32_t type;
    uint32_t memory;
};
static_assert(sizeof(UacBufCount) == 12);

// SET_BUFSIZE: the bytes of one playback buffer.
struct UacBufSize {
    uint32_t type;  // 0: the host-playback stream, the only one with buffers
    uint32_t reserved0;
    uint32_t size;
    uint32_t reserved[17];
};
static_assert(sizeof(UacBufSize) == 80);
static_assert(offsetof(UacBufSize, size) == 8);

// STREAM, RELEASE.
struct UacStream {
    uint32_t on;
    uint32_t reserved[5];
};
static_assert(sizeof(UacStream) == 24);

// A Feature Unit control as user space announces it: the driver keeps the
// values for the host's class requests and writes CUR back on GET. The slots
// are indexed by the UAC 1.0 request attribute (CUR 1, MIN 2, MAX 3, RES 4,
// MEM 5).
struct UacControl {
    const char *name;
    uint32_t selector;
    int32_t slot[6];
    uint32_t zero;
};
static_assert(sizeof(UacControl) == 40);
static_assert(offsetof(UacControl, selector) == 8);
static_assert(offsetof(UacControl, slot) == 12);
static_assert(offsetof(UacControl, zero) == 36);

constexpr int UAC_SLOT_CUR = 1;

// Requests of the capture and playback nodes.
constexpr unsigned long UACIOC_DQEVENT = 0x80485600;
constexpr unsigned long UACIOC_STREAM = 0x80185602;
constexpr unsigned long UACIOC_RELEASE = 0x80185603;
constexpr unsigned long UACIOC_SET_BUFSIZE = 0x80505604;
constexpr unsigned long UACIOC_REQBUFS = 0x800C5605;
constexpr unsigned long UACIOC_QUERYBUF = 0x80185606;
constexpr unsigned long UACIOC_QBUF = 0x80185607;
constexpr unsigned long UACIOC_DQBUF = 0x80185608;
// The request numbers carry the size of the record they move.
static_assert(UACIOC_DQEVENT == _IOR('V', 0, UacEvent));
static_assert(UACIOC_STREAM == _IOR('V', 2, UacStream));
static_assert(UACIOC_RELEASE == _IOR('V', 3, UacStream));
static_assert(UACIOC_SET_BUFSIZE == _IOR('V', 4, UacBufSize));
static_assert(UACIOC_REQBUFS == _IOR('V', 5, UacBufCount));
static_assert(UACIOC_QUERYBUF == _IOR('V', 6, UacBuffer));
static_assert(UACIOC_QBUF == _IOR('V', 7, UacBuffer));
static_assert(UACIOC_DQBUF == _IOR('V', 8, UacBuffer));

// Requests of the control node; each moves a UacControl.
constexpr unsigned long UACCTL_ADD_MUTE = 0xFFFF0;
constexpr unsigned long UACCTL_GET_MUTE = 0xFFFF1;
constexpr unsigned long UACCTL_ADD_VOLUME = 0xFFFF2;
constexpr unsigned long UACCTL_GET_VOLUME = 0xFFFF3;

constexpr uint32_t UAC_EVENT_STREAMON = 0x80000001;
constexpr uint32_t UAC_EVENT_CONNECT = 0x80000002;
constexpr uint32_t UAC_EVENT_DISCONNECT = 0x80000003;
constexpr uint32_t UAC_EVENT_STREAMOFF = 0x80000004;
constexpr uint32_t UAC_EVENT_SPK_VOLUME = 0x80000006;
constexpr uint32_t UAC_EVENT_SPK_MUTE = 0x80000007;
constexpr uint32_t UAC_EVENT_MIC_VOLUME = 0x80000008;

constexpr const char *UAC_DEV_CAPTURE = "/dev/host_usb_dev_c";
constexpr const char *UAC_DEV_PLAYBACK = "/dev/host_usb_dev_p";
constexpr const char *UAC_DEV_CONTROL = "/dev/usb_audio_control_p";
