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
};

// Registers a part; a source file of kt800-sim does it from a static object:
//   static sim::PartRegistrar reg{{"audio", 10, options, start, stop}};
void add_part(Part part);

struct PartRegistrar {
    explicit PartRegistrar(Part part) { add_part(std::move(part)); }
};

}  // namespace sim
