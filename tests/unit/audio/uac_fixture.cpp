#include "tests/unit/audio/uac_fixture.h"

#include <fcntl.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "state/appstate.h"
#include "control/tsk_dock.h"
#include "sim/audio/sim_audio.h"
#include "sim/usb/usb_audio.h"

// The task's hand-over of the HID descriptor, seen on its way to the dock
// (the test program is linked with --wrap for it).
extern "C" int __real_tskdock_set_usbhid(int fd);
extern "C" int __wrap_tskdock_set_usbhid(int fd)
{
    // A negative fd passes as open, so -1 is logged as "dock -1"; F_GETFD just probes and leaves
    // the descriptor as it was.
    bool open = fd < 0 || fcntl(fd, F_GETFD) != -1;
    kt800test::journal().add(std::string(open ? "dock " : "dock bad ") + std::to_string(fd));
    return __real_tskdock_set_usbhid(fd);
}

namespace kt800test {

Journal &journal()
{
    static Journal j;
    return j;
}

size_t mapped_buffer_bytes()
{
    std::ifstream maps("/proc/self/maps");
    size_t total = 0;
    for (std::string line; std::getline(maps, line);) {
        if (line.find("kt800-uac-playback") == std::string::npos)
            continue;
        unsigned long lo = 0, hi = 0;
        // A line starts with a hex range: 1000-5000 adds 0x4000, or 16384 bytes.
        if (sscanf(line.c_str(), "%lx-%lx", &lo, &hi) == 2)
            total += hi - lo;
    }
    return total;
}

UacTask::UacTask(UacSetup setup, const std::string &far_end) : alsa_config(sim::audio::install_alsa_config(root.dir()))
{
    sim::audio::set_speed(setup.speed);
    env_load("/jffs2/ConfAudio.json");
    env_set_modify(0);
    // A case that builds more than one task starts each disconnected.
    appstate_set_uacstate(0);
    drv.on_udc([](bool bound) { journal().add(bound ? "bind" : "unbind"); });
    if (setup.nodes)
        install_driver();
    sim::usb::HostOptions options;
    if (!setup.record.empty())
        options.record = root.path(setup.record);
    options.far_end = far_end;
    host_ = std::make_unique<sim::usb::UsbHost>(drv, options, sim::usb::gadget_card_audio());
}

UacTask::~UacTask()
{
    if (started_) {
        tskuac_stop();
        tskuac_free();
    }
}

void UacTask::install_driver() { drv.install(); }

void UacTask::start()
{
    ASSERT_EQ(tskuac_init(), 0);
    ASSERT_EQ(tskuac_start(), 0);
    // ASSERT_EQ returns on failure, so a failed init or start leaves this false and the destructor
    // skips the stop.
    started_ = true;
}

void UacTask::host(const std::string &line) { ASSERT_EQ(host_->command(line), "ok") << line; }

}  // namespace kt800test
