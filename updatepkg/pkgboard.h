// What a package may do to a board: the flash partitions its images go to
// and their sizes, the folders its files may be installed in, and the files
// no package may touch. The device checks every item against it in the
// verification pass, before anything changes; kt800pkg runs the same check,
// so a package it accepts is one the device accepts.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

constexpr int PKG_BOARD_MAX = 8;
constexpr int PKG_BOARD_PATH_LEN = 128;

// A device reads no more keys than this from its trust file.
constexpr int PKG_TRUST_MAX = 16;

// Result of the library for an item that does not fit the board.
constexpr int PKG_ERR_BOARD = -12;

// Staged item files sit next to their targets under this name prefix until
// the whole package has been staged; a start-up after a cut removes them.
constexpr const char *PKG_STAGE_PREFIX = ".kt800-stage.";

struct PkgBoardPart {
    int32_t type;                  // flash-image item type
    char dev[PKG_BOARD_PATH_LEN];  // empty: the type's images are not written
    int64_t size;                  // bytes
};

struct PkgBoard {
    PkgBoardPart parts[PKG_BOARD_MAX];
    int part_count;
    char writable[PKG_BOARD_MAX][PKG_BOARD_PATH_LEN];
    int writable_count;
    // Trust keys, the update journal, the uploaded package.
    char reserved[PKG_BOARD_MAX][PKG_BOARD_PATH_LEN];
    int reserved_count;
};

// This board: mtd0 (1 MiB) for type 3, mtd2 (4 MiB) for type 1, type 2
// not written; files in /jffs2 only. A constant record that lives as long as
// the process; C++ linkage, as C cannot return a reference.
const PkgBoard &pkgboard_default();

// How the check sees the board's files: lstat of a board path, 0 or -1 with
// errno as lstat. Without one only the names are checked.
struct PkgBoardProbe {
    void *user;
    int (*lstat)(void *user, const char *path, struct stat *st);
};

// 0 when the item fits the board; else PKG_ERR_BOARD and, in `why`, a few
// words that follow "item N " in a message ("targets /x, outside ...").
extern "C" {
[[nodiscard]] int pkgboard_check(const PkgBoard *board, int32_t type, const char *target,
                                 int64_t size, const PkgBoardProbe *probe, char *why,
                                 size_t why_len);
}
