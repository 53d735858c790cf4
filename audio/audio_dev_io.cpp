// PCM device layer: every stream of the device is opened, moved and closed
// here, one AudioDev record per stream.
#include "audio/audio_dev_io.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <memory>
#include <mutex>

namespace {

// The sleep follows each failed attempt, the last one too, so a device that stays busy holds the
// caller for at least 40 x 2 ms = 80 ms.
constexpr int kOpenAttempts = 40;
constexpr useconds_t kOpenRetryUs = 2000;

// Sample format by width in bits, widths 8 to 32; the gaps are widths ALSA
// has no plain little-endian format for.
constexpr snd_pcm_format_t U = SND_PCM_FORMAT_UNKNOWN;
constexpr snd_pcm_format_t s_aemFormatByBits[25] = {
    SND_PCM_FORMAT_S8, U, U, U, U, U, U, U,      // 8 .. 15
    SND_PCM_FORMAT_S16_LE, U, U, U, U, U, U, U,  // 16 .. 23
    SND_PCM_FORMAT_S24_LE, U, U, U, U, U, U, U,  // 24 .. 31
    SND_PCM_FORMAT_S32_LE,                       // 32
};

// The range is tested before the subtraction, which would wrap for a width below 8. Width 16 reads
// index 8, SND_PCM_FORMAT_S16_LE, and width 20 reads index 12, a gap.
snd_pcm_format_t audio_dev_format(uint32_t bits)
{
    if (bits < 8 || bits > 32)
        return SND_PCM_FORMAT_UNKNOWN;
    return s_aemFormatByBits[bits - 8];
}

// Card 1, device 0, playback is the speaker's mixing PCM; everything else is
// a plain hardware device.
void audio_dev_name(const AudioDev *dev, char *name, size_t size)
{
    if (dev->nCard == 1 && dev->nDevice == 0 && dev->bCapture == 0)
        snprintf(name, size, "plug:playback");
    else
        snprintf(name, size, "hw:%u,%u", dev->nCard, dev->nDevice);
}

struct HwParamsFree {
    void operator()(snd_pcm_hw_params_t *p) const { snd_pcm_hw_params_free(p); }
};
struct SwParamsFree {
    void operator()(snd_pcm_sw_params_t *p) const { snd_pcm_sw_params_free(p); }
};

// ALSA's library prints a line of its own for each open that fails, and a
// card that is not there yet is tried 40 times in a row, on every attempt
// the callers make: hundreds of lines. The attempts fail without a message;
// what the library says outside them reaches standard error as before.
thread_local bool t_bOpening = false;

__attribute__((format(printf, 5, 6))) void alsa_lib_error(const char *file, int line,
                                                           const char *function, int err,
                                                           const char *fmt, ...)
{
    if (t_bOpening)
        return;
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "ALSA lib %s:%i:(%s) ", file, line, function);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    if (err != 0)
        fprintf(stderr, ": %s", snd_strerror(err));
    fputc('\n', stderr);
}

// Every failure past the open attempts leaves the record closed.
int audio_dev_fail(AudioDev *dev, int result)
{
    // Closing copes with a half-built record because audio_dev_close tests the handle and the
    // buffer separately.
    audio_dev_close(dev);
    return result;
}

// Transfer length in bytes; -1 when it does not fit a signed 32-bit length.
[[nodiscard]] int audio_dev_buflen(const AudioDev *dev)
{
    // The first factor is widened, so the whole product is worked in 64 bits before the range
    // test: 960 frames x 2 channels x 16 bits / 8 = 3840 bytes.
    long long len = static_cast<long long>(dev->nFrames) * dev->nChannels * dev->nBits / 8;
    if (len < 0 || len > INT_MAX)
        return -1;
    return static_cast<int>(len);
}

}  // namespace

int audio_dev_open(AudioDev *dev)
{
    if (dev == nullptr)
        return -1;
    char name[32];
    audio_dev_name(dev, name, sizeof name);
    snd_pcm_format_t format = audio_dev_format(dev->nBits);
    snd_pcm_stream_t stream = dev->bCapture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;

    static std::once_flag s_quiet;
    std::call_once(s_quiet, [] { snd_lib_error_set_handler(alsa_lib_error); });
    snd_pcm_t *pcm = nullptr;
    t_bOpening = true;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        if (snd_pcm_open(&pcm, name, stream, 0) >= 0)
            break;
        pcm = nullptr;
        usleep(kOpenRetryUs);
    }
    t_bOpening = false;
    if (pcm == nullptr)
        return -1;
    dev->pPcm = pcm;

    {
        snd_pcm_hw_params_t *raw = nullptr;
        if (snd_pcm_hw_params_malloc(&raw) < 0)
            return audio_dev_fail(dev, -2);
        std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree> hw(raw);
        if (snd_pcm_hw_params_any(pcm, hw.get()) < 0)
            return audio_dev_fail(dev, -2);
        if (snd_pcm_hw_params_set_access(pcm, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED) < 0)
            return audio_dev_fail(dev, -2);
        printf("format = %d\n", static_cast<int>(format));
        // ALSA asserts on an unknown format rather than refusing it, so the
        // refusal is made here.
        if (format == SND_PCM_FORMAT_UNKNOWN || snd_pcm_hw_params_set_format(pcm, hw.get(), format) < 0)
            return audio_dev_fail(dev, -2);
        if (snd_pcm_hw_params_set_channels(pcm, hw.get(), dev->nChannels) < 0)
            return audio_dev_fail(dev, -2);
        if (snd_pcm_hw_params_set_rate(pcm, hw.get(), dev->nRate, 0) < 0)
            return audio_dev_fail(dev, -2);
        int dir = 0;
        int err = snd_pcm_hw_params_set_period_size_near(pcm, hw.get(), &dev->nPeriodSize, &dir);
        if (err < 0) {
            fprintf(stderr, "%s: unable to set period size %lu: %s\n", name,
                    static_cast<unsigned long>(dev->nPeriodSize), snd_strerror(err));
            return audio_dev_fail(dev, err);
        }
        if (snd_pcm_hw_params(pcm, hw.get()) < 0)
            return audio_dev_fail(dev, -2);
        snd_pcm_uframes_t buffer_size = 0;
        snd_pcm_hw_params_get_buffer_size(hw.get(), &buffer_size);
        printf("%s, buffer size = %d\n", name, static_cast<int>(buffer_size));
    }

    {
        snd_pcm_sw_params_t *raw = nullptr;
        if (snd_pcm_sw_params_malloc(&raw) < 0)
            return audio_dev_fail(dev, -2);
        std::unique_ptr<snd_pcm_sw_params_t, SwParamsFree> sw(raw);
        int err = snd_pcm_sw_params_current(pcm, sw.get());
        if (err < 0)
            return audio_dev_fail(dev, err);
        err = snd_pcm_sw_params_set_start_threshold(pcm, sw.get(), dev->nStartThreshold);
        if (err < 0) {
            printf("Unable to set start threshold mode for playback: %s\n", snd_strerror(err));
            return audio_dev_fail(dev, err);
        }
        err = snd_pcm_sw_params(pcm, sw.get());
        if (err < 0) {
            printf("Unable to set sw params for playback: %s\n", snd_strerror(err));
            return audio_dev_fail(dev, err);
        }
    }

    if (snd_pcm_prepare(pcm) < 0)
        return audio_dev_fail(dev, -2);

    int len = audio_dev_buflen(dev);
    if (len < 0)
        return audio_dev_fail(dev, -3);
    dev->nBufLen = len;
    // calloc(0) may hand back null; a zero-length transfer still gets a buffer.
    dev->pBuffer = static_cast<int16_t *>(calloc(len > 0 ? static_cast<size_t>(len) : 1, 1));
    if (dev->pBuffer == nullptr)
        return audio_dev_fail(dev, -3);
    dev->count_xrun = 0;
    return 0;
}

int audio_dev_read(AudioDev *dev)
{
    if (dev == nullptr || dev->pPcm == nullptr || dev->pBuffer == nullptr || dev->nFrames <= 0)
        return -1;
    // A read size that does not divide the transfer would run past the buffer.
    if (dev->nReadFrames <= 0 || dev->nFrames % dev->nReadFrames != 0)
        return -1;
    const ssize_t frame_bytes = snd_pcm_frames_to_bytes(dev->pPcm, 1);
    if (frame_bytes <= 0)
        return -1;
    char *base = reinterpret_cast<char *>(dev->pBuffer);
    snd_pcm_uframes_t pos = 0;
    const auto total = static_cast<snd_pcm_uframes_t>(dev->nFrames);
    for (;;) {
        snd_pcm_uframes_t want = static_cast<snd_pcm_uframes_t>(dev->nReadFrames);
        // Bounds the request after a short read. With 960 frames in calls of 480, reads of 300 and
        // 480 leave 180, so the third call asks for 180 and, if it gets them, returns 180.
        if (want > total - pos)
            want = total - pos;
        char *at = base + pos * static_cast<snd_pcm_uframes_t>(frame_bytes);
        snd_pcm_sframes_t got = snd_pcm_readi(dev->pPcm, at, want);
        if (got <= 0) {
            printf("snd_pcm_readi error=%d, hw:%d-%d, %s\n", static_cast<int>(got),
                   static_cast<int>(dev->nCard), static_cast<int>(dev->nDevice),
                   snd_strerror(static_cast<int>(got)));
            snd_pcm_prepare(dev->pPcm);
            // Gets capture going again after the prepare. Its result is dropped, since the
            // transfer is already lost and the next call fills pBuffer from the start.
            snd_pcm_readi(dev->pPcm, at, want);
            return -1;
        }
        // A short read (the stream stopped part-way) is not a whole transfer:
        // keep reading, so that the transfer is either complete or lost.
        pos += static_cast<snd_pcm_uframes_t>(got);
        if (pos >= total)
            return static_cast<int>(got);
    }
}

int audio_dev_write(AudioDev *dev, const int16_t *data, int bytes)
{
    if (dev == nullptr || dev->pPcm == nullptr || data == nullptr)
        return -1;
    if (bytes != dev->nBufLen)
        return -1;
    return audio_dev_write_frames(dev, data, dev->nFrames);
}

int audio_dev_write_frames(AudioDev *dev, const int16_t *data, int count)
{
    if (dev == nullptr || dev->pPcm == nullptr || data == nullptr || count <= 0)
        return -1;
    snd_pcm_state_t state = snd_pcm_state(dev->pPcm);
    if (state == SND_PCM_STATE_SETUP) {
        snd_pcm_prepare(dev->pPcm);
    } else if (state == SND_PCM_STATE_SUSPENDED) {
        snd_pcm_resume(dev->pPcm);
        snd_pcm_prepare(dev->pPcm);
    }
    const auto frames = static_cast<snd_pcm_uframes_t>(count);
    snd_pcm_sframes_t put = snd_pcm_writei(dev->pPcm, data, frames);
    if (put > 0)
        return 0;
    dev->count_xrun++;
    printf("snd_pcm_writei error=%d, hw:%d-%d, %s, count_xrun = %d\n", static_cast<int>(put),
           static_cast<int>(dev->nCard), static_cast<int>(dev->nDevice),
           snd_strerror(static_cast<int>(put)), dev->count_xrun);
    snd_pcm_prepare(dev->pPcm);
    snd_pcm_writei(dev->pPcm, data, frames);
    return 0;
}

long audio_dev_queued(AudioDev *dev, int *running)
{
    *running = 0;
    if (dev == nullptr || dev->pPcm == nullptr || dev->bCapture)
        return -1;
    snd_pcm_state_t state = snd_pcm_state(dev->pPcm);
    if (state == SND_PCM_STATE_XRUN || state == SND_PCM_STATE_SETUP)
        return 0;
    *running = state == SND_PCM_STATE_RUNNING;
    snd_pcm_sframes_t delay = 0;
    int err = snd_pcm_delay(dev->pPcm, &delay);
    if (err == -EPIPE) {
        *running = 0;  // it has just run dry: the next write tells
        return 0;
    }
    if (err < 0)
        return -1;
    return delay > 0 ? static_cast<long>(delay) : 0;
}

int audio_dev_stop(AudioDev *dev, int drain)
{
    if (dev == nullptr || dev->pPcm == nullptr)
        return -1;
    if (drain)
        snd_pcm_drain(dev->pPcm);
    else
        snd_pcm_drop(dev->pPcm);
    return 0;
}

int audio_dev_close(AudioDev *dev)
{
    if (dev == nullptr)
        return -1;
    if (dev->pPcm != nullptr) {
        snd_pcm_close(dev->pPcm);
        // Cleared so that a second close does nothing and reads and writes turn the record away.
        dev->pPcm = nullptr;
    }
    if (dev->pBuffer != nullptr) {
        free(dev->pBuffer);
        dev->pBuffer = nullptr;
    }
    return 0;
}

// Runs forwards, so dst may be src: position i is written only after sample 2i + 1 has been read,
// and later reads lie further on. {10, 20, 30, 40} becomes {20, 40}.
void conver_2ch_to_1ch(const int16_t *src, int16_t *dst, int frames)
{
    for (int i = 0; i < frames; ++i)
        dst[i] = src[2 * i + 1];
}

void conver_1ch_to_2ch(const int16_t *src, int16_t *dst, int frames)
{
    // Backwards, so that widening in place (dst == src) works too.
    for (int i = frames - 1; i >= 0; --i) {
        // Going forwards in place, {5, 7} would lose its 7 when frame 0 writes dst[1]. From the
        // end, the result is {5, 5, 7, 7}.
        int16_t s = src[i];
        dst[2 * i] = s;
        dst[2 * i + 1] = s;
    }
}
