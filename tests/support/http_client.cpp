/*
 * Speaks HTTP over plain blocking sockets on the loopback address. http_text writes a request;
 * http_raw sends it, gathers bytes until the peer closes or the time is up, and splits them at the
 * first blank line for header_of to search. EventStream keeps one connection open and reads it
 * through the same read_some, holding an unfinished event in pending_ between calls.
 * Content-Length and chunk sizes are not looked at: a reply's end is the peer's close.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace kt800test {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0)
            close(fd);
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
    return fd;
}

namespace {

// Reads what comes within the time left; false once the peer has closed.
bool read_some(int fd, std::string &into, Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // A time-out gives true as well, with nothing added, so a caller's loop has to test the
    // deadline itself.
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
        return true;
    char buf[8192];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0)
        return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
}

}  // namespace

HttpReply http_raw(int port, const std::string &request, std::chrono::milliseconds timeout)
{
    int fd = connect_loopback(port);
    // What the server does not read is not ours to push: a refusal may come
    // before the whole request has gone.
    size_t off = 0;
    while (off < request.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; a SIGPIPE would end the test
        // process. The loop then stops and the reply is still read.
        ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    std::string got;
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline && read_some(fd, got, deadline)) {
    }
    close(fd);
    HttpReply r;
    size_t end = got.find("\r\n\r\n");
    r.head = got.substr(0, end);
    r.body = end == std::string::npos ? "" : got.substr(end + 4);
    // In "HTTP/1.1 200 OK" the code starts at offset 9, so substr(9, 3) is "200"; shorter or other
    // text leaves status at 0.
    if (got.rfind("HTTP/1.", 0) == 0 && got.size() > 12)
        r.status = std::stoi(got.substr(9, 3));
    return r;
}

std::string http_text(const std::string &method, const std::string &path, int port,
                      const std::vector<std::pair<std::string, std::string>> &headers, const std::string &body)
{
    std::string t = method + " " + path + " HTTP/1.1\r\n";
    bool host = false;
    for (const auto &[k, v] : headers) {
        host = host || k == "Host";
        t += k + ": " + v + "\r\n";
    }
    if (!host)
        t += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!body.empty() || method == "POST")
        t += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return t + "Connection: close\r\n\r\n" + body;
}

std::string header_of(const HttpReply &r, const std::string &name)
{
    std::string lower_head = r.head, lower_name = name + ":";
    for (auto &c : lower_head)
        c = static_cast<char>(tolower(c));
    for (auto &c : lower_name)
        c = static_cast<char>(tolower(c));
    // The leading line break ties the match to a line's start, so "type" is not found inside
    // "Content-Type". Lowering the case keeps the offsets, so `at` holds for r.head too.
    size_t at = lower_head.find("\r\n" + lower_name);
    if (at == std::string::npos)
        return "";
    at += 2 + lower_name.size();
    // The head was cut before its blank line, so its last header has no line break after it.
    size_t end = r.head.find("\r\n", at);
    std::string v = r.head.substr(at, end == std::string::npos ? std::string::npos : end - at);
    while (!v.empty() && v[0] == ' ')
        v.erase(0, 1);
    return v;
}

EventStream::EventStream(int port, const std::string &path) : fd_(connect_loopback(port))
{
    // HTTP/1.0: the body is the stream itself, without chunked framing.
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
        throw std::runtime_error("cannot send the stream's request");
}

EventStream::~EventStream() { close(fd_); }

bool EventStream::wait_events(size_t n, std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    while (events_.size() < n) {
        if (Clock::now() >= deadline || !read_some(fd_, pending_, deadline))
            return false;
        // One read may bring several events or part of one: from "data: a\n\ndata: b" the loop
        // takes "a" and leaves "data: b" pending. A reply head ending in \r\n\r\n holds no \n\n
        // there, so it stays in front of the first event's block, and the search for "data: "
        // skips past it.
        for (size_t at; (at = pending_.find("\n\n")) != std::string::npos;) {
            std::string block = pending_.substr(0, at);
            pending_.erase(0, at + 2);
            size_t d = block.find("data: ");
            if (d != std::string::npos)
                events_.push_back(block.substr(d + 6));
        }
    }
    return true;
}

}  // namespace kt800test
