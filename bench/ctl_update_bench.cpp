// What `kt800ctl update` costs the host as packages grow: for signed packages
// of 8, 16, 32 and 64 MiB (one file item of random bytes for /jffs2), a fresh
// kt800-sim in autorun mode each (an applied update reboots the board), and
// kt800ctl run against its HID socket as the user runs it, its progress bar
// on a terminal. Per package: kt800ctl's peak resident set as the kernel
// reports it, that less the baseline (the median peak of five `kt800ctl
// version` against the same board, measured in the same run), and the whole
// command's time, upload and the device's update until it reports the
// outcome, and how often the progress bar was drawn.
//
//   bench_ctl_update [--sizes MIB,MIB,...]
//
// Other arguments (those bench/run passes to every benchmark) are ignored.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sim_process.h"
#include "tools/kt800pkg/pkgtool.h"

extern char **environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kDevKey = KT800_SOURCE_DIR "/sim/devkey/kt800-development-signing.key";

struct Scratch {
    std::string dir;
    Scratch()
    {
        std::string tmpl = (fs::temp_directory_path() / "kt800-bench-ctl.XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr)
            abort();
        dir = tmpl;
    }
    ~Scratch()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// A signed package of one `mib` MiB file item of random bytes (the board
// takes files of any size in /jffs2; its partitions are 1 and 4 MiB).
std::string make_package(const std::string &dir, size_t mib, uint64_t seed)
{
    const std::string item = dir + "/item.bin", pkg = dir + "/p" + std::to_string(mib) + ".pkg";
    {
        std::ofstream out(item, std::ios::binary);
        std::vector<uint64_t> buf((1 << 20) / sizeof(uint64_t));
        for (size_t m = 0; m < mib; ++m) {
            for (auto &w : buf) {  // splitmix64
                uint64_t z = (seed += 0x9E3779B97F4A7C15ull);
                z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
                z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
                w = z ^ (z >> 31);
            }
            out.write(reinterpret_cast<const char *>(buf.data()), static_cast<std::streamsize>(1 << 20));
        }
    }
    const kt800pkg::SecretKey key = kt800pkg::read_secret_key(kDevKey);
    kt800pkg::PackagePlan plan{"KT800", "1.0.7", "2021-03-02", {}};
    plan.items.push_back({5, item, "/jffs2/bench-" + std::to_string(mib) + ".bin", "", "", 0});
    kt800pkg::build_package(plan, pkg, &key);
    fs::remove(item);
    return pkg;
}

struct CtlResult {
    int rc = -1;           // exit code; -1: did not start or was killed
    long peak_kib = 0;     // ru_maxrss
    double seconds = 0;
    size_t redraws = 0;    // of the progress bar
    std::string last_err;  // the terminal's last line
};

// The kernel's peak resident set of a process counts the memory it had
// before its exec: a child of this program, forked or spawned, would report
// this program's peak. So kt800ctl is started by this program started anew
// (small), from a fork whose peak is reset to what it holds, and that
// launcher hands back the child's exit code, peak (KiB) and seconds.
constexpr const char *LAUNCH_ARG = "--launch-measured";

int launch_measured(const char *result, char **argv)
{
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            (void)!write(fd, "5", 1);  // peak RSS := current RSS
            close(fd);
        }
        execv(argv[0], argv);
        _exit(127);
    }
    int st = 0;
    struct rusage ru{};
    if (pid < 0 || wait4(pid, &st, 0, &ru) != pid)
        return 1;
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    FILE *f = fopen(result, "w");
    if (f == nullptr)
        return 1;
    fprintf(f, "%d %ld %.6f\n", WIFEXITED(st) ? WEXITSTATUS(st) : -1, ru.ru_maxrss, seconds);
    return fclose(f) == 0 ? 0 : 1;
}

// kt800ctl with `args`, its standard error the slave of a pty (a terminal,
// so the progress bar is drawn) that a thread drains; the simulator's
// output is pumped while it runs.
CtlResult run_ctl(kt800test::SimProcess &sim, const std::vector<std::string> &args, const std::string &dir)
{
    CtlResult r;
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return r;
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        close(master);
        return r;
    }
    const std::string self = fs::read_symlink("/proc/self/exe").string(), result = dir + "/ctl.result",
                      out = dir + "/ctl.out";
    fs::remove(result);
    std::vector<std::string> argv{self, LAUNCH_ARG, result, KT800CTL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    for (auto &a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, slave, 2);
    // A group of its own, so that a run that hangs ends with kt800ctl.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    const auto t0 = Clock::now();
    const int spawned = posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(slave);
    if (spawned != 0) {
        close(master);
        return r;
    }
    std::string term;
    // Ends once the child's end of the pty is closed (EIO).
    std::thread drain([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0)
            term.append(buf, static_cast<size_t>(n));
    });
    int st = 0;
    const auto deadline = t0 + 900s;
    for (;;) {
        pid_t w = waitpid(pid, &st, WNOHANG);
        if (w == pid)
            break;
        if (w < 0 || Clock::now() > deadline) {
            kill(-pid, SIGKILL);
            waitpid(pid, &st, 0);
            break;
        }
        sim.output();  // keeps the simulator's pipe from filling
        std::this_thread::sleep_for(2ms);
    }
    drain.join();
    close(master);
    if (FILE *f = fopen(result.c_str(), "r")) {
        if (fscanf(f, "%d %ld %lf", &r.rc, &r.peak_kib, &r.seconds) != 3)
            r.rc = -1;
        fclose(f);
    }
    for (size_t at = term.find("\rupload ["); at != std::string::npos; at = term.find("\rupload [", at + 1))
        ++r.redraws;
    while (!term.empty() && (term.back() == '\n' || term.back() == '\r'))
        term.pop_back();
    size_t nl = term.find_last_of("\r\n");
    r.last_err = nl == std::string::npos ? term : term.substr(nl + 1);
    return r;
}

struct Row {
    size_t mib = 0;
    uintmax_t bytes = 0;
    long baseline_kib = 0;  // kt800ctl version, against this board
    CtlResult update;
    bool rebooted = false;
    std::string why;
};

Row measure(const std::string &dir, size_t mib)
{
    Row row;
    row.mib = mib;
    const std::string pkg = make_package(dir, mib, 0x6b74383030ull + mib);
    row.bytes = fs::file_size(pkg);
    const std::string root = dir + "/board", hid = root + "/hid.sock";
    fs::create_directories(root);
    {
        kt800test::SimProcess sim({"--root", root, "--hid", hid, "--plugged"}, {"autorun"});
        // Up once it answers; the answering query is the baseline.
        const auto up_deadline = Clock::now() + 60s;
        CtlResult v;
        while ((v = run_ctl(sim, {"--hid-socket", hid, "--timeout", "2", "version"}, dir)).rc != 0 &&
               Clock::now() < up_deadline && sim.running())
            sim.wait_output("\x01never", 100ms);
        if (v.rc != 0) {
            row.why = "the board did not come up";
        } else {
            // A process's peak varies by some pages from run to run: the
            // median of a few.
            std::vector<long> peaks{v.peak_kib};
            for (int i = 0; i < 4; ++i)
                if ((v = run_ctl(sim, {"--hid-socket", hid, "--timeout", "2", "version"}, dir)).rc == 0)
                    peaks.push_back(v.peak_kib);
            std::sort(peaks.begin(), peaks.end());
            row.baseline_kib = peaks[peaks.size() / 2];
            row.update = run_ctl(sim, {"--hid-socket", hid, "update", pkg, "--wait", "600"}, dir);
            // An applied update reboots the board: kt800-sim exits.
            const int st = sim.wait(row.update.rc == 0 ? 60s : 1s);
            row.rebooted = st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
            if (row.update.rc != 0)
                row.why = "kt800ctl exit " + std::to_string(row.update.rc) + ": " + row.update.last_err;
            else if (!row.rebooted)
                row.why = "no reboot after the update";
        }
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove(pkg, ec);
    return row;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 4 && strcmp(argv[1], LAUNCH_ARG) == 0)
        return launch_measured(argv[2], argv + 3);
    std::vector<size_t> sizes{8, 16, 32, 64};
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--sizes") == 0 && i + 1 < argc) {
            sizes.clear();
            for (const char *p = argv[++i]; *p != '\0';) {
                char *end;
                const unsigned long v = strtoul(p, &end, 10);
                if (end == p || v == 0 || v > 1024) {
                    fprintf(stderr, "bench_ctl_update: --sizes takes MiB counts (1-1024) separated by commas\n");
                    return 2;
                }
                sizes.push_back(v);
                p = *end == ',' ? end + 1 : end;
            }
        }
    }
    Scratch scratch;
    printf("kt800ctl update of a signed package (one file item of random bytes) to a fresh kt800-sim\n"
           "over its HID socket, the progress bar on a terminal. Peak RSS: kt800ctl's, as the kernel\n"
           "reports it; baseline: the median peak of 5 `kt800ctl version` against the same board.\n"
           "Seconds: the whole command, upload and the device's update until it reports the outcome.\n\n");
    printf("%-9s %-10s %-13s %-13s %-16s %-8s %-7s %-8s %s\n", "package", "bytes", "baseline KiB",
           "peak RSS KiB", "peak - baseline", "seconds", "MiB/s", "redraws", "result");
    int failed = 0;
    for (size_t mib : sizes) {
        Row r;
        try {
            r = measure(scratch.dir, mib);
        } catch (const std::exception &e) {
            r.mib = mib;
            r.why = e.what();
        }
        const CtlResult &u = r.update;
        if (r.baseline_kib == 0) {
            printf("%3zu MiB   (%s)\n", mib, r.why.c_str());
            ++failed;
            continue;
        }
        char diff[32];
        snprintf(diff, sizeof diff, "%+ld KiB", u.peak_kib - r.baseline_kib);
        printf("%3zu MiB   %-10ju %-13ld %-13ld %-16s %-8.2f %-7.1f %-8zu %s\n", mib, r.bytes,
               r.baseline_kib, u.peak_kib, diff, u.seconds,
               static_cast<double>(r.bytes) / (1 << 20) / u.seconds, u.redraws,
               r.why.empty() ? "applied, rebooted" : r.why.c_str());
        fflush(stdout);
        if (!r.why.empty())
            ++failed;
    }
    return failed == 0 ? 0 : 1;
}
