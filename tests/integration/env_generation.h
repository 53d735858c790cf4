// One complete set of settings per generation number: every field of the
// set derives from the number, so a file that mixes two saves, or holds part
// of one, shows as a set that matches no generation. Generation 0 is the
// defaults.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

#include "state/env.h"

namespace kt800test {

struct SettingsSet {
    AudioMic mic;
    AudioAEC aec;
    DeviceName names;
};

inline SettingsSet settings_of_generation(unsigned g)
{
    SettingsSet s{};
    if (g == 0) {
        s.mic = {0, 28, 10, 19};
        s.aec = {0, 35, 40, 5, 0, 5, 3, 0, 32.0f};
        strcpy(s.names.szBTName, "KT300");
        strcpy(s.names.szUacName, "KT300");
        return s;
    }
    auto b = [](unsigned v) { return static_cast<uint8_t>(v); };
    s.mic = {b(g % 2 ? 3 : 0), b(g % 32), b(g % 31), b(g % 21)};
    s.aec = {0,          b(g % 51),      b(g / 51 % 51), b(g * 7 % 51), b(g % 13),
             b(g % 30), b(g / 30 % 30), b(g % 256),     static_cast<float>(g % 1281) / 10.0f};
    snprintf(s.names.szBTName, sizeof s.names.szBTName, "gen-%u", g);
    // Names of changing length, with a two-byte character.
    std::string uac = "\xC3\xA9" + std::to_string(g) + std::string(g % 20, 'x');
    snprintf(s.names.szUacName, sizeof s.names.szUacName, "%s", uac.c_str());
    return s;
}

// The generation a set of records claims by its Bluetooth name (0 for the
// defaults, -1 for neither).
inline long generation_claimed(const DeviceName &names)
{
    unsigned g;
    char end;
    if (sscanf(names.szBTName, "gen-%u%c", &g, &end) == 1)
        return g;
    return strcmp(names.szBTName, "KT300") == 0 ? 0 : -1;
}

inline bool same_settings(const SettingsSet &a, const SettingsSet &b)
{
    return memcmp(&a.mic, &b.mic, sizeof a.mic) == 0 && memcmp(&a.aec, &b.aec, sizeof a.aec) == 0 &&
           strcmp(a.names.szBTName, b.names.szBTName) == 0 &&
           strcmp(a.names.szUacName, b.names.szUacName) == 0;
}

}  // namespace kt800test
