#include "algo/qv_kalman.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "algo/qv_dsp.h"

namespace qv {

namespace {

// How much of the filter's energy the echo path may move by per frame (the
// state's drift, 1 - A^2 of the model w' = A w + drift): small enough to let
// the filter settle deep, large enough that a moved device is followed again
// (larger values follow no faster here and settle less deep).
constexpr float kDrift = 2e-4f;
// The uncertainty a fresh filter starts from: an echo path of up to this
// gain squared in every bin of its first frame, falling in later frames as
// a lively room's reverberation does (60 dB in 0.2 s); a slower room's tail
// is learnt a little later.
constexpr float kInitialUncertainty = 4.0f;
constexpr float kPriorRt60 = 0.2f;
// The uncertainty never falls below this: a bin the echo path never shows
// (or, after hours without a far end, any bin) would otherwise decay
// towards the subnormal numbers, which cost many times an ordinary float
// where the caller's thread does not flush them. Against an echo path's gain
// it is nothing.
constexpr float kLeastUncertainty = 1e-20f;
// Smoothing of the observation-noise estimate per frame: short, so that the
// near end's first syllable already holds the filter back.
constexpr float kObsSmoothing = 0.5f;
// The head of the filter that is cut back to one frame in time after every
// update (seconds; the rest one partition a frame in turn).
constexpr float kCutAlways = 0.040f;
// Microphone power per sample (16-bit units squared) below which the
// divergence check does not look: silence says nothing.
constexpr double kDivergenceFloor = 100.0;
// The error's power and the microphones' are compared over about 5 frames,
// with a small margin.
constexpr double kDivergenceSmoothing = 0.8;
constexpr double kDivergenceRatio = 1.2;
// A filter that has added echo and still leaves more than kStuckShare of
// the microphones' power this many frames later (the references slipped
// against the microphones, and slipped back) starts afresh, as at init: a
// fresh filter learns faster than one that has to unlearn what no longer
// fits.
constexpr int kRestartFrames = 20;
// A filter that has once taken out most of the echo (to this share of the
// microphones' power) and then leaves more than kStuckShare of it is tried
// shifted by up to kMaxSlip frames either way, every kRealignEvery frames; a
// shift is taken when it leaves less than kRealignShare.
constexpr double kConvergedShare = 0.1;
constexpr double kStuckShare = 0.5;
constexpr int kRealignEvery = 5;
constexpr int kMaxSlip = 4;
constexpr double kRealignShare = 0.25;
// The filter models an echo once its error holds less than kFitShare of the
// microphones' power in more than kFitBins of the bins the far end reaches
// (within 30 dB of its strongest), over a couple of frames: a filter that
// follows a steady near-end tone with the far end's energy in the tone's
// bins fits a handful of bins, an echo path nearly all. Until then the
// microphones pass unchanged; after kNoPathSeconds of far end without such a
// fit no echo reaches the microphones.
constexpr float kFitShare = 0.5f;
constexpr float kFitBins = 0.3f;
constexpr float kFitSmoothing = 0.5f;
constexpr float kFarReach = 1e-3f;
constexpr double kNoPathSeconds = 0.15;
// Reference power per sample (16-bit units squared) that counts as far end:
// -70 dBFS.
constexpr double kFarPower = 100.0;

// The per-bin loops, on split rows of n bins: restrict-qualified so that
// the compiler runs them in vector registers without alias checks.

// y += x w
void multiply_add(int n, const float *__restrict xr, const float *__restrict xi, const float *__restrict wr,
                  const float *__restrict wi, float *__restrict yr, float *__restrict yi)
{
    for (int k = 0; k < n; ++k) {
        yr[k] += xr[k] * wr[k] - xi[k] * wi[k];
        yi[k] += xr[k] * wi[k] + xi[k] * wr[k];
    }
}

// w += mu conj(x) e; w2 += |w|^2
void step(int n, const float *__restrict mu, const float *__restrict xr, const float *__restrict xi,
          const float *__restrict er, const float *__restrict ei, float *__restrict wr, float *__restrict wi,
          float *__restrict w2)
{
    for (int k = 0; k < n; ++k) {
        wr[k] += mu[k] * (xr[k] * er[k] + xi[k] * ei[k]);
        wi[k] += mu[k] * (xr[k] * ei[k] - xi[k] * er[k]);
        w2[k] += wr[k] * wr[k] + wi[k] * wi[k];
    }
}

void split(int n, const float *__restrict c, float *__restrict re, float *__restrict im)
{
    for (int k = 0; k < n; ++k) {
        re[k] = c[2 * k];
        im[k] = c[2 * k + 1];
    }
}

void join(int n, const float *__restrict re, const float *__restrict im, float *__restrict c)
{
    for (int k = 0; k < n; ++k) {
        c[2 * k] = re[k];
        c[2 * k + 1] = im[k];
    }
}

// p += a |x|^2 (a = 1: the power)
void add_power(int n, float a, const float *__restrict xr, const float *__restrict xi, float *__restrict p)
{
    for (int k = 0; k < n; ++k)
        p[k] += a * (xr[k] * xr[k] + xi[k] * xi[k]);
}

}  // namespace

int KalmanAec::init(int rate, int frame, int filter_len, int mics, int refs)
{
    release();
    m_nFrame = frame;
    m_nFft = 2 * frame;
    m_nBins = frame + 1;
    // Rows start 32-byte aligned, as FFTW's plans made on fftwf_malloc's
    // memory expect of every row they are run on.
    m_nStride = (m_nBins + 7) & ~7;
    m_nMics = mics;
    m_nRefs = refs;
    m_nParts = (filter_len + frame - 1) / frame;
    m_nTaps = m_nParts * refs;
    m_nHead = 0;
    m_nFirstCut = std::clamp((static_cast<int>(kCutAlways * static_cast<float>(rate)) + frame - 1) / frame, 1,
                             m_nParts);
    const auto stride = static_cast<size_t>(m_nStride);
    const auto taps = static_cast<size_t>(m_nTaps);
    const size_t cplx = 2 * stride;
    if (!m_time.allocate(static_cast<size_t>(m_nFft)) || !allocate_all(cplx, m_scratch, m_row) ||
        !m_refHist.allocate(static_cast<size_t>(refs) * m_nFft) || !m_x.allocate(taps * cplx) ||
        !allocate_all(taps * stride, m_x2, m_cov) || !m_w.allocate(static_cast<size_t>(mics) * taps * cplx) ||
        !allocate_all(static_cast<size_t>(mics) * cplx, m_echo, m_err) ||
        !allocate_all(stride, m_obs, m_xpx, m_gain, m_mu, m_w2, m_misPower, m_errPower, m_outPower, m_echoPower)) {
        release();
        return -1;
    }
    // Interleaved transforms (FFTW's split ones run without its vector
    // code, several times slower), split after and before.
    auto *buf = reinterpret_cast<fftwf_complex *>(m_scratch.data());
    m_plans[0] = fftwf_plan_dft_r2c_1d(m_nFft, m_time, buf, FFTW_ESTIMATE);
    m_plans[1] = fftwf_plan_dft_c2r_1d(m_nFft, buf, m_time, FFTW_ESTIMATE);
    if (!m_plans[0] || !m_plans[1]) {
        release();
        return -1;
    }
    m_nRate = rate;
    reset();
    return 0;
}

void KalmanAec::reset()
{
    for (Buffer<float> *b : {&m_time, &m_scratch, &m_refHist, &m_x, &m_x2, &m_cov, &m_echo, &m_err, &m_xpx, &m_gain, &m_mu,
                             &m_w2, &m_misPower, &m_errPower, &m_outPower, &m_echoPower, &m_row})
        b->clear();
    m_nHead = 0;
    m_nNextCut = m_nFirstCut - 1;
    m_fMicPower = m_fErrPower = 0.0;
    m_bModelled = m_bNoPath = m_bEverModelled = false;
    m_nUnmodelledFar = 0;
    m_fFit = 0.0f;
    restart();
    // All of the row, so that the bins beyond m_nBins take no step either.
    m_obs.fill(static_cast<float>(m_nFrame));
}

void KalmanAec::restart()
{
    const auto stride = static_cast<size_t>(m_nStride);
    std::fill(m_w.data(), m_w + static_cast<size_t>(m_nMics) * m_nTaps * 2 * stride, 0.0f);
    // An echo path's energy falls with its delay as the room reverberates:
    // the first frames' uncertainty is the largest.
    for (size_t t = 0; t < static_cast<size_t>(m_nTaps); ++t) {
        const int p = static_cast<int>(t) % m_nParts;
        const float db = 60.0f * static_cast<float>(p * m_nFrame) / (kPriorRt60 * static_cast<float>(m_nRate));
        const float u = kInitialUncertainty * std::pow(10.0f, -db / 10.0f);
        std::fill(m_cov + t * stride, m_cov + t * stride + m_nBins, u);
    }
    m_fErrPower = m_fMicPower;
    m_nDiverged = m_nStuck = 0;
    m_bConverged = false;
    // A filter that modelled the echo and lost it starts cold again; one
    // that never modelled any keeps counting the far end it heard.
    if (m_bModelled) {
        m_bModelled = m_bNoPath = false;
        m_nUnmodelledFar = 0;
        m_fFit = 0.0f;
    }
}

void KalmanAec::release()
{
    for (void *&plan : m_plans) {
        if (plan)
            fftwf_destroy_plan(static_cast<fftwf_plan>(plan));
        plan = nullptr;
    }
    for (Buffer<float> *b : {&m_time, &m_scratch, &m_refHist, &m_x, &m_x2, &m_w, &m_echo, &m_err, &m_cov, &m_obs,
                             &m_xpx, &m_gain, &m_mu, &m_w2, &m_misPower, &m_errPower, &m_outPower, &m_echoPower, &m_row})
        b->release();
}

int KalmanAec::slot(int t) const
{
    const int P = m_nParts, r = t / P, p = t % P;
    return r * P + (m_nHead - p + P) % P;
}

void KalmanAec::forward(const float *time, float *freq)
{
    fftwf_execute_dft_r2c(static_cast<fftwf_plan>(m_plans[0]), const_cast<float *>(time),
                          reinterpret_cast<fftwf_complex *>(m_scratch.data()));
    split(m_nBins, m_scratch, freq, freq + m_nStride);
}

void KalmanAec::inverse(const float *freq, float *time)
{
    join(m_nBins, freq, freq + m_nStride, m_scratch);
    fftwf_execute_dft_c2r(static_cast<fftwf_plan>(m_plans[1]), reinterpret_cast<fftwf_complex *>(m_scratch.data()),
                          time);
}

void KalmanAec::constrain(int tap)
{
    const int N = m_nFrame;
    const float inv_fft = 1.0f / static_cast<float>(m_nFft);
    for (int m = 0; m < m_nMics; ++m) {
        float *w = row(m_w, m * m_nTaps + tap);
        inverse(w, m_time);
        for (int n = 0; n < N; ++n)
            m_time[n] *= inv_fft;
        std::fill(m_time + N, m_time + m_nFft, 0.0f);
        forward(m_time, w);
    }
}

void KalmanAec::measure_echo(const int16_t *mics)
{
    const int N = m_nFrame, K = m_nBins, S = m_nStride;
    const float per_mic = 1.0f / static_cast<float>(m_nMics);
    std::fill(m_echoPower.data(), m_echoPower + K, 0.0f);
    std::fill(m_time.data(), m_time + N, 0.0f);
    for (int m = 0; m < m_nMics; ++m) {
        for (int n = 0; n < N; ++n)
            m_time[N + n] = mics[n * m_nMics + m];
        forward(m_time, m_row);
        const float *e = row(m_err, m);
        for (int k = 0; k < K; ++k) {
            const float re = m_row[k] - e[k], im = m_row[S + k] - e[S + k];
            m_echoPower[k] += per_mic * (re * re + im * im);
        }
    }
}

void KalmanAec::observe_fit(const int16_t *mics, double ref_power)
{
    const int N = m_nFrame, K = m_nBins, S = m_nStride;
    const float per_mic = 1.0f / static_cast<float>(m_nMics);
    std::fill(m_outPower.data(), m_outPower + K, 0.0f);
    std::fill(m_time.data(), m_time + N, 0.0f);
    for (int m = 0; m < m_nMics; ++m) {
        for (int n = 0; n < N; ++n)
            m_time[N + n] = mics[n * m_nMics + m];
        forward(m_time, m_row);
        add_power(K, per_mic, m_row, m_row + S, m_outPower);
    }
    // The bins the far end reaches: those of the newest partitions within
    // 30 dB of their strongest.
    float strongest = 0.0f;
    for (int r = 0; r < m_nRefs; ++r) {
        const float *x2 = m_x2 + static_cast<size_t>(r * m_nParts + m_nHead) * S;
        for (int k = 1; k + 1 < K; ++k)
            strongest = std::max(strongest, x2[k]);
    }
    int reached = 0, fitted = 0;
    const float floor = static_cast<float>(N);
    for (int k = 1; k + 1 < K; ++k) {
        float x2 = 0.0f;
        for (int r = 0; r < m_nRefs; ++r)
            x2 = std::max(x2, m_x2[static_cast<size_t>(r * m_nParts + m_nHead) * S + k]);
        if (x2 <= kFarReach * strongest || m_outPower[k] <= floor)
            continue;
        ++reached;
        fitted += m_errPower[k] < kFitShare * m_outPower[k];
    }
    const bool far = ref_power > kFarPower * N * m_nRefs;
    const float fit = reached > 0 ? static_cast<float>(fitted) / static_cast<float>(reached) : 0.0f;
    m_fFit = settle(kFitSmoothing * m_fFit + (1.0f - kFitSmoothing) * (far ? fit : 0.0f));
    if (m_fFit > kFitBins) {
        m_bModelled = m_bEverModelled = true;
        m_bNoPath = false;
    } else if (far && ++m_nUnmodelledFar >= static_cast<int>(kNoPathSeconds * m_nRate / N) && !m_bEverModelled) {
        // An echo the filter once modelled and now cannot (a microphone
        // block lost, the echo ahead of its reference) is still an echo.
        m_bNoPath = true;
    }
}

// A slipped block moves the echo by whole frames against the references:
// the filters shifted by as many partitions fit again. Tried for a slip of up
// to kMaxSlip frames either way; the best shift that leaves well under the
// microphones' power (which the near end, in double talk, never lets it) is
// taken for every filter, with its uncertainty.
bool KalmanAec::realign(const int16_t *mics)
{
    const int N = m_nFrame, K = m_nBins, P = m_nParts, T = m_nTaps, S = m_nStride;
    const float inv_fft = 1.0f / static_cast<float>(m_nFft);
    double mic_power = 0.0;
    for (int n = 0; n < N * m_nMics; ++n)
        mic_power += static_cast<double>(mics[n]) * mics[n];
    int best = 0;
    double best_power = kRealignShare * mic_power;
    for (int shift = -kMaxSlip; shift <= kMaxSlip; ++shift) {
        if (shift == 0)
            continue;
        double err = 0.0;
        for (int m = 0; m < m_nMics && err < best_power; ++m) {
            float *y = m_row;
            std::fill(y, y + 2 * S, 0.0f);
            for (int t = 0; t < T; ++t) {
                const int r = t / P, p = t % P, from = p - shift;
                if (from < 0 || from >= P)
                    continue;
                const float *x = row(m_x, slot(t));
                const float *w = row(m_w, m * T + r * P + from);
                multiply_add(K, x, x + S, w, w + S, y, y + S);
            }
            inverse(y, m_time);
            for (int n = 0; n < N; ++n) {
                const double e = mics[n * m_nMics + m] - m_time[N + n] * inv_fft;
                err += e * e;
            }
        }
        if (err < best_power) {
            best_power = err;
            best = shift;
        }
    }
    if (best == 0)
        return false;
    const auto cplx = static_cast<size_t>(2 * S);
    for (int m = 0; m < m_nMics; ++m)
        for (int r = 0; r < m_nRefs; ++r)
            shift_partitions(row(m_w, m * T + r * P), cplx, best);
    for (int r = 0; r < m_nRefs; ++r)
        shift_partitions(m_cov + static_cast<size_t>(r) * P * S, static_cast<size_t>(S), best);
    m_fErrPower = m_fMicPower * best_power / mic_power;
    return true;
}

void KalmanAec::shift_partitions(float *rows, size_t stride, int shift)
{
    const int P = m_nParts;
    const size_t bytes = sizeof(float) * stride;
    if (shift > 0) {
        for (int p = P - 1; p >= 0; --p) {
            if (p - shift >= 0)
                std::memcpy(rows + p * stride, rows + (p - shift) * stride, bytes);
            else
                std::memset(rows + p * stride, 0, bytes);
        }
    } else {
        for (int p = 0; p < P; ++p) {
            if (p - shift < P)
                std::memcpy(rows + p * stride, rows + (p - shift) * stride, bytes);
            else
                std::memset(rows + p * stride, 0, bytes);
        }
    }
}

void KalmanAec::run(const int16_t *mics, const int16_t *refs, int16_t *out)
{
    const int N = m_nFrame, K = m_nBins, P = m_nParts, T = m_nTaps, S = m_nStride;
    const float hop_share = static_cast<float>(N) / static_cast<float>(m_nFft);  // R / M
    const float inv_fft = 1.0f / static_cast<float>(m_nFft);

    // The references' newest partition: the last two frames, transformed,
    // and its power, which it keeps as it ages through the ring.
    m_nHead = (m_nHead + 1) % P;
    double ref_power = 0.0;
    for (int r = 0; r < m_nRefs; ++r) {
        float *h = m_refHist + static_cast<size_t>(r) * m_nFft;
        std::memmove(h, h + N, sizeof(float) * N);
        for (int n = 0; n < N; ++n) {
            h[N + n] = refs[n * m_nRefs + r];
            ref_power += static_cast<double>(h[N + n]) * h[N + n];
        }
        const int s = r * P + m_nHead;
        float *x = row(m_x, s);
        forward(h, x);
        float *x2 = m_x2 + static_cast<size_t>(s) * S;
        std::fill(x2, x2 + K, 0.0f);
        add_power(K, 1.0f, x, x + S, x2);
    }

    std::fill(m_errPower.data(), m_errPower + K, 0.0f);
    const float per_mic = 1.0f / static_cast<float>(m_nMics);
    double mic_power = 0.0, err_power = 0.0;
    for (int m = 0; m < m_nMics; ++m) {
        // The echo estimate: sum over taps of X W, its last frame in time.
        float *y = row(m_echo, m);
        std::fill(y, y + 2 * S, 0.0f);
        for (int t = 0; t < T; ++t) {
            const float *x = row(m_x, slot(t));
            const float *w = row(m_w, m * T + t);
            multiply_add(K, x, x + S, w, w + S, y, y + S);
        }
        inverse(y, m_time);
        for (int n = 0; n < N; ++n) {
            const float d = mics[n * m_nMics + m];
            const float e = d - m_time[N + n] * inv_fft;
            mic_power += static_cast<double>(d) * d;
            err_power += static_cast<double>(e) * e;
            m_time[N + n] = e;
            out[n * m_nMics + m] = m_bModelled ? to_sample(e) : mics[n * m_nMics + m];
        }
        std::fill(m_time.data(), m_time + N, 0.0f);
        float *e = row(m_err, m);
        forward(m_time, e);
        add_power(K, per_mic, e, e + S, m_errPower);
    }
    if (m_bEchoMeasured)
        measure_echo(mics);
    if (!m_bModelled)
        observe_fit(mics, ref_power);

    // A filter that adds more than it takes away (over the last few frames,
    // where the near end's chance likeness to the echo averages out) no
    // longer fits the echo path (the device moved, the references slipped
    // against the microphones): this frame passes the microphones as they
    // are, and the filter is as uncertain again as it is large, so that it
    // learns the new path at once instead of taking the new echo for the
    // near end.
    m_fMicPower = settle(kDivergenceSmoothing * m_fMicPower + (1.0 - kDivergenceSmoothing) * mic_power);
    m_fErrPower = settle(kDivergenceSmoothing * m_fErrPower + (1.0 - kDivergenceSmoothing) * err_power);
    const bool diverged = m_fErrPower > kDivergenceRatio * m_fMicPower && m_fMicPower > kDivergenceFloor * N * m_nMics;
    // Counted from the first frame the filter added echo until it takes
    // out half again.
    if (diverged || (m_nDiverged > 0 && m_fErrPower > kStuckShare * m_fMicPower))
        ++m_nDiverged;
    else
        m_nDiverged = 0;
    if (diverged) {
        for (int n = 0; n < N * m_nMics; ++n)
            out[n] = mics[n];
    }
    if (m_fErrPower < kConvergedShare * m_fMicPower)
        m_bConverged = true;
    const bool stuck = !diverged && m_bConverged && m_fErrPower > kStuckShare * m_fMicPower &&
                       m_fMicPower > kDivergenceFloor * N * m_nMics;
    m_nStuck = stuck ? m_nStuck + 1 : 0;
    if (m_nStuck > 0 && m_nStuck % kRealignEvery == 0)
        realign(mics);
    if (m_nDiverged > kRestartFrames) {
        restart();
    } else if (diverged) {
        for (int t = 0; t < T; ++t) {
            std::fill(m_w2.data(), m_w2 + K, 0.0f);
            for (int m = 0; m < m_nMics; ++m) {
                const float *w = row(m_w, m * T + t);
                add_power(K, per_mic, w, w + S, m_w2);
            }
            float *cov = m_cov + static_cast<size_t>(t) * S;
            for (int k = 0; k < K; ++k)
                cov[k] = std::max(cov[k], m_w2[k]);
        }
    }
    std::fill(m_xpx.data(), m_xpx + K, 0.0f);
    for (int t = 0; t < T; ++t) {
        const float *x2 = m_x2 + static_cast<size_t>(slot(t)) * S;
        const float *cov = m_cov + static_cast<size_t>(t) * S;
        for (int k = 0; k < K; ++k)
            m_xpx[k] += cov[k] * x2[k];
    }

    // The observation noise: what the error holds beyond what the filter's
    // own uncertainty explains (near end, noise, the echo beyond the filter).
    const float floor = static_cast<float>(N);
    for (int k = 0; k < K; ++k) {
        m_misPower[k] = hop_share * m_xpx[k];
        const float obs = std::max(m_errPower[k] - m_misPower[k], floor);
        m_obs[k] = kObsSmoothing * m_obs[k] + (1.0f - kObsSmoothing) * obs;
        m_gain[k] = 1.0f / (m_xpx[k] + m_obs[k] / hop_share);
    }
    // No echo path: nothing of the far end for a suppressor to take.
    if (m_bNoPath) {
        std::fill(m_misPower.data(), m_misPower + K, 0.0f);
        std::fill(m_echoPower.data(), m_echoPower + K, 0.0f);
    }

    // Kalman gain per tap and bin, the filters' update and the uncertainty's.
    for (int t = 0; t < T; ++t) {
        const int s = slot(t);
        const float *x = row(m_x, s);
        const float *x2 = m_x2 + static_cast<size_t>(s) * S;
        float *cov = m_cov + static_cast<size_t>(t) * S;
        for (int k = 0; k < K; ++k) {
            m_mu[k] = cov[k] * m_gain[k];
            m_w2[k] = 0.0f;
        }
        for (int m = 0; m < m_nMics; ++m) {
            float *w = row(m_w, m * T + t);
            const float *e = row(m_err, m);
            step(K, m_mu, x, x + S, e, e + S, w, w + S, m_w2);
        }
        for (int k = 0; k < K; ++k)
            cov[k] = std::max((1.0f - kDrift) * (1.0f - hop_share * m_mu[k] * x2[k]) * cov[k] + kDrift * m_w2[k] * per_mic,
                              kLeastUncertainty);
    }

    // Filters are cut back to one frame in time, so that the circular
    // convolution stays a linear one: the partitions of the direct sound and
    // the early reflections, where the filter moves most, every frame; of
    // the later ones one per reference in turn (the wrap-around the others
    // gather meanwhile is small beside their echo). Cutting only one
    // partition a frame in turn converges markedly slower, and settles
    // less deep.
    for (int p = 0; p < m_nFirstCut; ++p)
        for (int r = 0; r < m_nRefs; ++r)
            constrain(r * P + p);
    if (m_nFirstCut < P) {
        m_nNextCut = m_nNextCut + 1 < P ? m_nNextCut + 1 : m_nFirstCut;
        for (int r = 0; r < m_nRefs; ++r)
            constrain(r * P + m_nNextCut);
    }
}

}  // namespace qv
