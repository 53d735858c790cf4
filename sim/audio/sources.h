// Signals of the simulated room: WAV files and generated signals, each a
// function of the board's 48 kHz sample index.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim::audio::detail {

constexpr unsigned kRoomRate = 48000;

class Source {
public:
    virtual ~Source() = default;
    // Samples [i0, i0 + n) of the signal, in 16-bit sample units. Successive
    // calls usually continue where the last one ended; a jump is allowed.
    virtual void render(int64_t i0, float *out, size_t n) = 0;
};

// A source from its description (see sim_audio.h); throws
// std::invalid_argument for a malformed one and std::runtime_error for a
// file that cannot be used.
std::unique_ptr<Source> make_source(const std::string &desc);
// Speech as "speech:RMS", from a stream of its own choosing: the same
// stream, the same speech (make_source gives every source a new one).
std::unique_ptr<Source> make_speech(double rms, uint64_t stream);

// Source kinds that another part of the board model provides (the scenario's
// talkers, gated by its timeline): make_source hands a description
// "KIND:..." to the factory registered for KIND. A later registration of the
// same KIND replaces it; an empty factory removes it.
using SourceFactory = std::function<std::unique_ptr<Source>(const std::string &desc)>;
void add_source_kind(const std::string &kind, SourceFactory factory);

// A whole WAV file as float samples (full scale 1.0), channels interleaved.
// Refuses (std::runtime_error) a rate other than `rate`.
struct WavData {
    unsigned channels = 0;
    std::vector<float> samples;
    size_t frames() const { return channels ? samples.size() / channels : 0; }
};
WavData read_wav(const std::string &path, unsigned rate);

// A deterministic standard normal deviate for (stream, index).
float gauss(uint64_t stream, uint64_t index);
// The same, nearly normal (a sum of four uniforms) and cheap, for noise
// rendered at the sample rate.
float fast_gauss(uint64_t stream, uint64_t index);

}  // namespace sim::audio::detail
