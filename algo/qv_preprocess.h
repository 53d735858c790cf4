// speexdsp's preprocessor on the beam's output, at the processing rate,
// frame by frame as the canceller: its noise suppression (unless our noise
// reduction follows it) and, behind speexdsp's canceller, its residual-echo
// suppression from that canceller's own estimate.
#pragma once

#include <cstdint>

#include "algo/qv_stage.h"

struct SpeexPreprocessState_;
struct SpeexEchoState_;

namespace qv {

class Preprocessor final : public Stage {
public:
    Preprocessor() = default;
    ~Preprocessor() override;
    Preprocessor(const Preprocessor &) = delete;
    Preprocessor &operator=(const Preprocessor &) = delete;

    int init(const Config &cfg) override;
    int process(Block &b) override;
    void reset() override;
    const char *name() const override { return "preprocessor"; }

private:
    void release();
    int make();
    // In place over a block. on_db / off_db: most attenuation of noise while
    // voice is present / absent, in dB (0: none). A frame holds voice when
    // the preprocessor's speech probability says so and its level reaches
    // talk_db (dB over one LSB RMS).
    void run(int16_t *x, int on_db, int off_db, double talk_db);

    SpeexPreprocessState_ *m_st = nullptr;
    SpeexEchoState_ *m_echo = nullptr;  // whose residual it suppresses
    int m_nFrame = 0, m_nBlock = 0, m_nRate = 0;
    int m_nEchoAloneDb = 0, m_nEchoActiveDb = 0;
    bool m_bNoise = true;  // its noise suppression is the block's
    bool m_bVoice = false;
};

}  // namespace qv
