// The board port: the one door through which the application reaches device
// nodes, board files and the shell. Two bindings exist, chosen at link time:
// board_linux.cpp (the device: straight to libc and /bin/sh) and the
// simulated board in sim/.
#pragma once

#include <sys/select.h>
#include <sys/types.h>

#include <cstddef>

// A board path as it lives on this machine. Returned by value so that a
// temporary can be handed straight to fopen() and friends.
struct BoardPath {
    char sz[4096];
    const char *c_str() const { return sz; }
};

extern "C" {
// Where a board path ("/jffs2/ConfAudio.json", "/tmp/update.bin",
// "/sys/class/gpio/...", "./ConfAudio.json") lives here; the identity on the
// device. A path that does not fit yields the empty string, which every open
// refuses.
[[nodiscard]] BoardPath board_path(const char *path);
// The same for calls that act on a link itself rather than on what it
// leads to (lstat, rename, unlink, remove): a link in the last place of the
// path is not followed. Any link before it is.
[[nodiscard]] BoardPath board_path_nofollow(const char *path);

// System calls on device nodes and board files. Paths are board paths.
// Results and errno are the system call's; any thread.
[[nodiscard]] int board_open(const char *path, int flags, mode_t mode = 0);
int board_close(int fd);
int board_ioctl(int fd, unsigned long request, void *arg);
[[nodiscard]] int board_select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                               struct timeval *timeout);
[[nodiscard]] void *board_mmap(void *addr, size_t length, int prot, int flags, int fd,
                               off_t offset);
int board_munmap(void *addr, size_t length);
[[nodiscard]] int board_access(const char *path, int mode);

// A shell command, with the result of system(3): a wait status. Blocks
// until the command ends.
int board_system(const char *command);

// A program run with its arguments and no shell in between (argv[0] is the
// program's board path, the list ends with nullptr); the result is a wait
// status as from board_system, 127 << 8 when the program cannot be run, -1
// when waiting for it fails. Blocks until the program ends.
int board_exec(const char *const argv[]);

// The calling thread's scheduling: SCHED_FIFO at `priority` (1 to 99). 0,
// or the error number that refused it (the thread keeps its scheduling).
// The simulated board refuses it (ENOTSUP): it is a process among others on
// a workstation, where a real-time thread that spins takes a core for good.
[[nodiscard]] int board_thread_realtime(int priority);
// Keeps the process's pages in memory: those mapped now and those mapped
// later, each from its first touch (so that the 8 MiB a thread's stack may
// grow to is not taken at once). 0, or the error number that refused it.
// The simulated board refuses it (ENOTSUP).
[[nodiscard]] int board_lock_memory();

// The application's process entry, called by the binding's main() on the
// main thread: autorun with an argument or AUTORUN in the environment, else
// interactive. 0 after tear-down (in autorun mode that has run "reboot");
// -5, without tear-down, when a task fails to initialise.
int app_main(int argc, char *argv[]);
}
