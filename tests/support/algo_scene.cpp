/*
 * Renders a described acoustic scene to sample data, runs the audio library over it and measures
 * what came out. render() turns a Scene into Signals: the interleaved areas the library takes,
 * plus the near, echo and noise parts kept apart for reference. process() feeds those areas block
 * by block and gathers the voice and the direction reports in a Processed. The measuring functions
 * then compare the two over a span given in seconds, which at() turns into sample indices. Reports
 * reach process() through a file-wide pointer, so only one run may be under way at a time.
 */
#include "tests/support/algo_scene.h"

#include <algorithm>
#include <memory>
#include <random>

#include <fftw3.h>

#include "sim/audio/room.h"

namespace kt800test {
namespace {

using sim::audio::detail::Component;
using sim::audio::detail::kRoomBlock;
using sim::audio::detail::NoiseKind;
using sim::audio::detail::Room;
using sim::audio::detail::Shoebox;
using sim::audio::detail::Source;
using sim::audio::detail::Walker;

constexpr int kRate = 48000;
constexpr int kRefs = 2, kMics = 4;
// One block's area in samples: two interleaved references, four interleaved microphones, then one
// more channel's worth that render() leaves at zero.
constexpr int kArea = kSceneBlock * (kRefs + kMics + 1);
constexpr double kPi = 3.14159265358979323846;

// Speech-like sound: words of voiced syllables (a glottal pulse train with a
// wandering pitch and some breath noise through two moving formants) and
// pauses between words; deterministic for its seed, scaled so that the
// speech while active has the given level.
class SpeechLike : public Source {
public:
    // The level is found by a trial run: synthesise four seconds at unit gain, measure, then
    // rewind. Stop times are capped at 1e5 s because converting an infinite or huge double to an
    // integer is undefined.
    SpeechLike(uint32_t seed, double dbfs, double start_s, double stop_s)
        : seed_(seed), start_(static_cast<int64_t>(start_s * kRate)),
          stop_(static_cast<int64_t>(std::min(stop_s, 1e5) * kRate))
    {
        reset();
        double p = 0.0;
        int active = 0;
        for (int i = 0; i < 4 * kRate; ++i) {
            // Pauses come back as exactly 0.0, so this test keeps them out of the mean and the
            // level holds for the words alone.
            const double v = step();
            if (v != 0.0) {
                p += v * v;
                ++active;
            }
        }
        // At -20 dBFS the RMS aimed for is 3276.8; dividing that by the trial's RMS gives the
        // gain.
        gain_ = 32768.0 * std::pow(10.0, dbfs / 20.0) / std::sqrt(p / std::max(active, 1));
        // The trial moved the random generator and the filters on; without this rewind render()
        // would have to replay from a position four seconds in.
        reset();
    }

    // i0 is an absolute sample index. Consecutive calls cost one step per sample; a jump forward
    // synthesises and discards the samples between, and a jump back starts again from the seed, so
    // a given index yields the same sample either way.
    void render(int64_t i0, float *out, size_t n) override
    {
        for (size_t k = 0; k < n; ++k) {
            const int64_t i = i0 + static_cast<int64_t>(k);
            // Silence outside the active range does not advance the synthesis, so the first word
            // begins exactly at start_.
            if (i < start_ || i >= stop_) {
                out[k] = 0.0f;
                continue;
            }
            const int64_t local = i - start_;
            if (local != next_) {
                if (local < next_)
                    reset();
                while (next_ < local)
                    step();
            }
            out[k] = static_cast<float>(gain_ * step());
        }
    }

private:
    // Pitch and syllable length need no reset: with left_ at zero the next step() draws them anew.
    // With talking_ false that same step flips to talking, so the sound opens with a word and not
    // a pause.
    void reset()
    {
        rng_.seed(seed_);
        next_ = 0;
        left_ = 0;
        talking_ = false;
        phase_ = 0.0;
        f1_ = f2_ = 0.0;
        for (double &s : state_)
            s = 0.0;
    }
    double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng_); }

    // Makes one sample before gain. The order of the random draws is part of the result: adding,
    // removing or moving one changes the sound that follows for a given seed.
    double step()
    {
        ++next_;
        // A word lasts 12000 to 33600 samples and a pause 3840 to 14400. Pitch and formants are
        // drawn at the start of a pause too, which uses up random numbers but is not heard.
        if (left_ <= 0) {
            talking_ = !talking_;
            left_ = static_cast<int>(kRate * (talking_ ? uniform(0.25, 0.7) : uniform(0.08, 0.3)));
            syllable_ = static_cast<int>(kRate * uniform(0.12, 0.22));
            sylPos_ = 0;
            pitch_ = uniform(100.0, 170.0);
            newFormants();
        }
        --left_;
        if (!talking_)
            return 0.0;
        // The envelope is zero at position 0, so the jump to new formants falls where the output
        // is silent and makes no click.
        if (++sylPos_ >= syllable_) {
            sylPos_ = 0;
            syllable_ = static_cast<int>(kRate * uniform(0.12, 0.22));
            newFormants();
        }
        // Half a sine over the syllable: zero at its start, 1 in the middle, falling back towards
        // zero at its end.
        const double env = std::sin(kPi * sylPos_ / syllable_);
        // The phase counts pitch periods. At 120 Hz it grows by 0.0025 a sample, a pulse every 400
        // samples, while the pitch sways by 5 percent over 0.4 s.
        phase_ += pitch_ * (1.0 + 0.05 * std::sin(2.0 * kPi * next_ / (0.4 * kRate))) / kRate;
        double excite = 0.0;
        if (phase_ >= 1.0) {
            // Subtracting 1 and not clearing keeps the fraction, so rounding to whole samples does
            // not shift the average pitch.
            phase_ -= 1.0;
            excite = 1.0;
        }
        // The distribution is built afresh for each draw, so it carries no spare value over and a
        // reset repeats the sound exactly.
        excite += 0.05 * std::normal_distribution<double>(0.0, 1.0)(rng_);
        // Two resonators in parallel.
        double y = 0.0;
        for (int r = 0; r < 2; ++r) {
            const double f = r == 0 ? f1_ : f2_;
            const double rad = r == 0 ? 0.985 : 0.975;
            // The pole radius must stay below 1 or the resonator grows without bound. The nearer
            // to 1, the narrower the peak: 0.985 gives roughly 230 Hz of bandwidth, 0.975 roughly
            // 390 Hz.
            const double a1 = -2.0 * rad * std::cos(2.0 * kPi * f / kRate), a2 = rad * rad;
            const double v = excite - a1 * state_[2 * r] - a2 * state_[2 * r + 1];
            state_[2 * r + 1] = state_[2 * r];
            state_[2 * r] = v;
            y += (r == 0 ? 1.0 : 0.6) * v;
        }
        return env * (y - state_[4]);  // a first difference tilts the spectrum up
    }
    void newFormants()
    {
        f1_ = uniform(300.0, 900.0);
        f2_ = uniform(1000.0, 2800.0);
    }

    uint32_t seed_;
    int64_t start_, stop_;
    std::mt19937 rng_;
    // Index, counted from start_, of the sample the next step() will make; render() compares
    // against it to detect jumps.
    int64_t next_ = 0;
    // Samples left in the current word or pause, length of the current syllable, and position
    // within it.
    int left_ = 0, syllable_ = 0, sylPos_ = 0;
    bool talking_ = false;
    double phase_ = 0.0, pitch_ = 120.0, f1_ = 500.0, f2_ = 1500.0;
    double state_[5] = {};
    double gain_ = 1.0;
};

// A sine whose phase comes from the absolute sample index, so blocks can be rendered in any order
// and still join. The square root of two makes the level an RMS one: -20 dBFS has a peak of about
// 4634.
class Tone : public Source {
public:
    Tone(double hz, double dbfs, double start_s, double stop_s)
        : w_(2.0 * kPi * hz / kRate), amp_(32768.0 * std::pow(10.0, dbfs / 20.0) * std::sqrt(2.0)),
          start_(static_cast<int64_t>(start_s * kRate)), stop_(static_cast<int64_t>(std::min(stop_s, 1e5) * kRate))
    {
    }
    void render(int64_t i0, float *out, size_t n) override
    {
        for (size_t k = 0; k < n; ++k) {
            const int64_t i = i0 + static_cast<int64_t>(k);
            out[k] = i < start_ || i >= stop_ ? 0.0f : static_cast<float>(amp_ * std::sin(w_ * static_cast<double>(i)));
        }
    }

private:
    double w_, amp_;
    int64_t start_, stop_;
};

// Keeps x only inside the spans, with 5 ms raised-cosine fades at their edges.
void gate(std::vector<float> &x, const std::vector<Span> &spans)
{
    // 240 samples at 48 kHz.
    constexpr double kFade = 0.005 * kRate;
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i);
        double g = 0.0;
        for (const Span &s : spans) {
            const double a = s.t0 * kRate, b = s.t1 * kRate;
            if (t < a || t >= b)
                continue;
            // Distance to the nearer edge, in fade lengths. 120 samples into a span it is 0.5 and
            // the gain is 0.5; from 240 samples on, the gain is 1.
            const double edge = std::min(t - a, b - t) / kFade;
            g = edge >= 1.0 ? 1.0 : 0.5 - 0.5 * std::cos(kPi * edge);
            // The first span holding the sample decides, so overlapping spans do not add up.
            break;
        }
        x[i] = static_cast<float>(x[i] * g);
    }
}

double sum_power(const float *x, size_t n)
{
    double p = 0.0;
    for (size_t i = 0; i < n; ++i)
        p += static_cast<double>(x[i]) * x[i];
    return p;
}

// Negative times become 0, but there is no upper limit: callers clamp the result to their signal's
// length, which lets them pass an end such as 1e9 for "to the end".
size_t at(double t) { return static_cast<size_t>(std::max(0.0, t) * kRate); }

// A real transform of `n` samples (FFTW), its input and its bins.
struct Fft {
    explicit Fft(size_t n)
        : size(n), in(n, 0.0f), bins(static_cast<fftwf_complex *>(fftwf_malloc(sizeof(fftwf_complex) * (n / 2 + 1))))
    {
        // The plans keep the addresses of `in` and `bins`, so `in` must never be resized or
        // reassigned to other storage. FFTW_ESTIMATE plans without overwriting the arrays.
        fwd = fftwf_plan_dft_r2c_1d(static_cast<int>(n), in.data(), bins, FFTW_ESTIMATE);
        // A complex-to-real transform may destroy its input, so `bins` are not to be read after
        // inverse().
        inv = fftwf_plan_dft_c2r_1d(static_cast<int>(n), bins, in.data(), FFTW_ESTIMATE);
    }
    ~Fft()
    {
        fftwf_destroy_plan(fwd);
        fftwf_destroy_plan(inv);
        fftwf_free(bins);
    }
    // A copy would share the plans and the bins, and both destructors would free them.
    Fft(const Fft &) = delete;
    Fft &operator=(const Fft &) = delete;
    void run() { fftwf_execute(fwd); }
    // Back into `in`, unnormalised.
    void inverse() { fftwf_execute(inv); }
    // Squared magnitude, unnormalised: it grows with the transform's size and callers scale it
    // themselves.
    double power(size_t k) const
    {
        return static_cast<double>(bins[k][0]) * bins[k][0] + static_cast<double>(bins[k][1]) * bins[k][1];
    }
    size_t size;
    std::vector<float> in;
    fftwf_complex *bins;
    fftwf_plan fwd = nullptr, inv = nullptr;
};

int g_report_count = 0;
// The library's callback takes no context argument, so process() points this at its own result for
// the length of a run. While it is null, reports are dropped.
std::vector<std::array<double, 8>> *g_reports = nullptr;
// Copies the eight values, so the record does not depend on the caller's buffer after the return.
int collect(const double *values)
{
    std::array<double, 8> r;
    std::copy(values, values + 8, r.begin());
    if (g_reports)
        g_reports->push_back(r);
    ++g_report_count;
    return 0;
}

}  // namespace

// The room works in blocks of its own size, so the scene is rendered for a length rounded up to
// whole room blocks and cut back at the end to whole scene blocks.
Signals render(const Scene &scene)
{
    Signals sig;
    // A last part shorter than a scene block is dropped.
    sig.blocks = static_cast<int>(scene.seconds * kRate / kSceneBlock);
    const int64_t frames = static_cast<int64_t>(sig.blocks) * kSceneBlock;
    const int64_t room_frames = (frames + kRoomBlock - 1) / kRoomBlock * kRoomBlock;

    // The loudspeaker's emission, the same on both channels.
    std::vector<int16_t> speaker(static_cast<size_t>(room_frames) * 2, 0);
    // A level that is not finite, such as minus infinity, means no far end: the loudspeaker
    // samples stay zero.
    if (std::isfinite(scene.far_dbfs)) {
        const bool gated = !scene.far_passages.empty();
        // With passages given, the source runs from time 0 without a stop and gate() cuts the
        // passages out of it; the scene's own start and stop times are then ignored.
        const double start = gated ? 0.0 : scene.far_start_s, stop = gated ? 1e9 : scene.far_stop_s;
        std::unique_ptr<Source> far;
        if (scene.far_tone_hz > 0.0)
            far = std::make_unique<Tone>(scene.far_tone_hz, scene.far_dbfs, start, stop);
        else
            far = std::make_unique<SpeechLike>(scene.far_seed, scene.far_dbfs, start, stop);
        std::vector<float> mono(static_cast<size_t>(room_frames));
        far->render(0, mono.data(), mono.size());
        if (gated)
            gate(mono, scene.far_passages);
        const float sign = scene.far_inverted ? -1.0f : 1.0f;
        for (size_t i = 0; i < mono.size(); ++i) {
            // The limits are symmetric, so an inverted scene is the exact negative of the plain
            // one, sample for sample, even where it clips.
            const auto v = static_cast<int16_t>(std::lrint(std::clamp(sign * mono[i], -32767.0f, 32767.0f)));
            speaker[2 * i] = speaker[2 * i + 1] = v;
        }
    }

    Room room;
    room.set_geometry({kMics, 40.0, 343.0});
    // Without a reverberation time no box is set, and the talkers' distance and height below are
    // passed as 0.
    if (scene.rt60 > 0.0) {
        Shoebox box;
        std::copy(std::begin(scene.size_m), std::end(scene.size_m), box.size);
        box.rt60 = scene.rt60;
        room.set_shoebox(box);
    }
    if (!scene.echo_path)
        room.set_rir({});
    for (const Talk &t : scene.talkers) {
        const double dist = scene.rt60 > 0.0 ? t.distance_m : 0.0;
        const double height = scene.rt60 > 0.0 ? t.height_m : 0.0;
        if (t.tone_hz > 0.0)
            room.add_talker(std::make_unique<Tone>(t.tone_hz, t.dbfs, t.start_s, t.stop_s), t.angle_deg, dist, height);
        else
            room.add_talker(std::make_unique<SpeechLike>(t.seed, t.dbfs, t.start_s, t.stop_s), t.angle_deg, dist,
                            height);
    }
    // The microphones' own noise and a white noise of the scene are one
    // independent noise per microphone.
    double white = 0.0;
    if (std::isfinite(scene.self_noise_dbfs))
        white += std::pow(10.0, scene.self_noise_dbfs / 10.0);
    if (std::isfinite(scene.noise_dbfs)) {
        // White noise joins the sum of per-microphone powers; of the other kinds, Fan stays Fan
        // and the rest become Babble.
        if (scene.noise == NoiseType::White)
            white += std::pow(10.0, scene.noise_dbfs / 10.0);
        else
            room.set_diffuse_noise(scene.noise == NoiseType::Fan ? NoiseKind::Fan : NoiseKind::Babble,
                                   scene.noise_dbfs);
    }
    // Powers add, not decibels: self noise and white noise at -60 dBFS each give about -57 dBFS.
    if (white > 0.0)
        room.set_noise(10.0 * std::log10(white));
    if (std::isfinite(scene.speaker_clip_dbfs))
        room.set_speaker_clip(scene.speaker_clip_dbfs);
    // A negative time means the echo path never changes.
    if (scene.path_change_s >= 0.0)
        room.set_echo_change(static_cast<int64_t>(scene.path_change_s * kRate));
    if (scene.walker_s > 0.0) {
        Walker w;
        w.start = static_cast<int64_t>(scene.walker_start_s * kRate);
        w.frames = static_cast<int64_t>(scene.walker_s * kRate);
        w.distance_m = scene.walker_distance_m;
        room.set_walker(w);
    }

    // Eight samples per frame: 0 to 3 are the microphones, 4 and 5 the captured references; the
    // last two are not used here.
    std::vector<int16_t> cap(static_cast<size_t>(room_frames) * 8);
    std::vector<float> near(static_cast<size_t>(room_frames)), echo(near.size()), noise(near.size());
    for (int64_t i = 0; i < room_frames; i += kRoomBlock) {
        // The blocks go in time order, and the components are copied right after each one, while
        // they belong to the block just rendered.
        room.render_block(i, speaker.data() + 2 * i, cap.data() + 8 * i);
        const auto n = static_cast<size_t>(i);
        std::copy_n(room.component(Component::Near), kRoomBlock, near.begin() + static_cast<ptrdiff_t>(n));
        std::copy_n(room.component(Component::Echo), kRoomBlock, echo.begin() + static_cast<ptrdiff_t>(n));
        std::copy_n(room.component(Component::Noise), kRoomBlock, noise.begin() + static_cast<ptrdiff_t>(n));
    }

    sig.areas.assign(static_cast<size_t>(sig.blocks) * kArea, 0);
    for (int b = 0; b < sig.blocks; ++b) {
        int16_t *area = sig.areas.data() + static_cast<size_t>(b) * kArea;
        // References come first as pairs, and the microphones follow from 2 * kSceneBlock on.
        // Microphone 1 at k = 3 lands 13 samples into that second part.
        for (int k = 0; k < kSceneBlock; ++k) {
            const size_t i = static_cast<size_t>(b) * kSceneBlock + static_cast<size_t>(k);
            // The references are what the loudspeaker was sent, as captured.
            area[2 * k] = cap[8 * i + 4];
            area[2 * k + 1] = cap[8 * i + 5];
            for (int m = 0; m < kMics; ++m)
                area[kSceneBlock * kRefs + kMics * k + m] = cap[8 * i + static_cast<size_t>(m)];
        }
    }
    // Cut to whole scene blocks, so the parts cover the same frames as the areas and as the voice
    // process() returns.
    near.resize(static_cast<size_t>(frames));
    echo.resize(near.size());
    noise.resize(near.size());
    sig.near0 = std::move(near);
    sig.echo0 = std::move(echo);
    sig.noise0 = std::move(noise);
    return sig;
}

// Gives the noise level in dBFS that puts white noise snr_db below the near end, averaged over the
// whole signal, pauses included. An RMS of 1000 is 60 dB; for 10 dB of SNR that makes 60 - 10 -
// 90.3 = -40.3 dBFS.
double noise_for_snr(const Signals &clean, double snr_db)
{
    return db(std::max(power(clean.near0, 0.0, 1e9), 1e-6)) - snr_db - 20.0 * std::log10(32768.0);
}

// A null cfg selects the configuration in the source tree. If initialisation fails, the result
// comes back with no voice and no reports.
Processed process(const Signals &sig, const char *cfg, const AecParam &param)
{
    Processed out;
    const std::string shipped = KT800_SOURCE_DIR "/algo/rk3308_4_line_mic_array_kt800.cfg";
    if (qvaudio_algor_init(cfg ? cfg : shipped.c_str(), 2, 4) != 0)
        return out;
    // Set before the callback is registered, so no report can arrive without a place to go.
    g_reports = &out.reports;
    qvaudio_algor_register_angle_out(collect);
    qvaudio_algo_set_aec_param(0, &param);
    qvaudio_algor_start();
    out.voice.resize(static_cast<size_t>(sig.blocks) * kSceneBlock);
    std::vector<int16_t> area(kArea);
    for (int b = 0; b < sig.blocks; ++b) {
        // Processing happens in place, so each block is copied out first; sig stays unchanged and
        // can be run again with other parameters.
        std::copy_n(sig.areas.begin() + static_cast<ptrdiff_t>(b) * kArea, kArea, area.begin());
        qvaudio_algor_process(area.data(), area.data(), kArea * 2);
        // After the call the first kSceneBlock samples of the area are the mono output.
        std::copy_n(area.begin(), kSceneBlock, out.voice.begin() + static_cast<ptrdiff_t>(b) * kSceneBlock);
    }
    qvaudio_algor_free();
    // Cleared only after the library is freed, and before `out` leaves this function, so the
    // pointer never outlives its target.
    g_reports = nullptr;
    return out;
}

// Mean square over [t0, t1), clamped to the signal; an empty span gives 0.
double power(const std::vector<float> &x, double t0, double t1)
{
    const size_t a = std::min(at(t0), x.size()), b = std::min(at(t1), x.size());
    return b > a ? sum_power(x.data() + a, b - a) / static_cast<double>(b - a) : 0.0;
}

double power(const std::vector<int16_t> &x, double t0, double t1)
{
    const size_t a = std::min(at(t0), x.size()), b = std::min(at(t1), x.size());
    double p = 0.0;
    for (size_t i = a; i < b; ++i)
        p += static_cast<double>(x[i]) * x[i];
    return b > a ? p / static_cast<double>(b - a) : 0.0;
}

// Whatever the output holds counts as echo, so near speech or noise in the span lowers the figure.
// The floor keeps a silent output finite: an echo power of 1e6 then reads 90 dB. The output's
// delay is not compensated.
double erle_db(const Signals &sig, const Processed &out, double t0, double t1)
{
    return db(power(sig.echo0, t0, t1) / std::max(power(out.voice, t0, t1), 1e-3));
}

// Returns seconds from t_start, NAN if fewer than ten windows are left to judge by, or the whole
// span if the level is never reached.
double convergence_s(const Signals &sig, const Processed &out, double t_start, double t_end, double level_db)
{
    // Windows in which the far end is all but silent say nothing about the
    // canceller (the echo there is the tail of the last word): left out.
    const double mean_echo = power(sig.echo0, t_start, t_end);
    std::vector<double> erle, when;
    for (double t = t_start; t + 0.1 <= t_end; t += 0.1) {
        if (power(sig.echo0, t, t + 0.1) < 0.1 * mean_echo)
            continue;
        erle.push_back(erle_db(sig, out, t, t + 0.1));
        // Skipped windows break the link between index and time, so each kept window records its
        // own end: the fourth, with none skipped, stores 0.4 s.
        when.push_back(t + 0.1 - t_start);
    }
    if (erle.size() < 10)
        return NAN;
    const size_t i = first_settled(erle, level_db);
    return i < erle.size() ? when[i] : t_end - t_start;
}

// Returns the index of the first of three windows in a row whose mean reaches the goal, or
// down.size() if none do or there are fewer than ten values.
size_t first_settled(const std::vector<double> &down, double level_db)
{
    if (down.size() < 10)
        return down.size();
    double steady = 0.0;
    // The last 30 percent serve as the steady state: 6 of 20 windows. The minimum of ten values
    // keeps this at 3 or more, so the division below is sound.
    const size_t tail = down.size() * 3 / 10;
    for (size_t i = down.size() - tail; i < down.size(); ++i)
        steady += down[i];
    steady /= static_cast<double>(tail);
    // With NAN as the level the goal is relative: a steady 30 dB asks for 27 dB.
    const double goal = std::isnan(level_db) ? 0.9 * steady : level_db;
    for (size_t i = 0; i + 2 < down.size(); ++i)
        if ((down[i] + down[i + 1] + down[i + 2]) / 3.0 >= goal)
            return i;
    return down.size();
}

// Least-squares fit of x as g times ref plus a rest. Returns g in dB and the power of ref over the
// rest in dB. The two must already be aligned, since no delay is searched for; x = 0.5 * ref gives
// -6.02 dB and a rest of zero.
Projection project(const std::vector<float> &x, const std::vector<int16_t> &ref, double t0, double t1)
{
    const size_t a = at(t0), b = std::min({at(t1), x.size(), ref.size()});
    double xy = 0.0, yy = 0.0;
    for (size_t i = a; i < b; ++i) {
        xy += static_cast<double>(x[i]) * ref[i];
        yy += static_cast<double>(ref[i]) * ref[i];
    }
    // A silent ref or an empty span gives gain 0, reported as -120 dB through the floor below.
    const double g = yy > 0.0 ? xy / yy : 0.0;
    double rest = 0.0;
    for (size_t i = a; i < b; ++i) {
        const double d = x[i] - g * ref[i];
        rest += d * d;
    }
    return {20.0 * std::log10(std::max(std::fabs(g), 1e-6)), db(std::max(yy, 1e-3) / std::max(rest, 1e-3))};
}

Projection project(const Processed &out, const Processed &ref, double t0, double t1)
{
    return project(std::vector<float>(out.voice.begin(), out.voice.end()), ref.voice, t0, t1);
}

// Adds b, or its negative, to a's areas, references included. The near and echo parts stay a's,
// while the noise part becomes b's with the sign applied, replacing a's own. Blocks beyond the end
// of b keep a's samples.
Signals mix(const Signals &a, const Signals &b, int sign)
{
    Signals m = a;
    const size_t n = std::min(a.areas.size(), b.areas.size());
    for (size_t i = 0; i < n; ++i)
        m.areas[i] = static_cast<int16_t>(std::clamp(a.areas[i] + sign * b.areas[i], -32768, 32767));
    m.noise0.assign(b.noise0.size(), 0.0f);
    for (size_t i = 0; i < b.noise0.size(); ++i)
        m.noise0[i] = static_cast<float>(sign) * b.noise0[i];
    return m;
}

// Needs two runs of the same speech, with the noise added in one and subtracted in the other. Half
// their sum is then the speech in the output and half their difference the noise, as far as the
// processing treated both runs alike.
NoiseGain phase_inversion(const Signals &speech, const Signals &noise, const Processed &plus,
                          const Processed &minus, const Processed &clean, double t0, double t1)
{
    const size_t a = at(t0);
    const size_t b = std::min({at(t1), plus.voice.size(), minus.voice.size(), clean.voice.size()});
    double ss = 0.0, nn = 0.0, sc = 0.0, cc = 0.0;
    for (size_t i = a; i < b; ++i) {
        // Outputs of 1100 and 900 split into speech 1000 and noise 100.
        const double s = 0.5 * (plus.voice[i] + minus.voice[i]), n = 0.5 * (plus.voice[i] - minus.voice[i]);
        ss += s * s;
        nn += n * n;
        sc += s * clean.voice[i];
        cc += static_cast<double>(clean.voice[i]) * clean.voice[i];
    }
    // In the voice band: noise the output cannot carry (white noise above
    // the processing rate's band) is no noise it took away.
    const double snr_in = db(std::max(voice_band_power(speech.near0, t0, t1), 1e-9) /
                             std::max(voice_band_power(noise.noise0, t0, t1), 1e-9));
    // First the output SNR less the input SNR, then the gain of the recovered speech against the
    // run without noise.
    return {db(std::max(ss, 1e-3) / std::max(nn, 1e-3)) - snr_in,
            20.0 * std::log10(std::max(std::fabs(sc / std::max(cc, 1e-3)), 1e-6))};
}

// Takes report b as belonging to block b, which holds only while the library reports once per
// block. An angle of 360 or more means no direction, and a block whose first angle is such is
// counted but not judged.
DirectionStats directions(const Processed &out, double angle, double t0, double t1)
{
    DirectionStats s;
    for (size_t b = 0; b < out.reports.size(); ++b) {
        const double t = static_cast<double>(b) * kSceneBlock / kRate;
        if (t < t0 || t >= t1)
            continue;
        ++s.blocks;
        const auto &r = out.reports[b];
        if (r[0] >= 360.0)
            continue;
        ++s.named;
        const double err = std::fabs(r[0] - angle);
        s.mae += err;
        s.worst = std::max(s.worst, err);
        bool hit = false, off = false;
        // One block can count both as a hit and as elsewhere: for a talker at 90 degrees, reports
        // of 88 and 130 do both.
        for (size_t k = 0; k < 4; ++k) {
            if (r[k] >= 360.0)
                continue;
            hit = hit || std::fabs(r[k] - angle) <= 10.0;
            off = off || std::fabs(r[k] - angle) > 10.0;
        }
        s.within10 += hit;
        s.elsewhere += off;
    }
    // Until here mae held the sum of the errors.
    if (s.named)
        s.mae /= s.named;
    return s;
}

// Counts the blocks with any of the first four angles within 15 degrees. `named` is always
// written, so it must not be null; it receives the number of blocks that named a direction at all.
int reports_near(const Processed &out, double angle, double t0, double t1, int *named)
{
    int near = 0;
    *named = 0;
    for (size_t b = 0; b < out.reports.size(); ++b) {
        const double t = static_cast<double>(b) * kSceneBlock / kRate;
        if (t < t0 || t >= t1)
            continue;
        const auto &r = out.reports[b];
        if (r[0] >= 360.0)
            continue;
        ++*named;
        for (int k = 0; k < 4; ++k)
            if (r[static_cast<size_t>(k)] < 360.0 && std::fabs(r[static_cast<size_t>(k)] - angle) <= 15.0) {
                ++near;
                // One match is enough; going on would count the block twice.
                break;
            }
    }
    return near;
}

// Averages only the windows lying wholly inside the span; a span too short to hold one gives 0.
double voice_band_power(const std::vector<float> &x, double t0, double t1)
{
    const std::vector<double> p = window_voice_band(x);
    const std::vector<bool> in = windows_in({{t0, t1}}, p.size());
    double sum = 0.0;
    int n = 0;
    for (size_t w = 0; w < p.size(); ++w)
        if (in[w]) {
            sum += p[w];
            ++n;
        }
    return n ? sum / n : 0.0;
}

std::vector<int16_t> band_limited(const std::vector<int16_t> &x, double hz)
{
    size_t size = 1;
    // At least 4800 zeros follow the signal, so ringing that wraps round the circular transform
    // has room to fade. 48000 samples lead to a size of 65536.
    while (size < x.size() + kRate / 10)
        size *= 2;
    Fft fft(size);
    std::copy(x.begin(), x.end(), fft.in.begin());
    fft.run();
    // A raised-cosine edge from hz to hz + 500 Hz, the same on every bin's
    // real and imaginary part: no phase, no delay.
    const double bin_hz = static_cast<double>(kRate) / static_cast<double>(size);
    for (size_t k = 0; k <= size / 2; ++k) {
        const double f = static_cast<double>(k) * bin_hz;
        // With hz = 8000 the gain is 1 up to 8000 Hz, 0.5 at 8250 and 0 from 8500 on.
        const double g = f <= hz ? 1.0 : f >= hz + 500.0 ? 0.0 : 0.5 + 0.5 * std::cos(kPi * (f - hz) / 500.0);
        // FFTW's forward and inverse transforms together multiply by the size, which is divided
        // out here.
        fft.bins[k][0] = static_cast<float>(fft.bins[k][0] * g / static_cast<double>(size));
        fft.bins[k][1] = static_cast<float>(fft.bins[k][1] * g / static_cast<double>(size));
    }
    fft.inverse();
    std::vector<int16_t> out(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        out[i] = static_cast<int16_t>(std::lrint(std::clamp(fft.in[i], -32768.0f, 32767.0f)));
    return out;
}

double Talk::heard_at_deg() const { return sim::audio::detail::apparent_angle(angle_deg, distance_m, height_m); }

std::vector<float> to_float(const std::vector<int16_t> &x) { return {x.begin(), x.end()}; }

// `lag` skips that many samples first, so windows of a delayed output line up with those of the
// undelayed signal. An incomplete last window is dropped.
std::vector<double> window_power(const std::vector<float> &x, int lag)
{
    std::vector<double> p;
    const size_t from = static_cast<size_t>(std::max(lag, 0));
    for (size_t a = from; a + kWindow <= x.size(); a += kWindow)
        p.push_back(sum_power(x.data() + a, kWindow) / kWindow);
    return p;
}

// Silent means every sample is exactly zero; a single sample of 1 makes the window count as
// sounding.
std::vector<bool> silent_windows(const std::vector<int16_t> &x, int lag)
{
    std::vector<bool> s;
    const size_t from = static_cast<size_t>(std::max(lag, 0));
    for (size_t a = from; a + kWindow <= x.size(); a += kWindow)
        s.push_back(std::all_of(x.begin() + static_cast<ptrdiff_t>(a), x.begin() + static_cast<ptrdiff_t>(a + kWindow),
                                [](int16_t v) { return v == 0; }));
    return s;
}

namespace {

// Each window's power in bands [lo[b], hi[b]] Hz (Hann-windowed, per sample).
std::vector<std::vector<double>> band_windows(const std::vector<float> &x, int lag, const std::vector<double> &lo,
                                              const std::vector<double> &hi)
{
    Fft fft(kWindow);
    std::vector<float> hann(kWindow);
    double wsum = 0.0;
    for (int n = 0; n < kWindow; ++n) {
        hann[static_cast<size_t>(n)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * n / kWindow));
        // The window's own energy, needed below to undo the power the Hann weighting takes away.
        wsum += static_cast<double>(hann[static_cast<size_t>(n)]) * hann[static_cast<size_t>(n)];
    }
    std::vector<std::vector<double>> out;
    const size_t from = static_cast<size_t>(std::max(lag, 0));
    for (size_t a = from; a + kWindow <= x.size(); a += kWindow) {
        for (int n = 0; n < kWindow; ++n)
            fft.in[static_cast<size_t>(n)] = x[a + static_cast<size_t>(n)] * hann[static_cast<size_t>(n)];
        fft.run();
        std::vector<double> p(lo.size());
        for (size_t b = 0; b < lo.size(); ++b) {
            // Rounding inwards keeps only bins inside the band. The upper limit must not exceed
            // half the sample rate, where the bins end.
            const auto k0 = static_cast<size_t>(std::ceil(lo[b] * kWindow / kRate));
            const auto k1 = static_cast<size_t>(std::floor(hi[b] * kWindow / kRate));
            double sum = 0.0;
            for (size_t k = k0; k <= k1; ++k)
                sum += fft.power(k);
            // Both halves of the spectrum, per sample of the window.
            p[b] = 2.0 * sum / (kWindow * wsum);
        }
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace

std::vector<BandPower> window_bands(const std::vector<float> &x, int lag)
{
    std::vector<double> lo, hi;
    for (double f : kOctaveHz) {
        // Half an octave to each side: the band at 1000 Hz runs from about 707 to 1414 Hz.
        lo.push_back(f / std::sqrt(2.0));
        hi.push_back(f * std::sqrt(2.0));
    }
    std::vector<BandPower> out;
    for (const auto &w : band_windows(x, lag, lo, hi)) {
        BandPower p{};
        // BandPower must have room for as many values as kOctaveHz has entries.
        std::copy(w.begin(), w.end(), p.begin());
        out.push_back(p);
    }
    return out;
}

std::vector<double> window_voice_band(const std::vector<float> &x, int lag)
{
    std::vector<double> out;
    for (const auto &w : band_windows(x, lag, {kVoiceLowHz}, {kVoiceHighHz}))
        out.push_back(w[0]);
    return out;
}

std::vector<bool> windows_in(const std::vector<Span> &spans, size_t windows)
{
    std::vector<bool> in(windows, false);
    for (size_t w = 0; w < windows; ++w) {
        const double a = static_cast<double>(w) * kWindow / kRate, b = static_cast<double>(w + 1) * kWindow / kRate;
        // The slack lets a window whose edge falls exactly on the span's edge count despite
        // rounding. A window straddling two adjoining spans belongs to neither.
        for (const Span &s : spans)
            in[w] = in[w] || (a >= s.t0 - 1e-9 && b <= s.t1 + 1e-9);
    }
    return in;
}

// Returns the lag in samples, from 0 to 2400, at which the output best matches the near end, or 0
// when the span is too short to tell.
int output_delay(const Signals &sig, const Processed &out, double t0, double t1)
{
    // Cross-correlation by transforms: near over [t0, t1), the output from
    // t0 on, lags 0 to 50 ms.
    constexpr int kMaxLag = kRate / 20;
    const size_t a = at(t0);
    // The output is read kMaxLag samples past the span, so that much is held back from its length;
    // the inner minimum keeps the unsigned subtraction from going below zero.
    const size_t b = std::min({at(t1), sig.near0.size(), out.voice.size() - std::min<size_t>(out.voice.size(), kMaxLag)});
    if (b <= a + kMaxLag)
        return 0;
    const size_t n = b - a;
    size_t size = 1;
    // With this size the wanted lags do not wrap, and negative lags land beyond index kMaxLag,
    // outside the search.
    while (size < n + kMaxLag)
        size *= 2;
    Fft near(size), voice(size);
    std::copy_n(sig.near0.begin() + static_cast<ptrdiff_t>(a), n, near.in.begin());
    std::copy_n(out.voice.begin() + static_cast<ptrdiff_t>(a), n + kMaxLag, voice.in.begin());
    near.run();
    voice.run();
    Fft corr(size);
    for (size_t k = 0; k < size / 2 + 1; ++k) {
        // voice x conj(near): the output's lag behind the near end.
        const double re = voice.bins[k][0] * near.bins[k][0] + voice.bins[k][1] * near.bins[k][1];
        const double im = voice.bins[k][1] * near.bins[k][0] - voice.bins[k][0] * near.bins[k][1];
        corr.bins[k][0] = static_cast<float>(re);
        corr.bins[k][1] = static_cast<float>(im);
    }
    // The result is not normalised, as only the position of its peak matters.
    corr.inverse();
    int best = 0;
    // The strict comparison keeps the shortest lag on a tie.
    for (int lag = 1; lag <= kMaxLag; ++lag)
        if (corr.in[static_cast<size_t>(lag)] > corr.in[static_cast<size_t>(best)])
            best = lag;
    return best;
}

// Needs two runs that differ only in the sign of the far end. What flips with it is the echo and
// what stays is the rest: 120 and 80 give an echo of 20 and a rest of 100.
EchoSplit split_echo(const Processed &plus, const Processed &minus)
{
    EchoSplit s;
    const size_t n = std::min(plus.voice.size(), minus.voice.size());
    s.echo.resize(n);
    s.rest.resize(n);
    for (size_t i = 0; i < n; ++i) {
        s.echo[i] = 0.5f * (static_cast<float>(plus.voice[i]) - static_cast<float>(minus.voice[i]));
        s.rest[i] = 0.5f * (static_cast<float>(plus.voice[i]) + static_cast<float>(minus.voice[i]));
    }
    return s;
}

double log_spectral_distance(const std::vector<float> &x, const std::vector<float> &ref, double t0, double t1)
{
    constexpr int kFrame = kRate / 50, kHop = kFrame / 2;
    // Frames of 960 samples put the bins 50 Hz apart, so 100 to 7000 Hz is bins 2 to 140.
    constexpr size_t kLo = 100 * kFrame / kRate, kHi = 7000 * kFrame / kRate;
    Fft fx(kFrame), fr(kFrame);
    std::vector<float> hann(kFrame);
    for (int n = 0; n < kFrame; ++n)
        hann[static_cast<size_t>(n)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * n / kFrame));
    struct Frame {
        double level, lsd;
    };
    std::vector<Frame> frames;
    const size_t end = std::min({at(t1), x.size(), ref.size()});
    // The level apart: ref's gain in x, taken out.
    double xy = 0.0, yy = 0.0;
    for (size_t i = at(t0); i < end; ++i) {
        xy += static_cast<double>(x[i]) * ref[i];
        yy += static_cast<double>(ref[i]) * ref[i];
    }
    // If x is half of ref, xy is half of yy and the factor is 2. Without a positive correlation
    // there is no gain to take out and x stays as it is.
    const auto unit = static_cast<float>(xy > 0.0 ? yy / xy : 1.0);
    for (size_t a = at(t0); a + kFrame <= end; a += kHop) {
        for (size_t n = 0; n < static_cast<size_t>(kFrame); ++n) {
            fx.in[n] = unit * x[a + n] * hann[n];
            fr.in[n] = ref[a + n] * hann[n];
        }
        fx.run();
        fr.run();
        double mean = 0.0;
        for (size_t k = kLo; k <= kHi; ++k)
            mean += fr.power(k);
        mean /= static_cast<double>(kHi - kLo + 1);
        // Levels floored 30 dB below the reference frame's mean, so that the
        // valleys between its harmonics count no more than that.
        const double floor = 1e-3 * mean + 1e-9;
        double sq = 0.0;
        for (size_t k = kLo; k <= kHi; ++k) {
            const double d = db(fx.power(k) + floor) - db(fr.power(k) + floor);
            sq += d * d;
        }
        frames.push_back({mean, std::sqrt(sq / static_cast<double>(kHi - kLo + 1))});
    }
    double loudest = 0.0;
    for (const Frame &f : frames)
        loudest = std::max(loudest, f.level);
    double sum = 0.0;
    int counted = 0;
    // Frames more than 30 dB below the loudest reference frame are left out, so pauses do not
    // weigh on the mean. With no full frame in the span the result is NAN.
    for (const Frame &f : frames)
        if (f.level >= loudest * 1e-3) {
            sum += f.lsd;
            ++counted;
        }
    return counted ? sum / counted : NAN;
}

// Finds the strongest line at a multiple of 50 Hz from the tone, up to 450 Hz either side, and the
// level around that line, both in dB relative to the tone.
Sidebands sidebands(const std::vector<float> &x, double hz, double t0, double t1)
{
    // t0 must lie before the end of x, since the length is an unsigned difference.
    const size_t a = at(t0), n = std::min(at(t1), x.size()) - a;
    Fft fft(n);
    // Blackman-Harris: sidelobes 92 dB down, the main lobe within 4 bins.
    for (size_t i = 0; i < n; ++i) {
        const double u = 2.0 * kPi * static_cast<double>(i) / static_cast<double>(n);
        const double w = 0.35875 - 0.48829 * std::cos(u) + 0.14128 * std::cos(2 * u) - 0.01168 * std::cos(3 * u);
        fft.in[i] = static_cast<float>(x[a + i] * w);
    }
    fft.run();
    const double bin_hz = static_cast<double>(kRate) / static_cast<double>(n);
    // Running sums, with entry k holding the power of the bins below k, so a line's nine bins cost
    // one subtraction.
    std::vector<double> prefix(n / 2 + 2, 0.0);
    for (size_t k = 0; k <= n / 2; ++k)
        prefix[k + 1] = prefix[k] + fft.power(k);
    // A line's power: its main lobe's bins.
    auto line = [&](double f) {
        const long c = std::lround(f / bin_hz);
        const long lo = std::max(0L, c - 4), hi = std::min(static_cast<long>(n / 2), c + 4);
        // A line beyond the last bin leaves an empty range and counts as no power.
        return lo > hi ? 0.0 : prefix[static_cast<size_t>(hi + 1)] - prefix[static_cast<size_t>(lo)];
    };
    const double tone = std::max(line(hz), 1e-12);
    Sidebands s{-INFINITY, -INFINITY};
    for (int k = -9; k <= 9; ++k) {
        const double f = hz + 50.0 * k;
        // For a tone at 300 Hz, k = -5 falls on 50 Hz and is skipped; 100 Hz is the lowest line
        // looked at.
        if (k == 0 || f <= 50.0)
            continue;
        // What lies beside it, as lines of the same width 6 to 25 Hz away.
        std::vector<double> beside;
        // Steps of nine bins set the neighbours side by side, so they do not count the same bins
        // twice. Four seconds of signal give 0.25 Hz bins, steps of 2.25 Hz and 18 values.
        for (double d = 6.0; d <= 25.0; d += 9.0 * bin_hz) {
            beside.push_back(line(f - d));
            beside.push_back(line(f + d));
        }
        // Sorted to take the median, which one stray line nearby cannot pull up.
        std::sort(beside.begin(), beside.end());
        const double l = db(std::max(line(f), 1e-12) / tone);
        // The floor is stored along with the line it surrounds, so the two figures describe the
        // same place in the spectrum.
        if (l > s.line_db) {
            s.line_db = l;
            s.floor_db = db(std::max(beside[beside.size() / 2], 1e-12) / tone);
        }
    }
    return s;
}

}  // namespace kt800test
