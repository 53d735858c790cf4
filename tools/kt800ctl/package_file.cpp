/*
 * Opens a package once and hands it out in order through one stdio stream. The constructor settles
 * the size first: a regular file is used directly, anything else is copied to a temporary file and
 * counted. Each read() then continues where the last one stopped.
 */
#include "tools/kt800ctl/package_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace kt800ctl {

namespace {

// The largest value size_ can hold; anything above it would be cut short by the casts to uint32_t.
constexpr uint64_t MAX_SIZE = 0xFFFFFFFFu;

}  // namespace

PackageFile::PackageFile(const std::string &path) : path_(path)
{
    std::unique_ptr<FILE, int (*)(FILE *)> in(fopen(path.c_str(), "rb"), fclose);
    if (!in)
        throw Error(EXIT_USAGE, "cannot read " + path + ": " + strerror(errno));
    struct stat st {};
    if (fstat(fileno(in.get()), &st) == 0 && S_ISREG(st.st_mode)) {
        if (static_cast<uint64_t>(st.st_size) > MAX_SIZE)
            throw Error(EXIT_USAGE, path + " is too large");
        size_ = static_cast<uint32_t>(st.st_size);
        f_ = std::move(in);
        return;
    }
    f_.reset(tmpfile());
    if (!f_)
        throw Error(EXIT_USAGE, std::string("cannot make a temporary file: ") + strerror(errno));
    uint64_t total = 0;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in.get())) > 0) {
        total += n;
        if (total > MAX_SIZE)
            throw Error(EXIT_USAGE, path + " is too large");
        if (fwrite(buf, 1, n, f_.get()) != n)
            throw Error(EXIT_USAGE, "cannot keep a copy of " + path + ": " + strerror(errno));
    }
    if (ferror(in.get()))
        throw Error(EXIT_USAGE, "cannot read " + path + ": " + strerror(errno));
    // Flushing makes the whole copy visible to whoever opens readable_path(), and the seek puts
    // the first read() at byte 0.
    if (fflush(f_.get()) != 0 || fseek(f_.get(), 0, SEEK_SET) != 0)
        throw Error(EXIT_USAGE, "cannot keep a copy of " + path + ": " + strerror(errno));
    size_ = static_cast<uint32_t>(total);
}

// Works for the nameless copy too, but only while this object keeps the descriptor open.
std::string PackageFile::readable_path() const { return "/proc/self/fd/" + std::to_string(fileno(f_.get())); }

void PackageFile::read(Bytes &chunk, size_t n)
{
    chunk.resize(n);
    if (n != 0 && fread(chunk.data(), 1, n, f_.get()) != n)
        throw Error(EXIT_USAGE, "cannot read " + path_ + ": " +
                                    (ferror(f_.get()) ? strerror(errno) : "it became shorter while it was sent"));
}

}  // namespace kt800ctl
