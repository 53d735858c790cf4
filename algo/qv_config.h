// The library's settings: built-in defaults, replaced by the configuration
// file when it reads cleanly.
#pragma once

namespace qv {

constexpr int kMaxMics = 8;
constexpr int kMaxRefChannels = 8;
constexpr int kMaxSources = 4;

struct Config {
    // array: microphones on a line, centred on the array's midpoint
    int nMics = 4;
    double fSpacingMm = 40.0;
    double fSoundSpeed = 343.0;
    // audio
    int nRate = 48000;
    int nBlock = 960;
    int nRefChannels = 2;
    // doa: GCC-PHAT band, correlation interpolation, angle grid, source picking
    double fBandLowHz = 300.0;
    double fBandHighHz = 6000.0;
    int nInterp = 4;
    double fStepDeg = 1.0;
    int nSources = 4;
    double fMinCoherence = 0.3;
    double fSecondaryRatio = 0.5;
    double fMinSeparationDeg = 20.0;
    int nHoldMs = 300;
    // beam: fractional-delay filter length, direction before the first source
    int nTaps = 32;
    double fInitialDeg = 90.0;
    double fHysteresisDeg = 1.0;
};

// Fills *cfg from the file at path. Any problem (missing file, syntax error,
// a key of the wrong type or out of range) leaves every value at its default
// and prints one line saying why. Returns 0 when the file was used, -1 when
// the defaults were.
int config_load(const char *path, Config *cfg);

}  // namespace qv
