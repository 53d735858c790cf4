// The USB audio gadget task stood up in the test process against the
// simulated gadget driver, with the USB host model driving the bus and the
// simulated HID node for the dock's channel.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "state/env.h"
#include "audio/tsk_uac.h"
#include "sim/control/control_nodes.h"
#include "sim/usb/uac_driver.h"
#include "sim/usb/usb_host.h"
#include "tests/support/board_root.h"

namespace kt800test {

using namespace std::chrono_literals;

// Polls `cond` until it holds or `timeout` passed; the result of the last
// look. The default bound only ends a hang: it is what the slowest machine
// the tests run on (qemu-aarch64 on two loaded cores) may take over what
// takes milliseconds here, and no test relies on it as a deadline.
inline bool eventually(const std::function<bool()> &cond, std::chrono::milliseconds timeout = 120000ms)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return cond();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// What the task did at its borders, in order: the dock's HID descriptor
// ("dock FD", "dock bad FD" for a descriptor that is not open) and the
// gadget's binding ("unbind", "bind").
class Journal {
public:
    void add(const std::string &what)
    {
        std::lock_guard<std::mutex> g(lock_);
        lines_.push_back(what);
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> g(lock_);
        return lines_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(lock_);
        lines_.clear();
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

Journal &journal();

// Bytes of the driver's playback buffers this process has mapped now.
size_t mapped_buffer_bytes();

struct UacSetup {
    bool nodes = true;    // false: the driver's nodes are not there until install_driver()
    double speed = 1.0;   // of the board's audio clock
    std::string record;   // WAV file of what the host records, in the board root
};

class UacTask {
public:
    // `far_end`: what the host plays (a generated source); empty: silence.
    explicit UacTask(UacSetup setup = {}, const std::string &far_end = "");
    ~UacTask();

    void install_driver();
    void start();  // tskuac_init, tskuac_start
    // One host command that must succeed.
    void host(const std::string &line);
    sim::usb::HostStatus status() { return host_->status(); }

    BoardRoot root;
    std::string alsa_config;  // the sound cards', for this root
    sim::ControlNodes control;
    sim::usb::UacDriver drv;
    std::unique_ptr<sim::usb::UsbHost> host_;

private:
    bool started_ = false;
};

}  // namespace kt800test
