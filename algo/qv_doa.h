// Direction of arrival: GCC-PHAT over every microphone pair, combined into a
// steered response over 0-180 degrees and smoothed over blocks.
#pragma once

#include <fftw3.h>

#include "algo/qv_config.h"

namespace qv {

struct Sources {
    int nCount;
    double fAngle[kMaxSources];  // degrees, strongest first
    double fLevel[kMaxSources];  // smoothed steered-response coherence, 0..1
};

class Doa {
public:
    // Allocates every buffer and makes the FFT plans; the caller holds the
    // lock that serialises FFTW's planner. 0 on success, -1 when out of memory
    // (everything already taken is released).
    int init(const Config &cfg);
    // Releases everything; the caller holds the planner lock.
    void release();

    // frames[m] points at the newest nFrame samples of microphone m.
    // alpha: weight of the past in the smoothed response (0: this frame only).
    // Returns false when the frame held too little new sound to say
    // anything (the response is left as it was).
    bool update(const float *const *frames, float alpha);
    void pick(Sources *out) const;

    int frame_length() const { return m_nFrame; }

private:
    float lag_lookup(int pair, int angle) const;

    Config m_cfg{};
    int m_nFrame = 0;      // analysis frame: two blocks
    int m_nFft = 0;        // FFT size, frame plus room for the largest lag
    int m_nBins = 0;       // m_nFft / 2 + 1
    int m_nCorr = 0;       // interpolated correlation length, m_nFft * interp
    int m_nBinLow = 0;
    int m_nBinHigh = 0;
    int m_nPairs = 0;
    int m_nAngles = 0;
    int m_nLagHalf = 0;    // correlation kept for lags -half..+half (interpolated samples)
    int m_pairA[kMaxMics * (kMaxMics - 1) / 2] = {};
    int m_pairB[kMaxMics * (kMaxMics - 1) / 2] = {};

    float *m_window = nullptr;           // nFrame
    float *m_frame = nullptr;            // nFft
    fftwf_complex *m_spectrum = nullptr; // nMics x nBins
    fftwf_complex *m_cross = nullptr;    // nCorr / 2 + 1
    float *m_corr = nullptr;             // nCorr
    float *m_lags = nullptr;             // nPairs x (2 half + 1)
    float *m_lagPos = nullptr;           // nAngles x nPairs: position in m_lags
    float *m_response = nullptr;         // nAngles, smoothed
    float *m_power = nullptr;            // nBins: this frame's power, mean over microphones
    float *m_avgPower = nullptr;         // nBins: recent power, what reverberation keeps up
    float *m_weight = nullptr;           // nBins: share of each bin that is new sound
    float *m_old = nullptr;              // nBins: old (reverberant) power per microphone, scaled
    float *m_diffuse = nullptr;          // nPairs x nBins: a diffuse field's coherence
    float m_fDiffuse = 0.0f;             // how much of the recent sound is diffuse, 0..1
    fftwf_plan m_forward = nullptr;
    fftwf_plan m_inverse = nullptr;
};

// Sources followed over blocks: a peak near a followed source moves it
// (smoothly, so that its reported angle does not jump), a peak elsewhere
// starts a candidate that is reported once it shows again, and a source that
// stops showing is dropped after a few blocks.
class Tracker {
public:
    void reset();
    // picks: this block's peaks, strongest first; out: the followed sources,
    // strongest first, at most `most`.
    void update(const Sources &picks, int most, Sources *out);

private:
    struct Track {
        double fAngle;
        double fLevel;
        int nHits;
        int nMisses;
        bool bLive;
    };
    Track m_tracks[2 * kMaxSources] = {};
};

}  // namespace qv
