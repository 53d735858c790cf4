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

    // frames[m] points at the newest nFrame samples of microphone m: their
    // spectra, each bin's share of new sound against the recent power (which
    // the frame then joins), and how closely the frame's spectrum repeats
    // the one two frames before.
    void analyse(const float *const *frames);
    // The smoothed response from the analysed frame; alpha: weight of the
    // past (0: this frame only). Returns false, changing nothing, when too
    // little of the frame is new to say anything.
    bool measure(float alpha);
    // The last measured frame's strongest direction over what a diffuse
    // field reads there: 1 for a plane wave, about 0 for a diffuse field.
    double directness() const { return m_directness; }
    // For a narrowband frame (a tone): its onset's response weighted by
    // each new bin's power, at its peak over a diffuse field, and where.
    double tonal_directness() const { return m_tonalDirectness; }
    double tonal_angle() const { return m_tonalAngle; }
    // The frame is the onset of a narrowband sound that stands out of a
    // diffuse field at tonal_angle().
    bool tonal_onset() const;
    // The last measured frame's own response at its peak.
    double own_peak() const { return m_ownPeak; }
    // The last measured frame's own response at `angle` over what a diffuse
    // field reads there.
    double frame_at(double angle) const;
    // The smoothed response at `angle`.
    double smoothed_at(double angle) const;
    // A steady sound: the analysed frame's spectrum all but repeats the one
    // two frames before (a tone, a hum; never a noise, whose periodogram
    // scatters from frame to frame).
    bool steady() const;
    // The analysed frame's power-weighted response at `angle` over what a
    // diffuse field reads there: about 1 for a plane wave from there, about
    // 0 for a diffuse field or sound from elsewhere.
    double response_at(double angle) const;
    // Multiplies the smoothed response by `by` (its memory fading in time).
    void fade(float by);
    void pick(Sources *out) const;
    // The peaks of the last measured frame's own response.
    void pick_frame(Sources *out) const;

    int frame_length() const { return m_nFrame; }

private:
    void whitening_tables(int k, double (*rot)[4]);
    void pick_from(const float *r, float scale, Sources *out) const;
    double frame_at(int a) const;
    // Bin k of the analysed frame against the bin's inverse coherence:
    // y = G^-1 x into yr, yi (nMics each); returns x^H G^-1 x.
    float whiten(int k, float *yr, float *yi) const;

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
    Buffer<float> m_fieldSum;           // nAnglesPadded: what its background would read in it
    Buffer<float> m_frameResponse;      // nAnglesPadded: the one over the other
    Buffer<float> m_toneSum, m_toneField;  // nAnglesPadded: a narrowband frame's, by power
    Buffer<float> m_avgPower;           // nBins: recent power, what reverberation keeps up
    Buffer<float> m_weight;             // nBins: share of each bin that is new sound
    // Per band bin: the inverse of the diffuse field's coherence matrix G
    // (nMics x nMics, real), and per direction the steering vector's phases
    // over its whitened norm sqrt(a^H G^-1 a): for each pair of microphones
    // symmetric about the centre a row of cosines and one of sines (nMics
    // rows of nAnglesPadded).
    Buffer<float> m_invCoherence;
    Buffer<float> m_steer;
    // Per band bin and direction, what a diffuse field reads as there
    // (nAnglesPadded a bin).
    Buffer<float> m_diffuse;
    Buffer<float> m_power;              // nBins: the analysed frame's power
    Buffer<float> m_floor;              // nBins: the background's power
    Buffer<float> m_bgCross;            // nBins: its cross-power between neighbouring microphones
    Buffer<float> m_bgAuto;             // nBins: and their own power
    Buffer<float> m_bgCount;            // nBins: background frames averaged, up to a limit
    Buffer<float> m_rho;                // nBins: its diffuse share
    Buffer<float> m_adjacent;           // per band bin: a diffuse field's coherence between neighbours
    Buffer<float> m_past;               // 2 x nBins: the two frames' before it
    int m_nPast = 0;                    // the row of m_past two frames back
    double m_share = 0.0;               // of the band that is new
    double m_breadth = 0.0;             // 0 for a pure tone, 1 for broadband sound
    double m_similarity = 0.0;          // of the spectrum to the one two frames back
    double m_directness = 0.0;          // of the last measured frame
    double m_ownPeak = 0.0;             // its own response at its peak
    double m_tonalDirectness = 0.0;     // a narrowband frame's, by power
    double m_tonalAngle = 0.0;
    double m_newPower = 0.0;            // its share of the power that is new
    double m_used = 0.0;                // its weights' sum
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
// the near end talks and the block reaches the talk threshold, a frame with
// enough new sound updates the response and its peaks are followed. Only
// such a measurement, or a steady sound still coming from the reported
// direction, keeps the report: after doa.hold_ms without either (silence,
// the gate shut, a steady noise) the talker is dropped. Writes the block's
// `found`.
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
    Sources m_last{};      // what the last measurement found
    int m_nMics = 0, m_nBlock = 0, m_nSources = 0;
    double m_minSeparation = 0.0;
    double m_minLevel = 0.0;
    int m_nHoldBlocks = 0;
    int m_nMemoryBlocks = 0;  // after the hold, while a past source may be taken up again
    int m_nQuietBlocks = 0;   // blocks since the last measurement
};

}  // namespace qv
