// Debian's chromium, headless, driven over its DevTools protocol on a pipe
// (--remote-debugging-pipe: one JSON message after another, each ended by a
// zero byte, on the browser's descriptors 3 and 4). Nothing is downloaded:
// the browser is the one on PATH, or KT800_CHROMIUM.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kt800test {

class Browser {
public:
    Browser();
    ~Browser();
    Browser(const Browser &) = delete;
    Browser &operator=(const Browser &) = delete;

    // False when no browser could be started; error() says why.
    bool started() const { return pid_ > 0; }
    const std::string &error() const { return error_; }

    // A DevTools command: its "result" as JSON text; throws on an error
    // reply or after `timeout`.
    std::string call(const std::string &method, const std::string &params_json, const std::string &session = "",
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // A new tab showing `url`, with its network events recorded: its session.
    std::string open_tab(const std::string &url);
    // A JavaScript expression's value in the tab (a promise awaited), as
    // JSON text.
    std::string eval(const std::string &session, const std::string &expression);
    // The events of a kind received so far, as JSON text of their params.
    std::vector<std::string> events(const std::string &method);

private:
    void read_loop();

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string profile_, error_;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    long next_id_ = 1;
    std::map<long, std::string> replies_;
    std::vector<std::pair<std::string, std::string>> events_;
    bool closed_ = false;
};

}  // namespace kt800test
