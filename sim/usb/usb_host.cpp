#include "sim/usb/usb_host.h"

#include <jansson.h>
#include <sndfile.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sim/audio/sources.h"
#include "sim/board/sim_board.h"

namespace sim::usb {

namespace {

constexpr int64_t PLAY_PERIOD_NS = 20000000;
constexpr const char *LINEIN_VALUE = "/sys/class/gpio/gpio0/value";

std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

enum class Num { ok, not_a_number, out_of_range };

// A whole number in [lo, hi]; a number outside it (negative, or too large
// for any word) is out of range, anything else not a number.
Num number(const std::string &s, uint32_t lo, uint32_t hi, uint32_t *out)
{
    const char *p = s.data(), *e = s.data() + s.size();
    const bool negative = p != e && *p == '-';
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(p + (negative ? 1 : 0), e, v);
    if (end != e || end == p + (negative ? 1 : 0) || (ec != std::errc() && ec != std::errc::result_out_of_range))
        return Num::not_a_number;
    if (negative || ec != std::errc() || v < lo || v > hi)
        return Num::out_of_range;
    *out = static_cast<uint32_t>(v);
    return Num::ok;
}

struct SndFile {
    SNDFILE *f = nullptr;
    SF_INFO info{};
    ~SndFile()
    {
        if (f != nullptr)
            sf_close(f);
    }
};

}  // namespace

struct UsbHost::Impl {
    UacDriver &drv;
    HostOptions opt;
    HostAudio audio;

    std::mutex lock;
    bool capture_on = false;
    uint32_t capture_rate = 0;
    bool play_on = false;
    uint32_t play_rate = 0;
    uint64_t recorded = 0;
    uint64_t stray = 0;
    uint64_t played = 0;
    int volume = -1;
    int mute = -1;
    int micvolume = -1;

    SndFile record;
    SndFile far_end;
    bool far_end_done = false;
    std::vector<int16_t> far_frames;
    // A generated far end (a room source description such as speech:3000),
    // rendered on the host's own frame count.
    std::unique_ptr<audio::detail::Source> far_gen;
    int64_t far_index = 0;
    std::vector<float> far_float;
    // A generated far end is made at the board's 48 kHz; at another stream
    // rate the host converts it, as a host's mixer would.
    SpeexResamplerState *far_rs = nullptr;
    uint32_t far_rs_rate = 0;
    std::vector<float> far_in;

    std::atomic<bool> running{true};
    std::thread pump;

    Impl(UacDriver &d, HostOptions o, HostAudio a) : drv(d), opt(std::move(o)), audio(std::move(a))
    {
        if (!opt.far_end.empty()) {
            far_end.f = sf_open(opt.far_end.c_str(), SFM_READ, &far_end.info);
            if (far_end.f == nullptr) {
                // Not a sound file: a generated signal, or a clear error.
                try {
                    far_gen = audio::detail::make_source(opt.far_end);
                } catch (const std::exception &e) {
                    throw std::runtime_error("--far-end " + opt.far_end + ": " + e.what());
                }
            }
        }
        if (!opt.record.empty()) {
            // Tested by opening; the file is written from the first recorded
            // frame on, at the rate the host asked for.
            std::ofstream probe(opt.record, std::ios::binary | std::ios::trunc);
            if (!probe)
                throw std::runtime_error("--record " + opt.record + ": cannot write");
        }
        if (audio.attach)
            audio.attach([this](const int16_t *frames, size_t count) { receive(frames, count); });
        if (opt.plugged)
            drv.set_cable(true);
        pump = std::thread([this] { play_loop(); });
    }

    ~Impl()
    {
        running = false;
        pump.join();
        if (far_rs != nullptr)
            speex_resampler_destroy(far_rs);
        if (audio.detach)
            audio.detach();
    }

    // A pulled cable or an unbound gadget ends the host's streams; after the
    // next enumeration the host starts them again only when told to.
    void sync_link()
    {
        if (!drv.status().enumerated) {
            capture_on = false;
            play_on = false;
        }
    }

    void receive(const int16_t *frames, size_t count)
    {
        std::lock_guard<std::mutex> g(lock);
        sync_link();
        if (!capture_on) {
            stray += count;
            return;
        }
        recorded += count;
        if (opt.record.empty())
            return;
        if (record.f == nullptr) {
            record.info = {};
            record.info.samplerate = static_cast<int>(capture_rate);
            record.info.channels = 2;
            record.info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
            record.f = sf_open(opt.record.c_str(), SFM_WRITE, &record.info);
            if (record.f == nullptr)
                return;
            // A reader may look at the file while the board runs.
            sf_command(record.f, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
        }
        sf_writef_short(record.f, frames, static_cast<sf_count_t>(count));
    }

    // `frames` of the generated far end at the stream's rate into far_float,
    // when that is not 48 kHz; the source's index moves on by what the
    // resampler took. False at 48 kHz.
    bool render_far_at_rate(size_t frames)
    {
        constexpr uint32_t SOURCE_RATE = 48000;
        if (play_rate == SOURCE_RATE || play_rate == 0)
            return false;
        if (far_rs_rate != play_rate) {
            if (far_rs != nullptr)
                speex_resampler_destroy(far_rs);
            int err = 0;
            far_rs = speex_resampler_init(1, SOURCE_RATE, play_rate, 5, &err);
            far_rs_rate = far_rs != nullptr ? play_rate : 0;
            if (far_rs == nullptr)
                return true;  // silence rather than the wrong pitch
        }
        size_t in_n = frames * SOURCE_RATE / play_rate + 64;
        far_in.resize(in_n);
        far_gen->render(far_index, far_in.data(), in_n);
        auto in_len = static_cast<spx_uint32_t>(in_n);
        auto out_len = static_cast<spx_uint32_t>(frames);
        speex_resampler_process_float(far_rs, 0, far_in.data(), &in_len, far_float.data(), &out_len);
        far_index += static_cast<int64_t>(in_len);
        return true;
    }

    // One buffer's worth of the far-end file, stereo; silence after its end.
    void fill(uint8_t *dst, size_t bytes)
    {
        size_t frames = bytes / 4;
        auto *out = reinterpret_cast<int16_t *>(dst);
        memset(dst, 0, bytes);
        if (far_gen != nullptr) {
            far_float.assign(frames, 0.0f);
            if (!render_far_at_rate(frames)) {
                far_gen->render(far_index, far_float.data(), frames);
                far_index += static_cast<int64_t>(frames);
            }
            for (size_t i = 0; i < frames; ++i) {
                float v = std::clamp(far_float[i], -32768.0f, 32767.0f);
                out[2 * i] = out[2 * i + 1] = static_cast<int16_t>(v);
            }
            return;
        }
        if (far_end.f == nullptr || far_end_done)
            return;
        int ch = far_end.info.channels;
        far_frames.resize(frames * static_cast<size_t>(ch));
        sf_count_t got = sf_readf_short(far_end.f, far_frames.data(), static_cast<sf_count_t>(frames));
        if (got < static_cast<sf_count_t>(frames))
            far_end_done = true;
        for (sf_count_t i = 0; i < got; ++i) {
            const int16_t *in = &far_frames[static_cast<size_t>(i) * static_cast<size_t>(ch)];
            out[2 * i] = in[0];
            out[2 * i + 1] = ch > 1 ? in[1] : in[0];
        }
    }

    int64_t now()
    {
        if (audio.now_ns)
            return audio.now_ns();
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    int64_t host_now() { return audio.host_ns ? audio.host_ns(now()) : now(); }

    // The board time by which the data up to host time `h` has moved.
    int64_t board_time_of(int64_t h) { return audio.data_board_ns ? audio.data_board_ns(h) : h; }

    void sleep_until(int64_t ns)
    {
        if (audio.sleep_until_ns)
            audio.sleep_until_ns(ns);
        else
            std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns)));
    }

    // Buffers the host holds for a device that has no free buffer yet. The
    // driver's own buffers give the application their length in real time
    // to take each one; at a faster clock the host waits as long in real
    // time before it gives a buffer up, so that the far end does not
    // overrun only because the workstation runs the board faster.
    size_t queue_max() const
    {
        double x = audio.speed ? audio.speed() : 1.0;
        return x > 1.0 ? static_cast<size_t>(std::ceil(BUFFER_COUNT * (x - 1.0))) : 0;
    }

    // How long the host takes to send one buffer: its frames at the stream's
    // rate. 20 ms when the size was announced at a whole kilohertz; at
    // 44.1 kHz the 880 frames of a buffer last 19.95 ms.
    int64_t play_period_ns()
    {
        uint32_t frames = drv.announced_size() / 4;
        if (!play_on || play_rate == 0 || frames == 0)
            return PLAY_PERIOD_NS;
        return static_cast<int64_t>(frames) * 1000000000 / play_rate;
    }

    // One buffer every period of the host's clock, on a fixed grid so that
    // the host's pace does not drift with the time each fill takes; the
    // buffer is there once the USB frame that carries its last frames has
    // moved.
    void play_loop()
    {
        const size_t queue = queue_max();
        size_t owed = 0;  // buffers due and not yet taken
        int64_t next = host_now();
        auto play = [&] {
            size_t bytes = 0;
            bool ok = drv.play_buffer([&](uint8_t *dst, size_t n) {
                fill(dst, n);
                bytes = n;
            });
            played += bytes / 4;
            return ok;
        };
        int64_t period = PLAY_PERIOD_NS;
        while (running) {
            next += period;
            sleep_until(board_time_of(next));
            std::lock_guard<std::mutex> g(lock);
            sync_link();
            period = play_period_ns();
            int room = play_on ? drv.free_buffers() : -1;
            if (room < 0) {
                owed = 0;
                continue;
            }
            ++owed;
            for (; owed > 0 && room > 0 && play(); --room)
                --owed;
            // The oldest has waited its time: the driver counts the overrun.
            if (owed > queue) {
                play();
                owed = queue;
            }
        }
    }

    std::string run(const std::vector<std::string> &w)
    {
        const std::string &cmd = w[0];
        auto args = w.size() - 1;
        uint32_t n = 0;
        if (cmd == "status" && args == 0)
            return json();
        if (cmd == "connect" && args == 0) {
            drv.set_cable(true);
            return "ok";
        }
        if (cmd == "disconnect" && args == 0) {
            drv.set_cable(false);
            sync_link();
            return "ok";
        }
        // A known command with a value: its usage when the words do not fit,
        // the range when the number does not.
        std::string error;
        auto value = [&](const std::string &text, uint32_t lo, uint32_t hi, const std::string &usage) {
            switch (number(text, lo, hi, &n)) {
            case Num::ok:
                return true;
            case Num::out_of_range:
                error = "error value out of range: " + text + " (" + std::to_string(lo) + "-" +
                        std::to_string(hi) + ")";
                return false;
            case Num::not_a_number:
                break;
            }
            error = "error usage: " + usage;
            return false;
        };
        if (cmd == "linein") {
            if (args != 1)
                return "error usage: linein 0|1";
            if (!value(w[1], 0, 1, "linein 0|1"))
                return error;
            // The jack-detect pin is active low.
            std::ofstream f(map_path(LINEIN_VALUE), std::ios::trunc);
            f << (n == 1 ? "0\n" : "1\n");
            return f ? "ok" : "error cannot write " + std::string(LINEIN_VALUE);
        }
        if (cmd == "capture" || cmd == "play") {
            Stream s = cmd == "capture" ? Stream::capture : Stream::playback;
            const std::string usage = cmd + " on RATE | " + cmd + " off";
            bool on;
            if (args == 2 && w[1] == "on") {
                if (!value(w[2], 1, 0xFFFFFF, usage))
                    return error;
                on = true;
            } else if (args == 1 && w[1] == "off") {
                on = false;
            } else {
                return "error usage: " + usage;
            }
            if (!drv.post_stream(s, on, n))
                return "error not enumerated";
            (s == Stream::capture ? capture_on : play_on) = on;
            (s == Stream::capture ? capture_rate : play_rate) = on ? n : 0;
            return "ok";
        }
        if (cmd == "volume" || cmd == "micvolume") {
            const std::string usage = cmd + " N (0-255)";
            if (args != 1)
                return "error usage: " + usage;
            if (!value(w[1], 0, 255, usage))
                return error;
            auto v = static_cast<uint8_t>(n);
            if (!(cmd == "volume" ? drv.post_spk_volume(v) : drv.post_mic_volume(v)))
                return "error not enumerated";
            (cmd == "volume" ? volume : micvolume) = v;
            return "ok";
        }
        if (cmd == "mute") {
            if (args != 1)
                return "error usage: mute 0|1";
            if (!value(w[1], 0, 1, "mute 0|1"))
                return error;
            if (!drv.post_spk_mute(n == 1))
                return "error not enumerated";
            mute = static_cast<int>(n);
            return "ok";
        }
        return "error unknown command: " + cmd;
    }

    HostStatus snapshot()
    {
        sync_link();
        HostStatus st;
        st.capture_on = capture_on;
        st.capture_rate = capture_rate;
        st.play_on = play_on;
        st.play_rate = play_rate;
        st.recorded_frames = recorded;
        st.stray_frames = stray;
        st.played_frames = played;
        st.volume = volume;
        st.mute = mute;
        st.micvolume = micvolume;
        st.driver = drv.status();
        return st;
    }

    std::string json()
    {
        HostStatus st = snapshot();
        const DriverStatus &d = st.driver;
        auto stream = [](bool on, uint32_t rate) {
            return json_pack("{s:b, s:I}", "on", on, "rate", static_cast<json_int_t>(rate));
        };
        auto I = [](uint64_t v) { return static_cast<json_int_t>(v); };
        json_t *o = json_pack(
            "{s:b, s:b, s:b, s:o, s:o, s:I, s:{s:I, s:I, s:I, s:I, s:I}, s:I, s:I, s:I, s:I, s:I, "
            "s:I, s:I, s:i, s:i, s:i}",
            "cable", d.cable, "bound", d.bound, "enumerated", d.enumerated, "capture",
            stream(st.capture_on, st.capture_rate), "play", stream(st.play_on, st.play_rate),
            "buffer_size", I(d.buffer_size), "buffers", "offered", I(d.buffers), "queued",
            I(d.buffers_filled), "out", I(d.buffers_out), "free",
            I(d.buffers - d.buffers_filled - d.buffers_out), "setups", I(d.generation),
            "buffers_queued", I(d.buffers_filled), "recorded_frames", I(st.recorded_frames),
            "stray_frames", I(st.stray_frames), "played_frames", I(st.played_frames),
            "overruns", I(d.overruns), "events_sent", I(d.events_sent), "events_dropped",
            I(d.events_dropped), "volume", st.volume, "mute", st.mute, "micvolume", st.micvolume);
        // The board's clock, against which the recorded frames make a rate.
        json_object_set_new(o, "board_ms", json_integer(static_cast<json_int_t>(now() / 1000000)));
        char *text = json_dumps(o, JSON_COMPACT);
        std::string out = text != nullptr ? text : "{}";
        free(text);
        json_decref(o);
        return out;
    }
};

UsbHost::UsbHost(UacDriver &driver, HostOptions options, HostAudio audio)
    : impl_(std::make_unique<Impl>(driver, std::move(options), std::move(audio)))
{
}

UsbHost::~UsbHost() = default;

std::string UsbHost::command(const std::string &line)
{
    auto w = words(line);
    if (w.empty())
        return "error empty command";
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->run(w);
}

HostStatus UsbHost::status()
{
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->snapshot();
}

std::string UsbHost::status_json()
{
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->json();
}

}  // namespace sim::usb
