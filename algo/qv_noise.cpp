#include "algo/qv_noise.h"

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

// Smoothing per frame of the power the minimum is searched in, and of the
// probability that a bin held more than background; the estimate's memory
// while it did not (0.95 a frame: about 0.2 s at 10 ms frames).
constexpr float kSmoothWeight = 0.2f;
constexpr float kPresenceMemory = 0.2f;
constexpr float kNoiseMemory = 0.95f;
// The minimum is searched over windows of this length; it is the least of
// the last whole window and the current one (1 to 2 s).
constexpr double kWindowS = 1.0;
// Smoothed power this many times its minimum is more than background.
constexpr float kPresenceRatio = 5.0f;
// Echo the caller knows of at this share of the bin's power or more keeps
// the bin from being learnt.
constexpr float kEchoShare = 0.5f;
// The estimate never exceeds this many times the minimum: what it learnt
// from a start that was no background (a voice's first words) goes as soon
// as the minimum shows the background below it. Steady noise stands at
// about twice its minimum.
constexpr float kMinimumCap = 4.0f;
// Below this a bin has heard nothing (16-bit units squared at the
// transform's scale: far below the rounding noise of one LSB). Every
// estimate stays at or above it, so that a long silence never leaves a
// recursion creeping through subnormal numbers.
constexpr float kFloor = 1e-6f;

}  // namespace

int NoiseTracker::init(int bins, double frames_per_s)
{
    m_nBins = bins;
    m_nWindow = std::max(1, static_cast<int>(std::lround(kWindowS * frames_per_s)));
    if (!allocate_all(static_cast<size_t>(bins), m_smooth, m_min, m_search, m_presence, m_noise))
        return -1;
    reset();
    return 0;
}

void NoiseTracker::reset()
{
    for (Buffer<float> *b : {&m_smooth, &m_min, &m_search, &m_noise})
        b->fill(kFloor);
    m_presence.clear();
    m_nCount = 0;
    m_nHeard = 0;
}

void NoiseTracker::update(const float *power, const float *echo)
{
    const int K = m_nBins;
    // The first window from the first sound: no minimum to judge by yet
    // (the first frames after a start hold the filters' and transforms'
    // onsets), so the estimate is the plain mean of what was heard, echo
    // aside. A start in digital silence waits for the first sound.
    if (m_nHeard == 0) {
        double sum = 0.0;
        for (int k = 0; k < K; ++k)
            sum += power[k];
        if (sum <= kFloor * K)
            return;
    }
    if (m_nHeard < m_nWindow) {
        const float w = std::max(1.0f / static_cast<float>(++m_nHeard), 1.0f - kNoiseMemory);
        for (int k = 0; k < K; ++k) {
            const size_t i = static_cast<size_t>(k);
            const float f = smoothed(power, k);
            m_smooth[i] = m_nHeard == 1 ? f : std::max(m_smooth[i] + kSmoothWeight * (f - m_smooth[i]), kFloor);
            if (!(echo && echo[k] >= kEchoShare * m_smooth[i]))
                m_noise[i] = std::max(m_noise[i] + w * (power[k] - m_noise[i]), kFloor);
            // The minimum's search starts with the frames after.
            m_min[i] = m_search[i] = m_smooth[i];
        }
        return;
    }
    const bool renew = ++m_nCount >= m_nWindow;
    for (int k = 0; k < K; ++k) {
        const size_t i = static_cast<size_t>(k);
        float &s = m_smooth[i];
        s = std::max(s + kSmoothWeight * (smoothed(power, k) - s), kFloor);
        m_search[i] = std::min(m_search[i], s);
        m_min[i] = std::min(m_min[i], s);
        const bool echoed = echo && echo[k] >= kEchoShare * s;
        // More than background now: the smoothed power well above the
        // minimum, or this frame's (an onset, before the smoothing shows it).
        const bool more = std::max(s, smoothed(power, k)) > kPresenceRatio * m_min[i];
        float &p = m_presence[i];
        p = kPresenceMemory * p + (more ? 1.0f - kPresenceMemory : 0.0f);
        if (p < 1e-6f)
            p = 0.0f;
        float &n = m_noise[i];
        // Known echo and a frame that holds more than background are never
        // learnt; the frames around them, in proportion to how unlikely
        // something else is there.
        const float a = echoed || more ? 1.0f : kNoiseMemory + (1.0f - kNoiseMemory) * p;
        n = std::max(a * n + (1.0f - a) * power[k], kFloor);
        n = std::min(n, std::max(kMinimumCap * m_min[i], kFloor));
        if (renew) {
            m_min[i] = std::min(m_search[i], s);
            m_search[i] = s;
        }
    }
    if (renew)
        m_nCount = 0;
}

// Over the bin and its neighbours, Hann weights.
float NoiseTracker::smoothed(const float *power, int k) const
{
    const int K = m_nBins;
    const float lo = power[k > 0 ? k - 1 : k + (K > 1)], hi = power[k + 1 < K ? k + 1 : k - (K > 1)];
    return std::max(0.25f * lo + 0.5f * power[k] + 0.25f * hi, kFloor);
}

}  // namespace qv
