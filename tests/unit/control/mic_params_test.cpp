// Settings commands as the algorithm library sees them (through the
// stand-in library, which records what it is given).
#include <gtest/gtest.h>

#include "audio/tsk_micin.h"
#include "tests/support/qvprobe/probe_client.h"
#include "tests/unit/control/control_fixture.h"

using namespace kt800test;

namespace {

class MicParams : public ::testing::TestWithParam<Channel> {};

INSTANTIATE_TEST_SUITE_P(Channels, MicParams, ::testing::Values(Channel::Hid, Channel::Serial),
                         channel_name);

TEST_P(MicParams, AecCommandReachesTheLibraryMicCommandDoesNot)
{
    const Probe probe;
    ASSERT_TRUE(probe.loaded());
    const int before = probe.calls().params;
    ControlChannel cc;
    // 32.9 as a float: 0x42039999.
    cc.send(GetParam(), frame(9, {0x5A, 21, 22, 23, 4, 5, 6, 7, 0x99, 0x99, 0x03, 0x42}));
    ASSERT_TRUE(cc.sync(GetParam()).empty());
    ASSERT_EQ(probe.calls().params, before + 1);
    const AecParam *p = probe.calls().param;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nAecDelay, 4);
    EXPECT_EQ(p->nNROnVoice, 5);
    EXPECT_EQ(p->nNROffVoice, 6);
    EXPECT_EQ(p->nTalkThreshold, 32);
    EXPECT_EQ(p->nDoaGain, 21);
    EXPECT_EQ(p->nAecGain, 22);
    EXPECT_EQ(p->nFixed, 3);

    // The microphone settings stay in the settings; a length outside the
    // rule sends nothing either.
    cc.send(GetParam(), frame(8, {3, 12, 20, 7}));
    cc.send(GetParam(), frame(9, Bytes(11, 1)));
    ASSERT_TRUE(cc.sync(GetParam()).empty());
    EXPECT_EQ(probe.calls().params, before + 1);
}

}  // namespace
