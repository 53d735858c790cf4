// Scenes for measuring the algorithm library: a description of who talks
// where, what the loudspeaker plays, the echo path and the noise, rendered
// into the library's input blocks together with the true components at
// microphone 0 (near-end speech, echo, noise), each rendered alone (the room
// is linear). The room behind render() is the simulated board's; a different
// room only has to fill the same Signals.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/qvaudio.h"

namespace kt800test {

struct Talk {
    double angle_deg = 90.0;
    // Active speech level: in a room, of the source at 1 m in the open (the
    // direct path is 1/distance of it, the reverberation comes on top);
    // without one, at the microphones.
    double dbfs = -30.0;
    uint32_t seed = 1;
    double start_s = 0.0, stop_s = 1e9;
    double tone_hz = 0.0;     // a pure tone instead of speech
    double distance_m = 1.0;  // from the array centre, in a room (0.5 to 4 m)
    double height_m = 0.0;    // the mouth above the array, in a room: 0 seated, kStanding standing

    // Where a line array hears the talker (see sim::audio::detail::apparent_angle).
    double heard_at_deg() const;
};

// A talker standing beside the table: the mouth this far above the array.
constexpr double kStanding = 0.4;
// The loudspeaker at its default volume is mildly non-linear: soft clipping
// from full scale rounds off the peaks of far-end speech at -20 dBFS, and
// what it adds holds a linear canceller to about 29 dB (72 dB without it,
// RT60 0.3 s).
constexpr double kMildClipDbfs = 0.0;
// The microphones' own noise, independent on each.
constexpr double kSelfNoiseDbfs = -70.0;

struct Span {
    double t0, t1;  // seconds
};

enum class NoiseType { Fan, Babble, White };

struct Scene {
    std::string name;
    double seconds = 6.0;
    std::vector<Talk> talkers;
    double far_dbfs = -INFINITY;  // what the loudspeaker plays, active speech level
    uint32_t far_seed = 1000;
    double far_start_s = 0.0, far_stop_s = 1e9;
    // Passages of the far end instead of one from far_start_s to far_stop_s
    // (5 ms fades at each edge).
    std::vector<Span> far_passages;
    double far_tone_hz = 0.0;   // a tone of that level instead of far-end speech
    // The far end with its sign flipped (references and echo alike): the
    // difference of two outputs is then the echo as the library leaves it.
    bool far_inverted = false;
    // The simulated board's shoebox room (image sources: the loudspeaker
    // inside the device and every talker with its own responses to each
    // microphone). 0: no room, plane-wave talkers and the board's built-in
    // echo path.
    double rt60 = 0.3;
    double size_m[3] = {6.0, 5.0, 3.0};
    double path_change_s = -1.0;              // the device is moved here (needs a room)
    double speaker_clip_dbfs = kMildClipDbfs; // soft clipping of what the loudspeaker radiates; INFINITY: none
    bool echo_path = true;                    // false: the loudspeaker does not reach the microphones
    // Someone walks past the device, 3 m along it and this far in front,
    // from walker_start_s for walker_s seconds (walker_s 0: nobody).
    double walker_start_s = 0.0, walker_s = 0.0, walker_distance_m = 0.8;
    NoiseType noise = NoiseType::Fan;         // diffuse fan or babble, or white per microphone
    double noise_dbfs = -INFINITY;            // its RMS on every microphone
    double self_noise_dbfs = kSelfNoiseDbfs;  // white, independent per microphone; -INFINITY: none
};

constexpr int kSceneBlock = 960;

struct Signals {
    int blocks = 0;
    std::vector<int16_t> areas;  // blocks x the library's 6720-sample input
    // Microphone 0's components, blocks x 960 samples each.
    std::vector<float> near0, echo0, noise0;
};

Signals render(const Scene &scene);
// The noise level (dBFS) that puts the near end of `clean` (a rendering
// without noise) `snr_db` above the noise at microphone 0, over the scene.
double noise_for_snr(const Signals &clean, double snr_db);

// What the library made of the signals: its output and the direction
// report of every block.
struct Processed {
    std::vector<int16_t> voice;
    std::vector<std::array<double, 8>> reports;
};
// cfg: the configuration file; nullptr for the shipped one.
Processed process(const Signals &sig, const char *cfg, const AecParam &param);

// Figures from the truth, over [t0, t1) seconds.
double power(const std::vector<float> &x, double t0, double t1);
double power(const std::vector<int16_t> &x, double t0, double t1);
inline double db(double ratio) { return 10.0 * std::log10(ratio); }

// Echo return loss enhancement of a far-end single-talk run.
double erle_db(const Signals &sig, const Processed &out, double t0, double t1);
// Seconds until the echo reduction over 100 ms windows (those with far end)
// first reaches 90 % of its steady state (in dB, the mean of the last 30 %
// of the windows) for three windows running, counted from t_start; or, with
// level_db, until it reaches that.
double convergence_s(const Signals &sig, const Processed &out, double t_start, double t_end,
                     double level_db = NAN);
// Of a run of figures in dB (echo reduction per window), the first index at
// which three running reach level_db, or with level_db NAN 90 % of the
// steady state (the mean of the last 30 %); down.size() for none, or for
// fewer than 10 figures.
size_t first_settled(const std::vector<double> &down, double level_db);
// out against a reference output of the same library for part of the scene
// alone (same delays): the gain of that part in out (dB), and what else is
// in out, as dB below the reference's power.
struct Projection {
    double gain_db;
    double rest_db;
};
Projection project(const Processed &out, const Processed &ref, double t0, double t1);
Projection project(const std::vector<float> &x, const std::vector<int16_t> &ref, double t0, double t1);

// The sum of two renderings (`sign` -1: the difference), as the room would
// render both at once: the first's components, the second's noise.
Signals mix(const Signals &a, const Signals &b, int sign);
// Speech and noise through the library apart, by phase inversion: `plus`
// and `minus` are its outputs for speech + noise and speech - noise, so half
// their sum is the speech as processed and half their difference the noise,
// each through the gains the noisy input set (what differs between the two
// runs' gains counts as noise). The SNR gain over microphone 0's (both in
// the voice band, kVoiceLowHz to kVoiceHighHz), and the processed speech's
// level against `clean`, the output of the speech alone.
struct NoiseGain {
    double snr_gain_db;
    double speech_db;
};
NoiseGain phase_inversion(const Signals &speech, const Signals &noise, const Processed &plus,
                          const Processed &minus, const Processed &clean, double t0, double t1);

// Direction reports against the truth over blocks whose time is in [t0, t1).
struct DirectionStats {
    int blocks = 0;
    int named = 0;          // reports naming any source
    int within10 = 0;       // some slot within 10 degrees of the talker
    int elsewhere = 0;      // some slot more than 10 degrees from the talker
    double mae = 0.0;       // of the strongest source, over reports naming one
    double worst = 0.0;
};
DirectionStats directions(const Processed &out, double angle, double t0, double t1);
// Reports naming a source at all over [t0, t1), and how many of them lie
// within 15 degrees of `angle` (the loudspeaker).
int reports_near(const Processed &out, double angle, double t0, double t1, int *named);

// ---- the output as a listener hears it --------------------------------------
//
// Windows of 100 ms; an output window w covers output samples
// [w * kWindow + lag, (w + 1) * kWindow + lag), lag being the library's delay
// (output_delay), so that it lines up with window w of the components.
constexpr int kWindow = 4800;
// Octave bands, centres 250 Hz to 4 kHz, each from f / sqrt(2) to f sqrt(2).
constexpr int kOctaves = 5;
constexpr double kOctaveHz[kOctaves] = {250.0, 500.0, 1000.0, 2000.0, 4000.0};
using BandPower = std::array<double, kOctaves>;

std::vector<float> to_float(const std::vector<int16_t> &x);
// The mean power of each window.
std::vector<double> window_power(const std::vector<float> &x, int lag = 0);
// Windows whose samples are all exactly zero (digital silence).
std::vector<bool> silent_windows(const std::vector<int16_t> &x, int lag = 0);
// Each window's power in each octave band (Hann-windowed, in sample units
// squared per sample).
std::vector<BandPower> window_bands(const std::vector<float> &x, int lag = 0);
// The band a wide-band call carries, in which noise and speech are weighed.
constexpr double kVoiceLowHz = 100.0, kVoiceHighHz = 7500.0;
std::vector<double> window_voice_band(const std::vector<float> &x, int lag = 0);
// The mean power in that band over the windows of [t0, t1).
double voice_band_power(const std::vector<float> &x, double t0, double t1);
// x without what lies above `hz` (a zero-phase low-pass, 500 Hz wide).
std::vector<int16_t> band_limited(const std::vector<int16_t> &x, double hz);
// The windows lying wholly inside one of the spans.
std::vector<bool> windows_in(const std::vector<Span> &spans, size_t windows);

// The library's delay in samples: the lag (0 to 50 ms) at which its output
// best matches microphone 0's near-end speech over [t0, t1).
int output_delay(const Signals &sig, const Processed &out, double t0, double t1);

// Two runs of one scene, the far end's sign flipped in the second: half
// their difference is the echo as the library left it, half their sum the
// rest (near end, noise, comfort noise) as the listener hears it beside.
struct EchoSplit {
    std::vector<float> echo, rest;
};
EchoSplit split_echo(const Processed &plus, const Processed &minus);

// The log-spectral distance (dB) of x from ref over [t0, t1), their level
// difference apart (x scaled by ref's least-squares gain in it, which
// project() reports): 20 ms Hann frames, the RMS over 100 Hz to 7 kHz of the
// difference of their levels in dB (each floored 30 dB below the frame's
// mean level of ref), averaged over the frames in which ref is within 30 dB
// of its loudest frame (the talker talking).
double log_spectral_distance(const std::vector<float> &x, const std::vector<float> &ref, double t0, double t1);

// A steady tone at `hz` in x over [t0, t1): the strongest line at a
// multiple of 50 Hz from it up to 450 Hz either side (what the rates of 20
// and 10 ms frames make of a gain that moves with them), relative to the
// tone, and what lies beside that line (the median of lines of the same
// width 6 to 25 Hz from it: noise, echo), both dB.
struct Sidebands {
    double line_db, floor_db;
};
Sidebands sidebands(const std::vector<float> &x, double hz, double t0, double t1);

}  // namespace kt800test
