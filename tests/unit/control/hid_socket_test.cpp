// The simulated gadget's host socket (kt800-sim --hid): reports both ways,
// no report lost while the device is slow, nothing while the cable is out.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "state/appstate.h"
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
    // Until the served socket's counters satisfy `ok`.
    bool wait_stats(const std::function<bool(const sim::HidGadget::Stats &)> &ok)
    {
        for (int i = 0; i < 500; ++i) {
            if (ok(cc.nodes().hid().stats()))
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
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
    ASSERT_TRUE(wait_stats([](const auto &s) { return s.clients == 2; }));
    HidHost(second).send(frame(0x86));
    EXPECT_EQ(HidHost(second).reply(), (Bytes{0xAA, 0x86, 4, 0, 0, 0, 0, 0, 0, 28, 10, 19}));
    close(second);
}

TEST_F(HidSocket, NoReportLostWhileTheDeviceIsSlow)
{
    usbhid_init();
    tskdock_set_usbhid(usbhid_get_fd());
    // An upload counts what arrives: it completes, and starts the update,
    // only when every chunk came. More chunks than the socket pair holds.
    constexpr int kChunks = 1000;
    constexpr int kChunk = 10;
    std::thread sender([this] {
        HidHost h(fd);
        h.send(frame(1, {kChunks * kChunk & 0xFF, kChunks * kChunk >> 8, 0, 0}));
        for (int i = 0; i < kChunks; ++i)
            h.send(frame(2, Bytes(kChunk, static_cast<uint8_t>(i))));
        h.send(frame(0x81));
    });
    std::this_thread::sleep_for(200ms);  // the device reads nothing yet
    tskdock_start();
    sender.join();
    HidHost h(fd);
    EXPECT_EQ(h.reply(5000ms).size(), 24u);
    for (int i = 0; i < 200 && appstate_get_updating(); ++i)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);  // the update thread is never joined
    EXPECT_EQ(cc.root().read("/tmp/update.bin").size(), static_cast<size_t>(kChunks * kChunk));
    h.send(frame(0x82));
    Bytes st = h.reply();
    ASSERT_EQ(st.size(), 9u);
    EXPECT_EQ(st[8], 4);  // started, and refused the package of counters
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
    // Both dropped on the way: the device never had them to answer.
    ASSERT_TRUE(wait_stats([](const auto &s) { return s.dropped == 2; }));
    EXPECT_EQ(cc.nodes().hid().stats().taken, 0u);
    EXPECT_TRUE(h.recv(0ms).empty());
    cc.nodes().hid().set_connected(true);
    h.send(frame(0x84));
    EXPECT_EQ(h.reply(), (Bytes{0xAA, 0x84, 6, 0, 0, 0, 0, 0, 'K', 'T', '3', '0', '0', 0}));
}

// Only a 64-byte message is a report. Anything else is refused on the way,
// and the client that sent it keeps its connection.
TEST_F(HidSocket, MessagesOfOtherLengthsAreRefusedAndTheClientStays)
{
    usbhid_init();
    tskdock_set_usbhid(usbhid_get_fd());
    tskdock_start();
    ASSERT_TRUE(wait_stats([](const auto &s) { return s.clients == 1; }));
    HidHost h(fd);
    Bytes name_report(64, 0);
    const Bytes name = frame(6, {'l', 'e', 'n'});
    std::copy(name.begin(), name.end(), name_report.begin() + 1);
    struct Row {
        const char *what;
        size_t len;
        bool report;
    } rows[] = {
        {"empty", 0, false}, {"63 bytes", 63, false}, {"65 bytes", 65, false},
        {"4 KiB", 4096, false}, {"64 bytes", 64, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        const sim::HidGadget::Stats before = cc.nodes().hid().stats();
        Bytes m = name_report;
        m.resize(r.len, 0);
        h.send_raw(m);
        h.send(frame(0x84));
        Bytes reply = h.reply();
        const sim::HidGadget::Stats after = cc.nodes().hid().stats();
        EXPECT_EQ(after.refused - before.refused, r.report ? 0u : 1u);
        EXPECT_EQ(after.taken - before.taken, r.report ? 2u : 1u);
        EXPECT_EQ(after.clients, before.clients) << "the client was dropped";
        ASSERT_GE(reply.size(), 9u);
        EXPECT_EQ(reply[8], r.report ? 'l' : 'K');
    }
}

}  // namespace
