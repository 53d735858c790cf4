// Serial transport: raw bytes on /dev/ttyS1 at 9600 baud, 8N1.
#pragma once

extern "C" {
int uart_init();
int uart_free();
int uart_get_fd(int port);
int uart_recv_data(int port, void *buf, int size);
// Safe from several threads: frames are written one after the other, never
// mixed. Waits up to 50 ms for room in a full output buffer; returns `len`
// once the frame is out, -1 if the port is not open or had no room in time.
int uart_send_data(int port, const void *buf, int len);
}
