// kt800-sim's "audio" part: the board's sound cards, their clock and faults,
// and the room, set up before the application makes its first ALSA call.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/audio/sim_audio.h"
#include "sim/board/sim_board.h"
#include "sim/sim_parts.h"

namespace {

namespace sa = sim::audio;

// Parsing the command line fills two option objects, and start() later turns them into calls on
// sim::audio: card faults and clock first, then the array geometry, then the talkers, recordings
// and noise placed in the room. A malformed card or number, or a clash of options, is thrown as
// std::invalid_argument from the helpers and caught in start(), which prints it and returns 1. At
// the end stop() closes the components recording, logs the cards' counters and finishes the audio
// side. The registrar at the bottom hands these functions to the simulator.
constexpr const char *kArrayConfig = "rk3308_4_line_mic_array_kt800.cfg";

struct Options {
    double speed = 1.0;
    std::vector<std::string> talkers;
    std::string line_in, aux, speaker_out, rir;
    // The level alone does not say whether the option was given, so noise_set does; start() leaves
    // the room's noise untouched while it is false.
    double noise = -INFINITY;
    bool noise_set = false;
    std::vector<std::string> absent, busy, late, suspend;
    std::vector<std::string> overrun_every, underrun_every, overrun_once, underrun_once;
};

// One object shared by add_options(), which gives the parser references to its members, and
// start(), which reads them. Being static, it outlives the parse that writes through those
// references.
Options &opts()
{
    static Options o;
    return o;
}

// Throws for a name that parse_card() refuses, so callers need no check of their own; the
// exception ends start().
sa::Card card_of(const std::string &text)
{
    sa::Card c;
    if (!sa::parse_card(text, &c))
        throw std::invalid_argument("no card '" + text + "' (3, 4 or playback)");
    return c;
}

// CARD:N, N a whole number of at least `min`.
std::pair<sa::Card, int> card_and_number(const std::string &text, int min)
{
    // Splits at the last colon: "3:500" gives card 3 and N = 500.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        throw std::invalid_argument("'" + text + "' is not CARD:N");
    std::string num = text.substr(colon + 1);
    size_t used = 0;
    int n = 0;
    try {
        // stoi stops at the first character that is no digit, so "12ms" yields 12 with used = 2
        // against a size of 4, and is refused below. Text without a leading number, or one too
        // large for int, throws instead.
        n = std::stoi(num, &used);
    } catch (const std::exception &) {
        used = 0;
    }
    // The test for empty text is needed because "3:" leaves used and the size both at 0, which
    // would otherwise count as a full match.
    if (num.empty() || used != num.size() || n < min)
        throw std::invalid_argument("'" + text + "': N must be a whole number of at least " + std::to_string(min));
    return {card_of(text.substr(0, colon)), n};
}

// `capture` tells which direction the list belongs to, `every` whether N is a period or a single
// occurrence. Items are applied as they are read, so those before a bad one have already taken
// effect when it throws.
void xruns(const std::vector<std::string> &list, bool capture, bool every)
{
    for (const auto &item : list) {
        auto [card, n] = card_and_number(item, 1);
        if ((card == sa::Card::Capture) != capture)
            throw std::invalid_argument("'" + item + "': " +
                                        (capture ? "only card 3 captures (overruns)"
                                                 : "card 3 captures; playback cards underrun"));
        if (every)
            sa::set_xrun_every(card, n);
        else
            sa::set_xrun_once(card, n);
    }
}

// ---- the recorded microphones and the shoebox room -------------------------

struct SceneOptions {
    std::vector<std::string> mic_in;
    std::string room, diffuse, components, walker;
    // These defaults stand for "not given": start_scene() skips an infinite clip level and a NaN
    // time.
    double clip = INFINITY, echo_change = NAN;
};

SceneOptions &scene_opts()
{
    static SceneOptions o;
    return o;
}

void add_scene_options(CLI::App &app)
{
    SceneOptions &o = scene_opts();
    app.add_option("--mic-in", o.mic_in, "a recording FILE[:GAIN_DB][:loop] on the microphones (repeatable)")
        ->allow_extra_args(false);
    app.add_option("--room", o.room, "a shoebox room WxDxH[:rt60=S][:absorption=A][:at=X,Y,Z] (metres)");
    app.add_option("--diffuse-noise", o.diffuse, "diffuse noise KIND:DB, KIND fan or babble, DB dBFS RMS");
    app.add_option("--speaker-clip", o.clip, "soft clipping of the loudspeaker, knee at DB dBFS");
    app.add_option("--echo-change", o.echo_change, "the echo path changes at SECONDS of board time (--room)");
    app.add_option("--walker", o.walker, "someone walks past the device: START:SECONDS[:DISTm] (board time)");
    app.add_option("--components", o.components, "WAV of what reached microphone 0: near-end, echo, noise, mic");
}

// After the geometry, before anything is rendered: the room first, so that
// talkers and the echo-path change find it.
void start_scene(const std::vector<std::string> &talkers, bool rir_given)
{
    SceneOptions &o = scene_opts();
    if (!o.room.empty()) {
        // Both options would supply the same responses, so the clash is refused before the room is
        // built rather than letting the later call decide.
        if (rir_given)
            throw std::invalid_argument("--rir and --room both give the loudspeaker's responses: choose one");
        sa::room_set_shoebox(o.room);
    }
    for (const auto &t : talkers)
        sa::room_add_placed_talker(t);
    for (const auto &m : o.mic_in)
        sa::room_add_mic_in(m);
    if (!o.diffuse.empty())
        sa::room_set_diffuse_noise(o.diffuse);
    if (!std::isinf(o.clip) || std::isnan(o.clip))
        sa::room_set_speaker_clip(o.clip);
    // NaN compares unequal even to itself, so "not given" has to be tested with isnan. Zero and
    // negative times count as given and reach the setter.
    if (!std::isnan(o.echo_change))
        sa::room_set_echo_change(o.echo_change);
    if (!o.walker.empty())
        sa::room_set_walker(o.walker);
    if (!o.components.empty())
        sa::room_set_components(o.components);
}

void stop_scene()
{
    if (!scene_opts().components.empty())
        sa::room_set_components("");
}

// ---- end of the recorded microphones and the shoebox room -------------------

void add_options(CLI::App &app)
{
    Options &o = opts();
    // Repeatable, one value per occurrence: what follows is not swallowed.
    auto each = [&](const char *name, std::vector<std::string> &into, const char *help) {
        app.add_option(name, into, help)->allow_extra_args(false);
    };
    // The check refuses zero and negative speeds while parsing; start() relies on a positive
    // factor when it converts elapsed time to board time.
    app.add_option("--speed", o.speed, "board audio clock: 1 = real time, X = X times faster")
        ->check(CLI::PositiveNumber);
    each("--talker", o.talkers, "a talker SOURCE:DEG[:DISTm][:height=H] at DEG degrees (repeatable)");
    app.add_option("--line-in", o.line_in, "line-in source (capture channel 6)");
    app.add_option("--aux", o.aux, "auxiliary source (capture channel 7)");
    // The callback runs while the command line is parsed, after this function has returned; the
    // flag it sets lives in the static options object.
    app.add_option("--noise", o.noise, "microphone noise, dBFS RMS")->each([&](const std::string &) {
        o.noise_set = true;
    });
    app.add_option("--speaker-out", o.speaker_out, "WAV file of what the loudspeaker emits");
    app.add_option("--rir", o.rir, "loudspeaker-to-microphone impulse responses (WAV), or none");
    each("--card-absent", o.absent, "card CARD (3, 4, playback) is absent");
    each("--card-late", o.late, "card appears CARD:MS ms after power-on");
    each("--card-busy", o.busy, "card CARD refuses opens as busy");
    each("--overrun-every", o.overrun_every, "every N-th read of card 3 overruns: CARD:N");
    each("--underrun-every", o.underrun_every, "every N-th write of a playback card underruns: CARD:N");
    each("--overrun-once", o.overrun_once, "the N-th read of card 3 overruns: CARD:N");
    each("--underrun-once", o.underrun_once, "the N-th write of a playback card underruns: CARD:N");
    each("--suspend", o.suspend, "the card's streams suspend MS ms after power-on: CARD:MS");
    add_scene_options(app);
}

// The algorithm's configuration file carries the array geometry; the board
// root's copy wins, the one shipped next to kt800-sim fills a fresh root.
void geometry()
{
    std::string in_root = sim::map_path(std::string("./") + kArrayConfig);
    // A file already in the root is never overwritten, so an edited geometry survives a restart.
    if (access(in_root.c_str(), F_OK) != 0) {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        auto shipped = exe.parent_path() / kArrayConfig;
        // A failed copy is not reported here: its error code is dropped, and the second access()
        // below decides whether there is a file to read.
        if (!ec && std::filesystem::exists(shipped, ec))
            std::filesystem::copy_file(shipped, in_root, ec);
    }
    // Without a file the room's geometry is not set at all, and the room keeps what it already
    // has.
    if (access(in_root.c_str(), F_OK) != 0)
        return;
    std::string why;
    sa::Geometry g = sa::read_array_config(in_root, &why);
    // A reason in `why` does not stop the start: it goes to stderr and the board log, and the
    // geometry that came back is still used.
    if (!why.empty()) {
        std::string line = "audio: " + in_root + ": " + why + "; the room has the built-in geometry";
        fprintf(stderr, "kt800-sim: %s\n", line.c_str());
        sim::log(line);
    }
    sa::room_set_geometry(g);
}

// Runs every step in one try block, so the first bad option abandons the remaining ones. Nothing
// already set is rolled back; the return value of 1 is what reports the failure.
int start()
{
    Options &o = opts();
    try {
        sa::install_alsa_config(sim::root());
        sa::set_speed(o.speed);
        for (const auto &c : o.absent)
            sa::set_absent(card_of(c));
        for (const auto &c : o.busy)
            sa::set_busy(card_of(c));
        // Late after the board's power-on, not after this start: an
        // application its start script runs again finds the card as late
        // as it still is.
        const double booted_ms = o.late.empty() ? 0.0 : static_cast<double>(sim::since_power_on_ms()) * o.speed;
        for (const auto &c : o.late) {
            auto [card, ms] = card_and_number(c, 0);
            // Elapsed real time is scaled to the board's clock before it is subtracted: with
            // 3:5000 at speed 2, started 1000 ms after power-on, 2000 board ms have passed and
            // 3000 remain. A moment already past would come out negative and is raised to 0.
            sa::set_late(card, std::max(0, static_cast<int>(ms - booted_ms)));
        }
        for (const auto &c : o.suspend) {
            auto [card, ms] = card_and_number(c, 0);
            sa::suspend_after(card, ms);
        }
        // The first flag selects the direction the cards must have, the second repeating or single
        // faults; a playback card in an overrun list therefore throws.
        xruns(o.overrun_every, true, true);
        xruns(o.overrun_once, true, false);
        xruns(o.underrun_every, false, true);
        xruns(o.underrun_once, false, false);
        geometry();
        start_scene(o.talkers, !o.rir.empty());
        sa::room_set_line_in(o.line_in);
        sa::room_set_aux(o.aux);
        if (o.noise_set)
            sa::room_set_noise(o.noise);
        if (!o.rir.empty())
            sa::room_set_rir(o.rir);
        if (!o.speaker_out.empty())
            sa::room_set_speaker_out(o.speaker_out, true);
    } catch (const std::exception &e) {
        fprintf(stderr, "kt800-sim: audio: %s\n", e.what());
        return 1;
    }
    std::ostringstream line;
    line << "audio: clock x" << o.speed << ", " << o.talkers.size() << " talker(s)";
    sim::log(line.str());
    return 0;
}

// What each card went through, in the board log for a look after the run.
void log_cards()
{
    // This function is called from stop() and is also handed to the registrar by itself, so the
    // summary can appear in the log more than once.
    for (sa::Card c : {sa::Card::Speaker, sa::Card::Capture, sa::Card::Gadget}) {
        sa::CardStats st = sa::card_stats(c);
        std::ostringstream line;
        line << "audio: " << sa::card_name(c) << ": " << st.opens << " opens, " << st.xruns << " xruns ("
             << st.injected << " injected), " << st.suspends << " suspends, " << st.frames << " frames";
        sim::log(line.str());
    }
}

void stop()
{
    // The counters are logged before finish(), while the cards' side is still up.
    stop_scene();
    log_cards();
    sa::finish();
}

// Order 10 comes after the 1 of the "algo-cfg" part, which has to put the configuration file in
// place before the geometry is read. The object registers the part during static initialisation,
// so no other code refers to it.
const sim::PartRegistrar reg{{"audio", 10, add_options, start, stop, log_cards}};

}  // namespace
