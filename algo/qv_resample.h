// Rate conversion between the application's 48 kHz and the processing rate:
// our polyphase converters (qv_polyphase.h), driven in fixed blocks (exactly
// one block out for one in).
#pragma once

#include <cstdint>

#include "algo/qv_buffer.h"
#include "algo/qv_polyphase.h"
#include "algo/qv_stage.h"

namespace qv {

// The application's microphones and references down to the processing rate:
// the block's `mics` and `refs`. With a canceller against the mean of the two
// references only that mean is converted, and both channels carry it. The
// four microphones go through one filter together, a vector of four a frame.
class Downsampler final : public Stage {
public:
    int init(const Config &cfg) override;
    int process(Block &b) override;
    int latency() const override { return m_mics.latency(); }
    void reset() override;
    const char *name() const override { return "resampler to the processing rate"; }

private:
    Decimator m_mics, m_refs;
    int m_nIoBlock = 0, m_nBlock = 0, m_nMicChannels = 0, m_nRefChannels = 0;
    bool m_bMonoRefs = false;
    Buffer<int16_t> m_micsOut;    // proc block x mics
    Buffer<int16_t> m_refsOut;    // proc block x references
    Buffer<int16_t> m_monoOut;    // proc block: the references' mean
};

// The voice up to the application's rate, the output gain (nAecGain / 40,
// ramped over the block when it changes) and the block's `out`, saturated
// to 16 bits.
class Upsampler final : public Stage {
public:
    int init(const Config &cfg) override;
    int process(Block &b) override;
    int latency() const override { return m_up.latency(); }
    void reset() override;
    const char *name() const override { return "resampler to the output rate"; }

private:
    Interpolator m_up;
    int m_nIoBlock = 0, m_nBlock = 0;
    float m_fGain = 1.0f;        // as last applied
    Buffer<float> m_voice;       // io block
};

}  // namespace qv
