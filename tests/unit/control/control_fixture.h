// The control channel stood up in the test process: the simulated HID and
// serial nodes, the transports opened on them, the dock thread running, and
// a host on each channel.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "state/env.h"
#include "control/communicate.h"
#include "control/tsk_dock.h"
#include "control/uart.h"
#include "control/usb_hid.h"
#include "sim/control/control_nodes.h"
#include "tests/support/board_root.h"
#include "tests/support/control_host.h"

namespace kt800test {

enum class Channel { Hid, Serial };

inline std::string channel_label(Channel ch) { return ch == Channel::Hid ? "Hid" : "Serial"; }

inline std::string channel_name(const ::testing::TestParamInfo<Channel> &info)
{
    return channel_label(info.param);
}

inline void PrintTo(Channel ch, std::ostream *os) { *os << channel_label(ch); }

inline sim::SerialLine::Options unpaced()
{
    sim::SerialLine::Options o;
    o.us_per_byte = 0;
    return o;
}

class ControlChannel {
public:
    explicit ControlChannel(sim::SerialLine::Options serial = unpaced(), bool start_dock = true)
        : nodes_(serial)
    {
        // A host that hangs up must not end the test process.
        signal(SIGPIPE, SIG_IGN);
        env_load("/jffs2/ConfAudio.json");
        env_set_modify(0);
        comcate_init();
        uart_init();
        usbhid_init();
        tskdock_set_usbhid(usbhid_get_fd());
        hid_ = std::make_unique<HidHost>(nodes_.hid().host_fd());
        serial_ = std::make_unique<SerialHost>(nodes_.serial().host_tty());
        if (start_dock) {
            tskdock_init();
            tskdock_start();
        }
    }
    ~ControlChannel()
    {
        tskdock_stop();
        tskdock_free();
        tskdock_set_usbhid(-1);
        usbhid_free();
        uart_free();
        comcate_free();
    }

    const BoardRoot &root() const { return root_; }
    sim::ControlNodes &nodes() { return nodes_; }
    HidHost &hid() { return *hid_; }
    SerialHost &serial() { return *serial_; }

    void send(Channel ch, const Bytes &f)
    {
        if (ch == Channel::Hid)
            hid_->send(f);
        else
            serial_->send(f);
    }
    // The reply to a query, empty on time-out.
    Bytes query(Channel ch, const Bytes &f)
    {
        send(ch, f);
        return ch == Channel::Hid ? hid_->reply() : serial_->reply();
    }
    // Everything sent before has been handled once a later query is answered
    // (one thread handles the frames of a channel in order). Returns what
    // came back before that answer, which must be nothing.
    Bytes sync(Channel ch)
    {
        send(ch, frame(0x81));
        Bytes before;
        for (;;) {
            Bytes r = ch == Channel::Hid ? hid_->reply() : serial_->reply();
            if (r.empty())
                ADD_FAILURE() << "no answer to the version query";
            if (r.empty() || (r.size() == 24 && r[1] == 0x81))
                return before;
            before.insert(before.end(), r.begin(), r.end());
        }
    }

private:
    BoardRoot root_;
    sim::ControlNodes nodes_;
    std::unique_ptr<HidHost> hid_;
    std::unique_ptr<SerialHost> serial_;
};

}  // namespace kt800test
