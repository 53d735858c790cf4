/*
 * Decides whether one package item may be installed on a board, working from a table of
 * partitions, writable folders and reserved files. The check runs from cheap to costly: item type
 * and image size first, then the target's spelling and place, and last, only when a probe is
 * given, what is really on the file system. The later steps rely on the earlier ones, since
 * comparing names means something only once the path is known to be plain. The first rule broken
 * ends the check with a reason for the message.
 */
#include "updatepkg/pkgboard.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "board/board_files.h"

namespace {

void copy(char *dst, const char *src) { snprintf(dst, PKG_BOARD_PATH_LEN, "%s", src); }

PkgBoard make_default()
{
    // Value-initialisation zeroes the counts, which the lines below use as the next free index.
    PkgBoard b{};
    b.parts[b.part_count++] = {3, "/dev/mtd0", 0x100000};
    b.parts[b.part_count++] = {1, "/dev/mtd2", 0x400000};
    b.parts[b.part_count++] = {2, "", 0};
    copy(b.writable[b.writable_count++], BOARD_FLASH_DIR);
    copy(b.reserved[b.reserved_count++], UPDATE_TRUST_KEYS);
    copy(b.reserved[b.reserved_count++], UPDATE_JOURNAL);
    copy(b.reserved[b.reserved_count++], BOARD_UPLOAD_FILE);
    return b;
}

// Returns the error code so that a caller can set the reason and leave in one statement. A null or
// zero-length `why` drops only the text.
__attribute__((format(printf, 3, 4))) int refuse(char *why, size_t len, const char *fmt, ...)
{
    if (why != nullptr && len > 0) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(why, len, fmt, ap);
        va_end(ap);
    }
    return PKG_ERR_BOARD;
}

// "/a/b/c": absolute, no empty, "." or ".." component, no trailing slash;
// every other spelling of a path may name another file than it seems to.
bool plain_path(const char *p)
{
    if (p[0] != '/')
        return false;
    // Each round starts on a '/' and ends on the next one or the terminator. In "/a/" the second
    // round finds an empty component, which refuses the trailing slash; "/" alone fails likewise.
    for (const char *c = p; *c != '\0';) {
        ++c;  // past the '/'
        const char *end = strchr(c, '/');
        const size_t n = end != nullptr ? static_cast<size_t>(end - c) : strlen(c);
        if (n == 0 || (n == 1 && c[0] == '.') || (n == 2 && c[0] == '.' && c[1] == '.'))
            return false;
        c += n;
    }
    return true;
}

// The '/' after the prefix keeps "/ab/c" from counting as under "/a", and the folder itself does
// not count either.
bool under(const char *path, const char *dir)
{
    const size_t n = strlen(dir);
    return n > 0 && strncmp(path, dir, n) == 0 && path[n] == '/' && path[n + 1] != '\0';
}

// Inode numbers are unique only within one device, so both fields must match.
bool same_inode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

const PkgBoard &pkgboard_default()
{
    static const PkgBoard s_stDefault = make_default();
    return s_stDefault;
}

int pkgboard_check(const PkgBoard *b, int32_t type, const char *target, int64_t size,
                   const PkgBoardProbe *probe, char *why, size_t len)
{
    if (type < 1)
        return refuse(why, len, "has the unknown type %d", static_cast<int>(type));
    if (type <= 3) {
        for (int i = 0; i < b->part_count; ++i) {
            const PkgBoardPart &p = b->parts[i];
            // An image that fills the partition exactly is accepted: for type 3, 1048576 bytes
            // pass and 1048577 do not. An empty device name sets no limit.
            if (p.type == type && p.dev[0] != '\0' && size > p.size)
                return refuse(why, len, "is an image of %lld bytes, larger than %s (%lld bytes)",
                              static_cast<long long>(size), p.dev,
                              static_cast<long long>(p.size));
        }
    }
    if (target == nullptr || target[0] == '\0')
        return 0;
    if (!plain_path(target))
        return refuse(why, len, "targets %s, not a plain absolute path", target);
    int in = -1;
    for (int i = 0; i < b->writable_count && in < 0; ++i)
        if (under(target, b->writable[i]))
            in = i;
    if (in < 0)
        return refuse(why, len, "targets %s, outside the writable folders", target);
    // Comparing text is enough here, as plain_path has ruled out other spellings such as "/a/./b".
    for (int i = 0; i < b->reserved_count; ++i)
        if (strcmp(target, b->reserved[i]) == 0)
            return refuse(why, len, "targets %s", target);
    // plain_path guarantees a slash with a non-empty name after it, so strrchr cannot return null.
    const char *base = strrchr(target, '/') + 1;
    if (strncmp(base, PKG_STAGE_PREFIX, strlen(PKG_STAGE_PREFIX)) == 0)
        return refuse(why, len, "targets %s, a name the update keeps for itself", target);
    if (probe == nullptr)
        return 0;

    // Every folder on the way, from the writable folder down, must be a
    // real folder: a link could lead anywhere, also onto a reserved file.
    char prefix[PKG_BOARD_PATH_LEN];
    struct stat st;
    // Starting past the leading slash avoids an empty prefix: "/a/b/c" has "/a" and then "/a/b"
    // looked at, and the last component is left to the checks below.
    for (const char *slash = strchr(target + 1, '/'); slash != nullptr;
         slash = strchr(slash + 1, '/')) {
        snprintf(prefix, sizeof prefix, "%.*s", static_cast<int>(slash - target), target);
        if (probe->lstat(probe->user, prefix, &st) != 0)
            return refuse(why, len, "targets %s, in a folder that does not exist", target);
        if (S_ISLNK(st.st_mode))
            return refuse(why, len, "targets %s, through a symbolic link", target);
        if (!S_ISDIR(st.st_mode))
            return refuse(why, len, "targets %s, in a folder that does not exist", target);
    }
    // A target that does not exist yet is fine, being a new file; any other error refuses. The
    // probe must therefore set errno as lstat does.
    if (probe->lstat(probe->user, target, &st) != 0)
        return errno == ENOENT ? 0 : refuse(why, len, "targets %s, which cannot be looked at", target);
    if (S_ISDIR(st.st_mode))
        return refuse(why, len, "targets %s, a folder", target);
    if (S_ISLNK(st.st_mode))
        return refuse(why, len, "targets %s, a symbolic link", target);
    if (!S_ISREG(st.st_mode))
        return refuse(why, len, "targets %s, a device node or special file", target);
    // Another name of a reserved file (a hard link) is the reserved file.
    for (int i = 0; i < b->reserved_count; ++i) {
        struct stat rs;
        // A reserved file that lstat cannot find is passed over, as it has no inode to compare.
        if (probe->lstat(probe->user, b->reserved[i], &rs) == 0 && same_inode(st, rs))
            return refuse(why, len, "targets %s", b->reserved[i]);
    }
    return 0;
}
