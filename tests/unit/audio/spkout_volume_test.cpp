// The speaker's volume keys, host volume and mute; none of it needs the
// streams open.
#include <gtest/gtest.h>

#include "state/env.h"
#include "audio/spkout.h"

namespace {

struct Row {
    const char *what;
    int step_before;
    int mute_before;
    int arg;  // keys: 1 up, 0 down; host: the step
    // Expected twice over: as the return value of the call and as the modify flag afterwards, so 1
    // means the step changed and 0 means it did not.
    int result;
    int step_after;
    int mute_after;
};

void check(const Row &r, int (*op)(int))
{
    SCOPED_TRACE(r.what);
    // Written straight into the settings, so a row can start from a step above the table, such as
    // 25.
    env_get_mic()->byLineOutVol = static_cast<uint8_t>(r.step_before);
    spkout_set_mute(r.mute_before);
    // Cleared last, so that a flag found set after the call comes from `op` and not from the
    // preparation.
    env_set_modify(0);
    EXPECT_EQ(op(r.arg), r.result);
    EXPECT_EQ(env_get_mic()->byLineOutVol, r.step_after);
    EXPECT_EQ(spkout_get_mute(), r.mute_after);
    EXPECT_EQ(env_get_modify(), r.result);
}

}  // namespace

TEST(SpkoutVolume, Keys)
{
    // A change clears the mute unless it lands on 0, which sets it; a press that changes nothing
    // leaves it alone. Steps above 20 count as out of the table: down from 25 gives 20, not 24.
    const Row rows[] = {
        {"up from the default", 19, 0, 1, 1, 20, 0},
        {"up at the top, muted: nothing changes", 20, 1, 1, 0, 20, 1},
        {"up at the top", 20, 0, 1, 0, 20, 0},
        {"down from the top clears the mute", 20, 1, 0, 1, 19, 0},
        {"down to 0 mutes", 1, 0, 0, 1, 0, 1},
        {"up from 0 unmutes", 0, 1, 1, 1, 1, 0},
        {"down at 0, muted", 0, 1, 0, 0, 0, 1},
        {"down at 0, not muted", 0, 0, 0, 0, 0, 0},
        {"up from above the table", 25, 0, 1, 1, 20, 0},
        {"down from above the table", 25, 1, 0, 1, 20, 0},
        {"down from just above the table", 21, 0, 0, 1, 20, 0},
        {"up from 255 does not wrap", 255, 0, 1, 1, 20, 0},
        {"down in the middle", 11, 1, 0, 1, 10, 0},
    };
    for (const auto &r : rows)
        check(r, spkout_ctrl_volume);
}

TEST(SpkoutVolume, Host)
{
    // The limit applies before the comparison: 21 becomes 20, equals the current step, and so
    // returns 0 and keeps the mute. Unlike the down key, a host step of 0 clears the mute.
    const Row rows[] = {
        {"200 is taken as 20", 19, 0, 200, 1, 20, 0},
        {"21 at the top is no change", 20, 1, 21, 0, 20, 1},
        {"same step keeps the mute", 19, 1, 19, 0, 19, 1},
        {"0 is quiet, not muted", 5, 1, 0, 1, 0, 0},
        {"1 from 0", 0, 1, 1, 1, 1, 0},
        {"20 from 0", 0, 0, 20, 1, 20, 0},
        {"from above the table", 25, 0, 5, 1, 5, 0},
        {"19 from 20", 20, 0, 19, 1, 19, 0},
    };
    for (const auto &r : rows)
        check(r, [](int step) { return spkout_set_volume(static_cast<uint8_t>(step)); });
}

TEST(SpkoutVolume, MuteIsStoredAsGiven)
{
    spkout_set_mute(7);
    EXPECT_EQ(spkout_get_mute(), 7);
    spkout_set_mute(0);
    EXPECT_EQ(spkout_get_mute(), 0);
}

TEST(SpkoutVolume, OutputRefusedBeforeInit)
{
    // 960 stereo frames, 3840 bytes: a size stream 0 takes once open.
    int16_t buf[1920] = {};
    EXPECT_EQ(spkout_play_data(0, buf, 3840), -1);
    EXPECT_EQ(spkout_play_data(1, buf, 3840), -1);
    EXPECT_EQ(spkout_play_keyaudio(), -1);
    EXPECT_EQ(spkout_stop(), 0);
    EXPECT_EQ(spkout_free(), 0);
}
