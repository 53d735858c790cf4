// The fields of the AudioMic and AudioAEC records, one row each: where the
// field lies in its record, the values the settings file keeps across a
// restart, its default, and where it stands in its group of the file. The
// settings file code and the host's control tool both read them from here;
// the header needs nothing but the records' layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "state/env.h"

struct EnvField {
    const char *name;  // the record member's name, also the file's key
    size_t offset;     // in the record
    bool is_float;     // a 4-byte float; otherwise one byte
    double lo, hi;     // the range the file keeps; outside it the default stays
    double def;
    unsigned flags;    // ENV_FIELD_*
    int file_pos;      // position of the key in its group of the file, -1: not written or read

    // The command that carries the record sets the field.
    constexpr bool settable() const;
    // `v` is one of the values the file keeps.
    constexpr bool allowed(double v) const;
};

// Only the two ends of the range are kept (0 or 3), nothing between them.
constexpr unsigned ENV_FIELD_ENDS_ONLY = 1u << 0;
// The record's command carries the field but does not apply it: it moves
// with the volume keys only.
constexpr unsigned ENV_FIELD_KEYS_ONLY = 1u << 1;

constexpr bool EnvField::settable() const { return (flags & ENV_FIELD_KEYS_ONLY) == 0; }

constexpr bool EnvField::allowed(double v) const
{
    if ((flags & ENV_FIELD_ENDS_ONLY) != 0)
        return v == lo || v == hi;
    return v >= lo && v <= hi;
}

inline constexpr EnvField ENV_MIC_FIELDS[] = {
    {"byMICVolume", offsetof(AudioMic, byMICVolume), false, 0, 3, 0, ENV_FIELD_ENDS_ONLY, 0},
    {"byALCVolume", offsetof(AudioMic, byALCVolume), false, 0, 31, 28, 0, 1},
    {"bySpkMaxGain", offsetof(AudioMic, bySpkMaxGain), false, 0, 30, 10, 0, 3},
    {"byLineOutVol", offsetof(AudioMic, byLineOutVol), false, 0, 20, 19, ENV_FIELD_KEYS_ONLY, 2},
};

inline constexpr EnvField ENV_AEC_FIELDS[] = {
    {"byReserved", offsetof(AudioAEC, byReserved), false, 0, 255, 0, 0, -1},
    {"byDoaGain", offsetof(AudioAEC, byDoaGain), false, 0, 50, 35, 0, 0},
    {"byAecGain", offsetof(AudioAEC, byAecGain), false, 0, 50, 40, 0, 1},
    {"byGain", offsetof(AudioAEC, byGain), false, 0, 50, 5, 0, 2},
    {"byAECDelay", offsetof(AudioAEC, byAECDelay), false, 0, 12, 0, 0, 3},
    {"byNROnVoice", offsetof(AudioAEC, byNROnVoice), false, 0, 29, 5, 0, 4},
    {"byNROffVoice", offsetof(AudioAEC, byNROffVoice), false, 0, 29, 3, 0, 5},
    {"byVADLevel", offsetof(AudioAEC, byVADLevel), false, 0, 255, 0, 0, 7},
    {"fDbTalkThreshold", offsetof(AudioAEC, fDbTalkThreshold), true, 0, 128, 32, 0, 6},
};

using EnvFields = std::span<const EnvField>;

// Each table covers its record: every byte in exactly one field, in order,
// and every file position once.
constexpr bool env_fields_cover(EnvFields fields, size_t record_size)
{
    size_t at = 0;
    int in_file = 0;
    for (const EnvField &f : fields) {
        if (f.offset != at)
            return false;
        at += f.is_float ? 4 : 1;
        in_file += f.file_pos >= 0 ? 1 : 0;
    }
    for (int pos = 0; pos < in_file; ++pos) {
        int seen = 0;
        for (const EnvField &f : fields)
            seen += f.file_pos == pos ? 1 : 0;
        if (seen != 1)
            return false;
    }
    return at == record_size;
}
static_assert(env_fields_cover(ENV_MIC_FIELDS, sizeof(AudioMic)));
static_assert(env_fields_cover(ENV_AEC_FIELDS, sizeof(AudioAEC)));
