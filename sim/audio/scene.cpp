// The room's scene from kt800-sim's descriptions: recordings on the
// microphones and the shoebox room, parsed here and handed to the model's
// room under its lock.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "sim/audio/model.h"

namespace sim::audio {

namespace {

// The whole of `text` as a finite number, or false.
bool number(const std::string &text, double *v)
{
    char *end = nullptr;
    *v = strtod(text.c_str(), &end);
    return !text.empty() && end != nullptr && *end == '\0' && std::isfinite(*v);
}

}  // namespace

void room_add_mic_in(const std::string &desc)
{
    std::string path = desc;
    bool loop = false;
    const std::string kLoop = ":loop";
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
    if (access(path.c_str(), R_OK) != 0)
        throw std::runtime_error("--mic-in '" + desc + "': " + path + " is missing or unreadable");
    detail::WavData w;
    try {
        w = detail::read_wav(path, detail::kRoomRate);
    } catch (const std::runtime_error &e) {
        throw std::runtime_error(std::string("--mic-in: ") + e.what());
    }
    auto &m = detail::model();
    std::lock_guard<std::mutex> g(m.mu);
    try {
        m.room.add_mic_in(w, gain_db, loop);
    } catch (const std::invalid_argument &e) {
        throw std::invalid_argument("--mic-in " + path + ": " + e.what());
    }
}

}  // namespace sim::audio
