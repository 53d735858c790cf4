// kt800-sim: the application's own modules on a simulated board, in one
// process. Options before "--" are the board's; what follows "--" is handed
// to the application's main as its arguments.
#include <stdlib.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "board/board.h"
#include "sim/board/sim_board.h"
#include "sim/sim_parts.h"

namespace sim {

namespace {

std::vector<Part> &parts()
{
    static std::vector<Part> all;
    return all;
}

// Relative paths on the command line name the caller's files, not files in
// the board's working folder that kt800-sim moves to before the application
// starts: they are made absolute as the options are read.
void resolve_paths(CLI::App &cli)
{
    auto absolute = [](const std::string &p) {
        std::error_code ec;
        auto a = std::filesystem::absolute(p, ec);
        return ec ? p : a.lexically_normal().string();
    };
    auto is_file = [](const std::string &p) {
        std::error_code ec;
        return std::filesystem::is_regular_file(p, ec);
    };
    // Files kt800-sim makes.
    CLI::Validator made(
        [&](std::string &v) {
            if (!v.empty() && v[0] != '/')
                v = absolute(v);
            return std::string();
        },
        "PATH");
    // A source or file option may name a generator (tone:440, none): only a
    // relative name of an existing file changes; a talker's or a recording's
    // is followed by its fields (FILE:DEG:DIST, FILE:GAIN:loop).
    CLI::Validator existing(
        [&](std::string &v) {
            if (v.empty() || v[0] == '/')
                return std::string();
            if (is_file(v)) {
                v = absolute(v);
                return std::string();
            }
            for (size_t colon = v.find(':'); colon != std::string::npos; colon = v.find(':', colon + 1)) {
                if (colon > 0 && is_file(v.substr(0, colon))) {
                    v = absolute(v.substr(0, colon)) + v.substr(colon);
                    break;
                }
            }
            return std::string();
        },
        "");
    for (const char *name : {"--hid", "--uart", "--host", "--record", "--speaker-out", "--components"})
        if (CLI::Option *o = cli.get_option_no_throw(name))
            o->transform(made);
    for (const char *name : {"--far-end", "--talker", "--line-in", "--aux", "--rir", "--trust-keys", "--mic-in"})
        if (CLI::Option *o = cli.get_option_no_throw(name))
            o->transform(existing);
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
    sim::resolve_paths(cli);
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
