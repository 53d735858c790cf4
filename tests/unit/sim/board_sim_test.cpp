// The simulated board's core: board paths, the emulated shell and programs,
// device nodes behind the board port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "sim/board/sim_board.h"
#include "tests/support/board_root.h"

namespace {

// Drives the board port against a simulated board whose files live under a BoardRoot directory,
// and checks each call by its return value, by files under that root and by the text in
// /board.log. Emulated commands, programs and device nodes are registered through sim:: first,
// then reached through board_system, board_exec or board_open with the name they were registered
// under. Commands and programs answer in the form of a wait status, the exit code shifted left by
// eight, so a refusal reads 127 << 8.
class BoardSim : public ::testing::Test {
protected:
    kt800test::BoardRoot root;
    // Reads the file again on each call, so a check made after a command sees the line that
    // command has just added.
    std::string log() const { return root.read("/board.log"); }
};

TEST_F(BoardSim, PathsMapIntoTheRoot)
{
    const std::string r = root.dir();
    struct Row {
        const char *board;
        std::string here;
    };
    // Absolute paths go under the root and relative ones under its /app, with any leading ./ parts
    // dropped. An empty path stays empty instead of naming the root directory.
    const std::vector<Row> rows = {
        {"/jffs2/ConfAudio.json", r + "/jffs2/ConfAudio.json"},
        {"/sys/class/gpio/gpio0/value", r + "/sys/class/gpio/gpio0/value"},
        {"./ConfAudio.json", r + "/app/ConfAudio.json"},
        {"././ConfAudio.json", r + "/app/ConfAudio.json"},
        {"ConfAudio.json", r + "/app/ConfAudio.json"},
        {"", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.board);
        EXPECT_EQ(board_path(row.board).c_str(), row.here);
    }
    EXPECT_STREQ(board_path(nullptr).c_str(), "");
    // A path that does not fit the buffer maps to nothing, which no open takes.
    const std::string too_long = "/" + std::string(sizeof(BoardPath::sz), 'a');
    // The slash and sizeof(sz) letters are already one character more than the buffer holds,
    // before the root or the terminating zero is counted.
    EXPECT_STREQ(board_path(too_long.c_str()).c_str(), "");

    root.write("/tmp/x", "board file");
    int fd = board_open("/tmp/x", O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[16] = {};
    // The ten bytes are exactly "board file": root.write adds no newline, unlike the emulated
    // echo.
    EXPECT_EQ(read(fd, buf, sizeof buf), 10);
    EXPECT_EQ(board_close(fd), 0);
    EXPECT_EQ(board_access("/tmp/x", R_OK), 0);
    EXPECT_EQ(board_access("/tmp/none", F_OK), -1);
}

TEST_F(BoardSim, ShellCommandsOfTheApplication)
{
    EXPECT_EQ(board_system("echo 1 > /proc/sys/vm/drop_caches"), 0);
    EXPECT_EQ(board_system("echo 'run' > /tmp/appboot"), 0);
    // The quotes are gone and a newline is added, as a shell's echo would do.
    EXPECT_EQ(root.read("/tmp/appboot"), "run\n");
    EXPECT_FALSE(sim::reboot_requested());
    EXPECT_EQ(board_system("reboot"), 0);
    EXPECT_TRUE(sim::reboot_requested());
    const std::string l = log();
    EXPECT_NE(l.find("] shell: echo 1 > /proc/sys/vm/drop_caches\n"), std::string::npos) << l;
    EXPECT_NE(l.find("] shell: echo 'run' > /tmp/appboot\n"), std::string::npos) << l;
    EXPECT_NE(l.find("] reboot\n"), std::string::npos) << l;
    EXPECT_NE(board_system(nullptr), 0);  // there is a shell
}

TEST_F(BoardSim, UnknownCommandsAreRefusedAndLogged)
{
    // Besides unknown names, this covers known commands in unsupported forms: extra arguments,
    // echo without a redirection, another target file, command lists, pipes, substitutions, an
    // open quote and blank lines.
    const std::vector<std::string> rows = {
        "ls /",
        "reboot now",
        "echo hello",
        "echo 1 > /etc/passwd",
        "echo 1 > /tmp/appboot && reboot",
        "echo 1 | reboot",
        "echo $(reboot) > /tmp/appboot",
        "echo `reboot` > /tmp/appboot",
        "echo 'run > /tmp/appboot",
        "",
        "   ",
    };
    for (const std::string &cmd : rows) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(board_system(cmd.c_str()), 127 << 8);
        EXPECT_NE(log().find("] shell: refused (127): " + cmd + "\n"), std::string::npos);
    }
    EXPECT_FALSE(sim::reboot_requested());
    // A line is refused as a whole. Four rows name /tmp/appboot, and none may have written it
    // before the rest was rejected.
    EXPECT_FALSE(root.exists("/tmp/appboot"));
}

TEST_F(BoardSim, ExitCodesOfEmulatedCommands)
{
    // argv[0] is the command's own name, so one argument makes a size of 2. The -1 returned for
    // other counts tells the shell that the form is unknown, which it reports as 127.
    sim::add_command("flaky", [](const std::vector<std::string> &argv) {
        return argv.size() == 2 ? std::stoi(argv[1]) : -1;
    });
    EXPECT_EQ(board_system("flaky 3"), 3 << 8);
    EXPECT_NE(log().find("] shell: flaky 3 -> 3\n"), std::string::npos);
    EXPECT_EQ(board_system("flaky 0; flaky 2"), 2 << 8);  // a list ends with its last status
    EXPECT_EQ(board_system("flaky"), 127 << 8);           // a form the command does not know
    // Only 1 to 3 can be written to drop_caches.
    EXPECT_EQ(board_system("echo 4 > /proc/sys/vm/drop_caches"), 1 << 8);
}

TEST_F(BoardSim, Programs)
{
    std::vector<std::string> seen;
    // The program writes to a local through a reference, so it must not be run once this test has
    // returned.
    sim::add_program("/usr/sbin/tool", [&](const std::vector<std::string> &argv) {
        seen = argv;
        return 4;
    });
    const char *const argv[] = {"/usr/sbin/tool", "-x", "a b", nullptr};
    // The argument "a b" must arrive in one piece, because board_exec passes the list on without
    // splitting it as a shell would.
    EXPECT_EQ(board_exec(argv), 4 << 8);
    EXPECT_EQ(seen, (std::vector<std::string>{"/usr/sbin/tool", "-x", "a b"}));
    const char *const unknown[] = {"/bin/sh", "-c", "reboot", nullptr};
    EXPECT_EQ(board_exec(unknown), 127 << 8);
    EXPECT_NE(log().find("] exec: refused (127): /bin/sh -c reboot\n"), std::string::npos);
    const char *const empty[] = {nullptr};
    EXPECT_EQ(board_exec(empty), 127 << 8);
    EXPECT_FALSE(sim::reboot_requested());
}

// A device node: one end of a pipe, with an ioctl and a readiness of its own.
class PipeNode : public sim::Node {
public:
    // fds[0] is the descriptor the board gets; fds[1] stays with the node, so that the test can
    // put data in the pipe.
    int fds[2] = {-1, -1};
    int closed = 0;
    int event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // the node's exceptional condition
    ~PipeNode() override { ::close(event); }
    int open(int) override
    {
        if (pipe(fds) != 0)
            return -1;
        return fds[0];
    }
    // Ends both halves of the pipe. The eventfd belongs to the node itself and lasts until the
    // destructor.
    int close(int fd) override
    {
        ++closed;
        ::close(fds[1]);
        return ::close(fd);
    }
    int ioctl(int, unsigned long request, void *arg) override
    {
        if (request != 0x1234)
            return sim::Node::ioctl(0, request, arg);
        *static_cast<int *>(arg) = 42;
        return 0;
    }
    // Answers with the descriptors to watch in place of the node's own: input on event is what
    // makes the node exceptional.
    bool wait_fds(int, int *readable, int *exceptional) override
    {
        *readable = -1;  // never, whatever the pipe holds
        *exceptional = event;
        return true;
    }
};

TEST_F(BoardSim, DeviceNodes)
{
    // The test keeps its own share of the node, so the pipe ends and the close count can still be
    // read after the board has closed it.
    auto node = std::make_shared<PipeNode>();
    sim::add_node("/dev/test0", node);
    EXPECT_EQ(board_access("/dev/test0", F_OK), 0);
    int fd = board_open("/dev/test0", O_RDWR);
    ASSERT_EQ(fd, node->fds[0]);
    int v = 0;
    EXPECT_EQ(board_ioctl(fd, 0x1234, &v), 0);
    EXPECT_EQ(v, 42);
    errno = 0;
    EXPECT_EQ(board_ioctl(fd, 0x99, &v), -1);
    EXPECT_EQ(errno, ENOTTY);

    // The node's own readiness decides: its pipe holding data does not make
    // it readable, and it is exceptional once its event is up. The wait ends
    // when the event comes, beside an ordinary descriptor that stays quiet.
    ASSERT_EQ(write(node->fds[1], "x", 1), 1);
    int quiet[2];
    ASSERT_EQ(pipe(quiet), 0);
    // select() overwrites its sets with the result, so they have to be filled again before each
    // call.
    auto arm = [&](fd_set *r, fd_set *e) {
        FD_ZERO(r);
        FD_ZERO(e);
        FD_SET(fd, r);
        FD_SET(fd, e);
        FD_SET(quiet[0], r);
    };
    const int nfds = std::max(fd, quiet[0]) + 1;
    fd_set rd, ex;
    arm(&rd, &ex);
    timeval none{0, 10000};
    EXPECT_EQ(board_select(nfds, &rd, nullptr, &ex, &none), 0);
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        uint64_t one = 1;
        EXPECT_EQ(write(node->event, &one, sizeof one), 8);
    });
    arm(&rd, &ex);
    timeval wait{30, 0};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(board_select(nfds, &rd, nullptr, &ex, &wait), 1);
    later.join();
    // The wait may last 30 s, so returning within 20 s shows that the event ended it and not the
    // timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_TRUE(FD_ISSET(fd, &ex));
    EXPECT_FALSE(FD_ISSET(fd, &rd));
    EXPECT_FALSE(FD_ISSET(quiet[0], &rd));
    // The ordinary descriptor by select()'s own rules.
    ASSERT_EQ(write(quiet[1], "y", 1), 1);
    arm(&rd, &ex);
    // The event counter was not read, so the node is still exceptional; with the byte in the quiet
    // pipe that makes two bits set.
    EXPECT_EQ(board_select(nfds, &rd, nullptr, &ex, &none), 2);
    EXPECT_TRUE(FD_ISSET(quiet[0], &rd));
    close(quiet[0]);
    close(quiet[1]);

    EXPECT_EQ(board_close(fd), 0);
    EXPECT_EQ(node->closed, 1);
    sim::remove_node("/dev/test0");
    EXPECT_EQ(board_access("/dev/test0", F_OK), -1);
}

}  // namespace
