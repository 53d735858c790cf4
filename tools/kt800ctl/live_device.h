// The live view's side of the device: its links, each owned by a thread that
// sends the frames and sorts what arrives (replies into a mailbox, direction
// reports to the view), and the session that runs the page's changes, reads
// the settings records every second and opens a lost link again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/kt800ctl/link.h"
#include "tools/kt800ctl/live_state.h"

namespace kt800ctl::live {

// How kt800ctl was told to reach the device (one HID way and/or the serial
// line).
struct LinkPaths {
    std::string hid_socket, hidraw, usb, serial;
};

class Port {
public:
    using OnReport = std::function<void(const Direction &)>;
    Port(std::string role, std::string path, std::unique_ptr<Link> link, OnReport on_report);
    ~Port();
    Port(const Port &) = delete;
    Port &operator=(const Port &) = delete;

    const std::string &role() const { return role_; }
    const std::string &path() const { return path_; }
    bool broken() const;
    std::string error() const;

    // Sends a query and waits for its reply; Error on time-out, a lost link
    // or a reply the query does not get.
    Frame query(uint8_t code, std::chrono::milliseconds timeout);
    // Sends a control command (no reply comes).
    void command(uint8_t code, const Bytes &payload = {});

private:
    struct Out {
        Bytes frame;
        bool sent = false;
        std::chrono::milliseconds in_flight{0};
    };
    std::shared_ptr<Out> post(Bytes frame);
    void run();

    const std::string role_, path_;
    std::unique_ptr<Link> link_;
    const size_t max_payload_;
    OnReport on_report_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Out>> outbox_;
    std::deque<Frame> replies_;
    bool broken_ = false;
    std::string error_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A change the page asks for.
struct Job {
    enum Kind { Set, Volume, MicMute } kind = Set;
    bool aec = false;                      // Set: which record
    std::vector<std::string> assignments;  // Set: FIELD=VALUE, as on the command line
    bool up = false;                       // Volume
    bool on = false;                       // MicMute
};

// What the page is told: an HTTP status and a JSON object.
struct Reply {
    int status = 200;
    std::string json;
};

class Session {
public:
    using Done = std::function<void(const Reply &)>;
    Session(LinkPaths paths, std::chrono::milliseconds timeout, Hub &hub, Port::OnReport on_report);
    ~Session();

    // Opens the links; Error when the device cannot be reached.
    void open();
    // The device thread: runs the page's changes, reads the settings every
    // second, opens a lost link again. Returns once `stop` is set; changes
    // still queued then are answered as refused.
    void run(const std::atomic<bool> &stop);
    // From any thread; `done` is called once, on the device thread (or at
    // once, when the session has ended).
    void submit(Job job, Done done);

private:
    bool hid() const;
    std::string hid_path() const;
    std::shared_ptr<Port> open_port(bool commands);
    void publish_links();
    void poll_settings();
    void reopen(bool commands);
    bool read_firmware();
    void reopen_lost();
    Reply carry_out(const Job &job);
    Bytes record(bool aec);

    const LinkPaths paths_;
    const std::chrono::milliseconds timeout_;
    Hub &hub_;
    Port::OnReport on_report_;
    // The serial line alone is both.
    std::shared_ptr<Port> commands_, reports_;
    std::string commands_error_, reports_error_;
    bool firmware_known_ = false;
    std::chrono::steady_clock::time_point next_reopen_{};

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::pair<Job, Done>> jobs_;
    bool ended_ = false;
};

// An Error's exit code as the HTTP status a page gets.
int http_status_of(int exit_code);

}  // namespace kt800ctl::live
