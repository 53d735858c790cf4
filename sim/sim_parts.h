// The parts of the board model that kt800-sim brings up around the
// application: each adds its command-line options, starts before the
// application's main runs and stops after it returned.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

namespace sim {

struct Part {
    std::string name;
    int order;  // lower starts first, stops last
    std::function<void(CLI::App &)> options;
    // Called with the board root laid out and set; non-zero ends kt800-sim.
    std::function<int()> start;
    std::function<void()> stop;
    // The process ends now (a signal), with the application's threads still
    // running: remove what the part made outside the board root (sockets,
    // links) and log what a look afterwards needs. Must not wait for anyone.
    std::function<void()> halt = nullptr;
};

// Registers a part; a source file of kt800-sim does it from a static object:
//   static sim::PartRegistrar reg{{"audio", 10, options, start, stop}};
void add_part(Part part);

// The run mode kt800-sim starts the application in, by the application's own
// rule (an argument, or AUTORUN in the environment): true for autorun.
bool app_autorun();

// Asks a running application in autorun mode to end, as a dock's reboot
// command does: its main loop ends within a second and its tear-down reboots
// the board. Asked again every 100 ms until the application has ended (the
// state store refuses while an update runs, and a start-up that has not yet
// reached its main loop would overwrite the request).
void request_app_end();

struct PartRegistrar {
    explicit PartRegistrar(Part part) { add_part(std::move(part)); }
};

}  // namespace sim
