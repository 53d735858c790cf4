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
};

enum class NoiseType { Fan, Babble, White };

struct Scene {
    std::string name;
    double seconds = 6.0;
    std::vector<Talk> talkers;
    double far_dbfs = -INFINITY;  // what the loudspeaker plays, active speech level
    uint32_t far_seed = 1000;
    double far_start_s = 0.0, far_stop_s = 1e9;
    double far_tone_hz = 0.0;  // a pure tone from the loudspeaker instead of speech
    // The simulated board's shoebox room (image sources: the loudspeaker
    // inside the device and every talker with its own responses to each
    // microphone). 0: no room, plane-wave talkers and the board's built-in
    // echo path.
    double rt60 = 0.3;
    double size_m[3] = {6.0, 5.0, 3.0};
    double path_change_s = -1.0;              // the device is moved here (needs a room)
    double speaker_clip_dbfs = INFINITY;      // soft clipping of what the loudspeaker radiates
    NoiseType noise = NoiseType::Fan;         // diffuse fan or babble, or white per microphone
    double noise_dbfs = -INFINITY;            // its RMS on every microphone
    double self_noise_dbfs = -INFINITY;       // the microphones' own noise, independent (white)
    bool echo_path = true;                    // false: nothing of the loudspeaker reaches the microphones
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
// out against a reference output of the same library for part of the scene
// alone (same delays): the gain of that part in out (dB), and what else is
// in out, as dB below the reference's power.
struct Projection {
    double gain_db;
    double rest_db;
};
Projection project(const Processed &out, const Processed &ref, double t0, double t1);

// The sum of two renderings (`sign` -1: the difference), as the room would
// render both at once: the first's components, the second's noise.
Signals mix(const Signals &a, const Signals &b, int sign);
// Speech and noise through the library apart, by phase inversion: `plus`
// and `minus` are its outputs for speech + noise and speech - noise, so half
// their sum is the speech as processed and half their difference the noise,
// each through the gains the noisy input set (what differs between the two
// runs' gains counts as noise). The SNR gain over microphone 0's, and the
// processed speech's level against `clean`, the output of the speech alone.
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

}  // namespace kt800test
