/*
 * Runs the browser view of a device until a signal or a set duration ends it. run_live opens the
 * device's links through a Session and puts an HttpServer in front, which hands each job to that
 * Session. Both share one Hub with the main loop, which beats time, feeds in a simulated board's
 * truth and watches for a signal. The ending signals have to be blocked before the first thread
 * starts.
 */
#include "tools/kt800ctl/live.h"

#include <jansson.h>
#include <signal.h>
#include <time.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "tools/kt800ctl/format.h"
#include "tools/kt800ctl/live_http.h"
#include "tools/kt800ctl/live_truth.h"

namespace kt800ctl::live {

namespace {

using Clock = std::chrono::steady_clock;

// How often the pages get the state, with or without news.
constexpr auto kBeat = std::chrono::milliseconds(100);

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};

std::string url_of(const std::string &address, int port)
{
    // A colon marks an IPv6 address, which a URL needs in brackets so that the colon before the
    // port is not read as part of it.
    const bool v6 = address.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port) + "/";
}

}  // namespace

// Parsing writes straight into o, so o must outlive the parse.
void add_live_options(CLI::App *live, LiveOptions &o)
{
    live->add_option("--address", o.address,
                     "listen on this IP address (default 127.0.0.1; any other is reachable from other computers)");
    live->add_option("--port", o.port, "TCP port (default 8800; 0: any free one)")->check(CLI::Range(0, 65535));
    live->add_option("--board-root", o.board_root,
                     "a simulated board's root (kt800-sim --root): shows its scenario's truth beside the reports");
    live->add_option("--directions-log", o.directions_log,
                     "write every direction report to FILE as watch --json does");
    // The upper bound keeps the end time within the steady clock: 1e7 s is 1e16 ns, and a signed
    // 64-bit count holds about 9.2e18.
    live->add_option("--duration", o.duration, "stop after S seconds (default: at Ctrl-C)")
        ->check(CLI::Range(0.0, 1e7));
    live->add_option("--request-timeout", o.request_timeout,
                     "close a connection that sends nothing for S seconds in the middle of a request (default 10)")
        ->check(CLI::Range(1.0, 3600.0));
}

int run_live(const LinkPaths &paths, const LiveOptions &o, std::chrono::milliseconds timeout, bool json)
{
    const int hid_ways = !paths.hid_socket.empty() + !paths.hidraw.empty() + !paths.usb.empty();
    if (hid_ways > 1)
        throw Error(EXIT_USAGE, "live takes one HID device option, with or without --serial");
    if (paths.serial.empty())
        fprintf(stderr, "kt800ctl live: no --serial: the direction reports come on the serial line only, "
                        "so the view shows the settings alone\n");

    // The signals are taken by this thread alone: every thread started from
    // here on has them blocked.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A write to a connection the other end has closed then fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    // The hub and the log are declared before the session because its report callback holds
    // references to both; they are destroyed after it.
    Hub hub;
    std::unique_ptr<FILE, FileCloser> log;
    if (!o.directions_log.empty()) {
        log.reset(fopen(o.directions_log.c_str(), "w"));
        if (!log)
            throw Error(EXIT_USAGE, "cannot write " + o.directions_log);
    }
    Session session(paths, timeout, hub, [&hub, &log](const Direction &d) {
        hub.add_report(d);
        if (log) {
            json_t *j = direction_json(hub.now(), d);
            fprintf(log.get(), "%s\n", dump_json(j).c_str());
            fflush(log.get());
            json_decref(j);
        }
    });
    session.open();

    HttpConfig hc;
    hc.address = o.address;
    hc.port = o.port;
    hc.token = new_token();
    hc.token_in_page = is_loopback(o.address);
    // Whole seconds: 10.9 becomes 10, and the option's lower bound of 1 keeps this from being 0.
    hc.idle_timeout_s = static_cast<unsigned>(o.request_timeout);
    std::atomic<bool> stop{false};
    std::thread device;
    HttpServer server(hc, hub, [&session](Job job, std::function<void(const Reply &)> done) {
        session.submit(std::move(job), std::move(done));
    });
    // The port comes from the server, since o.port may be 0 for any free one.
    const std::string url = url_of(o.address, server.port());
    if (json) {
        json_t *j = json_pack("{ss si}", "url", url.c_str(), "port", server.port());
        if (!hc.token_in_page)
            json_object_set_new(j, "token", json_string(hc.token.c_str()));
        printf("%s\n", dump_json(j).c_str());
        json_decref(j);
    } else if (hc.token_in_page) {
        printf("kt800ctl live: %s (Ctrl-C ends it)\n", url.c_str());
    } else {
        printf("kt800ctl live: %s (Ctrl-C ends it)\n"
               "  This view listens on %s, beyond this computer: anyone who reaches it there sees the device's\n"
               "  direction reports, levels, links and settings. A change needs the view's token:\n"
               "  %s\n"
               "  (open %s#token=%s to change settings from a browser)\n",
               url.c_str(), o.address.c_str(), hc.token.c_str(), url.c_str(), hc.token.c_str());
    }
    // Into a pipe stdout is block-buffered; without this a waiting program would not see the URL.
    fflush(stdout);

    device = std::thread([&] { session.run(stop); });
    std::unique_ptr<TruthFollower> truth;
    if (!o.board_root.empty())
        truth = std::make_unique<TruthFollower>(o.board_root);
    const auto end = o.duration > 0 ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(o.duration))
                                    : Clock::time_point::max();
    for (;;) {
        // tv_sec is fixed at 0, so kBeat must stay below one second: 100 ms gives 100,000,000 ns.
        timespec wait{0, std::chrono::duration_cast<std::chrono::nanoseconds>(kBeat).count()};
        // Doubles as the beat's timer: it returns the signal's number, or -1 when the beat passes
        // without one.
        if (sigtimedwait(&signals, nullptr, &wait) > 0 || Clock::now() >= end)
            break;
        if (truth)
            hub.set_truth(truth->poll());
        else
            hub.tick();
    }
    // The order matters: run() sees the flag, answers the jobs left in its queue and closes the
    // links, all before the server that passes those answers on is stopped.
    stop = true;
    device.join();
    server.stop();
    return EXIT_OK;
}

}  // namespace kt800ctl::live
