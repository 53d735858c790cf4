#include "audio/tsk_micin.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "state/appstate.h"
#include "state/task_thread.h"
#include "audio/audio_dev_io.h"
#include "audio/harddect.h"
#include "audio/rt_thread.h"
#include "audio/tsk_uac.h"
#include "control/uart.h"

namespace {

constexpr const char *ALGO_CFG_FILE = "./rk3308_4_line_mic_array_kt800.cfg";
constexpr int ALGO_REF_CHANNELS = 2;
constexpr int ALGO_MIC_CHANNELS = 4;

constexpr uint32_t MICIN_CARD = 3;
constexpr uint32_t MICIN_DEVICE = 0;
constexpr uint32_t MICIN_BITS = 16;
constexpr uint32_t MICIN_CHANNELS = 8;
constexpr uint32_t MICIN_RATE = 48000;
constexpr int MICIN_FRAMES = 960;
constexpr snd_pcm_uframes_t MICIN_PERIOD = 48;

// Capture channels of one frame.
constexpr int CH_REF_L = 4;
constexpr int CH_REF_R = 5;
constexpr int CH_LINE_IN = 6;
constexpr int CH_AUX = 7;

constexpr int AEC_FIXED = 3;

// The working block in units of N, the bytes of one channel of a transfer.
constexpr int BLOCK_UNITS = 16;
// The areas take 2 + 4 + 1 + 2 = 9 of the 16 units; a wider area must still fit BLOCK_UNITS, which
// sizes the allocation.
constexpr int REF_UNITS = 2;
constexpr int MIC_UNITS = 4;
constexpr int AUX_UNITS = 1;
constexpr int USB_UNITS = 2;

// Direction report: one frame in twelve library results.
constexpr int ANGLE_EVERY = 12;
// Five leading bytes, four angles and four levels of two bytes each, and the end byte: 5 + 8 + 8 +
// 1 = 22.
constexpr int ANGLE_FRAME_LEN = 22;
constexpr int ANGLE_UART = 0;

// The capture card as it is opened: eight channels, 20 ms a transfer.
constexpr AudioDev MICIN_DEV = {
    .nCard = MICIN_CARD, .nDevice = MICIN_DEVICE, .bCapture = 1,
    .nBits = MICIN_BITS, .nChannels = MICIN_CHANNELS, .nRate = MICIN_RATE,
    .nFrames = MICIN_FRAMES, .nReadFrames = MICIN_FRAMES, .nPeriodSize = MICIN_PERIOD,
    .pPcm = nullptr, .pBuffer = nullptr, .nBufLen = 0,
    .nStartThreshold = 0, .count_xrun = 0};

AudioDev s_stAiDev;
AudioData g_audioData;
// Relaxed order is enough because the flag only ends the loop; the join is what makes it safe to
// release what the thread used.
std::atomic<int32_t> s_bThreadRun{0};
TaskThread s_thread;
// The library keeps its address and reads the fields again at every block.
AecParam gst_aecParam;

int fliter_angle_count = 0;
uint8_t s_angle_cmdbuffer[ANGLE_FRAME_LEN];

// Whether the library took its init and its start. Without them it is not
// asked to process: the host gets silence instead.
std::atomic<int32_t> s_algo_ready{0};
// A refused block is said once per init, on the capture thread.
std::atomic<int32_t> s_refusal_said{0};

// A card whose reads fail at once (gone, or overrunning on every call)
// would have the thread spin, at real-time priority where it has it: after
// two failures in a row it waits one transfer's time before the next try.
constexpr long READ_RETRY_NS = 20'000'000;

// Stores each field atomically while the record keeps plain int32_t members. Fields are stored one
// by one, so a reader may meet new values beside old ones during an update.
void aec_store(int32_t &field, int32_t value)
{
    std::atomic_ref<int32_t>(field).store(value, std::memory_order_relaxed);
}

// The board's conversion: truncation toward zero, saturating at the ends of
// the int range, NaN as 0. A plain cast of such a value would be undefined.
int to_int(double v)
{
    // NaN fails both range comparisons below and would reach the cast, so it is tested first.
    if (std::isnan(v))
        return 0;
    if (v >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (v <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(v);
}

void put_le16(uint8_t *p, int16_t value)
{
    auto u = static_cast<uint16_t>(value);
    p[0] = static_cast<uint8_t>(u & 0xFF);
    p[1] = static_cast<uint8_t>(u >> 8);
}

void pause_after_failed_reads(int failed)
{
    if (failed < 2)
        return;
    timespec ts{0, READ_RETRY_NS};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The processed mono voice at the start of the block, or false: the
// library was not ready, or refused the block (it wrote nothing then, and
// the block's start holds the references).
bool process_block()
{
    if (!s_algo_ready.load(std::memory_order_relaxed))
        return false;
    int rc = qvaudio_algor_process(g_audioData.pIn, g_audioData.pOut,
                                   g_audioData.nRefLen + g_audioData.nMicLen + g_audioData.nAuxLen);
    if (rc == 0)
        return true;
    if (s_refusal_said.exchange(1, std::memory_order_relaxed) == 0)
        printf("%s: qvaudio_algor_process refused a block (%d); the host gets silence for each "
               "block refused\n",
               "micin_thread", rc);
    return false;
}

void *micin_thread(void *)
{
    rtthread_enter("micin_thread", RT_CAPTURE_PRIORITY);
    int failed_reads = 0;
    while (s_bThreadRun.load(std::memory_order_relaxed)) {
        if (audio_dev_read(&s_stAiDev) < 0) {
            pause_after_failed_reads(++failed_reads);
            continue;
        }
        failed_reads = 0;
        if (appstate_get_harddect()) {
            // The self-test measures the eight capture channels as they came
            // in: the working block would hold them sorted into areas of
            // different widths, not as eight-sample frames.
            harddect_put_micdata(static_cast<int>(s_stAiDev.nChannels), s_stAiDev.nFrames,
                                 s_stAiDev.pBuffer);
            continue;
        }
        tskmicin_split_transfer(s_stAiDev.pBuffer, s_stAiDev.nFrames, &g_audioData);
        const bool processed = process_block();
        if (appstate_get_audioroute() == ROUTE_UAC) {
            // Muted, or nothing processed: digital silence of the full size,
            // so that the host's stream goes on.
            if (processed && !appstate_get_micinmute())
                conver_1ch_to_2ch(g_audioData.pOut, g_audioData.pUsb, s_stAiDev.nFrames);
            else
                memset(g_audioData.pUsb, 0, static_cast<size_t>(g_audioData.nUsbLen));
            tskuac_put_data(g_audioData.pUsb, static_cast<unsigned>(g_audioData.nUsbLen));
        }
    }
    return nullptr;
}

// Places the areas end to end; `n` is in bytes, the pointers step in samples. With n = 1920 (960
// samples), the microphones start at sample 1920, the auxiliary channel at 5760 and the USB area
// at 6720.
void lay_out_block(int16_t *block, int n)
{
    int16_t *p = block;
    int samples = n / 2;
    g_audioData.pIn = block;
    g_audioData.pOut = block;
    g_audioData.nOutLen = n;
    g_audioData.pRef = p;
    g_audioData.nRefLen = REF_UNITS * n;
    p += REF_UNITS * samples;
    g_audioData.pMic = p;
    g_audioData.nMicLen = MIC_UNITS * n;
    p += MIC_UNITS * samples;
    g_audioData.pAux = p;
    g_audioData.nAuxLen = AUX_UNITS * n;
    p += AUX_UNITS * samples;
    g_audioData.pUsb = p;
    g_audioData.nUsbLen = USB_UNITS * n;
}

}  // namespace

extern "C" int tskmicin_init()
{
    s_stAiDev = MICIN_DEV;
    if (audio_dev_open(&s_stAiDev) != 0)
        return -1;
    int n = s_stAiDev.nBufLen / static_cast<int>(s_stAiDev.nChannels);
    auto *block = static_cast<int16_t *>(malloc(static_cast<size_t>(BLOCK_UNITS) * n));
    if (block == nullptr) {
        // The start-up ends here without a free pass: nothing may stay open.
        audio_dev_close(&s_stAiDev);
        return -1;
    }
    lay_out_block(block, n);
    s_refusal_said.store(0, std::memory_order_relaxed);
    int rc = qvaudio_algor_init(ALGO_CFG_FILE, ALGO_REF_CHANNELS, ALGO_MIC_CHANNELS);
    s_algo_ready.store(rc == 0, std::memory_order_relaxed);
    if (rc != 0)
        printf("%s[%d] qvaudio_algor_init failed (%d); the host gets silence\n", "tskmicin_init",
               __LINE__, rc);
    qvaudio_algor_register_angle_out(ANGLE_OUT);
    tskmicin_set_param_aec(env_get_aec());
    printf("%s[%d] EXIT\n", "tskmicin_init", __LINE__);
    return 0;
}

extern "C" int tskmicin_start()
{
    // A start after a stop without a free: the stopped thread ends on its
    // own within a block; it is joined before the next one is made.
    if (s_bThreadRun.load(std::memory_order_relaxed) == 0)
        s_thread.join();
    s_bThreadRun.store(1, std::memory_order_relaxed);
    int err = s_thread.start(micin_thread);
    if (err != 0) {
        s_bThreadRun.store(0, std::memory_order_relaxed);
        printf("%s[%d] pthread_create: %s\n", "tskmicin_start", __LINE__, strerror(err));
        return -1;
    }
    // A library that did not initialise is not started either: it already
    // said why, and the thread sends silence.
    if (s_algo_ready.load(std::memory_order_relaxed)) {
        int rc = qvaudio_algor_start();
        if (rc != 0) {
            s_algo_ready.store(0, std::memory_order_relaxed);
            printf("%s[%d] qvaudio_algor_start failed (%d); the host gets silence\n",
                   "tskmicin_start", __LINE__, rc);
        }
    }
    return 0;
}

extern "C" int tskmicin_stop()
{
    s_bThreadRun.store(0, std::memory_order_relaxed);
    return 0;
}

extern "C" int tskmicin_free()
{
    s_bThreadRun.store(0, std::memory_order_relaxed);
    s_thread.join();
    qvaudio_algor_free();
    audio_dev_close(&s_stAiDev);
    // pIn is the address malloc returned; the other pointers lie inside the same block and must
    // not be freed.
    free(g_audioData.pIn);
    memset(&g_audioData, 0, sizeof g_audioData);
    printf("%s[%d]\n", "tskmicin_free", __LINE__);
    return 0;
}

int tskmicin_set_param_aec(const AudioAEC *aec)
{
    if (aec == nullptr)
        return -1;
    aec_store(gst_aecParam.nAecDelay, env_field_get(aec->byAECDelay));
    aec_store(gst_aecParam.nNROnVoice, env_field_get(aec->byNROnVoice));
    aec_store(gst_aecParam.nNROffVoice, env_field_get(aec->byNROffVoice));
    // The threshold loses its fraction toward zero: -30.9 is stored as -30.
    aec_store(gst_aecParam.nTalkThreshold, to_int(env_field_get(aec->fDbTalkThreshold)));
    aec_store(gst_aecParam.nDoaGain, env_field_get(aec->byDoaGain));
    aec_store(gst_aecParam.nAecGain, env_field_get(aec->byAecGain));
    aec_store(gst_aecParam.nFixed, AEC_FIXED);
    qvaudio_algo_set_aec_param(0, &gst_aecParam);
    return 0;
}

void tskmicin_split_transfer(const int16_t *capture, int frames, const AudioData *areas)
{
    int16_t *ref = areas->pRef;
    int16_t *mic = areas->pMic;
    int16_t *aux = areas->pAux;
    for (int i = 0; i < frames; ++i) {
        const int16_t *f = capture + static_cast<long>(i) * MICIN_CHANNELS;
        mic[4 * i] = f[0];
        mic[4 * i + 1] = f[1];
        mic[4 * i + 2] = f[2];
        mic[4 * i + 3] = f[3];
        // Asked for every frame, so a plug change can switch the reference in the middle of a
        // transfer.
        if (appstate_get_line_in_hpd()) {
            ref[2 * i] = f[CH_LINE_IN];
            ref[2 * i + 1] = f[CH_LINE_IN];
        } else {
            ref[2 * i] = f[CH_REF_L];
            ref[2 * i + 1] = f[CH_REF_R];
        }
        aux[i] = f[CH_AUX];
    }
}

int tskmicin_set_param_mic()
{
    return 0;
}

int tsk_set_mic_volume(int volume)
{
    // Shares this field with tskmicin_set_param_aec; whichever stores last decides the gain.
    aec_store(gst_aecParam.nAecGain, volume);
    return 0;
}

int ANGLE_OUT(const double *values)
{
    if (++fliter_angle_count < ANGLE_EVERY)
        return 0;
    fliter_angle_count = 0;
    if (values == nullptr)
        return 0;

    uint8_t *f = s_angle_cmdbuffer;
    memset(f, 0, sizeof s_angle_cmdbuffer);
    f[0] = 0x90;
    f[1] = 0x0D;
    f[2] = 0x01;
    f[3] = 0x10;
    f[ANGLE_FRAME_LEN - 1] = 0xFF;
    for (int k = 0; k < 4; ++k) {
        auto angle = static_cast<int16_t>(to_int(values[k]));
        if (angle < 0)
            angle = static_cast<int16_t>(angle + 360);
        put_le16(f + 5 + 2 * k, angle);
        put_le16(f + 13 + 2 * k, static_cast<int16_t>(to_int(values[4 + k] * 100.0)));
    }
    // The line may be busy for a long while (a reply mid-way, a full output
    // buffer): the frame goes to the port's sender thread, never waited for.
    return uart_post_data(ANGLE_UART, s_angle_cmdbuffer, ANGLE_FRAME_LEN);
}
