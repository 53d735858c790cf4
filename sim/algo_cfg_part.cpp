// The algorithm library's configuration file, next to the application the
// way the board's installation puts it: copied from beside kt800-sim into
// the board root's app/ folder, unless the root already has one.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "sim/sim_board.h"
#include "sim/sim_parts.h"

namespace {

namespace fs = std::filesystem;

constexpr const char *ALGO_CFG_FILE = "rk3308_4_line_mic_array_kt800.cfg";

int start()
{
    fs::path dst = fs::path(sim::root()) / "app" / ALGO_CFG_FILE;
    std::error_code ec;
    if (fs::exists(dst, ec))
        return 0;
    fs::path src = fs::read_symlink("/proc/self/exe", ec).parent_path() / ALGO_CFG_FILE;
    if (ec || !fs::copy_file(src, dst, ec)) {
        // The application still runs; the library finds no configuration.
        fprintf(stderr, "kt800-sim: no %s to copy from %s\n", ALGO_CFG_FILE,
                src.parent_path().c_str());
        return 0;
    }
    sim::log(std::string("copied ") + ALGO_CFG_FILE + " into app/");
    return 0;
}

// Before the sound cards and the room, which read the array geometry from it.
sim::PartRegistrar reg{{"algo-cfg", 1, nullptr, start, nullptr}};

}  // namespace
