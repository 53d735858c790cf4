// Noise reduction of the beam's output: a short-time Fourier transform at the
// processing rate (20 ms square-root Hann frames, half overlapping), the noise
// power of every bin tracked through the speech presence probability, the a
// priori SNR by the decision-directed rule, and a Wiener gain that falls to a
// floor (the most attenuation allowed while someone talks, or while no one
// does) as the bin's speech presence falls.
#pragma once

#include <cstdint>

#include "algo/qv_buffer.h"
#include "algo/qv_fft.h"
#include "algo/qv_stage.h"

namespace qv {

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

    // The voice of the block in place, with the attenuations in dB; returns
    // the frames with voice.
    int run(int16_t *x, int on_db, int off_db, double talk_db);

private:
    void frame(float *hop, double floor_gain);

    int m_nFrame = 0, m_nHop = 0, m_nBins = 0, m_nBlock = 0;
    int m_nBandLo = 0, m_nBandHi = 0;  // bins the voice decision looks at
    int m_nFrames = 0;                 // frames seen, up to the start-up count
    int m_nHang = 0;                   // frames of voice still held
    double m_fFloor = 1.0;             // the gain floor as last applied
    Stft m_stft;
    Buffer<float> m_hop;               // one hop, in and out
    Buffer<float> m_noise;             // noise power per bin
    Buffer<float> m_presence;          // smoothed speech presence per bin
    Buffer<float> m_gainPresence;      // the same, briefly smoothed, for the gain
    Buffer<float> m_clean;             // last frame's estimated speech power per bin
    double m_fPresence = 0.0;          // this frame's power over the noise in the band
};

}  // namespace qv
