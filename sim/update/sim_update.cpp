/*
 * Carries out the board's flash writing, file removal and update scripts on host files, with one
 * file standing for each flash partition. install_update_board registers the tools and creates the
 * partition files that do not exist yet; a flash tool then looks its device up by name and works
 * on the file that map_path gives. Erasing sets bytes to 0xFF and programming can only clear bits,
 * so an image comes out unchanged only on an erased area. The tools return 0 for success, 1 for a
 * failure and -1 for arguments they do not take, while a script's run gives the script's own exit
 * status or 127.
 */
#include "sim/update/sim_update.h"

#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

#include <filesystem>

#include "sim/board/sim_board.h"
#include "sim/spawn_attr.h"
#include "updatepkg/pkgboard.h"

extern char **environ;

namespace sim {

namespace {

namespace fs = std::filesystem;

constexpr size_t NAND_PAGE = 2048;

// The pointer leads into the static list of flash_partitions, so it stays valid as long as that
// list is not changed. The name must match exactly.
const FlashPartition *find_partition(const std::string &dev)
{
    for (const FlashPartition &p : flash_partitions())
        if (p.dev == dev)
            return &p;
    return nullptr;
}

int tool_error(const std::string &line)
{
    fprintf(stderr, "%s\n", line.c_str());
    log("flash: " + line);
    return 1;
}

// Leaves *size untouched when the path is missing or is not a regular file.
bool file_size(const std::string &host_path, size_t *size)
{
    struct stat st;
    if (stat(host_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    *size = static_cast<size_t>(st.st_size);
    return true;
}

// Fills [offset, offset + len) of a partition with 0xFF.
bool erase(const FlashPartition &p, size_t offset, size_t len)
{
    // Opening for both reading and writing keeps the contents and does not create a missing file,
    // so the partition file must already exist.
    std::fstream f(map_path(p.dev), std::ios::binary | std::ios::in | std::ios::out);
    if (!f)
        return false;
    f.seekp(static_cast<std::streamoff>(offset));
    const std::vector<char> ff(FLASH_ERASE_BLOCK, static_cast<char>(0xFF));
    for (size_t left = len; left > 0;) {
        const size_t n = std::min(left, ff.size());
        f.write(ff.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    return static_cast<bool>(f);
}

// Programs the image from offset 0: each bit can only be cleared.
bool program(const FlashPartition &p, const std::string &image_host)
{
    std::ifstream in(image_host, std::ios::binary);
    std::fstream f(map_path(p.dev), std::ios::binary | std::ios::in | std::ios::out);
    if (!in || !f)
        return false;
    std::vector<char> data(FLASH_ERASE_BLOCK), cell(FLASH_ERASE_BLOCK);
    std::streamoff pos = 0;
    while (in) {
        in.read(data.data(), static_cast<std::streamsize>(data.size()));
        const auto n = in.gcount();
        // The last chunk may be short: the read then fails with gcount above zero, the bytes are
        // still programmed, and the loop ends at its condition.
        if (n <= 0)
            break;
        // A file stream has one position for reading and writing, so it is set again before the
        // write; otherwise the result would land behind the bytes just read.
        f.seekg(pos);
        f.read(cell.data(), n);
        // An erased cell of 0xFF takes the image byte as it is; a cell of 0xF0 programmed with
        // 0x3C becomes 0x30.
        for (std::streamsize i = 0; i < n; ++i)
            cell[static_cast<size_t>(i)] &= data[static_cast<size_t>(i)];
        f.seekp(pos);
        f.write(cell.data(), n);
        pos += n;
    }
    // Reaching the end of the image sets its fail bit, so only bad() tells a real read error.
    return static_cast<bool>(f) && !in.bad();
}

// The checks every writing tool makes before it touches the partition.
const FlashPartition *check_write(const std::string &tool, const std::string &image,
                                  const std::string &dev, size_t *size, int *rc)
{
    const FlashPartition *p = find_partition(dev);
    if (p == nullptr) {
        *rc = tool_error(tool + ": " + dev + ": no such partition");
        return nullptr;
    }
    if (!file_size(map_path(image), size)) {
        *rc = tool_error(tool + ": " + image + ": cannot read the image");
        return nullptr;
    }
    // nandwrite fills whole pages, so the padded size must fit: an image of 2049 bytes needs (2049
    // + 2047) / 2048 = 2 pages, 4096 bytes.
    const size_t need = tool == "nandwrite" ? (*size + NAND_PAGE - 1) / NAND_PAGE * NAND_PAGE : *size;
    if (need > p->size) {
        *rc = tool_error(tool + ": " + image + " (" + std::to_string(*size) +
                         " bytes) is larger than " + dev + " (" + std::to_string(p->size) +
                         " bytes), nothing written");
        return nullptr;
    }
    return p;
}

int flash_eraseall(const std::vector<std::string> &argv)
{
    std::string dev;
    for (size_t i = 1; i < argv.size(); ++i) {
        // Accepted without effect: the partition is left all 0xFF either way.
        if (argv[i] == "-j" || argv[i] == "--jffs2")
            continue;
        if (!dev.empty() || argv[i][0] == '-')
            return -1;
        dev = argv[i];
    }
    // With no device given, dev is empty and matches nothing, because flash_partitions leaves out
    // entries without a name.
    const FlashPartition *p = find_partition(dev);
    if (p == nullptr)
        return tool_error("flash_eraseall: " + dev + ": no such partition");
    if (!erase(*p, 0, p->size))
        return tool_error("flash_eraseall: " + dev + ": erase failed");
    log("flash: erased " + dev + " (" + std::to_string(p->size) + " bytes)");
    return 0;
}

int flashcp(const std::vector<std::string> &argv)
{
    if (argv.size() != 3)
        return -1;
    size_t size = 0;
    int rc = 0;
    const FlashPartition *p = check_write("flashcp", argv[1], argv[2], &size, &rc);
    if (p == nullptr)
        return rc;
    // Rounded up to whole erase blocks: one byte more than a block erases two. What lies beyond
    // them keeps its old contents.
    const size_t blocks = (size + FLASH_ERASE_BLOCK - 1) / FLASH_ERASE_BLOCK;
    // The erase has to come first, as programming cannot set a bit back to 1; if it fails, nothing
    // is programmed.
    if (!erase(*p, 0, blocks * FLASH_ERASE_BLOCK) || !program(*p, map_path(argv[1])))
        return tool_error("flashcp: " + argv[2] + ": write failed");
    log("flash: flashcp wrote " + std::to_string(size) + " bytes of " + argv[1] + " to " + argv[2]);
    return 0;
}

// Takes the device before the image, the reverse of flashcp, and does not erase: on a partition
// that still holds data, the result is the old bytes ANDed with the new.
int nandwrite(const std::vector<std::string> &argv)
{
    if (argv.size() != 4 || argv[1] != "-p")
        return -1;
    size_t size = 0;
    int rc = 0;
    const FlashPartition *p = check_write("nandwrite", argv[3], argv[2], &size, &rc);
    if (p == nullptr)
        return rc;
    // The padding is 0xFF, which programs nothing.
    if (!program(*p, map_path(argv[3])))
        return tool_error("nandwrite: " + argv[2] + ": write failed");
    log("flash: nandwrite wrote " + std::to_string(size) + " bytes of " + argv[3] + " to " + argv[2]);
    return 0;
}

// A board path made absolute (relative ones live in the application's
// folder, as map_path has them) with "." and ".." resolved by name; ".."
// never climbs above the board's "/".
std::string board_normal(const std::string &path)
{
    fs::path p = path[0] == '/' ? fs::path(path) : fs::path("/app") / path;
    fs::path out = "/";
    for (const fs::path &part : p.relative_path()) {
        // For example, "../../x" starts as /app/../../x: app is entered, the first ".." returns to
        // "/", the second stays there, and the result is "/x".
        if (part == "." || part.empty())
            continue;
        if (part == "..")
            out = out.has_relative_path() ? out.parent_path() : out;
        else
            out /= part;
    }
    return out.string();
}

// Compares whole path components, so /a/bc is not inside /a/b; the root itself counts as inside.
// Both paths must be canonical, or links and ".." would spoil the comparison.
bool inside(const fs::path &dir, const fs::path &root)
{
    auto [r, d] = std::mismatch(root.begin(), root.end(), dir.begin(), dir.end());
    return r == root.end();
}

int rm_one(const std::string &path, bool recursive, bool force)
{
    const std::string board = board_normal(path);
    if (board == "/") {
        fprintf(stderr, "rm: refusing to remove the board root\n");
        return 1;
    }
    std::error_code ec;
    const fs::path root = fs::canonical(sim::root(), ec);
    if (ec)
        return 1;
    // Joined as strings because board begins with a slash, and the path operator / would then
    // discard the root.
    const fs::path target = fs::path(sim::root() + board);
    // Symbolic links on the way may lead anywhere; only what lies inside
    // the root after following them is removed. The last name itself is
    // never followed: a link is removed, not what it points to.
    const fs::path parent = fs::canonical(target.parent_path(), ec);
    if (ec)
        return force ? 0 : 1;
    if (!inside(parent, root)) {
        fprintf(stderr, "rm: %s: outside the board root\n", path.c_str());
        log("shell: rm " + path + " refused: outside the board root");
        return 1;
    }
    const fs::path real = parent / target.filename();
    // Looks at the name itself, so a dangling link still counts as existing, and a link to a
    // directory is removed as a single entry even without -r.
    const fs::file_status st = fs::symlink_status(real, ec);
    if (ec || !fs::exists(st))
        return force ? 0 : 1;
    if (fs::is_directory(st)) {
        if (!recursive) {
            fprintf(stderr, "rm: %s: is a directory\n", path.c_str());
            return 1;
        }
        fs::remove_all(real, ec);
    } else {
        fs::remove(real, ec);
    }
    return ec ? 1 : 0;
}

int rm(const std::vector<std::string> &argv)
{
    bool recursive = false, force = false;
    size_t i = 1;
    // Options end at the first operand; a lone "-" is an operand. Letters may be combined, as in
    // -rf.
    for (; i < argv.size() && argv[i].size() > 1 && argv[i][0] == '-'; ++i) {
        for (char c : argv[i].substr(1)) {
            if (c == 'r' || c == 'R')
                recursive = true;
            else if (c == 'f')
                force = true;
            else
                return -1;
        }
    }
    if (i == argv.size())
        return force ? 0 : -1;
    int rc = 0;
    for (; i < argv.size(); ++i)
        rc |= rm_one(argv[i], recursive, force);
    return rc;
}

// An update script, run by the host's shell in the board root (see
// run_host_script).
int run_script(const std::vector<std::string> &argv)
{
    // Scripts by path only; "sh -c COMMAND" is not a form the board uses.
    if (argv.size() < 2 || argv[1].empty() || argv[1][0] == '-')
        return 127;
    const std::string script = map_path(argv[1]);
    if (script.empty())
        return 127;
    return run_host_script(script, {argv.begin() + 2, argv.end()});
}

}  // namespace

int run_host_script(const std::string &script, const std::vector<std::string> &args_in)
{
    std::vector<std::string> args{"/bin/sh", script};
    args.insert(args.end(), args_in.begin(), args_in.end());
    // These pointers lead into the strings of args, which must not change or go away before the
    // spawn; cenv depends on envs in the same way.
    std::vector<char *> cargs;
    for (auto &a : args)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);
    std::vector<std::string> envs;
    // An inherited value is dropped, so the script sees exactly one KT800_BOARD_ROOT, that of this
    // board.
    for (char **e = environ; *e != nullptr; ++e)
        if (strncmp(*e, "KT800_BOARD_ROOT=", 17) != 0)
            envs.emplace_back(*e);
    envs.push_back("KT800_BOARD_ROOT=" + sim::root());
    std::vector<char *> cenv;
    for (auto &e : envs)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Changes the folder in the child only; the simulator's own working folder, which the
    // application relies on, stays as it is.
    posix_spawn_file_actions_addchdir_np(&fa, sim::root().c_str());
    pid_t pid;
    const SpawnAttr attr;
    const int err = posix_spawn(&pid, "/bin/sh", &fa, attr.get(), cargs.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    if (err != 0)
        return 127;
    int status = 0;
    // A signal handler may interrupt the wait, which is then taken up again, so that the child is
    // reaped and its status is not lost.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return 127;
    // Follows the shell's convention: a script ended by SIGTERM, signal 15, gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

const std::vector<FlashPartition> &flash_partitions()
{
    // The board the update checks packages against, partition for partition.
    static const std::vector<FlashPartition> parts = [] {
        std::vector<FlashPartition> out;
        const PkgBoard &b = pkgboard_default();
        for (int i = 0; i < b.part_count; ++i)
            if (b.parts[i].dev[0] != '\0')
                out.push_back({b.parts[i].dev, static_cast<size_t>(b.parts[i].size)});
        return out;
    }();
    return parts;
}

// May be called again: the commands are registered once, while the partition files are checked on
// each call.
void install_update_board()
{
    static std::once_flag once;
    std::call_once(once, [] {
        add_command("flash_eraseall", flash_eraseall);
        add_command("flashcp", flashcp);
        add_command("nandwrite", nandwrite);
        add_command("rm", rm);
        add_program("/bin/sh", run_script);
    });
    for (const FlashPartition &p : flash_partitions()) {
        const std::string file = map_path(p.dev);
        // An existing file keeps its contents, so a board root that is used again still holds what
        // was flashed before.
        if (access(file.c_str(), F_OK) == 0)
            continue;
        { std::ofstream create(file, std::ios::binary); }
        // The file was created empty just above, since erase opens only existing files; writing
        // 0xFF then grows it to the partition's full size.
        erase(p, 0, p.size);
    }
}

}  // namespace sim
