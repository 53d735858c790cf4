// kt800-sim's scenario part: plays a meeting's timeline (--scenario FILE) on
// the board's audio clock, and writes what a report needs beside the board
// log in the board root:
//   truth.jsonl     every action with its board time "t" (seconds), the
//                   board clock against the wall clock, card xruns and the
//                   host's counters as they change, the CPU used at the end;
//   host-board.wav  what the gadget card delivered to the host on the board's
//                   time axis (48 kHz float; channel 0 the left channel,
//                   channel 1 is 1 where frames arrived, 0 in a gap);
//   far-board.wav   what the host played to the speaker, at the board time
//                   it sent it (48 kHz float, mono);
//   live.json       a snapshot for a live display (who talks, the level at
//                   the host, the host's speaker controls), rewritten twice
//                   a second;
//   ctl.log         what the control commands printed.
// Talkers are gated sources in the room: each place a talker talks from is a
// talker of its own, heard only while the person talks there, so that the
// schedule is exact to the sample and the same on every run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <jansson.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sndfile.h>
#include <sstream>
#include <thread>
#include <vector>

#include "sim/audio/sim_audio.h"
#include "sim/audio/sources.h"
#include "sim/board/sim_board.h"
#include "sim/scenario/scenario.h"
#include "sim/sim_parts.h"
#include "sim/spawn_attr.h"
#include "sim/usb/usb_part.h"

extern char **environ;

namespace {

namespace sa = sim::audio;
namespace sad = sim::audio::detail;
namespace sc = sim::scenario;

constexpr double kRate = 48000.0;
// Edges of a talker's turn fade over 5 ms, so that a turn does not click.
constexpr int64_t kRamp = 240;

std::string g_file;
CLI::App *g_cli = nullptr;
sc::Scenario g_s;
bool g_loaded = false;

double gate_gain(const std::vector<sc::Interval> &on, int64_t i)
{
    for (const auto &iv : on) {
        if (i < iv.from || i >= iv.to)
            continue;
        int64_t in = std::min(i - iv.from, iv.to - 1 - i);
        return in >= kRamp ? 1.0 : static_cast<double>(in) / kRamp;
    }
    return 0.0;
}

// A talker at one of its places: its voice while it talks from there.
class GatedTalker : public sad::Source {
public:
    GatedTalker(std::unique_ptr<sad::Source> voice, std::vector<sc::Interval> on)
        : voice_(std::move(voice)), on_(std::move(on))
    {
    }
    void render(int64_t i0, float *out, size_t n) override
    {
        voice_->render(i0, out, n);
        for (size_t k = 0; k < n; ++k)
            out[k] *= static_cast<float>(gate_gain(on_, i0 + static_cast<int64_t>(k)));
    }

protected:
    std::unique_ptr<sad::Source> voice_;
    std::vector<sc::Interval> on_;
};

// ---- board-time recordings -------------------------------------------------

struct Track {
    std::mutex lock;
    std::vector<float> a, b;  // b: the coverage channel (host) or unused
    bool two = false;
    void init(size_t frames, bool two_channels)
    {
        a.assign(frames, 0.0f);
        two = two_channels;
        if (two)
            b.assign(frames, 0.0f);
    }
    void put(int64_t at, float v, float cover)
    {
        if (at < 0 || static_cast<size_t>(at) >= a.size())
            return;
        a[static_cast<size_t>(at)] = v;
        if (two)
            b[static_cast<size_t>(at)] = cover;
    }
    void write(const std::string &path)
    {
        std::lock_guard<std::mutex> g(lock);
        SF_INFO info{};
        info.samplerate = static_cast<int>(kRate);
        info.channels = two ? 2 : 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
        if (f == nullptr)
            return;
        if (two) {
            std::vector<float> inter(a.size() * 2);
            for (size_t i = 0; i < a.size(); ++i) {
                inter[2 * i] = a[i];
                inter[2 * i + 1] = b[i];
            }
            sf_writef_float(f, inter.data(), static_cast<sf_count_t>(a.size()));
        } else {
            sf_writef_float(f, a.data(), static_cast<sf_count_t>(a.size()));
        }
        sf_close(f);
    }
};

Track g_host_track, g_far_track;
std::mutex g_level_lock;
double g_level_sum = 0;
uint64_t g_level_n = 0;

int64_t board_sample(int64_t ns) { return static_cast<int64_t>(static_cast<double>(ns) * kRate / 1e9); }

void host_tap(const int16_t *frames, size_t count, unsigned rate, int64_t ns)
{
    if (rate == 0)
        return;
    int64_t first = board_sample(ns);
    {
        std::lock_guard<std::mutex> g(g_host_track.lock);
        // The host's rate onto the board's 48 kHz axis, nearest frame.
        const double step = kRate / rate;
        int64_t last = first + static_cast<int64_t>(std::ceil(count * step));
        for (int64_t j = first; j < last; ++j) {
            auto src = static_cast<size_t>(static_cast<double>(j - first) / step);
            if (src >= count)
                src = count - 1;
            g_host_track.put(j, frames[2 * src] / 32768.0f, 1.0f);
        }
    }
    double sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += static_cast<double>(frames[2 * i]) * frames[2 * i];
    std::lock_guard<std::mutex> g(g_level_lock);
    g_level_sum += sum;
    g_level_n += count;
}

// The far end as the host plays it: the voice while the far end talks, on the
// board's clock at the moment the host fills a buffer.
class FarEnd : public GatedTalker {
public:
    using GatedTalker::GatedTalker;
    void render(int64_t i0, float *out, size_t n) override
    {
        voice_->render(i0, out, n);
        int64_t at = board_sample(sa::board_ns());
        std::lock_guard<std::mutex> g(g_far_track.lock);
        for (size_t k = 0; k < n; ++k) {
            int64_t t = at + static_cast<int64_t>(k);
            out[k] *= static_cast<float>(gate_gain(on_, t));
            g_far_track.put(t, out[k] / 32768.0f, 0.0f);
        }
    }
};

// ---- the truth log ------------------------------------------------------------

std::mutex g_log_lock;
FILE *g_truth = nullptr;

double board_seconds() { return static_cast<double>(sa::board_ns()) / 1e9; }

// One line of truth.jsonl with "t" and "kind" first; takes `j`.
void truth(const char *kind, json_t *j, double t = NAN)
{
    if (std::isnan(t))
        t = board_seconds();
    json_t *line = json_object();
    json_object_set_new(line, "t", json_real(std::round(t * 1e6) / 1e6));
    json_object_set_new(line, "kind", json_string(kind));
    json_object_update(line, j);
    json_decref(j);
    char *text = json_dumps(line, JSON_COMPACT | JSON_PRESERVE_ORDER | JSON_REAL_PRECISION(10));
    json_decref(line);
    std::lock_guard<std::mutex> g(g_log_lock);
    if (g_truth != nullptr && text != nullptr) {
        fprintf(g_truth, "%s\n", text);
        fflush(g_truth);
    }
    free(text);
}

// Every action in board.log and on standard error, with its board time.
void say(const std::string &what)
{
    char t[32];
    snprintf(t, sizeof t, "%8.3f", board_seconds());
    sim::log(std::string("scenario: board time ") + t + " s: " + what);
    fprintf(stderr, "kt800-sim: scenario %s s: %s\n", t, what.c_str());
}

json_t *intervals(const std::vector<sc::Interval> &on)
{
    json_t *a = json_array();
    for (const auto &iv : on)
        json_array_append_new(a, json_pack("[ff]", iv.from / kRate, iv.to / kRate));
    return a;
}

// ---- options and the scene, before the cards are used -----------------------

std::string option_value(const char *name)
{
    if (g_cli == nullptr)
        return "";
    CLI::Option *o = g_cli->get_option_no_throw(name);
    if (o == nullptr || o->count() == 0)
        return "";
    return o->as<std::string>();
}

void options(CLI::App &cli)
{
    g_cli = &cli;
    cli.add_option("--scenario", g_file, "a meeting's timeline (JSON, see README)")
        ->each([](const std::string &file) {
            std::string error;
            if (!sc::load(file, &g_s, &error)) {
                // One line, and no power-on.
                fprintf(stderr, "kt800-sim: scenario %s\n", error.c_str());
                exit(2);
            }
            g_loaded = true;
        });
    // What the file says against the other options, also before power-on.
    cli.parse_complete_callback([] {
        if (g_loaded && g_s.room && !option_value("--room").empty()) {
            fprintf(stderr, "kt800-sim: scenario %s: room: the scenario gives a room, and so does "
                            "--room: choose one\n",
                    g_file.c_str());
            exit(2);
        }
    });
}

std::string number_text(double v)
{
    std::ostringstream s;
    s << v;
    return s.str();
}

// After the audio part set up the cards and the room, before the USB host
// makes its far end: the scenario's room, noise and talkers.
int start_scene()
{
    if (!g_loaded)
        return 0;
    try {
        if (g_s.room && !option_value("--room").empty())
            throw std::invalid_argument("the scenario gives a room, and so does --room: choose one");
        if (g_s.room)
            sa::room_set_shoebox(g_s.room->describe());
        if (g_s.host_clock_given)
            sim::usb::set_default_clock(g_s.host_clock);
        if (g_s.noise)
            sa::room_set_noise(*g_s.noise);
        if (!g_s.diffuse.empty())
            sa::room_set_diffuse_noise(g_s.diffuse);
        sad::add_source_kind("scenario-talker", [](const std::string &desc) -> std::unique_ptr<sad::Source> {
            // scenario-talker:T.P, talker T at its place P.
            std::string id = desc.substr(desc.find(':') + 1);
            size_t dot = id.find('.');
            size_t t = std::stoul(id.substr(0, dot)), p = std::stoul(id.substr(dot + 1));
            const auto &tk = g_s.talkers.at(t);
            return std::make_unique<GatedTalker>(sad::make_source(tk.source), tk.positions.at(p).talking);
        });
        sad::add_source_kind("scenario-far", [](const std::string &) -> std::unique_ptr<sad::Source> {
            return std::make_unique<FarEnd>(sad::make_source(g_s.far_end), g_s.far_talking);
        });
        for (size_t t = 0; t < g_s.talkers.size(); ++t) {
            const auto &tk = g_s.talkers[t];
            for (size_t p = 0; p < tk.positions.size(); ++p) {
                const auto &pos = tk.positions[p];
                std::string desc = "scenario-talker:" + std::to_string(t) + "." + std::to_string(p) + ":" +
                                   number_text(pos.angle);
                if (pos.distance > 0)
                    desc += ":" + number_text(pos.distance) + "m";
                if (pos.height != 0)
                    desc += ":height=" + number_text(pos.height);
                sa::room_add_placed_talker(desc);
            }
        }
        if (!g_s.far_end.empty()) {
            if (!option_value("--far-end").empty())
                fprintf(stderr, "kt800-sim: scenario: --far-end given: the host plays it throughout\n");
            sim::usb::set_default_far_end("scenario-far:");
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "kt800-sim: scenario %s: %s\n", g_s.file.c_str(), e.what());
        return 1;
    }
    return 0;
}

// ---- the timeline ------------------------------------------------------------

std::thread g_thread;
std::atomic<bool> g_stop{false};
int g_keys = -1;  // the application's keyboard, for the x at the end
std::vector<pid_t> g_children;

std::vector<std::string> words(const std::string &text)
{
    std::vector<std::string> w;
    std::istringstream in(text);
    for (std::string s; in >> s;)
        w.push_back(s);
    return w;
}

// kt800ctl from next to kt800-sim, in the background: a self-test takes
// seconds of board time and the meeting goes on meanwhile.
void run_ctl(const sc::Action &a)
{
    std::string link = option_value(a.via == "serial" ? "--uart" : "--hid");
    if (link.empty()) {
        say("ctl " + a.text + ": not sent (kt800-sim has no " + (a.via == "serial" ? "--uart" : "--hid") + ")");
        truth("ctl", json_pack("{ss ss ss}", "command", a.text.c_str(), "via", a.via.c_str(), "result", "no link"));
        return;
    }
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "kt800ctl";
    std::vector<std::string> args = {exe.string(), a.via == "serial" ? "--serial" : "--hid-socket", link};
    for (auto &w : words(a.text))
        args.push_back(w);
    std::vector<char *> argv;
    for (auto &s : args)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string out = sim::root() + "/ctl.log";
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const sim::SpawnAttr attr;
    int rc = posix_spawn(&pid, argv[0], &fa, attr.get(), argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        say("ctl " + a.text + ": cannot start " + args[0] + ": " + strerror(rc));
        return;
    }
    g_children.push_back(pid);
    say("ctl over " + a.via + ": kt800ctl " + a.text);
    truth("ctl", json_pack("{ss ss si}", "command", a.text.c_str(), "via", a.via.c_str(), "pid", pid));
}

void reap(bool wait_all)
{
    for (auto it = g_children.begin(); it != g_children.end();) {
        int status = 0;
        pid_t r = waitpid(*it, &status, wait_all ? 0 : WNOHANG);
        if (r == 0) {
            ++it;
            continue;
        }
        int code = r < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        say("ctl (pid " + std::to_string(*it) + ") ended with " + std::to_string(code));
        truth("ctl_done", json_pack("{si si}", "pid", *it, "rc", code));
        it = g_children.erase(it);
    }
}

struct Where {
    double angle = 0, distance = 0;
};
std::map<std::string, Where> g_where;
std::map<std::string, bool> g_talking;
bool g_far_on = false;

void act(const sc::Action &a)
{
    const double t = a.at / kRate;  // the scheduled time: repeatable
    switch (a.kind) {
    case sc::Kind::Talk: {
        g_talking[a.who] = true;
        auto w = g_where[a.who];
        say(a.who + " talks at " + number_text(w.angle) + " degrees");
        truth("talk", json_pack("{ss sb sf sf}", "who", a.who.c_str(), "on", 1, "angle", w.angle, "distance",
                                w.distance), t);
        break;
    }
    case sc::Kind::Stop:
        g_talking[a.who] = false;
        say(a.who + " stops talking");
        truth("talk", json_pack("{ss sb}", "who", a.who.c_str(), "on", 0), t);
        break;
    case sc::Kind::Move:
        g_where[a.who] = {a.angle, a.distance};
        say(a.who + " moves to " + number_text(a.angle) + " degrees");
        truth("move", json_pack("{ss sf sf}", "who", a.who.c_str(), "angle", a.angle, "distance", a.distance), t);
        break;
    case sc::Kind::FarEnd:
        g_far_on = a.on;
        say(std::string("the far end ") + (a.on ? "talks" : "stops"));
        truth("far_end", json_pack("{sb}", "on", a.on), t);
        break;
    case sc::Kind::Host: {
        // A host acts on a device it sees: a stream or a control waits for
        // the device to enumerate (its start-up, a reconnection), up to 10 s.
        std::string reply = sim::usb::host_command(a.text);
        const int64_t patience = sc::samples(10.0);
        for (int64_t waited = 0; reply == "error not enumerated" && waited < patience && !g_stop;
             waited += sc::samples(0.05)) {
            sa::sleep_until(sa::board_ns() + 50'000'000);
            reply = sim::usb::host_command(a.text);
        }
        say("host: " + a.text + " -> " + reply);
        truth("host", json_pack("{ss ss sf}", "command", a.text.c_str(), "reply", reply.c_str(), "done",
                                board_seconds()), t);
        break;
    }
    case sc::Kind::Ctl:
        run_ctl(a);
        break;
    case sc::Kind::Noise:
        sa::room_set_noise(a.value);
        say("white noise " + number_text(a.value) + " dBFS");
        truth("noise", json_pack("{sf}", "white_dbfs", std::isfinite(a.value) ? a.value : -999.0), t);
        break;
    case sc::Kind::Diffuse:
        sa::room_set_diffuse_noise(a.text);
        say("diffuse noise " + a.text);
        truth("noise", json_pack("{ss}", "diffuse", a.text.c_str()), t);
        break;
    case sc::Kind::CardGone: {
        // The card drops out and comes back: opens fail and every transfer on
        // its open streams fails meanwhile, as on a card whose device has
        // gone; the application's recovery brings it back afterwards.
        sa::Card c;
        sa::parse_card(a.text, &c);
        sa::set_absent(c, a.on);
        sa::set_xrun_every(c, a.on ? 1 : 0);
        say(std::string("card ") + sa::card_name(c) + (a.on ? " goes away" : " is back"));
        truth("card_gone", json_pack("{ss sb}", "card", sa::card_name(c), "on", a.on), t);
        break;
    }
    case sc::Kind::End:
        break;
    }
}

// The host's counters and the cards' xruns, logged when they change.
struct Watch {
    std::map<std::string, json_int_t> last;
    void check(const char *kind, const std::string &key, json_int_t v, json_t *extra)
    {
        auto it = last.find(key);
        if (it != last.end() && it->second == v) {
            json_decref(extra);
            return;
        }
        last[key] = v;
        truth(kind, extra);
    }
    void poll()
    {
        for (sa::Card c : {sa::Card::Capture, sa::Card::Gadget, sa::Card::Speaker}) {
            int x = sa::card_stats(c).xruns;
            check("xruns", sa::card_name(c), x, json_pack("{ss si}", "card", sa::card_name(c), "count", x));
        }
        std::string st = sim::usb::host_command("status");
        json_t *j = json_loads(st.c_str(), 0, nullptr);
        if (j == nullptr)
            return;
        json_int_t ov = json_integer_value(json_object_get(j, "overruns"));
        json_int_t stray = json_integer_value(json_object_get(j, "stray_frames"));
        bool en = json_is_true(json_object_get(j, "enumerated"));
        bool cap = json_is_true(json_object_get(j, "capture")) ||
                   json_is_true(json_object_get(json_object_get(j, "capture"), "on"));
        json_int_t rec = json_integer_value(json_object_get(j, "recorded_frames"));
        json_int_t key = ov * 4 + (en ? 2 : 0) + (cap ? 1 : 0);
        check("host_status", "host", key * 1000003 + stray,
              json_pack("{sI sI sb sb sI}", "overruns", ov, "stray_frames", stray, "enumerated", en, "capture", cap,
                        "recorded_frames", rec));
        json_decref(j);
    }
};

void write_live(const std::string &path)
{
    double level = -INFINITY;
    {
        std::lock_guard<std::mutex> g(g_level_lock);
        if (g_level_n > 0 && g_level_sum > 0)
            level = 10 * std::log10(g_level_sum / g_level_n / (32768.0 * 32768.0));
        g_level_sum = 0;
        g_level_n = 0;
    }
    json_t *who = json_array();
    for (auto &[name, on] : g_talking)
        if (on)
            json_array_append_new(who, json_pack("{ss sf}", "who", name.c_str(), "angle", g_where[name].angle));
    json_t *j = json_pack("{sf sf so sb so}", "t", board_seconds(), "duration", g_s.duration, "talking", who,
                          "far_end", g_far_on, "host_dbfs", std::isfinite(level) ? json_real(level) : json_null());
    // The host's speaker controls (-1 until the host sets them): the device
    // has no query that reads the mute.
    if (json_t *st = json_loads(sim::usb::host_command("status").c_str(), 0, nullptr)) {
        json_object_set_new(j, "speaker", json_pack("{sO sO}", "volume", json_object_get(st, "volume"), "mute",
                                                    json_object_get(st, "mute")));
        json_decref(st);
    }
    std::string tmp = path + ".tmp";
    if (json_dump_file(j, tmp.c_str(), JSON_COMPACT) == 0)
        rename(tmp.c_str(), path.c_str());
    json_decref(j);
}

void timeline()
{
    Watch watch;
    const std::string live = sim::root() + "/live.json";
    const int64_t tick = 100'000'000;  // board ns between looks at the counters
    int64_t next_tick = 0, next_live = 0;
    size_t i = 0;
    struct timespec ts;
    while (!g_stop) {
        int64_t now = sa::board_ns();
        while (i < g_s.actions.size() && now >= static_cast<int64_t>(g_s.actions[i].at * 1e9 / kRate)) {
            act(g_s.actions[i]);
            if (g_s.actions[i].kind == sc::Kind::End) {
                // The application ends as its mode ends it: by the x typed in
                // interactive mode, by the reboot request in autorun mode.
                say("the scenario ends");
                if (sim::app_autorun())
                    sim::request_app_end();
                else if (g_keys >= 0)
                    (void)!write(g_keys, "x\n", 2);
            }
            ++i;
        }
        if (now >= next_tick) {
            watch.poll();
            reap(false);
            clock_gettime(CLOCK_REALTIME, &ts);
            truth("clock", json_pack("{sf}", "wall", ts.tv_sec + ts.tv_nsec / 1e9));
            next_tick = now + tick;
        }
        clock_gettime(CLOCK_MONOTONIC, &ts);
        int64_t wall = ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
        if (wall >= next_live) {
            write_live(live);
            next_live = wall + 500'000'000;
        }
        int64_t due = next_tick;
        if (i < g_s.actions.size())
            due = std::min<int64_t>(due, static_cast<int64_t>(g_s.actions[i].at * 1e9 / kRate));
        // Short sleeps: a stop does not wait for the next action.
        sa::sleep_until(std::min<int64_t>(due, sa::board_ns() + static_cast<int64_t>(20e6 * sa::speed())));
    }
}

// The application's keyboard becomes a pipe that passes on what is typed, so
// that the timeline can type the x that ends the meeting.
void take_keyboard()
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return;
    int typed = dup(0);
    if (dup2(p[0], 0) < 0) {
        close(p[0]);
        close(p[1]);
        if (typed >= 0)
            close(typed);
        return;
    }
    close(p[0]);
    g_keys = p[1];
    if (typed < 0)
        return;
    std::thread([typed] {
        char buf[256];
        for (;;) {
            ssize_t n = read(typed, buf, sizeof buf);
            if (n <= 0)
                break;
            (void)!write(g_keys, buf, static_cast<size_t>(n));
        }
        close(typed);
    }).detach();
}

// The application's standard output passes through a pipe, so that its
// complaints (a failed transfer) reach the truth with their board time.
std::thread g_out_thread;
int g_out_saved = -1;
std::atomic<bool> g_out_done{false};

void watch_output()
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return;
    g_out_saved = dup(1);
    if (g_out_saved < 0 || dup2(p[1], 1) < 0) {
        close(p[0]);
        close(p[1]);
        return;
    }
    close(p[1]);
    int in = p[0], out = g_out_saved;
    g_out_thread = std::thread([in, out] {
        std::string line;
        int logged = 0;
        char buf[4096];
        for (;;) {
            // A program of the board's shell may hold the pipe after the end.
            pollfd pfd{in, POLLIN, 0};
            int ready = poll(&pfd, 1, 100);
            if (ready == 0 && g_out_done)
                break;
            if (ready <= 0)
                continue;
            ssize_t n = read(in, buf, sizeof buf);
            if (n <= 0)
                break;
            for (ssize_t off = 0; off < n;) {
                ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
                if (w <= 0)
                    break;
                off += w;
            }
            line.append(buf, static_cast<size_t>(n));
            for (size_t nl; (nl = line.find('\n')) != std::string::npos; line.erase(0, nl + 1)) {
                std::string one = line.substr(0, nl);
                if (one.find(" error") != std::string::npos && logged++ < 10000)
                    truth("app", json_pack("{ss}", "line", one.c_str()));
            }
        }
        close(in);
    });
}

void unwatch_output()
{
    if (g_out_saved < 0)
        return;
    fflush(stdout);
    dup2(g_out_saved, 1);  // the pipe's last writer goes: the thread ends
    g_out_done = true;
    if (g_out_thread.joinable())
        g_out_thread.join();
    close(g_out_saved);
    g_out_saved = -1;
}

int start()
{
    if (!g_loaded)
        return 0;
    const std::string root = sim::root();
    g_truth = fopen((root + "/truth.jsonl").c_str(), "w");
    if (g_truth == nullptr) {
        fprintf(stderr, "kt800-sim: scenario: cannot write %s/truth.jsonl\n", root.c_str());
        return 1;
    }
    auto frames = static_cast<size_t>((g_s.duration + 5) * kRate);
    g_host_track.init(frames, true);
    g_far_track.init(frames, false);
    sim::usb::set_host_tap(host_tap);

    json_t *talkers = json_object();
    for (const auto &t : g_s.talkers) {
        json_t *places = json_array();
        for (const auto &p : t.positions)
            json_array_append_new(places, json_pack("{sf sf sf so}", "angle", p.angle, "distance", p.distance,
                                                    "height", p.height, "talking", intervals(p.talking)));
        json_object_set_new(talkers, t.name.c_str(), json_pack("{ss so}", "source", t.source.c_str(), "places", places));
        g_where[t.name] = {t.positions[0].angle, t.positions[0].distance};
    }
    std::error_code ec;
    auto file = std::filesystem::absolute(g_s.file, ec).string();
    truth("start", json_pack("{ss ss sf sf ss so so ss}", "scenario", file.c_str(), "name", g_s.name.c_str(),
                             "duration", g_s.duration, "speed", sa::speed(), "room",
                             g_s.room ? g_s.room->describe().c_str() : "", "talkers", talkers, "far_talking",
                             intervals(g_s.far_talking), "far_end", g_s.far_end.c_str()),
          0.0);
    say("playing " + g_s.file + " (" + number_text(g_s.duration) + " s, " + std::to_string(g_s.actions.size()) +
        " actions)");
    take_keyboard();
    watch_output();
    g_thread = std::thread(timeline);
    return 0;
}

void stop()
{
    if (!g_loaded)
        return;
    g_stop = true;
    if (g_thread.joinable())
        g_thread.join();
    sim::usb::set_host_tap({});
    // A command still waiting for a device that has gone would hold the end.
    for (pid_t pid : g_children)
        kill(pid, SIGTERM);
    reap(true);
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    double board = board_seconds();
    truth("end", json_pack("{sf sf sf}", "cpu_s", cpu, "board_s", board, "cpu_per_audio_s", board > 0 ? cpu / board : 0.0));
    unwatch_output();
    g_host_track.write(sim::root() + "/host-board.wav");
    g_far_track.write(sim::root() + "/far-board.wav");
    std::lock_guard<std::mutex> g(g_log_lock);
    fclose(g_truth);
    g_truth = nullptr;
}

// The scene between the audio part (10) and the USB host (40), which takes
// its far end from it; the timeline after the USB part, whose host it drives.
const sim::PartRegistrar reg_scene{{"scenario-scene", 35, options, start_scene, nullptr}};
const sim::PartRegistrar reg{{"scenario", 50, nullptr, start, stop}};

}  // namespace
