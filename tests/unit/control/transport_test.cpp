// The HID and serial transports on the simulated nodes.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "control/uart.h"
#include "control/usb_hid.h"
#include "sim/control/control_nodes.h"
#include "tests/support/board_root.h"
#include "tests/support/control_host.h"
#include "tests/unit/control/control_fixture.h"

using namespace kt800test;

namespace {

// Each test gets its own board root and simulated nodes. Both are members, so they exist before
// SetUp opens the device and outlive the usbhid_free in TearDown.
class HidTransport : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With SIGPIPE ignored, a write to a node whose other end has closed comes back as an
        // error instead of killing the test process.
        signal(SIGPIPE, SIG_IGN);
        ASSERT_GE(usbhid_init(), 0);
        // Valid for the current opening of the device only; FreeAndReopen asks for the host end
        // again after its second init.
        host = nodes.hid().host_fd();
    }
    void TearDown() override { usbhid_free(); }

    Bytes host_recv()
    {
        HidHost h(host);
        return h.recv(std::chrono::milliseconds(200));
    }

    BoardRoot root;
    sim::ControlNodes nodes{unpaced()};
    int host = -1;
};

TEST_F(HidTransport, SendLengths)
{
    // A report is 64 bytes, one for the ID and 63 for payload, so lengths 1 to 63 are accepted and
    // the result is 64 whatever the length. The refused rows come first, so anything they wrote
    // would be queued ahead of the report for length 1.
    struct Row {
        int len;
        int result;
    } rows[] = {{0, -1}, {64, -1}, {-1, -1}, {1, 64}, {5, 64}, {63, 64}};
    // The values run from 0xA0 to 0xDF and are never zero, so payload cannot be mistaken for
    // padding.
    uint8_t frame[64];
    for (int i = 0; i < 64; ++i)
        frame[i] = static_cast<uint8_t>(0xA0 + i);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.len);
        EXPECT_EQ(usbhid_send_type1(frame, r.len), r.result);
        // A refused send that wrote anything would show as the report an
        // accepted row receives.
        if (r.result < 0)
            continue;
        Bytes got = host_recv();
        ASSERT_EQ(got.size(), 64u);
        EXPECT_EQ(got[0], 0x15);
        // For length 5, bytes 1 to 5 must be 0xA0 to 0xA4 and bytes 6 to 63 zero, although the
        // frame holds further data there.
        for (int i = 0; i < 63; ++i)
            EXPECT_EQ(got[1 + i], i < r.len ? frame[i] : 0) << "byte " << 1 + i;
    }
    EXPECT_EQ(usbhid_send_type1(nullptr, 8), -1);
    // This short send follows the 63-byte one: a zero in last[3] shows that nothing of the longer
    // payload is carried over, and frame[0] in last[1] that the null send queued nothing.
    EXPECT_EQ(usbhid_send_type1(frame, 2), 64);
    Bytes last = host_recv();
    ASSERT_EQ(last.size(), 64u);
    EXPECT_EQ(last[1], frame[0]);
    EXPECT_EQ(last[3], 0);
}

TEST_F(HidTransport, ReceiveTakesWholeReportsOnly)
{
    HidHost h(host);
    uint8_t buf[64];
    // Nothing there: a non-blocking read that found nothing.
    memset(buf, 0x77, sizeof buf);
    EXPECT_EQ(usbhid_recv(buf, 63), -1);
    EXPECT_EQ(buf[0], 0x77);

    // The report ID is not looked at.
    for (uint8_t id : {0x00, 0x15, 0xEE}) {
        SCOPED_TRACE(int(id));
        Bytes report(64);
        // Every byte after the ID holds its own index, so 1 in buf[0] and 63 in buf[62] prove that
        // the ID is stripped and the payload is complete.
        report[0] = id;
        for (int i = 1; i < 64; ++i)
            report[i] = static_cast<uint8_t>(i);
        h.send_raw(report);
        memset(buf, 0, sizeof buf);
        EXPECT_EQ(usbhid_recv(buf, 63), 63);
        EXPECT_EQ(buf[0], 1);
        EXPECT_EQ(buf[62], 63);
    }
    // A message of another size is no report; the buffer stays as it was.
    for (size_t n : {1u, 63u}) {
        h.send_raw(Bytes(n, 0xAA));
        memset(buf, 0x55, sizeof buf);
        EXPECT_EQ(usbhid_recv(buf, 63), -1) << n;
        EXPECT_EQ(buf[0], 0x55);
    }
}

TEST_F(HidTransport, FreeAndReopen)
{
    // The duplicate keeps the first host end open for the hang-up check, whatever the node does
    // with its own descriptor on the second init.
    int first_host = dup(host);
    ASSERT_GE(usbhid_get_fd(), 0);
    // A second init closes the earlier descriptor: its host end hangs up.
    ASSERT_GE(usbhid_init(), 0);
    char c;
    // A result of 0 means the peer has closed; a connection that was open but idle would give -1
    // here.
    EXPECT_EQ(recv(first_host, &c, 1, MSG_DONTWAIT), 0);
    close(first_host);
    HidHost h(nodes.hid().host_fd());
    h.send(frame(0x81));
    uint8_t report[64];
    pollfd p{usbhid_get_fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_EQ(usbhid_recv(report, 63), 63);

    EXPECT_EQ(usbhid_free(), 0);
    EXPECT_EQ(usbhid_get_fd(), -1);
    uint8_t buf[64] = {};
    EXPECT_EQ(usbhid_recv(buf, 63), -1);
    EXPECT_EQ(usbhid_send_type1(buf, 8), -1);
    // Freeing twice has to succeed, because TearDown calls usbhid_free once more after this test.
    EXPECT_EQ(usbhid_free(), 0);
}

TEST(HidTransportAbsent, NoNodeLeavesMinusOne)
{
    BoardRoot root;
    EXPECT_EQ(usbhid_init(), -1);
    EXPECT_EQ(usbhid_get_fd(), -1);
    uint8_t buf[64] = {};
    EXPECT_EQ(usbhid_send_type1(buf, 8), -1);
}

// A process started with standard input closed gets descriptor 0 for the
// first device it opens; 0 is an open descriptor like any other.
TEST(DescriptorZero, HidAndSerialWorkOnZero)
{
    BoardRoot root;
    sim::ControlNodes nodes{unpaced()};
    // A new descriptor takes the lowest free number. The nodes are already up, so 0 is left for
    // the device.
    close(0);
    ASSERT_EQ(usbhid_init(), 0);
    EXPECT_EQ(usbhid_get_fd(), 0);
    uint8_t f[8] = {0xAA, 0x81};
    EXPECT_EQ(usbhid_send_type1(f, 8), 64);
    usbhid_free();

    // Leaves 0 free for the serial port, whether or not usbhid_free has already closed it.
    close(0);
    uart_init();
    EXPECT_EQ(uart_get_fd(0), 0);
    SerialHost host(nodes.serial().host_tty());
    EXPECT_EQ(uart_send_data(0, "ping", 4), 4);
    EXPECT_EQ(host.recv(4, std::chrono::milliseconds(2000)), (Bytes{'p', 'i', 'n', 'g'}));
    host.send({1, 2, 3});
    pollfd p{0, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    uint8_t buf[8];
    // Eight bytes are asked for and three are waiting: the read returns the three without waiting
    // for the rest.
    EXPECT_EQ(uart_recv_data(0, buf, 8), 3);
    EXPECT_EQ(uart_free(), 0);
    EXPECT_EQ(uart_get_fd(0), -1);
}

TEST(SerialTransport, ConfiguredRawNineSixHundred)
{
    BoardRoot root;
    sim::ControlNodes nodes{unpaced()};
    EXPECT_EQ(uart_init(), 0);
    int fd = uart_get_fd(0);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), B9600);
    EXPECT_EQ(cfgetospeed(&t), B9600);
    // The character size is a field of several bits, so it is masked and compared as a whole
    // rather than tested as a flag.
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_FALSE(t.c_cflag & (PARENB | CSTOPB | CRTSCTS));
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    // Any of these flags would swallow or change binary data, for example 0x11 and 0x13 as flow
    // control or a carriage return turned into a newline.
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    uint8_t buf[8];
    // An idle read may give 0 because of VMIN and VTIME, or -1 because of O_NONBLOCK, so both are
    // accepted.
    EXPECT_LE(uart_recv_data(0, buf, 8), 0);  // nothing there, and no wait
    // Only port 0 exists.
    EXPECT_EQ(uart_get_fd(1), -1);
    EXPECT_EQ(uart_recv_data(1, buf, 8), -1);
    EXPECT_EQ(uart_send_data(-1, buf, 8), -1);
    uart_free();
}

TEST(SerialTransport, PortThatFailedToOpen)
{
    struct Row {
        const char *what;
        bool plain_file;  // a node that is no terminal: the attributes fail
    } rows[] = {{"no device", false}, {"not a terminal", true}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        BoardRoot root;
        if (r.plain_file)
            root.write("/dev/ttyS1", "");
        // uart_init reports success even when the port did not open; only the -1 from uart_get_fd
        // shows the failure.
        EXPECT_EQ(uart_init(), 0);
        EXPECT_EQ(uart_get_fd(0), -1);
        uint8_t buf[8] = {};
        EXPECT_EQ(uart_recv_data(0, buf, 8), -1);
        EXPECT_EQ(uart_send_data(0, buf, 8), -1);
        EXPECT_EQ(uart_free(), 0);
    }
}

}  // namespace
