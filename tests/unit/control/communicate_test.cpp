// Command frames and their handlers, over the real transports: the HID
// gadget's socket pair and the serial line's ptys, with the dock thread
// reading them.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>
#include <tuple>

#include "state/appstate.h"
#include "state/env.h"
#include "audio/harddect.h"
#include "audio/spkout.h"
#include "tests/unit/control/control_fixture.h"
#include "updatepkg/libqvupdate.h"

using namespace kt800test;
using namespace std::chrono_literals;

namespace {

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// What a control command may change, taken whole so that "nothing
// changed" is one comparison.
struct Snapshot {
    // Copies of the records, since the env getters give pointers into the live settings, which a
    // later command would change under a comparison.
    AudioMic mic;
    AudioAEC aec;
    DeviceName names;
    int modify, i2s, mute, state;

    static Snapshot take()
    {
        Snapshot s;
        memcpy(&s.mic, env_get_mic(), sizeof s.mic);
        memcpy(&s.aec, env_get_aec(), sizeof s.aec);
        memcpy(&s.names, env_get_devname(), sizeof s.names);
        s.modify = env_get_modify();
        s.i2s = appstate_get_i2sMasterActivity();
        s.mute = appstate_get_micinmute();
        s.state = appstate_get_curstate();
        return s;
    }
    bool operator==(const Snapshot &o) const
    {
        // Bytewise, so a changed byte behind a name's terminator counts as a change too, and a
        // float of -0.0 differs from 0.0.
        return memcmp(&mic, &o.mic, sizeof mic) == 0 && memcmp(&aec, &o.aec, sizeof aec) == 0 &&
               memcmp(&names, &o.names, sizeof names) == 0 && modify == o.modify &&
               i2s == o.i2s && mute == o.mute && state == o.state;
    }
};

// Runs its tests once per transport. GoogleTest builds a new fixture for each run, and with it a
// new ControlChannel.
class Frames : public ::testing::TestWithParam<Channel> {
protected:
    Channel ch() const { return GetParam(); }
    Bytes query(const Bytes &f) { return cc.query(ch(), f); }
    // A control command, handled once the next query is answered; nothing
    // may come back for it.
    void control(const Bytes &f)
    {
        cc.send(ch(), f);
        EXPECT_TRUE(cc.sync(ch()).empty()) << "a control command was answered";
    }

    ControlChannel cc;
};

INSTANTIATE_TEST_SUITE_P(Channels, Frames, ::testing::Values(Channel::Hid, Channel::Serial),
                         channel_name);

TEST_P(Frames, QueryReplies)
{
    // A reply is 8 header bytes and a payload. Bytes 2 and 3 hold the payload length, low byte
    // first, and byte 4 is 0 for a known query and 10 for an unknown one. Names count their
    // terminator, so "KT300" has length 6. The last four aec bytes are a little-endian float: 00
    // 00 00 42 is 0x42000000, or 32.0.
    struct Row {
        const char *what;
        Bytes request;
        Bytes reply;
    } rows[] = {
        {"version", frame(0x81),
         {0xAA, 0x81, 16, 0, 0, 0, 0, 0, 0x06, 0x00, 0x01, 0x00, 0x02, 0x03, 0xE5, 0x07, 0, 0, 0,
          0, 0, 0, 0, 0}},
        // The request's own length and payload are not looked at.
        {"version with a payload", frame(0x81, {1, 2, 3, 4, 5}),
         {0xAA, 0x81, 16, 0, 0, 0, 0, 0, 0x06, 0x00, 0x01, 0x00, 0x02, 0x03, 0xE5, 0x07, 0, 0, 0,
          0, 0, 0, 0, 0}},
        {"bluetooth name", frame(0x84), {0xAA, 0x84, 6, 0, 0, 0, 0, 0, 'K', 'T', '3', '0', '0', 0}},
        {"uac name", frame(0x85), {0xAA, 0x85, 6, 0, 0, 0, 0, 0, 'K', 'T', '3', '0', '0', 0}},
        {"mic values", frame(0x86), {0xAA, 0x86, 4, 0, 0, 0, 0, 0, 0, 28, 10, 19}},
        {"aec values", frame(0x87),
         {0xAA, 0x87, 12, 0, 0, 0, 0, 0, 0, 35, 40, 5, 0, 5, 3, 0, 0x00, 0x00, 0x00, 0x42}},
        {"unknown 0x80", frame(0x80), {0xAA, 0x80, 0, 0, 10, 0, 0, 0}},
        {"unknown 0x88", frame(0x88, {9, 9}), {0xAA, 0x88, 0, 0, 10, 0, 0, 0}},
        {"unknown 0xFF", frame(0xFF), {0xAA, 0xFF, 0, 0, 10, 0, 0, 0}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(query(r.request), r.reply);
    }
}

TEST_P(Frames, EmptyNameReplyIsOneZeroByte)
{
    // Clearing the first byte leaves the rest of the old name in the array, so a length of 1 shows
    // that the reply stops at the terminator.
    env_get_devname()->szBTName[0] = '\0';
    EXPECT_EQ(query(frame(0x84)), (Bytes{0xAA, 0x84, 1, 0, 0, 0, 0, 0, 0}));
}

TEST_P(Frames, BadFramesAreDroppedSilently)
{
    // Taken once for all rows: a change that slips in with one row makes the rows after it fail as
    // well.
    const Snapshot before = Snapshot::take();
    struct Row {
        const char *what;
        Bytes f;
        bool hid_only = false;
    } rows[] = {
        {"start byte 0x55", [] {
             Bytes f = frame(0x84);
             f[0] = 0x55;
             return f;
         }()},
        {"start byte 0x55 on a command", [] {
             Bytes f = frame(6, text("XY"));
             f[0] = 0x55;
             return f;
         }()},
        // 63 frame bytes in a report, 64 on the line: these never fit. (On
        // the line a frame of 64 is whole once its last byte comes.)
        {"length 56 query", frame_len(0x84, 56, Bytes(55, 1)), true},
        {"length 57 command", frame_len(6, 57, text("nope"))},
        {"length 0xFFFF", frame_len(6, 0xFFFF, text("nope"))},
    };
    for (const Row &r : rows) {
        // On the line, 8 header bytes and 56 of payload make exactly 64 and would fit, so this row
        // holds for reports alone. At length 57 the frame is 65 bytes, too long for both.
        if (r.hid_only && ch() != Channel::Hid)
            continue;
        SCOPED_TRACE(r.what);
        cc.send(ch(), r.f);
        // The sync also proves that the reader is still in step: a good query straight after the
        // bad frame must get its answer.
        EXPECT_TRUE(cc.sync(ch()).empty());
        EXPECT_TRUE(Snapshot::take() == before);
    }
}

// One control command on a channel, from a state the row sets up itself:
// what the command changed, read from the modules and from the queries.
struct Effect {
    const char *name;
    std::function<void()> setup;  // the state the command meets, beyond the fixture's
    Bytes f;
    // `before` is the state the command met; `out` what it printed.
    std::function<void(const Snapshot &before, const std::string &out,
                       const std::function<Bytes(const Bytes &)> &query)>
        check;
};

// GoogleTest finds this by argument type and prints the row's name when a test fails; without it
// the parameter would appear as a dump of raw bytes.
void PrintTo(const Effect &e, std::ostream *os) { *os << e.name; }

void no_setup() {}

// The speaker mute lives in the spkout module and is not part of Snapshot, so a row that cares
// about it has to read spkout_get_mute itself.
void set_line_out(uint8_t step, int spk_mute)
{
    env_field_set(env_get_mic()->byLineOutVol, step);
    spkout_set_mute(spk_mute);
}

// A command that changes nothing and prints nothing.
void changes_nothing(const Snapshot &before, const std::string &out,
                     const std::function<Bytes(const Bytes &)> &)
{
    EXPECT_TRUE(Snapshot::take() == before);
    EXPECT_EQ(out, "");
}

// A row's name becomes part of the test's name, so it must be unique and use letters, digits and
// underscores. Setup and check are lambdas because the table is built before any test has its
// fixture; they run inside Apply, where the environment is up.
const Effect kEffects[] = {
    {"bt_name_one_byte", no_setup, frame(6, text("Q")),
     [](const Snapshot &, const std::string &, auto &query) {
         EXPECT_STREQ(env_get_devname()->szBTName, "Q");
         EXPECT_EQ(env_get_modify(), 1);
         EXPECT_EQ(query(frame(0x84)), (Bytes{0xAA, 0x84, 2, 0, 0, 0, 0, 0, 'Q', 0}));
     }},
    {"bt_name_31_bytes", no_setup, frame(6, text(std::string(31, 'b'))),
     [](const Snapshot &, const std::string &, auto &) {
         // The longest name accepted: 31 characters and the terminator take 32 bytes. Length 32 is
         // among the refused ones in LengthsOutsideTheRuleChangeNothing.
         EXPECT_EQ(std::string(env_get_devname()->szBTName), std::string(31, 'b'));
     }},
    {"uac_name", [] { snprintf(env_get_devname()->szBTName, 32, "%s", "Left"); },
     frame(7, text("Desk 4")),
     [](const Snapshot &, const std::string &, auto &query) {
         EXPECT_STREQ(env_get_devname()->szUacName, "Desk 4");
         // The setup gave the other name a known value, so a write to the wrong field would show
         // here.
         EXPECT_STREQ(env_get_devname()->szBTName, "Left");
         EXPECT_EQ(env_get_modify(), 1);
         EXPECT_EQ(query(frame(0x85)),
                   (Bytes{0xAA, 0x85, 7, 0, 0, 0, 0, 0, 'D', 'e', 's', 'k', ' ', '4', 0}));
     }},
    {"mic_values", [] { set_line_out(19, 0); }, frame(8, {3, 12, 20, 7}),
     [](const Snapshot &, const std::string &, auto &query) {
         const AudioMic *m = env_get_mic();
         EXPECT_EQ(m->byMICVolume, 3);
         EXPECT_EQ(m->byALCVolume, 12);
         EXPECT_EQ(m->bySpkMaxGain, 20);
         EXPECT_EQ(m->byLineOutVol, 19);  // carried, not applied
         EXPECT_EQ(env_get_modify(), 1);
         // The command's fourth byte was 7, yet the query still reports the line-out step of 19
         // from the setup.
         EXPECT_EQ(query(frame(0x86)), (Bytes{0xAA, 0x86, 4, 0, 0, 0, 0, 0, 3, 12, 20, 19}));
     }},
    {"aec_values", no_setup, frame(9, {0x5A, 1, 2, 3, 4, 5, 6, 7, 0x00, 0x00, 0x20, 0x42}),
     [](const Snapshot &, const std::string &, auto &query) {
         const AudioAEC *a = env_get_aec();
         EXPECT_EQ(a->byReserved, 0x5A);
         EXPECT_EQ(a->byDoaGain, 1);
         EXPECT_EQ(a->byVADLevel, 7);
         // 00 00 20 42 is 0x42200000, which is exactly 40.0, so comparing floats with == is sound
         // here.
         EXPECT_EQ(a->fDbTalkThreshold, 40.0f);
         EXPECT_EQ(env_get_modify(), 1);
         EXPECT_EQ(query(frame(0x87)), (Bytes{0xAA, 0x87, 12, 0, 0, 0, 0, 0, 0x5A, 1, 2, 3, 4, 5,
                                              6, 7, 0x00, 0x00, 0x20, 0x42}));
     }},
    {"i2s_master_activity", [] { aoostate_set_i2sMasterActivity(0); }, frame(10, {5}),
     [](const Snapshot &, const std::string &, auto &) {
         // The value is kept as sent and not reduced to 0 or 1.
         EXPECT_EQ(appstate_get_i2sMasterActivity(), 5);
     }},
    {"mic_mute_on", [] { appstate_set_micinmute(0); }, frame(20, {1}),
     [](const Snapshot &, const std::string &, auto &) {
         // The payload value picks the action: 1 mutes and 2 unmutes, while 0 and 3 leave the
         // state alone, as the next two rows check.
         EXPECT_EQ(appstate_get_micinmute(), 1);
     }},
    {"mic_mute_value_0_keeps_it", [] { appstate_set_micinmute(1); }, frame(20, {0}),
     changes_nothing},
    {"mic_mute_value_3_keeps_it", [] { appstate_set_micinmute(1); }, frame(20, {3}),
     changes_nothing},
    {"mic_mute_off", [] { appstate_set_micinmute(1); }, frame(20, {2}),
     [](const Snapshot &, const std::string &, auto &) {
         EXPECT_EQ(appstate_get_micinmute(), 0);
     }},
    {"volume_up", [] { set_line_out(19, 0); }, frame(16),
     [](const Snapshot &, const std::string &, auto &) {
         EXPECT_EQ(env_get_mic()->byLineOutVol, 20);
         EXPECT_EQ(env_get_modify(), 1);
     }},
    {"volume_up_at_the_top_any_length", [] { set_line_out(20, 0); }, frame(16, {1, 2, 3}),
     [](const Snapshot &, const std::string &, auto &) {
         EXPECT_EQ(env_get_mic()->byLineOutVol, 20);
         // Step 20 is the top, so nothing changes and the modify flag stays down, unlike in the
         // row above, where 19 becomes 20. The three payload bytes play no part.
         EXPECT_EQ(env_get_modify(), 0);
     }},
    // A step down from a muted top step leaves the speaker unmuted.
    {"volume_down", [] { set_line_out(20, 1); }, frame(17),
     [](const Snapshot &, const std::string &, auto &) {
         EXPECT_EQ(env_get_mic()->byLineOutVol, 19);
         EXPECT_EQ(spkout_get_mute(), 0);
         EXPECT_EQ(env_get_modify(), 1);
     }},
    {"wifi_match_without_wifi", [] { appstate_set_wifiexist(0); }, frame(5), changes_nothing},
    {"wifi_match_with_wifi", [] { appstate_set_wifiexist(1); }, frame(5, {1}),
     [](const Snapshot &before, const std::string &out, auto &) {
         EXPECT_TRUE(Snapshot::take() == before);
         // The printed line is the command's one visible trace here, which is why Apply captures
         // stdout.
         EXPECT_EQ(out, "wifi matches\n");
     }},
    {"code_18_has_no_action", no_setup, frame(18, {1, 2}), changes_nothing},
    {"code_19_has_no_action", no_setup, frame(19), changes_nothing},
    {"code_0x7F_has_no_action", no_setup, frame(0x7F, {20}), changes_nothing},
};

// Pairs the rows of kEffects with both transports, so a new row is tested over HID and serial
// without further work.
class ControlCommandEffects : public ::testing::TestWithParam<std::tuple<Channel, Effect>> {
protected:
    ControlChannel cc;
};

INSTANTIATE_TEST_SUITE_P(
    Channels, ControlCommandEffects,
    ::testing::Combine(::testing::Values(Channel::Hid, Channel::Serial),
                       ::testing::ValuesIn(kEffects)),
    [](const ::testing::TestParamInfo<ControlCommandEffects::ParamType> &info) {
        return channel_label(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

TEST_P(ControlCommandEffects, Apply)
{
    const auto &[ch, effect] = GetParam();
    effect.setup();
    // Cleared after the setup and before the snapshot: a flag of 1 in the check then comes from
    // the command, and `before` holds 0.
    env_set_modify(0);
    const Snapshot before = Snapshot::take();
    testing::internal::CaptureStdout();
    cc.send(ch, effect.f);
    // Must come before the capture ends. The dock thread handles the command on its own time, and
    // the answered sync is what shows that it is done and has printed what it prints.
    const Bytes answered = cc.sync(ch);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(answered.empty()) << "a control command was answered";
    effect.check(before, out, [&](const Bytes &f) { return cc.query(ch, f); });
}

// Lowers the flag by hand between commands, so that each one has to raise it anew, then follows
// the values through env_save into the JSON text.
TEST_P(Frames, SettingsCommandsRaiseTheModifyFlagAndReachTheFile)
{
    control(frame(6, text("Bt-7")));
    EXPECT_EQ(env_get_modify(), 1);
    env_set_modify(0);
    control(frame(7, text("Uac-7")));
    EXPECT_EQ(env_get_modify(), 1);
    env_set_modify(0);
    // The fourth byte, 0, is the line-out step, which this command does not apply; the file is
    // therefore expected to hold 19.
    control(frame(8, {3, 30, 1, 0}));
    EXPECT_EQ(env_get_modify(), 1);
    env_set_modify(0);
    control(frame(9, {0, 50, 49, 48, 12, 29, 28, 200, 0x00, 0x00, 0x00, 0x43}));  // 128.0
    EXPECT_EQ(env_get_modify(), 1);
    env_save();
    std::string file = cc.root().read("/jffs2/ConfAudio.json");
    for (const char *want : {"\"szBTName\": \"Bt-7\"", "\"szUacName\": \"Uac-7\"",
                             "\"byMICVolume\": 3", "\"byALCVolume\": 30", "\"bySpkMaxGain\": 1",
                             "\"byLineOutVol\": 19", "\"byDoaGain\": 50", "\"byAECDelay\": 12",
                             "\"byVADLevel\": 200", "\"fDbTalkThreshold\": 128.0"})
        EXPECT_NE(file.find(want), std::string::npos) << want << "\n" << file;
    // And they come back from the file.
    env_load("/jffs2/ConfAudio.json");
    EXPECT_STREQ(env_get_devname()->szUacName, "Uac-7");
    EXPECT_EQ(env_get_aec()->byNROffVoice, 28);
}

// Every command with a length rule, at the lengths just outside it.
TEST_P(Frames, LengthsOutsideTheRuleChangeNothing)
{
    // The lengths that do work, as other tests here use them, are 4 for command 1, 1 to 31 for the
    // names (6 and 7), 4 for command 8, 12 for command 9 and 1 for commands 10 and 20.
    struct Row {
        uint8_t cmd;
        std::vector<size_t> lengths;
    } rows[] = {
        {1, {0, 3, 5, 12}}, {6, {0, 32, 40}}, {7, {0, 32, 55}}, {8, {0, 3, 5}},
        {9, {0, 11, 13}},   {10, {0, 2}},     {20, {0, 2}},
    };
    const Snapshot before = Snapshot::take();
    for (const Row &r : rows) {
        for (size_t len : r.lengths) {
            // A report has room for 63 - 8 = 55 payload bytes. A longer row would be dropped as a
            // bad frame and never reach the length rule this test is about.
            if (ch() == Channel::Hid && len > 55)
                continue;
            SCOPED_TRACE(::testing::Message() << "command " << int(r.cmd) << " length " << len);
            control(frame(r.cmd, Bytes(len, 1)));
            EXPECT_TRUE(Snapshot::take() == before);
        }
    }
    // Command 1 opens the upload file when its length is right, so a file here would mean that a
    // wrong length got through.
    EXPECT_FALSE(cc.root().exists("/tmp/update.bin"));
}

// JSON has no NaN or infinity: such a threshold is refused whole, as a
// record the settings file could not keep.
TEST_P(Frames, NonFiniteTalkThresholdIsRefused)
{
    // An exponent of all ones marks NaN and infinity. 0x7F7FFFFF has an exponent one lower, so it
    // is finite and must be stored.
    struct Row {
        const char *what;
        uint32_t bits;
        bool stored;
    } rows[] = {
        {"NaN", 0x7FC00000, false},          {"negative NaN", 0xFFC00001, false},
        {"infinity", 0x7F800000, false},     {"minus infinity", 0xFF800000, false},
        {"largest float", 0x7F7FFFFF, true}, {"minus zero", 0x80000000, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Eight byte values come first, then the float, low byte first: 0x7F7FFFFF goes out as FF
        // FF 7F 7F.
        Bytes image{0, 1, 2, 3, 4, 5, 6, 7};
        for (int k = 0; k < 4; ++k)
            image.push_back(static_cast<uint8_t>(r.bits >> (8 * k)));
        env_set_modify(0);
        // Taken again for each row, since a stored row changes the record that the next one meets.
        const Snapshot before = Snapshot::take();
        control(frame(9, image));
        if (!r.stored) {
            EXPECT_TRUE(Snapshot::take() == before);
            continue;
        }
        EXPECT_EQ(env_get_modify(), 1);
        uint32_t got;
        memcpy(&got, &env_get_aec()->fDbTalkThreshold, sizeof got);
        // Compares bits, because as floats -0.0 equals 0.0 and a lost sign would go unseen.
        EXPECT_EQ(got, r.bits);
    }
}

TEST_P(Frames, SelfTestStartsAndReports)
{
    // Byte 8 is the state: 0 before a test, 2 while it runs, 1 once it is done. The other bytes
    // keep their idle values until there are results.
    const Bytes idle{0xAA, 0x83, 22, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0,
                     0,    0,    0,  0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(query(frame(0x83)), idle);
    control(frame(4));
    EXPECT_EQ(appstate_get_harddect(), 1);
    Bytes running = idle;
    running[8] = 2;
    EXPECT_EQ(query(frame(0x83)), running);
    // What the microphone task hands over while the flag is up: channel 1
    // at a constant 1000, channel 2 at -10.
    std::vector<int16_t> transfer(8 * 960, 0);
    for (int i = 0; i < 960; ++i) {
        // Samples are interleaved, eight to a frame: channel c, counted from 0, of frame i is at 8
        // * i + c. The six channels not set here stay silent.
        transfer[8 * i] = 1000;
        transfer[8 * i + 1] = -10;
    }
    for (int i = 0; i < DECT_TRANSFERS; ++i)
        harddect_put_micdata(8, 960, transfer.data());
    // The last of the DECT_TRANSFERS blocks ends the test and lowers the flag, without another
    // command.
    EXPECT_EQ(appstate_get_harddect(), 0);
    Bytes done = idle;
    done[8] = 1;
    // 0x3C is 60 and 0x14 is 20, which match 20 * log10 of 1000 and of 10; the sign of the -10
    // does not matter.
    done[10] = 0x3C;
    done[12] = 0x14;
    EXPECT_EQ(query(frame(0x83)), done);
}

TEST_P(Frames, RebootCommand)
{
    // Sets a known state first, so that the change to APP_STATE_EXIT can be told from a leftover.
    appstate_set_curstate(APP_STATE_RUN);
    appstate_set_updating(1);
    control(frame(3));
    EXPECT_EQ(appstate_get_curstate(), APP_STATE_RUN);  // refused while updating
    appstate_set_updating(0);
    control(frame(3, {7, 7}));  // the length is not checked
    EXPECT_EQ(appstate_get_curstate(), APP_STATE_EXIT);
}

TEST_P(Frames, ReportsHoldOneFrameTheLineMany)
{
    // Two queries back to back in one report or one write.
    Bytes two = frame(0x84);
    // Two queries without payload take 16 bytes, well within one report, so it is not for lack of
    // room that the second goes unanswered on HID.
    Bytes second = frame(0x86);
    two.insert(two.end(), second.begin(), second.end());
    cc.send(ch(), two);
    Bytes first = ch() == Channel::Hid ? cc.hid().reply() : cc.serial().reply();
    // 8 header bytes and the 6 of the name: the answer to the first query, not the second.
    EXPECT_EQ(first.size(), 14u);
    if (ch() == Channel::Hid)
        EXPECT_TRUE(cc.sync(ch()).empty()) << "a report carries one frame";
    else
        EXPECT_EQ(cc.serial().reply(), (Bytes{0xAA, 0x86, 4, 0, 0, 0, 0, 0, 0, 28, 10, 19}));
}

}  // namespace

namespace {

// Low byte first, as command 1 carries the upload's total: 100 becomes 64 00 00 00 in hex.
Bytes le32(uint32_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// The update state as query 0x82 reports it, once it is no longer `from`.
int update_state_after(ControlChannel &cc, Channel ch, int from)
{
    // Waits about 4 seconds at most, 200 rounds of 20 ms plus the queries. A reply that is not 8 +
    // 1 bytes gives -1; running out of time gives `from` back, which the caller's check must then
    // reject.
    for (int i = 0; i < 200; ++i) {
        Bytes r = cc.query(ch, frame(0x82));
        if (r.size() != 9)
            return -1;
        if (r[8] != from)
            return r[8];
        std::this_thread::sleep_for(20ms);
    }
    return from;
}

// The update thread is never joined; the board root must outlive it.
void wait_update_end()
{
    for (int i = 0; i < 500 && appstate_get_updating(); ++i)
        std::this_thread::sleep_for(10ms);
    // The flag can fall a little before the thread has returned, so this leaves it time to finish.
    // It is a grace period, not a join.
    std::this_thread::sleep_for(100ms);
}

TEST_P(Frames, UploadChunksIntoTheFile)
{
    EXPECT_EQ(query(frame(0x82)), (Bytes{0xAA, 0x82, 1, 0, 0, 0, 0, 0, 0}));
    control(frame(2, Bytes(10, 1)));  // no upload open
    EXPECT_FALSE(cc.root().exists("/tmp/update.bin"));

    // 55 and 55 would pass a total of 100: the second chunk ends the upload
    // unwritten, and nothing more is taken.
    control(frame(1, le32(100)));
    EXPECT_TRUE(cc.root().exists("/tmp/update.bin"));
    control(frame(2, Bytes(55, 'a')));
    control(frame(2, Bytes(55, 'b')));
    // 55 + 45 would meet the total of 100 exactly, so this chunk would be stored if the upload
    // were still open. The file keeps just the 55 letters 'a'.
    control(frame(2, Bytes(45, 'b')));
    EXPECT_EQ(cc.root().read("/tmp/update.bin"), std::string(55, 'a'));
    EXPECT_EQ(appstate_get_updating(), 0);
    EXPECT_EQ(query(frame(0x82)), (Bytes{0xAA, 0x82, 1, 0, 0, 0, 0, 0, 0}));

    // A new start replaces it; 55 and 45 meet the total and start the
    // update, which refuses a package of letters.
    control(frame(1, le32(100)));
    control(frame(2, Bytes(55, 'c')));
    control(frame(2, Bytes(45, 'd')));
    // State 1 may pass too quickly for a poll to see it. Whether it is seen or missed, the check
    // below gets the state that follows, 4 for the refused package.
    int state = update_state_after(cc, ch(), 0);
    if (state == 1)
        state = update_state_after(cc, ch(), 1);
    EXPECT_EQ(state, 4);
    wait_update_end();
    EXPECT_EQ(cc.root().read("/tmp/update.bin"), std::string(55, 'c') + std::string(45, 'd'));
}

TEST_P(Frames, EmptyUploadStartsTheUpdate)
{
    control(frame(1, le32(0)));
    // With a total of 0 an empty chunk already meets it, so this frame starts the update; command
    // 1 alone just opens the file.
    control(frame(2));
    EXPECT_EQ(cc.root().read("/tmp/update.bin"), "");
    int s = update_state_after(cc, ch(), 0);
    // The poll may catch the update still running (1) or already refused (4).
    EXPECT_TRUE(s == 1 || s == 4) << s;
    wait_update_end();
}

// Why an update failed comes in pieces of at most 40 bytes, each at the
// offset the query names; before any failure the reply is empty.
TEST_P(Frames, TheReasonOfAFailedUpdateIsReadByOffset)
{
    EXPECT_EQ(query(frame(0xC2)), (Bytes{0xAA, 0xC2, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // A header alone, for a model with a long name: refused before anything
    // else is read.
    const std::string model(100, 'M');
    PkgHead head{};
    head.nSize = sizeof head;
    head.nMagic = PKG_HEAD_MAGIC;
    head.nItemCount = 1;
    memcpy(head.szModel, model.data(), model.size());
    for (char *field : {head.szVerText1, head.szVerText2, head.szModel})
        libqvupk_scramble(field, PKG_TEXT_LEN);
    const auto *bytes = reinterpret_cast<const uint8_t *>(&head);
    control(frame(1, le32(sizeof head)));
    for (size_t at = 0; at < sizeof head; at += 54)
        control(frame(2, Bytes(bytes + at, bytes + std::min(sizeof head, at + 54))));
    int state = update_state_after(cc, ch(), 0);
    if (state == 1)
        state = update_state_after(cc, ch(), 1);
    ASSERT_EQ(state, 4);
    wait_update_end();

    const std::string want = "package for model \"" + model + "\"";
    std::string got;
    for (size_t at = 0; at <= want.size(); at += 40) {
        Bytes r = query(frame(0xC2, {static_cast<uint8_t>(at), static_cast<uint8_t>(at >> 8)}));
        ASSERT_GE(r.size(), 14u);
        EXPECT_EQ(Bytes(r.begin() + 8, r.begin() + 12), le32(0x9000000Du));
        EXPECT_EQ(r[12] | (r[13] << 8), static_cast<int>(want.size()));
        EXPECT_EQ(r.size(), 14 + std::min<size_t>(40, want.size() - at));
        got.append(r.begin() + 14, r.end());
    }
    EXPECT_EQ(got, want);
}

TEST_P(Frames, NoUploadWhileAnUpdateRuns)
{
    appstate_set_updating(1);
    control(frame(1, le32(10)));
    // The refused start opened no upload, so this chunk has nowhere to go, although its 10 bytes
    // match the announced total.
    control(frame(2, Bytes(10, 1)));
    EXPECT_FALSE(cc.root().exists("/tmp/update.bin"));
    // The test raised the flag itself and no update thread is there to lower it, so it has to be
    // done here.
    appstate_set_updating(0);
}

}  // namespace
