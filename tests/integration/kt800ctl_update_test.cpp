// kt800ctl's upload of a large package over the simulated HID link, with its
// progress bar on a terminal as a user sees it.
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/integration/ctl_board.h"
#include "tests/support/board_root.h"
#include "tests/support/sim_process.h"

using namespace kt800test;
using namespace std::chrono_literals;

namespace {

struct TtyRun {
    int rc = -1;
    std::string out, tty;  // standard output; what reached the terminal
    double seconds = 0;
};

// kt800ctl with its standard error on a terminal, read as it comes.
TtyRun ctl_on_a_terminal(const std::vector<std::string> &args)
{
    TtyRun r;
    int master, slave;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return r;
    FILE *out = tmpfile();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fileno(out), 1);
    posix_spawn_file_actions_adddup2(&fa, slave, 2);
    posix_spawn_file_actions_addclose(&fa, master);
    pid_t pid;
    auto start = std::chrono::steady_clock::now();
    bool spawned = spawn_ctl(args, &fa, &pid);
    posix_spawn_file_actions_destroy(&fa);
    close(slave);
    auto deadline = start + 120s;
    int st = 0;
    bool ended = !spawned;
    // Until the program has ended and the terminal holds nothing more.
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) {
                r.tty.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (ended)
                break;
        } else if (ended) {
            break;
        }
        if (!ended && waitpid(pid, &st, WNOHANG) == pid) {
            ended = true;
            r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        if (!ended && std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            ended = true;
        }
    }
    close(master);
    rewind(out);
    r.out = slurp(fileno(out));
    fclose(out);
    return r;
}

TEST(Kt800ctlUpdate, ALargePackageGoesWholeWithAFewRedrawsASecond)
{
    std::string root = temp_root(), hid = root + "/hid.sock";
    SimProcess sim({"--root", root, "--hid", hid, "--host", root + "/host.sock", "--plugged"}, {"autorun"});
    auto device = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--hid-socket", hid, "--timeout", "5"});
        return args;
    };
    ASSERT_TRUE(wait_for([&] { return ctl(device({"version"})).rc == 0; }, 30s));

    // 1 MiB that is no package: uploaded whole (unchecked), then refused.
    std::string pkg(1 << 20, '\0');
    for (size_t i = 0; i < pkg.size(); ++i)
        pkg[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file(root + "/big.pkg", pkg);
    TtyRun u = ctl_on_a_terminal(device({"update", root + "/big.pkg", "--wait", "60", "--no-check"}));
    EXPECT_EQ(u.rc, 6) << u.out << u.tty;
    EXPECT_NE(u.out.find("update state 4: failed"), std::string::npos) << u.out;
    EXPECT_TRUE(read_file(root + "/tmp/update.bin") == pkg);

    // 19066 chunks; the bar is drawn at the start, at most five times a
    // second, and at the end.
    size_t draws = static_cast<size_t>(std::count(u.tty.begin(), u.tty.end(), '\r'));
    draws -= static_cast<size_t>(std::count(u.tty.begin(), u.tty.end(), '\n'));  // the pty's CR LF
    EXPECT_GE(draws, 2u) << u.tty;
    EXPECT_LE(draws, static_cast<size_t>(u.seconds * 5) + 2) << u.seconds << " s";
    EXPECT_NE(u.tty.find("100% 1048576/1048576\r\n"), std::string::npos) << u.tty.substr(0, 400);

    sim.kill(SIGKILL);
    sim.wait(20s);
    std::filesystem::remove_all(root);
}

}  // namespace
