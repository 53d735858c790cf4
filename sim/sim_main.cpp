// kt800-sim: the application's own modules on a simulated board, in one
// process. Options before "--" are the board's; what follows "--" is handed
// to the application's main as its arguments.
#include <stdlib.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "board/board.h"
#include "sim/sim_board.h"
#include "sim/sim_parts.h"

namespace sim {

namespace {

std::vector<Part> &parts()
{
    static std::vector<Part> all;
    return all;
}

}  // namespace

void add_part(Part part) { parts().push_back(std::move(part)); }

}  // namespace sim

int main(int argc, char *argv[])
{
    CLI::App cli{"kt800-sim: a whole KT800 on a workstation, no hardware"};
    std::string root;
    std::vector<std::string> app_args;
    cli.add_option("--root", root, "board root folder (default: a new temporary one)");
    cli.add_option("app-args", app_args, "application arguments, after --; any selects autorun mode");
    auto &parts = sim::parts();
    std::stable_sort(parts.begin(), parts.end(),
                     [](const sim::Part &a, const sim::Part &b) { return a.order < b.order; });
    for (auto &p : parts)
        if (p.options)
            p.options(cli);
    CLI11_PARSE(cli, argc, argv);

    if (root.empty()) {
        char tmpl[] = "/tmp/kt800-sim.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            perror("kt800-sim: mkdtemp");
            return 1;
        }
        root = tmpl;
    }
    char *abs = realpath(root.c_str(), nullptr);
    if (abs == nullptr) {
        sim::make_root(root);
        abs = realpath(root.c_str(), nullptr);
    }
    if (abs == nullptr) {
        perror(("kt800-sim: " + root).c_str());
        return 1;
    }
    root = abs;
    free(abs);
    sim::make_root(root);
    sim::set_root(root);
    fprintf(stderr, "kt800-sim: board root %s\n", root.c_str());

    if (chdir((root + "/app").c_str()) != 0) {
        perror("kt800-sim: chdir");
        return 1;
    }
    // The application's lines reach a pipe as they are printed, as they
    // reach the board's console.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    std::vector<char *> args;
    static char name[] = "kt800";
    args.push_back(name);
    for (auto &a : app_args)
        args.push_back(a.data());
    args.push_back(nullptr);
    sim::log("power on");
    size_t started = 0;
    for (; started < parts.size(); ++started) {
        auto &p = parts[started];
        if (p.start && p.start() != 0) {
            fprintf(stderr, "kt800-sim: %s did not start\n", p.name.c_str());
            break;
        }
    }
    int rc = 1;
    if (started == parts.size())
        rc = app_main(static_cast<int>(args.size() - 1), args.data());
    sim::log("application ended with " + std::to_string(rc));
    while (started-- > 0)
        if (parts[started].stop)
            parts[started].stop();
    return rc;
}
