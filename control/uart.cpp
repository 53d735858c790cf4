#include "control/uart.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "board/board.h"
#include "control/tsk_dock.h"
#include "state/spsc_ring.h"
#include "state/task_thread.h"

namespace {

constexpr const char *UART_DEV = "/dev/ttyS1";
constexpr int UART_PORTS = 1;

// The kernel's termios record is the leading part of the C library's, which
// is what lets the attributes travel through board_ioctl unchanged.
static_assert(offsetof(termios, c_cflag) == 8);
static_assert(offsetof(termios, c_cc) == 17);

// Read by the dock thread and by the thread the algorithm library reports
// directions on; a descriptor is a whole word.
std::atomic<int32_t> s_uart_fd[UART_PORTS] = {-1};

constexpr auto relaxed = std::memory_order_relaxed;

// Query replies (dock thread) and direction reports (the thread the library
// reports on) share the port. Two non-blocking writers at once make the
// terminal layer refuse one of them (EAGAIN), and a frame must never be
// split by another: one writer at a time.
std::mutex s_send_lock;

// How long a frame may wait for room in the port's output buffer. At 9600
// baud the longest frame leaves in about 40 ms; a writer (the microphone
// thread among them) is never held much longer than that.
constexpr int SEND_WAIT_MS = 50;
// Once part of a frame is out, the rest must follow, or the peer reads the
// next frame's bytes as this one's: a frame is given up half way only when
// the line has taken nothing for this long.
constexpr int FINISH_WAIT_MS = 2000;

// The queue of frames for the sender thread: each frame is its length byte
// and its bytes. 256 bytes hold eleven direction reports, 2.6 s of them: a
// line busy for longer than that has made them stale anyway.
constexpr size_t POST_RING_BYTES = 256;
uint8_t s_post_storage[POST_RING_BYTES];
SpscRing s_post_ring;
RingWakeup s_post_wake;
std::atomic<int32_t> s_post_run{0};
TaskThread s_post_thread;

std::atomic<uint32_t> s_post_queued{0};
std::atomic<uint32_t> s_post_refused{0};  // the queue was full
std::atomic<uint32_t> s_post_left{0};     // still queued when the port closed
std::atomic<uint32_t> s_post_sent{0};
std::atomic<uint32_t> s_post_failed{0};

void count(std::atomic<uint32_t> &c) { c.fetch_add(1, std::memory_order_relaxed); }

int64_t mono_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int port_fd(int port)
{
    if (port < 0 || port >= UART_PORTS)
        return -1;
    return s_uart_fd[port].load(relaxed);
}

[[nodiscard]] int uart_configure(int fd)
{
    termios tio;
    memset(&tio, 0, sizeof tio);
    if (board_ioctl(fd, TCGETS, &tio) != 0)
        return -1;
    // From zero, not from what the port held: raw bytes, nothing translated.
    memset(&tio, 0, sizeof tio);
    tio.c_cflag = CREAD | CLOCAL | CS8;
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    board_ioctl(fd, TCFLSH, reinterpret_cast<void *>(static_cast<intptr_t>(TCIOFLUSH)));
    if (board_ioctl(fd, TCSETS, &tio) != 0)
        return -1;
    int on = 1;
    return board_ioctl(fd, FIONBIO, &on);
}

void *post_thread(void *)
{
    uint8_t frame[UART_POST_MAX];
    for (;;) {
        s_post_wake.wait();
        uint8_t len;
        while (s_post_run.load(relaxed) && s_post_ring.pop(&len, 1)) {
            // A length byte is pushed together with its frame.
            if (!s_post_ring.pop(frame, len))
                break;
            if (uart_send_data(0, frame, len) == len)
                count(s_post_sent);
            else
                count(s_post_failed);
        }
        if (!s_post_run.load(relaxed))
            return nullptr;
    }
}

void post_start()
{
    s_post_ring.reset(s_post_storage, sizeof s_post_storage);
    for (auto *c : {&s_post_queued, &s_post_refused, &s_post_left, &s_post_sent, &s_post_failed})
        c->store(0, relaxed);
    s_post_run.store(1, relaxed);
    if (s_post_thread.start(post_thread) != 0)
        s_post_run.store(0, relaxed);
}

void post_stop()
{
    if (!s_post_thread.held())
        return;
    s_post_run.store(0, relaxed);
    s_post_wake.post();
    s_post_thread.join();
    // What the sender did not get to is lost with the port.
    uint8_t len;
    uint8_t frame[UART_POST_MAX];
    while (s_post_ring.pop(&len, 1) && s_post_ring.pop(frame, len))
        count(s_post_left);
    UartPostStats st;
    uart_post_stats(0, &st);
    if (st.dropped + st.failed > 0)
        printf("uart: %u of %u frames for the sender not sent (the line was busy)\n",
               st.dropped + st.failed, st.queued + s_post_refused.load(relaxed));
}

}  // namespace

int uart_init()
{
    int fd = board_open(UART_DEV, O_RDWR | O_NOCTTY | O_NONBLOCK);
    // Descriptor 0 is a good one: a process started with standard input
    // closed gets it for the first device it opens.
    if (fd >= 0 && uart_configure(fd) != 0) {
        board_close(fd);
        fd = -1;
    }
    s_uart_fd[0].store(fd, relaxed);
    tskdock_set_uart(fd);
    if (fd >= 0 && !s_post_thread.held())
        post_start();
    return 0;
}

int uart_free()
{
    post_stop();
    int fd = s_uart_fd[0].exchange(-1, relaxed);
    if (fd >= 0)
        board_close(fd);
    return 0;
}

int uart_get_fd(int port) { return port_fd(port); }

int uart_recv_data(int port, void *buf, int size)
{
    int fd = port_fd(port);
    if (fd < 0 || buf == nullptr || size < 0)
        return -1;
    return static_cast<int>(read(fd, buf, static_cast<size_t>(size)));
}

int uart_send_data(int port, const void *buf, int len)
{
    int fd = port_fd(port);
    if (fd < 0 || buf == nullptr || len < 0)
        return -1;
    std::lock_guard<std::mutex> one_writer(s_send_lock);
    const auto *p = static_cast<const uint8_t *>(buf);
    size_t left = static_cast<size_t>(len);
    int64_t give_up = mono_ms() + SEND_WAIT_MS;
    while (left > 0) {
        ssize_t w = write(fd, p, left);
        if (w > 0) {
            p += w;
            left -= static_cast<size_t>(w);
            give_up = mono_ms() + FINISH_WAIT_MS;
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno != EAGAIN)
            return -1;
        // The output buffer is full: wait for room, a short while only.
        int64_t wait = give_up - mono_ms();
        if (wait <= 0)
            return -1;
        pollfd pf{fd, POLLOUT, 0};
        if (poll(&pf, 1, static_cast<int>(wait)) < 0 && errno != EINTR)
            return -1;
    }
    return len;
}

int uart_post_data(int port, const void *buf, int len)
{
    if (port_fd(port) < 0 || buf == nullptr || len < 1 || len > UART_POST_MAX)
        return -1;
    uint8_t rec[1 + UART_POST_MAX];
    rec[0] = static_cast<uint8_t>(len);
    memcpy(rec + 1, buf, static_cast<size_t>(len));
    if (!s_post_ring.push(rec, 1 + static_cast<size_t>(len))) {
        count(s_post_refused);
        return -1;
    }
    count(s_post_queued);
    s_post_wake.post();
    return len;
}

int uart_post_stats(int port, UartPostStats *out)
{
    if (out == nullptr || port != 0)
        return -1;
    out->queued = s_post_queued.load(relaxed);
    out->dropped = s_post_refused.load(relaxed) + s_post_left.load(relaxed);
    out->sent = s_post_sent.load(relaxed);
    out->failed = s_post_failed.load(relaxed);
    return 0;
}
