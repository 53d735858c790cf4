// How fast the dock handles command frames from the HID gadget: frames per
// second with the host keeping reports in flight, and the round trip of one
// query (p50, p99). A full-speed HID link carries one report per
// millisecond, 1000 a second: that is the figure each result is set against.
// A plain echo over the same kind of socket pair, run in the same process,
// shows what the transport alone costs.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "state/env.h"
#include "control/communicate.h"
#include "control/tsk_dock.h"
#include "control/uart.h"
#include "control/usb_hid.h"
#include "sim/board/sim_board.h"
#include "sim/control/control_nodes.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double FULL_SPEED_REPORTS_PER_S = 1000.0;
constexpr double FULL_SPEED_REPORT_US = 1e6 / FULL_SPEED_REPORTS_PER_S;

struct Report {
    uint8_t b[64] = {};
};

Report query_report(uint8_t code)
{
    Report r;
    r.b[1] = CMD_MAGIC;
    r.b[2] = code;
    return r;
}

bool recv_report(int fd, Report *r, int timeout_ms = 2000)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return false;
    return recv(fd, r->b, sizeof r->b, 0) == 64;
}

// The dock with its HID descriptor, on the simulated gadget, for the run.
class Dock {
public:
    Dock()
    {
        signal(SIGPIPE, SIG_IGN);
        char tmpl[] = "/tmp/kt800-bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        sim::make_root(tmpl);
        sim::set_root(tmpl);
        nodes_ = std::make_unique<sim::ControlNodes>();
        env_load("/jffs2/ConfAudio.json");
        comcate_init();
        uart_init();
        usbhid_init();
        tskdock_set_usbhid(usbhid_get_fd());
        tskdock_start();
        host_ = nodes_->hid().host_fd();
    }
    ~Dock()
    {
        tskdock_stop();
        tskdock_free();
        usbhid_free();
        uart_free();
    }
    int host() const { return host_; }

private:
    std::unique_ptr<sim::ControlNodes> nodes_;
    int host_ = -1;
};

Dock &dock()
{
    static Dock d;
    return d;
}

void percentiles(benchmark::State &state, std::vector<double> &us)
{
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    double p50 = us[us.size() / 2];
    double p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    // Below 1: the answer is back before the link's next report slot.
    state.counters["p99_per_slot"] = p99 / FULL_SPEED_REPORT_US;
}

// Baseline: the same round trip with a thread that only echoes.
void BM_SocketPairEcho(benchmark::State &state)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
    std::thread echo([fd = sv[1]] {
        Report r;
        while (recv(fd, r.b, sizeof r.b, 0) == 64)
            send(fd, r.b, sizeof r.b, 0);
    });
    Report q = query_report(0x81), a;
    std::vector<double> us;
    us.reserve(1 << 16);
    for (auto _ : state) {
        auto t0 = Clock::now();
        send(sv[0], q.b, sizeof q.b, 0);
        if (!recv_report(sv[0], &a)) {
            state.SkipWithError("no echo");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    shutdown(sv[0], SHUT_RDWR);
    echo.join();
    close(sv[0]);
    close(sv[1]);
    percentiles(state, us);
}
BENCHMARK(BM_SocketPairEcho)->UseRealTime();

// One query, one answer, nothing else in flight.
void BM_DockQueryRoundTrip(benchmark::State &state)
{
    int host = dock().host();
    Report q = query_report(static_cast<uint8_t>(state.range(0))), a;
    std::vector<double> us;
    us.reserve(1 << 16);
    for (auto _ : state) {
        auto t0 = Clock::now();
        send(host, q.b, sizeof q.b, 0);
        if (!recv_report(host, &a)) {
            state.SkipWithError("no answer");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    percentiles(state, us);
}
BENCHMARK(BM_DockQueryRoundTrip)->Arg(0x81)->Arg(0x87)->UseRealTime();

// Frames handled per second with `window` queries in flight.
void BM_DockFrameRate(benchmark::State &state)
{
    int host = dock().host();
    const int window = static_cast<int>(state.range(0));
    Report q = query_report(0x86), a;
    int64_t frames = 0;
    auto t0 = Clock::now();
    for (auto _ : state) {
        for (int i = 0; i < window; ++i)
            send(host, q.b, sizeof q.b, 0);
        for (int i = 0; i < window; ++i) {
            if (!recv_report(host, &a)) {
                state.SkipWithError("answer lost");
                return;
            }
        }
        frames += window;
    }
    double rate = static_cast<double>(frames) / std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["frames_per_s"] = rate;
    state.counters["x_full_speed"] = rate / FULL_SPEED_REPORTS_PER_S;
}
BENCHMARK(BM_DockFrameRate)->Arg(1)->Arg(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
