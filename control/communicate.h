// Command frames of the control channel and their handlers.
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
};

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
int comcate_init();
int comcate_free();
int comcate_usbhid_read();
int comcate_uart_read();
// The dock saw the serial port with nothing to read: a pause of the line
// that ends a partial frame is measured from such sightings.
void comcate_uart_quiet();
int controlcmd_process();
int querycmd_process();
}
