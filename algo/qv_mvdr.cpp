#include "algo/qv_mvdr.h"

#include <algorithm>
#include <cmath>

#include "algo/qv_dsp.h"
#include "algo/qv_geometry.h"

namespace qv {

namespace {

constexpr int kFrameMs = 20;
// The directions the loading of each bin is checked at, and the range it is
// sought in.
constexpr double kCheckStepDeg = 10.0;
constexpr double kLeastLoading = 1e-6, kMostLoading = 1e3;
// Learning what the noise is made of: the weight of a frame of noise in the
// recursive means (about half a second), the frames of noise a bin must
// have heard before its loading follows, how often it does (every 100 ms)
// and how far it must have moved (20 %); where the pairs' coherence squared
// sums to less than this the field is as good as uncorrelated anyway.
constexpr float kLearnWeight = 0.02f;
constexpr float kLeastNoiseFrames = 20.0f;
constexpr int kRelearnFrames = 10;
constexpr double kLoadingStep = 0.18;
constexpr float kLeastPairCoherence = 0.05f;

double sinc(double x)
{
    return std::fabs(x) < 1e-9 ? 1.0 : std::sin(x) / x;
}

// a (n x n, symmetric positive definite) inverted into inv by Gauss-Jordan
// elimination; false when it is singular.
bool invert(const double *a, double *inv, int n)
{
    double work[kMaxMics * 2 * kMaxMics];
    const int w = 2 * n;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < w; ++j)
            work[i * w + j] = j < n ? a[i * n + j] : (j - n == i ? 1.0 : 0.0);
    for (int c = 0; c < n; ++c) {
        int pivot = c;
        for (int r = c + 1; r < n; ++r)
            if (std::fabs(work[r * w + c]) > std::fabs(work[pivot * w + c]))
                pivot = r;
        if (std::fabs(work[pivot * w + c]) < 1e-300)
            return false;
        if (pivot != c)
            for (int j = 0; j < w; ++j)
                std::swap(work[c * w + j], work[pivot * w + j]);
        const double d = work[c * w + c];
        for (int j = 0; j < w; ++j)
            work[c * w + j] /= d;
        for (int r = 0; r < n; ++r) {
            if (r == c)
                continue;
            const double f = work[r * w + c];
            if (f != 0.0)
                for (int j = 0; j < w; ++j)
                    work[r * w + j] -= f * work[c * w + j];
        }
    }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            inv[i * n + j] = work[i * w + n + j];
    return true;
}

// The distortionless weights towards d (re, im) for the inverse given:
// w = inv d / (d^H inv d).
void weights(const double *inv, const double *dre, const double *dim, int n, double *wre, double *wim)
{
    double norm = 0.0;
    for (int i = 0; i < n; ++i) {
        double gr = 0.0, gi = 0.0;
        for (int j = 0; j < n; ++j) {
            gr += inv[i * n + j] * dre[j];
            gi += inv[i * n + j] * dim[j];
        }
        wre[i] = gr;
        wim[i] = gi;
        norm += dre[i] * gr + dim[i] * gi;
    }
    for (int i = 0; i < n; ++i) {
        wre[i] /= norm;
        wim[i] /= norm;
    }
}

// w^H m w for a real symmetric m.
double quadratic(const double *m, const double *wre, const double *wim, int n)
{
    double q = 0.0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            q += m[i * n + j] * (wre[i] * wre[j] + wim[i] * wim[j]);
    return q;
}

}  // namespace

void DiffuseBeam::steering_vector(int k, double theta_deg, double *re, double *im) const
{
    const double w = 2.0 * kPi * k / m_nFrame;  // radians per sample
    for (int m = 0; m < m_nMics; ++m) {
        const double phase = -w * arrival_samples(m_cfg, m, theta_deg);
        re[m] = std::cos(phase);
        im[m] = std::sin(phase);
    }
}

int DiffuseBeam::init(const Config &cfg, int frame, double min_wng_db)
{
    m_cfg = cfg;
    m_nFrame = frame;
    m_nBins = frame / 2 + 1;
    m_nMics = cfg.nMics;
    const int n = m_nMics;
    const auto bins = static_cast<size_t>(m_nBins);
    if (!allocate_all(bins * n * n, m_inverse, m_coherence) || !allocate_all(bins * n, m_wRe, m_wIm) ||
        !allocate_all(bins * n, m_steerRe, m_steerIm) || !allocate_all(bins, m_loading, m_minLoading) ||
        !allocate_all(bins, m_auto, m_cross, m_pairs, m_weight) || !m_pairGamma.allocate(bins * kMaxPairs))
        return -1;
    const double min_wng = std::pow(10.0, min_wng_db / 10.0);
    double dre[kMaxMics], dim[kMaxMics], wre[kMaxMics], wim[kMaxMics];
    for (int k = 0; k < m_nBins; ++k) {
        double *gamma = m_coherence + static_cast<size_t>(k) * n * n;
        const double f = static_cast<double>(k) * cfg.nRate / frame;
        double pairs = 0.0;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                const double d = std::fabs(mic_position_m(cfg, i) - mic_position_m(cfg, j));
                gamma[i * n + j] = sinc(2.0 * kPi * f * d / cfg.fSoundSpeed);
            }
        for (int i = 0, p = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j, ++p) {
                m_pairGamma[static_cast<size_t>(k) * kMaxPairs + p] = static_cast<float>(gamma[i * n + j]);
                pairs += gamma[i * n + j] * gamma[i * n + j];
            }
        m_pairs[k] = static_cast<float>(pairs);
        // The least loading whose weights keep the white noise gain at every
        // direction: bisected on its logarithm. With much loading the weights
        // are the delay-and-sum beam's.
        auto worst_wng = [&](double mu) {
            if (!load(k, mu))
                return 0.0;
            const double *inv = m_inverse + static_cast<size_t>(k) * n * n;
            double worst = 1e300;
            for (double theta = 0.0; theta <= 180.0; theta += kCheckStepDeg) {
                steering_vector(k, theta, dre, dim);
                weights(inv, dre, dim, n, wre, wim);
                double ww = 0.0;
                for (int i = 0; i < n; ++i)
                    ww += wre[i] * wre[i] + wim[i] * wim[i];
                worst = std::min(worst, 1.0 / ww);
            }
            return worst;
        };
        double lo = std::log(kLeastLoading), hi = std::log(kMostLoading);
        if (worst_wng(std::exp(lo)) >= min_wng) {
            hi = lo;
        } else {
            for (int it = 0; it < 30; ++it) {
                const double mid = 0.5 * (lo + hi);
                (worst_wng(std::exp(mid)) >= min_wng ? hi : lo) = mid;
            }
        }
        m_minLoading[k] = std::exp(hi);
    }
    reset(cfg.fInitialDeg);
    return 0;
}

void DiffuseBeam::reset(double theta_deg)
{
    for (int k = 0; k < m_nBins; ++k)
        load(k, m_minLoading[k]);
    for (Buffer<float> *b : {&m_auto, &m_cross, &m_weight})
        b->clear();
    m_nSub = 0;
    steer(theta_deg);
}

bool DiffuseBeam::load(int k, double mu)
{
    const int n = m_nMics;
    const double *gamma = m_coherence + static_cast<size_t>(k) * n * n;
    double loaded[kMaxMics * kMaxMics];
    for (int i = 0; i < n * n; ++i)
        loaded[i] = gamma[i] + (i % (n + 1) == 0 ? mu : 0.0);
    if (!invert(loaded, m_inverse + static_cast<size_t>(k) * n * n, n))
        return false;
    m_loading[k] = mu;
    return true;
}

void DiffuseBeam::learn(const fftwf_complex *const *x, const float *weight)
{
    const int n = m_nMics;
    for (int k = 0; k < m_nBins; ++k) {
        // High up the pairs are hardly coherent: the two parts cannot be told
        // apart there, and the loading hardly matters.
        const float w = weight[k];
        if (w <= 0.0f || m_pairs[k] < kLeastPairCoherence)
            continue;
        const float *gamma = m_pairGamma + static_cast<size_t>(k) * kMaxPairs;
        float a = 0.0f, c = 0.0f;
        for (int i = 0, p = 0; i < n; ++i) {
            a += x[i][k][0] * x[i][k][0] + x[i][k][1] * x[i][k][1];
            for (int j = i + 1; j < n; ++j, ++p)
                c += gamma[p] * (x[i][k][0] * x[j][k][0] + x[i][k][1] * x[j][k][1]);
        }
        // A mean over the first frames of noise, then a recursive one over
        // about half a second of it.
        m_weight[k] += w;
        const float step = w * std::max(kLearnWeight, 1.0f / m_weight[k]);
        m_auto[k] += step * (a / static_cast<float>(n) - m_auto[k]);
        m_cross[k] += step * (c - m_cross[k]);
    }
    if (++m_nSub < kRelearnFrames)
        return;
    m_nSub = 0;
    for (int k = 0; k < m_nBins; ++k) {
        // Too little noise heard yet: the loading stays.
        if (m_weight[k] < kLeastNoiseFrames || m_pairs[k] < kLeastPairCoherence)
            continue;
        const double diffuse = m_cross[k] / m_pairs[k];
        const double white = m_auto[k] - diffuse;
        double mu = diffuse > 0.0 ? std::max(white, 0.0) / diffuse : kMostLoading;
        mu = std::clamp(mu, m_minLoading[k], kMostLoading);
        if (std::fabs(std::log(mu / m_loading[k])) > kLoadingStep && load(k, mu))
            update_weights(k);
    }
}

void DiffuseBeam::steer(double theta_deg)
{
    m_fSteerDeg = theta_deg;
    // The steering vectors of every bin, advanced bin by bin from one
    // rotation per microphone.
    const int n = m_nMics;
    for (int m = 0; m < n; ++m) {
        const double step = -2.0 * kPi / m_nFrame * arrival_samples(m_cfg, m, theta_deg);
        const double cs = std::cos(step), sn = std::sin(step);
        double re = 1.0, im = 0.0;
        double *dre = m_steerRe + static_cast<size_t>(m) * m_nBins, *dim = m_steerIm + static_cast<size_t>(m) * m_nBins;
        for (int k = 0; k < m_nBins; ++k) {
            dre[k] = re;
            dim[k] = im;
            const double r = re * cs - im * sn;
            im = re * sn + im * cs;
            re = r;
        }
    }
    for (int k = 0; k < m_nBins; ++k)
        update_weights(k);
}

void DiffuseBeam::update_weights(int k)
{
    const int n = m_nMics;
    double dre[kMaxMics] = {}, dim[kMaxMics] = {}, wre[kMaxMics], wim[kMaxMics];
    for (int m = 0; m < n; ++m) {
        dre[m] = m_steerRe[static_cast<size_t>(m) * m_nBins + k];
        dim[m] = m_steerIm[static_cast<size_t>(m) * m_nBins + k];
    }
    weights(m_inverse + static_cast<size_t>(k) * n * n, dre, dim, n, wre, wim);
    for (int m = 0; m < n; ++m) {
        const size_t at = static_cast<size_t>(m) * m_nBins + k;
        m_wRe[at] = static_cast<float>(wre[m]);
        m_wIm[at] = static_cast<float>(wim[m]);
    }
}

// y = w^H x, bin by bin, microphone after microphone (the loops along the
// bins vectorise).
void DiffuseBeam::apply(const fftwf_complex *const *x, fftwf_complex *y) const
{
    const int K = m_nBins;
    for (int k = 0; k < K; ++k)
        y[k][0] = y[k][1] = 0.0f;
    for (int m = 0; m < m_nMics; ++m) {
        const float *wr = m_wRe + static_cast<size_t>(m) * K, *wi = m_wIm + static_cast<size_t>(m) * K;
        const fftwf_complex *xm = x[m];
        for (int k = 0; k < K; ++k) {
            y[k][0] += wr[k] * xm[k][0] + wi[k] * xm[k][1];
            y[k][1] += wr[k] * xm[k][1] - wi[k] * xm[k][0];
        }
    }
}

double DiffuseBeam::plane_wave_gain(int k, double theta_deg) const
{
    double dre[kMaxMics], dim[kMaxMics];
    steering_vector(k, theta_deg, dre, dim);
    double yr = 0.0, yi = 0.0;
    for (int m = 0; m < m_nMics; ++m) {
        const double wr = m_wRe[static_cast<size_t>(m) * m_nBins + k], wi = m_wIm[static_cast<size_t>(m) * m_nBins + k];
        yr += wr * dre[m] + wi * dim[m];
        yi += wr * dim[m] - wi * dre[m];
    }
    return yr * yr + yi * yi;
}

double DiffuseBeam::diffuse_gain(int k) const
{
    double wre[kMaxMics], wim[kMaxMics];
    for (int m = 0; m < m_nMics; ++m) {
        wre[m] = m_wRe[static_cast<size_t>(m) * m_nBins + k];
        wim[m] = m_wIm[static_cast<size_t>(m) * m_nBins + k];
    }
    return quadratic(m_coherence + static_cast<size_t>(k) * m_nMics * m_nMics, wre, wim, m_nMics);
}

double DiffuseBeam::white_noise_gain(int k) const
{
    double ww = 0.0;
    for (int m = 0; m < m_nMics; ++m) {
        const double wr = m_wRe[static_cast<size_t>(m) * m_nBins + k], wi = m_wIm[static_cast<size_t>(m) * m_nBins + k];
        ww += wr * wr + wi * wi;
    }
    return ww;
}

// ---------------------------------------------------------------- SpatialNr

int SpatialNr::init(const Config &cfg)
{
    const Config c = cfg.at_proc_rate();
    const int frame = c.nRate * kFrameMs / 1000;
    m_nMics = c.nMics;
    m_nBlock = c.nBlock;
    m_nHop = frame / 2;
    m_fHysteresisDeg = c.fHysteresisDeg;
    m_fInitialDeg = c.fInitialDeg;
    m_bSuppress = c.emNr == NrEngine::Mmse;
    if (m_nBlock % m_nHop != 0)
        return -1;
    if (m_beam.init(c, frame, c.fMinWngDb) != 0 || m_nr.init(frame, c.nRate) != 0 || m_out.init(frame) != 0 ||
        !m_hop.allocate(static_cast<size_t>(m_nHop)) || !m_noiseWeight.allocate(static_cast<size_t>(frame / 2 + 1)))
        return -1;
    for (int m = 0; m < m_nMics; ++m) {
        if (m_mic[m].init(frame) != 0)
            return -1;
        m_spectra[m] = m_mic[m].spectrum();
    }
    reset();
    return 0;
}

void SpatialNr::reset()
{
    for (int m = 0; m < m_nMics; ++m)
        m_mic[m].reset();
    m_out.reset();
    m_nr.reset();
    m_beam.reset(m_fInitialDeg);
}

int SpatialNr::process(Block &b)
{
    if (b.found.nCount > 0 && std::fabs(b.found.fAngle[0] - m_beam.steering()) >= m_fHysteresisDeg)
        m_beam.steer(b.found.fAngle[0]);
    const NrDepth depth = NrDepth::of(b.params);
    for (int h = 0; h + m_nHop <= m_nBlock; h += m_nHop) {
        double power = 0.0;
        for (int m = 0; m < m_nMics; ++m) {
            const float *x = b.mic[m] + h;
            m_mic[m].analyse(x);
            for (int n = 0; n < m_nHop; ++n)
                power += static_cast<double>(x[n]) * x[n];
        }
        fftwf_complex *y = m_out.spectrum();
        m_beam.apply(m_spectra, y);
        if (m_bSuppress) {
            m_nr.analyse(y, power / (m_nMics * m_nHop), depth);
            // What the beam learns of the noise: the bins the suppressor
            // takes for noise, the surer the more.
            const float *presence = m_nr.presence();
            for (int k = 0; k < m_beam.bins(); ++k)
                m_noiseWeight[k] = 1.0f - presence[k];
            m_beam.learn(m_spectra, m_noiseWeight);
            m_nr.apply(y);
        }
        m_out.synthesise(m_hop);
        for (int n = 0; n < m_nHop; ++n)
            b.voice[h + n] = to_sample(m_hop[n]);
    }
    return 0;
}

}  // namespace qv
