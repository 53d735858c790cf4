// kt800-sim: the application's own modules on a simulated board, in one
// process. Options before "--" are the board's; what follows "--" is handed
// to the application's main as its arguments.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "state/appstate.h"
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

// ---- the run of the application, and how it ends ----------------------------

bool g_autorun = false;
// From before the parts start until the application's main has returned.
std::atomic<bool> g_app_running{false};
std::atomic<bool> g_ending{false};
// The thread that asks the application to end; its lock keeps a late
// request (the scenario's end as the application ends by itself) from
// starting one that nobody joins.
std::mutex g_ender_lock;
std::thread g_ender;

void join_ender()
{
    std::lock_guard<std::mutex> g(g_ender_lock);
    if (g_ender.joinable())
        g_ender.join();
}

std::string g_root;
bool g_made_root = false;
std::atomic<size_t> g_started{0};

void remove_made_root()
{
    if (!g_made_root)
        return;
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
}

const char *signal_name(int sig)
{
    switch (sig) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a signal";
    }
}

// The board goes now, the application with it, as a signal without a
// handler ends a program: what the parts made outside the root goes, the
// board log gets its last lines, and the process ends by the signal.
[[noreturn]] void halt(int sig, const char *why)
{
    const std::string line = std::string(signal_name(sig)) + ": " + why;
    fprintf(stderr, "kt800-sim: %s\n", line.c_str());
    log(line);
    auto &all = parts();
    for (size_t i = std::min(g_started.load(), all.size()); i-- > 0;)
        if (all[i].halt)
            all[i].halt();
    fflush(stdout);
    remove_made_root();
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);
}

// SIGINT, SIGTERM and SIGHUP are blocked in every thread from the start of
// main and taken here, so that the board can end in order whichever thread
// the kernel would have picked.
class StopSignals {
public:
    StopSignals()
    {
        sigemptyset(&set_);
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&set_, sig);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    }
    void start()
    {
        signals_ = signalfd(-1, &set_, SFD_CLOEXEC);
        done_ = eventfd(0, EFD_CLOEXEC);
        if (signals_ >= 0 && done_ >= 0)
            thread_ = std::thread([this] { run(); });
    }
    ~StopSignals()
    {
        if (thread_.joinable()) {
            uint64_t one = 1;
            (void)!write(done_, &one, sizeof one);
            thread_.join();
        }
        for (int fd : {signals_, done_})
            if (fd >= 0)
                close(fd);
    }

private:
    void run()
    {
        for (;;) {
            pollfd p[2] = {{signals_, POLLIN, 0}, {done_, POLLIN, 0}};
            if (poll(p, 2, -1) < 0)
                continue;
            if (p[1].revents != 0)
                return;
            signalfd_siginfo si;
            if (read(signals_, &si, sizeof si) == sizeof si)
                take(static_cast<int>(si.ssi_signo), si.ssi_code == SI_KERNEL);
        }
    }

    void take(int sig, bool from_terminal)
    {
        if (sig == SIGINT) {
            struct sigaction sa;
            sigaction(SIGINT, nullptr, &sa);
            const bool own = (sa.sa_flags & SA_SIGINFO) != 0 || sa.sa_handler != SIG_DFL;
            if (own) {
                // The application's handler (autorun mode) has it first, as
                // on the board: one line, and the run goes on.
                if ((sa.sa_flags & SA_SIGINFO) == 0 && sa.sa_handler == SIG_IGN)
                    return;
                if ((sa.sa_flags & SA_SIGINFO) != 0) {
                    siginfo_t info{};
                    info.si_signo = SIGINT;
                    sa.sa_sigaction(SIGINT, &info, nullptr);
                } else {
                    sa.sa_handler(SIGINT);
                }
                // The interrupt key at kt800-sim's own terminal is the user
                // switching the board off; a SIGINT that a program sends is
                // the application's alone.
                if (!from_terminal) {
                    if (!hinted_) {
                        hinted_ = true;
                        fprintf(stderr, "kt800-sim: SIGINT: the application takes it in autorun mode and runs on, "
                                        "as on the board; SIGTERM ends the board (so does Ctrl-C at "
                                        "kt800-sim's terminal)\n");
                    }
                    return;
                }
            }
        }
        if (g_autorun && g_app_running && !g_ending) {
            const std::string line = std::string(signal_name(sig)) +
                                     ": the application is asked to end, as by a reboot command (again: "
                                     "the board stops at once)";
            fprintf(stderr, "kt800-sim: %s\n", line.c_str());
            log(line);
            request_app_end();
            return;
        }
        halt(sig, g_ending ? "the board stops at once"
                           : "the application has no handler for it and ends at once; the board stops");
    }

    sigset_t set_;
    int signals_ = -1, done_ = -1;
    bool hinted_ = false;
    std::thread thread_;
};

}  // namespace

bool app_autorun() { return g_autorun; }

void request_app_end()
{
    std::lock_guard<std::mutex> g(g_ender_lock);
    if (g_ending || !g_app_running)
        return;
    g_ending = true;
    g_ender = std::thread([] {
        while (g_app_running) {
            appstate_set_curstate(APP_STATE_EXIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
}

void add_part(Part part) { parts().push_back(std::move(part)); }

}  // namespace sim

int main(int argc, char *argv[])
{
    // Before any thread exists, so that every thread inherits the mask.
    sim::StopSignals stop_signals;
    CLI::App cli{"kt800-sim: a whole KT800 on a workstation, no hardware"};
    std::string root;
    std::vector<std::string> app_args;
    bool interactive = false, check = false;
    cli.add_option("--root", root, "board root folder (default: a new temporary one, removed at the end)");
    cli.add_flag("--interactive", interactive,
                 "start the application as by hand from a shell, without arguments: interactive mode "
                 "(x ends it), unless AUTORUN is set; default: autorun mode, as the board's start script");
    cli.add_flag("--check", check,
                 "check the options (and the --scenario file) and end, without powering the board on");
    cli.add_option("app-args", app_args, "application arguments, after --; any selects autorun mode");
    auto &parts = sim::parts();
    std::stable_sort(parts.begin(), parts.end(),
                     [](const sim::Part &a, const sim::Part &b) { return a.order < b.order; });
    for (auto &p : parts)
        if (p.options)
            p.options(cli);
    sim::resolve_paths(cli);
    CLI11_PARSE(cli, argc, argv);
    if (interactive && !app_args.empty()) {
        fprintf(stderr, "kt800-sim: --interactive starts the application without arguments; "
                        "drop the arguments after --\n");
        return 2;
    }
    if (check) {
        printf("kt800-sim: the options are good\n");
        return 0;
    }
    // The board's start script runs the application with one argument.
    if (!interactive && app_args.empty())
        app_args.push_back("autorun");
    sim::g_autorun = !app_args.empty() || getenv("AUTORUN") != nullptr;

    if (root.empty()) {
        std::error_code ec;
        std::string tmpl = (std::filesystem::temp_directory_path(ec) / "kt800-sim.XXXXXX").string();
        if (ec || mkdtemp(tmpl.data()) == nullptr) {
            perror(("kt800-sim: cannot make a board root " + tmpl).c_str());
            return 1;
        }
        root = tmpl;
        sim::g_made_root = true;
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
    sim::g_root = root;
    sim::make_root(root);
    sim::set_root(root);
    fprintf(stderr, "kt800-sim: board root %s%s\n", root.c_str(),
            sim::g_made_root ? " (a new one, removed at the end; --root DIR keeps one)" : "");
    fprintf(stderr, "kt800-sim: the application in %s mode\n", sim::g_autorun ? "autorun" : "interactive");

    if (chdir((root + "/app").c_str()) != 0) {
        perror("kt800-sim: chdir");
        sim::remove_made_root();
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
    sim::g_app_running = true;
    stop_signals.start();
    size_t started = 0;
    for (; started < parts.size(); ++started) {
        auto &p = parts[started];
        if (p.start && p.start() != 0) {
            fprintf(stderr, "kt800-sim: %s did not start\n", p.name.c_str());
            break;
        }
        sim::g_started = started + 1;
    }
    int rc = 1;
    if (started == parts.size())
        rc = app_main(static_cast<int>(args.size() - 1), args.data());
    sim::g_app_running = false;
    sim::join_ender();
    sim::log("application ended with " + std::to_string(rc));
    while (started-- > 0)
        if (parts[started].stop)
            parts[started].stop();
    sim::remove_made_root();
    return rc;
}
