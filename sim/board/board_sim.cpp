// Board port, simulated binding: board paths under the board root, device
// nodes and shell commands from the board model.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "board/board.h"
#include "board/board_files.h"
#include "sim/board/sim_board.h"

namespace sim {

namespace {

long long monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string power_on_record() { return root() + "/tmp/power-on"; }

struct Registry {
    std::mutex lock;
    std::string root;
    std::map<std::string, Command> commands;
    std::map<std::string, EchoTarget> echo_targets;
    std::map<std::string, Program> programs;
    std::map<std::string, std::shared_ptr<Node>> nodes;
    std::map<int, std::shared_ptr<Node>> open_nodes;
    std::mutex log_lock;
    bool reboot = false;
};

const auto t0 = std::chrono::steady_clock::now();

Registry &reg()
{
    static Registry *r = new Registry;  // outlives every thread of the process
    return *r;
}

std::shared_ptr<Node> node_of(int fd)
{
    Registry &r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.open_nodes.find(fd);
    return it == r.open_nodes.end() ? nullptr : it->second;
}

int write_file(const std::string &board_path, const std::string &text)
{
    std::ofstream f(map_path(board_path), std::ios::binary | std::ios::trunc);
    if (!f)
        return 1;
    f << text << '\n';
    return f ? 0 : 1;
}

void install_builtins()
{
    static std::once_flag once;
    std::call_once(once, [] {
        add_echo_target("/proc/sys/vm/drop_caches", [](const std::string &text) {
            return text == "1" || text == "2" || text == "3" ? 0 : 1;
        });
        add_echo_target(BOARD_BOOT_STATE, [](const std::string &text) {
            return write_file(BOARD_BOOT_STATE, text);
        });
        add_command("reboot", [](const std::vector<std::string> &argv) {
            if (argv.size() != 1)
                return -1;
            {
                std::lock_guard<std::mutex> g(reg().lock);
                reg().reboot = true;
            }
            // The next start is a new power-on.
            std::remove(power_on_record().c_str());
            log("reboot");
            return 0;
        });
        add_command("echo", [](const std::vector<std::string> &argv) {
            auto gt = std::find(argv.begin(), argv.end(), ">");
            if (gt == argv.end() || gt + 2 != argv.end())
                return -1;
            std::string text;
            for (auto it = argv.begin() + 1; it != gt; ++it)
                text += (text.empty() ? "" : " ") + *it;
            EchoTarget target;
            {
                std::lock_guard<std::mutex> g(reg().lock);
                auto t = reg().echo_targets.find(*(gt + 1));
                if (t == reg().echo_targets.end())
                    return -1;
                target = t->second;
            }
            return target(text);
        });
    });
}

// The words of one shell command line, split at unquoted ';' into commands.
std::vector<std::vector<std::string>> parse(const std::string &line, bool *ok)
{
    std::vector<std::vector<std::string>> cmds(1);
    std::string word;
    bool in_word = false;
    char quote = 0;
    *ok = true;
    auto end_word = [&] {
        if (in_word)
            cmds.back().push_back(word);
        word.clear();
        in_word = false;
    };
    for (char c : line) {
        if (quote != 0) {
            if (c == quote)
                quote = 0;
            else
                word += c;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
        } else if (c == ';') {
            end_word();
            cmds.emplace_back();
        } else if (c == ' ' || c == '\t' || c == '\n') {
            end_word();
        } else if (c == '>') {
            end_word();
            cmds.back().push_back(">");
        } else if (strchr("|&<`$()\\*?", c) != nullptr) {
            *ok = false;  // nothing the board's commands need
            word += c;
            in_word = true;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (quote != 0)
        *ok = false;
    end_word();
    cmds.erase(std::remove_if(cmds.begin(), cmds.end(), [](auto &c) { return c.empty(); }),
               cmds.end());
    if (cmds.empty())
        *ok = false;
    return cmds;
}

}  // namespace

int Node::close(int fd) { return ::close(fd); }

int Node::ioctl(int, unsigned long, void *)
{
    errno = ENOTTY;
    return -1;
}

void *Node::mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    return ::mmap(addr, length, prot, flags, fd, offset);
}

bool Node::wait_fds(int, int *, int *) { return false; }

void set_root(const std::string &dir)
{
    std::lock_guard<std::mutex> g(reg().lock);
    reg().root = dir;
}

// A copy taken under the lock: a test may set another root while threads of
// the application still map paths.
std::string root()
{
    std::lock_guard<std::mutex> g(reg().lock);
    return reg().root;
}

namespace {

// A board path made absolute (relative ones live in the application's
// folder) with ".", ".." and empty components resolved by name; false when
// ".." climbs above the board's "/".
bool normalise(const std::string &board_path, std::string *out)
{
    const std::string abs = board_path[0] == '/' ? board_path : "/app/" + board_path;
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= abs.size()) {
        size_t end = abs.find('/', at);
        if (end == std::string::npos)
            end = abs.size();
        const std::string part = abs.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (parts.empty())
                return false;
            parts.pop_back();
        } else {
            parts.push_back(part);
        }
    }
    out->clear();
    for (const std::string &p : parts)
        *out += "/" + p;
    if (out->empty())
        *out = "/";
    return true;
}

std::vector<std::string> components(const std::string &path)
{
    std::vector<std::string> out;
    for (size_t at = 0; at <= path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        if (end > at)
            out.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// As many links as the kernel follows in one lookup before it says ELOOP.
constexpr int LINKS_MAX = 40;

// Stand-ins of the model for files that take nothing (a write that fails
// for want of space, say): a link to one of them reaches the host's.
bool stand_in(const std::string &target)
{
    return target == "/dev/null" || target == "/dev/full" || target == "/dev/zero";
}

// How a lookup ended (below).
struct Lookup {
    std::string host;       // the host path reached; empty after a link loop
    bool last_link = false;  // the last component was a link, and was followed
    bool host_alike = true;  // following it from there, the host's kernel gets as far
};

// The board's own lookup of `norm` (absolute, normalised) below the root
// `r`, as the board's kernel does it with the root as its "/": every link on
// the way is followed, an absolute target from the board's "/" and ".." no
// further up than it; the last component too when `follow_last`. The host
// path reached (a name that does not exist yet included) has no link left
// on its way.
Lookup board_lookup(const std::string &r, const std::string &norm, bool follow_last)
{
    Lookup out;
    std::vector<std::string> at;  // where the lookup stands, from the board's "/"
    std::vector<std::string> todo = components(norm);
    std::reverse(todo.begin(), todo.end());  // the next component last
    // Components of `norm` itself still to go; what lies above them on the
    // stack came from links.
    size_t given = todo.size();
    int links = 0;
    auto host = [&](const std::vector<std::string> &parts) {
        std::string h = r;
        for (const std::string &p : parts)
            h += "/" + p;
        return h;
    };
    while (!todo.empty()) {
        const std::string name = todo.back();
        todo.pop_back();
        if (todo.size() < given)
            given = todo.size();
        // Past the last given component, the lookup follows the last link.
        const bool in_last_link = out.last_link;
        if (name == ".")
            continue;
        if (name == "..") {
            if (!at.empty())
                at.pop_back();
            else if (in_last_link)
                out.host_alike = false;
            continue;
        }
        std::vector<std::string> next = at;
        next.push_back(name);
        struct stat st;
        const bool last = todo.empty();
        if (lstat(host(next).c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || (last && !follow_last)) {
            at = std::move(next);
            continue;
        }
        if (given == 0 && !out.last_link) {
            out.last_link = true;
            out.host_alike = true;
        }
        if (++links > LINKS_MAX) {
            out.host.clear();
            return out;
        }
        char buf[PATH_MAX];
        const ssize_t n = readlink(host(next).c_str(), buf, sizeof buf - 1);
        if (n <= 0) {
            out.host.clear();
            return out;
        }
        const std::string target(buf, static_cast<size_t>(n));
        if (last && stand_in(target)) {
            out.host = target;
            return out;
        }
        if (target[0] == '/') {
            at.clear();
            out.host_alike = out.host_alike && !out.last_link;
        }
        std::vector<std::string> more = components(target);
        todo.insert(todo.end(), more.rbegin(), more.rend());
    }
    out.host = at.empty() ? r : host(at);
    return out;
}

std::string map_board_path(const std::string &board_path, bool follow_last)
{
    const std::string r = root();
    if (r.empty() || board_path.empty())
        return board_path;
    std::string norm;
    if (!normalise(board_path, &norm)) {
        log("path refused: " + board_path + " leaves the board root");
        return "";
    }
    const Lookup l = board_lookup(r, norm, follow_last);
    // A last link the host's kernel follows as the board's would stays a
    // link: lstat sees it, and a loop of such links fails as on the board.
    if (l.last_link && l.host_alike)
        return board_lookup(r, norm, false).host;
    if (l.host.empty())
        log("path refused: " + board_path + ": too many levels of symbolic links");
    return l.host;
}

}  // namespace

// Every board path stays inside the board root, and links inside it lead
// where they lead on the board: the board's kernel knows no "/" above it.
std::string map_path(const std::string &board_path) { return map_board_path(board_path, true); }

std::string map_path_nofollow(const std::string &board_path)
{
    return map_board_path(board_path, false);
}

void make_root(const std::string &dir)
{
    for (const char *sub : {"", "/jffs2", "/tmp", "/app", "/dev", "/bin", "/proc", "/proc/sys",
                            "/proc/sys/vm", "/sys", "/sys/class", "/sys/class/gpio",
                            "/sys/class/gpio/gpio0"})
        mkdir((dir + sub).c_str(), 0755);
    auto touch = [&](const std::string &rel, const char *content) {
        std::string p = dir + rel;
        if (access(p.c_str(), F_OK) == 0)
            return;
        std::ofstream f(p, std::ios::binary);
        f << content;
    };
    touch("/sys/class/gpio/export", "");
    touch("/sys/class/gpio/unexport", "");
    touch("/sys/class/gpio/gpio0/direction", "in\n");
    // The jack-detect pin reads high: nothing plugged.
    touch("/sys/class/gpio/gpio0/value", "1\n");
    touch("/board.log", "");
}

void log(const std::string &line)
{
    Registry &r = reg();
    std::lock_guard<std::mutex> g(r.log_lock);
    const std::string rt = root();
    FILE *f = fopen(((rt.empty() ? std::string(".") : rt) + "/board.log").c_str(), "a");
    if (f == nullptr)
        return;
    fprintf(f, "[%8lld ms] %s\n", uptime_ms(), line.c_str());
    fclose(f);
}

long long uptime_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t0)
        .count();
}

long long since_power_on_ms()
{
    const long long now = monotonic_ms();
    long long at = -1;
    if (FILE *f = fopen(power_on_record().c_str(), "r")) {
        if (fscanf(f, "%lld", &at) != 1)
            at = -1;
        fclose(f);
    }
    // A record from the future is from an earlier boot of the host.
    if (at < 0 || at > now) {
        at = now;
        if (FILE *f = fopen(power_on_record().c_str(), "w")) {
            fprintf(f, "%lld\n", at);
            fclose(f);
        }
    }
    return now - at;
}

void add_command(const std::string &name, Command handler)
{
    std::lock_guard<std::mutex> g(reg().lock);
    reg().commands[name] = std::move(handler);
}

void add_echo_target(const std::string &board_path, EchoTarget handler)
{
    std::lock_guard<std::mutex> g(reg().lock);
    reg().echo_targets[board_path] = std::move(handler);
}

void add_program(const std::string &board_path, Program handler)
{
    std::lock_guard<std::mutex> g(reg().lock);
    reg().programs[board_path] = std::move(handler);
}

void add_node(const std::string &board_path, std::shared_ptr<Node> node)
{
    std::lock_guard<std::mutex> g(reg().lock);
    reg().nodes[board_path] = std::move(node);
}

void remove_node(const std::string &board_path)
{
    std::lock_guard<std::mutex> g(reg().lock);
    reg().nodes.erase(board_path);
}

std::shared_ptr<Node> find_node(const std::string &board_path)
{
    std::lock_guard<std::mutex> g(reg().lock);
    auto it = reg().nodes.find(board_path);
    return it == reg().nodes.end() ? nullptr : it->second;
}

bool reboot_requested()
{
    std::lock_guard<std::mutex> g(reg().lock);
    return reg().reboot;
}

}  // namespace sim

namespace {

BoardPath to_board_path(const std::string &p)
{
    BoardPath out;
    out.sz[0] = '\0';
    if (p.size() < sizeof out.sz)
        memcpy(out.sz, p.c_str(), p.size() + 1);
    return out;
}

}  // namespace

BoardPath board_path(const char *path)
{
    return path == nullptr ? to_board_path("") : to_board_path(sim::map_path(path));
}

BoardPath board_path_nofollow(const char *path)
{
    return path == nullptr ? to_board_path("") : to_board_path(sim::map_path_nofollow(path));
}

int board_open(const char *path, int flags, mode_t mode)
{
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    std::shared_ptr<sim::Node> node;
    {
        std::lock_guard<std::mutex> g(sim::reg().lock);
        auto it = sim::reg().nodes.find(path);
        if (it != sim::reg().nodes.end())
            node = it->second;
    }
    if (node == nullptr)
        return open(board_path(path).c_str(), flags, mode);
    int fd = node->open(flags);
    if (fd >= 0) {
        std::lock_guard<std::mutex> g(sim::reg().lock);
        sim::reg().open_nodes[fd] = node;
    }
    return fd;
}

int board_close(int fd)
{
    std::shared_ptr<sim::Node> node;
    {
        std::lock_guard<std::mutex> g(sim::reg().lock);
        auto it = sim::reg().open_nodes.find(fd);
        if (it != sim::reg().open_nodes.end()) {
            node = it->second;
            sim::reg().open_nodes.erase(it);
        }
    }
    return node != nullptr ? node->close(fd) : close(fd);
}

int board_ioctl(int fd, unsigned long request, void *arg)
{
    auto node = sim::node_of(fd);
    return node != nullptr ? node->ioctl(fd, request, arg) : ioctl(fd, request, arg);
}

void *board_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    auto node = sim::node_of(fd);
    return node != nullptr ? node->mmap(addr, length, prot, flags, fd, offset)
                           : mmap(addr, length, prot, flags, fd, offset);
}

int board_munmap(void *addr, size_t length) { return munmap(addr, length); }

// Real-time scheduling and locked memory are the device's: the simulated
// board shares a workstation (and, in the sanitizer builds, terabytes of
// reserved shadow memory that no lock should touch).
int board_thread_realtime(int) { return ENOTSUP; }
int board_lock_memory() { return ENOTSUP; }

int board_access(const char *path, int mode)
{
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(sim::reg().lock);
        if (sim::reg().nodes.count(path) != 0)
            return 0;
    }
    return access(board_path(path).c_str(), mode);
}

// select() over descriptors some of which are simulated nodes whose
// readiness the model tells through descriptors of its own: one wait in
// ppoll() over the caller's descriptors with those in the nodes' places.
int board_select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                 struct timeval *timeout)
{
    struct Wait {
        int fd;      // the caller's descriptor
        fd_set *in;  // the caller's set it answers for; null: the descriptor itself
    };
    // Kept per thread, so that a wait allocates nothing once warm.
    thread_local std::vector<pollfd> polls;
    thread_local std::vector<Wait> waits;
    polls.clear();
    waits.clear();
    bool custom = false;
    auto wanted = [](fd_set *set, int fd) { return set != nullptr && FD_ISSET(fd, set); };
    {
        std::lock_guard<std::mutex> g(sim::reg().lock);
        auto &open = sim::reg().open_nodes;
        for (int fd = 0; fd < nfds; ++fd) {
            bool r = wanted(readfds, fd), w = wanted(writefds, fd), e = wanted(exceptfds, fd);
            if (!r && !w && !e)
                continue;
            int rfd = -1, efd = -1;
            auto it = open.find(fd);
            if (it != open.end() && (r || e) && it->second->wait_fds(fd, &rfd, &efd)) {
                custom = true;
                if (r && rfd >= 0) {
                    polls.push_back({rfd, POLLIN, 0});
                    waits.push_back({fd, readfds});
                }
                if (e && efd >= 0) {
                    polls.push_back({efd, POLLIN, 0});
                    waits.push_back({fd, exceptfds});
                }
                if (!w)
                    continue;
                r = e = false;
            }
            short events = static_cast<short>((r ? POLLIN : 0) | (w ? POLLOUT : 0) | (e ? POLLPRI : 0));
            polls.push_back({fd, events, 0});
            waits.push_back({fd, nullptr});
        }
    }
    if (!custom)
        return select(nfds, readfds, writefds, exceptfds, timeout);

    timespec ts{};
    if (timeout != nullptr) {
        ts.tv_sec = timeout->tv_sec;
        ts.tv_nsec = timeout->tv_usec * 1000;
    }
    int n = ppoll(polls.data(), polls.size(), timeout != nullptr ? &ts : nullptr, nullptr);
    if (n < 0)
        return -1;
    fd_set out_r, out_w, out_e;
    FD_ZERO(&out_r);
    FD_ZERO(&out_w);
    FD_ZERO(&out_e);
    int found = 0;
    auto mark = [&](fd_set *out, int fd) {
        if (!FD_ISSET(fd, out)) {
            FD_SET(fd, out);
            ++found;
        }
    };
    for (size_t i = 0; i < polls.size(); ++i) {
        const short re = polls[i].revents;
        const int fd = waits[i].fd;
        if (re == 0)
            continue;
        if (waits[i].in != nullptr) {
            if (re & POLLIN)
                mark(waits[i].in == readfds ? &out_r : &out_e, fd);
            continue;
        }
        if (re & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        if (wanted(readfds, fd) && (re & (POLLIN | POLLHUP | POLLERR)))
            mark(&out_r, fd);
        if (wanted(writefds, fd) && (re & (POLLOUT | POLLERR)))
            mark(&out_w, fd);
        if (wanted(exceptfds, fd) && (re & POLLPRI))
            mark(&out_e, fd);
    }
    if (readfds)
        *readfds = out_r;
    if (writefds)
        *writefds = out_w;
    if (exceptfds)
        *exceptfds = out_e;
    return found;
}

int board_system(const char *command)
{
    sim::install_builtins();
    // As system(NULL): the board has a shell.
    if (command == nullptr)
        return 1;
    bool ok;
    auto cmds = sim::parse(command, &ok);
    int code = 127;
    if (ok) {
        for (auto &argv : cmds) {
            sim::Command handler;
            {
                std::lock_guard<std::mutex> g(sim::reg().lock);
                auto it = sim::reg().commands.find(argv[0]);
                if (it != sim::reg().commands.end())
                    handler = it->second;
            }
            code = handler ? handler(argv) : -1;
            if (code < 0) {
                ok = false;
                break;
            }
        }
    }
    if (!ok) {
        sim::log(std::string("shell: refused (127): ") + command);
        return 127 << 8;
    }
    sim::log(std::string("shell: ") + command + (code != 0 ? " -> " + std::to_string(code) : ""));
    return (code & 0xff) << 8;
}

int board_exec(const char *const argv[])
{
    sim::install_builtins();
    if (argv == nullptr || argv[0] == nullptr)
        return 127 << 8;
    std::vector<std::string> args;
    for (const char *const *a = argv; *a != nullptr; ++a)
        args.emplace_back(*a);
    sim::Program prog;
    {
        std::lock_guard<std::mutex> g(sim::reg().lock);
        auto it = sim::reg().programs.find(args[0]);
        if (it != sim::reg().programs.end())
            prog = it->second;
    }
    std::string line;
    for (auto &a : args)
        line += (line.empty() ? "" : " ") + a;
    if (!prog) {
        sim::log("exec: refused (127): " + line);
        return 127 << 8;
    }
    int code = prog(args);
    sim::log("exec: " + line + (code != 0 ? " -> " + std::to_string(code) : ""));
    return (code & 0xff) << 8;
}
