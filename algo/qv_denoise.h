// Noise reduction of one voice: a short-time spectrum (20 ms square-root
// Hann frames, half overlapping, at the processing rate), the noise power of
// every bin tracked through the speech presence probability, the a priori
// SNR by the decision-directed rule, and a Wiener gain that falls to a floor
// (the most attenuation allowed while someone talks, or while no one does)
// as the bin's speech presence falls.
//
// The suppressor itself (NoiseSuppressor) works on one frame's spectrum at a
// time and knows nothing of where the spectrum came from: the stage below
// runs it on the voice with a transform of its own, the multichannel noise
// reduction (qv_mvdr.h) on its beam's spectrum. Any stage on the same grid
// (20 ms frames, a hop of 10 ms) can run it and apply its gains with its own.
#pragma once

#include <cstdint>

#include <fftw3.h>

#include "algo/qv_buffer.h"
#include "algo/qv_fft.h"
#include "algo/qv_stage.h"

namespace qv {

// How deep the suppressor may go: most attenuation (dB) while voice is
// present / absent, and the level (dB over one LSB RMS) a frame must reach to
// count as voice.
struct NrDepth {
    int on_db = 0, off_db = 0;
    double talk_db = 0.0;
    static NrDepth of(const Params &p) { return {p.nr_on_db(), p.nr_off_db(), static_cast<double>(p.nTalkThreshold)}; }
};

class NoiseSuppressor {
public:
    // frame: the transform's length in samples at rate (bins = frame / 2 + 1),
    // advanced by half a frame. 0, or -1 when out of memory.
    int init(int frame, int rate);
    void reset();

    // One frame: its spectrum (unnormalised, as FFTW leaves it) and the mean
    // square of the hop of input it brought (for the talk threshold). Computes
    // gains() for the frame; returns whether the frame counts as voice.
    bool analyse(const fftwf_complex *spectrum, double hop_power, const NrDepth &depth);
    // The last frame's gains, one per bin.
    const float *gains() const { return m_gain; }
    // The spectrum times gains(), in place.
    void apply(fftwf_complex *spectrum) const;
    int bins() const { return m_nBins; }
    // The last frame's speech presence per bin, 0..1.
    const float *presence() const { return m_gainPresence; }

private:
    void track_floor();

    static constexpr int kFloorWindows = 4;
    int m_nBins = 0;
    int m_nBandLo = 0, m_nBandHi = 0;  // bins the voice decision looks at
    int m_nHangFrames = 0;
    int m_nFrames = 0;                 // frames seen, up to the start-up count
    int m_nHang = 0;                   // frames of voice still held
    double m_fFloor = 1.0;             // the gain floor as last applied
    Buffer<float> m_noise;             // noise power per bin
    Buffer<float> m_presence;          // smoothed speech presence per bin
    Buffer<float> m_gainPresence;      // the gain's speech presence per bin
    Buffer<float> m_clean;             // last frame's estimated speech power per bin
    Buffer<float> m_gain;              // this frame's gains
    Buffer<float> m_power;             // this frame's power per bin
    // The floor of each bin's power: smoothed briefly, its least in the
    // current window, in each of the last windows, and over them all.
    Buffer<float> m_smooth, m_floorNow, m_floors, m_floor;
    int m_nFloorWindow = 1;            // frames a window
    int m_nFloorFrames = 0, m_nFloorWindows = 0, m_nFloorNext = 0;
};

// The voice in place: most attenuation nNROnVoice x 3 dB while voice is
// present, nNROffVoice x 3 dB while it is not. Voice is present while the
// frames' speech presence says so and their level reaches nTalkThreshold
// (dB over one LSB RMS), and for a short hangover after: the pauses between
// words count as talking.
class Denoiser final : public Stage {
public:
    int init(const Config &cfg) override;
    int process(Block &b) override;
    int latency() const override { return m_nHop; }
    void reset() override;
    const char *name() const override { return "noise reduction"; }

    // The voice of the block in place; returns the frames with voice.
    int run(int16_t *x, const NrDepth &depth);

private:
    int m_nHop = 0, m_nBlock = 0;
    Stft m_stft;
    NoiseSuppressor m_nr;
    Buffer<float> m_hop;  // one hop, in and out
};

}  // namespace qv
