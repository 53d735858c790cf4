// kt800ctl --list: the KT800s this computer can reach, and how to address
// each: over USB by the gadget's identity (hidapi), serial adapters by their
// stable names, and the simulated boards (kt800-sim) of this machine.
#pragma once

#include <string>
#include <vector>

namespace kt800ctl {

// The USB identity target/usb-gadget.sh gives the device.
constexpr unsigned short KT800_USB_VENDOR = 0x1d6b;
constexpr unsigned short KT800_USB_PRODUCT = 0x0104;
constexpr const char *KT800_USB_PRODUCT_NAME = "KT800";

struct FoundUsb {
    std::string path;  // /dev/hidrawN
    std::string serial;
    int interface_number = -1;
    bool accessible = false;  // this user may open it for reading and writing
};

struct FoundSerial {
    std::string path;    // /dev/serial/by-id/...
    std::string target;  // the node it names, /dev/ttyUSB0
    bool accessible = false;
};

struct FoundSim {
    int pid = 0;
    std::string root;  // the board root
    std::string hid_socket, uart, host;
};

struct Found {
    std::vector<FoundUsb> usb;
    std::vector<FoundSerial> serial;
    std::vector<FoundSim> sims;
};

// `by_id` and `proc` are where to look (the system's folders, or a test's).
Found find_devices(const std::string &by_id = "/dev/serial/by-id", const std::string &proc = "/proc");

// Prints what was found; 0, or 3 when nothing was.
int list_devices(bool json);

}  // namespace kt800ctl
