// kt800-sim with its serial line linked in the board root, and kt800ctl
// run against it as a process of its own, as a host drives a board.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/board_root.h"
#include "tests/support/sim_process.h"

extern char **environ;

namespace kt800test {

using namespace std::chrono_literals;


struct CtlRun {
    int rc = -1;
    std::string out, err;
};

inline std::string slurp(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

// Starts kt800ctl with `args` and the file actions `fa`.
inline bool spawn_ctl(const std::vector<std::string> &args, const posix_spawn_file_actions_t *fa,
                      pid_t *pid)
{
    std::vector<std::string> argv{KT800CTL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    for (auto &a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    return posix_spawn(pid, cargv[0], fa, nullptr, cargv.data(), environ) == 0;
}

// kt800ctl with `args`; its output read after it ended (it prints little).
inline CtlRun ctl(const std::vector<std::string> &args, std::chrono::seconds timeout = 60s)
{
    // Files rather than pipes: nothing to pump while it runs.
    FILE *out = tmpfile(), *err = tmpfile();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fileno(out), 1);
    posix_spawn_file_actions_adddup2(&fa, fileno(err), 2);
    pid_t pid;
    CtlRun r;
    if (spawn_ctl(args, &fa, &pid)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        int st = 0;
        while (waitpid(pid, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    rewind(out);
    rewind(err);
    r.out = slurp(fileno(out));
    r.err = slurp(fileno(err));
    fclose(out);
    fclose(err);
    return r;
}

inline bool wait_for(const std::function<bool()> &ok, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ok()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// kt800-sim in autorun mode with its serial line linked in the board root.
class Board {
public:
    explicit Board(const std::string &root, std::vector<std::string> extra = {},
                   std::vector<std::string> app_args = {"autorun"})
        : link_(root + "/uart")
    {
        std::vector<std::string> args{"--root", root, "--uart", link_};
        args.insert(args.end(), extra.begin(), extra.end());
        sim_ = std::make_unique<SimProcess>(args, app_args);
        EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(link_); }, 60s));
        // The link is there before the application has opened its end, and
        // opening it flushes what came before: a control command sent then
        // would be lost without a trace. The device is up once it answers.
        EXPECT_TRUE(wait_for([&] { return ctl({"--timeout", "2", "version"}).rc == 0; }, 60s))
            << sim_->output();
    }
    SimProcess &sim() { return *sim_; }
    CtlRun ctl(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--serial", link_});
        return kt800test::ctl(args);
    }

private:
    std::string link_;
    std::unique_ptr<SimProcess> sim_;
};

inline std::string temp_root()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "kt800-ctl-it.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp");
    return tmpl;
}

}  // namespace kt800test
