#include "control/tsk_dock.h"

#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "state/task_thread.h"
#include "board/board.h"
#include "control/communicate.h"

namespace {

constexpr long DOCK_WAIT_US = 300000;

constexpr auto relaxed = std::memory_order_relaxed;

// Written by the USB audio task (HID), the start-up thread (serial) and the
// task table's passes (run flag); read afresh by the dock thread each turn.
// The HID word is accessed in sequentially consistent order (below).
std::atomic<int32_t> s_fd_hid{-1};
std::atomic<int32_t> g_uart_fd{-1};
std::atomic<int32_t> s_bThreadRunFlag{0};
// 1 while the dock thread may use the HID descriptor it took (from before it
// reads s_fd_hid until the frame is handled). Both words are accessed in
// sequentially consistent order: a thread that withdraws the descriptor and
// then finds this 0 knows that the dock's next look sees the withdrawal.
std::atomic<int32_t> s_bHidInUse{0};

constexpr useconds_t HID_RELEASE_POLL_US = 1000;

TaskThread s_thread;

// A descriptor select() can watch. 0 counts: a process started with standard
// input closed gets it for the first device it opens.
bool watchable(int fd) { return fd >= 0 && fd < FD_SETSIZE; }

bool watch(int fd, fd_set *set, int *max_fd)
{
    if (!watchable(fd))
        return false;
    FD_SET(fd, set);
    if (fd > *max_fd)
        *max_fd = fd;
    return true;
}

void *thread_dock(void *)
{
    int max_fd = -1;
    while (s_bThreadRunFlag.load(relaxed) != 0) {
        fd_set rset;
        FD_ZERO(&rset);
        s_bHidInUse.store(1);
        int hid = s_fd_hid.load();
        if (!watchable(hid))
            s_bHidInUse.store(0);
        bool any = watch(hid, &rset, &max_fd);
        any = watch(g_uart_fd.load(relaxed), &rset, &max_fd) || any;
        if (!any && max_fd < 0) {
            s_bHidInUse.store(0);
            usleep(DOCK_WAIT_US);
            continue;
        }
        // A partial serial frame ends after the line's pause; the dock
        // looks at the port again then, rather than at the end of its step.
        long wait_us = DOCK_WAIT_US;
        const int partial_ms = watchable(g_uart_fd.load(relaxed)) ? comcate_uart_wait_ms() : -1;
        if (partial_ms >= 0 && partial_ms * 1000L < wait_us)
            wait_us = partial_ms * 1000L;
        timeval tv{0, wait_us};
        int ready = board_select(max_fd + 1, &rset, nullptr, nullptr, &tv);
        if (ready >= 0) {
            // Read again: a HID descriptor withdrawn (or replaced) during the
            // wait is not read.
            if (ready > 0 && watchable(hid) && s_fd_hid.load() == hid && FD_ISSET(hid, &rset))
                comcate_usbhid_read();
            int uart = g_uart_fd.load(relaxed);
            if (watchable(uart)) {
                if (ready > 0 && FD_ISSET(uart, &rset))
                    comcate_uart_read();
                else
                    comcate_uart_quiet();
            }
        }
        s_bHidInUse.store(0);
    }
    return nullptr;
}

}  // namespace

int tskdock_init() { return 0; }

int tskdock_start()
{
    // A second start while the thread runs would put two readers on the one
    // frame buffer.
    if (s_thread.held())
        return 0;
    s_bThreadRunFlag.store(1, relaxed);
    s_thread.start(thread_dock);
    return 0;
}

int tskdock_stop()
{
    s_bThreadRunFlag.store(0, relaxed);
    return 0;
}

int tskdock_free()
{
    s_bThreadRunFlag.store(0, relaxed);
    s_thread.join();
    return 0;
}

int tskdock_set_usbhid(int fd)
{
    s_fd_hid.store(fd);
    return 0;
}

int tskdock_wait_usbhid_released()
{
    while (s_bHidInUse.load() != 0)
        usleep(HID_RELEASE_POLL_US);
    return 0;
}

int tskdock_set_uart(int fd)
{
    g_uart_fd.store(fd, relaxed);
    return 0;
}
