// Command frames of the control channel and their handlers. Everything
// here but init and free runs on the dock thread, on the module's one frame
// buffer (a CmdFrame), which it owns.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t CMD_MAGIC = 0xAA;
constexpr int CMD_HEADER_LEN = 8;
constexpr int CMD_PAYLOAD_MAX = 1024;

// Command codes: bit 7 marks a query, which is answered; a control command
// never is.
constexpr uint8_t CMD_QUERY_FLAG = 0x80;

enum ControlCmd : uint8_t {
    CMD_UPLOAD_START = 1,
    CMD_UPLOAD_CHUNK = 2,
    CMD_REBOOT = 3,
    CMD_HARD_DECT = 4,
    CMD_WIFI_MATCH = 5,
    CMD_BT_NAME = 6,
    CMD_UAC_NAME = 7,
    CMD_AUDIO_MIC = 8,
    CMD_AUDIO_AEC = 9,
    CMD_I2S_MASTER = 10,
    CMD_VOLUME_UP = 16,
    CMD_VOLUME_DOWN = 17,
    CMD_MIC_MUTE = 20,
};

enum QueryCmd : uint8_t {
    QRY_VERSION = 0x81,
    QRY_UPDATE_STATE = 0x82,
    QRY_HARD_DECT = 0x83,
    QRY_BT_NAME = 0x84,
    QRY_UAC_NAME = 0x85,
    QRY_AUDIO_MIC = 0x86,
    QRY_AUDIO_AEC = 0x87,
    // Ours, beside the device's own queries: why the last update failed.
    // Request payload: the offset into the reason's text (16 bits, absent:
    // 0). Reply: the failure code (32 bits, 0 outside update state 4), the
    // text's whole length (16 bits), then up to UPDATE_REASON_CHUNK bytes of
    // it from the offset.
    QRY_UPDATE_REASON = 0xC2,
};

constexpr int UPDATE_REASON_HEAD = 6;
constexpr int UPDATE_REASON_CHUNK = 40;

struct CmdFrame {
    uint8_t byMagic;
    uint8_t byCmd;
    uint16_t wLen;
    uint32_t nStatus;
    uint8_t abyData[CMD_PAYLOAD_MAX];
};
static_assert(sizeof(CmdFrame) == CMD_HEADER_LEN + CMD_PAYLOAD_MAX);
static_assert(offsetof(CmdFrame, wLen) == 2);
static_assert(offsetof(CmdFrame, nStatus) == 4);
static_assert(offsetof(CmdFrame, abyData) == 8);

extern "C" {
// Empties the frame buffer, the upload state and the pending serial bytes.
// 0. Start-up, main thread.
int comcate_init();
// Nothing. 0.
int comcate_free();
// Reads one HID report and handles the frame in it; a query is answered on
// HID. -3 when nothing was read or the frame is longer than the report
// carried, -2 without the magic byte; else 0 for a command, and the result
// of usbhid_send_type1 for a query (64, or -1).
int comcate_usbhid_read();
// Reads what the serial port has, up to one 64-byte frame, and handles every
// whole frame among the pending bytes; a query is answered on the line. A
// partial frame waits for its rest, unless the line paused 100 ms after it
// (see comcate_uart_quiet). 0 when a frame was handled; -2 when bytes that
// start no frame were dropped and nothing is left pending; -3 otherwise
// (nothing read, or no whole frame yet).
int comcate_uart_read();
// The dock saw the serial port with nothing to read: a pause of the line
// that ends a partial frame is measured from such sightings.
void comcate_uart_quiet();
// How long the dock may wait before it looks at the serial port again: -1
// while no partial frame is pending, else the milliseconds until the line's
// pause would end the one that is (0 when it would already). Dock thread.
int comcate_uart_wait_ms();
// Carries out the command frame in the buffer; a command is never answered.
// 0, whatever the command did.
int controlcmd_process();
// Turns the query frame in the buffer into its reply (payload and wLen;
// nStatus 10 for an unknown query). 0.
int querycmd_process();
}
