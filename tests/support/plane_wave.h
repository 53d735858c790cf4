// Far-field sound on the four-microphone line array, for tests and benchmarks
// of the algorithm library: each source is a sum of tones evaluated exactly at
// every microphone's arrival time, so fractional delays carry no filter error.
// Blocks come out in the library's input layout: 960 x 2 reference, 960 x 4
// microphones, 960 auxiliary samples.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

namespace kt800test {

constexpr int kBlock = 960;
constexpr int kRate = 48000;
constexpr int kMics = 4;
constexpr int kRefs = 2;
constexpr int kAreaSamples = kBlock * (kRefs + kMics + 1);  // 6720
constexpr int kAreaBytes = kAreaSamples * 2;                 // 13440

// The array: 40 mm spacing, microphone m at (m - 1.5) * 40 mm; c = 343 m/s.
// A wave from theta reaches microphone m at -x_m cos(theta) / c.
inline double arrival_s(int m, double theta_deg)
{
    const double x = (m - 1.5) * 0.040;
    return -x * std::cos(theta_deg * M_PI / 180.0) / 343.0;
}

// A talker talks in words: sound for kWordBlocks blocks, then silence for
// kGapBlocks, every source in step, with 5 ms ramps. The direction finder
// measures only new sound (onsets), as a talker's words bring it; a steady
// sound from power-on is a noise, however directional. The gaps fall on
// blocks 12 to 15 of every 16, counted from the field's start.
constexpr int kWordBlocks = 12;
constexpr int kGapBlocks = 4;

class PlaneWaves {
public:
    // A source from theta_deg: `tones` tones at random frequencies in
    // [f_lo, f_hi] with random phases, together `rms` sample units (while
    // it sounds). With more than one tone it talks in words (above); a
    // single tone is steady.
    void add_source(double theta_deg, double rms, uint32_t seed, int tones = 48,
                    double f_lo = 200.0, double f_hi = 7000.0)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> freq(f_lo, f_hi), phase(0.0, 2.0 * M_PI);
        const double amp = rms * std::sqrt(2.0 / tones);
        for (int i = 0; i < tones; ++i) {
            Tone t;
            t.amp = amp;
            const double w = 2.0 * M_PI * freq(rng) / kRate;
            const double ph = phase(rng);
            t.step = std::polar(1.0, w);
            for (int m = 0; m < kMics; ++m)
                t.z[m] = std::polar(1.0, ph - w * arrival_s(m, theta_deg) * kRate);
            t.words = tones > 1;
            tones_.push_back(t);
        }
    }

    // 1 while a talker's word sounds, 0 in the gaps, ramped.
    static double word_envelope(int64_t sample)
    {
        constexpr int64_t kPeriod = static_cast<int64_t>(kWordBlocks + kGapBlocks) * kBlock;
        constexpr int64_t kOn = static_cast<int64_t>(kWordBlocks) * kBlock;
        constexpr double kRamp = 240.0;
        const int64_t pos = sample % kPeriod;
        if (pos >= kOn)
            return 0.0;
        const double edge = std::fmin(static_cast<double>(pos), static_cast<double>(kOn - 1 - pos));
        return edge >= kRamp ? 1.0 : 0.5 - 0.5 * std::cos(M_PI * edge / kRamp);
    }

    // Uncorrelated noise on every microphone, rms sample units.
    void set_noise(double rms, uint32_t seed)
    {
        noise_rms_ = rms;
        noise_rng_.seed(seed);
    }

    // Next block of microphone signals into mics[n * 4 + m].
    void next_mics(double *mics)
    {
        std::normal_distribution<double> gauss(0.0, 1.0);
        for (int n = 0; n < kBlock; ++n) {
            const double word = word_envelope(sample_ + n);
            for (int m = 0; m < kMics; ++m) {
                double v = 0.0;
                for (Tone &t : tones_) {
                    v += (t.words ? word : 1.0) * t.amp * t.z[m].imag();
                    t.z[m] *= t.step;
                }
                mics[n * kMics + m] = v + (noise_rms_ > 0.0 ? noise_rms_ * gauss(noise_rng_) : 0.0);
            }
        }
        sample_ += kBlock;
    }

    // The loudspeaker plays noise of `rms` (both references the same); it
    // reaches microphone m a quarter as loud, m + 2 samples late.
    void set_far_end(double rms, uint32_t seed)
    {
        far_rms_ = rms;
        far_rng_.seed(seed);
    }
    // The far end on one reference channel only (0 or 1), the other silent;
    // the loudspeaker, mono, plays their mean. -1: both the same.
    void set_far_channel(int channel) { far_channel_ = channel; }

    // Next block in the library's layout. Without a far end the loudspeaker
    // plays nothing (the references are silent); the auxiliary area carries
    // a fixed pattern so that a test can see it is left alone.
    void next_area(int16_t *area)
    {
        std::vector<double> mics(kBlock * kMics);
        next_mics(mics.data());
        std::normal_distribution<double> gauss(0.0, 1.0);
        for (int n = 0; n < kBlock; ++n) {
            const double v = far_rms_ > 0.0 ? far_rms_ * gauss(far_rng_) : 0.0;
            far_hist_[(far_pos_ + n) % kFarHist] = far_channel_ < 0 ? v : 0.5 * v;
            area[2 * n] = far_channel_ == 1 ? 0 : to_sample(v);
            area[2 * n + 1] = far_channel_ == 0 ? 0 : to_sample(v);
            for (int m = 0; m < kMics; ++m)
                mics[n * kMics + m] += 0.25 * far_hist_[(far_pos_ + n - m - 2 + kFarHist) % kFarHist];
        }
        far_pos_ = (far_pos_ + kBlock) % kFarHist;
        for (int i = 0; i < kBlock * kMics; ++i)
            area[kBlock * kRefs + i] = to_sample(mics[i]);
        for (int i = 0; i < kBlock; ++i)
            area[kBlock * (kRefs + kMics) + i] = static_cast<int16_t>(-(i % 89));
    }

    static int16_t to_sample(double v)
    {
        return static_cast<int16_t>(std::lrint(std::fmax(-32768.0, std::fmin(32767.0, v))));
    }

private:
    struct Tone {
        double amp = 0.0;
        bool words = false;
        std::complex<double> step;
        std::complex<double> z[kMics];
    };
    static constexpr int kFarHist = 16;
    std::vector<Tone> tones_;
    int64_t sample_ = 0;
    double noise_rms_ = 0.0;
    std::mt19937 noise_rng_;
    double far_rms_ = 0.0;
    std::mt19937 far_rng_;
    double far_hist_[kFarHist] = {};
    int far_pos_ = 0;
    int far_channel_ = -1;
};

}  // namespace kt800test
