// Firmware-update task: applies an uploaded package on a thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "board/board_files.h"
#include "updatepkg/pkgboard.h"

struct MduPartition {
    const char *dev;
    uint32_t enabled;
    uint32_t reserved[2];
};

struct MduUpdateArg {
    const char *model;
    uint32_t flash_kind;
    uint32_t flash_size;
    uint32_t erase_size;
    MduPartition parts[3];
};

extern "C" const MduUpdateArg mdu_update_arg;

// The trust keys (UPDATE_TRUST_KEYS) and the update journal
// (UPDATE_JOURNAL, found at start-up it gives state 5) are board files:
// board/board_files.h.
constexpr int UPDATE_TRUST_MAX = PKG_TRUST_MAX;

// The update states a host reads: 0 idle, 1 running, 3 applied (reboot
// follows), 4 failed; 5 when the device started after an update that was
// cut off (until the next update starts).
constexpr int UPDATE_STATE_INTERRUPTED = 5;

// The longest refusal reason kept, with its terminating zero.
constexpr int UPDATE_REASON_LEN = 256;

extern "C" {
// At start-up: an update journal left by a cut-off update is reported on
// the console and as state 5; the files of an install it had begun go back
// as they were before it (all of them), and what it staged is removed. A
// journal that says the update was done only has its leftovers removed.
// Without a journal, files of the update's own that a cut left are removed.
// Main thread, before the tasks start.
void update_recover();

// Starts applying the package at `path` on a detached thread of its own;
// `path` must stay valid until the update ends (the command layer passes a
// constant). The state store's update flag is up meanwhile; on success the
// thread waits 3 s in state 3, then requests the reboot. -1 when an update
// runs already or the thread cannot be created, else 0. Command thread.
int updatearg_start(const char *path);
// The update state (see above); any thread. A reader that sees 3 or 4 sees
// every file the update wrote or removed.
int updatearg_get_state();
// Why the last update failed, while the state is 4: its reason as the
// console said it (without "update: " and ", refused"), at most
// UPDATE_REASON_LEN - 1 bytes, into `text` (always terminated), and its
// failure code (a package library result, or the task's own). Outside state
// 4: 0 and an empty text. Dock thread.
int updatearg_get_refusal(char *text, size_t len);
// Prints the state on the console and publishes it. Update thread.
void update_state_notify(int state);
// Applies one item, once the whole package is staged: types 1 to 3 go to
// their flash partition (UpdateMtd), 10 runs the file as a shell script,
// 11 removes the settings file; any other type does nothing. The result of
// the shell for 11 (a wait status), else 0. Update thread; the strings are
// the caller's, read only during the call.
int update_copycb(const char *path, const char *target, int type, const char *text1,
                  const char *text2, int param);
// Erases the partition of image type 3 (entry 0), 1 or 2 and writes the image
// file at `path` to it, as mdu_update_arg says, then removes the file; the
// commands' results are not looked at. -1 for another type, else 0: also for
// a disabled entry (the file is removed unwritten) and for an entry without
// a device (nothing is done).
int UpdateMtd(int type, const char *path);
}
