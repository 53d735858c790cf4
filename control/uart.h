// Serial transport: raw bytes on /dev/ttyS1 at 9600 baud, 8N1.
#pragma once

extern "C" {
// Only port 0 exists; every call takes any other as a port that is not open.
//
// Opens and configures /dev/ttyS1 (non-blocking, raw) and hands its
// descriptor to the dock (-1 when it would not open). 0 either way. Start-up,
// main thread.
int uart_init();
// Closes the port. 0.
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
}
