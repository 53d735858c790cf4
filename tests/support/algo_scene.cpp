#include "tests/support/algo_scene.h"

#include <algorithm>
#include <memory>
#include <random>

#include "sim/audio/room.h"

namespace kt800test {
namespace {

using sim::audio::detail::Component;
using sim::audio::detail::kRoomBlock;
using sim::audio::detail::NoiseKind;
using sim::audio::detail::Room;
using sim::audio::detail::Shoebox;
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

Signals render(const Scene &scene)
{
    Signals sig;
    sig.blocks = static_cast<int>(scene.seconds * kRate / kSceneBlock);
    const int64_t frames = static_cast<int64_t>(sig.blocks) * kSceneBlock;
    const int64_t room_frames = (frames + kRoomBlock - 1) / kRoomBlock * kRoomBlock;

    // The loudspeaker's emission, the same on both channels.
    std::vector<int16_t> speaker(static_cast<size_t>(room_frames) * 2, 0);
    if (std::isfinite(scene.far_dbfs)) {
        std::unique_ptr<Source> far;
        if (scene.far_tone_hz > 0.0)
            far = std::make_unique<Tone>(scene.far_tone_hz, scene.far_dbfs, scene.far_start_s, scene.far_stop_s);
        else
            far = std::make_unique<SpeechLike>(scene.far_seed, scene.far_dbfs, scene.far_start_s, scene.far_stop_s);
        std::vector<float> mono(static_cast<size_t>(room_frames));
        far->render(0, mono.data(), mono.size());
        for (size_t i = 0; i < mono.size(); ++i) {
            const auto v = static_cast<int16_t>(std::lrint(std::clamp(mono[i], -32768.0f, 32767.0f)));
            speaker[2 * i] = speaker[2 * i + 1] = v;
        }
    }

    Room room;
    room.set_geometry({kMics, 40.0, 343.0});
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
        if (t.tone_hz > 0.0)
            room.add_talker(std::make_unique<Tone>(t.tone_hz, t.dbfs, t.start_s, t.stop_s), t.angle_deg, dist);
        else
            room.add_talker(std::make_unique<SpeechLike>(t.seed, t.dbfs, t.start_s, t.stop_s), t.angle_deg, dist);
    }
    if (std::isfinite(scene.noise_dbfs)) {
        if (scene.noise == NoiseType::White)
            room.set_noise(scene.noise_dbfs);
        else
            room.set_diffuse_noise(scene.noise == NoiseType::Fan ? NoiseKind::Fan : NoiseKind::Babble,
                                   scene.noise_dbfs);
    }
    if (std::isfinite(scene.self_noise_dbfs))
        room.set_noise(scene.self_noise_dbfs);
    if (std::isfinite(scene.speaker_clip_dbfs))
        room.set_speaker_clip(scene.speaker_clip_dbfs);
    if (scene.path_change_s >= 0.0)
        room.set_echo_change(static_cast<int64_t>(scene.path_change_s * kRate));

    std::vector<int16_t> cap(static_cast<size_t>(room_frames) * 8);
    std::vector<float> near(static_cast<size_t>(room_frames)), echo(near.size()), noise(near.size());
    for (int64_t i = 0; i < room_frames; i += kRoomBlock) {
        room.render_block(i, speaker.data() + 2 * i, cap.data() + 8 * i);
        const auto n = static_cast<size_t>(i);
        std::copy_n(room.component(Component::Near), kRoomBlock, near.begin() + static_cast<ptrdiff_t>(n));
        std::copy_n(room.component(Component::Echo), kRoomBlock, echo.begin() + static_cast<ptrdiff_t>(n));
        std::copy_n(room.component(Component::Noise), kRoomBlock, noise.begin() + static_cast<ptrdiff_t>(n));
    }

    sig.areas.assign(static_cast<size_t>(sig.blocks) * kArea, 0);
    for (int b = 0; b < sig.blocks; ++b) {
        int16_t *area = sig.areas.data() + static_cast<size_t>(b) * kArea;
        for (int k = 0; k < kSceneBlock; ++k) {
            const size_t i = static_cast<size_t>(b) * kSceneBlock + static_cast<size_t>(k);
            // The references are what the loudspeaker was sent, as captured.
            area[2 * k] = cap[8 * i + 4];
            area[2 * k + 1] = cap[8 * i + 5];
            for (int m = 0; m < kMics; ++m)
                area[kSceneBlock * kRefs + kMics * k + m] = cap[8 * i + static_cast<size_t>(m)];
        }
    }
    near.resize(static_cast<size_t>(frames));
    echo.resize(near.size());
    noise.resize(near.size());
    sig.near0 = std::move(near);
    sig.echo0 = std::move(echo);
    sig.noise0 = std::move(noise);
    return sig;
}

double noise_for_snr(const Signals &clean, double snr_db)
{
    return db(std::max(power(clean.near0, 0.0, 1e9), 1e-6)) - snr_db - 20.0 * std::log10(32768.0);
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

NoiseGain phase_inversion(const Signals &speech, const Signals &noise, const Processed &plus,
                          const Processed &minus, const Processed &clean, double t0, double t1)
{
    const size_t a = at(t0);
    const size_t b = std::min({at(t1), plus.voice.size(), minus.voice.size(), clean.voice.size()});
    double ss = 0.0, nn = 0.0, sc = 0.0, cc = 0.0;
    for (size_t i = a; i < b; ++i) {
        const double s = 0.5 * (plus.voice[i] + minus.voice[i]), n = 0.5 * (plus.voice[i] - minus.voice[i]);
        ss += s * s;
        nn += n * n;
        sc += s * clean.voice[i];
        cc += static_cast<double>(clean.voice[i]) * clean.voice[i];
    }
    const double snr_in = db(std::max(power(speech.near0, t0, t1), 1e-9) / std::max(power(noise.noise0, t0, t1), 1e-9));
    return {db(std::max(ss, 1e-3) / std::max(nn, 1e-3)) - snr_in,
            20.0 * std::log10(std::max(std::fabs(sc / std::max(cc, 1e-3)), 1e-6))};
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
