// kt800-sim's USB part: the gadget driver's nodes and UDC file, the USB host
// model, and the --host socket that drives it one command line at a time.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sim/control_nodes.h"
#include "sim/sim_board.h"
#include "sim/sim_parts.h"
#include "sim/usb/uac_driver.h"
#include "sim/usb/usb_host.h"
#include "sim/usb/usb_audio.h"
#include "sim/usb/usb_part.h"

namespace {

constexpr size_t LINE_MAX_LEN = 4096;
constexpr const char *HID_NODE = "/dev/hidg0";

struct Config {
    std::string host_socket;
    sim::usb::HostOptions host;
};

Config g_cfg;
std::unique_ptr<sim::usb::UacDriver> g_driver;
std::unique_ptr<sim::usb::UsbHost> g_host;

// The --host socket: any number of clients, each sending lines and getting
// one reply line per line.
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
    struct Client {
        int fd;
        std::string pending;
    };

    void serve()
    {
        for (;;) {
            std::vector<pollfd> p{{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
            for (auto &c : clients_)
                p.push_back({c.fd, POLLIN, 0});
            if (poll(p.data(), p.size(), -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (p[0].revents != 0)
                return;
            if (p[1].revents & POLLIN) {
                int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    clients_.push_back({fd, {}});
            }
            for (size_t i = 2; i < p.size(); ++i) {
                if (p[i].revents == 0)
                    continue;
                Client &c = clients_[i - 2];
                if (!serve_client(c)) {
                    close(c.fd);
                    c.fd = -1;
                }
            }
            std::erase_if(clients_, [](const Client &c) { return c.fd < 0; });
        }
    }

    // False when the client has gone or sent a line longer than any command.
    bool serve_client(Client &c)
    {
        char buf[1024];
        ssize_t n = read(c.fd, buf, sizeof buf);
        if (n <= 0)
            return n < 0 && errno == EINTR;
        c.pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = c.pending.find('\n')) != std::string::npos;) {
            std::string line = c.pending.substr(0, nl);
            c.pending.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            std::string reply = g_host->command(line) + "\n";
            if (!send_all(c.fd, reply))
                return false;
        }
        if (c.pending.size() > LINE_MAX_LEN) {
            send_all(c.fd, "error line too long\n");
            return false;
        }
        return true;
    }

    static bool send_all(int fd, const std::string &s)
    {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            off += static_cast<size_t>(n);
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
}

int start()
{
    try {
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

// After the control part, whose HID gadget it reaches.
sim::PartRegistrar reg{{"usb", 40, options, start, stop}};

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
