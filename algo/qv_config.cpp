#include "algo/qv_config.h"

#include <libconfig.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace qv {
namespace {

// One numeric key. Exactly one of pInt / pReal is set. Integers must be
// written as integers; reals may be written either way.
struct Key {
    const char *szPath;
    int Config::*pInt;
    double Config::*pReal;
    double fMin;
    double fMax;
};

constexpr Key kKeys[] = {
    {"array.mics", &Config::nMics, nullptr, 2, kMaxMics},
    {"array.spacing_mm", nullptr, &Config::fSpacingMm, 1.0, 500.0},
    {"array.sound_speed", nullptr, &Config::fSoundSpeed, 200.0, 500.0},
    {"audio.rate", &Config::nRate, nullptr, 8000, 192000},
    {"audio.block", &Config::nBlock, nullptr, 64, 9600},
    {"audio.ref_channels", &Config::nRefChannels, nullptr, 0, kMaxRefChannels},
    {"doa.band_low_hz", nullptr, &Config::fBandLowHz, 20.0, 96000.0},
    {"doa.band_high_hz", nullptr, &Config::fBandHighHz, 20.0, 96000.0},
    {"doa.interp", &Config::nInterp, nullptr, 1, 16},
    {"doa.step_deg", nullptr, &Config::fStepDeg, 0.25, 10.0},
    {"doa.sources", &Config::nSources, nullptr, 1, kMaxSources},
    {"doa.min_coherence", nullptr, &Config::fMinCoherence, 0.0, 1.0},
    {"doa.secondary_ratio", nullptr, &Config::fSecondaryRatio, 0.0, 1.0},
    {"doa.min_separation_deg", nullptr, &Config::fMinSeparationDeg, 0.0, 180.0},
    {"doa.hold_ms", &Config::nHoldMs, nullptr, 0, 10000},
    {"beam.taps", &Config::nTaps, nullptr, 4, 128},
    {"beam.initial_deg", nullptr, &Config::fInitialDeg, 0.0, 180.0},
    {"beam.hysteresis_deg", nullptr, &Config::fHysteresisDeg, 0.0, 90.0},
};

// Reads one key into *out; returns nullptr when it is absent or fits, or the
// reason it does not.
const char *read_key(const config_t *file, const Key &key, Config *out)
{
    const config_setting_t *s = config_lookup(file, key.szPath);
    if (!s)
        return nullptr;
    const int type = config_setting_type(s);
    double v;
    if (type == CONFIG_TYPE_INT || type == CONFIG_TYPE_INT64)
        v = static_cast<double>(config_setting_get_int64(s));
    else if (type == CONFIG_TYPE_FLOAT && key.pReal)
        v = config_setting_get_float(s);
    else
        return key.pInt ? "not an integer" : "not a number";
    if (!(v >= key.fMin && v <= key.fMax))
        return "out of range";
    if (key.pInt)
        out->*key.pInt = static_cast<int>(v);
    else
        out->*key.pReal = v;
    return nullptr;
}

// Values that are each in range but do not fit together.
const char *check_whole(const Config &c, const char **key)
{
    if (c.nTaps % 2 != 0) {
        *key = "beam.taps";
        return "not even";
    }
    if (c.fBandHighHz >= c.nRate / 2.0) {
        *key = "doa.band_high_hz";
        return "not below half the rate";
    }
    if (c.fBandLowHz >= c.fBandHighHz) {
        *key = "doa.band_low_hz";
        return "not below doa.band_high_hz";
    }
    return nullptr;
}

// Reads the file into *out; returns false with the reason in `reason` when
// it cannot be used.
bool read_file(const char *path, Config *out, char *reason, size_t len)
{
    config_t file;
    config_init(&file);
    if (!config_read_file(&file, path)) {
        if (config_error_type(&file) == CONFIG_ERR_FILE_IO)
            snprintf(reason, len, "cannot be read");
        else
            snprintf(reason, len, "syntax error at line %d", config_error_line(&file));
        config_destroy(&file);
        return false;
    }
    bool ok = true;
    const config_setting_t *type = config_lookup(&file, "array.type");
    if (type) {
        const char *text = config_setting_get_string(type);
        if (!text || strcmp(text, "linear") != 0) {
            snprintf(reason, len, "array.type not \"linear\"");
            ok = false;
        }
    }
    for (const Key &key : kKeys) {
        const char *why = ok ? read_key(&file, key, out) : nullptr;
        if (why) {
            snprintf(reason, len, "%s %s", key.szPath, why);
            ok = false;
        }
    }
    if (ok) {
        const char *key = "";
        const char *why = check_whole(*out, &key);
        if (why) {
            snprintf(reason, len, "%s %s", key, why);
            ok = false;
        }
    }
    config_destroy(&file);
    return ok;
}

}  // namespace

int config_load(const char *path, Config *cfg)
{
    *cfg = Config{};
    if (!path) {
        puts("qvaudio: no configuration file given; using built-in defaults");
        return -1;
    }
    Config read;
    char reason[128] = "";
    if (!read_file(path, &read, reason, sizeof reason)) {
        printf("qvaudio: %s: %s; using built-in defaults\n", path, reason);
        return -1;
    }
    *cfg = read;
    return 0;
}

}  // namespace qv
