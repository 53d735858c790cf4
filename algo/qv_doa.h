// Direction of arrival: a steered response over 0-180 degrees from every
// bin of the band, each whitened against a diffuse field's coherence and
// weighted by how new its sound is, smoothed over blocks.
#pragma once

#include <fftw3.h>

#include "algo/qv_buffer.h"
#include "algo/qv_config.h"
#include "algo/qv_stage.h"

namespace qv {

class Doa {
public:
    Doa() = default;
    ~Doa() { release(); }
    Doa(const Doa &) = delete;
    Doa &operator=(const Doa &) = delete;
    // Allocates every buffer and makes the FFT plans (cfg at the processing
    // rate); the caller holds the lock that serialises FFTW's planner. 0 on
    // success, -1 when out of memory or the microphones are not in pairs
    // about the centre (an odd count).
    int init(const Config &cfg);
    void release();
    // Nothing heard yet: the response flat at zero, no recent power.
    void reset();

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

    Buffer<float> m_window;             // nFrame
    Buffer<float> m_frame;              // nFft
    Buffer<fftwf_complex> m_spectrum;   // nMics x nBins
    Buffer<float> m_response;           // nAngles, smoothed
    Buffer<float> m_sum;                // nAnglesPadded: this frame's response
    Buffer<float> m_avgPower;           // nBins: recent power, what reverberation keeps up
    Buffer<float> m_weight;             // nBins: share of each bin that is new sound
    // Per band bin: the inverse of the diffuse field's coherence matrix G
    // (nMics x nMics, real), and per direction the steering vector's phases
    // over its whitened norm sqrt(a^H G^-1 a): for each pair of microphones
    // symmetric about the centre a row of cosines and one of sines (nMics
    // rows of nAnglesPadded).
    Buffer<float> m_invCoherence;
    Buffer<float> m_steer;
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

// The direction finder with its tracker, on the cancelled microphones: while
// the near end talks and the block reaches the talk threshold, the response
// is updated and its peaks followed; a source stays on the report through a
// pause of up to doa.hold_ms. Writes the block's `found`.
class Directions final : public Stage {
public:
    int init(const Config &cfg) override;
    int process(Block &b) override;
    void reset() override;
    const char *name() const override { return "direction finder"; }

    // Samples of each microphone's past the finder's frame reaches back.
    int history() const { return m_doa.frame_length() - m_nBlock; }

private:
    Doa m_doa;
    Tracker m_tracker;
    Sources m_last{};      // what the last voiced block found
    int m_nMics = 0, m_nBlock = 0, m_nSources = 0;
    int m_nHoldBlocks = 0;
    int m_nQuietBlocks = 0;  // blocks since the gate was last open
};

}  // namespace qv
