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
BoardPath board_path(const char *path);

// System calls on device nodes and board files. Paths are board paths.
int board_open(const char *path, int flags, mode_t mode = 0);
int board_close(int fd);
int board_ioctl(int fd, unsigned long request, void *arg);
int board_select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                 struct timeval *timeout);
void *board_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
int board_munmap(void *addr, size_t length);
int board_access(const char *path, int mode);

// A shell command, with the result of system(3): a wait status.
int board_system(const char *command);

// A program run with its arguments and no shell in between (argv[0] is the
// program's board path, the list ends with nullptr); the result is a wait
// status as from board_system, 127 << 8 when the program cannot be run.
int board_exec(const char *const argv[]);

// The application's process entry, called by the binding's main().
int app_main(int argc, char *argv[]);
}
