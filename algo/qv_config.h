// The library's settings: built-in defaults, replaced by the configuration
// file when it reads cleanly.
#pragma once

namespace qv {

constexpr int kMaxMics = 8;
constexpr int kMaxRefChannels = 8;
constexpr int kMaxSources = 4;

// The echo canceller: ours (the frequency-domain Kalman filter, with its own
// residual-echo suppressor), speexdsp's, or webrtc's (where built), the
// comparison engines.
enum class AecEngine { Kalman, Speexdsp, Webrtc };
// The noise reduction: speexdsp's preprocessor's own, ours (qv_denoise.h:
// in the diffuse-field beam's spectrum with that beam, after the
// delay-and-sum beam otherwise), or webrtc's (where built), the comparison.
enum class NrEngine { Speexdsp, Mmse, Webrtc };
// The beam: delay-and-sum in time (qv_beam.h), or against the diffuse field
// in the short-time spectrum (qv_mvdr.h).
enum class BeamEngine { DelaySum, Mvdr };

struct Config {
    // array: microphones on a line, centred on the array's midpoint
    int nMics = 4;
    double fSpacingMm = 40.0;
    double fSoundSpeed = 343.0;
    // audio
    int nRate = 48000;
    int nBlock = 960;
    int nRefChannels = 2;
    // processing: the rate everything between the resamplers runs at
    int nProcRate = 16000;
    // aec: canceller's filter length, references it cancels (1: their mean,
    // what a mono loudspeaker plays; 2: each), frame length
    int nAecFilterMs = 200;
    int nAecReferences = 1;
    int nAecFrameMs = 10;
    // aec.engine
    AecEngine emAec = AecEngine::Kalman;
    // suppressor: most attenuation of the canceller's residual while the far
    // end talks alone / while the near end talks too, dB (0: none)
    int nEchoSuppressDb = 60;
    int nEchoSuppressActiveDb = 25;
    // residual gate: further attenuation while the far end talks alone, dB
    // (0: none), with comfort noise at the background's level
    int nNlpDb = 20;
    // ... only on blocks within this many dB of the share of the echo the
    // canceller has been leaving while the far end talked alone; unset (-1)
    // the engine's own: 6 dB for "kalman", 60 for the others
    int nNlpMarginDb = -1;
    // nr.engine
    NrEngine emNr = NrEngine::Mmse;
    // debug: directory the library records its input and output into; empty
    // for none
    char szRecordDir[128] = "";
    // doa: band of the steered response, angle grid, source picking
    // (nInterp: accepted from older files, not used)
    double fBandLowHz = 300.0;
    double fBandHighHz = 7500.0;
    int nInterp = 12;
    double fStepDeg = 1.0;
    int nSources = 4;
    double fMinCoherence = 0.03;
    double fSecondaryRatio = 0.15;
    double fMinSeparationDeg = 20.0;
    int nHoldMs = 300;
    // beam: fractional-delay filter length, direction before the first source
    int nTaps = 32;
    double fInitialDeg = 90.0;
    double fHysteresisDeg = 1.0;
    // beam.engine, and how far the diffuse-field beam may amplify what is
    // uncorrelated between the microphones (its white noise gain, dB
    // against one microphone, at least)
    BeamEngine emBeam = BeamEngine::Mvdr;
    double fMinWngDb = 1.5;

    // Our residual-echo suppressor follows the beam: with our canceller,
    // unless both its floors are 0 dB.
    bool echo_suppressor() const
    {
        return emAec == AecEngine::Kalman && (nEchoSuppressDb > 0 || nEchoSuppressActiveDb > 0);
    }
    // Samples per block at the processing rate, and per canceller frame.
    int proc_block() const { return static_cast<int>(static_cast<long>(nBlock) * nProcRate / nRate); }
    int aec_frame() const { return nProcRate * nAecFrameMs / 1000; }
    // The direction finder and the beam see the processing rate.
    Config at_proc_rate() const
    {
        Config c = *this;
        c.nBlock = proc_block();
        c.nRate = nProcRate;
        return c;
    }
};

// What the application hands the library at every call: the layout a file
// may not change.
constexpr int kLayoutMics = 4;
constexpr int kLayoutRefs = 2;
constexpr int kLayoutBlock = 960;
constexpr int kLayoutRate = 48000;

// Fills *cfg from the file at path. Any problem (missing file, syntax error,
// a key of the wrong type or out of range) leaves every value at its default
// and prints one line saying why. Returns 0 when the file was used, -1 when
// the defaults were.
int config_load(const char *path, Config *cfg);

}  // namespace qv
