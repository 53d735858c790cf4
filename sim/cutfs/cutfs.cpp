// kt800-cutfs: the board's flash folder as a power cut sees it. A FUSE file
// system over a folder of this machine (the medium) that passes every call
// through, and remembers what is not yet durable: a file's data until the
// file is synced (fsync, fdatasync), a folder's names until the folder is
// synced. A cut (a write to /.kt800-cutfs, "cut") puts the medium back to
// what was durable: every file to its data as last synced, every synced
// folder's names as they were then. A rename is atomic, as on jffs2: the
// folder holds the old name or the new one. Metadata (mode, times) and
// folders made or removed count as durable at once.
//
//   kt800-cutfs MEDIUM MOUNTPOINT     (in the foreground; SIGTERM unmounts)
//
// Writes to /.kt800-cutfs: "cut" (drop what is not durable), "sync" (make
// everything durable). Single-threaded: a cut never meets a call half-way.
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char *CONTROL = "/.kt800-cutfs";

std::string g_medium;  // the folder below the mount point
std::string g_grave;   // files removed while a durable name still has them

struct Entry {
    ino_t ino;
    bool dir;
    bool operator==(const Entry &) const = default;
};

// Durable data of files changed since their last sync, by inode.
std::map<ino_t, std::string> g_data;
// Durable names of folders changed since their last sync, by the folder's inode.
std::map<ino_t, std::map<std::string, Entry>> g_names;

std::string medium(const char *path) { return g_medium + path; }

std::string parent_of(const std::string &p)
{
    const size_t slash = p.rfind('/');
    return slash == 0 ? "/" : p.substr(0, slash);
}

bool lstat_ino(const std::string &host, ino_t *ino, bool *dir = nullptr)
{
    struct stat st;
    if (lstat(host.c_str(), &st) != 0)
        return false;
    *ino = st.st_ino;
    if (dir != nullptr)
        *dir = S_ISDIR(st.st_mode);
    return true;
}

std::map<std::string, Entry> list(const std::string &host_dir)
{
    std::map<std::string, Entry> out;
    DIR *d = opendir(host_dir.c_str());
    if (d == nullptr)
        return out;
    for (dirent *e; (e = readdir(d)) != nullptr;) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        Entry en{};
        if (lstat_ino(host_dir + "/" + name, &en.ino, &en.dir))
            out[name] = en;
    }
    closedir(d);
    return out;
}

// Before the first change of a folder's names since its last sync.
void names_changing(const std::string &dir_path)
{
    ino_t ino;
    if (lstat_ino(medium(dir_path.c_str()), &ino) && g_names.count(ino) == 0)
        g_names[ino] = list(medium(dir_path.c_str()));
}

// Before the first change of a file's data since its last sync.
void data_changing(const std::string &host)
{
    ino_t ino;
    if (!lstat_ino(host, &ino) || g_data.count(ino) != 0)
        return;
    std::string content;
    FILE *f = fopen(host.c_str(), "rb");
    if (f != nullptr) {
        char buf[65536];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
            content.append(buf, n);
        fclose(f);
    }
    g_data[ino] = content;
}

bool durably_named(ino_t ino)
{
    for (const auto &[dir, names] : g_names)
        for (const auto &[name, e] : names)
            if (!e.dir && e.ino == ino)
                return true;
    return false;
}

// Before a name goes: a file a durable name still has is kept for the cut.
void name_going(const std::string &host)
{
    ino_t ino;
    bool dir = false;
    if (!lstat_ino(host, &ino, &dir) || dir)
        return;
    const std::string keep = g_grave + "/" + std::to_string(ino);
    if (durably_named(ino) && access(keep.c_str(), F_OK) != 0)
        link(host.c_str(), keep.c_str());
}

// Where each inode of the medium (and the grave) can be found now.
void index(const std::string &host_dir, std::map<ino_t, std::string> *at)
{
    for (const auto &[name, e] : list(host_dir)) {
        const std::string p = host_dir + "/" + name;
        at->emplace(e.ino, p);
        if (e.dir)
            index(p, at);
    }
}

void write_all(const std::string &host, const std::string &content)
{
    const int fd = open(host.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return;
    for (size_t off = 0; off < content.size();) {
        const ssize_t n = write(fd, content.data() + off, content.size() - off);
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    close(fd);
}

void forget()
{
    g_data.clear();
    g_names.clear();
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(g_grave, ec))
        fs::remove_all(e.path(), ec);
}

// The power goes: the medium as far as it was durable.
void cut()
{
    std::map<ino_t, std::string> at;
    index(g_medium, &at);
    if (ino_t root; lstat_ino(g_medium, &root))
        at[root] = g_medium;
    // Every file a durable name has, where the renames below cannot lose it.
    for (const auto &[dir, names] : g_names)
        for (const auto &[name, e] : names) {
            const std::string keep = g_grave + "/" + std::to_string(e.ino);
            if (!e.dir && access(keep.c_str(), F_OK) != 0 && at.count(e.ino) != 0)
                link(at[e.ino].c_str(), keep.c_str());
        }
    for (const auto &[ino, content] : g_data) {
        const std::string keep = g_grave + "/" + std::to_string(ino);
        if (access(keep.c_str(), F_OK) == 0)
            write_all(keep, content);
        else if (at.count(ino) != 0)
            write_all(at[ino], content);
    }
    for (const auto &[dir_ino, names] : g_names) {
        if (at.count(dir_ino) == 0)
            continue;
        const std::string dir = at[dir_ino];
        std::error_code ec;
        for (const auto &[name, e] : list(dir)) {
            auto was = names.find(name);
            if (was != names.end() && was->second == e)
                continue;
            if (was != names.end() && was->second.dir && e.dir)
                continue;  // a folder stays the folder it is
            fs::remove_all(dir + "/" + name, ec);
        }
        const std::map<std::string, Entry> now = list(dir);
        for (const auto &[name, e] : names) {
            if (now.count(name) != 0)
                continue;
            if (e.dir)
                mkdir((dir + "/" + name).c_str(), 0755);
            else
                link((g_grave + "/" + std::to_string(e.ino)).c_str(), (dir + "/" + name).c_str());
        }
    }
    forget();
}

int err(int rc) { return rc < 0 ? -errno : rc; }

int op_getattr(const char *path, struct stat *st, fuse_file_info *)
{
    if (strcmp(path, CONTROL) == 0) {
        memset(st, 0, sizeof *st);
        st->st_mode = S_IFREG | 0200;
        st->st_nlink = 1;
        return 0;
    }
    return err(lstat(medium(path).c_str(), st));
}

int op_readlink(const char *path, char *buf, size_t size)
{
    const ssize_t n = readlink(medium(path).c_str(), buf, size - 1);
    if (n < 0)
        return -errno;
    buf[n] = '\0';
    return 0;
}

int op_mkdir(const char *path, mode_t mode) { return err(mkdir(medium(path).c_str(), mode)); }

int op_rmdir(const char *path) { return err(rmdir(medium(path).c_str())); }

// A file whose last name goes is gone for good: its inode number may come
// back for another file, which must not get its durable data.
void forget_if_last(const std::string &host)
{
    struct stat st;
    if (lstat(host.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_nlink == 1)
        g_data.erase(st.st_ino);
}

int op_unlink(const char *path)
{
    names_changing(parent_of(path));
    name_going(medium(path));
    forget_if_last(medium(path));
    return err(unlink(medium(path).c_str()));
}

int op_symlink(const char *target, const char *path)
{
    names_changing(parent_of(path));
    return err(symlink(target, medium(path).c_str()));
}

int op_rename(const char *from, const char *to, unsigned int flags)
{
    names_changing(parent_of(from));
    names_changing(parent_of(to));
    name_going(medium(to));
    forget_if_last(medium(to));
    return err(static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, medium(from).c_str(), AT_FDCWD,
                                        medium(to).c_str(), flags)));
}

int op_link(const char *from, const char *to)
{
    names_changing(parent_of(to));
    return err(link(medium(from).c_str(), medium(to).c_str()));
}

int op_chmod(const char *path, mode_t mode, fuse_file_info *)
{
    return err(chmod(medium(path).c_str(), mode));
}

int op_chown(const char *path, uid_t uid, gid_t gid, fuse_file_info *)
{
    return err(lchown(medium(path).c_str(), uid, gid));
}

int op_truncate(const char *path, off_t size, fuse_file_info *fi)
{
    data_changing(medium(path));
    return err(fi != nullptr ? ftruncate(static_cast<int>(fi->fh), size)
                             : truncate(medium(path).c_str(), size));
}

int op_utimens(const char *path, const timespec tv[2], fuse_file_info *)
{
    return err(utimensat(AT_FDCWD, medium(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int op_open(const char *path, fuse_file_info *fi)
{
    if (strcmp(path, CONTROL) == 0) {
        fi->fh = static_cast<uint64_t>(-1);
        fi->direct_io = 1;
        return 0;
    }
    if (fi->flags & O_TRUNC)
        data_changing(medium(path));
    const int fd = open(medium(path).c_str(), fi->flags & ~O_CREAT);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    fi->direct_io = 1;
    return 0;
}

int op_create(const char *path, mode_t mode, fuse_file_info *fi)
{
    names_changing(parent_of(path));
    const int fd = open(medium(path).c_str(), fi->flags | O_CREAT, mode);
    if (fd < 0)
        return -errno;
    ino_t ino;
    if (lstat_ino(medium(path), &ino))
        g_data[ino] = "";  // a new file: nothing of it is durable yet
    fi->fh = static_cast<uint64_t>(fd);
    fi->direct_io = 1;
    return 0;
}

int op_read(const char *, char *buf, size_t size, off_t off, fuse_file_info *fi)
{
    if (fi->fh == static_cast<uint64_t>(-1))
        return 0;
    return err(static_cast<int>(pread(static_cast<int>(fi->fh), buf, size, off)));
}

int op_write(const char *path, const char *buf, size_t size, off_t off, fuse_file_info *fi)
{
    if (fi->fh == static_cast<uint64_t>(-1)) {
        const std::string what(buf, size);
        if (what.rfind("cut", 0) == 0)
            cut();
        else if (what.rfind("sync", 0) == 0)
            forget();
        else
            return -EINVAL;
        return static_cast<int>(size);
    }
    data_changing(medium(path));
    return err(static_cast<int>(pwrite(static_cast<int>(fi->fh), buf, size, off)));
}

int op_statfs(const char *, struct statvfs *st) { return err(statvfs(g_medium.c_str(), st)); }

int op_release(const char *, fuse_file_info *fi)
{
    if (fi->fh != static_cast<uint64_t>(-1))
        close(static_cast<int>(fi->fh));
    return 0;
}

int op_fsync(const char *path, int, fuse_file_info *)
{
    ino_t ino;
    if (lstat_ino(medium(path), &ino))
        g_data.erase(ino);
    return 0;
}

int op_fsyncdir(const char *path, int, fuse_file_info *)
{
    ino_t ino;
    if (lstat_ino(medium(path), &ino))
        g_names.erase(ino);
    return 0;
}

int op_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *,
               fuse_readdir_flags)
{
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const auto &[name, e] : list(medium(path)))
        fill(buf, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int op_access(const char *path, int mask)
{
    return strcmp(path, CONTROL) == 0 ? 0 : err(access(medium(path).c_str(), mask));
}

void *op_init(fuse_conn_info *, fuse_config *cfg)
{
    // Nothing cached in the kernel: after a cut every name and every byte
    // is asked for again.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->use_ino = 1;
    cfg->direct_io = 1;
    return nullptr;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc != 3) {
        fprintf(stderr, "usage: kt800-cutfs MEDIUM MOUNTPOINT\n");
        return 2;
    }
    char real[PATH_MAX];
    if (realpath(argv[1], real) == nullptr) {
        perror(argv[1]);
        return 2;
    }
    g_medium = real;
    g_grave = g_medium + ".cutfs-grave";
    std::error_code ec;
    fs::remove_all(g_grave, ec);
    if (mkdir(g_grave.c_str(), 0700) != 0) {
        perror(g_grave.c_str());
        return 2;
    }
    fuse_operations ops{};
    ops.getattr = op_getattr;
    ops.readlink = op_readlink;
    ops.mkdir = op_mkdir;
    ops.unlink = op_unlink;
    ops.rmdir = op_rmdir;
    ops.symlink = op_symlink;
    ops.rename = op_rename;
    ops.link = op_link;
    ops.chmod = op_chmod;
    ops.chown = op_chown;
    ops.truncate = op_truncate;
    ops.open = op_open;
    ops.read = op_read;
    ops.write = op_write;
    ops.statfs = op_statfs;
    ops.release = op_release;
    ops.fsync = op_fsync;
    ops.readdir = op_readdir;
    ops.fsyncdir = op_fsyncdir;
    ops.init = op_init;
    ops.access = op_access;
    ops.create = op_create;
    ops.utimens = op_utimens;
    char *fargv[] = {argv[0], const_cast<char *>("-f"), const_cast<char *>("-s"), argv[2], nullptr};
    const int rc = fuse_main(4, fargv, &ops, nullptr);
    fs::remove_all(g_grave, ec);
    return rc;
}
