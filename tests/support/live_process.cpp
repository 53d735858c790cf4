/*
 * Starts the program with standard output and error on one pipe, reads the pipe until a URL with a
 * port shows up, and later ends the process and gives its exit code. What is read gathers in
 * output_ through drain, which the waiting loops keep calling so that the child does not stall on
 * a full pipe. pid_ goes back to -1 once the child is reaped, so a second stop sends no signal and
 * gives the same result.
 */
#include "tests/support/live_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

extern char **environ;

namespace kt800test {

namespace {

using Clock = std::chrono::steady_clock;

// Waits up to wait_ms for the first bytes only, then takes what is already there without waiting.
void drain(int fd, std::string &into, int wait_ms)
{
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, wait_ms) > 0) {
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return;
        into.append(buf, static_cast<size_t>(n));
        wait_ms = 0;
    }
}

}  // namespace

LiveProcess::LiveProcess(const std::string &ctl, const std::vector<std::string> &args,
                         std::chrono::milliseconds timeout)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    std::vector<std::string> argv{ctl};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    for (auto &a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    int rc = posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // While we held a copy of the write end, reads could not report the end after the child is
    // gone.
    close(p[1]);
    out_ = p[0];
    if (rc != 0) {
        pid_ = -1;
        return;
    }
    const std::regex address(R"(http://[^ ]*:([0-9]+)/)");
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        drain(out_, output_, 50);
        std::smatch m;
        if (std::regex_search(output_, m, address)) {
            url_ = m[0];
            port_ = std::stoi(m[1]);
            return;
        }
        // An early exit ends the wait; status_ keeps the exit code for stop.
        if (waitpid(pid_, &status_, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
    }
}

std::string LiveProcess::output()
{
    drain(out_, output_, 0);
    return output_;
}

int LiveProcess::stop(std::chrono::milliseconds timeout)
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        auto deadline = Clock::now() + timeout;
        while (waitpid(pid_, &status_, WNOHANG) == 0) {
            drain(out_, output_, 20);
            if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status_, 0);
                status_ = -1;
                break;
            }
        }
        pid_ = -1;
    }
    drain(out_, output_, 0);
    return status_ >= 0 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

LiveProcess::~LiveProcess()
{
    stop();
    if (out_ >= 0)
        close(out_);
}

}  // namespace kt800test
