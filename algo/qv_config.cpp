#include "algo/qv_config.h"

#include <libconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "algo/qv_webrtc.h"

namespace qv {
namespace {

// The default top of the direction finder's band, as a share of the
// processing rate, when that rate is too low for it.
constexpr double kBandEdgeShare = 0.47;

// One numeric key. Exactly one of pInt / pReal is set. Integers must be
// written as integers; reals may be written either way.
struct Key {
    const char *szPath;
    int Config::*pInt;
    double Config::*pReal;
    double fMin;
    double fMax;  // fMin == fMax: the one value the application's layout allows
};

constexpr Key kKeys[] = {
    {"array.mics", &Config::nMics, nullptr, kLayoutMics, kLayoutMics},
    {"array.spacing_mm", nullptr, &Config::fSpacingMm, 1.0, 500.0},
    {"array.sound_speed", nullptr, &Config::fSoundSpeed, 200.0, 500.0},
    {"audio.rate", &Config::nRate, nullptr, kLayoutRate, kLayoutRate},
    {"audio.block", &Config::nBlock, nullptr, kLayoutBlock, kLayoutBlock},
    {"audio.ref_channels", &Config::nRefChannels, nullptr, kLayoutRefs, kLayoutRefs},
    {"processing.rate", &Config::nProcRate, nullptr, 8000, 48000},
    {"aec.filter_ms", &Config::nAecFilterMs, nullptr, 20, 500},
    {"aec.references", &Config::nAecReferences, nullptr, 1, 2},
    {"aec.frame_ms", &Config::nAecFrameMs, nullptr, 10, 20},
    {"aec.echo_suppress_db", &Config::nEchoSuppressDb, nullptr, 0, 90},
    {"aec.echo_suppress_active_db", &Config::nEchoSuppressActiveDb, nullptr, 0, 90},
    {"aec.residual_gate_db", &Config::nNlpDb, nullptr, 0, 60},
    {"aec.residual_gate_margin_db", &Config::nNlpMarginDb, nullptr, 0, 60},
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
    {"beam.min_wng_db", nullptr, &Config::fMinWngDb, -30.0, 6.0},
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
    // The application's layout is fixed: a file cannot change it.
    if (key.fMin == key.fMax && v != key.fMin)
        return "not what the application hands the library (4 microphones, 2 references, "
               "960 frames at 48000 Hz)";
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
    if (c.nRate % c.nProcRate != 0 || c.nProcRate % 8000 != 0) {
        *key = "processing.rate";
        return "not one of 8000, 16000, 24000, 48000";
    }
    if (c.emAec == AecEngine::Webrtc && (c.nAecFrameMs != 10 || c.nAecReferences != 1)) {
        *key = "aec.engine";
        return "\"webrtc\" takes 10 ms frames and one reference";
    }
    if (c.nAecFrameMs != 10 && c.nAecFrameMs != 20) {
        *key = "aec.frame_ms";
        return "not 10 or 20";
    }
    if (c.fBandHighHz >= c.nProcRate / 2.0) {
        *key = "doa.band_high_hz";
        return "not below half the processing rate";
    }
    if (c.fBandLowHz >= c.fBandHighHz) {
        *key = "doa.band_low_hz";
        return "not below doa.band_high_hz";
    }
    return nullptr;
}

// A string key that may only name one thing; false with the reason when it
// names another.
bool fixed_string(const config_t *file, const char *path, const char *wanted, char *reason, size_t len)
{
    const config_setting_t *s = config_lookup(file, path);
    if (!s)
        return true;
    const char *text = config_setting_get_string(s);
    if (text && strcmp(text, wanted) == 0)
        return true;
    snprintf(reason, len, "%s not \"%s\"", path, wanted);
    return false;
}

// A key naming one of the values of an enumeration, in the order of `names`:
// absent, *value keeps its default.
template <typename E, size_t N>
bool choice(const config_t *file, const char *path, const char *const (&names)[N], E *value, char *reason, size_t len)
{
    const config_setting_t *s = config_lookup(file, path);
    if (!s)
        return true;
    const char *text = config_setting_get_string(s);
    for (size_t i = 0; text && i < N; ++i)
        if (strcmp(text, names[i]) == 0) {
            *value = static_cast<E>(i);
            return true;
        }
    int at = snprintf(reason, len, "%s not", path);
    for (size_t i = 0; i < N && at > 0 && static_cast<size_t>(at) < len; ++i)
        at += snprintf(reason + at, len - static_cast<size_t>(at), "%s \"%s\"", i == 0 ? "" : i + 1 == N ? " or" : ",",
                       names[i]);
    return false;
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
    bool ok = fixed_string(&file, "array.type", "linear", reason, len);
    // The canceller: ours, speexdsp's, or the comparison engine where it is
    // built.
    const config_setting_t *engine = config_lookup(&file, "aec.engine");
    const char *name = engine ? config_setting_get_string(engine) : "kalman";
    if (ok && name && strcmp(name, "webrtc") == 0 && webrtc_built()) {
        out->emAec = AecEngine::Webrtc;
    } else if (ok && name && strcmp(name, "speexdsp") == 0) {
        out->emAec = AecEngine::Speexdsp;
    } else if (ok && (!name || strcmp(name, "kalman") != 0)) {
        snprintf(reason, len, "aec.engine not \"kalman\", \"speexdsp\"%s", webrtc_built() ? " or \"webrtc\"" : "");
        ok = false;
    }
    // The noise reduction: speexdsp's preprocessor's, or ours; the beam:
    // delay-and-sum, or against the diffuse field.
    static const char *const kNrNames[] = {"speexdsp", "mmse", "webrtc"};
    static const char *const kNrBuilt[] = {"speexdsp", "mmse"};
    static const char *const kBeamNames[] = {"delay-sum", "mvdr"};
    if (ok)
        ok = (webrtc_built() ? choice(&file, "nr.engine", kNrNames, &out->emNr, reason, len)
                             : choice(&file, "nr.engine", kNrBuilt, &out->emNr, reason, len)) &&
             choice(&file, "beam.engine", kBeamNames, &out->emBeam, reason, len);
    const config_setting_t *dir = config_lookup(&file, "debug.record_dir");
    if (ok && dir) {
        const char *text = config_setting_get_string(dir);
        if (!text || strlen(text) >= sizeof out->szRecordDir - 32) {
            snprintf(reason, len, "debug.record_dir not a string of up to %zu bytes",
                     sizeof out->szRecordDir - 33);
            ok = false;
        } else {
            snprintf(out->szRecordDir, sizeof out->szRecordDir, "%s", text);
        }
    }
    for (const Key &key : kKeys) {
        const char *why = ok ? read_key(&file, key, out) : nullptr;
        if (why) {
            snprintf(reason, len, "%s %s", key.szPath, why);
            ok = false;
        }
    }
    // Without a band edge of its own, the default one stays below half a
    // lower processing rate.
    if (ok && !config_lookup(&file, "doa.band_high_hz"))
        out->fBandHighHz = std::min(out->fBandHighHz, kBandEdgeShare * out->nProcRate);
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

namespace {

// Settings whose default depends on others.
void settle(Config *cfg)
{
    if (cfg->nNlpMarginDb < 0)
        cfg->nNlpMarginDb = cfg->emAec == AecEngine::Kalman ? 6 : 60;
}

}  // namespace

int config_load(const char *path, Config *cfg)
{
    *cfg = Config{};
    settle(cfg);
    if (!path) {
        puts("qvaudio: no configuration file given; using built-in defaults");
        return -1;
    }
    Config read;
    char reason[160] = "";
    if (!read_file(path, &read, reason, sizeof reason)) {
        printf("qvaudio: %s: %s; using built-in defaults\n", path, reason);
        return -1;
    }
    *cfg = read;
    settle(cfg);
    return 0;
}

}  // namespace qv
