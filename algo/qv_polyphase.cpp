#include "algo/qv_polyphase.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>

#include "algo/qv_dsp.h"

namespace qv {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The exchange's grid: this many points for each extremal frequency, and
// the ripples equal to this share when it stops.
constexpr int kGridDensity = 16;
constexpr int kMaxIterations = 100;
constexpr double kRippleTolerance = 1e-4;

// The cepstrum's transform: this many times the filter's length (a power of
// two), and the floor its log magnitude is taken from (the stop band's zeros
// have none), far below anything the filter lets through.
constexpr int kCepstrumOversampling = 16;
constexpr double kCepstrumFloor = 1e-8;

// The converters' sums run on four vectors of four floats (SSE2 here, NEON on
// the board), each an accumulator of its own so that the multiply-adds of a
// row do not wait on each other: rows are whole multiples of kRow floats.
typedef float Lanes __attribute__((vector_size(16)));
constexpr int kRow = 16;

using Complex = std::complex<double>;

// 1 / prod over j != i of 2 (x_i - x_j): the barycentric weights of m nodes
// (the factor 2 keeps the product near 1 for nodes spread over [-1, 1]).
double barycentric_weight(const double *x, int m, int i)
{
    double p = 1.0;
    for (int j = 0; j < m; ++j)
        if (j != i)
            p *= 2.0 * (x[i] - x[j]);
    return 1.0 / p;
}

// The exchange's state: the grid (x = cos of the frequency), what is wanted
// there and how much its error weighs, and the interpolation through the
// current extremal nodes.
struct Exchange {
    int nGrid = 0, nPass = 0;
    Buffer<double> x, want, weight, err;
    int r = 0;                     // cosines of the response
    Buffer<int> ext, cand;         // r + 1 extremal grid points; candidates
    Buffer<double> xe, value, bw;  // nodes, the response there, weights

    // The response between the first r nodes (a polynomial in x of degree
    // r - 1, through value[] there).
    double response(double xg) const
    {
        double num = 0.0, den = 0.0;
        for (int i = 0; i < r; ++i) {
            const double d = xg - xe[i];
            if (std::fabs(d) < 1e-15)
                return value[i];
            const double t = bw[i] / d;
            num += t * value[i];
            den += t;
        }
        return num / den;
    }

    // Interpolation through the current extremal set; the error on the grid.
    void solve()
    {
        const int m = r + 1;
        for (int i = 0; i < m; ++i)
            xe[i] = x[ext[i]];
        double num = 0.0, den = 0.0;
        for (int i = 0; i < m; ++i) {
            const double b = barycentric_weight(xe, m, i);
            num += b * want[ext[i]];
            den += (i % 2 ? -b : b) / weight[ext[i]];
        }
        const double delta = num / den;
        for (int i = 0; i < r; ++i) {
            value[i] = want[ext[i]] - (i % 2 ? -delta : delta) / weight[ext[i]];
            bw[i] = barycentric_weight(xe, r, i);
        }
        for (int g = 0; g < nGrid; ++g)
            err[g] = weight[g] * (want[g] - response(x[g]));
        m_fDelta = std::fabs(delta);
    }

    // The next extremal set: the local extrema of the error at least as
    // large as the current ripple, alternating in sign, the smaller end
    // dropped while there are too many. Returns false when there are too few
    // (the exchange cannot go on); *settled when the ripples are equal.
    bool exchange(bool *settled)
    {
        int n = 0;
        for (int g = 0; g < nGrid; ++g) {
            const bool first = g == 0 || g == nPass;
            const bool last = g == nPass - 1 || g == nGrid - 1;
            const double e = err[g];
            const bool peak = e > 0.0 && (first || e >= err[g - 1]) && (last || e > err[g + 1]);
            const bool dip = e < 0.0 && (first || e <= err[g - 1]) && (last || e < err[g + 1]);
            if ((peak || dip) && std::fabs(e) >= m_fDelta * (1.0 - 1e-6)) {
                if (n > 0 && (err[cand[n - 1]] > 0.0) == (e > 0.0)) {
                    if (std::fabs(e) > std::fabs(err[cand[n - 1]]))
                        cand[n - 1] = g;
                } else {
                    cand[n++] = g;
                }
            }
        }
        const int m = r + 1;
        int first = 0;
        while (n - first > m) {
            if (std::fabs(err[cand[first]]) < std::fabs(err[cand[n - 1]]))
                ++first;
            else
                --n;
        }
        if (n - first < m)
            return false;
        double lo = HUGE_VAL, hi = 0.0;
        for (int i = 0; i < m; ++i) {
            ext[i] = cand[first + i];
            lo = std::min(lo, std::fabs(err[ext[i]]));
            hi = std::max(hi, std::fabs(err[ext[i]]));
        }
        *settled = hi - lo <= kRippleTolerance * hi;
        return true;
    }

private:
    double m_fDelta = 0.0;
};

// In place, n a power of two; tw: exp(-2 pi i k / n) for k < n / 2.
void fft(Complex *a, int n, const Complex *tw, bool inverse)
{
    for (int i = 1, j = 0; i < n; ++i) {
        int bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (int len = 2; len <= n; len <<= 1) {
        const int half = len / 2, step = n / len;
        for (int i = 0; i < n; i += len)
            for (int k = 0; k < half; ++k) {
                const Complex w = inverse ? std::conj(tw[k * step]) : tw[k * step];
                const Complex u = a[i + k], v = a[i + k + half] * w;
                a[i + k] = u + v;
                a[i + k + half] = u - v;
            }
    }
    if (inverse)
        for (int i = 0; i < n; ++i)
            a[i] /= n;
}

inline Lanes load(const float *p)
{
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Lane by lane, the sum over a row of len floats of c times w.
inline Lanes row_dot(const float *__restrict c, const float *__restrict w, int len)
{
    Lanes a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (int j = 0; j < len; j += kRow) {
        a0 += load(c + j) * load(w + j);
        a1 += load(c + j + 4) * load(w + j + 4);
        a2 += load(c + j + 8) * load(w + j + 8);
        a3 += load(c + j + 12) * load(w + j + 12);
    }
    return (a0 + a1) + (a2 + a3);
}

// Four channels a frame, one vector: the sum over `taps` frames (a multiple
// of eight) of each frame times its tap, the taps four to a vector and each
// multiplied as a lane of it. Both rows are whole vectors in the buffers.
inline Lanes frames_dot(const float *__restrict c, const float *__restrict w, int taps)
{
    const Lanes *tv = reinterpret_cast<const Lanes *>(c);
    const Lanes *wv = reinterpret_cast<const Lanes *>(w);
    Lanes a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (int i = 0; i < taps / 4; i += 2, wv += 8) {
        const Lanes t = tv[i], u = tv[i + 1];
        a0 += wv[0] * t[0];
        a1 += wv[1] * t[1];
        a2 += wv[2] * t[2];
        a3 += wv[3] * t[3];
        a0 += wv[4] * u[0];
        a1 += wv[5] * u[1];
        a2 += wv[6] * u[2];
        a3 += wv[7] * u[3];
    }
    return (a0 + a1) + (a2 + a3);
}

// kRow outputs in four vectors, tap by tap: out[q] is the sum over `rows`
// streams (stride floats apart) of each tap of the stream's row (len taps, a
// multiple of four, oldest first; the rows len apart) times x[q + i], each tap
// a lane of a vector of four.
inline void row_of_sums(const float *__restrict coefs, int len, int rows, const float *__restrict x, size_t stride,
                        float *__restrict out)
{
    Lanes a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (int r = 0; r < rows; ++r, coefs += len, x += stride) {
        const Lanes *cv = reinterpret_cast<const Lanes *>(coefs);
        const float *xi = x;
        for (int i = 0; i < len / 4; ++i, xi += 4) {
            const Lanes c = cv[i];
            for (int q = 0; q < 4; ++q) {
                a0 += load(xi + q) * c[q];
                a1 += load(xi + q + 4) * c[q];
                a2 += load(xi + q + 8) * c[q];
                a3 += load(xi + q + 12) * c[q];
            }
        }
    }
    std::memcpy(out, &a0, sizeof a0);
    std::memcpy(out + 4, &a1, sizeof a1);
    std::memcpy(out + 8, &a2, sizeof a2);
    std::memcpy(out + 12, &a3, sizeof a3);
}

typedef int32_t Ints __attribute__((vector_size(16)));
typedef int16_t Shorts __attribute__((vector_size(8)));

// Four at a time as to_sample rounds each: saturated, then to the nearest
// (ties to even, the default rounding mode) by adding and taking away 1.5 *
// 2^23, where a float's last place is 1 (exact for anything within 2^22).
inline void round_four(Lanes v, int16_t *out)
{
    const Lanes lo = {-32768.0f, -32768.0f, -32768.0f, -32768.0f};
    const Lanes hi = {32767.0f, 32767.0f, 32767.0f, 32767.0f};
    const Lanes shift = {12582912.0f, 12582912.0f, 12582912.0f, 12582912.0f};
    v = v < lo ? lo : v;
    v = v > hi ? hi : v;
    v = (v + shift) - shift;
    const Shorts s = __builtin_convertvector(__builtin_convertvector(v, Ints), Shorts);
    std::memcpy(out, &s, sizeof s);
}

}  // namespace

// ---------------------------------------------------------------- design

int design_lowpass(const LowpassTarget &want, double *h)
{
    const int n = want.taps;
    const double pass = want.pass, stop = want.stop;
    if (n < 3 || n % 2 == 0 || !(pass > 0.0 && pass < stop && stop < 0.5) || !(want.stop_weight > 0.0) ||
        !(want.core_weight > 0.0))
        return -1;
    Exchange ex;
    ex.r = (n - 1) / 2 + 1;
    const double df = 0.5 / (kGridDensity * ex.r);
    ex.nPass = std::max(2, static_cast<int>(std::lround(pass / df)) + 1);
    const int n_stop = std::max(2, static_cast<int>(std::lround((0.5 - stop) / df)) + 1);
    ex.nGrid = ex.nPass + n_stop;
    const auto grid = static_cast<size_t>(ex.nGrid);
    const auto nodes = static_cast<size_t>(ex.r + 1);
    if (!allocate_all(grid, ex.x, ex.want, ex.weight, ex.err) || !ex.cand.allocate(grid) ||
        !ex.ext.allocate(nodes) || !allocate_all(nodes, ex.xe, ex.value, ex.bw))
        return -1;
    for (int g = 0; g < ex.nGrid; ++g) {
        const bool in_pass = g < ex.nPass;
        const double f = in_pass ? pass * g / (ex.nPass - 1) : stop + (0.5 - stop) * (g - ex.nPass) / (n_stop - 1);
        ex.x[g] = std::cos(2.0 * kPi * f);
        ex.want[g] = in_pass ? 1.0 : 0.0;
        ex.weight[g] = !in_pass ? want.stop_weight : f < want.core ? want.core_weight : 1.0;
    }
    for (int i = 0; i <= ex.r; ++i)
        ex.ext[i] = static_cast<int>(static_cast<long>(i) * (ex.nGrid - 1) / ex.r);
    bool settled = false;
    for (int it = 0; it < kMaxIterations && !settled; ++it) {
        ex.solve();
        if (!ex.exchange(&settled))
            return -1;
    }
    if (!settled)
        return -1;
    // The response is a cosine polynomial of degree r - 1 < n / 2: n samples
    // of it around the circle give the taps exactly.
    const int half = ex.r - 1;
    double *samples = ex.err;  // the grid's errors are done with
    for (int m = 0; m <= half; ++m)
        samples[m] = ex.response(std::cos(2.0 * kPi * m / n));
    for (int k = 0; k < n; ++k) {
        double s = samples[0];
        for (int m = 1; m <= half; ++m)
            s += 2.0 * samples[m] * std::cos(2.0 * kPi * m * (k - half) / n);
        h[k] = s / n;
    }
    return 0;
}

int minimum_phase(const double *h, int n, double *out)
{
    int size = 1;
    while (size < kCepstrumOversampling * n)
        size <<= 1;
    Buffer<Complex> a, tw;
    if (!a.allocate(static_cast<size_t>(size)) || !tw.allocate(static_cast<size_t>(size / 2)))
        return -1;
    for (int k = 0; k < size / 2; ++k)
        tw[k] = std::polar(1.0, -2.0 * kPi * k / size);
    for (int k = 0; k < n; ++k)
        a[k] = h[k];
    fft(a, size, tw, false);
    for (int k = 0; k < size; ++k)
        a[k] = std::log(std::max(std::abs(a[k]), kCepstrumFloor));
    fft(a, size, tw, true);
    // The real cepstrum folded onto its causal half is the cepstrum of the
    // minimum-phase filter with that magnitude.
    for (int k = 1; k < size / 2; ++k)
        a[k] = 2.0 * a[k].real();
    a[0] = a[0].real();
    a[size / 2] = a[size / 2].real();
    for (int k = size / 2 + 1; k < size; ++k)
        a[k] = 0.0;
    fft(a, size, tw, false);
    for (int k = 0; k < size; ++k)
        a[k] = std::exp(a[k]);
    fft(a, size, tw, true);
    for (int k = 0; k < n; ++k)
        out[k] = a[k].real();
    return 0;
}

double group_delay(const double *h, int n, double freq)
{
    Complex s = 0.0, t = 0.0;
    for (int k = 0; k < n; ++k) {
        const Complex e = std::polar(h[k], -2.0 * kPi * freq * k);
        s += e;
        t += static_cast<double>(k) * e;
    }
    return (t / s).real();
}

int design_rate_filter(int factor, int taps_per_phase, double stop_weight, double *taps)
{
    if (factor < 1 || taps_per_phase < 2)
        return -1;
    const int total = taps_per_phase * factor;
    std::fill(taps, taps + total, 0.0);
    if (factor == 1) {
        taps[0] = 1.0;
        return 0;
    }
    // An odd length: the linear-phase design is symmetric about a tap.
    const int n = total - 1;
    Buffer<double> linear;
    if (!linear.allocate(static_cast<size_t>(n)) || design_lowpass(rate_target(factor, n, stop_weight), linear) != 0)
        return -1;
    return minimum_phase(linear, n, taps);
}

LowpassTarget rate_target(int factor, int taps, double stop_weight)
{
    LowpassTarget s;
    s.taps = taps;
    s.pass = kRatePassShare / factor;
    s.stop = kRateStopShare / factor;
    s.stop_weight = stop_weight;
    s.core = kRateCoreShare / factor;
    s.core_weight = kRateCoreWeight;
    return s;
}

void round_to_samples(const float *in, int n, int16_t *out)
{
    int i = 0;
    for (; i + 4 <= n; i += 4)
        round_four(load(in + i), out + i);
    for (; i < n; ++i)
        out[i] = to_sample(in[i]);
}

// ------------------------------------------------------------- Decimator

int Decimator::init(int channels, int factor, int in_frames, const double *taps, int n_taps, int delay)
{
    if ((channels != 1 && channels != 2 && channels != 4) || factor < 1 || in_frames % factor != 0 || n_taps < 1 ||
        delay < 0)
        return -1;
    m_nChannels = channels;
    m_nFactor = factor;
    m_nInFrames = in_frames;
    const int outputs = in_frames / factor;
    const auto c = static_cast<size_t>(channels);
    // One channel is summed a row of outputs at a time, phase by phase: the
    // taps that meet every factor-th input frame against those frames in a
    // stream of their own, each tap once. Four channels are a vector a frame
    // and take each tap once; two take it repeated for each channel, so that
    // a row of the sums spans whole frames.
    m_bPhases = channels == 1 && factor > 1 && outputs % kRow == 0;
    if (m_bPhases) {
        m_nPhaseTaps = ((n_taps + factor - 1) / factor + 3) / 4 * 4;
        m_nTaps = m_nPhaseTaps * factor;
        m_nStride = (outputs + m_nPhaseTaps + 3) / 4 * 4;
        if (!m_coefs.allocate(static_cast<size_t>(m_nTaps)) ||
            !m_phases.allocate(static_cast<size_t>(factor) * m_nStride))
            return -1;
        for (int r = 0; r < factor; ++r)
            for (int j = 0; j < m_nPhaseTaps; ++j) {
                const int k = m_nTaps - 1 - (factor * j + r);
                m_coefs[static_cast<size_t>(r) * m_nPhaseTaps + j] = k < n_taps ? static_cast<float>(taps[k]) : 0.0f;
            }
    } else {
        const int per_row = channels == 4 ? 8 : kRow / channels;
        m_nTaps = factor == 1 ? 1 : (n_taps + per_row - 1) / per_row * per_row;
        const int repeat = channels == 4 ? 1 : channels;
        if (!m_coefs.allocate(static_cast<size_t>(m_nTaps) * repeat))
            return -1;
        for (int i = 0; i < m_nTaps; ++i) {
            const int k = m_nTaps - 1 - i;
            for (int r = 0; r < repeat; ++r)
                m_coefs[static_cast<size_t>(i) * repeat + r] = k < n_taps ? static_cast<float>(taps[k]) : 0.0f;
        }
    }
    // The delay is more of the past held: every window reaches back that
    // much further, and the block's newest frames wait for the next block.
    m_nPast = m_nTaps - 1 + delay;
    if (!m_hist.allocate(static_cast<size_t>(m_nPast + in_frames) * c) ||
        !m_out.allocate(static_cast<size_t>(outputs) * c))
        return -1;
    m_nLatency = factor == 1 ? delay
                             : std::max(0, static_cast<int>(std::lround(
                                               (group_delay(taps, n_taps, 0.0) - (factor - 1) + delay) / factor)));
    return 0;
}

void Decimator::process(int16_t *out)
{
    process(m_out.data());
    round_to_samples(m_out, m_nInFrames / m_nFactor * m_nChannels, out);
}

void Decimator::process(float *out)
{
    const int channels = m_nChannels;
    // Output n sees input frames factor * n + factor - 1 back to the filter's
    // length before: that window, oldest first, starts where m_hist holds
    // frame factor * n + factor - 1 - m_nPast of the block.
    const int outputs = m_nInFrames / m_nFactor;
    if (m_nFactor == 1) {
        std::memcpy(out, m_hist, sizeof(float) * static_cast<size_t>(m_nInFrames) * channels);
    } else if (m_bPhases) {
        // Phase r's stream: frames factor - 1 + r, then every factor-th, of
        // the window of output 0; output n meets it from its n-th frame on.
        const int len = outputs + m_nPhaseTaps - 1;
        for (int r = 0; r < m_nFactor; ++r) {
            float *s = m_phases + static_cast<size_t>(r) * m_nStride;
            const float *h = m_hist + (m_nFactor - 1) + r;
            for (int m = 0; m < len; ++m)
                s[m] = h[static_cast<size_t>(m_nFactor) * m];
        }
        for (int n = 0; n < outputs; n += kRow)
            row_of_sums(m_coefs, m_nPhaseTaps, m_nFactor, m_phases + n, m_nStride, out + n);
    } else {
        const size_t step = static_cast<size_t>(m_nFactor) * channels;
        const float *w = m_hist + static_cast<size_t>(m_nFactor - 1) * channels;
        for (int n = 0; n < outputs; ++n, w += step) {
            if (channels == 4) {
                const Lanes s = frames_dot(m_coefs, w, m_nTaps);
                std::memcpy(out + 4 * n, &s, sizeof s);
            } else {
                const Lanes s = row_dot(m_coefs, w, m_nTaps * channels);
                if (channels == 1) {
                    out[n] = (s[0] + s[1]) + (s[2] + s[3]);
                } else {
                    out[2 * n] = s[0] + s[2];
                    out[2 * n + 1] = s[1] + s[3];
                }
            }
        }
    }
    std::memmove(m_hist, m_hist + static_cast<size_t>(m_nInFrames) * channels,
                 sizeof(float) * static_cast<size_t>(m_nPast) * channels);
}

// ---------------------------------------------------------- Interpolator

int Interpolator::init(int factor, int in_frames, const double *taps, int taps_per_phase)
{
    if (factor < 1 || taps_per_phase < 1 || (factor > 1 && in_frames % kRow != 0))
        return -1;
    m_nFactor = factor;
    m_nInFrames = in_frames;
    m_nPhaseTaps = factor == 1 ? 1 : (taps_per_phase + 3) / 4 * 4;
    if (!m_coefs.allocate(static_cast<size_t>(factor) * m_nPhaseTaps) ||
        !m_hist.allocate(static_cast<size_t>(m_nPhaseTaps - 1 + in_frames)) ||
        !m_phases.allocate(static_cast<size_t>(factor) * in_frames))
        return -1;
    // Output factor * n + p is the sum over j of taps[factor * j + p] times
    // input n - j (the zeros between the inputs meet the other taps), scaled
    // by the factor that those zeros took off.
    for (int p = 0; p < factor; ++p)
        for (int i = 0; i < m_nPhaseTaps; ++i) {
            const int j = m_nPhaseTaps - 1 - i;
            m_coefs[static_cast<size_t>(p) * m_nPhaseTaps + i] =
                j < taps_per_phase ? static_cast<float>(factor * taps[factor * j + p]) : 0.0f;
        }
    m_nLatency = static_cast<int>(std::lround(group_delay(taps, taps_per_phase * factor, 0.0) / factor));
    return 0;
}

void Interpolator::process(float *out)
{
    const float *in = input();
    if (m_nFactor == 1) {
        std::memcpy(out, in, sizeof(float) * static_cast<size_t>(m_nInFrames));
        return;
    }
    // Phase by phase, kRow outputs at a time.
    const int len = m_nPhaseTaps;
    for (int p = 0; p < m_nFactor; ++p) {
        const float *c = m_coefs + static_cast<size_t>(p) * len;
        float *y = m_phases + static_cast<size_t>(p) * m_nInFrames;
        for (int n = 0; n < m_nInFrames; n += kRow)
            row_of_sums(c, len, 1, m_hist + n, 0, y + n);
    }
    for (int n = 0; n < m_nInFrames; ++n)
        for (int p = 0; p < m_nFactor; ++p)
            out[n * m_nFactor + p] = m_phases[static_cast<size_t>(p) * m_nInFrames + n];
    std::memmove(m_hist, m_hist + m_nInFrames, sizeof(float) * static_cast<size_t>(m_nPhaseTaps - 1));
}

}  // namespace qv
