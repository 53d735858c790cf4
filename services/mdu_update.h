// Firmware-update task: applies an uploaded package on a thread of its own.
#pragma once

#include <cstdint>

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

// The keys a package must be signed with, one per line (see
// libqvupk_read_keys). An update never replaces or removes this file, and
// without a key in it every package is refused.
constexpr const char *UPDATE_TRUST_KEYS = "/jffs2/kt800-trust.keys";
constexpr int UPDATE_TRUST_MAX = PKG_TRUST_MAX;

// The update journal: which package is being applied and the step under
// way, from the first change on the device to the last. Found at start-up,
// it tells of an update that was cut off (state 5).
constexpr const char *UPDATE_JOURNAL = "/jffs2/kt800-update.journal";

// The update states a host reads: 0 idle, 1 running, 3 applied (reboot
// follows), 4 failed; 5 when the device started after an update that was
// cut off (until the next update starts).
constexpr int UPDATE_STATE_INTERRUPTED = 5;

extern "C" {
// At start-up: an update journal left by a cut-off update is reported on
// the console and as state 5, and what that update staged is removed.
void update_recover();

int updatearg_start(const char *path);
int updatearg_get_state();
void update_state_notify(int state);
int update_copycb(const char *path, const char *target, int type, const char *text1,
                  const char *text2, int param);
int UpdateMtd(int type, const char *path);
}
