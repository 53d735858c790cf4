/*
 * Looks for boards in three places: the USB HID devices hidapi enumerates, a folder of serial
 * links, and the process folders under /proc. find_devices gathers the results into one Found
 * value, and list_devices turns that value into either one JSON document or text with the command
 * lines that reach each board. A folder that cannot be opened yields no entries, so a failed
 * search looks like an empty one, and only list_devices makes an exit code of it. No link to a
 * board is opened here: the accessible flags come from file permissions alone.
 */
#include "tools/kt800ctl/discovery.h"

#include <hidapi/hidapi.h>
#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/kt800ctl/format.h"
#include "tools/kt800ctl/protocol.h"

namespace kt800ctl {

namespace {

namespace fs = std::filesystem;

// Converts hidapi's wide strings to the encoding of the current C locale, one character at a time,
// with '?' for what the locale cannot express. A null pointer gives an empty text, so a missing
// product string simply fails the name comparison and a missing serial number is left out of the
// listing.
std::string narrow(const wchar_t *w)
{
    if (w == nullptr)
        return "";
    std::mbstate_t st{};
    std::string out;
    char buf[8];
    for (; *w; ++w) {
        size_t n = wcrtomb(buf, *w, &st);
        if (n == static_cast<size_t>(-1))
            out += '?';
        else
            out.append(buf, n);
    }
    return out;
}

bool rw_access(const std::string &path) { return access(path.c_str(), R_OK | W_OK) == 0; }

// stat follows symbolic links, so a link to a socket passes too; a path stat cannot reach counts
// as no socket.
bool is_socket(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The value of `--name VALUE` or `--name=VALUE` among kt800-sim's options
// (before "--").
std::string option_of(const std::vector<std::string> &args, const std::string &name)
{
    // Starts at 1 to pass over the program name, and the first match wins. For the name "--uart",
    // the argument "--uart=/tmp/tty" matches at position 0 and substr(7) leaves "/tmp/tty". A bare
    // name in last place has no value and ends in the empty result.
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--")
            break;
        if (args[i] == name && i + 1 < args.size())
            return args[i + 1];
        if (args[i].rfind(name + "=", 0) == 0)
            return args[i].substr(name.size() + 1);
    }
    return "";
}

// Recognises simulators by their process name and rebuilds what each one offers from its command
// line. Processes may end during the walk: an unreadable comm skips the process, while an
// unreadable cmdline or cwd leaves the fields taken from it empty, which list_devices reads as
// nothing to offer.
std::vector<FoundSim> find_sims(const std::string &proc)
{
    std::vector<FoundSim> out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(proc, ec)) {
        const std::string pid = e.path().filename().string();
        // Only all-digit names are processes; the test also keeps names such as "self" away from
        // stoi below, which would throw on them.
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit))
            continue;
        std::ifstream comm(e.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name != "kt800-sim")
            continue;
        std::ifstream cmd(e.path() / "cmdline", std::ios::binary);
        std::vector<std::string> args;
        // cmdline ends each argument with a NUL byte, so splitting there keeps an argument with
        // spaces whole.
        for (std::string a; std::getline(cmd, a, '\0');)
            args.push_back(a);
        FoundSim s;
        s.pid = std::stoi(pid);
        // kt800-sim makes its paths absolute before it starts; its working
        // folder is the board's app/ folder.
        s.hid_socket = option_of(args, "--hid");
        s.uart = option_of(args, "--uart");
        s.host = option_of(args, "--host");
        std::string cwd = fs::read_symlink(e.path() / "cwd", ec).string();
        const std::string gone = " (deleted)";
        // Linux adds this suffix to the cwd link once the folder is gone. It has to come off
        // before the "app" test: "/b/app (deleted)" becomes "/b/app", and the root is then shown
        // as "/b (removed)".
        const bool removed = cwd.size() > gone.size() && cwd.compare(cwd.size() - gone.size(), gone.size(), gone) == 0;
        if (removed)
            cwd.resize(cwd.size() - gone.size());
        // ec still holds the outcome of read_symlink here, so this test must stay ahead of the
        // exists() call below, which reuses ec.
        if (!ec)
            s.root = (fs::path(cwd).filename() == "app" ? fs::path(cwd).parent_path().string() : cwd) +
                     (removed ? " (removed)" : "");
        // An option on the command line does not prove that its path is there now. A stale path is
        // cleared so that the listing offers no command for it.
        if (!s.hid_socket.empty() && !is_socket(s.hid_socket))
            s.hid_socket.clear();
        if (!s.uart.empty() && !fs::exists(s.uart, ec))
            s.uart.clear();
        out.push_back(s);
    }
    std::sort(out.begin(), out.end(), [](const FoundSim &a, const FoundSim &b) { return a.pid < b.pid; });
    return out;
}

}  // namespace

// The three searches are independent: when hidapi does not start, usb stays empty and the serial
// adapters and simulators are still looked for.
Found find_devices(const std::string &by_id, const std::string &proc)
{
    Found f;
    if (hid_init() == 0) {
        hid_device_info *all = hid_enumerate(KT800_USB_VENDOR, KT800_USB_PRODUCT);
        for (hid_device_info *d = all; d != nullptr; d = d->next) {
            // The IDs are the Linux Foundation's for any multifunction
            // gadget: the product string tells a KT800.
            if (narrow(d->product_string) != KT800_USB_PRODUCT_NAME)
                continue;
            // The path and serial number are copied into strings here because hid_free_enumeration
            // below releases the whole list.
            f.usb.push_back({d->path, narrow(d->serial_number), d->interface_number, rw_access(d->path)});
        }
        hid_free_enumeration(all);
        hid_exit();
    }
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(by_id, ec)) {
        FoundSerial s;
        s.path = e.path().string();
        // The entries are symbolic links, and canonical follows them to the node. A dangling link
        // gives an empty target but is still listed under its own path.
        s.target = fs::canonical(e.path(), ec).string();
        s.accessible = rw_access(s.path);
        f.serial.push_back(s);
    }
    std::sort(f.serial.begin(), f.serial.end(), [](const FoundSerial &a, const FoundSerial &b) { return a.path < b.path; });
    f.sims = find_sims(proc);
    return f;
}

int list_devices(bool json)
{
    Found f = find_devices();
    const bool none = f.usb.empty() && f.serial.empty() && f.sims.empty();
    if (json) {
        json_t *usb = json_array(), *serial = json_array(), *sims = json_array();
        for (const auto &u : f.usb)
            json_array_append_new(usb, json_pack("{ss ss si sb}", "hidraw", u.path.c_str(), "serial_number",
                                                 u.serial.c_str(), "interface", u.interface_number, "accessible",
                                                 u.accessible));
        for (const auto &s : f.serial)
            json_array_append_new(serial, json_pack("{ss ss sb}", "serial", s.path.c_str(), "node",
                                                    s.target.c_str(), "accessible", s.accessible));
        for (const auto &s : f.sims)
            json_array_append_new(sims, json_pack("{si ss ss ss ss}", "pid", s.pid, "root", s.root.c_str(),
                                                  "hid_socket", s.hid_socket.c_str(), "serial", s.uart.c_str(),
                                                  "host", s.host.c_str()));
        // The "o" format hands the reference to each array over to the new object, so the single
        // json_decref below frees the arrays too; they must not be released separately.
        json_t *j = json_pack("{so so so}", "usb", usb, "serial", serial, "simulated", sims);
        printf("%s\n", dump_json(j).c_str());
        json_decref(j);
        return none ? EXIT_LINK : EXIT_OK;
    }
    char ids[64];
    snprintf(ids, sizeof ids, "%04x:%04x \"%s\"", KT800_USB_VENDOR, KT800_USB_PRODUCT, KT800_USB_PRODUCT_NAME);
    if (!f.usb.empty()) {
        printf("KT800 over USB (HID, %s):\n", ids);
        for (const auto &u : f.usb) {
            // The strings built inside the arguments are temporaries that live until printf
            // returns, so their c_str() pointers stay valid for the call. The serial number is the
            // device's own text, hence printable().
            printf("  %s%s%s\n    kt800ctl --hidraw %s COMMAND\n", u.path.c_str(),
                   u.serial.empty() ? "" : (", serial number " + printable(u.serial)).c_str(),
                   u.accessible ? "" : " (no access for this user: see \"A real device\" in the README for the udev rule)",
                   u.path.c_str());
        }
    }
    if (!f.serial.empty()) {
        printf("serial adapters (a KT800's serial line answers `version` at 9600 baud):\n");
        for (const auto &s : f.serial)
            printf("  %s (%s)%s\n    kt800ctl --serial %s version\n", s.path.c_str(), s.target.c_str(),
                   s.accessible ? "" : " (no access for this user)", s.path.c_str());
    }
    if (!f.sims.empty()) {
        printf("simulated boards (kt800-sim):\n");
        for (const auto &s : f.sims) {
            printf("  pid %d, board root %s\n", s.pid, s.root.empty() ? "(not readable)" : s.root.c_str());
            if (!s.hid_socket.empty())
                printf("    kt800ctl --hid-socket %s COMMAND\n", s.hid_socket.c_str());
            if (!s.uart.empty())
                printf("    kt800ctl --serial %s COMMAND\n", s.uart.c_str());
            if (!s.uart.empty() && !s.root.empty())
                printf("    kt800ctl --serial %s live --board-root %s\n", s.uart.c_str(), s.root.c_str());
            if (s.hid_socket.empty() && s.uart.empty())
                printf("    started without --hid or --uart: no link to it\n");
        }
    }
    if (none)
        printf("no KT800 found: no HID device %s, nothing in /dev/serial/by-id, no kt800-sim running\n", ids);
    return none ? EXIT_LINK : EXIT_OK;
}

}  // namespace kt800ctl
