// Every command code 0x00-0xFF with every payload length 0-55 on both
// channels: queries are answered with their own code, control commands
// never, and the device still answers afterwards.
#include <gtest/gtest.h>

#include <cstring>

#include "state/env.h"
#include "tests/unit/control/control_fixture.h"

using namespace kt800test;

namespace {

// wLen of the reply to a query, -1 for the names (their length varies).
int reply_len(uint8_t code)
{
    switch (code) {
    case 0x81: return 16;
    case 0x82: return 1;
    case 0x83: return 22;
    case 0x84:
    case 0x85: return -1;
    case 0x86: return 4;
    case 0x87: return 12;
    case 0xC2: return 6;  // no update has failed: the code and an empty text
    default: return 0;
    }
}

class EveryCode : public ::testing::TestWithParam<Channel> {};

INSTANTIATE_TEST_SUITE_P(Channels, EveryCode, ::testing::Values(Channel::Hid, Channel::Serial),
                         channel_name);

TEST_P(EveryCode, AnswersQueriesOnlyAndSurvives)
{
    ControlChannel cc;
    const Channel ch = GetParam();
    constexpr int kMaxLen = 55;
    for (int code = 0; code <= 0xFF; ++code) {
        // One code's frames go out together, the answers are read after.
        for (int len = 0; len <= kMaxLen; ++len) {
            Bytes payload(static_cast<size_t>(len));
            for (int i = 0; i < len; ++i)
                payload[i] = static_cast<uint8_t>(i * 37 + code + len);
            cc.send(ch, frame(static_cast<uint8_t>(code), payload));
        }
        SCOPED_TRACE(::testing::Message() << "code 0x" << std::hex << code);
        if (code < 0x80) {
            ASSERT_TRUE(cc.sync(ch).empty()) << "control command answered";
            continue;
        }
        for (int len = 0; len <= kMaxLen; ++len) {
            Bytes r = ch == Channel::Hid ? cc.hid().reply() : cc.serial().reply();
            ASSERT_GE(r.size(), 8u) << "no answer, length " << len;
            EXPECT_EQ(r[0], 0xAA);
            ASSERT_EQ(r[1], code) << "length " << len;
            uint32_t status;
            memcpy(&status, &r[4], 4);
            int want = reply_len(static_cast<uint8_t>(code));
            EXPECT_EQ(status, (code >= 0x88 && code != 0xC2) || code == 0x80 ? 10u : 0u);
            if (want >= 0) {
                EXPECT_EQ(r.size(), 8u + static_cast<size_t>(want));
            } else {
                EXPECT_LE(r.size(), 8u + 32u);
                EXPECT_EQ(r.back(), 0);
            }
        }
    }
    EXPECT_EQ(cc.query(ch, frame(0x81)).size(), 24u);
}

}  // namespace
