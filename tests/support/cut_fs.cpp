/*
 * Lays a file system served by a child process over a directory, so that a test can send it
 * commands through a control file. The directory's contents are first moved to a sibling ending in
 * ".medium", which the child serves at the old path; the destructor stops the child and moves them
 * back.
 */
#include "tests/support/cut_fs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace kt800test {

namespace {

namespace fs = std::filesystem;

#ifdef KT800_CUTFS_BIN
bool mounted(const std::string &dir)
{
    // The control file shows up only through the mount, so its presence tells that the child is
    // serving.
    struct stat st;
    return stat((dir + "/.kt800-cutfs").c_str(), &st) == 0;
}
#endif

}  // namespace

// An empty string means that the constructor can be tried; otherwise the text gives the first
// obstacle found.
std::string CutFs::unavailable()
{
#ifndef KT800_CUTFS_BIN
    return "kt800-cutfs is not built (no libfuse3-dev: scripts/install-deps)";
#else
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        return "no usable /dev/fuse on this machine";
    if (geteuid() != 0)
        return "mounting kt800-cutfs needs root";
    return "";
#endif
}

CutFs::CutFs(const std::string &mountpoint) : mount_(mountpoint), medium_(mountpoint + ".medium")
{
#ifdef KT800_CUTFS_BIN
    fs::create_directories(mount_);
    // Clears what an earlier run left, as a rename onto a non-empty directory fails.
    fs::remove_all(medium_);
    fs::rename(mount_, medium_);
    fs::create_directory(mount_);
    std::string exe = KT800_CUTFS_BIN;
    char *argv[] = {exe.data(), medium_.data(), mount_.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // Polls every 10 ms, 3000 times, so for about 30 s. A child that exits early is reaped here,
    // and pid_ becomes -1 to end the wait at once.
    for (int tries = 0; pid_ > 0 && !mounted(mount_) && tries < 3000; ++tries) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ <= 0 || !mounted(mount_))
        throw std::runtime_error("kt800-cutfs did not mount " + mount_);
#else
    throw std::runtime_error(unavailable());
#endif
}

CutFs::~CutFs()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // The child must be gone before the directories are touched: one that is still a mount
        // point cannot be removed.
        waitpid(pid_, nullptr, 0);
    }
    // The medium goes back to where the files were.
    std::error_code ec;
    // Removes the directory only if it is empty. The error codes keep a failure from throwing out
    // of the destructor.
    fs::remove(mount_, ec);
    fs::rename(medium_, mount_, ec);
}

void CutFs::control(const char *what)
{
    // Without O_CREAT, a missing control file is an error and not a new plain file. The command
    // goes in one write, and a short count is a failure.
    const int fd = open((mount_ + "/.kt800-cutfs").c_str(), O_WRONLY | O_CLOEXEC);
    const size_t n = strlen(what);
    const bool ok = fd >= 0 && write(fd, what, n) == static_cast<ssize_t>(n);
    if (fd >= 0)
        close(fd);
    if (!ok)
        throw std::runtime_error(std::string("kt800-cutfs: ") + what + " failed");
}

void CutFs::cut() { control("cut"); }

void CutFs::sync() { control("sync"); }

}  // namespace kt800test
