/*
 * Sends command lines over a Unix stream socket, reads one line back for each, and picks numbers
 * out of the JSON reply to "status". If the constructor cannot connect, fd_ stays -1, commands
 * return "" and status values are -1. Bytes received beyond a reply's newline wait in pending_.
 */
#include "tests/support/usb_host_client.h"

#include <jansson.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace kt800test {

UsbHostClient::UsbHostClient(const std::string &path, std::chrono::milliseconds timeout)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero must fit as well; a path too long gives up at once, without using the
    // timeout.
    if (path.size() >= sizeof addr.sun_path)
        return;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each attempt takes a new socket, since the state of one is unspecified after a failed
        // connect.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            fd_ = fd;
            return;
        }
        if (fd >= 0)
            close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

UsbHostClient::~UsbHostClient()
{
    if (fd_ >= 0)
        close(fd_);
}

std::string UsbHostClient::command(const std::string &line)
{
    if (fd_ < 0)
        return "";
    std::string out = line + "\n";
    // MSG_NOSIGNAL turns a closed peer into an error return; SIGPIPE would end the test process.
    if (send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
        return "";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t nl;
    while ((nl = pending_.find('\n')) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return "";
        // Short polls let the loop look at the deadline about every 100 ms.
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0)
            return "";
        pending_.append(buf, static_cast<size_t>(n));
    }
    std::string reply = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    return reply;
}

long long UsbHostClient::status(const std::string &key) { return status_of({key})[0]; }

std::vector<long long> UsbHostClient::status_of(const std::vector<std::string> &keys)
{
    std::string text = command("status");
    json_t *root = json_loads(text.c_str(), 0, nullptr);
    std::vector<long long> out;
    for (const auto &key : keys) {
        json_t *v = root;
        // For "capture.on" the first round looks up "capture" and the second, finding no further
        // dot, takes the rest, "on". A missing step makes v null, which ends the loop and leaves
        // -1; so does a reply that is not JSON.
        for (size_t start = 0; v != nullptr;) {
            size_t dot = key.find('.', start);
            v = json_object_get(v, key.substr(start, dot - start).c_str());
            if (dot == std::string::npos)
                break;
            start = dot + 1;
        }
        long long value = -1;
        if (json_is_integer(v))
            value = json_integer_value(v);
        else if (json_is_boolean(v))
            value = json_is_true(v) ? 1 : 0;
        out.push_back(value);
    }
    // json_object_get lends its results, so only the root is released.
    json_decref(root);
    return out;
}

}  // namespace kt800test
