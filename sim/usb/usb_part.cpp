// kt800-sim's USB part: the gadget driver's nodes and UDC file, the USB host
// model, and the --host socket that drives it one command line at a time.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sim/audio/host_clock.h"
#include "sim/audio/sim_audio.h"
#include "sim/board/sim_board.h"
#include "sim/control/control_nodes.h"
#include "sim/sim_parts.h"
#include "sim/usb/uac_driver.h"
#include "sim/usb/usb_audio.h"
#include "sim/usb/usb_host.h"
#include "sim/usb/usb_part.h"

namespace {

constexpr size_t LINE_MAX_LEN = 4096;
constexpr const char *HID_NODE = "/dev/hidg0";

struct Config {
    std::string host_socket;
    sim::usb::HostOptions host;
    // The host's clock, from --host-clock or else the scenario's.
    bool clock_given = false;
    sim::usb::ClockSetting clock;
};

Config g_cfg;
std::unique_ptr<sim::usb::UacDriver> g_driver;
std::unique_ptr<sim::usb::UsbHost> g_host;

// The --host socket: any number of clients, each sending lines and getting
// one reply line per line. No client waits for another: each one's replies
// queue up to a bound, and a client that lets them pile up is not read until
// it has taken them.
class HostServer {
public:
    explicit HostServer(const std::string &path) : path_(path)
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path)
            throw std::runtime_error("--host " + path + ": path too long");
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_ < 0 || pipe2(wake_, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("--host: ") + strerror(errno));
        unlink(path.c_str());
        if (bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(listen_, 8) != 0)
            throw std::runtime_error("--host " + path + ": " + strerror(errno));
        thread_ = std::thread([this] { serve(); });
    }

    ~HostServer()
    {
        char c = 0;
        (void)!write(wake_[1], &c, 1);
        thread_.join();
        for (auto &c : clients_)
            close(c.fd);
        close(listen_);
        close(wake_[0]);
        close(wake_[1]);
        unlink(path_.c_str());
    }

private:
    // Replies a client may leave unread before its commands wait.
    static constexpr size_t OUT_MAX = 64 * 1024;

    struct Client {
        int fd;
        std::string in;   // received, not yet a whole line
        std::string out;  // replies not yet sent
    };

    void serve()
    {
        std::vector<pollfd> p;
        for (;;) {
            p.assign({{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}});
            for (auto &c : clients_)
                p.push_back({c.fd, static_cast<short>((c.out.size() < OUT_MAX ? POLLIN : 0) |
                                                      (c.out.empty() ? 0 : POLLOUT)),
                             0});
            if (poll(p.data(), p.size(), -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (p[0].revents != 0)
                return;
            if (p[1].revents & POLLIN) {
                int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0)
                    clients_.push_back({fd, {}, {}});
            }
            for (size_t i = 2; i < p.size(); ++i) {
                Client &c = clients_[i - 2];
                if (p[i].revents != 0 && !serve_client(c, p[i].revents)) {
                    close(c.fd);
                    c.fd = -1;
                }
            }
            std::erase_if(clients_, [](const Client &c) { return c.fd < 0; });
        }
    }

    // False when the client has gone or sent a line longer than any command.
    static bool serve_client(Client &c, short revents)
    {
        if (revents & POLLOUT) {
            ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            if (n > 0)
                c.out.erase(0, static_cast<size_t>(n));
        }
        if (revents & (POLLIN | POLLHUP | POLLERR)) {
            if (c.out.size() >= OUT_MAX && !(revents & (POLLHUP | POLLERR)))
                return true;
            char buf[1024];
            ssize_t n = read(c.fd, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return false;
            if (n > 0)
                c.in.append(buf, static_cast<size_t>(n));
        }
        return answer(c);
    }

    // Answers the whole lines received, while the replies stay within bound.
    static bool answer(Client &c)
    {
        size_t used = 0;
        for (size_t nl; c.out.size() < OUT_MAX && (nl = c.in.find('\n', used)) != std::string::npos;) {
            std::string line = c.in.substr(used, nl - used);
            used = nl + 1;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            c.out += g_host->command(line);
            c.out += '\n';
        }
        c.in.erase(0, used);
        if (c.in.size() > LINE_MAX_LEN && c.in.find('\n') == std::string::npos) {
            send(c.fd, "error line too long\n", 20, MSG_NOSIGNAL | MSG_DONTWAIT);
            return false;
        }
        return true;
    }

    std::string path_;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::vector<Client> clients_;
    std::thread thread_;
};

std::unique_ptr<HostServer> g_server;

void options(CLI::App &cli)
{
    cli.add_option("--host", g_cfg.host_socket,
                   "Unix socket of the USB host: one command per line (see README)");
    cli.add_option("--record", g_cfg.host.record, "WAV file of what the USB host records");
    cli.add_option("--far-end", g_cfg.host.far_end,
                   "what the USB host plays: a WAV file or a generated SOURCE such as speech:3000 "
                   "(default: silence)");
    cli.add_flag("--plugged", g_cfg.host.plugged, "start with the USB cable plugged in");
    cli.add_option("--host-clock", "the USB host's clock: PPM[:JITTER_US], PPM -1000 to 1000 off the "
                                   "board's, each USB frame up to JITTER_US (0 to 400) early or late")
        ->each([](const std::string &text) {
            std::string error;
            if (!sim::usb::parse_clock(text, &g_cfg.clock, &error)) {
                // One line, and no power-on.
                fprintf(stderr, "kt800-sim: --host-clock %s: %s\n", text.c_str(), error.c_str());
                exit(2);
            }
            g_cfg.clock_given = true;
        });
    cli.add_option("--uac-queue", "the host-capture stream's start threshold in 20 ms transfers, 2 to 8 "
                                  "(default 8, 160 ms): the application's KT800_UAC_QUEUE")
        ->each([](const std::string &text) {
            char *end = nullptr;
            long n = strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || n < 2 || n > 8) {
                fprintf(stderr, "kt800-sim: --uac-queue %s: a whole number of transfers, 2 to 8\n", text.c_str());
                exit(2);
            }
            // The application reads it at start-up, as on the board from its
            // start script's environment.
            setenv("KT800_UAC_QUEUE", std::to_string(n).c_str(), 1);
        });
}

int start()
{
    try {
        sim::audio::set_host_clock(g_cfg.clock.ppm, g_cfg.clock.jitter_us);
        g_driver = std::make_unique<sim::usb::UacDriver>();
        g_driver->install();
        // The HID function is part of the same gadget: the host reaches it
        // only while the device is enumerated.
        if (auto hid = std::dynamic_pointer_cast<sim::HidGadget>(sim::find_node(HID_NODE))) {
            hid->set_connected(false);
            g_driver->on_link([hid](bool up) { hid->set_connected(up); });
        }
        g_host = std::make_unique<sim::usb::UsbHost>(*g_driver, g_cfg.host, sim::usb::gadget_card_audio());
        if (!g_cfg.host_socket.empty())
            g_server = std::make_unique<HostServer>(g_cfg.host_socket);
    } catch (const std::exception &e) {
        fprintf(stderr, "kt800-sim: %s\n", e.what());
        return 1;
    }
    return 0;
}

void stop()
{
    g_server.reset();
    g_host.reset();
    g_driver.reset();
}

void halt()
{
    if (!g_cfg.host_socket.empty())
        unlink(g_cfg.host_socket.c_str());
}

// After the control part, whose HID gadget it reaches.
sim::PartRegistrar reg{{"usb", 40, options, start, stop, halt}};

}  // namespace

// ---- for the scenario part ---------------------------------------------------

std::string sim::usb::host_command(const std::string &line)
{
    if (!g_host)
        return "error no host";
    return g_host->command(line);
}

void sim::usb::set_default_far_end(const std::string &source)
{
    if (g_cfg.host.far_end.empty())
        g_cfg.host.far_end = source;
}

void sim::usb::set_default_clock(const ClockSetting &clock)
{
    if (!g_cfg.clock_given)
        g_cfg.clock = clock;
}

bool sim::usb::parse_clock(const std::string &text, ClockSetting *out, std::string *error)
{
    // A number as a whole word: strtod would take "5x" as 5 and "nan" as one.
    auto real = [](const std::string &t, double *v) {
        if (t.empty() || t.find_first_not_of("+-.0123456789eE") != std::string::npos)
            return false;
        char *end = nullptr;
        *v = strtod(t.c_str(), &end);
        return *end == '\0' && std::isfinite(*v);
    };
    size_t colon = text.find(':');
    std::string ppm_text = text.substr(0, colon);
    std::string jitter_text = colon == std::string::npos ? "0" : text.substr(colon + 1);
    ClockSetting c;
    if (!real(ppm_text, &c.ppm)) {
        *error = "PPM is a number (-1000 to 1000), as in 250 or -100:50";
        return false;
    }
    if (!real(jitter_text, &c.jitter_us)) {
        *error = "JITTER_US after the colon is a number of microseconds (0 to 400)";
        return false;
    }
    try {
        sim::audio::detail::HostClock check(c.ppm, c.jitter_us);  // the clock's own range
    } catch (const std::invalid_argument &e) {
        *error = e.what();
        return false;
    }
    *out = c;
    return true;
}
