// The background noise per frequency bin, tracked in every frame whoever
// talks: minima-controlled recursive averaging. A bin's power, smoothed
// briefly over time and its neighbours, is compared with its minimum over
// the last one to two seconds; where it stands well above that minimum
// something other than the background is there (a voice), and where the
// caller knows of echo in the bin at the background's level or more, the
// same. The estimate is the mean of the bin's power over the frames without
// either, weighted by how likely each was background alone: unbiased in
// steady noise, held while a voice or the echo covers the bin, and following
// a noise that rises or falls within a couple of seconds. The residual-echo
// suppressor and the residual gate both make their comfort noise from it.
#pragma once

#include "algo/qv_buffer.h"

namespace qv {

class NoiseTracker {
public:
    // bins per frame; frames_per_s: how often update() runs. 0, or -1 when
    // out of memory.
    int init(int bins, double frames_per_s);
    // Nothing heard yet.
    void reset();
    // One frame's power per bin; `echo`, where not null, the power per bin
    // of what the caller knows to be echo in it.
    void update(const float *power, const float *echo = nullptr);
    // The background's power in bin k, in the units of update()'s power.
    float noise(int k) const { return m_noise[static_cast<size_t>(k)]; }
    const float *noise() const { return m_noise; }
    int bins() const { return m_nBins; }

private:
    float smoothed(const float *power, int k) const;

    int m_nBins = 0;
    int m_nWindow = 0;  // frames of each minimum's search
    int m_nCount = 0;   // frames of the current search
    int m_nHeard = 0;   // frames since the first sound after reset, up to a window
    Buffer<float> m_smooth;    // the power, smoothed over time and frequency
    Buffer<float> m_min;       // its minimum over the last one or two windows
    Buffer<float> m_search;    // over the current window
    Buffer<float> m_presence;  // how likely the bin held more than background
    Buffer<float> m_noise;
};

}  // namespace qv
