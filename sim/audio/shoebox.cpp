/*
 * Computes how sound travels between two points in a rectangular room, and converts between wall
 * absorption and reverberation time. An absorption becomes the reflection coefficient in RoomBox,
 * from which image_response sums the mirror images of the source: early ones through add_tap and
 * its windowed sinc, later ones by linear interpolation, with a high-pass over the finished sum.
 * schroeder_rt60 goes the other way and measures the decay time from a response, so a requested
 * time can be checked against the result. The functions share no state.
 */
#include "sim/audio/shoebox.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "sim/audio/sources.h"

namespace sim::audio::detail {

namespace {

constexpr double kPi = 3.14159265358979323846;
// A larger value deepens the interpolator's stop band but widens its transition below half the
// sample rate.
constexpr double kKaiserBeta = 8.5;
constexpr double kSabine = 0.161;  // s/m, 24 ln 10 / 343
constexpr double kHighPassHz = 60.0;

double volume(const double s[3]) { return s[0] * s[1] * s[2]; }
double surface(const double s[3]) { return 2.0 * (s[0] * s[1] + s[0] * s[2] + s[1] * s[2]); }

std::string fmt(double v)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

}  // namespace

std::vector<float> fractional_taps(double frac)
{
    std::vector<double> h(kFracTaps);
    double sum = 0.0;
    for (int k = 0; k < kFracTaps; ++k) {
        // Distance of tap k from the sinc's centre at kFracHalf + frac. With frac 0 tap 47 is the
        // centre and the others fall on the sinc's zeros; with 0.5, taps 47 and 48 are equal.
        double u = k - kFracHalf - frac;
        double sinc = u == 0.0 ? 1.0 : std::sin(kPi * u) / (kPi * u);
        double w = 0.0;
        double r = u / (kFracTaps / 2.0);
        // Outside the window the weight stays 0, as for k = 95 with frac 0, where r is exactly 1;
        // the test also keeps the square root's argument positive.
        if (std::fabs(r) < 1.0)
            w = std::cyl_bessel_i(0.0, kKaiserBeta * std::sqrt(1.0 - r * r)) / std::cyl_bessel_i(0.0, kKaiserBeta);
        h[static_cast<size_t>(k)] = sinc * w;
        sum += sinc * w;
    }
    std::vector<float> out(kFracTaps);
    for (int k = 0; k < kFracTaps; ++k)
        out[static_cast<size_t>(k)] = static_cast<float>(h[static_cast<size_t>(k)] / sum);
    return out;
}

void add_tap(std::vector<float> &rir, double delay, double gain)
{
    // A delay of 100.25 splits into 100 and 0.25, and its taps land on 53 to 148. Those beyond
    // either end of the response are dropped, so a delay under 47 loses the start of its sinc.
    int whole = static_cast<int>(std::floor(delay));
    std::vector<float> taps = fractional_taps(delay - whole);
    for (int k = 0; k < kFracTaps; ++k) {
        int at = whole - kFracHalf + k;
        if (at >= 0 && at < static_cast<int>(rir.size()))
            rir[static_cast<size_t>(at)] += static_cast<float>(gain) * taps[static_cast<size_t>(k)];
    }
}

double absorption_for_rt60(const double size[3], double rt60)
{
    // This is Sabine's absorption. For 6 x 5 x 3 m, V is 90 and S is 126, so 0.4 s gives 14.49 /
    // 50.4 = 0.2875, and Eyring's absorption is about 0.25. The same room is refused at 0.115 s
    // and below.
    const double ratio = kSabine * volume(size) / (surface(size) * rt60);
    if (ratio >= 1.0)
        throw std::invalid_argument("a " + fmt(size[0]) + " x " + fmt(size[1]) + " x " + fmt(size[2]) +
                                    " m room cannot have an RT60 of " + fmt(rt60) +
                                    " s: its walls would have to absorb more than all the sound (Sabine: " +
                                    fmt(ratio) + ")");
    return 1.0 - std::exp(-ratio);
}

double rt60_for_absorption(const double size[3], double absorption)
{
    return kSabine * volume(size) / (-surface(size) * std::log(1.0 - std::min(absorption, 0.999999)));
}

bool inside(const RoomBox &room, const Point &p, double margin)
{
    const double v[3] = {p.x, p.y, p.z};
    for (int k = 0; k < 3; ++k)
        if (!(v[k] >= margin && v[k] <= room.size[k] - margin))
            return false;
    return true;
}

std::vector<float> image_response(const RoomBox &room, const Point &src, const Point &mic, double c,
                                  size_t taps, double gain_1m)
{
    std::vector<float> h(taps, 0.0f);
    const double fs = kRoomRate;
    const double reach = static_cast<double>(taps) / fs * c;
    const double s[3] = {src.x, src.y, src.z}, r[3] = {mic.x, mic.y, mic.z};
    int n_max[3];
    // Images repeat every two room lengths along an axis; the extra one covers the offsets of
    // source and microphone within the room.
    for (int k = 0; k < 3; ++k)
        n_max[k] = static_cast<int>(std::ceil(reach / (2.0 * room.size[k]))) + 1;
    // One axis contributes at most 2 * n_max + 1 reflections, so three need indices up to twice
    // the sum plus 3, which this size covers.
    std::vector<double> beta_pow(static_cast<size_t>(2 * (n_max[0] + n_max[1] + n_max[2]) + 8), 1.0);
    for (size_t k = 1; k < beta_pow.size(); ++k)
        beta_pow[k] = beta_pow[k - 1] * room.beta;
    // Per axis, every image coordinate's offset from the microphone and its
    // number of reflections.
    struct Axis {
        double d2;
        int order;
    };
    std::vector<Axis> axes[3];
    for (int k = 0; k < 3; ++k)
        for (int q = 0; q <= 1; ++q)
            for (int n = -n_max[k]; n <= n_max[k]; ++n) {
                // q = 1 mirrors the source and n shifts it by two room lengths. With s = 2, r = 3
                // and a length of 6, the direct offset is -1; q = 1 gives -5 for n = 0 (the wall
                // at 0) and 7 for n = 1 (the far wall), each counted as one reflection.
                double d = (1 - 2 * q) * s[k] + 2.0 * n * room.size[k] - r[k];
                if (std::fabs(d) <= reach)
                    axes[k].push_back({d * d, std::abs(n - q) + std::abs(n)});
            }
    const double reach2 = reach * reach;
    // Delays stay below this so that the write to at + 1 remains inside the response; taps must be
    // at least 2, as the subtraction is unsigned.
    const auto last = static_cast<double>(taps - 2);
    for (const Axis &ax : axes[0])
        for (const Axis &ay : axes[1]) {
            const double dxy = ax.d2 + ay.d2;
            if (dxy > reach2)
                continue;
            for (const Axis &az : axes[2]) {
                const double d2 = dxy + az.d2;
                if (d2 > reach2)
                    continue;
                // The 1 cm floor avoids dividing by zero when source and microphone coincide, and
                // caps the gain at 100 times gain_1m.
                const double d = std::max(std::sqrt(d2), 0.01);
                const double delay = d / c * fs;
                if (delay >= last)
                    continue;
                const int order = ax.order + ay.order + az.order;
                const double g = gain_1m / d * beta_pow[static_cast<size_t>(order)];
                if (order <= 2) {
                    add_tap(h, delay, g);
                } else {
                    // A delay of 812.25 puts three quarters of g on tap 812 and one quarter on
                    // 813.
                    const auto at = static_cast<size_t>(delay);
                    const double frac = delay - static_cast<double>(at);
                    h[at] += static_cast<float>(g * (1.0 - frac));
                    h[at + 1] += static_cast<float>(g * frac);
                }
            }
        }
    // A second-order Butterworth high-pass (bilinear transform).
    const double w = std::tan(kPi * kHighPassHz / fs);
    const double k1 = std::sqrt(2.0) * w, k2 = w * w, a0 = 1.0 + k1 + k2;
    const double b0 = 1.0 / a0, b1 = -2.0 / a0, b2 = 1.0 / a0;
    const double a1 = 2.0 * (k2 - 1.0) / a0, a2 = (1.0 - k1 + k2) / a0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (auto &v : h) {
        double x = v;
        double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        v = static_cast<float>(y);
    }
    return h;
}

double schroeder_rt60(const std::vector<float> &h, double rate)
{
    // From just after the direct sound, which would otherwise make the
    // decay of a near source look fast.
    size_t peak = 0;
    for (size_t k = 0; k < h.size(); ++k)
        if (std::fabs(h[k]) > std::fabs(h[peak]))
            peak = k;
    const size_t from = std::min(h.size(), peak + static_cast<size_t>(0.0025 * rate));
    // e[k] is the energy from sample k to the end, summed backwards; the extra element is the zero
    // the last sample adds to. It never rises with k, so the fit below can stop at the first value
    // under -25 dB.
    std::vector<double> e(h.size() + 1, 0.0);
    for (size_t k = h.size(); k-- > from;)
        e[k] = e[k + 1] + static_cast<double>(h[k]) * h[k];
    if (from >= h.size() || e[from] <= 0.0)
        return 0.0;
    // Least squares over the decay from -5 to -25 dB.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    long n = 0;
    for (size_t k = from; k < h.size(); ++k) {
        const double db = 10.0 * std::log10(e[k] / e[from] + 1e-300);
        if (db > -5.0)
            continue;
        if (db < -25.0)
            break;
        const double t = static_cast<double>(k) / rate;
        sx += t;
        sy += db;
        sxx += t * t;
        sxy += t * db;
        ++n;
    }
    if (n < 2)
        return 0.0;
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    // The slope is in dB per second: -150 gives 0.4 s. A result of 0 means that no decay could be
    // measured.
    return slope < 0 ? -60.0 / slope : 0.0;
}

}  // namespace sim::audio::detail
