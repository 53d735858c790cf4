/*
 * Runs a child process to its end or its time limit and returns its exit code and output. Standard
 * output and error go to two temporary files, which are read back once the child is gone.
 */
#include "tests/support/program.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

extern char **environ;

namespace kt800test {

namespace {

std::string slurp(FILE *f)
{
    // The child's descriptors share this file's offset, which its writes left at the end.
    rewind(f);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

}  // namespace

ProgramRun run_program(const std::vector<std::string> &args, std::chrono::milliseconds timeout)
{
    std::vector<std::string> argv = args;
    std::vector<char *> cargv;
    for (auto &a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // Files rather than pipes: nothing to pump while it runs.
    FILE *out = tmpfile(), *err = tmpfile();
    ProgramRun r;
    if (out == nullptr || err == nullptr)
        return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fileno(out), 1);
    posix_spawn_file_actions_adddup2(&fa, fileno(err), 2);
    pid_t pid;
    // posix_spawn() does not search PATH, so the first argument must be a path to the program. If
    // the start fails, rc stays -1.
    if (posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ) == 0) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        int st = 0;
        while (waitpid(pid, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                // The killed child is still waited for, so no zombie remains; its status then says
                // signalled, which gives -1 below.
                waitpid(pid, &st, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

}  // namespace kt800test
