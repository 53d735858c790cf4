// Direction of arrival: a steered response over 0-180 degrees from every
// bin of the band, each whitened against a diffuse field's coherence and
// weighted by how new its sound is, smoothed over blocks.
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
    // or the microphones are not in pairs about the centre (an odd count;
    // everything already taken is released).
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
    void whitening_tables(int k, double (*rot)[4]);

    Config m_cfg{};
    int m_nFrame = 0;      // analysis frame: two blocks
    int m_nFft = 0;        // FFT size
    int m_nBins = 0;       // m_nFft / 2 + 1
    int m_nBinLow = 0;
    int m_nBinHigh = 0;
    int m_nAngles = 0;
    int m_nAnglesPadded = 0;  // rows of the tables, whole vectors
    int m_nSteerRows = 0;

    float *m_window = nullptr;           // nFrame
    float *m_frame = nullptr;            // nFft
    fftwf_complex *m_spectrum = nullptr; // nMics x nBins
    float *m_response = nullptr;         // nAngles, smoothed
    float *m_sum = nullptr;              // nAnglesPadded: this frame's response
    float *m_avgPower = nullptr;         // nBins: recent power, what reverberation keeps up
    float *m_weight = nullptr;           // nBins: share of each bin that is new sound
    // Per band bin: the inverse of the diffuse field's coherence matrix G
    // (nMics x nMics, real), and per direction the steering vector's phases
    // over its whitened norm sqrt(a^H G^-1 a): for each pair of microphones
    // symmetric about the centre a row of cosines and one of sines (nMics
    // rows of nAnglesPadded).
    float *m_invCoherence = nullptr;
    float *m_steer = nullptr;
    fftwf_plan m_forward = nullptr;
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
