/*
 * Makes the signals that talkers, line-in and the other inputs play. make_source() turns a
 * description into a Source, trying registered kinds first, then the built-in generators, then a
 * WAV file. render() is asked for samples by absolute index, in units where full scale is 32768,
 * and gives silence before index 0. Noise is hashed from a stream id and the index, so it needs no
 * history; Speech alone carries state from block to block and restarts when blocks do not follow
 * on. Shared between threads are only the stream counter, which is atomic, and the table of kinds,
 * which has a mutex.
 */
#include "sim/audio/sources.h"

#include <fcntl.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef KT800_HAVE_SPEEXDSP
#include <speex/speex_resampler.h>
#endif

#include <filesystem>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

#include "sim/spawn_attr.h"

namespace sim::audio::detail {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The SplitMix64 step: a constant is added, then shifts and multiplications spread each input bit
// over the word, so neighbouring indexes give unrelated values. It relies on unsigned wraparound.
// Changing a constant changes every generated noise and speech signal.
uint64_t mix64(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Two generated noise sources are independent of each other.
uint64_t next_stream_id()
{
    // Ids follow the order in which sources are made, so a fresh process making the same sources
    // in the same order gets the same noise.
    static std::atomic<uint64_t> next{1000};
    return next.fetch_add(1);
}

// Accepts only a whole, finite number; an empty field, as in "noise:", is an error and does not
// fall back to the default.
double parse_number(const std::string &text, const std::string &desc)
{
    char *end = nullptr;
    double v = strtod(text.c_str(), &end);
    if (text.empty() || end == nullptr || *end != '\0' || !std::isfinite(v))
        throw std::invalid_argument("bad number '" + text + "' in source '" + desc + "'");
    return v;
}

class Silence : public Source {
public:
    void render(int64_t, float *out, size_t n) override { std::fill(out, out + n, 0.0f); }
};

class Constant : public Source {
public:
    explicit Constant(double v) : v_(static_cast<float>(v)) {}
    void render(int64_t i0, float *out, size_t n) override
    {
        for (size_t k = 0; k < n; ++k)
            out[k] = static_cast<int64_t>(k) + i0 < 0 ? 0.0f : v_;
    }

private:
    float v_;
};

class Tone : public Source {
public:
    Tone(double hz, double amp) : hz_(hz), amp_(amp) {}
    void render(int64_t i0, float *out, size_t n) override
    {
        for (size_t k = 0; k < n; ++k) {
            int64_t i = i0 + static_cast<int64_t>(k);
            if (i < 0) {
                out[k] = 0.0f;
                continue;
            }
            // The phase from the exact cycle fraction keeps long runs in tune.
            double cycles = std::fmod(hz_ * static_cast<double>(i), kRoomRate) / kRoomRate;
            // At 1000 Hz, sample 60 gives fmod(60000, 48000) / 48000 = 0.25 of a cycle, the sine's
            // peak, so the output is amp_.
            out[k] = static_cast<float>(amp_ * std::sin(2.0 * kPi * cycles));
        }
    }

private:
    double hz_, amp_;
};

class Noise : public Source {
public:
    explicit Noise(double rms) : rms_(static_cast<float>(rms)), id_(next_stream_id()) {}
    void render(int64_t i0, float *out, size_t n) override
    {
        for (size_t k = 0; k < n; ++k) {
            int64_t i = i0 + static_cast<int64_t>(k);
            // The value depends only on the id and the index, so the same stretch comes out the
            // same whatever the block sizes or order.
            out[k] = i < 0 ? 0.0f : rms_ * fast_gauss(id_, static_cast<uint64_t>(i));
        }
    }

private:
    float rms_;
    uint64_t id_;
};

class Click : public Source {
public:
    explicit Click(double amp) : amp_(static_cast<float>(amp)) {}
    void render(int64_t i0, float *out, size_t n) override
    {
        for (size_t k = 0; k < n; ++k) {
            int64_t i = i0 + static_cast<int64_t>(k);
            // At 48 kHz this is samples 0, 24000, 48000 and so on. The test for i >= 0 is needed
            // because -24000 % 24000 is 0 as well.
            out[k] = i >= 0 && i % (kRoomRate / 2) == 0 ? amp_ : 0.0f;
        }
    }

private:
    float amp_;
};

// A recorded signal, looped.
class WavSource : public Source {
public:
    // Takes samples already scaled to 32768 and at the room's rate. The vector must not be empty,
    // as render() divides by its length.
    explicit WavSource(std::vector<float> mono) : mono_(std::move(mono)) {}
    explicit WavSource(const std::string &path)
    {
        WavData w = read_wav(path, kRoomRate);
        // An empty recording would make render() take a remainder by zero.
        if (w.frames() == 0)
            throw std::runtime_error(path + ": no audio in the file");
        mono_.resize(w.frames());
        // Samples are interleaved, so stepping by the channel count picks the first channel.
        // libsndfile gives full scale as 1.0, hence the factor.
        for (size_t f = 0; f < mono_.size(); ++f)
            mono_[f] = w.samples[f * w.channels] * 32768.0f;
    }
    void render(int64_t i0, float *out, size_t n) override
    {
        const auto len = static_cast<int64_t>(mono_.size());
        for (size_t k = 0; k < n; ++k) {
            int64_t i = i0 + static_cast<int64_t>(k);
            out[k] = i < 0 ? 0.0f : mono_[static_cast<size_t>(i % len)];
        }
    }

private:
    std::vector<float> mono_;
};

// A two-pole resonator at a formant frequency, unit peak gain.
struct Resonator {
    double a1 = 0, a2 = 0, b0 = 0, y1 = 0, y2 = 0;
    // Leaves y1 and y2 alone, so the ringing of one vowel runs on into the next when Speech
    // retunes between syllables.
    void tune(double hz, double bw)
    {
        // The pole radius sets the bandwidth: 60 Hz at 48 kHz gives exp(-0.0039), about 0.996. A
        // wider band moves the poles inwards and the ringing dies sooner.
        double r = std::exp(-kPi * bw / kRoomRate);
        double w = 2.0 * kPi * hz / kRoomRate;
        a1 = 2.0 * r * std::cos(w);
        a2 = -r * r;
        // The inverse of the resonator's gain at hz: the product of the distances from that point
        // on the unit circle to the two poles, 1 - r for the near one and the square root for its
        // conjugate.
        b0 = (1.0 - r) * std::sqrt(1.0 - 2.0 * r * std::cos(2.0 * w) + r * r);
    }
    double step(double x)
    {
        double y = b0 * x + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// Speech-like: a voiced pulse train with a wandering pitch through three
// formant resonators, vowels changing per syllable, syllables of 120 to
// 300 ms in phrases of two to five, with pauses between the phrases.
class Speech : public Source {
public:
    // id_ must be set before the body runs, because the calibration below already renders with it.
    Speech(double rms, uint64_t id) : id_(id)
    {
        // Level: measured over a long stretch, then the state starts afresh.
        constexpr size_t kCal = 8 * kRoomRate;
        std::vector<float> buf(kCal);
        gain_ = 1.0;
        render(0, buf.data(), kCal);
        double sum = 0;
        for (float v : buf)
            sum += static_cast<double>(v) * v;
        double have = std::sqrt(sum / kCal);
        // The 8 s were rendered at gain 1, so this ratio brings their RMS to the one asked for,
        // pauses included. Louder syllables therefore stand above rms.
        gain_ = have > 0 ? rms / have : 0.0;
        // The calibration left next_ at its own end; -1 makes a first render from 0 call
        // restart().
        next_ = -1;
    }

    void render(int64_t i0, float *out, size_t n) override
    {
        // Pitch phase, resonators and segments depend on the samples before, so a jump in the
        // index cannot simply carry on.
        if (i0 != next_)
            restart(i0);
        for (size_t k = 0; k < n; ++k) {
            int64_t i = i0 + static_cast<int64_t>(k);
            if (i < 0) {
                out[k] = 0.0f;
                continue;
            }
            if (i >= seg_end_)
                next_segment(i);
            // A smooth syllable envelope, 4u(1 - u), and the pitch's slow
            // wander, refreshed every 32 samples.
            double env = 0.0;
            if (voiced_) {
                // u runs from 0 to just under 1 over the syllable, so the envelope starts at 0,
                // peaks at 1 halfway and returns to almost 0. Segments last at least 120 ms, so
                // the divisor is not zero.
                double u = static_cast<double>(i - seg_start_) / static_cast<double>(seg_end_ - seg_start_);
                env = 4.0 * u * (1.0 - u);
            }
            // f0_ is 0 only after a restart, which forces a value at once instead of waiting for
            // the next multiple of 32. The pitch swings 8 % either way at 0.9 Hz.
            if ((i & 31) == 0 || f0_ == 0.0)
                f0_ = f0_base_ * (1.0 + 0.08 * std::sin(2.0 * kPi * 0.9 * static_cast<double>(i) / kRoomRate));
            // At 120 Hz the phase grows by 0.0025 a sample, a pulse every 400 samples. Subtracting
            // 1 below, instead of clearing, keeps the remainder so that the average pitch stays
            // right.
            phase_ += f0_ / kRoomRate;
            double x = 0.0;
            if (phase_ >= 1.0) {
                phase_ -= 1.0;
                x = 1.0;
            }
            x += 0.02 * fast_gauss(id_, static_cast<uint64_t>(i));
            // The envelope shapes what goes into the resonators, not what comes out, so they ring
            // down naturally after a syllable instead of being cut off.
            x *= env;
            double y = 0.0;
            for (int f = 0; f < 3; ++f)
                y += formant_gain_[f] * res_[f].step(x);
            out[k] = static_cast<float>(gain_ * y);
        }
        next_ = i0 + static_cast<int64_t>(n);
    }

private:
    void restart(int64_t i)
    {
        for (auto &r : res_)
            r.y1 = r.y2 = 0.0;
        phase_ = 0.0;
        f0_ = 0.0;
        seg_end_ = i;  // a segment starts at once
        // Numbers segments by position, one per 4800 samples, so a start at sample 480000 uses
        // segment 100 and sounds different from a start at 0.
        segment_ = static_cast<uint64_t>(i < 0 ? 0 : i) / 4800;
    }

    void next_segment(int64_t i)
    {
        // Each choice below takes its own bits of this one hash: the syllable count from the
        // bottom, then length, vowel and pitch from higher up.
        uint64_t h = mix64(id_ * 7919 + segment_++);
        seg_start_ = i;
        // Counts down through the phrase: a count of 2 gives syllables at 1 and 0, and -1 brings
        // the pause. h % 4 makes phrases of 2 to 5.
        if (--syllables_left_ < 0) {
            // A pause between phrases, then a new phrase.
            voiced_ = false;
            syllables_left_ = 2 + static_cast<int>(h % 4);
            // 150 to 499 ms; the shortest pause is 48000 * 150 / 1000 = 7200 samples.
            seg_end_ = i + static_cast<int64_t>(kRoomRate) * (150 + static_cast<int64_t>((h >> 8) % 350)) / 1000;
            return;
        }
        voiced_ = true;
        seg_end_ = i + static_cast<int64_t>(kRoomRate) * (120 + static_cast<int64_t>((h >> 8) % 180)) / 1000;
        static const double kVowels[5][3] = {
            {730, 1090, 2440}, {270, 2290, 3010}, {300, 870, 2240}, {530, 1840, 2480}, {570, 840, 2410},
        };
        const double *v = kVowels[(h >> 20) % 5];
        // Bandwidths of 60, 100 and 140 Hz: the higher formants are broader.
        for (int f = 0; f < 3; ++f)
            res_[f].tune(v[f], 60.0 + 40.0 * f);
        f0_base_ = 100.0 + static_cast<double>((h >> 28) % 60);
    }

    uint64_t id_;
    double gain_ = 1.0;
    int64_t next_ = -1;
    Resonator res_[3];
    const double formant_gain_[3] = {1.0, 0.5, 0.25};
    double phase_ = 0.0;
    double f0_base_ = 120.0;
    double f0_ = 0.0;
    bool voiced_ = false;
    int syllables_left_ = 0;
    int64_t seg_start_ = 0, seg_end_ = 0;
    uint64_t segment_ = 0;
};

constexpr double kSayRms = 3000.0;
constexpr double kSayPause = 0.5;  // s of silence before the text repeats

// Speech from text: espeak-ng renders it once, the text fed on standard
// input (never as an argument it could read as an option), to a WAV at
// espeak-ng's own rate, which speexdsp's resampler takes to 48 kHz.
std::unique_ptr<Source> say(const std::string &text)
{
#ifndef KT800_HAVE_SPEEXDSP
    (void)text;
    throw std::runtime_error("say: this build has no resampler (speexdsp)");
#else
    if (text.empty())
        throw std::invalid_argument("say needs a text: say:TEXT");
    std::string path = (std::filesystem::temp_directory_path() / "kt800-say.XXXXXX").string();
    // mkstemp() replaces the X's in path itself and creates the file, so the name is reserved for
    // this call. Only the name is needed, as espeak-ng opens it on its own.
    int fd = mkstemp(path.data());
    if (fd < 0)
        throw std::runtime_error("say: cannot make a temporary file");
    close(fd);
    int in[2];
    if (pipe(in) != 0) {
        unlink(path.c_str());
        throw std::runtime_error("say: cannot make a pipe");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    // The child must not keep the write end: with a copy of its own open it would never see the
    // end of its input.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{"espeak-ng", "--stdin", "-w", path};
    // These pointers point into args, which must stay unchanged until the spawn is done.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const sim::SpawnAttr attr;
    int rc = posix_spawnp(&pid, "espeak-ng", &fa, attr.get(), argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's read end gone, a child that exits early breaks the pipe instead of leaving
    // the writes below blocked on a full one.
    close(in[0]);
    if (rc == 0) {
        size_t off = 0;
        // A pipe may take only part of a long text at a time. An error just ends the loop, and the
        // exit status decides below.
        while (off < text.size()) {
            ssize_t n = write(in[1], text.data() + off, text.size() - off);
            if (n <= 0)
                break;
            off += static_cast<size_t>(n);
        }
    }
    // This is the end of the input for espeak-ng and must come before waitpid(), or each process
    // would wait for the other.
    close(in[1]);
    int status = 0;
    if (rc == 0)
        waitpid(pid, &status, 0);
    SF_INFO info{};
    SNDFILE *f = rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? sf_open(path.c_str(), SFM_READ, &info)
                                                                          : nullptr;
    // Removed before the result is checked, so no path from here on leaves the file behind; an
    // open handle can still read it.
    unlink(path.c_str());
    if (f == nullptr)
        throw std::runtime_error(rc != 0 ? "say: espeak-ng is not installed (scripts/install-deps)"
                                         : "say: espeak-ng could not speak '" + text + "'");
    std::vector<float> raw(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    sf_count_t got = sf_readf_float(f, raw.data(), info.frames);
    sf_close(f);
    // Sized by what was really read, which may be less than the header promised; a negative count
    // becomes an empty signal.
    std::vector<float> mono(static_cast<size_t>(std::max<sf_count_t>(got, 0)));
    for (size_t k = 0; k < mono.size(); ++k)
        mono[k] = raw[k * static_cast<size_t>(info.channels)];
    int err = 0;
    SpeexResamplerState *rs = speex_resampler_init(1, static_cast<spx_uint32_t>(info.samplerate), kRoomRate, 8, &err);
    if (rs == nullptr)
        throw std::runtime_error("say: no resampler from " + std::to_string(info.samplerate) + " Hz");
    // One second at 22050 Hz needs 48000 samples. The 1024 extra leave room for the zeros added
    // below, which come to about 557 at that rate.
    std::vector<float> out(mono.size() * kRoomRate / static_cast<size_t>(info.samplerate) + 1024, 0.0f);
    // The resampler's own delay is flushed with zeros after the text.
    mono.resize(mono.size() + 256, 0.0f);
    // Both lengths go in as capacities and come back as what was used and written, so out is then
    // cut to out_len.
    spx_uint32_t in_len = static_cast<spx_uint32_t>(mono.size()), out_len = static_cast<spx_uint32_t>(out.size());
    speex_resampler_process_float(rs, 0, mono.data(), &in_len, out.data(), &out_len);
    speex_resampler_destroy(rs);
    out.resize(out_len);
    double sum = 0;
    for (float v : out)
        sum += static_cast<double>(v) * v;
    const double rms = out.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(out.size()));
    // Also catches an empty rendering, and keeps the scaling below from dividing by zero.
    if (!(rms > 0))
        throw std::runtime_error("say: espeak-ng gave silence for '" + text + "'");
    for (auto &v : out)
        v = static_cast<float>(v * kSayRms / rms);
    // Added after the level is set, so the silence does not count in the RMS. WavSource loops the
    // whole, which puts the pause before each repeat.
    out.resize(out.size() + static_cast<size_t>(kSayPause * kRoomRate), 0.0f);
    return std::make_unique<WavSource>(std::move(out));
#endif
}

}  // namespace

// A normal value of mean 0 and variance 1 by the Box-Muller transform, the same for the same
// stream and index. The smallest u1, 0.5 / 2^32, limits it to about 6.8 either way.
float gauss(uint64_t stream, uint64_t index)
{
    uint64_t h = mix64(stream * 0xD1B54A32D192ED03ull ^ mix64(index));
    // Two 32-bit uniforms, the first kept away from 0 for the logarithm.
    double u1 = (static_cast<double>(h >> 32) + 0.5) / 4294967296.0;
    double u2 = static_cast<double>(h & 0xFFFFFFFFu) / 4294967296.0;
    return static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2));
}

// Approximates a normal value by a sum of four uniforms, without the logarithm and cosine of
// gauss(), as it runs for every sample. The sum is bounded, so values stay within about 3.46 of
// zero.
float fast_gauss(uint64_t stream, uint64_t index)
{
    uint64_t h = mix64(stream * 0xD1B54A32D192ED03ull ^ mix64(index));
    // Four 16-bit uniforms: mean 2 * 65535, variance 4 * 65536^2 / 12.
    double sum = static_cast<double>((h & 0xFFFF) + ((h >> 16) & 0xFFFF) + ((h >> 32) & 0xFFFF) + (h >> 48));
    constexpr double kScale = 1.0 / (65536.0 * 0.5773502691896258);  // 1 / (65536 * sqrt(4/12))
    return static_cast<float>((sum - 2.0 * 65535.0) * kScale);
}

WavData read_wav(const std::string &path, unsigned rate)
{
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr)
        throw std::runtime_error(path + ": " + sf_strerror(nullptr));
    // Another rate is refused, not resampled, since played as it is the file would change pitch
    // and speed. The handle has no owner to close it, so it is closed before the throw.
    if (info.samplerate != static_cast<int>(rate)) {
        sf_close(f);
        throw std::runtime_error(path + ": " + std::to_string(info.samplerate) + " Hz; the board runs at " +
                                 std::to_string(rate) + " Hz (resample the file first)");
    }
    WavData w;
    w.channels = static_cast<unsigned>(info.channels);
    w.samples.resize(static_cast<size_t>(info.frames) * w.channels);
    sf_count_t got = sf_readf_float(f, w.samples.data(), info.frames);
    sf_close(f);
    // Cuts the buffer to the frames really read. A file without audio returns zero frames and no
    // error, so callers must check.
    w.samples.resize(static_cast<size_t>(got < 0 ? 0 : got) * w.channels);
    return w;
}

namespace {

struct SourceKinds {
    std::mutex lock;
    std::map<std::string, SourceFactory> factories;
};

SourceKinds &source_kinds()
{
    // Built on first use, so a kind can be registered even during static initialisation elsewhere.
    static SourceKinds k;
    return k;
}

}  // namespace

void add_source_kind(const std::string &kind, SourceFactory factory)
{
    auto &k = source_kinds();
    std::lock_guard<std::mutex> g(k.lock);
    // An empty factory removes the kind; a second factory for the same kind replaces the first.
    if (factory)
        k.factories[kind] = std::move(factory);
    else
        k.factories.erase(kind);
}

std::unique_ptr<Source> make_source(const std::string &desc)
{
    if (size_t colon = desc.find(':'); colon != std::string::npos) {
        // The factory is copied out and called after the lock is released, so it may call
        // make_source() itself without a deadlock. Looked up first, a registered kind also takes
        // the place of a built-in one, but only for descriptions with a colon.
        SourceFactory f;
        {
            auto &k = source_kinds();
            std::lock_guard<std::mutex> g(k.lock);
            auto it = k.factories.find(desc.substr(0, colon));
            if (it != k.factories.end())
                f = it->second;
        }
        if (f)
            return f(desc);
    }
    if (desc.empty() || desc == "silence")
        return std::make_unique<Silence>();
    // Handled before the split, because the text may hold colons: "say:at 10:30" speaks "at
    // 10:30".
    if (desc.rfind("say:", 0) == 0)
        return say(desc.substr(4));
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t colon = desc.find(':', start);
        parts.push_back(desc.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    const std::string &kind = parts[0];
    auto arg = [&](size_t k, double dflt) { return parts.size() > k ? parse_number(parts[k], desc) : dflt; };
    auto at_most = [&](size_t n) {
        if (parts.size() > n)
            throw std::invalid_argument("too many fields in source '" + desc + "'");
    };
    if (kind == "tone") {
        at_most(3);
        if (parts.size() < 2)
            throw std::invalid_argument("tone needs a frequency: tone:HZ[:AMP]");
        double hz = arg(1, 0);
        // A tone must lie below half the sample rate, or it would be heard folded down to another
        // pitch.
        if (hz <= 0 || hz >= kRoomRate / 2.0)
            throw std::invalid_argument("tone frequency out of range in '" + desc + "'");
        return std::make_unique<Tone>(hz, arg(2, 8000));
    }
    if (kind == "noise") {
        at_most(2);
        return std::make_unique<Noise>(arg(1, 3000));
    }
    if (kind == "speech") {
        at_most(2);
        return std::make_unique<Speech>(arg(1, 3000), next_stream_id());
    }
    if (kind == "click") {
        at_most(2);
        return std::make_unique<Click>(arg(1, 16000));
    }
    if (kind == "dc") {
        at_most(2);
        if (parts.size() < 2)
            throw std::invalid_argument("dc needs a value: dc:VALUE");
        return std::make_unique<Constant>(arg(1, 0));
    }
    // A misspelt generator is no file either: say which it is not.
    if (access(desc.c_str(), F_OK) != 0)
        throw std::invalid_argument("'" + desc +
                                    "' is no file and no generated source (tone:HZ, noise, "
                                    "speech, say:TEXT, click, dc:VALUE, silence)");
    // Generator names win over files, so a file called "noise" must be given as "./noise".
    return std::make_unique<WavSource>(desc);
}

// The caller picks the stream here, so the same number gives the same voice however many sources
// were made before.
std::unique_ptr<Source> make_speech(double rms, uint64_t stream) { return std::make_unique<Speech>(rms, stream); }

}  // namespace sim::audio::detail
