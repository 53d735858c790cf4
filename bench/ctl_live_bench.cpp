// What `kt800ctl live` delivers and what it costs the host: on a kt800-sim
// whose talker changes sides every two seconds, the events per second the
// view sends and kt800ctl's CPU (its user and system time over each window,
// as a share of one core) with no page, one page and five pages open in
// Debian's chromium (headless), and with 50 event streams read by plain
// sockets; the baseline is `kt800ctl watch` on the same line in the same
// run, which decodes the same reports and serves nobody. With the pages
// open, how long a report takes from its arrival at the view to the page's
// drawing of it.
//
//   bench_ctl_live [--seconds S]   each window S seconds (default 10)
//
// Other arguments (those bench/run passes to every benchmark) are ignored.
#include <fcntl.h>
#include <jansson.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/browser.h"
#include "tests/support/http_client.h"
#include "tests/support/live_process.h"
#include "tests/support/sim_process.h"

// Starts the simulated board on a scripted scenario in a scratch directory and waits until a
// version query succeeds. It then fills one table row per load, in sequence: watch alone, live
// without a page, with one page, with five, and with 50 sockets. Each row is the difference
// between two readings, of the process's CPU time and of an event counter, divided by the time
// between them. While the five pages are open, the drawing times noted in the first page are
// paired with the arrival times in live's directions log. Each load is ended before the next kind
// starts, so that its cost stays out of the later rows.
extern char **environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// User and system time the process has used so far, in seconds. Only the difference of two calls
// is of use. A pid without a stat file reads as an empty string and gives 0.
double cpu_seconds(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold spaces or a ')', so the splitting
    // starts after the last one.
    size_t close = s.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::vector<std::string> fields;
    std::string w;
    // Skipping ") " makes the state, field 3 of the line, fields[0], so field n is at n - 3. The
    // turn at i == s.size() stores the last word, which no space ends.
    for (size_t i = close + 2; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == ' ') {
            fields.push_back(w);
            w.clear();
        } else {
            w += s[i];
        }
    }
    // Fields 14 and 15 of the line (utime, stime), 12 and 13 after the name
    // and the state.
    if (fields.size() < 13)
        return 0;
    // Both are in clock ticks. At 100 ticks a second, 250 ticks are 2.5 s, and over a 10 s window
    // one tick is 0.1 % of a core.
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Tests ok() before the deadline, so it runs at least once even with no time left. A slow ok() is
// not cut short, and the wait can outlast `timeout` by the length of one call.
bool wait_until(const std::function<bool()> &ok, std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    while (!ok()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(25ms);
    }
    return true;
}

// kt800ctl with `args`, its output thrown away.
pid_t spawn_ctl(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{KT800CTL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> c;
    // These pointers go into the strings of argv, which must not change or go away before
    // posix_spawn has returned.
    for (auto &a : argv)
        c.push_back(a.data());
    c.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // A failed spawn is reported as -1. Otherwise the caller owns the child and has to reap it.
    pid_t pid = -1;
    if (posix_spawn(&pid, c[0], &fa, nullptr, c.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

int run_ctl(const std::vector<std::string> &args)
{
    // As a wait status -1 does not count as an exit, so a spawn that failed returns -1 below, as
    // does a child ended by a signal.
    int st = -1;
    pid_t pid = spawn_ctl(args);
    if (pid > 0)
        waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The count the page keeps in its body's data-events attribute, 0 while the attribute is not there
// yet.
long page_events(kt800test::Browser &b, const std::string &tab)
{
    return std::atol(b.eval(tab, "Number(document.body.dataset.events || 0)").c_str());
}

// A figure left at NAN was not measured for this row and is printed as "-".
struct Row {
    std::string what;
    double events_per_page = NAN, events_all = NAN, cpu_share = NAN;
};

// Over `window`: kt800ctl's CPU share, and the events `count` says arrived.
Row measure(const std::string &what, pid_t ctl, double window, const std::function<long()> &count, int pages)
{
    Row r{what};
    // count() can be slow, as it may ask each page in turn. It is called before the first CPU
    // reading and after the second, which keeps its own cost out of the CPU share.
    long e0 = count ? count() : 0;
    double c0 = cpu_seconds(ctl);
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    // The sleep may run over, so the rates use the time that really passed. A count going from 100
    // to 310 in 10 s over 5 pages gives 21.0 events/s in all and 4.2 per page.
    double el = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpu_share = (cpu_seconds(ctl) - c0) / el;
    if (count) {
        r.events_all = (count() - e0) / el;
        r.events_per_page = pages > 0 ? r.events_all / pages : NAN;
    }
    return r;
}

// Plain sockets reading /events, counted by a thread of their own.
class Streams {
public:
    // Opens and asks on all n connections before the thread starts. fds_ keeps its size from then
    // on, so open() needs no lock.
    Streams(int port, int n)
    {
        for (int i = 0; i < n; ++i) {
            int fd = kt800test::connect_loopback(port);
            std::string req = "GET /events HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
            (void)!send(fd, req.data(), req.size(), MSG_NOSIGNAL);
            fds_.push_back({fd, POLLIN, 0});
        }
        thread_ = std::thread([this] {
            char buf[65536];
            while (!stop_) {
                // The 100 ms limit lets the loop notice stop_ even when no event arrives.
                if (poll(fds_.data(), fds_.size(), 100) <= 0)
                    continue;
                for (auto &p : fds_) {
                    if ((p.revents & POLLIN) == 0)
                        continue;
                    ssize_t n = read(p.fd, buf, sizeof buf);
                    // Each "data: " in what was read counts as one event. The bound keeps the
                    // six-byte comparison inside the bytes read, and a failed read (n = -1) skips
                    // the loop.
                    for (ssize_t i = 0; i + 6 <= n; ++i)
                        events_ += memcmp(buf + i, "data: ", 6) == 0;
                }
            }
        });
    }
    // The thread has to be joined before the sockets are closed, since it polls and reads them
    // until it sees stop_.
    ~Streams()
    {
        stop_ = true;
        thread_.join();
        for (auto &p : fds_)
            close(p.fd);
    }
    long events() const { return events_; }
    size_t open() const { return fds_.size(); }

private:
    std::vector<pollfd> fds_;
    std::atomic<long> events_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

int main(int argc, char **argv)
{
    double window = 10;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--seconds")
            window = std::atof(argv[i + 1]);
    // Writing to a peer that has gone then fails with an error instead of ending the benchmark.
    signal(SIGPIPE, SIG_IGN);

    std::string tmpl = (fs::temp_directory_path() / "kt800-bench-live.XXXXXX").string();
    // mkdtemp writes the unique name into tmpl itself, which from here on is the directory's path.
    if (mkdtemp(tmpl.data()) == nullptr)
        return 1;
    const std::string dir = tmpl, uart = dir + "/uart", log = dir + "/directions.jsonl";
    std::string events = R"([{"at": 0.5, "talk": "alice", "for": 3590})";
    // The talker starts at 60 degrees. t = 2 gives t % 4 = 2 and a move to 120, t = 4 gives 0 and
    // a move back to 60, and so on for the whole hour.
    for (int t = 2; t < 3600; t += 2)
        events += ", {\"at\": " + std::to_string(t) + ", \"move\": \"alice\", \"angle\": " + (t % 4 ? "120" : "60") + "}";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // simulator is given the file.
    std::ofstream(dir + "/scenario.json") << R"({"name": "back and forth", "duration": 3600,
        "talkers": {"alice": {"source": "speech:3000", "angle": 60}}, "events": )" << events << "]}";
    int rc = 1;
    {
        kt800test::SimProcess sim({"--root", dir + "/root", "--scenario", dir + "/scenario.json", "--plugged", "--hid",
                                   dir + "/hid.sock", "--uart", uart});
        // The path alone does not show that the board answers, so a version query must succeed
        // too. Until the path exists, no kt800ctl is started.
        if (!wait_until([&] { return fs::exists(uart) && run_ctl({"--serial", uart, "--timeout", "2", "version"}) == 0; },
                        60s)) {
            fprintf(stderr, "bench_ctl_live: the simulated board does not answer\n");
            return 1;
        }
        std::vector<Row> rows;
        std::vector<double> lags;

        // The baseline: the same reports decoded, nobody served.
        {
            pid_t watch = spawn_ctl({"--serial", uart, "--json", "watch"});
            // Leaves the start-up of kt800ctl out of the window.
            std::this_thread::sleep_for(1s);
            rows.push_back(measure("kt800ctl watch (baseline)", watch, window, nullptr, 0));
            // The watch is ended and reaped before live is started on the same serial line.
            kill(watch, SIGTERM);
            waitpid(watch, nullptr, 0);
        }

        kt800test::LiveProcess live(KT800CTL_BIN, {"--serial", uart, "live", "--port", "0", "--board-root",
                                                   dir + "/root", "--directions-log", log});
        if (!live.started()) {
            fprintf(stderr, "bench_ctl_live: kt800ctl live did not start: %s\n", live.output().c_str());
            return 1;
        }
        std::this_thread::sleep_for(1s);
        rows.push_back(measure("live, no page open", live.pid(), window, nullptr, 0));
        {
            // The browser lives only in this block, so its pages are gone when the socket streams
            // are measured.
            kt800test::Browser browser;
            if (!browser.started() || !browser.error().empty()) {
                fprintf(stderr, "bench_ctl_live: %s\n", browser.error().c_str());
                return 1;
            }
            std::vector<std::string> tabs{browser.open_tab(live.url())};
            wait_until([&] { return page_events(browser, tabs[0]) > 0; }, 30s);
            // Holds tabs by reference: made while one page is open, it also sums the pages added
            // later for the five-page row.
            auto all_events = [&] {
                long n = 0;
                for (auto &t : tabs)
                    n += page_events(browser, t);
                return n;
            };
            rows.push_back(measure("live, 1 page", live.pid(), window, all_events, 1));
            for (int i = 1; i < 5; ++i)
                tabs.push_back(browser.open_tab(live.url()));
            wait_until([&] { return page_events(browser, tabs.back()) > 0; }, 30s);
            rows.push_back(measure("live, 5 pages", live.pid(), window, all_events, 5));

            // Report to drawing, in the first page, while the five are open:
            // the page notes the wall clock at which it has drawn each
            // report, and the view's clock is set against the wall clock by
            // a look at its state.
            browser.eval(tabs[0], R"((() => { window.drawnAt = [];
                new MutationObserver(() => window.drawnAt.push([Number(document.body.dataset.report), Date.now()]))
                    .observe(document.body, {attributes: true, attributeFilter: ["data-report"]}); })())");
            // Must be the wall clock in milliseconds since 1970, because the page stamps its
            // drawings with Date.now().
            auto wall_ms = [] {
                return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
            };
            double before = wall_ms();
            kt800test::HttpReply st = kt800test::http_raw(live.port(), kt800test::http_text("GET", "/api/state", live.port()));
            double after = wall_ms();
            json_t *sj = json_loads(st.body.c_str(), 0, nullptr);
            // The state's t, in seconds, is taken as read midway through the request, which is
            // wrong by at most half the round trip. With before 5000, after 5004 and t = 2.0, the
            // view's zero is at 5002 - 2000 = 3002 ms.
            const double view_epoch = (before + after) / 2 - 1000 * json_number_value(json_object_get(sj, "t"));
            json_decref(sj);
            std::this_thread::sleep_for(std::chrono::duration<double>(window));
            json_t *drawn = json_loads(browser.eval(tabs[0], "window.drawnAt").c_str(), 0, nullptr);
            std::vector<double> arrived;  // by report number, from 1
            {
                std::ifstream f(log);
                for (std::string line; std::getline(f, line);) {
                    json_t *j = json_loads(line.c_str(), 0, nullptr);
                    // Line n of the log stands for report n, so a line that does not parse must
                    // still take its place.
                    arrived.push_back(j ? json_number_value(json_object_get(j, "t")) : NAN);
                    json_decref(j);
                }
            }
            size_t i;
            json_t *e;
            long last = 0;
            json_array_foreach(drawn, i, e)
            {
                long seq = static_cast<long>(json_integer_value(json_array_get(e, 0)));
                // Only the first drawing of a report counts: 7, 7, 8, 6 gives lags for 7 and 8. A
                // missing number reads as 0 and is skipped, as is one beyond the log.
                if (seq <= last || seq < 1 || static_cast<size_t>(seq) > arrived.size())
                    continue;
                last = seq;
                // With the view's zero at 3002 ms, a report logged at t = 2.5 arrived at 5502.
                // Drawn at 5510, it has a lag of 8 ms.
                lags.push_back(json_number_value(json_array_get(e, 1)) - (view_epoch + 1000 * arrived[seq - 1]));
            }
            json_decref(drawn);
        }
        {
            Streams streams(live.port(), 50);
            std::this_thread::sleep_for(1s);
            rows.push_back(measure("live, " + std::to_string(streams.open()) + " event streams (sockets)",
                                   live.pid(), window, [&] { return streams.events(); },
                                   static_cast<int>(streams.open())));
        }
        live.stop();

        printf("kt800ctl live, %.0f s windows (kt800-sim at real time, a direction report about every 240 ms)\n\n",
               window);
        printf("| kt800ctl | events/s per page | events/s in all | kt800ctl CPU, %% of one core |\n|---|---|---|---|\n");
        auto num = [](double v, const char *f) {
            char b[32];
            if (std::isnan(v))
                return std::string("-");
            snprintf(b, sizeof b, f, v);
            return std::string(b);
        };
        for (const Row &r : rows)
            printf("| %s | %s | %s | %s |\n", r.what.c_str(), num(r.events_per_page, "%.1f").c_str(),
                   num(r.events_all, "%.1f").c_str(), num(100 * r.cpu_share, "%.2f").c_str());
        // The median and percentile are picked by index from the sorted lags: of 40, those at 20
        // and 36.
        std::sort(lags.begin(), lags.end());
        if (!lags.empty())
            printf("\nreport to drawing (from its arrival at the view to the page's drawing, in one of five pages): "
                   "%zu reports, median %.1f ms, 90th percentile %.1f ms, longest %.1f ms\n",
                   lags.size(), lags[lags.size() / 2], lags[lags.size() * 9 / 10], lags.back());
        rc = 0;
    }
    // With an error code, a failed removal does not throw, and the result of the run stands.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return rc;
}
