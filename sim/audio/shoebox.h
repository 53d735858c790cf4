// Impulse responses of a shoebox room by the image-source method (Allen and
// Berkley, 1979): every wall reflects with the same pressure coefficient
// beta; image sources of the source in the walls, up to the response's
// length, each arrive 1/distance in level and beta per reflection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::audio::detail {

struct Point {
    double x = 0, y = 0, z = 0;
};

struct RoomBox {
    double size[3] = {0, 0, 0};  // metres: width (x), depth (y), height (z)
    double beta = 0.0;           // wall reflection coefficient, sqrt(1 - absorption)
};

// The walls' absorption for a reverberation time of `rt60` s by Eyring's
// formula, T = 0.161 V / (-S ln(1 - a)); throws std::invalid_argument with
// one line when the room cannot have it: Sabine's formula, T = 0.161 V / (S a),
// would need an absorption above 1.
double absorption_for_rt60(const double size[3], double rt60);
// The reverberation time Eyring's formula gives for an absorption.
double rt60_for_absorption(const double size[3], double absorption);

// Whether p lies inside the room, at least `margin` m from every wall.
bool inside(const RoomBox &room, const Point &p, double margin);

// The response from `src` to `mic`, `taps` long, at 48 kHz and speed of
// sound c; the direct path has gain `gain_1m / distance`. The direct path and
// the first two orders of reflections have exact fractional delays; later
// images, part of the diffuse tail, are interpolated linearly. High-passed
// at 60 Hz, as the method itself wants (its images carry a DC component that
// no real room has).
std::vector<float> image_response(const RoomBox &room, const Point &src, const Point &mic, double c,
                                  size_t taps, double gain_1m);

// A fractional delay of `frac` (0 <= frac < 1) beyond tap kFracHalf: a
// Kaiser-windowed sinc, exact to 1e-5 samples and 0.001 dB up to 0.45 fs,
// unit gain at DC.
constexpr int kFracTaps = 96;
constexpr int kFracHalf = kFracTaps / 2 - 1;
std::vector<float> fractional_taps(double frac);

// Adds `gain` at a delay of `delay` samples (fractional, Kaiser-windowed
// sinc of 96 taps centred on the delay) to a response.
void add_tap(std::vector<float> &rir, double delay, double gain);

// The reverberation time of a response in seconds from its Schroeder
// integral from 2.5 ms after the direct sound (its largest tap) on, fitted
// from -5 to -25 dB (T20) and extrapolated to 60 dB.
double schroeder_rt60(const std::vector<float> &h, double rate);

}  // namespace sim::audio::detail
