// Serial transport: raw bytes on /dev/ttyS1 at 9600 baud, 8N1.
#pragma once

#include <cstdint>

extern "C" {
// Only port 0 exists; every call takes any other as a port that is not open.
//
// Opens and configures /dev/ttyS1 (non-blocking, raw), hands its
// descriptor to the dock (-1 when it would not open) and starts the port's
// sender thread (below) when it opened. 0 either way. Start-up, main thread.
int uart_init();
// Ends the sender thread (frames still queued are dropped and counted),
// closes the port and, when frames were dropped, says how many in one line.
// 0.
int uart_free();
// The port's descriptor, or -1 when it is not open.
int uart_get_fd(int port);
// Reads up to `size` bytes into `buf` (the caller's) without waiting: the
// bytes read, 0 or -1 (errno EAGAIN) when none are there, -1 when the port
// is not open. Dock thread.
[[nodiscard]] int uart_recv_data(int port, void *buf, int size);
// Safe from several threads (dock and capture): frames are written one after
// the other, never mixed; `buf` is read only during the call. Waits up to
// 50 ms for room in a full output buffer; once part of the frame is out, the
// rest follows (given up only after 2 s in which the line took nothing).
// Returns `len` once the frame is out, -1 if the port is not open or had no
// room in time.
int uart_send_data(int port, const void *buf, int len);

// The longest frame uart_post_data takes.
constexpr int UART_POST_MAX = 63;

// For a thread that must not wait (the capture thread's direction report):
// copies the frame of `len` bytes (1 to UART_POST_MAX; `buf` is read only
// during the call) into the port's queue and returns at once; the sender
// thread writes it with uart_send_data, whole and in order. `len` when
// queued; -1 when the port is not open, the length is out of range, or the
// queue is full (about 2.5 s of direction reports waiting: the line is
// busy), and the frame is dropped and counted. Never blocks, allocates or
// takes a lock. One producer thread at a time.
int uart_post_data(int port, const void *buf, int len);

struct UartPostStats {
    uint32_t queued;   // frames taken by uart_post_data
    uint32_t dropped;  // frames refused by a full queue, or left in it at free
    uint32_t sent;     // frames the sender wrote whole
    uint32_t failed;   // frames uart_send_data gave up (the line took nothing in time)
};
// The counts since uart_init into `out`. -1 for a null `out` or another
// port, else 0. Any thread.
int uart_post_stats(int port, UartPostStats *out);
}
