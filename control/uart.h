// Serial transport: raw bytes on /dev/ttyS1 at 9600 baud, 8N1.
#pragma once

int uart_init();
int uart_free();
int uart_get_fd(int port);
int uart_recv_data(int port, void *buf, int size);
int uart_send_data(int port, const void *buf, int len);
