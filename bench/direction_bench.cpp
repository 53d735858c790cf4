// The direction report over simulated rooms, our library alone: a talker at
// 30 to 150 degrees at several distances and reverberation times, seated and
// standing, two talkers at once, a new talker, pure tones, the far end alone,
// a talker who stops in pauses of every kind and noise alone from power-on.
// The scenes are the quality table's and more; each group runs in a process
// of its own, up to -j at once (the library is one instance per process).
//   bench_direction [-j N] [--cfg FILE] [--only TEXT] [--runs N] [--angles] [--snr DB] [--md FILE]
// --only keeps the groups whose name holds TEXT; --angles prints how each
// single talker's angle is read; --snr sets a single talker's level over
// the room's noise (10 dB).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/algo_scene.h"

namespace {

using namespace kt800test;

// Renders rooms with talkers at known angles, runs them through the direction processing and
// scores the reported angles against the true ones. Each scene function returns finished table
// rows as text. The main function lists these calls as named groups, drops those not asked for and
// forks a child for each of the rest. A child sends its rows back through a pipe, and the parent
// files them under the group's index, so the table follows the list and not the order of
// finishing. The options sit in globals that must be set before the first fork, since the children
// work on copies.
const AecParam kDefaults{0, 5, 3, 32, 35, 40, 3};
const char *g_cfg = nullptr;
int g_runs = 6;  // renderings of each pause's noise
bool g_angles = false;  // each talker angle's reading on stderr
double g_snr = 10.0;    // of a single talker over the room's noise

// The value is passed on as a double, so `f` needs a floating-point conversion; counts are printed
// with "%.0f".
std::string fmt(const char *f, double v)
{
    char buf[64];
    snprintf(buf, sizeof buf, f, v);
    return buf;
}

Processed run(const Signals &sig) { return process(sig, g_cfg, kDefaults); }

void accumulate(DirectionStats &all, const DirectionStats &d)
{
    all.blocks += d.blocks;
    all.named += d.named;
    all.within10 += d.within10;
    all.elsewhere += d.elsewhere;
    all.mae += d.mae * d.named;
    all.worst = std::max(all.worst, d.worst);
}

// The four cells must match the header that main writes. The newline at the end lets rows be
// joined as they are.
std::string row(const std::string &metric, const std::string &scene, const std::string &target,
                const std::string &cell)
{
    return "| " + metric + " | " + scene + " | " + target + " | " + cell + " |\n";
}

// One talker at 30 to 150 degrees, diffuse fan noise 10 dB down (white noise
// without a room), over [0.5, 5) s of each scene.
std::string single(double rt, double dist, double height, const double *size = nullptr, double snr = NAN)
{
    // Without a level of its own a scene follows --snr. The quiet groups pass 0 and 5 dB and do
    // not change with the option.
    if (std::isnan(snr))
        snr = g_snr;
    // Below 10 dB, independent noise on each microphone (the microphones'
    // own, a quiet talker over it).
    const bool independent = rt == 0.0 || snr < 10.0;
    DirectionStats all;
    for (double angle : {30.0, 60.0, 90.0, 120.0, 150.0}) {
        Scene s;
        s.seconds = 5.0;
        s.rt60 = rt;
        // A null size leaves the scene's own room dimensions in place.
        if (size)
            std::copy(size, size + 3, s.size_m);
        Talk t{angle, -30.0, 40 + static_cast<uint32_t>(angle), 0.0, 1e9, 0.0, dist, height};
        s.talkers.push_back(t);
        // Renders twice. The first rendering shows how strong the talker arrives at this distance
        // and in this room, the noise level is worked out from that, and the second rendering
        // includes the noise. So the ratio holds at every distance and not only close by.
        const Signals noisy = [&] {
            Scene n = s;
            n.noise = independent ? NoiseType::White : NoiseType::Fan;
            n.noise_dbfs = noise_for_snr(render(s), snr);
            return render(n);
        }();
        const Processed out = run(noisy);
        const DirectionStats d = directions(out, t.heard_at_deg(), 0.5, 5.0);
        // Printed to stderr, which keeps these lines out of the table on stdout.
        if (g_angles) {
            double sum = 0.0;
            int n = 0;
            // Block b starts at b * kSceneBlock / 48000 s. An angle of 360 or more means that no
            // source is named, so it must stay out of the average.
            for (size_t b = 0; b < out.reports.size(); ++b)
                if (static_cast<double>(b) * kSceneBlock / 48000.0 >= 0.5 && out.reports[b][0] < 360.0) {
                    sum += out.reports[b][0];
                    ++n;
                }
            fprintf(stderr, "rt %.1f dist %.1f height %.2f: heard at %.1f, read at %.1f on average, error %.1f, %d of %d within 10\n",
                    rt, dist, height, t.heard_at_deg(), n ? sum / n : 360.0, d.mae, d.within10, d.blocks);
        }
        accumulate(all, d);
    }
    std::string scene = rt == 0.0 ? std::string("plane wave") : "RT60 " + fmt("%.1f", rt) + " s, " + fmt("%.1f", dist) + " m";
    if (height != 0.0)
        scene += ", standing";
    if (size)
        scene += ", room " + fmt("%.0f", size[0]) + " x " + fmt("%.0f", size[1]) + " x " + fmt("%.1f", size[2]);
    scene += ", " + fmt("%.0f", snr) + " dB SNR" + (independent && rt > 0.0 ? " (independent noise)" : "");
    // all.mae is still a sum here. With no named block there is nothing to divide by, and the cell
    // says "none".
    const std::string err = all.named ? fmt("%.1f", all.mae / all.named) + " / " + fmt("%.0f", all.worst) : "none";
    // The first two shares are of all blocks, the third only of those that named a source. 400
    // blocks with 300 named, 280 within and 20 elsewhere give 70 / 5 / 93. The max() turns an
    // empty count into 0 % instead of a division by zero.
    const std::string within = fmt("%.0f", 100.0 * all.within10 / std::max(all.blocks, 1)) + " / " +
                               fmt("%.0f", 100.0 * all.elsewhere / std::max(all.blocks, 1)) + " / " +
                               fmt("%.0f", 100.0 * all.within10 / std::max(all.named, 1));
    return row("mean abs. error / worst (deg)", scene, "", err) +
           row("within 10 deg / something else, of blocks / within 10, of reports (%)", scene, "", within);
}

std::string two(double a0, double a1, double rt, double dist)
{
    Scene s;
    s.seconds = 5.0;
    s.rt60 = rt;
    s.talkers.push_back({a0, -30.0, 61, 0.0, 1e9, 0.0, dist});
    s.talkers.push_back({a1, -30.0, 62, 0.0, 1e9, 0.0, dist});
    s.noise = NoiseType::White;
    s.noise_dbfs = -60.0;
    const Processed out = run(render(s));
    int both = 0, n = 0, named = 0;
    // The first 25 blocks are not scored.
    for (size_t b = 25; b < out.reports.size(); ++b) {
        bool a = false, c = false;
        // A talker may stand in any of the four places of a report. One entry could satisfy both
        // tests only if the talkers were 20 degrees apart or less; the groups in main set them 40
        // or 70 apart, so two entries are needed.
        for (size_t k = 0; k < 4; ++k) {
            a = a || std::fabs(out.reports[b][k] - a0) <= 10.0;
            c = c || std::fabs(out.reports[b][k] - a1) <= 10.0;
        }
        both += a && c;
        // The first place alone tells whether a block names a source at all.
        named += out.reports[b][0] < 360.0;
        ++n;
    }
    const std::string scene = "two talkers at " + fmt("%.0f", a0) + " and " + fmt("%.0f", a1) + " deg, " +
                              (rt > 0.0 ? "RT60 " + fmt("%.1f", rt) + " s, " + fmt("%.1f", dist) + " m" : "plane waves");
    return row("both within 10 deg / any named (%)", scene, "", fmt("%.0f", 100.0 * both / std::max(n, 1)) + " / " +
                                                                    fmt("%.0f", 100.0 * named / std::max(n, 1)));
}

// One talker gives way to another at 2.5 s. Measured are the delay until the new angle is first
// reported and how much the reading jumps from block to block while it follows one talker.
std::string handover()
{
    Scene s;
    s.seconds = 5.0;
    s.rt60 = 0.3;
    s.talkers.push_back({40.0, -30.0, 71, 0.0, 2.5});
    s.talkers.push_back({130.0, -30.0, 72, 2.5});
    s.noise = NoiseType::White;
    s.noise_dbfs = -60.0;
    const Processed out = run(render(s));
    // A negative `first` means not seen yet, and 360 in `last` means that the block before named
    // nobody.
    double first = -1.0, step = 0.0, last = 360.0;
    for (size_t b = 0; b < out.reports.size(); ++b) {
        const double t = static_cast<double>(b) * kSceneBlock / 48000.0, a = out.reports[b][0];
        if (first < 0.0 && t >= 2.5 && std::fabs(a - 130.0) <= 10.0)
            first = t - 2.5;
        // Changes of 45 degrees or more are left out, so the move from 40 to 130 does not count as
        // a step: 40, 44, 130 gives 4. A block without a source on either side gives no step.
        if (a < 360.0 && last < 360.0 && std::fabs(a - last) < 45.0)
            step = std::max(step, std::fabs(a - last));
        last = a;
    }
    return row("new talker first reported after (s) / largest step (deg)", "40 deg until 2.5 s, then 130 deg; RT60 0.3 s, 1 m",
               "", (first < 0.0 ? std::string("never") : fmt("%.2f", first)) + " / " + fmt("%.0f", step));
}

// A tone at 60 degrees for 2 s, then silence for 1 s.
std::string tone(double hz)
{
    Scene s;
    s.seconds = 3.0;
    s.rt60 = 0.3;
    s.talkers.push_back({60.0, -30.0, 1, 0.0, 2.0, hz});
    const Processed out = run(render(s));
    int wrong = 0, right = 0, after = 0;
    for (size_t b = 0; b < out.reports.size(); ++b) {
        const auto &r = out.reports[b];
        if (r[0] >= 360.0)
            continue;
        // The tone ends at 2 s, but reports count as late only from 2.5 s. Those in between are
        // still judged by their angle.
        if (static_cast<double>(b) * kSceneBlock / 48000.0 >= 2.5)
            ++after;
        else
            ++(std::fabs(r[0] - 60.0) <= 10.0 ? right : wrong);
    }
    return row("tone reports at a wrong angle / within 10 deg / after it stopped", "pure tone " + fmt("%.0f", hz) + " Hz at 60 deg, 1 m, RT60 0.3 s, until 2 s",
               "", fmt("%.0f", wrong) + " / " + fmt("%.0f", right) + " / " + fmt("%.0f", after));
}

// No talker is added, so neither count has a talker behind it. 90 degrees is the loudspeaker's
// direction.
std::string far_alone(double rt)
{
    Scene s;
    s.seconds = 8.0;
    s.far_dbfs = -20.0;
    s.rt60 = rt;
    const Processed out = run(render(s));
    int named = 0;
    const int near = reports_near(out, 90.0, 0.0, 8.0, &named);
    return row("reports near the loudspeaker / naming a source", "far end alone, RT60 " + fmt("%.1f", rt) + " s", "",
               fmt("%.0f", near) + " / " + fmt("%.0f", named));
}

// below_echo_db: the near end's level at microphone 0 under the echo's
// there, as the quality table sets it; NaN: at -30 dBFS.
std::string double_talk(double rt, double dist, double below_echo_db = NAN)
{
    Scene s;
    s.seconds = 8.0;
    s.rt60 = rt;
    // The talker joins at 3 s, which leaves the far end alone before that; the end time of 1e9
    // lies far beyond the scene.
    s.talkers.push_back({120.0, -30.0, 21, 3.0, 1e9, 0.0, dist});
    s.far_dbfs = -20.0;
    if (!std::isnan(below_echo_db)) {
        const Signals probe = render(s);
        // The probe gives the near end's level relative to the echo, and the talker's level is
        // moved by what is missing. Asked for 13 dB below with the probe at 5 dB below, the change
        // is -13 + 5 = -8 dB. Only the time from 3 s on is compared, when both are sounding.
        s.talkers[0].dbfs += -below_echo_db - db(power(probe.near0, 3.0, 8.0) / power(probe.echo0, 3.0, 8.0));
    }
    const Processed out = run(render(s));
    int named = 0;
    const int near = reports_near(out, 90.0, 0.0, 8.0, &named);
    // Scoring starts half a second after the talker does.
    const DirectionStats d = directions(out, 120.0, 3.5, 8.0);
    return row("reports near the loudspeaker / naming a source / within 10 deg of the talker after 3.5 s (%)",
               "double talk" + (std::isnan(below_echo_db) ? std::string() : ", near end " + fmt("%.0f", below_echo_db) + " dB below the echo at mic 0") +
                   ", RT60 " + fmt("%.1f", rt) + " s, talker at 120 deg, " + fmt("%.0f", dist) + " m", "",
               fmt("%.0f", near) + " / " + fmt("%.0f", named) + " / " +
                   fmt("%.0f", 100.0 * d.within10 / std::max(d.blocks, 1)));
}

struct Pause {
    const char *what;
    NoiseType noise;
    double dbfs;
};
// A level of minus infinity dBFS is an amplitude of zero, which makes the first entry true
// silence.
const Pause kPauses[] = {
    {"silence", NoiseType::White, -INFINITY},
    {"white noise -70 dBFS", NoiseType::White, -70.0},
    {"white noise -40.8 dBFS", NoiseType::White, -40.8},
    {"fan -55 dBFS", NoiseType::Fan, -55.0},
    {"fan -45 dBFS", NoiseType::Fan, -45.0},
    {"babble -45 dBFS", NoiseType::Babble, -45.0},
};

// A talker at 120 degrees until 2 s, then the pause's noise alone; and the
// noise alone from power-on. Over --runs renderings of the noise (each
// diffuse noise the room makes is a new one), six by default.
std::string pause(const Pause &p)
{
    // Totals over all the runs: while the talker speaks, after he has stopped, and for the noise
    // without a talker.
    DirectionStats talking, after, alone;
    double last = 0.0;
    for (int r = 0; r < g_runs; ++r) {
        Scene s;
        s.seconds = 4.5;
        s.rt60 = 0.3;
        s.noise = p.noise;
        s.noise_dbfs = p.dbfs;
        // Has to come before the talker is added to the same scene below. Only alone.named is
        // printed, so the 90 degrees given here do not affect the table.
        accumulate(alone, directions(run(render(s)), 90.0, 0.0, 4.5));
        s.talkers.push_back({120.0, -30.0, 1 + static_cast<uint32_t>(r), 0.0, 2.0});
        const Processed out = run(render(s));
        accumulate(talking, directions(out, 120.0, 0.5, 2.0));
        // Starts 0.8 s after the talker stops, so reports that fade out sooner are not held
        // against the pause.
        accumulate(after, directions(out, 120.0, 2.8, 4.5));
        // Keeps the end of the latest block that named a source, hence b + 1, over all the runs.
        // It stays 0 if none did.
        for (size_t b = 0; b < out.reports.size(); ++b)
            if (out.reports[b][0] < 360.0)
                last = std::max(last, (static_cast<double>(b) + 1) * kSceneBlock / 48000.0);
    }
    // The two "named" figures are block counts summed over the runs, so they grow with --runs;
    // only the first figure is a percentage.
    return row("talking: within 10 deg (%) / named after 2.8 s / last named (s) / noise alone: named (" + fmt("%.0f", g_runs) + " runs)",
               std::string("pause: ") + p.what, "",
               fmt("%.0f", 100.0 * talking.within10 / std::max(talking.blocks, 1)) + " / " + fmt("%.0f", after.named) +
                   " / " + fmt("%.2f", last) + " / " + fmt("%.0f", alone.named));
}

// The name is what --only is matched against, and it labels the row of a group that returned
// nothing.
struct Group {
    std::string name;
    std::function<std::string()> run;
};

}  // namespace

int main(int argc, char **argv)
{
    int jobs = 4;
    std::string md = "build/direction.md";
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        // An option that takes a value is ignored when it comes last without one. -j is raised to
        // at least 1, because with 0 no child would start and the loop below would reap from an
        // empty list.
        if (std::strcmp(argv[i], "-j") == 0 && i + 1 < argc)
            jobs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--cfg") == 0 && i + 1 < argc)
            g_cfg = argv[++i];
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            only.push_back(argv[++i]);
        else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            g_runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--snr") == 0 && i + 1 < argc)
            g_snr = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--angles") == 0)
            g_angles = true;
        else if (std::strcmp(argv[i], "--md") == 0 && i + 1 < argc)
            md = argv[++i];
    }
    // Static, so the lambdas can use the arrays without capturing them.
    static const double kSmall[3] = {5.0, 4.0, 2.8}, kLarge[3] = {8.0, 6.0, 3.0};
    std::vector<Group> groups;
    // Without a room there is a plane wave and distance plays no part, so reverberation time 0 is
    // run once only: 9 groups instead of 10.
    for (double rt : {0.0, 0.2, 0.3, 0.4, 0.6})
        for (double dist : {1.0, 3.0})
            if (rt > 0.0 || dist == 1.0)
                groups.push_back({"single " + fmt("%.1f", rt) + " " + fmt("%.0f", dist), [=] { return single(rt, dist, 0.0); }});
    for (double rt : {0.3, 0.6})
        for (double dist : {1.0, 2.0, 3.0})
            groups.push_back({"standing " + fmt("%.1f", rt) + " " + fmt("%.0f", dist), [=] { return single(rt, dist, kStanding); }});
    for (double rt : {0.3, 0.6}) {
        groups.push_back({"small room " + fmt("%.1f", rt), [=] { return single(rt, 2.0, 0.0, kSmall); }});
        groups.push_back({"large room " + fmt("%.1f", rt), [=] { return single(rt, 3.0, 0.0, kLarge); }});
    }
    for (double snr : {0.0, 5.0})
        groups.push_back({"quiet " + fmt("%.0f", snr), [=] { return single(0.3, 1.0, 0.0, nullptr, snr); }});
    groups.push_back({"two plane", [] { return two(50, 120, 0.0, 0.0); }});
    groups.push_back({"two 0.3 1", [] { return two(50, 120, 0.3, 1.0); }});
    groups.push_back({"two 0.4 2", [] { return two(50, 120, 0.4, 2.0); }});
    groups.push_back({"two 40 deg 0.6", [] { return two(60, 100, 0.6, 1.5); }});
    groups.push_back({"two 40 deg 0.3", [] { return two(60, 100, 0.3, 1.5); }});
    groups.push_back({"handover", [] { return handover(); }});
    for (double hz : {500.0, 1000.0, 2000.0, 3000.0})
        groups.push_back({"tone " + fmt("%.0f", hz), [=] { return tone(hz); }});
    for (double rt : {0.2, 0.3, 0.4, 0.6})
        groups.push_back({"far end " + fmt("%.1f", rt), [=] { return far_alone(rt); }});
    for (double rt : {0.3, 0.6, 0.9})
        groups.push_back({"double talk 13 dB " + fmt("%.1f", rt) + " 1", [=] { return double_talk(rt, 1.0, 13.0); }});
    groups.push_back({"double talk 13 dB 0.4 3", [] { return double_talk(0.4, 3.0, 13.0); }});
    groups.push_back({"double talk 0.3 1", [] { return double_talk(0.3, 1.0); }});
    groups.push_back({"double talk 0.4 3", [] { return double_talk(0.4, 3.0); }});
    // The lambda keeps a reference to the entry, which is valid later because kPauses is a global
    // array.
    for (const Pause &p : kPauses)
        groups.push_back({std::string("pause ") + p.what, [&p] { return pause(p); }});
    // A group stays if its name holds at least one of the texts. This must be done before the
    // results are sized and children started, as both go by the group's index.
    if (!only.empty())
        std::erase_if(groups, [&](const Group &g) {
            return std::none_of(only.begin(), only.end(), [&](const std::string &o) { return g.name.find(o) != std::string::npos; });
        });

    // Each group in a child process, its rows back through a pipe.
    std::vector<std::string> out(groups.size());
    // fd is the read end of the child's pipe, held by the parent until reap closes it.
    struct Child {
        pid_t pid;
        int fd;
        size_t group;
    };
    std::vector<Child> running;
    size_t next = 0;
    // Reads to the end of the pipe before waiting for the child. The other way round, a child
    // whose text does not fit in the pipe would block in write while the parent blocked in
    // waitpid.
    auto reap = [&](Child c) {
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(c.fd, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        close(c.fd);
        int status = 0;
        waitpid(c.pid, &status, 0);
        // A child that ends without sending text, for instance by crashing in its scene, leaves a
        // "failed" row and the other groups go on. The exit status is not looked at.
        out[c.group] = text.empty() ? "| " + groups[c.group].name + " | failed | | |\n" : text;
        fprintf(stderr, "%s done\n", groups[c.group].name.c_str());
    };
    // Fills the free places, then waits for one child. Each turn reaps one, so the loop ends when
    // no group is left to start and none is running.
    while (next < groups.size() || !running.empty()) {
        while (next < groups.size() && static_cast<int>(running.size()) < jobs) {
            int fds[2];
            if (pipe(fds) != 0)
                return 1;
            const pid_t pid = fork();
            if (pid == 0) {
                // The child only writes. The parent's copy of the read end stays open for reap.
                close(fds[0]);
                const std::string text = groups[next].run();
                if (write(fds[1], text.data(), text.size()) < 0)
                    _exit(1);
                // _exit leaves the parent's copied stdio buffers and objects alone, where a normal
                // exit would flush and destroy them a second time.
                _exit(0);
            }
            // The parent must give up its write end, or the read in reap would never see the end
            // of the pipe. It also keeps later children from inheriting it.
            close(fds[1]);
            running.push_back({pid, fds[0], next});
            ++next;
        }
        // The oldest first: the table keeps the groups' order anyway.
        reap(running.front());
        running.erase(running.begin());
    }
    std::string table = "| metric | scene (6 x 5 x 3 m room unless said) | target | ours |\n|---|---|---|---|\n";
    for (const std::string &s : out)
        table += s;
    // Printed before the file is opened, so the table still comes out when the file cannot be
    // written.
    fputs(table.c_str(), stdout);
    if (FILE *f = fopen(md.c_str(), "w")) {
        fputs(table.c_str(), f);
        fclose(f);
    }
    return 0;
}
