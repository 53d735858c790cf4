// Board port, device binding: every call goes straight to the system.
#include "board/board.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Forwards the application's device, file and shell calls to libc, keeping no state between calls.
// The open and access wrappers pass their path through board_path, whose temporary result lives
// until the system call returns. board_exec hands argv[0] to the system as it stands.
extern char **environ;

BoardPath board_path(const char *path)
{
    BoardPath out;
    out.sz[0] = '\0';
    if (path != nullptr) {
        size_t len = strlen(path);
        // Strictly less, to leave room for the terminator: 4095 characters fit, 4096 leave the
        // empty string.
        if (len < sizeof out.sz)
            memcpy(out.sz, path, len + 1);
    }
    return out;
}

// No link is resolved here, so both variants can share one copy.
BoardPath board_path_nofollow(const char *path) { return board_path(path); }

int board_open(const char *path, int flags, mode_t mode)
{
    return open(board_path(path).c_str(), flags, mode);
}

int board_close(int fd) { return close(fd); }

int board_ioctl(int fd, unsigned long request, void *arg) { return ioctl(fd, request, arg); }

int board_select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                 struct timeval *timeout)
{
    return select(nfds, readfds, writefds, exceptfds, timeout);
}

void *board_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    return mmap(addr, length, prot, flags, fd, offset);
}

int board_munmap(void *addr, size_t length) { return munmap(addr, length); }

int board_access(const char *path, int mode) { return access(board_path(path).c_str(), mode); }

int board_system(const char *command) { return system(command); }

int board_thread_realtime(int priority)
{
    sched_param sp{};
    sp.sched_priority = priority;
    // pthread calls return the error number itself and need no errno, unlike mlockall below.
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
}

int board_lock_memory()
{
    return mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) == 0 ? 0 : errno;
}

int board_exec(const char *const argv[])
{
    // 127 << 8 is 32512, which WEXITSTATUS decodes to 127, the shell's code for a command not
    // found.
    if (argv == nullptr || argv[0] == nullptr)
        return 127 << 8;
    pid_t pid;
    // posix_spawn takes char *const[]; it does not modify the strings.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char *const *>(argv), environ) != 0)
        return 127 << 8;
    int status = 0;
    // A signal can interrupt the wait; giving up then would leave the child unreaped and its
    // status lost.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}
