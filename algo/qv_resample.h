// Rate conversion between the application's 48 kHz and the processing rate:
// speexdsp's resampler, driven in fixed blocks (exactly one block out for
// one in).
#pragma once

#include <cstdint>

#include "algo/qv_buffer.h"
#include "algo/qv_stage.h"

struct SpeexResamplerState_;

namespace qv {

// Interleaved 16-bit blocks from one rate to another.
class Resampler {
public:
    Resampler() = default;
    ~Resampler() { release(); }
    Resampler(const Resampler &) = delete;
    Resampler &operator=(const Resampler &) = delete;
    int init(int channels, int in_rate, int out_rate, int quality);
    void release();
    // Its filter's memory cleared, as init leaves it.
    void reset();
    // in_frames in, exactly out_frames out (a short result is padded with
    // its last frame, which a fixed ratio of block lengths never needs). 0,
    // or -1 when speexdsp refuses the call.
    int run(const int16_t *in, int in_frames, int16_t *out, int out_frames);
    // Delay it adds, in output samples.
    int latency() const { return m_nLatency; }

private:
    SpeexResamplerState_ *m_st = nullptr;
    int m_nChannels = 0;
    int m_nLatency = 0;
    bool m_bBypass = false;
};

// The application's microphones and references down to the processing rate:
// the block's `mics` and `refs`. With a canceller against the mean of the two
// references only that mean is resampled, and both channels carry it.
class Downsampler final : public Stage {
public:
    int init(const Config &cfg) override;
    int process(Block &b) override;
    int latency() const override { return m_mics.latency(); }
    void reset() override;
    const char *name() const override { return "resampler to the processing rate"; }

private:
    Resampler m_mics, m_refs;
    int m_nIoBlock = 0, m_nBlock = 0, m_nMicChannels = 0, m_nRefChannels = 0;
    bool m_bMonoRefs = false;
    Buffer<int16_t> m_micsOut;    // proc block x mics
    Buffer<int16_t> m_refsOut;    // proc block x references
    Buffer<int16_t> m_refsMono;   // io block: the references' mean
    Buffer<int16_t> m_monoOut;    // proc block: that mean resampled
};

// The voice up to the application's rate, the output gain (nAecGain / 40,
// ramped over the block when it changes) and the block's `out`, saturated
// to 16 bits.
class Upsampler final : public Stage {
public:
    int init(const Config &cfg) override;
    int process(Block &b) override;
    int latency() const override;
    void reset() override;
    const char *name() const override { return "resampler to the output rate"; }

private:
    Resampler m_up;
    int m_nIoBlock = 0, m_nBlock = 0, m_nIoRate = 0, m_nRate = 0;
    float m_fGain = 1.0f;        // as last applied
    Buffer<int16_t> m_voice;     // io block
};

}  // namespace qv
