// A short meeting on kt800-sim, the whole device at once: a talker in front
// of the array, the far end playing through the loudspeaker, the host
// recording, queries over HID and the serial line, a self-test. The board
// build runs the same meeting as aarch64 code under qemu-aarch64, on a board
// clock slowed so that the emulated device keeps up. Every wait is on
// something the device shows, with room to spare for a loaded machine;
// nothing here counts on a transfer never being late.
#include <sndfile.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/integration/ctl_board.h"
#include "tests/support/control_host.h"
#include "tests/support/sim_process.h"
#include "tests/support/tone_share.h"
#include "tests/support/usb_host_client.h"

using namespace kt800test;
using namespace std::chrono_literals;

namespace {

constexpr int RATE = 48000;
constexpr int TALKER_DEG = 60;
constexpr int TALKER_DB = 70;  // the self-test's level of noise:4000
#ifdef KT800_EMULATED
constexpr const char *SPEED = "0.25";
constexpr auto PATIENCE = 240s;  // for an event a few board seconds away
#else
constexpr const char *SPEED = "1";
constexpr auto PATIENCE = 60s;
#endif

std::vector<int16_t> read_stereo(const std::string &path, int *rate)
{
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr || info.channels != 2)
        return {};
    *rate = info.samplerate;
    std::vector<int16_t> s(static_cast<size_t>(info.frames) * 2);
    sf_readf_short(f, s.data(), info.frames);
    sf_close(f);
    return s;
}

// The first angles of the whole direction reports in `bytes`.
std::vector<int> report_angles(const Bytes &bytes)
{
    std::vector<int> angles;
    for (size_t i = 0; i + 22 <= bytes.size(); ++i) {
        const uint8_t *b = bytes.data() + i;
        if (b[0] == 0x90 && b[1] == 0x0D && b[2] == 0x01 && b[3] == 0x10 && b[21] == 0xFF) {
            angles.push_back(static_cast<int16_t>(b[5] | b[6] << 8));
            i += 21;
        }
    }
    return angles;
}

TEST(Meeting, TalkerFarEndHostQueriesAndSelfTestAtOnce)
{
    const std::string root = temp_root();
    const std::string hid_path = root + "/hid.sock", host_path = root + "/host.sock";
    // No echo path: the recording must hold the talker alone, and the room
    // costs least so (under emulation too).
    SimProcess sim({"--root", root, "--host", host_path, "--hid", hid_path, "--uart", root + "/uart",
                    "--plugged", "--speed", SPEED, "--rir", "none", "--talker",
                    "noise:4000:" + std::to_string(TALKER_DEG), "--far-end", "tone:440:4000",
                    "--record", root + "/record.wav"});
    UsbHostClient host(host_path);
    ASSERT_TRUE(host.connected()) << sim.output();
    ASSERT_TRUE(wait_for([&] { return host.status("buffers.setups") >= 1; }, PATIENCE)) << sim.output();
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(root + "/uart"); }, PATIENCE));
    SerialHost serial(root + "/uart");

    int hid_fd = hid_connect(hid_path);
    ASSERT_GE(hid_fd, 0) << strerror(errno);
    HidHost hid(hid_fd);

    ASSERT_EQ(host.command("play on 48000"), "ok");
    ASSERT_EQ(host.command("capture on 48000"), "ok");

    // Queries on both channels, answered byte for byte.
    const Bytes version{0xAA, 0x81, 16, 0, 0, 0, 0, 0, 0x06, 0x00, 0x01, 0x00, 0x02, 0x03,
                        0xE5, 0x07, 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes mic{0xAA, 0x86, 4, 0, 0, 0, 0, 0, 0, 28, 10, 19};
    Bytes hid_reply;
    ASSERT_TRUE(wait_for(
        [&] {
            hid.send(frame(0x81));
            hid_reply = hid.reply(1000ms);
            return !hid_reply.empty();
        },
        PATIENCE));
    EXPECT_EQ(hid_reply, version);
    serial.send(frame(0x81));
    EXPECT_EQ(serial.reply(10000ms), version);
    serial.send(frame(0x86));
    EXPECT_EQ(serial.reply(10000ms), mic);
    hid.send(frame(0x86));
    EXPECT_EQ(hid.reply(10000ms), mic);

    // The self-test (two board seconds of levels) while all of it runs.
    serial.send(frame(0x04));
    Bytes st;
    ASSERT_TRUE(wait_for(
        [&] {
            serial.send(frame(0x83));
            st = serial.reply(10000ms);
            return st.size() == 30 && st[8] == 1;
        },
        PATIENCE))
        << "self-test not done";
    // Microphones 1 to 4 hear the talker alike; the auxiliary channel is
    // quiet.
    auto level = [&](int ch) { return static_cast<int16_t>(st[8 + 2 + 2 * ch] | st[8 + 3 + 2 * ch] << 8); };
    printf("self-test levels:");
    for (int ch = 0; ch < 8; ++ch)
        printf(" %d", level(ch));
    printf("\n");
    for (int ch = 0; ch < 4; ++ch)
        EXPECT_NEAR(level(ch), TALKER_DB, 3) << "channel " << ch + 1;

    // Direction reports while the host records three board seconds past the
    // self-test.
    const long long recorded_from = host.status("recorded_frames");
    Bytes line;
    ASSERT_TRUE(wait_for(
        [&] {
            Bytes more = serial.recv(22 * 4, 1000ms);
            line.insert(line.end(), more.begin(), more.end());
            return host.status("recorded_frames") >= recorded_from + 3 * RATE;
        },
        PATIENCE))
        << sim.output();
    const long long played = host.status("played_frames");
    EXPECT_GT(played, RATE) << "the far end did not play";
    ASSERT_EQ(host.command("capture off"), "ok");
    ASSERT_EQ(host.command("play off"), "ok");
    close(hid_fd);
    sim.send("x");
    int status = sim.wait(PATIENCE);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << sim.output();

    std::vector<int> angles = report_angles(line);
    ASSERT_GE(angles.size(), 6u) << "direction reports";
    // The first reports may come before the direction has settled.
    std::vector<int> late(angles.begin() + static_cast<std::ptrdiff_t>(angles.size() / 3), angles.end());
    std::sort(late.begin(), late.end());
    EXPECT_NEAR(late[late.size() / 2], TALKER_DEG, 10);

    int rate = 0;
    std::vector<int16_t> rec = read_stereo(root + "/record.wav", &rate);
    ASSERT_EQ(rate, RATE);
    ASSERT_GE(rec.size() / 2, static_cast<size_t>(3 * RATE));
    for (size_t i = 0; i < rec.size(); i += 2)
        ASSERT_EQ(rec[i], rec[i + 1]) << "frame " << i / 2 << ": the voice is mono on both channels";
    // Past the algorithm's settling, what the host hears is the talker, and
    // not the far end, which has no way into the microphones here.
    double rms = 0;
    for (size_t i = RATE * 2; i < rec.size(); i += 2)
        rms += static_cast<double>(rec[i]) * rec[i];
    rms = std::sqrt(rms / static_cast<double>(rec.size() / 2 - RATE));
    double far_share = tone_share(rec, 2, RATE, RATE, 440.0);
    printf("meeting at speed %s: %zu direction reports (median late angle %d), recording RMS %.0f, "
           "%.4f of it at the far end's 440 Hz, %lld frames played\n",
           SPEED, angles.size(), late[late.size() / 2], rms, far_share, played);
    EXPECT_GT(rms, 300.0);
    EXPECT_LT(far_share, 0.01);
    std::filesystem::remove_all(root);
}

}  // namespace
