#include "audio/wave_save.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "board/board.h"
#include "state/spsc_ring.h"
#include "state/task_thread.h"

namespace {

constexpr uint32_t WAVE_FMT_SIZE = 16;
constexpr uint16_t WAVE_FORMAT_PCM = 1;
constexpr uint16_t WAVE_BITS = 16;
constexpr uint32_t WAVE_HEADER_REST = 36;  // RIFF size beyond the data

// Recordings open at once.
constexpr int WAVE_SLOTS = 8;
// A recording's queue holds two seconds of it, within these bounds; the
// writer is woken once a quarter of it waits, so that it writes in large
// pieces, whatever buffer the stream has.
constexpr size_t RING_MIN = 64 * 1024;
constexpr size_t RING_MAX = 4 * 1024 * 1024;
constexpr size_t RING_SECONDS = 2;

// One open recording. The producer (the record's user, the capture thread
// for the algorithm library) only pushes into the ring; the writer thread
// and wavesave_free take from it and write, one at a time under `io`.
struct Slot {
    std::atomic<WaveSave *> owner{nullptr};
    std::mutex io;
    FILE *file = nullptr;  // null while the slot is free
    uint8_t *storage = nullptr;
    SpscRing ring;
    size_t batch = 0;
    std::atomic<uint32_t> lost{0};  // bytes refused by a full ring
};

Slot s_slots[WAVE_SLOTS];
// Creates, frees and the writer thread's life.
std::mutex s_life;
int s_open = 0;
TaskThread s_writer;
std::atomic<int32_t> s_writer_run{0};
RingWakeup s_wake;

void fill_header(WaveHeader &h, int rate, int channels)
{
    memset(&h, 0, sizeof h);
    memcpy(h.riff, "RIFF", 4);
    memcpy(h.wave, "WAVE", 4);
    memcpy(h.fmt, "fmt ", 4);
    memcpy(h.data, "data", 4);
    h.fmt_size = WAVE_FMT_SIZE;
    h.format = WAVE_FORMAT_PCM;
    h.channels = static_cast<uint16_t>(channels);
    h.rate = static_cast<uint32_t>(rate);
    h.byte_rate = static_cast<uint32_t>(h.channels) * 2u * h.rate;
    h.block_align = static_cast<uint16_t>(h.channels * 2u);
    h.bits = WAVE_BITS;
}

size_t ring_bytes(uint32_t byte_rate)
{
    size_t want = static_cast<size_t>(byte_rate) * RING_SECONDS;
    size_t n = RING_MIN;
    while (n < want && n < RING_MAX)
        n *= 2;
    return n;
}

Slot *find(const WaveSave *ws)
{
    for (Slot &s : s_slots)
        if (s.owner.load(std::memory_order_acquire) == ws)
            return &s;
    return nullptr;
}

// With the slot's io lock held: everything queued into the file.
void drain(Slot &s)
{
    const uint8_t *at;
    while (size_t n = s.ring.peek(&at)) {
        fwrite(at, 1, n, s.file);
        s.ring.consume(n);
    }
}

void *writer_thread(void *)
{
    for (;;) {
        s_wake.wait();
        for (Slot &s : s_slots) {
            if (s.owner.load(std::memory_order_acquire) == nullptr)
                continue;
            std::lock_guard<std::mutex> l(s.io);
            if (s.file != nullptr)
                drain(s);
        }
        if (!s_writer_run.load(std::memory_order_relaxed))
            return nullptr;
    }
}

// With s_life held.
void writer_start()
{
    if (s_writer.held())
        return;
    s_writer_run.store(1, std::memory_order_relaxed);
    if (s_writer.start(writer_thread) != 0)
        s_writer_run.store(0, std::memory_order_relaxed);
}

void writer_stop()
{
    if (!s_writer.held())
        return;
    s_writer_run.store(0, std::memory_order_relaxed);
    s_wake.post();
    s_writer.join();
}

// With s_life held: a slot with its queue, or null.
Slot *open_slot(WaveSave *ws, FILE *file)
{
    Slot *slot = nullptr;
    for (Slot &s : s_slots)
        if (s.file == nullptr) {
            slot = &s;
            break;
        }
    if (slot == nullptr)
        return nullptr;
    const size_t cap = ring_bytes(ws->stHeader.byte_rate);
    auto *storage = static_cast<uint8_t *>(malloc(cap));
    if (storage == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> l(slot->io);
    slot->file = file;
    slot->storage = storage;
    slot->ring.reset(storage, cap);
    slot->batch = cap / 4;
    slot->lost.store(0, std::memory_order_relaxed);
    slot->owner.store(ws, std::memory_order_release);
    return slot;
}

// With s_life held: the slot's queue written out and the slot given back.
// The stream, and how many bytes its recording lost.
FILE *close_slot(Slot &s, uint32_t *lost)
{
    std::lock_guard<std::mutex> l(s.io);
    drain(s);
    *lost = s.lost.load(std::memory_order_relaxed);
    FILE *file = s.file;
    s.owner.store(nullptr, std::memory_order_relaxed);
    s.file = nullptr;
    free(s.storage);
    s.storage = nullptr;
    s.ring.reset(nullptr, 0);
    --s_open;
    return file;
}

void say_lost(uint32_t lost)
{
    if (lost > 0)
        printf("wavesave_free: %u bytes not recorded: the writer fell behind\n", lost);
}

}  // namespace

extern "C" int wavesave_create(WaveSave *ws, int rate, int channels, const char *path)
{
    if (ws == nullptr || path == nullptr)
        return -1;
    // A record created again without being finished: finish it first. If
    // its owner has cleared it meanwhile, the old file keeps what it got,
    // without its sizes.
    if (Slot *old = find(ws)) {
        if (ws->pFile == old->file) {
            wavesave_free(ws);
        } else {
            std::lock_guard<std::mutex> life(s_life);
            uint32_t lost;
            fclose(close_slot(*old, &lost));
            say_lost(lost);
            if (s_open == 0)
                writer_stop();
        }
    }
    fill_header(ws->stHeader, rate, channels);
    ws->nFrameCount = 0;
    ws->pFile = fopen(board_path(path).c_str(), "wb");
    if (ws->pFile == nullptr)
        return 0;
    // The header goes in now with both sizes 0, so that the data lands
    // after it even when the recording is never finished. It goes through
    // the descriptor: the stream has seen no operation yet, so its user may
    // still give it a buffer of its own (setvbuf), and the stream's writes
    // follow at the descriptor's offset.
    const int fd = fileno(ws->pFile);
    const bool header = write(fd, &ws->stHeader, sizeof ws->stHeader) ==
                        static_cast<ssize_t>(sizeof ws->stHeader);
    std::lock_guard<std::mutex> l(s_life);
    if (!header || open_slot(ws, ws->pFile) == nullptr) {
        // Nothing to record into: as for a file that cannot be made.
        fclose(ws->pFile);
        ws->pFile = nullptr;
        return 0;
    }
    ++s_open;
    writer_start();
    return 0;
}

extern "C" int wavesave_write(WaveSave *ws, const void *data, int bytes)
{
    if (ws == nullptr || ws->pFile == nullptr || bytes <= 0 || data == nullptr)
        return -1;
    Slot *s = find(ws);
    if (s == nullptr)
        return -1;
    if (!s->ring.push(data, static_cast<size_t>(bytes))) {
        // The writer is behind by the whole queue: these bytes are not in
        // the file, nor in its size.
        s->lost.fetch_add(static_cast<uint32_t>(bytes), std::memory_order_relaxed);
        return -1;
    }
    // A zero channel count would make every frame empty; count none then.
    uint32_t align = ws->stHeader.block_align;
    if (align != 0)
        ws->nFrameCount += static_cast<uint32_t>(bytes) / align;
    if (s->ring.used() >= s->batch)
        s_wake.post();
    return 0;
}

extern "C" int wavesave_free(WaveSave *ws)
{
    if (ws == nullptr || ws->pFile == nullptr)
        return 0;
    std::lock_guard<std::mutex> life(s_life);
    uint32_t lost = 0;
    if (Slot *s = find(ws))
        close_slot(*s, &lost);
    ws->stHeader.data_size = ws->nFrameCount * ws->stHeader.block_align;
    ws->stHeader.riff_size = ws->stHeader.data_size + WAVE_HEADER_REST;
    if (fseek(ws->pFile, 0, SEEK_SET) == 0)
        fwrite(&ws->stHeader, sizeof ws->stHeader, 1, ws->pFile);
    fclose(ws->pFile);
    ws->pFile = nullptr;
    ws->nFrameCount = 0;
    say_lost(lost);
    if (s_open == 0)
        writer_stop();
    return 0;
}
