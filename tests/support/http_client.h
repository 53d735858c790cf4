// Requests to a server on this machine's loopback address, byte for byte as
// the test writes them (a malformed or slow one too), and a reader of a
// server-sent event stream.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace kt800test {

// A TCP connection to 127.0.0.1:port; throws when none is made.
int connect_loopback(int port);

struct HttpReply {
    int status = 0;  // 0: the server closed the connection without a reply
    std::string head, body;
};

// Sends `request` as it is to 127.0.0.1:port and reads until the server
// closes the connection or `timeout` passes.
HttpReply http_raw(int port, const std::string &request,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A well-formed request, with "Connection: close"; Host is 127.0.0.1:port
// unless `headers` gives one.
std::string http_text(const std::string &method, const std::string &path, int port,
                      const std::vector<std::pair<std::string, std::string>> &headers = {},
                      const std::string &body = "");

// The value of `name` in a reply's head ("" when absent).
std::string header_of(const HttpReply &r, const std::string &name);

// A connection to an event stream (GET /events), read as it comes.
class EventStream {
public:
    explicit EventStream(int port, const std::string &path = "/events");
    ~EventStream();
    EventStream(const EventStream &) = delete;
    EventStream &operator=(const EventStream &) = delete;

    // Waits until `n` events have come in all; false on time-out or when
    // the stream ended.
    bool wait_events(size_t n, std::chrono::milliseconds timeout);
    size_t events() const { return events_.size(); }
    const std::string &last() const { return events_.back(); }

private:
    int fd_ = -1;
    std::string pending_;
    std::vector<std::string> events_;
};

}  // namespace kt800test
