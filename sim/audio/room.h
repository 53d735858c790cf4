// The room around the microphone array: renders the eight capture channels of
// hw:3,0 block by block from the talkers, the loudspeaker's emission, line-in,
// auxiliary and noise. Not thread-safe: the model calls it under its lock.
#pragma once

#include <fftw3.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/audio/sim_audio.h"
#include "sim/audio/sources.h"

namespace sim::audio::detail {

constexpr int kCaptureChannels = 8;
constexpr int kMics = 4;
// The room renders in blocks of this many frames; the capture path's latency
// equals it, so that a block is complete by the time its last frame is due.
constexpr int kRoomBlock = 128;

class Room {
public:
    Room();
    ~Room();
    Room(const Room &) = delete;
    Room &operator=(const Room &) = delete;

    void set_geometry(const Geometry &g);
    const Geometry &geometry() const { return geometry_; }
    void add_talker(std::unique_ptr<Source> src, double angle_deg);
    void clear_talkers();
    void set_line_in(std::unique_ptr<Source> src) { line_in_ = std::move(src); }
    void set_aux(std::unique_ptr<Source> src) { aux_ = std::move(src); }
    void set_channel(int ch, std::unique_ptr<Source> src) { override_[static_cast<size_t>(ch)] = std::move(src); }
    void set_noise(double dbfs);
    // A recording on the microphones: `w` has one channel (every microphone)
    // or one per microphone of the geometry; its frame k reaches the
    // microphones at board sample k, so it is in the frame captured at
    // k + kRoomBlock (the capture latency, as for the speaker's loopback).
    // Once, or looped. Throws std::invalid_argument for a channel count that
    // fits neither.
    void add_mic_in(const WavData &w, double gain_db, bool loop);
    // Impulse responses per microphone (48 kHz taps, full scale 1.0); empty
    // for no echo.
    void set_rir(std::vector<std::vector<float>> per_mic);
    void set_synthetic_rir();
    void reset();

    // The delay in samples from the array centre to microphone m for a
    // talker at angle_deg, as the room applies it (tests check against it).
    double mic_delay(int mic, double angle_deg) const;

    // Renders capture frames [index, index + kRoomBlock) (index a multiple of
    // kRoomBlock) into out (interleaved, 8 channels). speaker holds the
    // loudspeaker's stereo emission for board samples
    // [index - kRoomBlock, index), interleaved; successive calls are
    // successive blocks of the echo path.
    void render_block(int64_t index, const int16_t *speaker, int16_t *out);
    // Forgets the echo path's history (before a jump in time), and feeds it
    // with emission that is not rendered, so that the reverberation tail of
    // what came before is there.
    void restart_echo();
    void prime_echo(const int16_t *speaker);
    // Frames of emission the echo path remembers.
    int64_t echo_reach() const { return static_cast<int64_t>(parts_) * kRoomBlock; }

private:
    struct Talker {
        std::unique_ptr<Source> src;
        double angle = 90.0;
        std::array<std::vector<float>, kMics> taps;  // fractional-delay filters
        std::array<int, kMics> shift{};               // their integer delays
        std::vector<float> hist;                       // source samples, see render
        int64_t next = INT64_MIN;
    };
    struct MicIn {
        std::vector<float> samples;  // sample units, interleaved
        unsigned channels = 1;
        int64_t frames = 0;
        bool loop = false;
    };
    void add_mic_ins(int64_t index);
    void design(Talker &t) const;
    void echo_block(const int16_t *speaker, bool keep_output);

    Geometry geometry_;
    std::vector<Talker> talkers_;
    std::vector<MicIn> mic_ins_;
    std::unique_ptr<Source> line_in_, aux_;
    std::array<std::unique_ptr<Source>, kCaptureChannels> override_;
    float noise_rms_ = 0.0f;

    // Echo: uniformly partitioned overlap-save convolution. Spectra are kept
    // as separate real and imaginary rows, kBins each, so that the products
    // vectorise.
    int parts_ = 0;
    std::vector<float> rir_re_, rir_im_;  // [(mic * parts_ + p) * kBins]
    std::vector<float> fdl_re_, fdl_im_;  // spectra of past input blocks
    int fdl_head_ = 0;
    int silent_blocks_ = 0;  // input blocks of silence in a row
    bool synthetic_ = false; // the built-in room's responses are in use
    std::vector<float> prev_in_;             // the previous input block
    float *fft_in_ = nullptr;
    fftwf_complex *bins_ = nullptr, *acc_ = nullptr;
    float *fft_out_ = nullptr;
    fftwf_plan fwd_ = nullptr, inv_ = nullptr;
    std::array<std::vector<float>, kMics> echo_;
    // A block's microphone signals and a source's samples, kept from one
    // block to the next: rendering allocates nothing.
    std::array<std::vector<float>, kMics> mics_;
    std::vector<float> scratch_;
};

}  // namespace sim::audio::detail
