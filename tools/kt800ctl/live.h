// kt800ctl live: a view of the device in a browser, served while the tool
// holds the device's links.
#pragma once

#include <chrono>
#include <string>

#include "tools/kt800ctl/live_device.h"

namespace CLI {
class App;
}

namespace kt800ctl::live {

struct LiveOptions {
    std::string address = "127.0.0.1";
    int port = 8800;
    std::string board_root;      // a simulated board's root: its scenario's truth
    std::string directions_log;  // every report as `watch --json` writes it
    double duration = 0;         // seconds; 0: until a signal
    double request_timeout = 10;
};

void add_live_options(CLI::App *live, LiveOptions &o);

// Serves the view until SIGINT or SIGTERM (or the duration); throws Error.
int run_live(const LinkPaths &paths, const LiveOptions &o, std::chrono::milliseconds timeout, bool json);

}  // namespace kt800ctl::live
