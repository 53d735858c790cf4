// kt800ctl over the simulated HID link while the USB host plugs and pulls the
// cable: commands are handled only while the host is connected.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/integration/ctl_board.h"
#include "tests/support/board_root.h"
#include "tests/support/sim_process.h"
#include "tests/support/usb_host_client.h"

using namespace kt800test;
using namespace std::chrono_literals;

namespace {

constexpr int NO_REPLY = 4;  // kt800ctl's exit code for a reply that did not come

TEST(UsbHid, QueriesAnsweredOnlyWhileTheHostIsConnected)
{
    const std::string root = temp_root(), hid = root + "/hid.sock", host_sock = root + "/host.sock";
    SimProcess sim({"--root", root, "--hid", hid, "--host", host_sock}, {"autorun"});
    UsbHostClient host(host_sock);
    ASSERT_TRUE(host.connected());
    auto ctl = [&](std::vector<std::string> args, const char *timeout = "1") {
        args.insert(args.begin(), {"--hid-socket", hid, "--timeout", timeout});
        return kt800test::ctl(args);
    };

    // No cable: nothing reaches the device.
    EXPECT_EQ(ctl({"version"}).rc, NO_REPLY);

    ASSERT_EQ(host.command("connect"), "ok");
    EXPECT_TRUE(wait_for([&] { return ctl({"version"}).rc == 0; }, 60s));
    CtlRun set = ctl({"aec", "set", "DoaGain=17"}, "5");
    EXPECT_EQ(set.rc, 0) << set.err;
    // The main loop saves the change within a second.
    std::string file = root + "/jffs2/ConfAudio.json";
    EXPECT_TRUE(wait_for([&] { return read_file(file).find("\"byDoaGain\": 17") != std::string::npos; }, 60s))
        << read_file(file);

    // The rebind that follows the disconnect comes after the dock has let go
    // of the channel.
    auto rebinds = [&] {
        std::string log = sim.board_log();
        size_t n = 0;
        for (size_t at = 0; (at = log.find("shell: echo ff400000.usb", at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    size_t before = rebinds();
    ASSERT_EQ(host.command("disconnect"), "ok");
    EXPECT_TRUE(wait_for([&] { return rebinds() > before; }, 60s));
    EXPECT_EQ(ctl({"version"}).rc, NO_REPLY);
    CtlRun late = ctl({"aec", "set", "DoaGain=33"});
    EXPECT_NE(late.rc, 0);
    // The late command is gone, not held back: after the next connect a
    // change of another value is saved, and the file that holds it still
    // holds the gain from before.
    ASSERT_EQ(host.command("connect"), "ok");
    EXPECT_TRUE(wait_for([&] { return ctl({"version"}).rc == 0; }, 60s));
    EXPECT_EQ(ctl({"aec", "set", "byAECDelay=7"}, "5").rc, 0);
    EXPECT_TRUE(wait_for([&] { return read_file(file).find("\"byAECDelay\": 7") != std::string::npos; }, 60s))
        << read_file(file);
    EXPECT_NE(read_file(file).find("\"byDoaGain\": 17"), std::string::npos) << read_file(file);

    sim.kill(SIGKILL);
    sim.wait(20s);
    std::filesystem::remove_all(root);
}

}  // namespace
