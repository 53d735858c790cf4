// The direction report on the serial line: one frame in twelve callbacks,
// its bytes, and a port that is not open.
#include <gtest/gtest.h>

#include "audio/tsk_micin.h"
#include "control/uart.h"
#include "sim/control/control_nodes.h"
#include "tests/support/board_root.h"
#include "tests/support/control_host.h"
#include "tests/unit/control/control_fixture.h"

using namespace kt800test;
using namespace std::chrono_literals;

namespace {

class Direction : public ::testing::Test {
protected:
    void SetUp() override
    {
        uart_init();
        ASSERT_GE(uart_get_fd(0), 0);
        host = std::make_unique<SerialHost>(nodes.serial().host_tty());
    }
    void TearDown() override { uart_free(); }

    // The frame the next reporting call sends.
    Bytes report(const std::array<double, 8> &v)
    {
        for (int i = 0; i < 11; ++i)
            EXPECT_EQ(ANGLE_OUT(v.data()), 0);
        EXPECT_EQ(ANGLE_OUT(v.data()), 22);
        return host->recv(22, 2000ms);
    }

    BoardRoot root;
    sim::ControlNodes nodes{unpaced()};
    std::unique_ptr<SerialHost> host;
};

TEST_F(Direction, GoldenFrames)
{
    struct Row {
        const char *what;
        std::array<double, 8> in;
        Bytes out;
    } rows[] = {
        {"mixed angles and levels",
         {10.0, -90.7, 359.9, -0.4, 0.5, 0.0, 1.234, 2.0},
         {0x90, 0x0D, 0x01, 0x10, 0x00, 0x0A, 0x00, 0x0E, 0x01, 0x67, 0x01,
          0x00, 0x00, 0x32, 0x00, 0x00, 0x00, 0x7B, 0x00, 0xC8, 0x00, 0xFF}},
        // 360 and above stay; below -360 one addition leaves them negative.
        {"out-of-range angles, negative level",
         {45.9, 400.2, -400.0, 360.0, -0.5, 0.756, 1.5, 0.0},
         {0x90, 0x0D, 0x01, 0x10, 0x00, 0x2D, 0x00, 0x90, 0x01, 0xD8, 0xFF,
          0x68, 0x01, 0xCE, 0xFF, 0x4B, 0x00, 0x96, 0x00, 0x00, 0x00, 0xFF}},
        // Low 16 bits of the integer: 65626 is 90, 32768 reads -32768.
        {"wrapping angles", {65626.0, 32768.0, 90.0, 180.0, 0, 0, 0, 0},
         {0x90, 0x0D, 0x01, 0x10, 0x00, 0x5A, 0x00, 0x68, 0x81, 0x5A, 0x00,
          0xB4, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(report(r.in), r.out);
    }
}

TEST_F(Direction, OneInTwelve)
{
    const std::array<double, 8> v{90, 360, 360, 360, 1, 0, 0, 0};
    int sent = 0;
    for (int call = 1; call <= 36; ++call) {
        int rc = ANGLE_OUT(v.data());
        EXPECT_EQ(rc, call % 12 == 0 ? 22 : 0) << "call " << call;
        sent += rc > 0;
    }
    EXPECT_EQ(sent, 3);
    EXPECT_EQ(host->recv(3 * 22, 2000ms).size(), 66u);
    // A null input on the reporting call sends nothing but still counts.
    for (int call = 1; call <= 11; ++call)
        ANGLE_OUT(v.data());
    EXPECT_EQ(ANGLE_OUT(nullptr), 0);
    for (int call = 1; call <= 11; ++call)
        EXPECT_EQ(ANGLE_OUT(v.data()), 0);
    EXPECT_EQ(ANGLE_OUT(v.data()), 22);
    EXPECT_EQ(host->recv(22, 2000ms).size(), 22u);
    // Nothing more was sent: the next bytes on the line are these.
    ASSERT_EQ(uart_send_data(0, "end", 3), 3);
    EXPECT_EQ(host->recv(3, 2000ms), (Bytes{'e', 'n', 'd'}));
}

TEST(DirectionClosedPort, MinusOneOnReportingCalls)
{
    BoardRoot root;  // no serial node: the port does not open
    uart_init();
    ASSERT_EQ(uart_get_fd(0), -1);
    const std::array<double, 8> v{90, 0, 0, 0, 1, 0, 0, 0};
    for (int call = 1; call <= 24; ++call)
        EXPECT_EQ(ANGLE_OUT(v.data()), call % 12 == 0 ? -1 : 0) << "call " << call;
}

}  // namespace
