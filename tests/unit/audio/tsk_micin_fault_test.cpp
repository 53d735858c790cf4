// The microphone task when its start-up runs out of resources: the working
// block cannot be allocated, the capture thread cannot be created. The
// program is linked with --wrap for malloc and pthread_create, so that the
// task's own calls can be made to fail; every other call goes through.
#include <errno.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "state/env.h"
#include "audio/tsk_micin.h"
#include "sim/audio/sim_audio.h"
#include "tests/support/sim_sound.h"
#include "tests/support/qvprobe/probe_client.h"

namespace sa = sim::audio;

namespace {

// The working block: 16 channel lengths of a 960-frame transfer.
constexpr size_t BLOCK_BYTES = 16 * 1920;

std::atomic<bool> g_fail_block{false};
std::atomic<bool> g_fail_thread{false};

}  // namespace

extern "C" void *__real_malloc(size_t size);
extern "C" void *__wrap_malloc(size_t size)
{
    if (size == BLOCK_BYTES && g_fail_block.exchange(false))
        return nullptr;
    return __real_malloc(size);
}

extern "C" int __real_pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
extern "C" int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                                     void *(*start)(void *), void *arg)
{
    if (g_fail_thread.exchange(false)) {
        // What a failed call leaves there is undefined; a join of it would
        // take a thread that does not exist.
        *thread = static_cast<pthread_t>(0x5a5a5a5a);
        return EAGAIN;
    }
    return __real_pthread_create(thread, attr, start, arg);
}

namespace {

class MicTaskFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(probe.loaded());
        env_load("./ConfAudio.json");
    }
    kt800test::SimSound sound;
    kt800test::Probe probe;
};

// A failed init ends the start-up at once, without a free: the capture card
// must not stay open behind it, and the library is not initialised.
TEST_F(MicTaskFaults, NoWorkingBlockClosesTheCaptureCard)
{
    g_fail_block = true;
    EXPECT_EQ(tskmicin_init(), -1);
    EXPECT_FALSE(g_fail_block) << "the block was not allocated";
    EXPECT_EQ(sa::card_stats(sa::Card::Capture).opens, 1);
    EXPECT_EQ(sa::card_stats(sa::Card::Capture).open_streams, 0);
    EXPECT_EQ(probe.calls().inits, 0);

    // The next attempt starts from a clean slate.
    ASSERT_EQ(tskmicin_init(), 0);
    EXPECT_EQ(sa::card_stats(sa::Card::Capture).open_streams, 1);
    tskmicin_free();
    EXPECT_EQ(sa::card_stats(sa::Card::Capture).open_streams, 0);
}

// A start without its thread says so; the free that follows has no thread
// to join and releases everything.
TEST_F(MicTaskFaults, NoThreadIsReportedAndNotJoined)
{
    ASSERT_EQ(tskmicin_init(), 0);
    g_fail_thread = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(tskmicin_start(), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("tskmicin_start["), std::string::npos) << out;
    EXPECT_EQ(probe.calls().starts, 0);
    tskmicin_stop();
    EXPECT_EQ(tskmicin_free(), 0);
    EXPECT_EQ(probe.calls().frees, 1);
    EXPECT_EQ(probe.calls().processes, 0);
    EXPECT_EQ(sa::card_stats(sa::Card::Capture).open_streams, 0);
}

}  // namespace
