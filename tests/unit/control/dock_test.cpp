// The dock thread: which descriptors it watches, in which order it reads
// them, and how it ends.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "state/env.h"
#include "tests/unit/control/control_fixture.h"

using namespace kt800test;
using namespace std::chrono_literals;

namespace {

const Bytes kVersionQuery = frame(0x81);

// Whether something waits unread at the device end of a descriptor.
bool unread(int fd, int wait_ms = 0)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, wait_ms) == 1 && (p.revents & POLLIN);
}

TEST(Dock, IdlesWithoutDescriptorsAndPicksUpHidLater)
{
    ControlChannel cc{unpaced(), false};
    int hid = usbhid_get_fd();
    int uart = uart_get_fd(0);
    tskdock_set_usbhid(-1);
    tskdock_set_uart(-1);
    tskdock_start();
    // A descriptor given later is picked up within one 300 ms step.
    tskdock_set_uart(uart);
    EXPECT_EQ(cc.query(Channel::Serial, kVersionQuery).size(), 24u);
    // A report for HID, which is not watched, then a serial query: once the
    // query is answered the dock has been round after the report came, and
    // left it unread.
    cc.hid().send(kVersionQuery);
    ASSERT_TRUE(unread(hid, 2000));
    EXPECT_EQ(cc.query(Channel::Serial, kVersionQuery).size(), 24u);
    EXPECT_TRUE(unread(hid));
    tskdock_set_usbhid(hid);
    // The report already waiting is read then.
    EXPECT_EQ(cc.hid().reply(1500ms).size(), 24u);
}

TEST(Dock, EachChannelWorksWithoutTheOther)
{
    struct Row {
        const char *what;
        Channel open;
    } rows[] = {{"serial only", Channel::Serial}, {"hid only", Channel::Hid}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        ControlChannel cc{unpaced(), false};
        if (r.open == Channel::Serial)
            tskdock_set_usbhid(-1);
        else
            tskdock_set_uart(-1);
        tskdock_start();
        EXPECT_EQ(cc.query(r.open, kVersionQuery).size(), 24u);
        // A frame on the other channel, then a query answered on this one:
        // the dock went round after the frame came and left it unread.
        Channel other = r.open == Channel::Serial ? Channel::Hid : Channel::Serial;
        int other_fd = other == Channel::Hid ? usbhid_get_fd() : uart_get_fd(0);
        cc.send(other, kVersionQuery);
        ASSERT_TRUE(unread(other_fd, 2000));
        EXPECT_EQ(cc.query(r.open, kVersionQuery).size(), 24u);
        EXPECT_TRUE(unread(other_fd));
        tskdock_stop();
        tskdock_free();
    }
}

TEST(Dock, BothChannelsInOneWaitHidFirst)
{
    ControlChannel cc{unpaced(), false};
    // Both frames wait before the thread starts, so its first wait finds
    // both; the name it leaves is the one it handled last.
    cc.hid().send(frame(6, {'h', 'i', 'd'}));
    cc.serial().send(frame(6, {'u', 'a', 'r', 't'}));
    pollfd p[2] = {{usbhid_get_fd(), POLLIN, 0}, {uart_get_fd(0), POLLIN, 0}};
    for (int i = 0; i < 100 && poll(p, 2, 0) < 2; ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE((p[0].revents & POLLIN) && (p[1].revents & POLLIN)) << p[0].revents << " " << p[1].revents;
    tskdock_start();
    EXPECT_TRUE(cc.sync(Channel::Hid).empty());
    EXPECT_TRUE(cc.sync(Channel::Serial).empty());
    EXPECT_STREQ(env_get_devname()->szBTName, "uart");
}

TEST(Dock, FreeWithoutStartReturnsAtOnce)
{
    EXPECT_EQ(tskdock_init(), 0);
    EXPECT_EQ(tskdock_free(), 0);
    EXPECT_EQ(tskdock_stop(), 0);
    EXPECT_EQ(tskdock_free(), 0);
}

TEST(Dock, NothingIsHandledAfterStop)
{
    ControlChannel cc;
    EXPECT_EQ(cc.query(Channel::Hid, kVersionQuery).size(), 24u);
    tskdock_stop();
    // The iteration under way ends within one wait; free waits for it.
    tskdock_free();
    cc.hid().send(kVersionQuery);
    cc.serial().send(kVersionQuery);
    EXPECT_TRUE(unread(usbhid_get_fd(), 2000));
    EXPECT_TRUE(unread(uart_get_fd(0), 2000));
    EXPECT_TRUE(cc.hid().reply(0ms).empty());
    EXPECT_TRUE(cc.serial().reply(0ms).empty());
}

TEST(Dock, StartTwiceRunsOneThread)
{
    ControlChannel cc;
    tskdock_start();
    // Two readers would split the frames between them; one answers all.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(cc.query(Channel::Serial, kVersionQuery).size(), 24u);
}

TEST(Dock, DescriptorZeroIsWatched)
{
    BoardRoot root;
    sim::ControlNodes nodes{unpaced()};
    close(0);
    comcate_init();
    uart_init();
    ASSERT_EQ(uart_get_fd(0), 0);
    SerialHost host(nodes.serial().host_tty());
    tskdock_start();
    host.send(kVersionQuery);
    EXPECT_EQ(host.reply().size(), 24u);
    tskdock_stop();
    tskdock_free();
    uart_free();
}

}  // namespace
