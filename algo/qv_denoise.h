// Noise reduction of the beam's output: a short-time Fourier transform at the
// processing rate (20 ms square-root Hann frames, half overlapping), the noise
// power of every bin tracked through the speech presence probability, the a
// priori SNR by the decision-directed rule, and a Wiener gain that falls to a
// floor (the most attenuation allowed while someone talks, or while no one
// does) as the bin's speech presence falls. Every buffer and FFTW's plans are
// made at init, nothing per block.
#pragma once

#include <cstdint>

#include "algo/qv_config.h"

namespace qv {

class Denoiser {
public:
    int init(const Config &cfg);  // cfg at the processing rate
    void release();
    // In place over nBlock samples. on_db / off_db: most attenuation while
    // voice is present / absent, dB (0: none). Voice is present while the
    // frames' speech presence says so and their level reaches talk_db (dB
    // over one LSB RMS), and for a short hangover after: the pauses between
    // words count as talking. Returns the frames with voice.
    int run(int16_t *x, int on_db, int off_db, double talk_db);
    // Delay it adds, in samples.
    int latency() const { return m_nHop; }

private:
    void frame(const float *hop_in, float *hop_out, double floor_gain);

    int m_nFrame = 0, m_nHop = 0, m_nBins = 0, m_nBlock = 0;
    int m_nBandLo = 0, m_nBandHi = 0;  // bins the voice decision looks at
    int m_nFrames = 0;                 // frames seen, up to the start-up count
    int m_nHang = 0;                   // frames of voice still held
    double m_fFloor = 1.0;             // the gain floor as last applied
    float *m_win = nullptr;            // analysis and synthesis window
    float *m_in = nullptr;             // the last frame of input
    float *m_time = nullptr;           // a windowed frame
    float *m_ola = nullptr;            // synthesis tail, one hop
    float *m_hop = nullptr;            // one hop of output
    void *m_freq = nullptr;            // fftwf_complex bins
    float *m_noise = nullptr;          // noise power per bin
    float *m_presence = nullptr;       // smoothed speech presence per bin
    float *m_gainPresence = nullptr;   // the same, briefly smoothed, for the gain
    float *m_clean = nullptr;          // last frame's estimated speech power per bin
    void *m_forward = nullptr, *m_inverse = nullptr;
    double m_fPresence = 0.0;          // this frame's power over the noise in the band
};

}  // namespace qv
