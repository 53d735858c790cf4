/*
 * Runs kt800-sim as a child process, with a pipe or pseudo-terminal as its input and a pipe as its
 * output, in a board folder given by the caller or made for the run. Output is gathered in output_
 * by pump alone, which the waiting methods call as they go, so the child does not stall on a full
 * pipe. status_ stays at -1 until wait or running reaps the child, and holds the raw wait status
 * from then on.
 */
#include "tests/support/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "tests/support/board_root.h"

extern char **environ;

namespace kt800test {

SimProcess::SimProcess(std::vector<std::string> sim_args, std::vector<std::string> app_args,
                       std::vector<std::string> env, Stdin input)
{
    bool has_root = false;
    // Stops one short of the end, so a last "--root" without a value is not taken; of several, the
    // last counts.
    for (size_t i = 0; i + 1 < sim_args.size(); ++i) {
        if (sim_args[i] == "--root") {
            root_ = sim_args[i + 1];
            has_root = true;
        }
    }
    if (!has_root) {
        // mkdtemp writes the real name over the X's in place, so tmpl then holds the folder's
        // path.
        std::string tmpl = (std::filesystem::temp_directory_path() / "kt800-sim-test.XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        root_ = tmpl;
        own_root_ = true;
        sim_args.insert(sim_args.begin(), {"--root", root_});
    }

#ifdef KT800_SIM_EMULATOR
    // A cross-built kt800-sim runs under the same user-mode emulator as the
    // test; the build host's kernel cannot start it by itself.
    std::vector<std::string> argv{KT800_SIM_EMULATOR, KT800_SIM_BIN};
#else
    std::vector<std::string> argv{KT800_SIM_BIN};
#endif
    argv.insert(argv.end(), sim_args.begin(), sim_args.end());
    if (app_args.empty()) {
        argv.push_back("--interactive");
    } else {
        argv.push_back("--");
        argv.insert(argv.end(), app_args.begin(), app_args.end());
    }
    std::vector<char *> cargv;
    for (auto &a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);

    std::vector<std::string> envs;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        if (kv.rfind("AUTORUN=", 0) == 0)
            continue;  // the caller decides the run mode
        envs.push_back(kv);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char *> cenv;
    for (auto &e : envs)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);

    // pin[0] becomes the child's standard input, pin[1] is ours to write.
    int pin[2], pout[2];
    if (input == Stdin::terminal) {
        // O_NOCTTY keeps the terminal from becoming the test's own controlling terminal.
        pin[1] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (pin[1] < 0 || grantpt(pin[1]) != 0 || unlockpt(pin[1]) != 0)
            throw std::runtime_error("no pty");
        pin[0] = open(ptsname(pin[1]), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        if (pin[0] < 0 || tcgetattr(pin[0], &t) != 0)
            throw std::runtime_error("pty slave");
        // Nobody reads the echo back; it would fill the master's buffer.
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(pin[0], TCSANOW, &t);
    } else if (pipe2(pin, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (pipe2(pout, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copies made by dup2 lose close-on-exec, so the child keeps descriptors 0 and 1 while the
    // originals close at exec. Standard error is not redirected and goes where the test's goes.
    posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
    posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
    if (posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0)
        throw std::runtime_error("cannot start kt800-sim");
    posix_spawn_file_actions_destroy(&fa);
    close(pin[0]);
    // If our copy of the write end stayed open, pump would never see the end of the output, and
    // wait would loop on after the child's exit.
    close(pout[1]);
    in_ = pin[1];
    out_ = pout[0];
    // pump reads until nothing is left, so the last read must fail rather than block.
    fcntl(out_, F_SETFL, O_NONBLOCK);
}

SimProcess::~SimProcess()
{
    if (running()) {
        kill(SIGKILL);
        wait(std::chrono::milliseconds(5000));
    }
    if (in_ >= 0)
        close(in_);
    if (out_ >= 0)
        close(out_);
    // Done after the child has been ended, so that it is not still writing into the folder.
    // KT800_KEEP_ROOT keeps the folder whatever its value, even an empty one.
    if (own_root_ && getenv("KT800_KEEP_ROOT") == nullptr) {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
}

void SimProcess::send(const std::string &text)
{
    if (in_ >= 0)
        (void)!write(in_, text.data(), text.size());
}

void SimProcess::close_stdin()
{
    if (in_ >= 0)
        close(in_);
    in_ = -1;
}

// Waits up to timeout_ms for the first bytes, then empties the pipe. At the output's end out_
// becomes -1, which the waiting loops take as the sign that no more will come.
void SimProcess::pump(int timeout_ms)
{
    if (out_ < 0)
        return;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return;
    char buf[4096];
    for (;;) {
        ssize_t n = read(out_, buf, sizeof buf);
        if (n > 0) {
            output_.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) {
            close(out_);
            out_ = -1;
        }
        return;
    }
}

bool SimProcess::wait_output(const std::string &text, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Searches everything printed since the start, so a text that came before this call matches at
    // once.
    while (output_.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline || out_ < 0)
            return output_.find(text) != std::string::npos;
        pump(20);
    }
    return true;
}

const std::string &SimProcess::output()
{
    pump(0);
    return output_;
}

// Gives the raw status from waitpid, not the exit code: exit code 3 comes back as 768, to be read
// with WIFEXITED and WEXITSTATUS. Once the child is reaped, later calls return the stored status.
int SimProcess::wait(std::chrono::milliseconds timeout)
{
    if (status_ != -1 || pid_ < 0)
        return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = st;
            pump(0);
            // The child's last output may still be in the pipe; this reads on until every holder
            // of the write end has closed it.
            while (out_ >= 0)
                pump(10);
            return st;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
            status_ = st;
            return -1;
        }
        pump(10);
    }
}

void SimProcess::kill(int sig)
{
    // After the child is reaped its pid may belong to another process, so no signal is sent then.
    if (pid_ > 0 && status_ == -1)
        ::kill(pid_, sig);
}

bool SimProcess::running()
{
    if (pid_ < 0 || status_ != -1)
        return false;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        // This call has reaped the child, so the status must be kept here; wait could not get it
        // again.
        status_ = st;
        return false;
    }
    return true;
}

std::string SimProcess::board_log() const { return read_file(root_ + "/board.log"); }

std::pair<int, std::string> run_stderr(const std::string &cmd)
{
    std::string err;
    // The order of the redirections matters: standard error is first pointed at the pipe, then
    // standard output alone goes to /dev/null. They bind to the last command in `cmd`, so in "a;
    // b" only b is redirected.
    FILE *p = popen((cmd + " </dev/null 2>&1 >/dev/null").c_str(), "r");
    if (p == nullptr)
        return {-1, ""};
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr)
        err += buf;
    int status = pclose(p);
    return {status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

}  // namespace kt800test
