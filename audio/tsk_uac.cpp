#include "audio/tsk_uac.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <speex/speex_resampler.h>

#include "state/appstate.h"
#include "state/task_thread.h"
#include "audio/audio_dev_io.h"
#include "audio/spkout.h"
#include "audio/tsk_micin.h"
#include "audio/uac_gadget_abi.h"
#include "board/board.h"
#include "control/tsk_dock.h"
#include "control/usb_hid.h"

namespace {

constexpr const char *UDC_UNBIND = "echo > /sys/kernel/config/usb_gadget/g1/UDC";
constexpr const char *UDC_BIND = "echo ff400000.usb > /sys/kernel/config/usb_gadget/g1/UDC";

constexpr useconds_t NODE_WAIT_US = 50000;
constexpr int SELECT_TIMEOUT_MS = 1000;
// While the host captures and the gadget's card could not be opened (it may
// come up after the host's stream-on), the open is tried again after these
// pauses, doubling from the first to the last.
constexpr int REOPEN_FIRST_MS = 20;
constexpr int REOPEN_MAX_MS = 500;
// Bytes of one playback buffer per kilohertz: 20 ms of 16-bit stereo.
constexpr uint32_t BUFSIZE_PER_KHZ = 80;
// The rate of the microphone task's blocks and of the speaker; a host stream
// at any other rate is converted. A block is 20 ms: 960 stereo frames.
constexpr uint32_t BOARD_RATE = 48000;
constexpr int BLOCK_FRAMES = 960;
constexpr unsigned BLOCK_BYTES = BLOCK_FRAMES * 4;
constexpr int BLOCKS_PER_SECOND = 50;

constexpr auto relaxed = std::memory_order_relaxed;

// Converts interleaved 16-bit stereo from one rate to another and hands the
// result on in whole blocks of a fixed size, which at 44.1 kHz (880 frames in
// a host buffer, 957.8 of them at 48 kHz) is what makes the remainder carry
// over. Everything is allocated by open(), on the USB threads, when the
// stream starts; convert() allocates nothing.
class RateConverter {
public:
    RateConverter() = default;
    RateConverter(const RateConverter &) = delete;
    RateConverter &operator=(const RateConverter &) = delete;
    ~RateConverter() { close(); }

    // `block`: frames per block handed on. False (and closed) when speexdsp
    // has no resampler for the pair or memory runs out.
    bool open(uint32_t in_rate, uint32_t out_rate, int block)
    {
        close();
        if (in_rate == 0 || out_rate == 0 || block <= 0)
            return false;
        int err = 0;
        st_ = speex_resampler_init(2, in_rate, out_rate, RESAMPLE_QUALITY, &err);
        if (st_ == nullptr)
            return false;
        // Room for a block less one frame left over plus one chunk's output.
        const auto chunk_out = static_cast<uint64_t>(CHUNK) * out_rate / in_rate + 2;
        cap_ = static_cast<int>(chunk_out) + block;
        fifo_ = static_cast<int16_t *>(malloc(static_cast<size_t>(cap_) * 4));
        if (fifo_ == nullptr) {
            close();
            return false;
        }
        block_ = block;
        fill_ = 0;
        return true;
    }

    void close()
    {
        if (st_ != nullptr)
            speex_resampler_destroy(st_);
        st_ = nullptr;
        free(fifo_);
        fifo_ = nullptr;
        cap_ = block_ = fill_ = 0;
    }

    bool active() const { return st_ != nullptr; }

    // Converts `frames` frames and calls sink(frames of one block) for each
    // block made whole; returns how many there were.
    template <class Sink>
    int convert(const int16_t *in, int frames, Sink &&sink)
    {
        int blocks = 0;
        while (frames > 0) {
            auto in_len = static_cast<spx_uint32_t>(std::min(frames, CHUNK));
            auto out_len = static_cast<spx_uint32_t>(cap_ - fill_);
            speex_resampler_process_interleaved_int(st_, in, &in_len, fifo_ + 2 * fill_, &out_len);
            in += 2 * in_len;
            frames -= static_cast<int>(in_len);
            fill_ += static_cast<int>(out_len);
            int taken = 0;
            for (; fill_ - taken >= block_; taken += block_, ++blocks)
                sink(fifo_ + 2 * taken);
            if (taken > 0) {
                memmove(fifo_, fifo_ + 2 * taken, static_cast<size_t>(fill_ - taken) * 4);
                fill_ -= taken;
            }
            if (in_len == 0 && out_len == 0)
                break;  // cannot happen with the room made in open(); no spinning if it did
        }
        return blocks;
    }

private:
    // Input frames per resampler call: more than any buffer the driver offers.
    static constexpr int CHUNK = 1024;
    // speexdsp's "desktop" quality.
    static constexpr int RESAMPLE_QUALITY = 5;

    SpeexResamplerState *st_ = nullptr;
    int16_t *fifo_ = nullptr;
    int cap_ = 0;
    int block_ = 0;
    int fill_ = 0;
};

std::atomic<int32_t> s_bThreadRunFlag{0};
TaskThread s_captureThread;
TaskThread s_playThread;

// The host-capture PCM as a 48 kHz stream opens it; another rate changes
// the transfer (playdev_set_rate).
constexpr AudioDev PLAY_DEV = {
    .nCard = 4, .nDevice = 0, .bCapture = 0,
    .nBits = 16, .nChannels = 2, .nRate = BOARD_RATE,
    .nFrames = BLOCK_FRAMES, .nReadFrames = BLOCK_FRAMES, .nPeriodSize = 2048,
    .pPcm = nullptr, .pBuffer = nullptr, .nBufLen = 0,
    .nStartThreshold = 7680, .count_xrun = 0};

// The host-capture PCM. Opened and closed by the USB threads, written by the
// microphone thread; s_stPlayDevLock keeps those from overlapping. It also
// guards s_bCaptureOn: the host's capture stream is on, so the PCM is to be
// open. A disconnect ends the host's streams, and with them that wish.
AudioDev s_stPlayDev;
std::mutex s_stPlayDevLock;
bool s_bCaptureOn = false;
// The microphone's 48 kHz blocks at the host's capture rate, when that is
// another; guarded by s_stPlayDevLock.
RateConverter s_capConv;

char s_szMuteName[] = "Mute Control";
char s_szVolumeName[] = "Volume Control";
UacControl mute_control = {s_szMuteName, 1, {0, 0, 0, 0, 0, 0}, 0};
UacControl volume_control = {s_szVolumeName, 2, {0, 0x0000FCCE, 0x0000D300, 0x0000FFB6, 0x00000100, 21}, 0};

struct UacMapEntry {
    void *addr;
    uint64_t len;
};

struct UacMapping {
    int count;
    UacMapEntry *entries;
};

bool running() { return s_bThreadRunFlag.load(relaxed) != 0; }

void uac_rebind()
{
    board_system(UDC_UNBIND);
    board_system(UDC_BIND);
}

// The host-capture PCM at `rate`: one transfer is 20 ms of it, and the period
// and start threshold keep their length in time (43 ms, 8 transfers).
void playdev_set_rate(AudioDev *dev, uint32_t rate)
{
    *dev = PLAY_DEV;
    dev->nRate = rate;
    if (rate == BOARD_RATE)
        return;
    int frames = std::max(1, static_cast<int>(rate / BLOCKS_PER_SECOND));
    dev->nFrames = frames;
    dev->nReadFrames = frames;
    dev->nPeriodSize = std::max<snd_pcm_uframes_t>(1, 2048ull * rate / BOARD_RATE);
    dev->nStartThreshold = 8ull * static_cast<snd_pcm_uframes_t>(frames);
}

void playdev_close()
{
    std::lock_guard<std::mutex> g(s_stPlayDevLock);
    s_bCaptureOn = false;
    audio_dev_close(&s_stPlayDev);
    s_capConv.close();
}

// The host's capture stream-on: the PCM reopened at its rate. False when the
// card could not be opened (and is to be tried again).
bool playdev_stream_on(uint32_t rate)
{
    std::lock_guard<std::mutex> g(s_stPlayDevLock);
    audio_dev_close(&s_stPlayDev);
    s_capConv.close();
    usleep(1000);
    playdev_set_rate(&s_stPlayDev, rate);
    // A rate the blocks cannot be converted to is not served: 48 kHz blocks
    // played as another rate would come out at the wrong pitch and pace.
    if (rate != BOARD_RATE && !s_capConv.open(BOARD_RATE, rate, s_stPlayDev.nFrames)) {
        printf("host capture at %u Hz: no conversion from %u Hz\n", rate, BOARD_RATE);
        s_bCaptureOn = false;
        return true;
    }
    s_bCaptureOn = true;
    return audio_dev_open(&s_stPlayDev) == 0;
}

// Another try at the open that a stream-on could not make; true when nothing
// is left to try (open now, or the stream ended meanwhile).
bool playdev_retry_open()
{
    std::lock_guard<std::mutex> g(s_stPlayDevLock);
    if (!s_bCaptureOn || s_stPlayDev.pPcm != nullptr)
        return true;
    return audio_dev_open(&s_stPlayDev) == 0;
}

// Waits in 50 ms steps for a node to exist; gives up once the task is
// stopped, and the caller tries the open anyway.
void wait_node(const char *path)
{
    while (board_access(path, F_OK) != 0) {
        usleep(NODE_WAIT_US);
        if (!running())
            return;
    }
}

// A node descriptor select() can take; one beyond FD_SETSIZE would be
// written past the end of the set.
int open_node(const char *path)
{
    wait_node(path);
    int fd = board_open(path, O_RDWR);
    if (fd >= FD_SETSIZE) {
        board_close(fd);
        return -1;
    }
    return fd;
}

// Waits up to `timeout_ms`; the result of select() and its sets.
int wait_node_flags(int fd, fd_set *rset, fd_set *eset, int timeout_ms = SELECT_TIMEOUT_MS)
{
    if (rset != nullptr) {
        FD_ZERO(rset);
        FD_SET(fd, rset);
    }
    FD_ZERO(eset);
    FD_SET(fd, eset);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    return board_select(fd + 1, rset, nullptr, eset, &tv);
}

void *thread_uac_capture(void *)
{
    int fd = open_node(UAC_DEV_CAPTURE);
    if (fd < 0)
        return nullptr;
    int retry_ms = 0;  // the pause before the next open attempt; 0: none due
    while (running()) {
        fd_set eset;
        int ready = wait_node_flags(fd, nullptr, &eset, retry_ms > 0 ? retry_ms : SELECT_TIMEOUT_MS);
        if (ready == 0 && retry_ms > 0) {
            retry_ms = playdev_retry_open() ? 0 : std::min(2 * retry_ms, REOPEN_MAX_MS);
            continue;
        }
        if (ready <= 0 || !FD_ISSET(fd, &eset))
            continue;
        UacEvent ev{};
        if (board_ioctl(fd, UACIOC_DQEVENT, &ev) < 0) {
            int err = errno;
            printf("UACIOC_DQEVENT failed: %s (%d)\n", strerror(err), err);
            continue;
        }
        if (ev.type == UAC_EVENT_STREAMON) {
            uint32_t rate = ev.data[0] | (ev.data[1] << 8) | (ev.data[2] << 16);
            retry_ms = playdev_stream_on(rate) ? 0 : REOPEN_FIRST_MS;
        } else if (ev.type == UAC_EVENT_STREAMOFF) {
            playdev_close();
            retry_ms = 0;
        }
    }
    board_close(fd);
    return nullptr;
}

void unmap_all(UacMapping *map)
{
    if (map->entries != nullptr) {
        for (int i = 0; i < map->count; ++i)
            if (map->entries[i].addr != nullptr)
                board_munmap(map->entries[i].addr, map->entries[i].len);
        free(map->entries);
        map->entries = nullptr;
    }
    map->count = 0;
}

// Requests and maps the driver's playback buffers; false leaves nothing
// mapped, to be tried again on a later pass.
bool setup_buffers(int fd, UacMapping *map)
{
    unmap_all(map);
    UacBufCount cnt{};
    if (board_ioctl(fd, UACIOC_REQBUFS, &cnt) < 0 || cnt.count > INT_MAX)
        return false;
    auto *entries = static_cast<UacMapEntry *>(calloc(cnt.count, sizeof(UacMapEntry)));
    if (entries == nullptr && cnt.count != 0)
        return false;
    for (uint32_t i = 0; i < cnt.count; ++i) {
        UacBuffer buf{};
        buf.index = i;
        void *addr = MAP_FAILED;
        if (board_ioctl(fd, UACIOC_QUERYBUF, &buf) >= 0) {
            entries[i].len = buf.length;
            addr = board_mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buf.offset);
        }
        if (addr == MAP_FAILED) {
            entries[i].addr = nullptr;
            UacMapping partial{static_cast<int>(i), entries};
            unmap_all(&partial);
            return false;
        }
        entries[i].addr = addr;
    }
    map->count = static_cast<int>(cnt.count);
    map->entries = entries;
    return true;
}

struct PlayState {
    int fd;
    int ctl;
    bool connected;
    bool ready;
    UacMapping map;
    // The host's audio at 48 kHz, while it plays at another rate.
    RateConverter conv;
};

// Hands a dequeued buffer to the speaker when the host route is active and
// the buffer, as the driver describes it, lies inside its mapping. At 48 kHz
// the speaker reads the mapped buffer itself; at another rate it gets every
// whole 20 ms block the buffer completes.
void play_buffer(PlayState *st, const UacBuffer &buf)
{
    const UacMapping *map = &st->map;
    if (appstate_get_audioroute() != ROUTE_UAC || map->entries == nullptr ||
        buf.index >= static_cast<uint32_t>(map->count))
        return;
    const UacMapEntry &e = map->entries[buf.index];
    if (e.addr == nullptr || buf.bytesused > e.len)
        return;
    const auto *pcm = static_cast<const int16_t *>(e.addr);
    if (!st->conv.active()) {
        spkout_play_data(0, pcm, static_cast<int>(buf.bytesused));
        return;
    }
    st->conv.convert(pcm, static_cast<int>(buf.bytesused / 4),
                     [](const int16_t *block) { spkout_play_data(0, block, BLOCK_BYTES); });
}

void play_event(PlayState *st, const UacEvent &ev)
{
    switch (ev.type) {
    case UAC_EVENT_STREAMON: {
        UacStream on{};
        on.on = 1;
        board_ioctl(st->fd, UACIOC_STREAM, &on);
        uint32_t rate = ev.data[0] | (ev.data[1] << 8);
        UacBufSize size{};
        size.size = rate / 1000 * BUFSIZE_PER_KHZ;
        board_ioctl(st->fd, UACIOC_SET_BUFSIZE, &size);
        st->conv.close();
        if (rate != BOARD_RATE && !st->conv.open(rate, BOARD_RATE, BLOCK_FRAMES))
            printf("host playback at %u Hz: no conversion to %u Hz\n", rate, BOARD_RATE);
        break;
    }
    case UAC_EVENT_STREAMOFF: {
        UacStream off{};
        board_ioctl(st->fd, UACIOC_STREAM, &off);
        st->conv.close();
        break;
    }
    case UAC_EVENT_CONNECT:
        appstate_set_uacstate(1);
        st->connected = true;
        usleep(2000);
        tskdock_set_usbhid(usbhid_get_fd());
        break;
    case UAC_EVENT_DISCONNECT:
        // The dock lets go of the HID channel before the gadget goes away.
        tskdock_set_usbhid(-1);
        appstate_set_uacstate(0);
        unmap_all(&st->map);
        st->ready = false;
        st->conv.close();
        board_ioctl(st->fd, UACIOC_RELEASE, nullptr);
        uac_rebind();
        playdev_close();
        usleep(2000);
        st->connected = false;
        break;
    case UAC_EVENT_SPK_VOLUME:
        spkout_set_volume(ev.data[0]);
        board_ioctl(st->ctl, UACCTL_GET_VOLUME, &volume_control);
        break;
    case UAC_EVENT_SPK_MUTE:
        board_ioctl(st->ctl, UACCTL_GET_MUTE, &mute_control);
        spkout_set_mute(mute_control.slot[UAC_SLOT_CUR] != 0 ? 1 : 0);
        break;
    case UAC_EVENT_MIC_VOLUME:
        tsk_set_mic_volume(ev.data[0]);
        break;
    default:
        break;
    }
}

void *thread_uac_play(void *)
{
    PlayState st{-1, -1, false, false, {0, nullptr}, {}};
    st.fd = open_node(UAC_DEV_PLAYBACK);
    if (st.fd < 0)
        return nullptr;
    st.ctl = open_node(UAC_DEV_CONTROL);
    if (st.ctl < 0) {
        board_close(st.fd);
        return nullptr;
    }
    board_ioctl(st.ctl, UACCTL_ADD_MUTE, &mute_control);
    board_ioctl(st.ctl, UACCTL_ADD_VOLUME, &volume_control);

    while (running()) {
        if (st.connected && !st.ready)
            st.ready = setup_buffers(st.fd, &st.map);
        fd_set rset, eset;
        if (wait_node_flags(st.fd, &rset, &eset) <= 0)
            continue;
        if (FD_ISSET(st.fd, &eset)) {
            UacEvent ev{};
            if (board_ioctl(st.fd, UACIOC_DQEVENT, &ev) < 0)
                continue;
            play_event(&st, ev);
        }
        if (FD_ISSET(st.fd, &rset)) {
            UacBuffer buf{};
            if (board_ioctl(st.fd, UACIOC_DQBUF, &buf) != 0)
                continue;
            play_buffer(&st, buf);
            board_ioctl(st.fd, UACIOC_QBUF, &buf);
        }
    }
    unmap_all(&st.map);
    board_close(st.fd);
    board_close(st.ctl);
    return nullptr;
}

}  // namespace

int tskuac_init()
{
    s_stPlayDev = PLAY_DEV;
    uac_rebind();
    usbhid_init();
    return 0;
}

int tskuac_start()
{
    // A start after a stop without a free: the stopped threads end on their
    // own; they are joined before the next ones are made.
    if (s_bThreadRunFlag.load(relaxed) == 0) {
        s_captureThread.join();
        s_playThread.join();
    }
    s_bThreadRunFlag.store(1, relaxed);
    s_captureThread.start(thread_uac_capture);
    s_playThread.start(thread_uac_play);
    return 0;
}

int tskuac_stop()
{
    s_bThreadRunFlag.store(0, relaxed);
    return 0;
}

int tskuac_free()
{
    s_bThreadRunFlag.store(0, relaxed);
    s_captureThread.join();
    s_playThread.join();
    // The dock may still hold the HID descriptor from the last connect, and
    // its thread is joined only after this free: it must have let go of the
    // descriptor before it is closed (and its number reused).
    tskdock_set_usbhid(-1);
    tskdock_wait_usbhid_released();
    usbhid_free();
    playdev_close();
    return 0;
}

int tskuac_put_data(const int16_t *pcm, unsigned bytes)
{
    if (!running())
        return -1;
    // A reopen in progress holds the lock; the block is dropped rather than
    // holding the microphone thread through the PCM's close and open.
    std::unique_lock<std::mutex> g(s_stPlayDevLock, std::try_to_lock);
    if (!g.owns_lock() || s_stPlayDev.pPcm == nullptr)
        return -1;
    if (bytes > INT_MAX)
        return -1;
    if (!s_capConv.active())
        return audio_dev_write(&s_stPlayDev, pcm, static_cast<int>(bytes));
    if (pcm == nullptr || bytes != BLOCK_BYTES)
        return -1;
    // Whole transfers at the host's rate; a remainder waits for the next block.
    int result = 0;
    s_capConv.convert(pcm, BLOCK_FRAMES, [&result](const int16_t *frames) {
        int r = audio_dev_write(&s_stPlayDev, frames, s_stPlayDev.nBufLen);
        if (result == 0)
            result = r;
    });
    return result;
}
