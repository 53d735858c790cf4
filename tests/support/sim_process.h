// kt800-sim as a child process: its standard input and output as pipes, its
// board root, its exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace kt800test {

// What the application's standard input is: a pipe, or a terminal (the
// slave of a pty, in canonical mode without echo, as a shell hands it over).
enum class Stdin { pipe, terminal };

class SimProcess {
public:
    // Board options go before "--"; application arguments after it. Without
    // application arguments the application is started as by hand
    // (kt800-sim --interactive): interactive mode unless `env` sets AUTORUN.
    // The root is a fresh temporary folder unless the options name one with
    // --root.
    explicit SimProcess(std::vector<std::string> sim_args, std::vector<std::string> app_args = {},
                        std::vector<std::string> env = {}, Stdin input = Stdin::pipe);
    ~SimProcess();
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    const std::string &root() const { return root_; }
    pid_t pid() const { return pid_; }

    // Writes to the application's standard input (on a terminal "\x04" at the
    // start of a line is an end of input, as Ctrl-D); close_stdin() ends it.
    void send(const std::string &text);
    void close_stdin();

    // Waits until the standard output so far holds `text`; false on time-out
    // or when the process ended first.
    bool wait_output(const std::string &text, std::chrono::milliseconds timeout);
    // Everything the process printed so far.
    const std::string &output();

    // Waits for the process to end; returns the raw wait status, or -1 on
    // time-out (the process is then killed).
    int wait(std::chrono::milliseconds timeout);
    void kill(int sig);
    bool running();

    std::string board_log() const;

private:
    void pump(int timeout_ms);

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string root_;
    bool own_root_ = false;
    std::string output_;
    int status_ = -1;
};

// Runs the shell command `cmd` with standard input closed: its exit status
// (-1 if it did not exit) and what it wrote to standard error.
std::pair<int, std::string> run_stderr(const std::string &cmd);

}  // namespace kt800test
