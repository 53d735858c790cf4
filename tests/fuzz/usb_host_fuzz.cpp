// The USB host's command lines as kt800-sim's --host socket takes them: any
// bytes, split at newlines, each line one command.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "sim/board/sim_board.h"
#include "tests/fuzz/fuzz_scratch.h"
#include "sim/usb/uac_driver.h"
#include "sim/usb/usb_host.h"

namespace {

struct Board {
    sim::usb::UacDriver drv;
    sim::usb::UsbHost host{drv, {}, {}};
    Board()
    {
        // "linein" writes the board's GPIO file: keep it inside a root of
        // our own.
        static std::string dir = kt800fuzz::scratch_dir("kt800-fuzz-usb");
        sim::make_root(dir);
        sim::set_root(dir);
        drv.install();
        drv.write_udc("ff400000.usb");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Board *board = new Board;
    std::string in(reinterpret_cast<const char *>(data), size);
    size_t start = 0;
    while (start <= in.size()) {
        size_t nl = in.find('\n', start);
        if (nl == std::string::npos)
            nl = in.size();
        std::string reply = board->host.command(in.substr(start, nl - start));
        if (reply != "ok" && reply.rfind("error ", 0) != 0 && reply.rfind("{", 0) != 0)
            abort();
        start = nl + 1;
    }
    return 0;
}
