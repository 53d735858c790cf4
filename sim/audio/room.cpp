#include "sim/audio/room.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim::audio::detail {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kFft = 2 * kRoomBlock;
constexpr int kBins = kRoomBlock + 1;
// Fractional delays: Kaiser-windowed sinc of this many taps, centred on tap
// kHalf; exact to 1e-5 samples and 0.001 dB up to 0.45 fs.
constexpr int kTaps = 96;
constexpr int kHalf = kTaps / 2 - 1;
constexpr double kKaiserBeta = 8.5;
// The synthetic room: 85 ms of response, the loudspeaker 6 cm in front of
// the array centre, a reverberation time of 0.15 s (the tail is 34 dB down
// where the response ends).
constexpr int kSyntheticTaps = 4096;
constexpr double kSpeakerY = 0.06;
constexpr double kRt60 = 0.15;
constexpr uint64_t kNoiseStream = 77;
constexpr uint64_t kRirStream = 91;

int16_t to_sample(float v)
{
    long r = lrintf(v);
    if (r > 32767)
        return 32767;
    if (r < -32768)
        return -32768;
    return static_cast<int16_t>(r);
}

// A windowed-sinc filter that delays by `frac` (0 <= frac < 1) beyond tap
// kHalf, normalised to unit gain at DC so that a constant passes unchanged.
std::vector<float> fractional_taps(double frac)
{
    std::vector<double> h(kTaps);
    double sum = 0.0;
    for (int k = 0; k < kTaps; ++k) {
        double u = k - kHalf - frac;
        double sinc = u == 0.0 ? 1.0 : std::sin(kPi * u) / (kPi * u);
        double w = 0.0;
        double r = u / (kTaps / 2.0);
        if (std::fabs(r) < 1.0)
            w = std::cyl_bessel_i(0.0, kKaiserBeta * std::sqrt(1.0 - r * r)) / std::cyl_bessel_i(0.0, kKaiserBeta);
        h[static_cast<size_t>(k)] = sinc * w;
        sum += sinc * w;
    }
    std::vector<float> out(kTaps);
    for (int k = 0; k < kTaps; ++k)
        out[static_cast<size_t>(k)] = static_cast<float>(h[static_cast<size_t>(k)] / sum);
    return out;
}

// Adds `gain` at a delay of `delay` samples (fractional) to a response.
void add_tap(std::vector<float> &rir, double delay, double gain)
{
    int whole = static_cast<int>(std::floor(delay));
    std::vector<float> taps = fractional_taps(delay - whole);
    for (int k = 0; k < kTaps; ++k) {
        int at = whole - kHalf + k;
        if (at >= 0 && at < static_cast<int>(rir.size()))
            rir[static_cast<size_t>(at)] += static_cast<float>(gain) * taps[static_cast<size_t>(k)];
    }
}

}  // namespace

Room::Room()
{
    fft_in_ = fftwf_alloc_real(kFft);
    fft_out_ = fftwf_alloc_real(kFft);
    bins_ = fftwf_alloc_complex(kBins);
    acc_ = fftwf_alloc_complex(kBins);
    fwd_ = fftwf_plan_dft_r2c_1d(kFft, fft_in_, bins_, FFTW_ESTIMATE);
    inv_ = fftwf_plan_dft_c2r_1d(kFft, acc_, fft_out_, FFTW_ESTIMATE);
    prev_in_.assign(kRoomBlock, 0.0f);
    for (auto &e : echo_)
        e.assign(kRoomBlock, 0.0f);
    scratch_.resize(kRoomBlock);
    for (auto &v : mics_)
        v.assign(kRoomBlock, 0.0f);
    reset();
}

Room::~Room()
{
    fftwf_destroy_plan(fwd_);
    fftwf_destroy_plan(inv_);
    fftwf_free(fft_in_);
    fftwf_free(fft_out_);
    fftwf_free(bins_);
    fftwf_free(acc_);
}

void Room::reset()
{
    talkers_.clear();
    mic_ins_.clear();
    line_in_.reset();
    aux_.reset();
    for (auto &o : override_)
        o.reset();
    noise_rms_ = 0.0f;
    set_synthetic_rir();
}

void Room::set_geometry(const Geometry &g)
{
    if (g.mics < 1 || g.mics > kMics)
        throw std::invalid_argument("the array has 1 to 4 microphones, not " + std::to_string(g.mics));
    if (!(g.spacing_mm > 0) || !(g.sound_speed > 0))
        throw std::invalid_argument("array spacing and sound speed must be positive");
    geometry_ = g;
    for (auto &t : talkers_)
        design(t);
    // The built-in room follows the array; a loaded response stays as given.
    if (synthetic_)
        set_synthetic_rir();
}

double Room::mic_delay(int mic, double angle_deg) const
{
    if (mic >= geometry_.mics)
        return 0.0;
    double x = (mic - (geometry_.mics - 1) / 2.0) * geometry_.spacing_mm / 1000.0;
    return -x * std::cos(angle_deg * kPi / 180.0) / geometry_.sound_speed * kRoomRate;
}

void Room::design(Talker &t) const
{
    for (int m = 0; m < kMics; ++m) {
        if (m >= geometry_.mics) {
            t.taps[static_cast<size_t>(m)].assign(kTaps, 0.0f);
            t.shift[static_cast<size_t>(m)] = 0;
            continue;
        }
        double d = mic_delay(m, t.angle);
        double whole = std::floor(d);
        t.taps[static_cast<size_t>(m)] = fractional_taps(d - whole);
        t.shift[static_cast<size_t>(m)] = static_cast<int>(whole) - kHalf;
    }
    t.next = INT64_MIN;
}

void Room::add_talker(std::unique_ptr<Source> src, double angle_deg)
{
    if (!(angle_deg >= 0.0 && angle_deg <= 180.0))
        throw std::invalid_argument("a talker's angle is 0 to 180 degrees");
    Talker t;
    t.src = std::move(src);
    t.angle = angle_deg;
    design(t);
    talkers_.push_back(std::move(t));
}

void Room::clear_talkers() { talkers_.clear(); }

void Room::add_mic_in(const WavData &w, double gain_db, bool loop)
{
    if (w.channels != 1 && w.channels != static_cast<unsigned>(geometry_.mics))
        throw std::invalid_argument("a recording for the microphones has 1 channel or " +
                                    std::to_string(geometry_.mics) + " (one per microphone), not " +
                                    std::to_string(w.channels));
    if (!std::isfinite(gain_db))
        throw std::invalid_argument("the gain of a recording is a number of dB");
    MicIn in;
    in.channels = w.channels;
    in.frames = static_cast<int64_t>(w.frames());
    in.loop = loop;
    const float gain = static_cast<float>(32768.0 * std::pow(10.0, gain_db / 20.0));
    in.samples.resize(w.samples.size());
    for (size_t k = 0; k < w.samples.size(); ++k)
        in.samples[k] = w.samples[k] * gain;
    mic_ins_.push_back(std::move(in));
}

void Room::add_mic_ins(int64_t index)
{
    for (const auto &in : mic_ins_) {
        if (in.frames == 0)
            continue;
        for (int n = 0; n < kRoomBlock; ++n) {
            int64_t f = index + n - kRoomBlock;
            if (f < 0 || (!in.loop && f >= in.frames))
                continue;
            const float *frame = in.samples.data() + static_cast<size_t>(f % in.frames) * in.channels;
            for (int m = 0; m < geometry_.mics; ++m)
                mics_[static_cast<size_t>(m)][static_cast<size_t>(n)] += frame[in.channels == 1 ? 0 : m];
        }
    }
}

void Room::set_noise(double dbfs)
{
    noise_rms_ = std::isfinite(dbfs) ? static_cast<float>(32768.0 * std::pow(10.0, dbfs / 20.0)) : 0.0f;
}

void Room::set_rir(std::vector<std::vector<float>> per_mic)
{
    synthetic_ = false;
    parts_ = 0;
    fdl_head_ = 0;
    silent_blocks_ = 0;
    rir_re_.clear();
    rir_im_.clear();
    fdl_re_.clear();
    fdl_im_.clear();
    std::fill(prev_in_.begin(), prev_in_.end(), 0.0f);
    for (auto &e : echo_)
        std::fill(e.begin(), e.end(), 0.0f);
    if (per_mic.empty())
        return;
    if (per_mic.size() == 1)
        per_mic.resize(kMics, per_mic[0]);
    per_mic.resize(kMics);
    size_t len = 0;
    for (auto &h : per_mic)
        len = std::max(len, h.size());
    parts_ = static_cast<int>((len + kRoomBlock - 1) / kRoomBlock);
    if (parts_ == 0)
        return;
    const size_t rows = static_cast<size_t>(kMics * parts_);
    rir_re_.assign(rows * kBins, 0.0f);
    rir_im_.assign(rows * kBins, 0.0f);
    for (int m = 0; m < kMics; ++m) {
        const auto &h = per_mic[static_cast<size_t>(m)];
        for (int p = 0; p < parts_; ++p) {
            std::fill(fft_in_, fft_in_ + kFft, 0.0f);
            for (int k = 0; k < kRoomBlock; ++k) {
                size_t at = static_cast<size_t>(p * kRoomBlock + k);
                if (at < h.size())
                    fft_in_[k] = h[at];
            }
            fftwf_execute(fwd_);
            // The inverse transform is unnormalised; fold 1/N in here.
            size_t row = static_cast<size_t>(m * parts_ + p) * kBins;
            for (int b = 0; b < kBins; ++b) {
                rir_re_[row + static_cast<size_t>(b)] = bins_[b][0] / kFft;
                rir_im_[row + static_cast<size_t>(b)] = bins_[b][1] / kFft;
            }
        }
    }
    fdl_re_.assign(static_cast<size_t>(parts_) * kBins, 0.0f);
    fdl_im_.assign(static_cast<size_t>(parts_) * kBins, 0.0f);
}

void Room::set_synthetic_rir()
{
    std::vector<std::vector<float>> rir(kMics, std::vector<float>(kSyntheticTaps, 0.0f));
    const double c = geometry_.sound_speed;
    for (int m = 0; m < kMics; ++m) {
        auto &h = rir[static_cast<size_t>(m)];
        double x = (m - (geometry_.mics - 1) / 2.0) * geometry_.spacing_mm / 1000.0;
        double r = std::sqrt(x * x + kSpeakerY * kSpeakerY);
        add_tap(h, r / c * kRoomRate, 0.3 * kSpeakerY / r);
        // Early reflections: table, walls, ceiling, at path lengths of 0.5
        // to 8 m; the path differences between the microphones follow the
        // same geometry as the direct path.
        static const double kPaths[][2] = {
            {0.55, 0.12}, {1.3, 0.07}, {1.9, 0.05}, {2.6, 0.045}, {3.1, 0.035}, {3.8, 0.03},
            {4.4, 0.022}, {5.3, 0.018}, {6.1, 0.014}, {7.2, 0.011}, {8.0, 0.009},
        };
        int i = 0;
        for (const auto &p : kPaths) {
            double lean = std::cos(0.7 * ++i);  // a different direction per reflection
            add_tap(h, (p[0] - x * lean) / c * kRoomRate, (i % 2 ? 1.0 : -1.0) * p[1]);
        }
        // The diffuse tail: decaying noise from 10 ms on.
        const double decay = std::log(1000.0) / (kRt60 * kRoomRate);
        for (int k = kRoomRate / 100; k < kSyntheticTaps; ++k)
            h[static_cast<size_t>(k)] += static_cast<float>(
                0.004 * std::exp(-decay * k) *
                gauss(kRirStream + static_cast<uint64_t>(m), static_cast<uint64_t>(k)));
    }
    set_rir(std::move(rir));
    synthetic_ = true;
}

namespace {

// acc += x * h over one row of bins, complex, in split form.
void mac_row(float *__restrict are, float *__restrict aim, const float *__restrict xre,
             const float *__restrict xim, const float *__restrict hre, const float *__restrict him)
{
    for (int b = 0; b < kBins; ++b) {
        are[b] += xre[b] * hre[b] - xim[b] * him[b];
        aim[b] += xre[b] * him[b] + xim[b] * hre[b];
    }
}

}  // namespace

void Room::echo_block(const int16_t *speaker, bool keep_output)
{
    if (parts_ == 0)
        return;
    // Once the delay line holds nothing but silence, so does the echo: the
    // usual case of a speaker that plays nothing costs nothing.
    bool silent = std::all_of(speaker, speaker + 2 * kRoomBlock, [](int16_t v) { return v == 0; });
    silent_blocks_ = silent ? silent_blocks_ + 1 : 0;
    if (silent_blocks_ > parts_ + 1) {
        for (auto &e : echo_)
            std::fill(e.begin(), e.end(), 0.0f);
        return;
    }
    for (int k = 0; k < kRoomBlock; ++k) {
        fft_in_[k] = prev_in_[static_cast<size_t>(k)];
        float v = 0.5f * (static_cast<float>(speaker[2 * k]) + static_cast<float>(speaker[2 * k + 1]));
        fft_in_[kRoomBlock + k] = v;
        prev_in_[static_cast<size_t>(k)] = v;
    }
    fdl_head_ = (fdl_head_ + parts_ - 1) % parts_;
    fftwf_execute(fwd_);
    const size_t head = static_cast<size_t>(fdl_head_) * kBins;
    for (int b = 0; b < kBins; ++b) {
        fdl_re_[head + static_cast<size_t>(b)] = bins_[b][0];
        fdl_im_[head + static_cast<size_t>(b)] = bins_[b][1];
    }
    if (!keep_output)
        return;
    std::array<std::array<float, kBins>, kMics> are{}, aim{};
    for (int p = 0; p < parts_; ++p) {
        const size_t x = static_cast<size_t>((fdl_head_ + p) % parts_) * kBins;
        for (int m = 0; m < kMics; ++m) {
            const size_t h = static_cast<size_t>(m * parts_ + p) * kBins;
            mac_row(are[static_cast<size_t>(m)].data(), aim[static_cast<size_t>(m)].data(), &fdl_re_[x],
                    &fdl_im_[x], &rir_re_[h], &rir_im_[h]);
        }
    }
    for (int m = 0; m < kMics; ++m) {
        for (int b = 0; b < kBins; ++b) {
            acc_[b][0] = are[static_cast<size_t>(m)][static_cast<size_t>(b)];
            acc_[b][1] = aim[static_cast<size_t>(m)][static_cast<size_t>(b)];
        }
        fftwf_execute(inv_);
        std::copy(fft_out_ + kRoomBlock, fft_out_ + kFft, echo_[static_cast<size_t>(m)].begin());
    }
}

void Room::prime_echo(const int16_t *speaker) { echo_block(speaker, false); }

void Room::restart_echo()
{
    silent_blocks_ = 0;
    std::fill(prev_in_.begin(), prev_in_.end(), 0.0f);
    std::fill(fdl_re_.begin(), fdl_re_.end(), 0.0f);
    std::fill(fdl_im_.begin(), fdl_im_.end(), 0.0f);
}

void Room::render_block(int64_t index, const int16_t *speaker, int16_t *out)
{
    const int P = kRoomBlock;
    echo_block(speaker, true);

    // Talkers: the source history covers what the longest and the shortest
    // delay need for this block.
    auto &mics = mics_;
    for (int m = 0; m < kMics; ++m) {
        auto &v = mics[static_cast<size_t>(m)];
        if (parts_ > 0 && m < geometry_.mics)
            std::copy(echo_[static_cast<size_t>(m)].begin(), echo_[static_cast<size_t>(m)].end(), v.begin());
        else
            std::fill(v.begin(), v.end(), 0.0f);
    }
    for (auto &t : talkers_) {
        int lo = *std::min_element(t.shift.begin(), t.shift.end());
        int hi = *std::max_element(t.shift.begin(), t.shift.end());
        // Source index of hist[0]: index - hi - (kTaps - 1).
        int64_t first = index - hi - (kTaps - 1);
        auto len = static_cast<size_t>(P + (hi - lo) + kTaps - 1);
        if (t.hist.size() != len || t.next != index) {
            t.hist.assign(len, 0.0f);
            t.src->render(first, t.hist.data(), len);
        } else {
            std::memmove(t.hist.data(), t.hist.data() + P, (len - P) * sizeof(float));
            t.src->render(first + static_cast<int64_t>(len - P), t.hist.data() + (len - P), P);
        }
        t.next = index + P;
        for (int m = 0; m < geometry_.mics; ++m) {
            const auto &h = t.taps[static_cast<size_t>(m)];
            float *__restrict v = mics[static_cast<size_t>(m)].data();
            // Output n takes source samples n - shift - k, k = 0..kTaps-1;
            // tap by tap, so that the run over n vectorises.
            const float *x0 = t.hist.data() + (hi - t.shift[static_cast<size_t>(m)]) + (kTaps - 1);
            for (int k = 0; k < kTaps; ++k) {
                const float hk = h[static_cast<size_t>(k)];
                const float *__restrict x = x0 - k;
                for (int n = 0; n < P; ++n)
                    v[n] += hk * x[n];
            }
        }
    }
    add_mic_ins(index);
    for (int m = 0; m < geometry_.mics; ++m) {
        if (noise_rms_ <= 0.0f)
            break;
        auto &v = mics[static_cast<size_t>(m)];
        for (int n = 0; n < P; ++n)
            v[static_cast<size_t>(n)] +=
                noise_rms_ * fast_gauss(kNoiseStream + static_cast<uint64_t>(m), static_cast<uint64_t>(index + n));
    }

    for (int n = 0; n < P; ++n) {
        int16_t *f = out + n * kCaptureChannels;
        for (int m = 0; m < kMics; ++m)
            f[m] = to_sample(mics[static_cast<size_t>(m)][static_cast<size_t>(n)]);
        f[4] = speaker[2 * n];
        f[5] = speaker[2 * n + 1];
        f[6] = 0;
        f[7] = 0;
    }
    auto fill = [&](int ch, Source *src) {
        if (src == nullptr)
            return;
        src->render(index, scratch_.data(), P);
        for (int n = 0; n < P; ++n)
            out[n * kCaptureChannels + ch] = to_sample(scratch_[static_cast<size_t>(n)]);
    };
    fill(6, line_in_.get());
    fill(7, aux_.get());
    for (int ch = 0; ch < kCaptureChannels; ++ch)
        fill(ch, override_[static_cast<size_t>(ch)].get());
}

}  // namespace sim::audio::detail
