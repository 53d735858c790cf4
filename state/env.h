// Persistent audio settings: three records handed out by pointer, loaded from
// and saved to the JSON settings file.
//
// The records are the module's and live as long as the process; any thread
// may read and write their fields through env_field_get and env_field_set.
// Load and save run on the main thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct AudioMic {
    uint8_t byMICVolume;
    uint8_t byALCVolume;
    uint8_t bySpkMaxGain;
    uint8_t byLineOutVol;
};
static_assert(sizeof(AudioMic) == 4);
static_assert(offsetof(AudioMic, byLineOutVol) == 3);

struct AudioAEC {
    uint8_t byReserved;
    uint8_t byDoaGain;
    uint8_t byAecGain;
    uint8_t byGain;
    uint8_t byAECDelay;
    uint8_t byNROnVoice;
    uint8_t byNROffVoice;
    uint8_t byVADLevel;
    float fDbTalkThreshold;
};
static_assert(sizeof(AudioAEC) == 12);
static_assert(offsetof(AudioAEC, byVADLevel) == 7);
static_assert(offsetof(AudioAEC, fDbTalkThreshold) == 8);

struct DeviceName {
    char szBTName[32];
    char szUacName[32];
};
static_assert(sizeof(DeviceName) == 64);
static_assert(offsetof(DeviceName, szUacName) == 32);

extern "C" {
// Sets the defaults, then takes from the file at board path `path` (kept,
// at most 127 bytes) every field it holds within range. A missing file, or
// one that is no JSON or names no KT800, is replaced by the defaults (an
// existing one kept as <path>.bad); a folder there is neither read nor
// written. -1 for a null or too long path, else 0.
int env_load(const char *path);
// Writes the records to the file: a temporary file, synced, renamed over the
// old one. Lowers the modified flag first and raises it again when the
// write fails. 0.
int env_save();
// Nothing. 0.
int env_unload();
// The records: never null, valid for the life of the process.
AudioMic *env_get_mic();
AudioAEC *env_get_aec();
DeviceName *env_get_devname();
// The modified flag: a writer of a record sets 1, the main loop saves.
int env_get_modify();
int env_set_modify(int flag);
// Copies the longest prefix of `src` that is valid UTF-8 and fits `size`
// bytes with its NUL into `dst`. The bytes copied (without the NUL); 0 for
// a null or empty `src`, and for a null `dst` or size <= 0 (nothing written).
int json_utf8ncopy(char *dst, const char *src, int size);
}

// The records are shared between threads without a lock, one field (or
// byte) written whole at a time. These accessors make each such access a
// relaxed atomic one, so that readers on other threads see whole values.
template <class T>
inline T env_field_get(const T &field)
{
    return std::atomic_ref<T>(const_cast<T &>(field)).load(std::memory_order_relaxed);
}

template <class T>
inline void env_field_set(T &field, T value)
{
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

// Byte-wise copy into or out of a record with the same rule.
extern "C" {
void env_copy_bytes(void *dst, const void *src, size_t n);
}
