// The board model of a firmware update: the MTD partitions as files of fixed
// size under the board root, the flash tools that erase and write them, the
// shell's removals and the shell that runs update scripts. kt800-sim installs
// it at start; a test with a board root does the same with one call.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sim {

struct FlashPartition {
    std::string dev;  // board path
    size_t size;
};

// dev/mtd0 (1 MiB) and dev/mtd2 (4 MiB), NOR flash with 64 KiB erase blocks.
const std::vector<FlashPartition> &flash_partitions();
constexpr size_t FLASH_ERASE_BLOCK = 0x10000;

// Registers the emulated commands and programs (once per process) and lays
// out the partitions in the current board root: a missing partition file is
// created erased (all 0xFF), an existing one is kept.
//   flash_eraseall [-j] DEV     erases DEV to 0xFF (JFFS2 clean markers are
//                               not modelled)
//   flashcp IMAGE DEV           erases the blocks the image needs, writes it
//   nandwrite -p DEV IMAGE      writes the image, padded to 2 KiB pages
//   rm [-r] [-f] PATH...        removes inside the board root only
//   /bin/sh SCRIPT [ARG...]     (a program, for board_exec) runs SCRIPT with
//                               the host's /bin/sh, its working folder the
//                               board root
// Writing follows flash: bits only go from 1 to 0, so an image written over
// flash that was not erased does not read back as the image. An image larger
// than its partition is refused and nothing is written.
void install_update_board();

// Runs a script of this machine with its /bin/sh in the board root, with
// KT800_BOARD_ROOT naming the root: its absolute paths are the host's, so a
// script for the simulated board names board files relative to the root
// ("jffs2/...") or as "$KT800_BOARD_ROOT/jffs2/...". Returns its exit code.
int run_host_script(const std::string &script, const std::vector<std::string> &args);

}  // namespace sim
