// The command frame reader and its handlers, fed through both transports:
// HID reports through the gadget's socket pair, serial bytes through the
// serial module on a byte stream.
//
// Input: records of [selector][length][bytes]; an odd selector writes the
// bytes to the serial line, an even one sends them as one HID message. The
// dock's readers run after each record, as the dock thread would.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "state/appstate.h"
#include "state/env.h"
#include "control/communicate.h"
#include "control/uart.h"
#include "control/usb_hid.h"
#include "sim/board/sim_board.h"
#include "tests/fuzz/fuzz_scratch.h"
#include "sim/control/control_nodes.h"

namespace {

// The serial port as a plain byte stream: the same bytes as a pty, without
// a kernel worker between writer and reader, so that a run repeats exactly.
class StreamSerial : public sim::Node {
public:
    int open(int) override
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return -1;
        host = sv[1];
        fcntl(host, F_SETFL, O_NONBLOCK);
        return sv[0];
    }
    int ioctl(int fd, unsigned long request, void *arg) override
    {
        if (request == TCGETS || request == TCSETS || request == TCFLSH)
            return 0;
        return ::ioctl(fd, request, arg);
    }
    int host = -1;
};

std::shared_ptr<sim::HidGadget> s_hid;
std::shared_ptr<StreamSerial> s_serial;
int s_hid_host = -1;

void drain(int fd)
{
    char buf[256];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

int pending(int fd)
{
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    signal(SIGPIPE, SIG_IGN);
    static std::string s_dir = kt800fuzz::scratch_dir("kt800-fuzz");
    sim::make_root(s_dir);
    sim::set_root(s_dir);
    s_hid = std::make_shared<sim::HidGadget>();
    s_serial = std::make_shared<StreamSerial>();
    sim::add_node("/dev/hidg0", s_hid);
    sim::add_node("/dev/ttyS1", s_serial);
    env_load("/jffs2/ConfAudio.json");
    comcate_init();
    uart_init();
    if (usbhid_init() < 0 || uart_get_fd(0) < 0)
        abort();
    s_hid_host = s_hid->host_fd();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    while (size >= 2) {
        const bool serial = data[0] & 1;
        size_t n = data[1] < size - 2 ? data[1] : size - 2;
        data += 2;
        size -= 2;
        if (serial) {
            (void)!write(s_serial->host, data, n);
            int fd = uart_get_fd(0);
            // Each read takes what makes up one frame at most; go on until
            // the line is empty.
            for (int guard = 0; guard < 512 && pending(fd) > 0; ++guard)
                comcate_uart_read();
            comcate_uart_read();
        } else if (n > 0) {
            send(s_hid_host, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
            comcate_usbhid_read();
        } else {
            comcate_usbhid_read();  // nothing there to read
        }
        data += n;
        size -= n;
        drain(s_hid_host);
        drain(s_serial->host);
    }
    // An upload this input completed started an update: it ends with the
    // input, so that the next one (or the end of the run) finds none.
    while (appstate_get_updating() != 0)
        usleep(1000);
    return 0;
}
