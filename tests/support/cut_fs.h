// A board folder on kt800-cutfs: what was not made durable (a file's data
// before its fsync, a folder's names before the folder's) is lost at a cut,
// as on the board's flash when the power goes.
#pragma once

#include <sys/types.h>

#include <string>

namespace kt800test {

class CutFs {
public:
    // Why the file system cannot be had here ("" when it can): no
    // kt800-cutfs built, no /dev/fuse, not root.
    static std::string unavailable();

    // Mounts it at `mountpoint` (made if missing) over a fresh medium folder
    // beside it, with the mount point's files moved onto the medium, all
    // durable. Throws std::runtime_error when the mount does not come up.
    explicit CutFs(const std::string &mountpoint);
    ~CutFs();
    CutFs(const CutFs &) = delete;
    CutFs &operator=(const CutFs &) = delete;

    // The power went: what was not durable is gone. Call with every writer
    // ended.
    void cut();
    // Everything there now counts as durable.
    void sync();

private:
    void control(const char *what);

    std::string mount_, medium_;
    pid_t pid_ = -1;
};

}  // namespace kt800test
