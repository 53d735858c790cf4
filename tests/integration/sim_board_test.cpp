// kt800-sim's own contract, seen from outside: paths named relative to the
// caller's folder, a host socket that serves each client without waiting for
// another, and an algorithm configuration the library refuses.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/board_root.h"
#include "tests/support/sim_process.h"
#include "tests/support/usb_host_client.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

int exit_code(int status) { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

bool wait_until(const std::function<bool()> &ok, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ok()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        usleep(20000);
    }
    return true;
}

int connect_unix(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

}  // namespace

TEST(SimBoard, RelativePathsNameFilesInTheCallersFolder)
{
    kt800test::BoardRoot here;
    std::string before = fs::current_path().string();
    ASSERT_EQ(chdir(here.dir().c_str()), 0);
    {
        kt800test::SimProcess sim({"--host", "host.sock", "--uart", "uart", "--hid", "hid.sock", "--record",
                                   "record.wav", "--speaker-out", "speaker.wav"});
        kt800test::UsbHostClient host(here.dir() + "/host.sock", 60s);
        EXPECT_TRUE(host.connected());
        EXPECT_TRUE(wait_until([&] { return fs::is_symlink(here.dir() + "/uart") && fs::exists(here.dir() + "/hid.sock"); },
                               60s));
        sim.send("x");
        EXPECT_EQ(exit_code(sim.wait(60s)), 0);
        for (const char *name : {"record.wav", "speaker.wav"})
            EXPECT_TRUE(fs::exists(here.dir() + "/" + name)) << name;
        for (const char *name : {"host.sock", "uart", "hid.sock", "record.wav", "speaker.wav"})
            EXPECT_FALSE(fs::exists(fs::symlink_status(sim.root() + "/app/" + name))) << name;
    }
    ASSERT_EQ(chdir(before.c_str()), 0);
}

// One client sends a flood of commands and reads nothing; another is
// answered all the while, and the first gets every reply once it reads.
TEST(SimBoard, AHostClientThatDoesNotReadHoldsUpNoOther)
{
    kt800test::BoardRoot here;
    std::string path = here.dir() + "/host.sock";
    kt800test::SimProcess sim({"--host", path});
    kt800test::UsbHostClient other(path, 60s);
    ASSERT_TRUE(other.connected());
    int flood = connect_unix(path);
    ASSERT_GE(flood, 0);
    fcntl(flood, F_SETFL, O_NONBLOCK);
    // Each "status" reply is some 400 bytes: far more than the socket and
    // the board hold for a client that does not read.
    const std::string line = "status\n";
    size_t sent = 0;
    for (int stuck = 0; sent < 20000 && stuck < 50;) {
        ssize_t n = send(flood, line.data(), line.size(), MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(line.size())) {
            ++sent;
            continue;
        }
        ASSERT_TRUE(n < 0 && errno == EAGAIN) << n << " " << strerror(errno);
        ++stuck;
        usleep(10000);
    }
    ASSERT_GT(sent, 200u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(other.command("status").rfind("{\"cable\"", 0), 0u);
    EXPECT_EQ(other.command("linein 1"), "ok");

    size_t replies = 0;
    std::string rest;
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (replies < sent && std::chrono::steady_clock::now() < deadline) {
        pollfd p{flood, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char buf[65536];
        ssize_t n = read(flood, buf, sizeof buf);
        ASSERT_GT(n, 0);
        rest.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = rest.find('\n')) != std::string::npos; rest.erase(0, nl + 1)) {
            ASSERT_EQ(rest.rfind("{\"cable\"", 0), 0u) << rest.substr(0, nl);
            ++replies;
        }
    }
    EXPECT_EQ(replies, sent);
    close(flood);
    sim.send("x");
    EXPECT_EQ(exit_code(sim.wait(60s)), 0);
}

// A configuration the algorithm library refuses is refused by the board's
// room the same way: both use their built-in geometry, the board powers on,
// and the application runs on the library's defaults.
TEST(SimBoard, AConfigurationTheLibraryRefusesLeavesBoardAndLibraryOnTheirDefaults)
{
    kt800test::BoardRoot root;
    root.write("/app/rk3308_4_line_mic_array_kt800.cfg", "array = { mics = ; };\n");
    kt800test::SimProcess sim({"--root", root.dir()});
    EXPECT_TRUE(sim.wait_output("using built-in defaults", 60s)) << sim.output();
    EXPECT_TRUE(sim.wait_output("tskmicin_init", 60s)) << sim.output();
    EXPECT_NE(sim.board_log().find("syntax error at line 1; the room has the built-in geometry"), std::string::npos)
        << sim.board_log();
    sim.send("x");
    EXPECT_EQ(exit_code(sim.wait(60s)), 0) << sim.output();
}
