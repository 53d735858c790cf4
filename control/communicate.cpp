#include "control/communicate.h"

#include <time.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "state/appstate.h"
#include "state/env.h"
#include "audio/harddect.h"
#include "audio/spkout.h"
#include "audio/tsk_micin.h"
#include "board/board.h"
#include "board/board_files.h"
#include "control/uart.h"
#include "control/usb_hid.h"
#include "services/mdu_update.h"

// The frame's words are taken straight from the buffer.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr const char *UPLOAD_FILE = BOARD_UPLOAD_FILE;

constexpr uint32_t STATUS_UNKNOWN_QUERY = 10;

// Reply payload of query 0x81: version 1.0.6, built 2021-03-02.
constexpr uint32_t FW_VERSION = 0x00010006;
constexpr uint32_t FW_BUILD_DATE = 0x07E50302;
constexpr int VERSION_REPLY_LEN = 16;

constexpr int NAME_MAX_LEN = 31;

// One serial read, and the longest frame the line carries.
constexpr int UART_FRAME_MAX = 64;
// A frame is sent in one go, so its bytes follow each other about a
// millisecond apart at 9600 baud; a pause this long ends a partial frame.
// The pause is one of the line's, not of the reader's: it counts only once
// the port has been seen empty that long after the partial frame's last
// bytes came. A dock that was busy meanwhile (a key tone, a HID frame) finds
// the rest waiting and cannot tell when it came, so the rest is joined.
constexpr int64_t UART_GAP_MS = 100;

enum Channel { CHANNEL_HID, CHANNEL_UART };

struct UploadState {
    FILE *pFile;
    uint32_t nTotalSize;
    uint32_t nRecvSize;
};

// Touched only on the dock thread.
CmdFrame s_stCmdBuf;
UploadState s_stUpdate;

// Serial bytes that do not make a whole frame yet.
uint8_t s_abyUartPend[UART_FRAME_MAX];
int s_nUartPend = 0;
int64_t s_llUartLastMs = 0;   // when the pending bytes were read
int64_t s_llUartQuietMs = 0;  // when the port was last seen with nothing to read

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void put_le32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t get_le32(const uint8_t *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void reply_name(const char *name)
{
    // The record always ends its names in time; the bound keeps the reply
    // inside the field all the same.
    size_t n = strnlen(name, NAME_MAX_LEN);
    env_copy_bytes(s_stCmdBuf.abyData, name, n);
    s_stCmdBuf.wLen = static_cast<uint16_t>(n + 1);
}

void store_name(char *field, const uint8_t *text, int len)
{
    if (len < 1 || len > NAME_MAX_LEN)
        return;
    env_copy_bytes(field, text, static_cast<size_t>(len));
    env_field_set(field[len], '\0');
    env_set_modify(1);
}

void upload_start(const uint8_t *data)
{
    if (appstate_get_updating())
        return;
    s_stUpdate.nTotalSize = get_le32(data);
    s_stUpdate.nRecvSize = 0;
    if (s_stUpdate.pFile != nullptr)
        fclose(s_stUpdate.pFile);
    s_stUpdate.pFile = fopen(board_path(UPLOAD_FILE).c_str(), "wb");
}

void upload_close()
{
    fclose(s_stUpdate.pFile);
    s_stUpdate.pFile = nullptr;
}

void upload_chunk(const uint8_t *data, uint16_t len)
{
    if (s_stUpdate.pFile == nullptr)
        return;
    // A chunk past the announced size: the sender and the device disagree
    // on the package, and the file (on a RAM disk) must not grow without
    // end. The upload is given up; the update does not start.
    if (len > s_stUpdate.nTotalSize - s_stUpdate.nRecvSize) {
        upload_close();
        return;
    }
    if (fwrite(data, 1, len, s_stUpdate.pFile) != len)
        return;
    s_stUpdate.nRecvSize += len;
    if (s_stUpdate.nRecvSize != s_stUpdate.nTotalSize)
        return;
    upload_close();
    updatearg_start(UPLOAD_FILE);
}

// JSON has no NaN or infinity: such a threshold would be saved as a missing
// key and silently read back as the default.
bool aec_threshold_finite(const uint8_t *image)
{
    float f;
    memcpy(&f, image + offsetof(AudioAEC, fDbTalkThreshold), sizeof f);
    return std::isfinite(f);
}

// The frame now in s_stCmdBuf, whole: a query is answered on its channel.
int comcate_dispatch(Channel channel)
{
    if ((s_stCmdBuf.byCmd & CMD_QUERY_FLAG) == 0) {
        controlcmd_process();
        return 0;
    }
    querycmd_process();
    int len = s_stCmdBuf.wLen + CMD_HEADER_LEN;
    if (channel == CHANNEL_HID)
        return usbhid_send_type1(&s_stCmdBuf, len);
    uart_send_data(0, &s_stCmdBuf, len);
    return 0;
}

// Handles every whole frame among the pending serial bytes and keeps the
// start of one that has not arrived completely.
int uart_take_frames()
{
    int result = -3;
    bool handled = false;
    bool skipped = false;
    int pos = 0;
    for (;;) {
        while (pos < s_nUartPend && s_abyUartPend[pos] != CMD_MAGIC) {
            ++pos;
            skipped = true;
        }
        int have = s_nUartPend - pos;
        if (have < CMD_HEADER_LEN)
            break;
        int need = CMD_HEADER_LEN + (s_abyUartPend[pos + 2] | (s_abyUartPend[pos + 3] << 8));
        if (need > UART_FRAME_MAX) {
            // Longer than the line ever carries: not a frame start after
            // all. Look for the next one behind it.
            ++pos;
            skipped = true;
            continue;
        }
        if (have < need)
            break;
        memcpy(&s_stCmdBuf, s_abyUartPend + pos, static_cast<size_t>(need));
        pos += need;
        result = comcate_dispatch(CHANNEL_UART);
        handled = true;
    }
    s_nUartPend -= pos;
    memmove(s_abyUartPend, s_abyUartPend + pos, static_cast<size_t>(s_nUartPend));
    if (handled)
        return result;
    return skipped && s_nUartPend == 0 ? -2 : -3;
}

// A reason longer than one reply is read piece by piece, by its offset.
void reply_update_reason(uint8_t *data, int offset)
{
    char text[UPDATE_REASON_LEN];
    const int code = updatearg_get_refusal(text, sizeof text);
    const int len = static_cast<int>(strlen(text));
    const int from = offset < len ? offset : len;
    const int n = len - from < UPDATE_REASON_CHUNK ? len - from : UPDATE_REASON_CHUNK;
    put_le32(data, static_cast<uint32_t>(code));
    data[4] = static_cast<uint8_t>(len);
    data[5] = static_cast<uint8_t>(len >> 8);
    memcpy(data + UPDATE_REASON_HEAD, text + from, static_cast<size_t>(n));
    s_stCmdBuf.wLen = static_cast<uint16_t>(UPDATE_REASON_HEAD + n);
}

}  // namespace

int comcate_init()
{
    memset(&s_stUpdate, 0, sizeof s_stUpdate);
    memset(&s_stCmdBuf, 0, sizeof s_stCmdBuf);
    s_nUartPend = 0;
    s_llUartLastMs = 0;
    s_llUartQuietMs = 0;
    return 0;
}

int comcate_free() { return 0; }

int comcate_usbhid_read()
{
    int n = usbhid_recv(&s_stCmdBuf, HID_FRAME_LEN);
    if (n < 0)
        return -3;
    if (s_stCmdBuf.byMagic != CMD_MAGIC)
        return -2;
    if (s_stCmdBuf.wLen + CMD_HEADER_LEN > n)
        return -3;
    return comcate_dispatch(CHANNEL_HID);
}

int comcate_uart_read()
{
    if (s_nUartPend > 0 && s_llUartQuietMs - s_llUartLastMs > UART_GAP_MS)
        s_nUartPend = 0;  // the rest of that frame is not coming
    int64_t now = now_ms();
    int n = uart_recv_data(0, s_abyUartPend + s_nUartPend, UART_FRAME_MAX - s_nUartPend);
    if (n <= 0) {
        s_llUartQuietMs = now;
        return -3;
    }
    s_llUartLastMs = now;
    s_nUartPend += n;
    return uart_take_frames();
}

void comcate_uart_quiet()
{
    s_llUartQuietMs = now_ms();
    if (s_nUartPend > 0 && s_llUartQuietMs - s_llUartLastMs > UART_GAP_MS)
        s_nUartPend = 0;  // the rest of that frame is not coming
}

int comcate_uart_wait_ms()
{
    if (s_nUartPend == 0)
        return -1;
    // One past the pause, so that the look that follows finds it over.
    const int64_t left = s_llUartLastMs + UART_GAP_MS + 1 - now_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

int controlcmd_process()
{
    const uint8_t *data = s_stCmdBuf.abyData;
    const uint16_t len = s_stCmdBuf.wLen;
    switch (s_stCmdBuf.byCmd) {
    case CMD_UPLOAD_START:
        if (len == 4)
            upload_start(data);
        break;
    case CMD_UPLOAD_CHUNK:
        upload_chunk(data, len);
        break;
    case CMD_REBOOT:
        puts("reboot");
        appstate_set_reboot(0);
        break;
    case CMD_HARD_DECT:
        puts("hard dect");
        harddect_set_dectstate(1);
        break;
    case CMD_WIFI_MATCH:
        if (appstate_get_wifiexist())
            puts("wifi matches");
        break;
    case CMD_BT_NAME:
        store_name(env_get_devname()->szBTName, data, len);
        break;
    case CMD_UAC_NAME:
        store_name(env_get_devname()->szUacName, data, len);
        break;
    case CMD_AUDIO_MIC:
        if (len == sizeof(AudioMic)) {
            // The speaker level (byte 3) moves only with the volume keys and
            // the host's volume control.
            AudioMic *mic = env_get_mic();
            env_field_set(mic->byMICVolume, data[0]);
            env_field_set(mic->byALCVolume, data[1]);
            env_field_set(mic->bySpkMaxGain, data[2]);
            tskmicin_set_param_mic();
            env_set_modify(1);
        }
        break;
    case CMD_AUDIO_AEC:
        if (len == sizeof(AudioAEC) && aec_threshold_finite(data)) {
            env_copy_bytes(env_get_aec(), data, sizeof(AudioAEC));
            tskmicin_set_param_aec(env_get_aec());
            env_set_modify(1);
        }
        break;
    case CMD_I2S_MASTER:
        if (len == 1)
            aoostate_set_i2sMasterActivity(data[0]);
        break;
    case CMD_VOLUME_UP:
        spkout_ctrl_volume(1);
        spkout_play_keyaudio();
        break;
    case CMD_VOLUME_DOWN:
        spkout_ctrl_volume(0);
        spkout_play_keyaudio();
        break;
    case CMD_MIC_MUTE:
        if (len == 1 && data[0] == 1)
            appstate_set_micinmute(1);
        else if (len == 1 && data[0] == 2)
            appstate_set_micinmute(0);
        break;
    default:
        break;
    }
    s_stCmdBuf.wLen = 0;
    return 0;
}

int querycmd_process()
{
    const uint8_t cmd = s_stCmdBuf.byCmd;
    uint8_t *data = s_stCmdBuf.abyData;
    // The one query that reads its request: where in the text to go on.
    const int reason_at = cmd == QRY_UPDATE_REASON && s_stCmdBuf.wLen >= 2 ? data[0] | (data[1] << 8) : 0;
    s_stCmdBuf.wLen = 0;
    s_stCmdBuf.nStatus = 0;
    memset(data, 0, CMD_PAYLOAD_MAX);
    switch (cmd) {
    case QRY_VERSION:
        put_le32(data, FW_VERSION);
        put_le32(data + 4, FW_BUILD_DATE);
        s_stCmdBuf.wLen = VERSION_REPLY_LEN;
        break;
    case QRY_UPDATE_STATE:
        data[0] = static_cast<uint8_t>(updatearg_get_state());
        s_stCmdBuf.wLen = 1;
        break;
    case QRY_HARD_DECT:
        harddect_get_dectstate(data);
        s_stCmdBuf.wLen = DECT_RESULT_LEN;
        break;
    case QRY_BT_NAME:
        reply_name(env_get_devname()->szBTName);
        break;
    case QRY_UAC_NAME:
        reply_name(env_get_devname()->szUacName);
        break;
    case QRY_AUDIO_MIC:
        env_copy_bytes(data, env_get_mic(), sizeof(AudioMic));
        s_stCmdBuf.wLen = sizeof(AudioMic);
        break;
    case QRY_AUDIO_AEC:
        env_copy_bytes(data, env_get_aec(), sizeof(AudioAEC));
        s_stCmdBuf.wLen = sizeof(AudioAEC);
        break;
    case QRY_UPDATE_REASON:
        reply_update_reason(data, reason_at);
        break;
    default:
        s_stCmdBuf.nStatus = STATUS_UNKNOWN_QUERY;
        break;
    }
    return 0;
}
