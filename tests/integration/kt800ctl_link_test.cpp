// kt800ctl on links that are not what they should be: nodes that are no HID
// device, a board that is frozen, a serial line another client holds, no
// device at all, and a device that does not know the refusal query.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/ctl_board.h"
#include "tests/support/control_host.h"

using namespace kt800test;
using namespace std::chrono_literals;

namespace {

bool ended_by_a_signal(const CtlRun &r) { return r.rc == -1; }

}  // namespace

// Whatever the node, kt800ctl ends with 3 and says what is wrong; hidapi is
// handed hidraw nodes only (it crashes on others).
TEST(Kt800ctlLink, NodesThatAreNoHidDeviceAreRefused)
{
    std::string dir = temp_root();
    write_file(dir + "/plain", "not a device\n");
    struct Row {
        std::vector<std::string> args;
        std::string says;
    } rows[] = {
        {{"--hidraw", "/dev/null"}, "/dev/null is not a HID device node"},
        {{"--hidraw", "/dev/zero"}, "/dev/zero is not a HID device node"},
        {{"--hidraw", "/dev/tty0"}, "/dev/tty0"},
        {{"--hidraw", dir + "/plain"},
         "is not a HID device node (a hidraw node, such as /dev/hidraw0): it is no character device"},
        {{"--hidraw", dir}, "it is no character device"},
        {{"--hidraw", dir + "/gone"}, "cannot open HID device"},
        {{"--hid-socket", dir + "/gone.sock"}, "kt800-sim --hid " + dir + "/gone.sock starts one"},
        {{"--serial", dir + "/gone-line"}, "kt800-sim --uart " + dir + "/gone-line"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.args[1]);
        std::vector<std::string> args = r.args;
        args.push_back("version");
        CtlRun c = ctl(args);
        EXPECT_FALSE(ended_by_a_signal(c));
        EXPECT_EQ(c.rc, 3) << c.err;
        EXPECT_NE(c.err.find(r.says), std::string::npos) << c.err;
    }
    CtlRun none = ctl({"version"});
    EXPECT_EQ(none.rc, 2);
    EXPECT_NE(none.err.find("kt800-sim --hid PATH starts one"), std::string::npos) << none.err;
    std::filesystem::remove_all(dir);
}

// A board whose process is stopped answers nothing and accepts no more
// connections once its socket's backlog is full: every client, however
// many, ends when its --timeout has passed, the connect included.
TEST(Kt800ctlLink, EveryClientOfAFrozenBoardTimesOut)
{
    std::string root = temp_root();
    const std::string hid = root + "/hid.sock";
    Board b(root, {"--hid", hid, "--plugged"});
    ASSERT_TRUE(wait_for([&] { return ctl({"--hid-socket", hid, "version"}).rc == 0; }, 60s));
    b.sim().kill(SIGSTOP);
    constexpr int kClients = 8;
    std::vector<CtlRun> runs(kClients + 1);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] { runs[i] = ctl({"--hid-socket", hid, "--timeout", "1", "version"}, 60s); });
    clients.emplace_back([&] { runs[kClients] = b.ctl({"--timeout", "1", "version"}); });
    for (auto &t : clients)
        t.join();
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(runs[i].rc, 4) << runs[i].err;
        EXPECT_TRUE(runs[i].err.find("within 1.0 s") != std::string::npos) << runs[i].err;
    }
    b.sim().kill(SIGCONT);
    b.sim().kill(SIGKILL);
    b.sim().wait(30s);
    std::filesystem::remove_all(root);
}

// One client at a time on the serial line: the second is told who has it.
TEST(Kt800ctlLink, ASerialLineInUseIsToldAsSuch)
{
    std::string root = temp_root();
    Board b(root);
    pid_t watch = -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    ASSERT_TRUE(spawn_ctl({"--serial", root + "/uart", "watch"}, &fa, &watch));
    posix_spawn_file_actions_destroy(&fa);
    // Once the watch holds the line's lock.
    const std::string held = " FLOCK  ADVISORY  WRITE " + std::to_string(watch) + " ";
    ASSERT_TRUE(wait_for([&] { return read_file("/proc/locks").find(held) != std::string::npos; }, 60s))
        << read_file("/proc/locks");
    CtlRun second = b.ctl({"version"});
    EXPECT_EQ(second.rc, 3);
    EXPECT_NE(second.err.find(" is in use by kt800ctl (pid " + std::to_string(watch) + "); one client at a time"),
              std::string::npos)
        << second.err;
    kill(watch, SIGTERM);
    waitpid(watch, nullptr, 0);
    EXPECT_EQ(b.ctl({"version"}).rc, 0);
    b.sim().kill(SIGKILL);
    b.sim().wait(30s);
    std::filesystem::remove_all(root);
}

namespace {

// A device as it was before the refusal query: it takes an upload, fails
// the update and answers 0xC2 as any query it does not know.
class OldDevice {
public:
    explicit OldDevice(const std::string &path)
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        listen_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(listen_, 4), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~OldDevice()
    {
        stop_ = true;
        shutdown(listen_, SHUT_RDWR);
        thread_.join();
        close(listen_);
    }

private:
    void serve()
    {
        while (!stop_) {
            int fd = accept(listen_, nullptr, nullptr);
            if (fd < 0)
                return;
            uint8_t r[64];
            for (ssize_t n; (n = recv(fd, r, sizeof r, 0)) == 64;)
                answer(fd, r);
            close(fd);
        }
    }
    void answer(int fd, const uint8_t *r)
    {
        const uint8_t *f = r + 1;
        const size_t len = f[2] | (f[3] << 8);
        if ((f[1] & 0x80) == 0) {
            if (f[1] == 1)
                total_ = f[8] | (f[9] << 8) | (f[10] << 16) | (static_cast<uint32_t>(f[11]) << 24);
            if (f[1] == 2 && (got_ += len) == total_)
                state_ = 4;
            return;
        }
        Bytes payload;
        uint32_t status = 0;
        if (f[1] == 0x81)
            payload = {0x06, 0x00, 0x01, 0x00, 0x02, 0x03, 0xE5, 0x07, 0, 0, 0, 0, 0, 0, 0, 0};
        else if (f[1] == 0x82)
            payload = {state_};
        else
            status = 10;
        uint8_t out[64] = {0x01, 0xAA, f[1], static_cast<uint8_t>(payload.size()), 0,
                           static_cast<uint8_t>(status)};
        std::copy(payload.begin(), payload.end(), out + 9);
        send(fd, out, sizeof out, MSG_NOSIGNAL);
    }

    int listen_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    uint32_t total_ = 0, got_ = 0;
    uint8_t state_ = 0;
};

}  // namespace

TEST(Kt800ctlLink, ADeviceWithoutTheRefusalQueryGetsTheOldMessage)
{
    std::string dir = temp_root();
    write_file(dir + "/pkg", std::string(100, 'p'));
    CtlRun u;
    {
        OldDevice device(dir + "/hid.sock");
        u = ctl({"--hid-socket", dir + "/hid.sock", "update", dir + "/pkg", "--no-check", "--wait", "30"});
    }
    EXPECT_EQ(u.rc, 6) << u.err;
    EXPECT_EQ(u.err, "kt800ctl: the device refused the package (update state 4)\n");
    std::filesystem::remove_all(dir);
}
