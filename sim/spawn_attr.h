// Attributes for the programs kt800-sim starts (kt800ctl, update scripts,
// espeak-ng). kt800-sim keeps its stop signals blocked in every thread and
// takes them on a thread of its own; a blocked mask survives exec, so a
// child would not end on SIGTERM without this.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace sim {

class SpawnAttr {
public:
    SpawnAttr()
    {
        posix_spawnattr_init(&attr_);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr_, &none);
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
    SpawnAttr(const SpawnAttr &) = delete;
    SpawnAttr &operator=(const SpawnAttr &) = delete;
    const posix_spawnattr_t *get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

}  // namespace sim
