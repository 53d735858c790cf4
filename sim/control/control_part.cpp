// The control channel's part of kt800-sim: the HID gadget's host socket and
// the serial line's host terminal.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "sim/audio/sim_audio.h"
#include "sim/board/sim_board.h"
#include "sim/control/control_nodes.h"
#include "sim/sim_parts.h"

namespace {

std::string s_hid_path;
std::string s_uart_path;
std::unique_ptr<sim::ControlNodes> s_nodes;

void options(CLI::App &cli)
{
    cli.add_option("--hid", s_hid_path,
                   "host side of the HID gadget: a Unix SOCK_SEQPACKET socket made at PATH, one "
                   "message per 64-byte report");
    cli.add_option("--uart", s_uart_path,
                   "host end of the serial line: a link made at PATH to a pty, 9600 baud on the "
                   "board's clock (--speed)");
}

int start()
{
    try {
        // The line is part of the board: its pace is the board's clock (the
        // audio part, which starts first, has set it).
        sim::SerialLine::Options line;
        line.board_clock = [] { return sim::audio::board_ns(); };
        s_nodes = std::make_unique<sim::ControlNodes>(line);
        s_nodes->serial().set_speed(sim::audio::speed());
        if (!s_hid_path.empty())
            s_nodes->hid().serve(s_hid_path);
        if (!s_uart_path.empty())
            s_nodes->serial().link(s_uart_path);
    } catch (const std::exception &e) {
        fprintf(stderr, "kt800-sim: %s\n", e.what());
        s_nodes.reset();
        return 1;
    }
    fprintf(stderr, "kt800-sim: serial line host end %s\n", s_nodes->serial().host_tty().c_str());
    return 0;
}

// What the serial line carried to the host end, in the board log: bytes a
// client read or has waiting, bytes lost to a client that left them unread
// past the buffer, and bytes sent while nobody had the line open.
void stop()
{
    if (s_nodes) {
        sim::SerialLine::Stats st = s_nodes->serial().stats();
        sim::log("serial: to the host " + std::to_string(st.delivered) + " bytes delivered, " +
                 std::to_string(st.overrun) + " lost to a full buffer, " + std::to_string(st.unheard) +
                 " sent with nobody on the line");
    }
    s_nodes.reset();
}

// The socket and the link go with the process; the nodes' threads do not
// matter any more.
void halt()
{
    for (const std::string *path : {&s_hid_path, &s_uart_path})
        if (!path->empty())
            unlink(path->c_str());
}

sim::PartRegistrar s_part{{"control", 30, options, start, stop, halt}};

}  // namespace
