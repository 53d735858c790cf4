// kt800ctl live as a process of its own: started with its arguments, its
// address read from what it prints, ended with SIGTERM.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kt800test {

class LiveProcess {
public:
    // `ctl` is kt800ctl; `args` go before and after "live" as given
    // (device options, then "live" and its own).
    LiveProcess(const std::string &ctl, const std::vector<std::string> &args,
                std::chrono::milliseconds timeout = std::chrono::seconds(60));
    ~LiveProcess();
    LiveProcess(const LiveProcess &) = delete;
    LiveProcess &operator=(const LiveProcess &) = delete;

    bool started() const { return port_ > 0; }
    int port() const { return port_; }
    const std::string &url() const { return url_; }
    pid_t pid() const { return pid_; }
    // What it printed on standard output and standard error so far.
    std::string output();
    // SIGTERM, then its exit code (-1 when it had to be killed).
    int stop(std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
    std::string url_;
    int port_ = 0;
    int status_ = -1;
};

}  // namespace kt800test
