// A package file as kt800ctl uploads it: read chunk by chunk, so that a
// package of any size takes the memory of one chunk.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "tools/kt800ctl/protocol.h"

namespace kt800ctl {

class PackageFile {
public:
    // Throws Error(EXIT_USAGE) when the file cannot be read or is larger
    // than the upload's 32-bit size. What has no size up front (a pipe) is
    // first copied to an unnamed temporary file.
    explicit PackageFile(const std::string &path);

    uint32_t size() const { return size_; }
    // A path that opens the very file being sent (also a pipe's copy).
    std::string readable_path() const;
    // The next `n` bytes into `chunk` (resized to n); throws Error(EXIT_USAGE)
    // when they cannot be read, as when the file shrank meanwhile.
    void read(Bytes &chunk, size_t n);

private:
    std::string path_;
    std::unique_ptr<FILE, int (*)(FILE *)> f_{nullptr, fclose};
    uint32_t size_ = 0;
};

}  // namespace kt800ctl
