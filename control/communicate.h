// Command frames of the control channel and their handlers.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t CMD_MAGIC = 0xAA;
constexpr int CMD_HEADER_LEN = 8;
constexpr int CMD_PAYLOAD_MAX = 1024;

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

int comcate_init();
int comcate_free();
int comcate_usbhid_read();
int comcate_uart_read();
int controlcmd_process();
int querycmd_process();
