// The real-time contract of the capture thread (micin_thread), which must
// hand the host a processed block every 20 ms and on which the algorithm
// library runs, its direction callback and its debug recording included.
//
// At its start the thread calls rtthread_enter():
//   - flush-to-zero and denormals-are-zero for its floating point (MXCSR
//     FZ|DAZ on x86, FPCR.FZ on aarch64; a per-thread setting), so that
//     filter states decaying towards zero do not turn into slow subnormals;
//   - SCHED_FIFO at RT_CAPTURE_PRIORITY where the board permits it;
//   - the process's memory locked where the board permits it.
// A refusal is one line on standard output, and the thread runs on as it is.
//
// On the thread, from its first read to its end:
//   - nothing is allocated: every buffer is made at init;
//   - no lock is held across a callback, and none is taken that a thread
//     doing I/O may hold;
//   - no blocking I/O but its own two waits, both on the audio's pace: the
//     capture read (the I2S clock) and the hand-over to the USB task
//     (tskuac_put_data, the host's pace). Everything else leaves through a
//     bounded single-producer ring (state/spsc_ring.h) to a thread that may
//     block: the direction report to the serial port's sender
//     (uart_post_data), the debug recording to the WAV writer
//     (wavesave_write). A full ring drops what did not fit and counts it;
//     the audio is never dropped for it.
//   - a failure is said once, not per block (a line per block would be
//     blocking I/O at 50 lines a second).
#pragma once

// Below the kernel's threaded interrupt handlers (50), whose DMA
// completions the capture waits for; above every ordinary thread.
constexpr int RT_CAPTURE_PRIORITY = 40;

enum RtGranted {
    RT_FLUSH_TO_ZERO = 1,
    RT_SCHED_FIFO = 2,
    RT_MEMORY_LOCKED = 4,
};

extern "C" {
// Puts the calling thread under the contract above; `who` names it in the
// refusal lines, each printed once per process. The RT_* bits of what was
// granted. On the thread itself, before its first transfer.
int rtthread_enter(const char *who, int priority);
}
