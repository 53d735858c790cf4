// kt800-sim playing a scenario with its USB host, HID socket and serial line
// in the board root, for kt800ctl live and the tests that look at it.
#pragma once

#include <jansson.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/integration/ctl_board.h"
#include "tests/support/board_root.h"
#include "tests/support/sim_process.h"
#include "tests/support/usb_host_client.h"

namespace kt800test {

class LiveBoard {
public:
    explicit LiveBoard(const std::string &scenario_json, const std::vector<std::string> &extra = {})
    {
        std::ofstream(dir_.dir() + "/scenario.json") << scenario_json;
        std::vector<std::string> args{"--root", root(), "--scenario", dir_.dir() + "/scenario.json", "--plugged",
                                      "--host", host(), "--hid", hid(), "--uart", uart()};
        args.insert(args.end(), extra.begin(), extra.end());
        sim_ = std::make_unique<SimProcess>(args);
        // The device is up once it answers on both links.
        EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(uart()) && std::filesystem::exists(hid()); }, 60s))
            << sim_->output();
        EXPECT_TRUE(wait_for([&] { return ctl({"--serial", uart(), "--timeout", "2", "version"}).rc == 0; }, 60s))
            << sim_->output();
        EXPECT_TRUE(wait_for([&] { return hid_ctl({"--timeout", "2", "version"}).rc == 0; }, 60s)) << sim_->output();
    }
    std::string root() const { return dir_.dir() + "/root"; }
    std::string host() const { return dir_.dir() + "/host.sock"; }
    std::string hid() const { return dir_.dir() + "/hid.sock"; }
    std::string uart() const { return dir_.dir() + "/uart"; }
    SimProcess &sim() { return *sim_; }

    // kt800ctl over the HID socket, the link the view does not hold.
    CtlRun hid_ctl(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--hid-socket", hid()});
        return ctl(args);
    }
    // One field of `mic get` or `aec get` as the device holds it, over HID;
    // -1 when it cannot be read.
    double field(const std::string &record, const std::string &name)
    {
        CtlRun r = hid_ctl({"--json", record, "get"});
        json_t *j = json_loads(r.out.c_str(), 0, nullptr);
        double v = json_is_number(json_object_get(j, name.c_str())) ? json_number_value(json_object_get(j, name.c_str())) : -1;
        json_decref(j);
        return v;
    }

private:
    BoardRoot dir_;
    std::unique_ptr<SimProcess> sim_;
};

}  // namespace kt800test
