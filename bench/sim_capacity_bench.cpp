// How fast the simulated board can run the whole device on this machine: the
// largest --speed at which kt800-sim runs the application without an xrun,
// for each build of kt800-sim found, without and with the USB host's far end
// (capture and playback over the gadget). The tests assert nothing of this
// (a busy machine lowers it); it is measured here.
//
//   bench_sim_capacity [--sim LABEL=PATH]... [--board-s S]
//
// Without --sim: the kt800-sim next to this program ("default" when it is
// build/default) and that of the asan build beside it (build/asan), when
// built. Other arguments (those bench/run passes to every benchmark) are
// ignored.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/usb_host_client.h"

extern char **environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Build {
    std::string label;
    std::string sim;
};

struct Trial {
    bool ran = false;  // the board came up and ended cleanly
    int xruns = 0;     // of every card, and the host's far-end overruns
    std::string why;   // when it did not run
};

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The xruns the application met: each one it reports with a line.
int reported_xruns(const std::string &output)
{
    int n = 0;
    for (const char *what : {"snd_pcm_readi error", "snd_pcm_writei error"})
        for (size_t at = output.find(what); at != std::string::npos; at = output.find(what, at + 1))
            ++n;
    return n;
}

// One run of `board_s` seconds of board time at `speed` (and at least two
// seconds of real time), from the moment the microphone task started. What
// counts is what happens while the board runs: the underruns of streams
// left without data as the application ends are not the machine's.
Trial run(const Build &b, double speed, bool far_end, double board_s)
{
    Trial t;
    std::string root = (fs::temp_directory_path() / "kt800-capacity.XXXXXX").string();
    if (mkdtemp(root.data()) == nullptr) {
        t.why = "mkdtemp";
        return t;
    }
    std::string sock = root + "/host.sock", out = root + "/out.txt";
    // Interactive mode: the x on its input ends the run.
    std::vector<std::string> args{b.sim, "--root", root, "--interactive", "--speed", std::to_string(speed)};
    if (far_end)
        args.insert(args.end(), {"--host", sock, "--plugged", "--far-end", "speech:3000"});
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        t.why = "pipe";
        return t;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    if (rc != 0) {
        close(in[1]);
        t.why = "cannot start " + b.sim;
        return t;
    }
    auto up = [&] { return slurp(out).find("tskmicin_init") != std::string::npos; };
    auto start = Clock::now();
    while (!up() && Clock::now() - start < 120s && waitpid(pid, nullptr, WNOHANG) == 0)
        std::this_thread::sleep_for(20ms);
    long long overruns = 0;
    int xruns = 0;
    bool streaming = up();
    std::unique_ptr<kt800test::UsbHostClient> host;
    if (streaming && far_end) {
        host = std::make_unique<kt800test::UsbHostClient>(sock, 60s);
        streaming = host->connected();
        for (const char *cmd : {"capture on 48000", "play on 48000"}) {
            auto end = Clock::now() + 60s;
            while (streaming && host->command(cmd) != "ok")
                streaming = Clock::now() < end;
        }
    }
    if (streaming) {
        std::this_thread::sleep_for(std::chrono::duration<double>(std::max(board_s / speed, 2.0)));
        if (far_end)
            overruns = host->status("overruns");
        xruns = reported_xruns(slurp(out));
    }
    (void)!write(in[1], "x\n", 2);
    close(in[1]);
    int st = 0;
    auto end = Clock::now() + 120s;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (Clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
        }
        std::this_thread::sleep_for(20ms);
    }
    t.ran = streaming && overruns >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    t.xruns = xruns + static_cast<int>(std::max<long long>(overruns, 0));
    if (!t.ran)
        t.why = !streaming ? "did not come up" : "did not end cleanly";
    std::error_code ec;
    fs::remove_all(root, ec);
    return t;
}

struct Capacity {
    double largest = 0;     // largest speed without an xrun; 0: none
    double first_bad = 0;   // the speed that had one; 0: none up to the last tried
    int xruns = 0;          // there
    std::string why;
};

// Up the ladder until a speed has an xrun twice in a row (one run may meet a
// moment of other work on the machine).
Capacity measure(const Build &b, bool far_end, double board_s)
{
    static const double ladder[] = {1, 2, 4, 6, 8, 10, 12, 16, 20, 24, 28, 32, 40, 48, 56, 64, 80, 96, 128, 160, 192, 256};
    Capacity c;
    for (double speed : ladder) {
        Trial t = run(b, speed, far_end, board_s);
        if (t.ran && t.xruns > 0)
            t = run(b, speed, far_end, board_s);
        if (!t.ran) {
            c.why = t.why + " at speed " + std::to_string(static_cast<int>(speed));
            break;
        }
        fprintf(stderr, "  %s, %s far end, speed %g: %d xruns\n", b.label.c_str(), far_end ? "with" : "without",
                speed, t.xruns);
        if (t.xruns > 0) {
            c.first_bad = speed;
            c.xruns = t.xruns;
            break;
        }
        c.largest = speed;
    }
    return c;
}

std::vector<Build> default_builds(const char *argv0)
{
    std::vector<Build> out;
    std::error_code ec;
    fs::path self = fs::canonical("/proc/self/exe", ec);
    if (ec)
        self = fs::absolute(argv0);
    fs::path bin = self.parent_path();
    if (fs::exists(bin / "kt800-sim"))
        out.push_back({bin.parent_path().filename().string(), (bin / "kt800-sim").string()});
    fs::path asan = bin.parent_path().parent_path() / "asan" / "bin" / "kt800-sim";
    if (bin.parent_path().filename() != "asan" && fs::exists(asan))
        out.push_back({"asan", asan.string()});
    return out;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<Build> builds;
    double board_s = 20;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--sim" && i + 1 < argc) {
            std::string v = argv[++i];
            size_t eq = v.find('=');
            builds.push_back(eq == std::string::npos ? Build{v, v} : Build{v.substr(0, eq), v.substr(eq + 1)});
        } else if (a == "--board-s" && i + 1 < argc) {
            board_s = atof(argv[++i]);
        }
    }
    if (builds.empty())
        builds = default_builds(argv[0]);
    if (builds.empty()) {
        fprintf(stderr, "bench_sim_capacity: no kt800-sim found; name one with --sim LABEL=PATH\n");
        return 1;
    }
    printf("Largest kt800-sim --speed without an xrun (%g s of board time a run; the application on the\n"
           "simulated board, its algorithm library, every card; the far end: the USB host capturing and\n"
           "playing speech at 48 kHz)\n\n",
           board_s);
    printf("%-10s %-8s %-14s %s\n", "build", "far end", "largest speed", "first speed with an xrun");
    for (const Build &b : builds) {
        for (bool far_end : {false, true}) {
            Capacity c = measure(b, far_end, board_s);
            char largest[32] = "below 1", bad[96];
            if (c.largest > 0)
                snprintf(largest, sizeof largest, "%g", c.largest);
            if (!c.why.empty())
                snprintf(bad, sizeof bad, "(%s)", c.why.c_str());
            else if (c.first_bad > 0)
                snprintf(bad, sizeof bad, "%g (%d xruns)", c.first_bad, c.xruns);
            else
                snprintf(bad, sizeof bad, "none up to 256");
            printf("%-10s %-8s %-14s %s\n", b.label.c_str(), far_end ? "yes" : "no", largest, bad);
            fflush(stdout);
        }
    }
    return 0;
}
