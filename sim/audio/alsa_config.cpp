// The ALSA configuration of the simulated board.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sim/audio/model.h"

namespace sim::audio {

namespace {

// An ALSA configuration string: double quotes, backslash escapes.
std::string quoted(const std::string &s)
{
    // Escaping keeps a quote or backslash in a file name from ending the string early: a"b is
    // written as "a\"b".
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out + "\"";
}

std::string here_dir()
{
    Dl_info info{};
    // Looks up the loaded object that contains plugin_path, so the plugin is found beside this
    // library whatever the working directory is.
    if (dladdr(reinterpret_cast<void *>(&plugin_path), &info) == 0 || info.dli_fname == nullptr)
        throw std::runtime_error("cannot find where the model library lives");
    // realpath returns null on failure; the loader's own name for the file is used then, and free
    // accepts the null.
    char *abs = realpath(info.dli_fname, nullptr);
    std::string path = abs != nullptr ? abs : info.dli_fname;
    free(abs);
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

void make_dirs(const std::string &dir)
{
    for (size_t at = 1; at != std::string::npos; at = dir.find('/', at + 1)) {
        std::string part = dir.substr(0, at);
        // A name that already exists is no error, so a board root used before passes.
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error(part + ": " + strerror(errno));
    }
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error(dir + ": " + strerror(errno));
}

// Shared by hw and plughw: "hw:3,0" sets CARD to 3 and DEV to 0 and leaves SUBDEV at -1. CARD is a
// string, so it can also be a name.
const char *kArgs = R"(    @args [ CARD DEV SUBDEV ]
    @args.CARD { type string default "0" }
    @args.DEV { type integer default 0 }
    @args.SUBDEV { type integer default -1 }
)";

}  // namespace

std::string plugin_path() { return here_dir() + "/libasound_module_pcm_kt800sim.so"; }

void write_alsa_config(const std::string &path, const StandaloneOptions &o)
{
    std::ostringstream c;
    c << "# ALSA configuration of the simulated KT800 board (written by the board model).\n"
      << "# Cards 3 (8-channel capture) and 4 (the USB gadget's card) and the speaker's\n"
      << "# mixing PCM \"playback\" are served by the kt800sim plugin; every other card is absent.\n\n"
      << "pcm_type.kt800sim {\n    lib " << quoted(plugin_path()) << "\n}\n\n";
    // Read only by processes that do not set the board up themselves.
    c << "kt800sim {\n    speed " << o.speed << "\n    talkers [";
    for (const auto &t : o.talkers)
        c << ' ' << quoted(t);
    c << " ]\n    line_in " << quoted(o.line_in) << "\n";
    // An infinite or NaN level has no usable number to write, so the key is left out.
    if (std::isfinite(o.noise_db))
        c << "    noise_db " << o.noise_db << "\n";
    c << "    speaker_out " << quoted(o.speaker_out) << "\n    gadget_out " << quoted(o.gadget_out) << "\n}\n\n";
    c << "pcm.hw {\n" << kArgs << "    type kt800sim\n    card $CARD\n    device $DEV\n    subdevice $SUBDEV\n}\n\n";
    c << "pcm.plughw {\n" << kArgs
      << "    type plug\n    slave.pcm {\n        type kt800sim\n        card $CARD\n        device $DEV\n"
      << "        subdevice $SUBDEV\n    }\n}\n\n";
    c << "pcm.plug {\n    @args [ SLAVE ]\n    @args.SLAVE { type string }\n    type plug\n    slave.pcm $SLAVE\n}\n\n";
    c << "pcm.playback {\n    type kt800sim\n    card \"playback\"\n}\n\n";
    // asym sends the two directions to different PCMs: playback to the mixing PCM, capture to card
    // 3. The plug layer on both sides converts when an application asks for another format or
    // rate.
    c << "pcm.default {\n    type asym\n    playback.pcm \"plug:playback\"\n    capture.pcm \"plughw:3,0\"\n}\n\n";
    c << "pcm.null {\n    type null\n}\n";
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << c.str();
    // Closing flushes the buffer, so a failed write, such as on a full disk, shows in the stream
    // state tested next.
    f.close();
    if (!f)
        throw std::runtime_error(path + ": cannot write the ALSA configuration");
}

std::string install_alsa_config(const std::string &root)
{
    make_dirs(root + "/etc");
    std::string path = root + "/etc/asound.conf";
    write_alsa_config(path);
    // Replaces a value inherited from the environment. ALSA reads the variable when it loads its
    // configuration, so this has to precede the first PCM open.
    if (setenv("ALSA_CONFIG_PATH", path.c_str(), 1) != 0)
        throw std::runtime_error("cannot set ALSA_CONFIG_PATH");
    auto &m = detail::model();
    std::lock_guard<std::mutex> g(m.mu);
    // Reached only once the file is written and the variable set; an exception above leaves the
    // flag as it was.
    m.hosted = true;
    return path;
}

}  // namespace sim::audio
