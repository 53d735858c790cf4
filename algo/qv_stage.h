// The voice path is a pipeline of stages (qv_pipeline.h). Every stage has the
// same small interface: it is set up from the configuration, processes one
// block of the block context below, tells the delay it adds, and can be
// reset. Stages meet only through the block: the signals it carries and the
// side data one stage leaves there for the next (the echo's powers, who is
// talking, the sources found). A stage takes all its memory at init and
// nothing per block.
#pragma once

#include <cstdint>

#include "algo/qv_config.h"

struct SpeexEchoState_;

namespace qv {

// The application's parameter record as one block sees it: read once, at the
// block's start, so that every stage of the block works with the same values.
struct Params {
    int32_t nAecDelay;
    int32_t nNROnVoice;
    int32_t nNROffVoice;
    int32_t nTalkThreshold;
    int32_t nDoaGain;
    int32_t nAecGain;

    // Before anyone sets a record: the settings file's own defaults (no
    // extra echo delay, noise reduction 5 and 3, talk threshold 32 dB, DOA
    // gain 35, unity output gain).
    static constexpr Params defaults() { return {0, 5, 3, 32, 35, 40}; }
    // nNROnVoice / nNROffVoice as attenuation in dB: 4 dB a step (the
    // defaults 5 and 3: 20 and 12 dB, the depth most users hear, chosen by
    // measurement); the file's range 0-29 reaches 116 dB, more is taken as
    // that.
    static constexpr int kNrDbPerStep = 4;
    int nr_on_db() const { return nr_db(nNROnVoice); }
    int nr_off_db() const { return nr_db(nNROffVoice); }
    static int nr_db(int32_t step) { return (step < 0 ? 0 : step > 29 ? 29 : step) * kNrDbPerStep; }
};

// Far-end activity and how much of the echo the canceller removed over the
// block, mean per sample and microphone (16-bit units squared).
struct EchoState {
    double fRefPower;      // the references at the canceller's input
    double fMicPower;      // the microphones before cancellation
    double fOutPower;      // after it
    double fRemovedPower;  // what it took out
};

// Our canceller's estimates, per bin and as the mean over the microphones,
// for each of its frames in the block (rows of nStride floats, one a frame):
// the power of its output, the echo its filter's uncertainty leaves
// unmodelled, and its echo estimate's power. Empty with the other engines.
// Also, at the block's end, whether its output is the filter's (it has
// shown that it models an echo) or the microphones' as they are, and
// whether the far end has played long enough without any echo of it found.
struct EchoBins {
    int nFrames = 0;
    int nBins = 0;
    int nStride = 0;
    const float *err = nullptr;
    const float *mis = nullptr;
    const float *echo = nullptr;
    bool bModelKnown = false;  // our canceller: the two below say what they say
    bool bModelled = false;
    bool bNoEchoPath = false;
};

struct Sources {
    int nCount;
    double fAngle[kMaxSources];  // degrees, strongest first
    double fLevel[kMaxSources];  // smoothed steered-response coherence, 0..1
};

// What a stage hands out of the library after the block (the debug
// recording, through the application's exported recorder). The facade runs
// the posted deliveries in order once the block's work is done and the
// library's lock is released, so that no lock is held while the
// application's code runs.
struct Delivery {
    void (*send)(void *self);
    void *self;
};

constexpr int kMaxDeliveries = 4;

struct Block {
    Params params;

    // At the application's rate.
    const int16_t *in = nullptr;  // references, microphones, auxiliary, each interleaved
    int16_t *out = nullptr;       // room for the block's mono voice; may be `in`

    // At the processing rate: the resampled microphones and references,
    // interleaved as the application hands them.
    const int16_t *mics = nullptr;
    const int16_t *refs = nullptr;
    // Each microphone after the canceller: mic[m] points at the block's
    // first sample, with nHistory samples of the past before it (the beam's
    // filters and the direction finder's frame reach back).
    float *mic[kMaxMics] = {};
    int nHistory = 0;
    // The voice: the beam's output, then every suppressor in place.
    int16_t *voice = nullptr;

    // Side data, written by the stage named and read by those after it.
    EchoState echo{};                        // the canceller
    EchoBins echoBins{};                     // our canceller
    SpeexEchoState_ *speexEcho = nullptr;    // speexdsp's canceller, for its preprocessor
    bool bNearEnd = false;                   // near-end detection: the near end talks
    double fRemovedEnvelope = 0.0;           // near-end detection: the echo taken out, decaying
    bool bNearEndHeard = false;              // our residual-echo suppressor: the near end stood above
                                             // the background and the echo it expected
    Sources found{};                         // direction finder: the sources to report

    Delivery deliveries[kMaxDeliveries] = {};
    int nDeliveries = 0;
    void post(Delivery d)
    {
        if (nDeliveries < kMaxDeliveries)
            deliveries[nDeliveries++] = d;
    }
};

class Stage {
public:
    virtual ~Stage() = default;
    // Takes every buffer and state the configuration asks for (cfg as the
    // file gives it, at the application's rate; cfg.at_proc_rate() for the
    // processing rate). 0, or -1 when out of memory or the configuration
    // cannot be served. Runs where FFTW's planner may: under the library's
    // lock, never on two threads at once.
    virtual int init(const Config &cfg) = 0;
    // One block. 0, or -1 when the block could not be processed (what the
    // block then holds is not to be sent).
    virtual int process(Block &b) = 0;
    // The delay the stage adds to the voice, in samples at the processing
    // rate.
    virtual int latency() const { return 0; }
    // Back to the state init left, forgetting everything heard. Not on the
    // processing thread: a stage of speexdsp's is made again.
    virtual void reset() = 0;
    // For the line that says why a block was not processed.
    virtual const char *name() const = 0;
};

}  // namespace qv
