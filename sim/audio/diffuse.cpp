/*
 * Produces noise for up to four microphones, one hop at a time, with a set level and a set
 * coherence between them. The constructor works out all that stays fixed: window, gain per bin,
 * overall scale, mixing matrices and, for babble, the looped voices. Each next() then transforms
 * the independent signals, mixes their spectra, and overlap-adds the result into the blocks that
 * output() points to. Those blocks are zero until the first next() and are overwritten by the
 * following one. The transform buffers are shared by all microphones, so calls on one object must
 * not overlap.
 */
#include "sim/audio/diffuse.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sim::audio::detail {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kVoices = 4;
// The level each voice is rendered at, divided out again in the constructor: four independent
// voices add in power to 3000 * sqrt(4) = 6000, so babble is scaled by 1/6000.
constexpr double kVoiceRms = 3000.0;
constexpr int kBabbleLoop = 10 * 48000;
// 17760 frames, or 0.37 s: the loops are 480000, 497760, 515520 and 533280 frames long.
constexpr int kBabbleLoopStep = 48000 * 37 / 100;
constexpr double kFanCornerHz = 400.0;
// Keeps the coherence matrix positive definite where it is nearly all ones
// (low frequencies); the rows are rescaled to unit power afterwards.
constexpr double kRidge = 1e-4;

// Multiplying by 16 after adding the serial gives each noise its own block of numbers: serial 0
// starts at 80000, serial 1 at 80016. Fan noise uses one per microphone, at most four.
constexpr uint64_t kFirstStream = 5000;
// The babble's voices draw from streams of their own, above the generated
// sources' (which count up from 1000).
constexpr uint64_t kBabbleStreams = uint64_t{1} << 40;

}  // namespace

// At zero frequency or distance the quotient would be 0/0, so its limit of 1 is returned. With d =
// 0.05 m and c = 340 m/s, x reaches pi at 3400 Hz, where the coherence is first zero.
double DiffuseNoise::coherence(double f_hz, double d_m, double c)
{
    const double x = 2.0 * kPi * f_hz * d_m / c;
    return x == 0.0 ? 1.0 : std::sin(x) / x;
}

DiffuseNoise::DiffuseNoise(NoiseKind kind, double rms, const Geometry &g, uint64_t serial)
    : kind_(kind), mics_(std::min(g.mics, kMaxMics)), stream_((kFirstStream + serial) * 16)
{
    window_.resize(kFrame);
    for (int n = 0; n < kFrame; ++n)
        window_[static_cast<size_t>(n)] = static_cast<float>(std::sqrt(0.5 - 0.5 * std::cos(2.0 * kPi * n / kFrame)));
    // Square-root Hann analysis and synthesis at a hop of a quarter frame
    // sum to 2; the inverse transform is unnormalised.
    double base = kind == NoiseKind::Fan ? 1.0 : 1.0 / (kVoiceRms * std::sqrt(static_cast<double>(kVoices)));
    shape_.assign(kBins, 1.0f);
    if (kind == NoiseKind::Fan) {
        double sum = 0.0;
        for (int b = 0; b < kBins; ++b) {
            double f = static_cast<double>(b) * kRoomRate / kFrame;
            double gain = b == 0 ? 0.0 : 1.0 / std::sqrt(1.0 + (f / kFanCornerHz) * (f / kFanCornerHz));
            shape_[static_cast<size_t>(b)] = static_cast<float>(gain);
            // Sums power over the full 512-point spectrum: bins 0 and 256 occur once, the others
            // stand for a negative frequency too. With all gains at 1 the sum would be 512 and the
            // correction below would be 1.
            sum += gain * gain * (b == 0 || b == kBins - 1 ? 1.0 : 2.0);
        }
        base *= std::sqrt(kFrame / sum);
    }
    scale_ = static_cast<float>(rms * base / (2.0 * kFrame));
    // Cholesky factors of the coherence matrix, bin by bin.
    chol_.assign(static_cast<size_t>(kBins * kMaxMics * kMaxMics), 0.0f);
    const double d = g.spacing_mm / 1000.0;
    for (int b = 0; b < kBins; ++b) {
        double f = static_cast<double>(b) * kRoomRate / kFrame;
        double a[kMaxMics][kMaxMics] = {}, l[kMaxMics][kMaxMics] = {};
        for (int i = 0; i < mics_; ++i)
            for (int j = 0; j < mics_; ++j)
                a[i][j] = coherence(f, std::abs(i - j) * d, g.sound_speed) + (i == j ? kRidge : 0.0);
        for (int i = 0; i < mics_; ++i)
            for (int j = 0; j <= i; ++j) {
                double sum = a[i][j];
                for (int k = 0; k < j; ++k)
                    sum -= l[i][k] * l[j][k];
                // Row i needs only earlier rows and the earlier entries of its own, so one pass
                // suffices. The floor of 1e-12 keeps the root real and the later division by
                // l[j][j] finite.
                l[i][j] = i == j ? std::sqrt(std::max(sum, 1e-12)) : sum / l[j][j];
            }
        for (int i = 0; i < mics_; ++i) {
            // The inputs are independent and of equal power, so a row's sum of squares is its
            // microphone's power gain; dividing by the root removes the 1.0001 left by the ridge.
            double norm = 0.0;
            for (int j = 0; j <= i; ++j)
                norm += l[i][j] * l[i][j];
            for (int j = 0; j <= i; ++j)
                chol_[static_cast<size_t>((b * kMaxMics + i) * kMaxMics + j)] = static_cast<float>(l[i][j] / std::sqrt(norm));
        }
    }
    // Buffers exist for all four microphones even when the array has fewer; next() does not touch
    // the surplus ones, whose output stays zero.
    for (int m = 0; m < kMaxMics; ++m) {
        in_[static_cast<size_t>(m)].assign(kFrame, 0.0f);
        ola_[static_cast<size_t>(m)].assign(kFrame, 0.0f);
        out_[static_cast<size_t>(m)].assign(kHop, 0.0f);
        spec_[static_cast<size_t>(m)] = fftwf_alloc_complex(kBins);
        if (kind == NoiseKind::Babble && m < mics_) {
            // Rendered once and looped: the voices cost more than the whole
            // room otherwise. Loops of different lengths, so that the mix
            // never repeats as a whole.
            auto &loop = babble_[static_cast<size_t>(m)];
            loop.assign(static_cast<size_t>(kBabbleLoop + m * kBabbleLoopStep), 0.0f);
            std::vector<float> voice(loop.size());
            for (int v = 0; v < kVoices; ++v) {
                make_speech(kVoiceRms, kBabbleStreams + stream_ * kMaxMics * kVoices +
                                           static_cast<uint64_t>(m * kVoices + v))
                    ->render(0, voice.data(), voice.size());
                for (size_t k = 0; k < loop.size(); ++k)
                    loop[k] += voice[k];
            }
        }
    }
    t_in_ = fftwf_alloc_real(kFrame);
    t_out_ = fftwf_alloc_real(kFrame);
    t_bins_ = fftwf_alloc_complex(kBins);
    // The plans are bound to these arrays, so data is copied in and out of them. FFTW's planner is
    // not thread-safe: construction and destruction must not overlap with other planning.
    fwd_ = fftwf_plan_dft_r2c_1d(kFrame, t_in_, t_bins_, FFTW_ESTIMATE);
    inv_ = fftwf_plan_dft_c2r_1d(kFrame, t_bins_, t_out_, FFTW_ESTIMATE);
}

DiffuseNoise::~DiffuseNoise()
{
    fftwf_destroy_plan(fwd_);
    fftwf_destroy_plan(inv_);
    fftwf_free(t_in_);
    fftwf_free(t_out_);
    fftwf_free(t_bins_);
    for (auto *s : spec_)
        fftwf_free(s);
}

// Needs two passes, because microphone m mixes the spectra of signals 0 to m, which must all
// belong to the same hop.
void DiffuseNoise::next()
{
    // The independent signals' next hop, and each one's spectrum.
    for (int m = 0; m < mics_; ++m) {
        auto &in = in_[static_cast<size_t>(m)];
        std::memmove(in.data(), in.data() + kHop, (kFrame - kHop) * sizeof(float));
        float *fresh = in.data() + (kFrame - kHop);
        if (kind_ == NoiseKind::Fan) {
            for (int n = 0; n < kHop; ++n)
                fresh[n] = fast_gauss(stream_ + static_cast<uint64_t>(m), static_cast<uint64_t>(index_ + n));
        } else {
            const auto &loop = babble_[static_cast<size_t>(m)];
            // Each loop wraps at its own length, so index 480000 restarts signal 0 while signal 1
            // still has 17760 frames to go.
            for (int n = 0; n < kHop; ++n)
                fresh[n] = loop[static_cast<size_t>((index_ + n) % static_cast<int64_t>(loop.size()))];
        }
        for (int n = 0; n < kFrame; ++n)
            t_in_[n] = in[static_cast<size_t>(n)] * window_[static_cast<size_t>(n)];
        fftwf_execute(fwd_);
        // The inverse transform below reads from t_bins_ and may destroy its contents, so each
        // spectrum is kept separately.
        std::memcpy(spec_[static_cast<size_t>(m)], t_bins_, sizeof(fftwf_complex) * kBins);
    }
    index_ += kHop;
    // Mixed, shaped, back to time, overlapped and added.
    for (int m = 0; m < mics_; ++m) {
        for (int b = 0; b < kBins; ++b) {
            const float *l = &chol_[static_cast<size_t>((b * kMaxMics + m) * kMaxMics)];
            float re = 0.0f, im = 0.0f;
            // The matrix is lower triangular: microphone 0 gets its own signal alone, microphone 2
            // a mix of signals 0, 1 and 2.
            for (int j = 0; j <= m; ++j) {
                re += l[j] * spec_[static_cast<size_t>(j)][b][0];
                im += l[j] * spec_[static_cast<size_t>(j)][b][1];
            }
            const float s = shape_[static_cast<size_t>(b)] * scale_;
            t_bins_[b][0] = re * s;
            t_bins_[b][1] = im * s;
        }
        fftwf_execute(inv_);
        auto &ola = ola_[static_cast<size_t>(m)];
        for (int n = 0; n < kFrame; ++n)
            ola[static_cast<size_t>(n)] += t_out_[n] * window_[static_cast<size_t>(n)];
        // The first 128 samples have now received all four frames that overlap them and are final.
        // They lie 384 samples behind the newest input; the rest moves down and the freed end is
        // cleared for the next frame.
        std::copy(ola.begin(), ola.begin() + kHop, out_[static_cast<size_t>(m)].begin());
        std::memmove(ola.data(), ola.data() + kHop, (kFrame - kHop) * sizeof(float));
        std::fill(ola.end() - kHop, ola.end(), 0.0f);
    }
}

}  // namespace sim::audio::detail
