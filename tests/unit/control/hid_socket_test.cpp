// The simulated gadget's host socket (kt800-sim --hid): reports both ways,
// no report lost while the device is slow, nothing while the cable is out.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "tests/unit/control/control_fixture.h"

using namespace kt800test;
using namespace std::chrono_literals;

namespace {

int connect_to(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class HidSocket : public ::testing::Test {
protected:
    HidSocket() : cc(unpaced(), false)
    {
        path = cc.root().dir() + "/hid";
        cc.nodes().hid().serve(path);
        fd = connect_to(path);
    }
    ~HidSocket() override { close(fd); }
    ControlChannel cc;
    std::string path;
    int fd = -1;
};

TEST_F(HidSocket, QueriesAnsweredThroughTheSocket)
{
    ASSERT_GE(fd, 0);
    // The gadget was opened before serving began: open it again, as the USB
    // task does, so that its host end is the served one.
    usbhid_init();
    tskdock_set_usbhid(usbhid_get_fd());
    tskdock_start();
    HidHost host(fd);
    host.send(frame(0x81));
    Bytes r = host.recv();
    ASSERT_EQ(r.size(), 64u);
    EXPECT_EQ(r[0], 0x15);
    EXPECT_EQ(r[1], 0xAA);
    EXPECT_EQ(r[2], 0x81);
    // A new client replaces the old one.
    int second = connect_to(path);
    ASSERT_GE(second, 0);
    std::this_thread::sleep_for(50ms);
    HidHost(second).send(frame(0x86));
    EXPECT_EQ(HidHost(second).reply(), (Bytes{0xAA, 0x86, 4, 0, 0, 0, 0, 0, 0, 28, 10, 19}));
    close(second);
}

TEST_F(HidSocket, NoReportLostWhileTheDeviceIsSlow)
{
    usbhid_init();
    tskdock_set_usbhid(usbhid_get_fd());
    constexpr int kReports = 1000;  // more than the socket pair holds
    std::thread sender([this] {
        HidHost h(fd);
        for (int i = 0; i < kReports; ++i)
            h.send(frame(0x86));
    });
    std::this_thread::sleep_for(200ms);  // the device reads nothing yet
    tskdock_start();
    int replies = 0;
    HidHost h(fd);
    while (replies < kReports && !h.recv(2000ms).empty())
        ++replies;
    sender.join();
    EXPECT_EQ(replies, kReports);
}

TEST_F(HidSocket, NothingWhileTheCableIsOut)
{
    usbhid_init();
    tskdock_set_usbhid(usbhid_get_fd());
    tskdock_start();
    HidHost h(fd);
    cc.nodes().hid().set_connected(false);
    h.send(frame(6, {'o', 'u', 't'}));
    h.send(frame(0x81));
    EXPECT_TRUE(h.recv(300ms).empty());
    cc.nodes().hid().set_connected(true);
    h.send(frame(0x84));
    EXPECT_EQ(h.reply(), (Bytes{0xAA, 0x84, 6, 0, 0, 0, 0, 0, 'K', 'T', '3', '0', '0', 0}));
}

}  // namespace
