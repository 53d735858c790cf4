// The simulated board: the board model behind the board port's simulated
// binding. Board paths live under a root folder; device nodes, shell
// commands and the board log are provided by the parts of the model.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {

// The board root. Until it is set, board paths map to themselves.
void set_root(const std::string &dir);
std::string root();

// Where a board path lives under the root: absolute paths below it,
// relative paths below its app/ folder (the application's working folder).
// Links are followed as the board follows them (an absolute target from the
// board's "/", ".." no further up than it), the last component's too; empty
// for a path whose ".." climbs above the board's "/" and for a link loop.
std::string map_path(const std::string &board_path);
// The same, but a link in the last place is the link itself: for calls
// that do not follow it (lstat, rename, unlink).
std::string map_path_nofollow(const std::string &board_path);

// Lays out a fresh board root: jffs2/, tmp/, app/, dev/, sys/class/gpio/
// with gpio0. Existing files are kept.
void make_root(const std::string &dir);

// board.log in the root: every shell command, flash write and reboot.
void log(const std::string &line);

// Milliseconds since the board model started.
long long uptime_ms();

// Milliseconds since the board was powered on. A board is powered on when a
// board model first starts on its root, which records the instant in
// tmp/power-on (the host's monotonic clock); a model started again on the
// same root before a reboot (the application restarted by its start script)
// is the same power-on. The emulated "reboot" removes the record.
long long since_power_on_ms();

// A shell command of the board. The handler gets the words of one command
// (quotes removed, redirections kept as words) and returns its exit code, or
// -1 when it does not know this form, which refuses the command with 127.
using Command = std::function<int(const std::vector<std::string> &argv)>;
void add_command(const std::string &name, Command handler);

// A file the board's shell may write with "echo TEXT > PATH": the handler gets
// TEXT and returns the exit code.
using EchoTarget = std::function<int(const std::string &text)>;
void add_echo_target(const std::string &board_path, EchoTarget handler);

// Runs a program of the board with arguments and no shell.
using Program = std::function<int(const std::vector<std::string> &argv)>;
void add_program(const std::string &board_path, Program handler);

// A device node. open() returns a real descriptor of this process, which the
// board port's calls on it are then routed through.
class Node {
public:
    virtual ~Node() = default;
    virtual int open(int flags) = 0;
    virtual int close(int fd);
    virtual int ioctl(int fd, unsigned long request, void *arg);
    virtual void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
    // Readiness for select() when the descriptor alone cannot tell it (an
    // event queue that flags the node exceptional, say): descriptors that
    // read as readable exactly while the node is readable, and while it has
    // an exceptional condition (-1: never). Returns false to leave the
    // descriptor to select() itself.
    virtual bool wait_fds(int fd, int *readable_fd, int *exceptional_fd);
};
void add_node(const std::string &board_path, std::shared_ptr<Node> node);
void remove_node(const std::string &board_path);
// The node at a board path, null when there is none: for one part of the
// board model to reach another's (the USB link and the HID gadget, say).
std::shared_ptr<Node> find_node(const std::string &board_path);

// Set by the emulated "reboot".
bool reboot_requested();

}  // namespace sim
