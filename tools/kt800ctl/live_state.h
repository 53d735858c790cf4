// The live view's picture of the device: the direction reports of the last
// seconds, the settings records as the device holds them, its links, and on
// the simulated board the scenario's truth. The device side writes it; every
// open page is sent, at each change, the reports it has not had yet and the
// state as it stands.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/kt800ctl/protocol.h"

namespace kt800ctl::live {

struct Talker {
    std::string name;
    double angle = 0;
    double distance = 0;
    bool talking = false;
};

// What the simulated board says really happens.
struct Truth {
    std::string name;  // the scenario's title
    double t = 0;      // board seconds
    double duration = 0;
    std::vector<Talker> talkers;
    bool far_end = false;
    std::optional<double> host_dbfs;  // what reached the host over the last half second
    std::optional<int> speaker_mute;  // the host's mute control, once the host has set it
    bool ended = false;
};

struct LinkState {
    std::string role;  // "commands", "direction reports", or both
    std::string path;
    bool up = false;
    std::string error;  // why it is down
};

// Where a page stands: the state version and the last report it was sent.
struct Cursor {
    uint64_t version = 0;
    uint64_t report = 0;
    bool started = false;
};

class Hub {
public:
    using Clock = std::chrono::steady_clock;

    explicit Hub(std::chrono::milliseconds trail = std::chrono::seconds(10),
                 Clock::time_point start = Clock::now());

    void add_report(const Direction &d);
    void set_record(bool aec, const Bytes &record);
    void set_settings_error(const std::string &error);
    void set_micmute(bool on);
    void set_links(std::vector<LinkState> links);
    void set_firmware(const std::string &version);
    void set_truth(std::optional<Truth> truth);
    // A beat without news: the pages are sent the state again, whose ages
    // have moved on.
    void tick();

    uint64_t version() const;
    // Seconds since the view started: the time of the reports.
    double now() const;
    uint64_t reports_seen() const;

    // The next event for a page at `cursor`, as one JSON object: "t", the
    // reports it has not had ("reports"; on its first event the whole
    // trail, with the field tables), "device" and "truth". Moves the cursor.
    std::string event(Cursor &cursor) const;

    // Called after every change, outside the hub's lock, on the changing
    // thread.
    void on_change(std::function<void()> f);

private:
    struct Report {
        uint64_t seq;
        double t;
        Direction d;
    };
    void changed(std::unique_lock<std::mutex> &held);
    std::string state_text_locked() const;

    const std::chrono::milliseconds trail_;
    const Clock::time_point start_;
    mutable std::mutex m_;
    uint64_t version_ = 1;
    uint64_t report_seq_ = 0;
    std::deque<Report> reports_;
    std::optional<Bytes> mic_, aec_;
    double settings_t_ = -1;
    std::string settings_error_;
    int micmute_ = -1;
    std::string firmware_;
    std::vector<LinkState> links_;
    std::optional<Truth> truth_;
    std::vector<std::function<void()>> watchers_;
    mutable uint64_t cached_version_ = 0;
    mutable std::string cached_state_;
};

}  // namespace kt800ctl::live
