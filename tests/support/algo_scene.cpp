#include "tests/support/algo_scene.h"

#include <algorithm>
#include <memory>
#include <random>

#include "sim/audio/room.h"

namespace kt800test {
namespace {

using sim::audio::detail::kRoomBlock;
using sim::audio::detail::Room;
using sim::audio::detail::Source;

constexpr int kRate = 48000;
constexpr int kRefs = 2, kMics = 4;
constexpr int kArea = kSceneBlock * (kRefs + kMics + 1);
constexpr double kPi = 3.14159265358979323846;

// Speech-like sound: words of voiced syllables (a glottal pulse train with a
// wandering pitch and some breath noise through two moving formants) and
// pauses between words; deterministic for its seed, scaled so that the
// speech while active has the given level.
class SpeechLike : public Source {
public:
    SpeechLike(uint32_t seed, double dbfs, double start_s, double stop_s)
        : seed_(seed), start_(static_cast<int64_t>(start_s * kRate)),
          stop_(static_cast<int64_t>(std::min(stop_s, 1e5) * kRate))
    {
        reset();
        double p = 0.0;
        int active = 0;
        for (int i = 0; i < 4 * kRate; ++i) {
            const double v = step();
            if (v != 0.0) {
                p += v * v;
                ++active;
            }
        }
        gain_ = 32768.0 * std::pow(10.0, dbfs / 20.0) / std::sqrt(p / std::max(active, 1));
        reset();
    }

    void render(int64_t i0, float *out, size_t n) override
    {
        for (size_t k = 0; k < n; ++k) {
            const int64_t i = i0 + static_cast<int64_t>(k);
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

    double step()
    {
        ++next_;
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
        if (++sylPos_ >= syllable_) {
            sylPos_ = 0;
            syllable_ = static_cast<int>(kRate * uniform(0.12, 0.22));
            newFormants();
        }
        const double env = std::sin(kPi * sylPos_ / syllable_);
        phase_ += pitch_ * (1.0 + 0.05 * std::sin(2.0 * kPi * next_ / (0.4 * kRate))) / kRate;
        double excite = 0.0;
        if (phase_ >= 1.0) {
            phase_ -= 1.0;
            excite = 1.0;
        }
        excite += 0.05 * std::normal_distribution<double>(0.0, 1.0)(rng_);
        // Two resonators in parallel.
        double y = 0.0;
        for (int r = 0; r < 2; ++r) {
            const double f = r == 0 ? f1_ : f2_;
            const double rad = r == 0 ? 0.985 : 0.975;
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
    int64_t next_ = 0;
    int left_ = 0, syllable_ = 0, sylPos_ = 0;
    bool talking_ = false;
    double phase_ = 0.0, pitch_ = 120.0, f1_ = 500.0, f2_ = 1500.0;
    double state_[5] = {};
    double gain_ = 1.0;
};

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

// Renders one room for the whole scene into 8-channel frames.
std::vector<int16_t> run_room(Room &room, const std::vector<int16_t> &speaker, int64_t frames,
                              const Scene *change_scene, uint32_t change_seed)
{
    std::vector<int16_t> out(static_cast<size_t>(frames) * 8);
    const int64_t change = change_scene && change_scene->path_change_s >= 0.0
                               ? static_cast<int64_t>(change_scene->path_change_s * kRate)
                               : INT64_MAX;
    bool changed = false;
    for (int64_t i = 0; i < frames; i += kRoomBlock) {
        if (!changed && i >= change) {
            room.set_rir(echo_rir(change_scene->rt60, change_seed));
            changed = true;
        }
        room.render_block(i, speaker.data() + 2 * i, out.data() + 8 * i);
    }
    return out;
}

double sum_power(const float *x, size_t n)
{
    double p = 0.0;
    for (size_t i = 0; i < n; ++i)
        p += static_cast<double>(x[i]) * x[i];
    return p;
}

size_t at(double t) { return static_cast<size_t>(std::max(0.0, t) * kRate); }

int g_report_count = 0;
std::vector<std::array<double, 8>> *g_reports = nullptr;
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

std::vector<std::vector<float>> echo_rir(double rt60, uint32_t seed)
{
    const int taps = static_cast<int>(std::max(0.05, rt60) * kRate);
    std::vector<std::vector<float>> rir(kMics, std::vector<float>(static_cast<size_t>(taps), 0.0f));
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    const double decay = std::log(1000.0) / (rt60 * kRate);
    // Direct path: 0.25 at the microphones, the nearest a little louder.
    const double speaker_y = 0.06;
    double direct_energy = 0.0;
    for (int m = 0; m < kMics; ++m) {
        const double x = (m - 1.5) * 0.040;
        const double r = std::sqrt(x * x + speaker_y * speaker_y);
        const double delay = r / 343.0 * kRate + 2.0;
        const int d = static_cast<int>(delay);
        const double f = delay - d;
        const double g = 0.25 * speaker_y / r;
        rir[static_cast<size_t>(m)][static_cast<size_t>(d)] += static_cast<float>(g * (1.0 - f));
        rir[static_cast<size_t>(m)][static_cast<size_t>(d + 1)] += static_cast<float>(g * f);
        direct_energy += g * g / kMics;
    }
    // The diffuse field: its energy 5 dB below the direct path's (the
    // loudspeaker is close), from 3 ms on, independent per microphone.
    const double tail_energy = direct_energy * std::pow(10.0, -0.5);
    const double amp = std::sqrt(tail_energy * 2.0 * decay);
    for (int m = 0; m < kMics; ++m)
        for (int k = kRate * 3 / 1000; k < taps; ++k)
            rir[static_cast<size_t>(m)][static_cast<size_t>(k)] +=
                static_cast<float>(amp * std::exp(-decay * k) * gauss(rng));
    return rir;
}

namespace {

// A plane wave from angle_deg reaches microphone m this many samples after
// the array centre.
double plane_delay(int m, double angle_deg)
{
    return -(m - 1.5) * 0.040 * std::cos(angle_deg * kPi / 180.0) / 343.0 * kRate;
}

void add_wave(std::vector<float> &h, double delay, double gain)
{
    const int d = static_cast<int>(delay);
    const double f = delay - d;
    if (d < 0 || d + 1 >= static_cast<int>(h.size()))
        return;
    h[static_cast<size_t>(d)] += static_cast<float>(gain * (1.0 - f));
    h[static_cast<size_t>(d + 1)] += static_cast<float>(gain * f);
}

}  // namespace

std::vector<std::vector<float>> talker_rir(double angle_deg, double distance_m, double rt60, uint32_t seed)
{
    const int taps = static_cast<int>(rt60 * kRate);
    std::vector<std::vector<float>> rir(kMics, std::vector<float>(static_cast<size_t>(taps), 0.0f));
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::uniform_real_distribution<double> angle(0.0, 180.0), gain(0.3, 0.6);
    const double critical = 0.057 * std::sqrt(60.0 / rt60);
    const double reverb_energy = std::pow(distance_m / critical, 2.0);  // the direct path's is 1
    const double start = 8.0 + 4.0;  // samples: room for the earliest microphone
    for (int m = 0; m < kMics; ++m)
        add_wave(rir[static_cast<size_t>(m)], start + plane_delay(m, angle_deg), 1.0);
    // Early reflections 2 to 20 ms after the direct wave, each from
    // somewhere else.
    double early_energy = 0.0;
    for (int r = 0; r < 6; ++r) {
        // Each has a longer way than the direct wave: weaker than it.
        const double a = angle(rng), g = std::min(gain(rng) * std::sqrt(reverb_energy) / 2.0, 0.6);
        const double t = start + kRate * (0.002 + 0.003 * r + 0.001 * gain(rng));
        for (int m = 0; m < kMics; ++m)
            add_wave(rir[static_cast<size_t>(m)], t + plane_delay(m, a), (r % 2 ? -g : g));
        early_energy += g * g;
    }
    const double tail = std::max(reverb_energy - early_energy, 0.1 * reverb_energy);
    const double decay = std::log(1000.0) / (rt60 * kRate);
    const double amp = std::sqrt(tail * 2.0 * decay);
    const int from = static_cast<int>(start) + kRate / 200;
    for (int m = 0; m < kMics; ++m)
        for (int k = from; k < taps; ++k)
            rir[static_cast<size_t>(m)][static_cast<size_t>(k)] +=
                static_cast<float>(amp * std::exp(-decay * (k - from)) * gauss(rng));
    // The talker's level is its direct wave's.
    return rir;
}

Signals render(const Scene &scene)
{
    Signals sig;
    sig.blocks = static_cast<int>(scene.seconds * kRate / kSceneBlock);
    const int64_t frames = static_cast<int64_t>(sig.blocks) * kSceneBlock;
    const int64_t room_frames = (frames + kRoomBlock - 1) / kRoomBlock * kRoomBlock;

    // The loudspeaker's emission, the same on both channels.
    std::vector<int16_t> speaker(static_cast<size_t>(room_frames + kRoomBlock) * 2, 0);
    if (std::isfinite(scene.far_dbfs)) {
        SpeechLike far(scene.far_seed, scene.far_dbfs, scene.far_start_s, scene.far_stop_s);
        std::vector<float> mono(static_cast<size_t>(room_frames));
        far.render(0, mono.data(), mono.size());
        for (size_t i = 0; i < mono.size(); ++i) {
            const auto v = static_cast<int16_t>(std::lrint(std::clamp(mono[i], -32768.0f, 32767.0f)));
            speaker[2 * i] = speaker[2 * i + 1] = v;
        }
    }
    const std::vector<int16_t> quiet(speaker.size(), 0);

    Room near_room, echo_room, noise_room;
    near_room.set_rir({});
    noise_room.set_rir({});
    echo_room.set_rir(echo_rir(scene.rt60, 7));
    std::vector<int16_t> reverberant;
    for (const Talk &t : scene.talkers) {
        if (scene.talker_rt60 > 0.0 && t.tone_hz <= 0.0) {
            // Through the room's echo path: the talker as the "loudspeaker".
            SpeechLike src(t.seed, t.dbfs, t.start_s, t.stop_s);
            std::vector<float> mono(static_cast<size_t>(room_frames));
            src.render(0, mono.data(), mono.size());
            std::vector<int16_t> feed(speaker.size(), 0);
            for (size_t i = 0; i < mono.size(); ++i)
                feed[2 * i] = feed[2 * i + 1] =
                    static_cast<int16_t>(std::lrint(std::clamp(mono[i], -32768.0f, 32767.0f)));
            Room room;
            room.set_rir(talker_rir(t.angle_deg, t.distance_m, scene.talker_rt60, t.seed + 17));
            const std::vector<int16_t> one = run_room(room, feed, room_frames, nullptr, 0);
            if (reverberant.empty())
                reverberant.assign(one.size(), 0);
            for (size_t i = 0; i < one.size(); ++i)
                if (i % 8 < 4)
                    reverberant[i] = static_cast<int16_t>(std::clamp(reverberant[i] + one[i], -32768, 32767));
            continue;
        }
        if (t.tone_hz > 0.0)
            near_room.add_talker(std::make_unique<Tone>(t.tone_hz, t.dbfs, t.start_s, t.stop_s), t.angle_deg);
        else
            near_room.add_talker(std::make_unique<SpeechLike>(t.seed, t.dbfs, t.start_s, t.stop_s), t.angle_deg);
    }
    noise_room.set_noise(scene.noise_dbfs);
    std::vector<int16_t> n = run_room(near_room, quiet, room_frames, nullptr, 0);
    for (size_t i = 0; i < reverberant.size(); ++i)
        if (i % 8 < 4)
            n[i] = static_cast<int16_t>(std::clamp(n[i] + reverberant[i], -32768, 32767));
    const std::vector<int16_t> e = run_room(echo_room, speaker, room_frames, &scene, 8);
    const std::vector<int16_t> z = run_room(noise_room, quiet, room_frames, nullptr, 0);

    sig.areas.assign(static_cast<size_t>(sig.blocks) * kArea, 0);
    sig.near0.resize(static_cast<size_t>(frames));
    sig.echo0.resize(static_cast<size_t>(frames));
    sig.noise0.resize(static_cast<size_t>(frames));
    for (int b = 0; b < sig.blocks; ++b) {
        int16_t *area = sig.areas.data() + static_cast<size_t>(b) * kArea;
        for (int k = 0; k < kSceneBlock; ++k) {
            const size_t i = static_cast<size_t>(b) * kSceneBlock + static_cast<size_t>(k);
            // The references are what the loudspeaker played, as captured.
            area[2 * k] = e[8 * i + 4];
            area[2 * k + 1] = e[8 * i + 5];
            for (int m = 0; m < kMics; ++m) {
                const int v = n[8 * i + static_cast<size_t>(m)] + e[8 * i + static_cast<size_t>(m)] +
                              z[8 * i + static_cast<size_t>(m)];
                area[kSceneBlock * kRefs + kMics * k + m] = static_cast<int16_t>(std::clamp(v, -32768, 32767));
            }
            sig.near0[i] = n[8 * i];
            sig.echo0[i] = e[8 * i];
            sig.noise0[i] = z[8 * i];
        }
    }
    return sig;
}

Processed process(const Signals &sig, const char *cfg, const AecParam &param)
{
    Processed out;
    const std::string shipped = KT800_SOURCE_DIR "/algo/rk3308_4_line_mic_array_kt800.cfg";
    if (qvaudio_algor_init(cfg ? cfg : shipped.c_str(), 2, 4) != 0)
        return out;
    g_reports = &out.reports;
    qvaudio_algor_register_angle_out(collect);
    qvaudio_algo_set_aec_param(0, &param);
    qvaudio_algor_start();
    out.voice.resize(static_cast<size_t>(sig.blocks) * kSceneBlock);
    std::vector<int16_t> area(kArea);
    for (int b = 0; b < sig.blocks; ++b) {
        std::copy_n(sig.areas.begin() + static_cast<ptrdiff_t>(b) * kArea, kArea, area.begin());
        qvaudio_algor_process(area.data(), area.data(), kArea * 2);
        std::copy_n(area.begin(), kSceneBlock, out.voice.begin() + static_cast<ptrdiff_t>(b) * kSceneBlock);
    }
    qvaudio_algor_free();
    g_reports = nullptr;
    return out;
}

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

double erle_db(const Signals &sig, const Processed &out, double t0, double t1)
{
    return db(power(sig.echo0, t0, t1) / std::max(power(out.voice, t0, t1), 1e-3));
}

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
        when.push_back(t + 0.1 - t_start);
    }
    if (erle.size() < 10)
        return NAN;
    double steady = 0.0;
    const size_t tail = erle.size() * 3 / 10;
    for (size_t i = erle.size() - tail; i < erle.size(); ++i)
        steady += erle[i];
    steady /= static_cast<double>(tail);
    const double goal = std::isnan(level_db) ? 0.9 * steady : level_db;
    for (size_t i = 0; i + 2 < erle.size(); ++i)
        if ((erle[i] + erle[i + 1] + erle[i + 2]) / 3.0 >= goal)
            return when[i];
    return t_end - t_start;
}

Projection project(const Processed &out, const Processed &ref, double t0, double t1)
{
    const size_t a = at(t0), b = std::min(at(t1), std::min(out.voice.size(), ref.voice.size()));
    double xy = 0.0, yy = 0.0;
    for (size_t i = a; i < b; ++i) {
        xy += static_cast<double>(out.voice[i]) * ref.voice[i];
        yy += static_cast<double>(ref.voice[i]) * ref.voice[i];
    }
    const double g = yy > 0.0 ? xy / yy : 0.0;
    double rest = 0.0;
    for (size_t i = a; i < b; ++i) {
        const double d = out.voice[i] - g * ref.voice[i];
        rest += d * d;
    }
    return {20.0 * std::log10(std::max(std::fabs(g), 1e-6)), db(std::max(yy, 1e-3) / std::max(rest, 1e-3))};
}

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
        for (size_t k = 0; k < 4; ++k) {
            if (r[k] >= 360.0)
                continue;
            hit = hit || std::fabs(r[k] - angle) <= 10.0;
            off = off || std::fabs(r[k] - angle) > 10.0;
        }
        s.within10 += hit;
        s.elsewhere += off;
    }
    if (s.named)
        s.mae /= s.named;
    return s;
}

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
                break;
            }
    }
    return near;
}

}  // namespace kt800test
