// What sending a direction report costs the thread that produces it, and
// how many reports reach the line, for three ways of sending it:
//
//   write   the capture thread writes the frame itself (the serial port's
//           one-writer lock, then up to 50 ms of waiting for room)
//   try     the capture thread takes the lock only if it is free and makes
//           one non-blocking write; a busy line drops the frame
//   queue   the capture thread puts the frame into a bounded ring and wakes
//           a sender thread, which writes it as the dock writes its replies
//
// on the simulated serial line (9600 baud, its pace scaled with the reports'
// rate), with nobody on the line, with a client that opened the line and
// reads nothing, and with the dock answering queries as fast as it can (the
// line full: every reply waits for room while it holds the port).
//
// Then the whole device: kt800-sim with the real algorithm library, a talker
// whose direction is reported, the host recording, for S seconds of real
// time, once with nobody on the serial line and once with a client that
// opened it and reads nothing; what the board's counters say (board.log and
// the USB host's status) of both runs.
//
//   bench_serial_report [--reports N] [--speed X] [--seconds S]
//
// Prints two markdown tables. The first: the producer's time per report
// (median, 99th percentile, maximum), the reports given up by the producer,
// split (part of the frame out, the rest given up: the peer loses its
// framing) and sent. The second: the capture's and the gadget's xruns, what
// the host recorded, the serial line's counts and what the application said
// of reports it could not send.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/uart.h"
#include "sim/board/sim_board.h"
#include "sim/control/control_nodes.h"
#include "state/spsc_ring.h"
#include "tests/support/board_root.h"
#include "tests/support/sim_process.h"
#include "tests/support/usb_host_client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int FRAME = 22;
constexpr int REPLY = 24;  // a version reply
// One report per twelve 20 ms blocks.
constexpr double REPORT_MS = 240.0;

enum class Way { write, try_once, queue };
enum class Load { idle, silent_client, dock_flood };

const char *way_name(Way w)
{
    switch (w) {
    case Way::write: return "write";
    case Way::try_once: return "try";
    case Way::queue: return "queue";
    }
    return "";
}

const char *load_name(Load l)
{
    switch (l) {
    case Load::idle: return "nobody on the line";
    case Load::silent_client: return "a client that reads nothing";
    case Load::dock_flood: return "the dock replying, line full";
    }
    return "";
}

struct Cell {
    std::vector<double> us;  // the producer's time per report
    int given_up = 0;
    int split = 0;
    int sent = 0;
};

// The port's one-writer rule as the dock and the direct ways see it: whoever
// writes holds it (uart_send_data keeps its own inside, which this one
// encloses, so the try way can test it without waiting).
std::mutex g_port;

int locked_send(const void *b, int len)
{
    std::lock_guard<std::mutex> l(g_port);
    return uart_send_data(0, b, len);
}

Cell run(Way way, Load load, int reports, double speed)
{
    char tmpl[] = "/tmp/kt800-serial-bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        abort();
    sim::make_root(tmpl);
    sim::set_root(tmpl);
    auto nodes = std::make_unique<sim::ControlNodes>();
    nodes->serial().set_speed(speed);
    uart_init();
    int client = -1;
    if (load == Load::silent_client)
        client = open(nodes->serial().host_tty().c_str(), O_RDWR | O_NOCTTY);

    std::atomic<bool> stop{false};
    std::thread dock;
    if (load == Load::dock_flood) {
        dock = std::thread([&] {
            uint8_t reply[REPLY] = {0xAA, 0x81};
            while (!stop)
                locked_send(reply, REPLY);
        });
        // Until the port's buffers are full and the dock waits for room.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    static uint8_t storage[256];
    SpscRing ring;
    ring.reset(storage, sizeof storage);
    RingWakeup wake;
    std::atomic<int> sent{0}, failed{0};
    std::thread sender;
    if (way == Way::queue) {
        sender = std::thread([&] {
            uint8_t f[FRAME];
            for (;;) {
                wake.wait();
                if (stop && ring.used() == 0)
                    return;
                while (ring.pop(f, FRAME)) {
                    if (locked_send(f, FRAME) == FRAME)
                        ++sent;
                    else
                        ++failed;
                }
            }
        });
    }

    Cell c;
    uint8_t frame[FRAME] = {0x90, 0x0D, 0x01, 0x10};
    frame[FRAME - 1] = 0xFF;
    const auto period = std::chrono::microseconds(static_cast<long>(REPORT_MS * 1000.0 / speed));
    auto next = Clock::now();
    for (int i = 0; i < reports; ++i) {
        std::this_thread::sleep_until(next);
        next += period;
        auto t0 = Clock::now();
        switch (way) {
        case Way::write:
            if (locked_send(frame, FRAME) == FRAME)
                ++c.sent;
            else
                ++c.given_up;
            break;
        case Way::try_once: {
            std::unique_lock<std::mutex> l(g_port, std::try_to_lock);
            if (!l.owns_lock()) {
                ++c.given_up;
                break;
            }
            ssize_t w = write(uart_get_fd(0), frame, FRAME);
            if (w == FRAME)
                ++c.sent;
            else if (w > 0)
                ++c.split;
            else
                ++c.given_up;
            break;
        }
        case Way::queue:
            if (ring.push(frame, FRAME))
                wake.post();
            else
                ++c.given_up;
            break;
        }
        c.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    stop = true;
    if (sender.joinable()) {
        wake.post();
        sender.join();
        c.sent = sent;
        c.given_up += failed;
    }
    if (dock.joinable())
        dock.join();
    if (client >= 0)
        close(client);
    uart_free();
    nodes.reset();
    std::string rm = std::string("rm -rf ") + tmpl;
    if (system(rm.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", tmpl);
    return c;
}

double at(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

struct Device {
    std::string capture, gadget, serial, said;
    long long recorded = -1, host_overruns = -1;
    double seconds = 0;
};

// The line of board.log that starts with `prefix`, without it.
std::string log_line(const std::string &log, const std::string &prefix)
{
    size_t at = log.find(prefix);
    if (at == std::string::npos)
        return "-";
    size_t end = log.find('\n', at);
    return log.substr(at + prefix.size(), end == std::string::npos ? std::string::npos : end - at - prefix.size());
}

Device run_device(bool silent_client, int seconds)
{
    Device d;
    char tmpl[] = "/tmp/kt800-serial-device.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        abort();
    const std::string root = tmpl, uart = root + "/uart", sock = root + "/host.sock";
    kt800test::SimProcess sim({"--root", root, "--uart", uart, "--host", sock, "--plugged", "--talker",
                               "speech:3000:60"});
    if (!sim.wait_output("tskmicin_init", std::chrono::seconds(60)))
        return d;
    kt800test::UsbHostClient host(sock);
    for (int i = 0; i < 500 && host.command("capture on 48000") != "ok"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int client = -1;
    if (silent_client)
        client = open(uart.c_str(), O_RDWR | O_NOCTTY);
    const long long from = host.status("recorded_frames");
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    d.recorded = host.status("recorded_frames") - from;
    d.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    d.host_overruns = host.status("overruns");
    if (client >= 0)
        close(client);
    sim.send("x\n");
    sim.wait(std::chrono::seconds(60));
    const std::string log = sim.board_log();
    d.capture = log_line(log, "audio: hw:3,0: ");
    d.gadget = log_line(log, "audio: hw:4,0: ");
    d.serial = log_line(log, "serial: ");
    const std::string &out = sim.output();
    size_t at = out.find("uart: ");
    d.said = at == std::string::npos ? "nothing" : out.substr(at, out.find('\n', at) - at);
    std::string rm = "rm -rf " + root;
    if (system(rm.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", root.c_str());
    return d;
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    int reports = 200;
    double speed = 20;
    int seconds = 60;
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "--reports") == 0)
            reports = atoi(argv[++i]);
        else if (strcmp(argv[i], "--speed") == 0)
            speed = atof(argv[++i]);
        else if (strcmp(argv[i], "--seconds") == 0)
            seconds = atoi(argv[++i]);
    }
    printf("%d reports, one per %.1f ms (the line and the reports %.0f times real time)\n\n",
           reports, REPORT_MS / speed, speed);
    printf("| Line | Way | median us | p99 us | max us | given up | split | sent |\n");
    printf("|---|---|---|---|---|---|---|---|\n");
    for (Load l : {Load::idle, Load::silent_client, Load::dock_flood}) {
        for (Way w : {Way::write, Way::try_once, Way::queue}) {
            Cell c = run(w, l, reports, speed);
            printf("| %s | %s | %.1f | %.1f | %.1f | %d | %d | %d |\n", load_name(l), way_name(w),
                   at(c.us, 0.5), at(c.us, 0.99), at(c.us, 1.0), c.given_up, c.split, c.sent);
            fflush(stdout);
        }
    }

    printf("\nkt800-sim, a talker at 60 degrees, the host recording, %d s at real time\n\n", seconds);
    printf("| Serial line | hw:3,0 (capture) | hw:4,0 (to the host) | host recorded | host overruns | "
           "serial line | the application |\n");
    printf("|---|---|---|---|---|---|---|\n");
    for (bool silent : {false, true}) {
        Device d = run_device(silent, seconds);
        printf("| %s | %s | %s | %lld frames in %.1f s | %lld | %s | %s |\n",
               silent ? "a client that reads nothing" : "nobody on the line", d.capture.c_str(),
               d.gadget.c_str(), d.recorded, d.seconds, d.host_overruns, d.serial.c_str(), d.said.c_str());
        fflush(stdout);
    }
    return 0;
}
