// kt800-sim's update part: the flash partitions, flash tools, removals and
// script shell of the board model, a trust key for signed packages, and
// stand-ins for the installed application that an update replaces.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "board/board_files.h"
#include "sim/board/sim_board.h"
#include "sim/sim_parts.h"
#include "sim/update/sim_update.h"

namespace {

// The development key's public half, from the source tree. Its secret half
// signs the packages of the tests and of development.
std::string s_trust_file = KT800_DEV_TRUST_KEYS;

void options(CLI::App &app)
{
    app.add_option("--trust-keys", s_trust_file,
                   "trust-key file provisioned as " + std::string(UPDATE_TRUST_KEYS) +
                       " when the board has none (default: the development key; none: no key)");
}

// A gzip-compressed tar file holding one file, made here rather than by a
// program of the host: deflate's stored blocks need no compressor.
std::string tar_gz(const std::string &name, const std::string &content)
{
    std::string tar(512, '\0');
    auto field = [&](size_t at, const std::string &text) { tar.replace(at, text.size(), text); };
    char num[16];
    field(0, name);
    field(100, "0000644");
    field(108, "0000000");
    field(116, "0000000");
    snprintf(num, sizeof num, "%011o", static_cast<unsigned>(content.size()));
    field(124, num);
    field(136, "00000000000");
    tar[156] = '0';
    field(257, std::string("ustar\0", 6));
    field(263, "00");
    // The checksum counts its own field as spaces.
    tar.replace(148, 8, 8, ' ');
    unsigned sum = 0;
    for (unsigned char c : tar)
        sum += c;
    snprintf(num, sizeof num, "%06o", sum);
    tar.replace(148, 7, std::string(num, 6) + '\0');
    tar += content;
    tar.append((512 - content.size() % 512) % 512 + 1024, '\0');

    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : tar) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc = ~crc;
    auto le32 = [](uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 24)};
    };
    std::string gz = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    for (size_t at = 0; at < tar.size(); at += 0xFFFF) {
        const size_t n = std::min<size_t>(0xFFFF, tar.size() - at);
        gz += static_cast<char>(at + n == tar.size() ? 1 : 0);
        gz += le32(static_cast<uint32_t>(n | (~n & 0xFFFFu) << 16));
        gz.append(tar, at, n);
    }
    return gz + le32(crc) + le32(static_cast<uint32_t>(tar.size()));
}

// What a board has from the factory is on its flash: a power cut right
// after the first boot keeps it.
bool provide(const std::string &board_path, const std::string &content)
{
    const std::string file = sim::map_path(board_path);
    if (access(file.c_str(), F_OK) == 0)
        return true;
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
              fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    const std::string folder = file.substr(0, file.rfind('/'));
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ok = fsync(dir) == 0 && ok;
        close(dir);
    }
    return ok;
}

// A board's /tmp is a RAM file system: nothing in it survives a reboot or a
// power cut, and a start of kt800-sim is a boot of the board. With
// --board-up it is not: the board has been running and its start script
// starts the application (again), as the board's boot tests have it.
bool s_board_up = false;

void empty_tmp()
{
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(sim::map_path(BOARD_RAM_DIR), ec))
        std::filesystem::remove_all(e.path(), ec);
}

void boot_options(CLI::App &app)
{
    app.add_flag("--board-up", s_board_up,
                 "the board is already up: keep its /tmp and its power-on time (an application restart)");
}

// First of all parts, before anything reads the board's power-on time.
int boot()
{
    if (!s_board_up)
        empty_tmp();
    return 0;
}

int start()
{
    sim::install_update_board();
    // A board seen for the first time gets the stand-ins; on one that has
    // been through an update, a missing archive or start script is what
    // the update left, and the board shows it as it is.
    const bool fresh = access(sim::map_path(UPDATE_TRUST_KEYS).c_str(), F_OK) != 0 &&
                       access(sim::map_path(UPDATE_JOURNAL).c_str(), F_OK) != 0;
    if (s_trust_file != "none") {
        std::ifstream in(s_trust_file, std::ios::binary);
        std::ostringstream keys;
        keys << in.rdbuf();
        if (!in || !provide(UPDATE_TRUST_KEYS, keys.str())) {
            fprintf(stderr, "kt800-sim: cannot provision trust keys from %s\n", s_trust_file.c_str());
            return 1;
        }
    }
    if (fresh) {
        // An archive that unpacks, as an installed one does: the boot's
        // recovery takes it for the last good application and says nothing.
        provide(BOARD_APP_ARCHIVE,
                tar_gz("STAND-IN", "stand-in for the installed application: on the simulated board, "
                                   "kt800-sim runs the application itself\n"));
        provide(BOARD_APP_LAUNCHER, "#!/bin/sh\n# stand-in for the installed start script\n");
    }
    // What the boot script does before the application starts; the copy of
    // the last good application is taken here too, as there is no later
    // point of the boot in the simulation.
    sim::run_host_script(KT800_APP_RECOVERY, {"restore"});
    sim::run_host_script(KT800_APP_RECOVERY, {"keep"});
    return 0;
}

const sim::PartRegistrar s_part{{"update", 50, options, start, nullptr}};
const sim::PartRegistrar s_boot{{"boot", 0, boot_options, boot, nullptr}};

}  // namespace
