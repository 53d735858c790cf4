// A client of kt800-sim's USB host socket (--host): one command line out,
// one reply line back.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kt800test {

class UsbHostClient {
public:
    // Connects, waiting up to `timeout` for the socket to appear.
    explicit UsbHostClient(const std::string &path,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20));
    ~UsbHostClient();
    UsbHostClient(const UsbHostClient &) = delete;
    UsbHostClient &operator=(const UsbHostClient &) = delete;

    bool connected() const { return fd_ >= 0; }
    // The reply line without its newline; "" when the board did not answer.
    std::string command(const std::string &line);
    // One number of the status object ("recorded_frames", "enumerated" as
    // 0/1, "capture.on" for a nested one); -1 when it is not there.
    long long status(const std::string &key);
    // Several numbers of one status object, in the order of `keys`.
    std::vector<long long> status_of(const std::vector<std::string> &keys);

private:
    int fd_ = -1;
    std::string pending_;
};

}  // namespace kt800test
