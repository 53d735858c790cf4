// The room's scene from kt800-sim's descriptions: recordings on the
// microphones and the shoebox room, parsed here and handed to the model's
// room under its lock.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/audio/model.h"

namespace sim::audio {

namespace {

// The whole of `text` as a finite number, or false.
bool number(const std::string &text, double *v)
{
    // strtod() stops at the first character it cannot use, so the test below asks that it stopped
    // at the end of the text: "12dB" is refused. An overflow such as "1e999" gives infinity and is
    // refused too. *v is written even when the result is false.
    char *end = nullptr;
    *v = strtod(text.c_str(), &end);
    return !text.empty() && end != nullptr && *end == '\0' && std::isfinite(*v);
}

// "A,B,C" split at `sep`.
std::vector<std::string> split(const std::string &text, char sep)
{
    // Empty fields are kept, and even an empty text gives one field, so callers may read element 0
    // unchecked. "4x5x" gives "4", "5" and "", and need_number() then refuses the empty one.
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return out;
        start = at + 1;
    }
}

double need_number(const std::string &text, const std::string &what, const std::string &desc)
{
    double v = 0;
    if (!number(text, &v))
        throw std::invalid_argument("'" + desc + "': " + what + " '" + text + "' is not a number");
    return v;
}

// Runs f on the room with the model's mutex held; the guard releases it if f throws. The mutex is
// not recursive, so f must not call anything that takes it again. Callers parse and open files
// first, to keep the locked part short.
template <class F>
void with_room(F f)
{
    auto &m = detail::model();
    std::lock_guard<std::mutex> g(m.mu);
    f(m.room);
}

}  // namespace

void room_set_shoebox(const std::string &desc)
{
    auto fields = split(desc, ':');
    auto dims = split(fields[0], 'x');
    if (dims.size() != 3)
        throw std::invalid_argument("a room is WxDxH in metres, not '" + desc + "'");
    detail::Shoebox box;
    for (int k = 0; k < 3; ++k)
        box.size[k] = need_number(dims[static_cast<size_t>(k)], "the size", desc);
    for (size_t f = 1; f < fields.size(); ++f) {
        const std::string &kv = fields[f];
        // A setting without '=' keeps its whole text as the key and gets an empty value, which the
        // known keys refuse. A key given twice keeps its last value.
        size_t eq = kv.find('=');
        std::string key = kv.substr(0, eq), value = eq == std::string::npos ? "" : kv.substr(eq + 1);
        if (key == "rt60") {
            box.rt60 = need_number(value, "the RT60", desc);
        } else if (key == "absorption") {
            box.absorption = need_number(value, "the absorption", desc);
            if (box.absorption < 0)
                throw std::invalid_argument("'" + desc + "': the absorption is above 0 and below 1");
        } else if (key == "at") {
            auto at = split(value, ',');
            if (at.size() != 3)
                throw std::invalid_argument("'" + desc + "': the device is at=X,Y,Z in metres");
            // A braced list is evaluated left to right, so the first bad coordinate is the one
            // reported.
            box.device = {need_number(at[0], "the position", desc), need_number(at[1], "the position", desc),
                          need_number(at[2], "the position", desc)};
            box.device_given = true;
        } else {
            throw std::invalid_argument("'" + desc + "': no room setting '" + kv +
                                        "' (rt60=S, absorption=A, at=X,Y,Z)");
        }
    }
    // The box is complete by now: a malformed description has thrown before the room is touched.
    with_room([&](detail::Room &r) { r.set_shoebox(box); });
}

// Peels fields off the end, because the source itself may hold colons. "say:hi:60:2m:height=0.4"
// loses height=0.4, then 2m, then the angle 60, and leaves the source "say:hi".
void room_add_placed_talker(const std::string &desc)
{
    // The optional fields from the end: height=H, then DISTm.
    std::string rest = desc;
    double height = 0;
    bool raised = false;
    const std::string kHeight = "height=";
    size_t colon = rest.rfind(':');
    if (colon != std::string::npos && rest.compare(colon + 1, kHeight.size(), kHeight) == 0) {
        height = need_number(rest.substr(colon + 1 + kHeight.size()), "the height", desc);
        rest.resize(colon);
        raised = true;
        colon = rest.rfind(':');
    }
    std::string last = colon == std::string::npos ? "" : rest.substr(colon + 1);
    double dist = 0;
    // The trailing 'm' is what tells a distance from an angle: in "tone:440:90" the last field is
    // 90, so no distance is taken and the field stays for the angle.
    const bool placed = last.size() >= 2 && last.back() == 'm' && number(last.substr(0, last.size() - 1), &dist);
    // With neither optional field this is a plain "SOURCE:DEG", left to room_add_talker() to split
    // and check.
    if (!placed && !raised) {
        room_add_talker(desc);
        return;
    }
    if (placed)
        rest.resize(colon);
    // The angle is now the last field. A colon at position 0 would mean an empty source, so it is
    // refused. A talker with only a height goes on with a distance of 0.
    size_t deg_at = rest.rfind(':');
    double angle = 0;
    if (deg_at == std::string::npos || deg_at == 0 || !number(rest.substr(deg_at + 1), &angle))
        throw std::invalid_argument("a talker is SOURCE:DEG[:DISTm][:height=H], not '" + desc + "'");
    // Made before the lock is taken, since a source may read a file or wait for espeak-ng. The
    // room then takes ownership of it.
    auto src = detail::make_source(rest.substr(0, deg_at));
    with_room([&](detail::Room &r) { r.add_talker(std::move(src), angle, dist, height); });
}

void room_set_walker(const std::string &desc)
{
    auto fields = split(desc, ':');
    if (fields.size() < 2 || fields.size() > 3)
        throw std::invalid_argument("a walker is START:SECONDS[:DISTm], not '" + desc + "'");
    const double start = need_number(fields[0], "the start", desc);
    const double seconds = need_number(fields[1], "the walk's length", desc);
    // Written as !(seconds > 0) so that zero and negative lengths fail in one test.
    if (start < 0 || !(seconds > 0))
        throw std::invalid_argument("'" + desc + "': the walk starts at 0 s or later and lasts more than 0 s");
    detail::Walker w;
    w.start = static_cast<int64_t>(std::llround(start * detail::kRoomRate));
    // A walk too short to round to a frame still gets one: 0.000001 s is 0.048 frames at 48 kHz,
    // rounded to 0 and raised to 1.
    w.frames = std::max<int64_t>(1, static_cast<int64_t>(std::llround(seconds * detail::kRoomRate)));
    if (fields.size() == 3) {
        const std::string &d = fields[2];
        if (d.size() < 2 || d.back() != 'm')
            throw std::invalid_argument("'" + desc + "': the distance is DISTm, in metres");
        w.distance_m = need_number(d.substr(0, d.size() - 1), "the distance", desc);
    }
    with_room([&](detail::Room &r) { r.set_walker(w); });
}

void room_set_diffuse_noise(const std::string &desc)
{
    size_t colon = desc.find(':');
    std::string kind = desc.substr(0, colon);
    // The missing colon must be caught here: npos + 1 wraps to 0, and the level below would be
    // read from the start of the text.
    if ((kind != "fan" && kind != "babble") || colon == std::string::npos)
        throw std::invalid_argument("diffuse noise is fan:DB or babble:DB, not '" + desc + "'");
    double db = need_number(desc.substr(colon + 1), "the level", desc);
    with_room([&](detail::Room &r) {
        r.set_diffuse_noise(kind == "fan" ? detail::NoiseKind::Fan : detail::NoiseKind::Babble, db);
    });
}

void room_set_speaker_clip(double dbfs)
{
    with_room([&](detail::Room &r) { r.set_speaker_clip(dbfs); });
}

void room_set_echo_change(double seconds)
{
    // The negated comparison refuses NaN as well as negative times; infinity has no sample index
    // for llround() to give.
    if (!(seconds >= 0.0) || !std::isfinite(seconds))
        throw std::invalid_argument("the echo path changes at a time of at least 0 s");
    with_room([&](detail::Room &r) { r.set_echo_change(static_cast<int64_t>(std::llround(seconds * detail::kRoomRate))); });
}

void room_set_components(const std::string &wav_path)
{
    // Stays null for an empty path, and the null handle is what tells the room to stop writing. A
    // file that cannot be opened throws before the room is reached, so its current output stays in
    // place.
    SNDFILE *f = nullptr;
    if (!wav_path.empty()) {
        SF_INFO info{};
        info.channels = 4;
        info.samplerate = static_cast<int>(detail::kRoomRate);
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        f = sf_open(wav_path.c_str(), SFM_WRITE, &info);
        if (f == nullptr)
            throw std::runtime_error(wav_path + ": " + sf_strerror(nullptr));
        // A process that ends without finishing still leaves a readable file.
        sf_command(f, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    }
    with_room([&](detail::Room &r) { r.set_components_out(f); });
}

void room_add_mic_in(const std::string &desc)
{
    std::string path = desc;
    bool loop = false;
    const std::string kLoop = ":loop";
    // The flag comes off first, as it stands last: "a.wav:-6:loop" gives loop, then a gain of -6
    // dB, then a.wav. The size test keeps a bare ":loop" from becoming an empty path.
    if (path.size() > kLoop.size() && path.compare(path.size() - kLoop.size(), kLoop.size(), kLoop) == 0) {
        loop = true;
        path.resize(path.size() - kLoop.size());
    }
    double gain_db = 0.0;
    // A file whose own name has a colon wins over a gain.
    size_t colon = path.rfind(':');
    if (access(path.c_str(), F_OK) != 0 && colon != std::string::npos) {
        std::string gain = path.substr(colon + 1);
        if (!number(gain, &gain_db))
            throw std::invalid_argument("--mic-in '" + desc + "': the gain '" + gain + "' is not a number of dB");
        path.resize(colon);
    }
    // Checked again because the path may have just lost its gain, and so that the error names the
    // option and the whole description.
    if (access(path.c_str(), R_OK) != 0)
        throw std::runtime_error("--mic-in '" + desc + "': " + path + " is missing or unreadable");
    detail::WavData w;
    // The whole file is read before the model's lock is taken, so a long recording does not hold
    // up the audio.
    try {
        w = detail::read_wav(path, detail::kRoomRate);
    } catch (const std::runtime_error &e) {
        throw std::runtime_error(std::string("--mic-in: ") + e.what());
    }
    auto &m = detail::model();
    std::lock_guard<std::mutex> g(m.mu);
    // The room's own objections to the recording are thrown on as the same type, with the option
    // and path put in front.
    try {
        m.room.add_mic_in(w, gain_db, loop);
    } catch (const std::invalid_argument &e) {
        throw std::invalid_argument("--mic-in " + path + ": " + e.what());
    }
}

}  // namespace sim::audio
