// Reading and checking a scenario file: every error is one line that names
// where it is, and nothing of the scenario runs until the whole file is good.
#include "sim/scenario/scenario.h"

#include <jansson.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

#include "sim/audio/room.h"
#include "sim/audio/sim_audio.h"
#include "sim/audio/sources.h"

namespace sim::scenario {

namespace {

namespace sad = sim::audio::detail;

// A semantic error: the key path and what is wrong with it.
struct Bad {
    // Not derived from std::exception, so the handlers around the audio calls would not match it;
    // load() catches it by its own type and puts the file name in front.
    std::string path, what;
};

// Never returns, so callers go on after a failed check without an else: parse() can use `dur`
// straight after its null check.
[[noreturn]] void bad(const std::string &path, const std::string &what) { throw Bad{path, what}; }

// Default stream formatting, six significant digits: 2.0 prints as "2" and 12.3456789 as
// "12.3457". Good for messages; the checks themselves use the unrounded value.
std::string fmt(double v)
{
    std::ostringstream s;
    s << v;
    return s.str();
}

// Stops at the first key not in `allowed`, so a misspelt key is an error and not a setting
// silently left at its default. `obj` must already be known to be an object. With path "room" and
// key "rt6" the error names "room.rt6"; at the top level the path is empty and the key stands
// alone.
void only_keys(json_t *obj, const std::string &path, std::initializer_list<const char *> allowed)
{
    const char *key;
    json_t *v;
    json_object_foreach(obj, key, v) {
        bool ok = false;
        for (const char *a : allowed)
            ok = ok || std::string(a) == key;
        if (!ok) {
            std::string list;
            for (const char *a : allowed)
                list += std::string(list.empty() ? "" : ", ") + a;
            bad(path.empty() ? key : path + "." + key, "unknown key (expected one of: " + list + ")");
        }
    }
}

// Null means the key is absent, which callers take as "not given". An explicit JSON null is a
// value that is no object, so it is refused. The pointer is borrowed from `parent` and is not to
// be released.
json_t *object_at(json_t *parent, const char *key, const std::string &path)
{
    json_t *v = json_object_get(parent, key);
    if (v != nullptr && !json_is_object(v))
        bad(path, "must be an object");
    return v;
}

// Takes integers and reals alike. Finiteness is checked here because callers test ranges with
// comparisons such as `t < 0`, which a NaN would pass.
double number_at(json_t *v, const std::string &path)
{
    if (!json_is_number(v))
        bad(path, "must be a number");
    double d = json_number_value(v);
    if (!std::isfinite(d))
        bad(path, "must be a finite number");
    return d;
}

// Returns a copy: the scenario outlives the JSON tree, which load() releases as soon as parsing is
// over.
std::string string_at(json_t *v, const std::string &path)
{
    if (!json_is_string(v))
        bad(path, "must be a string");
    return json_string_value(v);
}

// A level in dBFS, as the room takes it.
double level_at(json_t *v, const std::string &path)
{
    const double db = number_at(v, path);
    if (db > 0)
        bad(path, "is a level in dBFS, at most 0");
    return db;
}

// "fan:DB" or "babble:DB", with the level as the room takes it.
std::string diffuse_at(json_t *v, const std::string &path)
{
    // "fan:-40" splits into kind "fan" and level "-40". Without a colon the whole text becomes the
    // kind and the level stays empty, which is refused below.
    const std::string text = string_at(v, path);
    const size_t colon = text.find(':');
    const std::string kind = text.substr(0, colon);
    char *end = nullptr;
    const std::string level = colon == std::string::npos ? "" : text.substr(colon + 1);
    // `end` must reach the end of the level, so "fan:-40dB" is refused although strtod reads a
    // number from it. strtod also accepts "nan" and "inf", hence the finiteness test. The number
    // serves the checks alone; the caller gets the text back as written.
    const double db = strtod(level.c_str(), &end);
    if ((kind != "fan" && kind != "babble") || level.empty() || *end != '\0' || !std::isfinite(db))
        bad(path, "is \"fan:DB\" or \"babble:DB\"");
    if (db > 0)
        bad(path, "is a level in dBFS, at most 0");
    return text;
}

// Elements are checked one at a time, so the error names the one at fault, such as "room.size[1]".
// `out` may be partly filled when this throws.
void triple(json_t *v, const std::string &path, double out[3])
{
    if (!json_is_array(v) || json_array_size(v) != 3)
        bad(path, "must be three numbers [x, y, z] in metres");
    for (size_t k = 0; k < 3; ++k)
        out[k] = number_at(json_array_get(v, k), path + "[" + std::to_string(k) + "]");
}

// A source the room or the host can render; a file that is not there, or a
// description that does not parse, is refused now. Speech by espeak-ng is
// rendered when the run starts.
void check_source(const std::string &desc, const std::string &path)
{
    if (desc.empty())
        bad(path, "a source is needed");
    // rfind with position 0 matches at the very start only, so this is a prefix test. The prefix
    // is 4 characters long, so a size of 4 means nothing follows it.
    if (desc.rfind("say:", 0) == 0) {
        if (desc.size() == 4)
            bad(path, "say needs a text: say:TEXT");
        return;
    }
    // The source is built just to see whether that throws, and is dropped at once. The exception's
    // text becomes the message under the scenario's key path.
    try {
        (void)sad::make_source(desc);
    } catch (const std::exception &e) {
        bad(path, e.what());
    }
}

// The positions are checked against a room of our own, as the board's will
// place them.
struct Placer {
    sad::Room room;
    bool has_room = false;

    // Without a room in the file `room` stays as constructed, and check() tries positions against
    // that. A shoebox the room refuses is reported under `path`.
    explicit Placer(const std::optional<Room> &r, const std::string &path)
    {
        if (!r)
            return;
        sad::Shoebox box;
        for (int k = 0; k < 3; ++k)
            box.size[k] = r->size[k];
        if (r->rt60 > 0)
            box.rt60 = r->rt60;
        box.absorption = r->absorption;
        if (r->at_given) {
            box.device_given = true;
            box.device = {r->at[0], r->at[1], r->at[2]};
        }
        try {
            room.set_shoebox(box);
        } catch (const std::exception &e) {
            bad(path, e.what());
        }
        has_room = true;
    }

    // Tries the position with a silent talker, then clears the room again so that each check
    // starts from an empty one. If add_talker throws, the clearing is skipped, which does no harm:
    // the error ends the parse and the Placer with it.
    void check(double angle, double distance, double height, const std::string &path)
    {
        try {
            room.add_talker(sad::make_source("silence"), angle, distance, height);
        } catch (const std::exception &e) {
            bad(path, e.what());
        }
        room.clear_talkers();
    }
};

// The first words a "host" event may start with. The error text in parse_event() lists them by
// hand, so a change here needs the same change there.
const std::set<std::string> kHostCommands = {"connect", "disconnect", "capture", "play", "volume",
                                             "mute",    "micvolume",  "linein",  "status"};

// Finds or adds a position and returns its index, which stays valid when the vector grows, as a
// pointer would not. Matching is by exact equality: a talker that goes from 30 degrees to 120 and
// back gets indexes 0, 1, 0, and its later speech joins the spans already kept at index 0. Only a
// new position is tried in the room.
size_t position_of(Talker &t, double angle, double distance, double height, Placer &placer, const std::string &path)
{
    for (size_t k = 0; k < t.positions.size(); ++k)
        if (t.positions[k].angle == angle && t.positions[k].distance == distance && t.positions[k].height == height)
            return k;
    placer.check(angle, distance, height, path);
    t.positions.push_back({angle, distance, height, {}});
    return t.positions.size() - 1;
}

void parse_room(json_t *j, Scenario &s)
{
    only_keys(j, "room", {"size", "rt60", "absorption", "at"});
    Room r;
    json_t *size = json_object_get(j, "size");
    if (size == nullptr)
        bad("room.size", "missing: the room's [width, depth, height] in metres");
    triple(size, "room.size", r.size);
    // As --room takes them; a value out of range is no default.
    if (json_t *v = json_object_get(j, "rt60")) {
        r.rt60 = number_at(v, "room.rt60");
        // Both bounds are allowed here, while for absorption below 0 and 1 themselves are refused.
        if (!(r.rt60 >= 0.1 && r.rt60 <= 2.0))
            bad("room.rt60", "a room's RT60 is 0.1 to 2 s, not " + fmt(r.rt60));
    }
    if (json_t *v = json_object_get(j, "absorption")) {
        r.absorption = number_at(v, "room.absorption");
        if (!(r.absorption > 0.0 && r.absorption < 1.0))
            bad("room.absorption",
                "the walls' absorption is above 0 and below 1, not " + fmt(r.absorption));
    }
    if (json_t *v = json_object_get(j, "at")) {
        triple(v, "room.at", r.at);
        r.at_given = true;
    }
    s.room = r;
}

// Turns one event into one action, and appends to `ends` the action that undoes it when "for" is
// given. It looks up talkers, the far_end source and the duration in `s`, so parse() must have
// read those before the events. Errors are thrown as Bad with the event's path.
Action parse_event(json_t *e, const std::string &path, const Scenario &s, std::vector<Action> &ends)
{
    if (!json_is_object(e))
        bad(path, "an event is an object {\"at\": SECONDS, ...}");
    only_keys(e, path, {"at", "for", "talk", "stop", "move", "angle", "distance", "height", "far_end", "host", "ctl",
                        "via", "noise", "diffuse_noise", "card_gone", "end"});
    json_t *at = json_object_get(e, "at");
    if (at == nullptr)
        bad(path + ".at", "missing: the board time in seconds");
    double t = number_at(at, path + ".at");
    if (t < 0)
        bad(path + ".at", "must not be negative");
    // An event exactly at the duration is accepted; parse() puts the closing End behind it.
    if (t > s.duration)
        bad(path + ".at", "after the scenario's end (duration " + fmt(s.duration) + " s)");
    // Finding a second of these keys in one event is an error, so the order of the keys in the
    // file never has to decide which action is meant.
    const char *what[] = {"talk", "stop", "move", "far_end", "host", "ctl", "noise", "diffuse_noise", "card_gone", "end"};
    const char *kind = nullptr;
    for (const char *w : what)
        if (json_object_get(e, w) != nullptr) {
            if (kind != nullptr)
                bad(path, std::string("one action per event, not both '") + kind + "' and '" + w + "'");
            kind = w;
        }
    if (kind == nullptr)
        bad(path, "no action (talk, stop, move, far_end, host, ctl, noise, diffuse_noise, card_gone, end)");
    const std::string kpath = path + "." + kind;
    json_t *v = json_object_get(e, kind);
    std::string k = kind;
    // only_keys() above accepts the modifiers of every action; this narrows them to those that fit
    // the action found. A "distance" on a "talk" event is refused here and not ignored.
    auto allow = [&](std::initializer_list<const char *> extra) {
        for (const char *key : {"for", "angle", "distance", "height", "via"}) {
            bool ok = false;
            for (const char *x : extra)
                ok = ok || std::string(x) == key;
            if (!ok && json_object_get(e, key) != nullptr)
                bad(path + "." + key, "does not go with '" + k + "'");
        }
    };
    Action a;
    a.at = samples(t);
    a.path = path;
    // Negative stands for no "for" given. A given value of 0 or less is refused, so `dur > 0`
    // later means that one is there.
    double dur = -1;
    if (json_t *f = json_object_get(e, "for")) {
        dur = number_at(f, path + ".for");
        if (dur <= 0)
            bad(path + ".for", "must be more than 0 seconds");
    }
    // For talk, stop and move, whose value is a talker's name. The name must match exactly;
    // parse() relies on this check when it looks the talker up again.
    auto who = [&] {
        std::string name = string_at(v, kpath);
        bool known = std::any_of(s.talkers.begin(), s.talkers.end(), [&](const Talker &x) { return x.name == name; });
        if (!known)
            bad(kpath, "no talker '" + name + "' in talkers");
        return name;
    };
    // The end is clipped to the scenario: at 50 s, for 20 s, with a duration of 60 s, it falls at
    // 60 s and not at 70 s.
    auto with_end = [&](Action end) {
        if (dur > 0) {
            end.at = samples(std::min(t + dur, s.duration));
            end.path = path + ".for";
            ends.push_back(end);
        }
    };
    if (k == "talk") {
        allow({"for"});
        a.kind = Kind::Talk;
        a.who = who();
        // Copied after `who` is set, so the Stop names the same talker.
        Action end = a;
        end.kind = Kind::Stop;
        with_end(end);
    } else if (k == "stop") {
        allow({});
        a.kind = Kind::Stop;
        a.who = who();
    } else if (k == "move") {
        allow({"angle", "distance", "height"});
        a.kind = Kind::Move;
        a.who = who();
        json_t *ang = json_object_get(e, "angle");
        if (ang == nullptr)
            bad(path + ".angle", "missing: where the talker moves to, in degrees");
        a.angle = number_at(ang, path + ".angle");
        // Cannot be filled in here: the distance in force depends on earlier moves, which parse()
        // replays once the actions are in order.
        a.distance = -1;  // the same distance
        if (json_t *d = json_object_get(e, "distance"))
            a.distance = number_at(d, path + ".distance");
        // NaN can mark "not given" because number_at() lets no NaN in from the file, so each
        // height a file can give remains usable.
        a.height = NAN;  // the same height
        if (json_t *h = json_object_get(e, "height"))
            a.height = number_at(h, path + ".height");
    } else if (k == "far_end") {
        allow({"for"});
        std::string onoff = string_at(v, kpath);
        if (onoff != "on" && onoff != "off")
            bad(kpath, "is \"on\" or \"off\"");
        if (s.far_end.empty())
            bad(kpath, "no far_end source given at the top of the file");
        a.kind = Kind::FarEnd;
        a.on = onoff == "on";
        Action end = a;
        end.on = false;
        // An "off" has nothing to undo, so "for" with it is an error and not ignored.
        if (a.on)
            with_end(end);
        else if (dur > 0)
            bad(path + ".for", "goes with \"on\"");
    } else if (k == "host") {
        allow({});
        a.kind = Kind::Host;
        a.text = string_at(v, kpath);
        // The first word only: "volume 50" gives "volume". A text with a leading space gives an
        // empty word and is refused. What follows the word is not checked here.
        std::string first = a.text.substr(0, a.text.find(' '));
        if (kHostCommands.count(first) == 0)
            bad(kpath, "no host command '" + first + "' (connect, disconnect, capture, play, volume, mute, "
                       "micvolume, linein, status)");
    } else if (k == "ctl") {
        allow({"via"});
        a.kind = Kind::Ctl;
        a.text = string_at(v, kpath);
        if (a.text.find_first_not_of(' ') == std::string::npos)
            bad(kpath, "a kt800ctl command is needed (\"volume down\", \"selftest\", ...)");
        a.via = "hid";
        if (json_t *via = json_object_get(e, "via"))
            a.via = string_at(via, path + ".via");
        if (a.via != "hid" && a.via != "serial")
            bad(path + ".via", "is \"hid\" or \"serial\"");
    } else if (k == "noise") {
        allow({});
        a.kind = Kind::Noise;
        // A JSON null sets the level to minus infinity dB, which is no noise at all. The "noise"
        // at the top of the file takes no null, as it goes straight to level_at().
        a.value = json_is_null(v) ? -INFINITY : level_at(v, kpath);
    } else if (k == "diffuse_noise") {
        allow({});
        a.kind = Kind::Diffuse;
        a.text = diffuse_at(v, kpath);
    } else if (k == "card_gone") {
        allow({"for"});
        a.kind = Kind::CardGone;
        a.text = string_at(v, kpath);
        // `c` is needed only to see that the name parses; the action carries the text.
        sim::audio::Card c;
        if (!sim::audio::parse_card(a.text, &c))
            bad(kpath, "no card '" + a.text + "' (3, 4 or playback)");
        // Required here, unlike for talk and far_end: `dur` is still -1 when "for" was left out.
        if (dur <= 0)
            bad(path + ".for", "missing: how long the card is away, in seconds");
        Action end = a;
        end.on = false;
        with_end(end);
    } else {
        allow({});
        if (!json_is_true(v))
            bad(kpath, "is true (the meeting ends here)");
        a.kind = Kind::End;
    }
    return a;
}

// Fills `s` in the order the checks need: duration, then room, then talkers (their positions are
// tried in that room), then events. After that it merges the ends of "for" into the events and
// replays the result once, to work out who talks where and when.
void parse(json_t *root, Scenario &s)
{
    if (!json_is_object(root))
        bad("(top)", "a scenario is a JSON object");
    only_keys(root, "", {"name", "duration", "room", "noise", "diffuse_noise", "talkers", "far_end", "events",
                         "host_clock"});
    if (json_t *v = json_object_get(root, "name"))
        s.name = string_at(v, "name");
    json_t *dur = json_object_get(root, "duration");
    if (dur == nullptr)
        bad("duration", "missing: the meeting's length in board seconds");
    s.duration = number_at(dur, "duration");
    if (s.duration <= 0 || s.duration > 3600)
        bad("duration", "must be more than 0 and at most 3600 seconds");
    if (json_t *r = object_at(root, "room", "room"))
        parse_room(r, s);
    // Built after the room is read, since it takes its copy of the shape now.
    Placer placer(s.room, "room");
    if (json_t *v = json_object_get(root, "noise"))
        s.noise = level_at(v, "noise");
    if (json_t *v = json_object_get(root, "diffuse_noise"))
        s.diffuse = diffuse_at(v, "diffuse_noise");
    if (json_t *v = json_object_get(root, "far_end")) {
        s.far_end = string_at(v, "far_end");
        check_source(s.far_end, "far_end");
    }
    // A bare number is turned into text so that both forms go through parse_clock(): 50 becomes
    // "50.000000".
    if (json_t *v = json_object_get(root, "host_clock")) {
        // "PPM[:JITTER_US]", or the offset alone as a number.
        std::string text = json_is_number(v) ? std::to_string(json_number_value(v)) : string_at(v, "host_clock");
        std::string why;
        if (!sim::usb::parse_clock(text, &s.host_clock, &why))
            bad("host_clock", why);
        s.host_clock_given = true;
    }
    if (json_t *talkers = object_at(root, "talkers", "talkers")) {
        const char *name;
        json_t *t;
        json_object_foreach(talkers, name, t) {
            std::string path = std::string("talkers.") + name;
            if (!json_is_object(t))
                bad(path, "a talker is an object {\"source\", \"angle\", \"distance\", \"height\"}");
            only_keys(t, path, {"source", "angle", "distance", "height"});
            Talker tk;
            tk.name = name;
            json_t *src = json_object_get(t, "source");
            if (src == nullptr)
                bad(path + ".source", "missing: what the talker says (speech:2500, a WAV file, say:TEXT)");
            tk.source = string_at(src, path + ".source");
            check_source(tk.source, path + ".source");
            json_t *ang = json_object_get(t, "angle");
            if (ang == nullptr)
                bad(path + ".angle", "missing: where the talker sits, in degrees (0 to 180)");
            double angle = number_at(ang, path + ".angle");
            double distance = 0;
            if (json_t *d = json_object_get(t, "distance"))
                distance = number_at(d, path + ".distance");
            double height = 0;
            if (json_t *h = json_object_get(t, "height"))
                height = number_at(h, path + ".height");
            // The first position of the talker, index 0, which is where the replay below starts
            // each of them.
            position_of(tk, angle, distance, height, placer, path);
            s.talkers.push_back(std::move(tk));
        }
    }
    json_t *events = json_object_get(root, "events");
    if (events != nullptr && !json_is_array(events))
        bad("events", "must be an array of events");
    std::vector<Action> ends;
    double last = 0;
    for (size_t i = 0; events != nullptr && i < json_array_size(events); ++i) {
        std::string path = "events[" + std::to_string(i) + "]";
        json_t *e = json_array_get(events, i);
        Action a = parse_event(e, path, s, ends);
        // Read again in seconds, because the action holds samples, and for the message. Equal
        // times are allowed; only a step back is refused.
        double t = json_number_value(json_object_get(e, "at"));
        if (t < last)
            bad(path + ".at", "time goes backwards (" + fmt(t) + " s after " + fmt(last) + " s)");
        last = t;
        s.actions.push_back(a);
    }
    // The ends of "for" fall among the events; at one time the events come
    // in the file's order, a "for" ending before what starts at that time.
    std::vector<Action> all = ends;
    all.insert(all.end(), s.actions.begin(), s.actions.end());
    // Must be a stable sort over a list that has the ends in front. Take a talk at 0 s for 5 s and
    // another by the same talker at 5 s: both the Stop and the second Talk are at sample 240000.
    // Were the Talk first, it would change nothing, as the talker is still talking, and the Stop
    // would then cut the second speech off.
    std::stable_sort(all.begin(), all.end(), [](const Action &a, const Action &b) { return a.at < b.at; });
    Action end;
    end.at = samples(s.duration);
    end.kind = Kind::End;
    end.path = "duration";
    // Added after the sort, so it comes behind events at that same time, and the list has an End
    // whatever the file says.
    all.push_back(end);

    // Who talks from where and when, for the room's gated talkers.
    std::vector<size_t> pos(s.talkers.size(), 0);
    // The sample at which the present speech began, or -1 for a silent talker.
    std::vector<int64_t> since(s.talkers.size(), -1);
    int64_t far_since = -1;
    // The fallback to 0 only satisfies the return type: parse_event() has already refused unknown
    // names.
    auto index = [&](const std::string &who) {
        for (size_t k = 0; k < s.talkers.size(); ++k)
            if (s.talkers[k].name == who)
                return k;
        return size_t{0};
    };
    // Ends the running speech and files it under the talker's present position. A silent talker is
    // left as it is, and a speech of no length is not recorded.
    auto close = [&](size_t k, int64_t at) {
        if (since[k] >= 0 && at > since[k])
            s.talkers[k].positions[pos[k]].talking.push_back({since[k], at});
        since[k] = -1;
    };
    // How many actions are kept. The first End sets it to its own index plus one, and the min
    // keeps a later End from raising it.
    size_t cut = all.size();
    for (size_t i = 0; i < all.size(); ++i) {
        Action &a = all[i];
        switch (a.kind) {
        case Kind::Talk: {
            size_t k = index(a.who);
            // A Talk while already talking keeps the earlier start, so spans of one talker do not
            // overlap.
            if (since[k] < 0)
                since[k] = a.at;
            break;
        }
        case Kind::Stop:
            close(index(a.who), a.at);
            break;
        case Kind::Move: {
            size_t k = index(a.who);
            Talker &t = s.talkers[k];
            // Written back into the action through the reference, so whoever reads the action
            // later finds real values and not the markers. A talker at distance 1.5 with a move
            // that gives only an angle gets 1.5 here.
            if (a.distance < 0)
                a.distance = t.positions[pos[k]].distance;
            if (std::isnan(a.height))
                a.height = t.positions[pos[k]].height;
            // Order matters: close() resets `since`, so the state is saved first, and it files
            // under pos[k], so it must run before pos[k] changes. With talk at 1 s, move at 3 s
            // and stop at 5 s, the old position gets samples 48000 to 144000 and the new one
            // 144000 to 240000.
            bool talking = since[k] >= 0;
            close(k, a.at);
            pos[k] = position_of(t, a.angle, a.distance, a.height, placer, a.path);
            if (talking)
                since[k] = a.at;
            break;
        }
        case Kind::FarEnd:
            if (a.on && far_since < 0)
                far_since = a.at;
            if (!a.on && far_since >= 0) {
                if (a.at > far_since)
                    s.far_talking.push_back({far_since, a.at});
                far_since = -1;
            }
            break;
        case Kind::End:
            // Speech still running at the end is closed here, so a "talk" without "for" or "stop"
            // lasts until the meeting is over.
            for (size_t k = 0; k < s.talkers.size(); ++k)
                close(k, a.at);
            if (far_since >= 0 && a.at > far_since)
                s.far_talking.push_back({far_since, a.at});
            far_since = -1;
            cut = std::min(cut, i + 1);
            break;
        default:
            break;
        }
        if (cut <= i)
            break;
    }
    // Drops what lies behind the first End. With a talk at 10 s for 20 s and an "end" at 15 s, the
    // speech was closed at 15 s and its Stop at 30 s goes.
    all.resize(cut);
    s.actions = std::move(all);
}

}  // namespace

// Rounded, not truncated: a product that lands just under a whole number would otherwise lose a
// sample. 1.5 s gives 72000.
int64_t samples(double seconds) { return static_cast<int64_t>(std::llround(seconds * 48000.0)); }

// Gives for example "5x4x2.7:rt60=0.4:at=2.5,1,0.8". When both absorption and rt60 are set, only
// the absorption is written.
std::string Room::describe() const
{
    std::ostringstream d;
    d << size[0] << "x" << size[1] << "x" << size[2];
    if (absorption >= 0)
        d << ":absorption=" << absorption;
    else if (rt60 > 0)
        d << ":rt60=" << rt60;
    if (at_given)
        d << ":at=" << at[0] << "," << at[1] << "," << at[2];
    return d.str();
}

bool load(const std::string &file, Scenario *out, std::string *error)
{
    json_error_t je;
    // Without this flag jansson keeps the last of two equal keys, and a talker defined twice would
    // silently lose its first definition.
    json_t *root = json_load_file(file.c_str(), JSON_REJECT_DUPLICATES, &je);
    if (root == nullptr) {
        // No line number means the failure has no place in the text, as when the file cannot be
        // opened.
        if (je.line <= 0)
            *error = file + ": " + je.text;
        else
            *error = file + ":" + std::to_string(je.line) + ":" + std::to_string(je.column) + ": " + je.text;
        return false;
    }
    // Filled in a local, so `*out` stays untouched unless the whole file is good.
    Scenario s;
    s.file = file;
    bool ok = true;
    try {
        parse(root, s);
    } catch (const Bad &b) {
        *error = file + ": " + b.path + ": " + b.what;
        ok = false;
    }
    json_decref(root);
    if (ok)
        *out = std::move(s);
    return ok;
}

}  // namespace sim::scenario
