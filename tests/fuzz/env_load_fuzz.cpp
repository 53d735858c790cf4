// The settings loader on any file: whatever the file holds, the records end
// up in range with names of whole UTF-8 characters, and what a save then
// writes loads back as exactly the same records.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "state/env.h"
#include "sim/board/sim_board.h"

namespace {

constexpr const char *FILE_PATH = "/jffs2/ConfAudio.json";
std::string g_root;

void remove_root()
{
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
}

// abort() runs no atexit handlers, so a failed check removes the scratch folder itself before it
// ends the process.
void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "env_load fuzz: %s\n", what);
        remove_root();
        abort();
    }
}

// True when the name has its NUL within the 32 bytes and json_utf8ncopy keeps everything before
// it. For "ab" plus a lone lead byte 0xC3 the NUL is at 3 but only 2 bytes are copied, so the name
// fails; an empty name passes with 0 == 0.
bool whole_name(const char (&name)[32])
{
    const void *nul = memchr(name, '\0', sizeof name);
    if (nul == nullptr)
        return false;
    char copy[sizeof name];
    return json_utf8ncopy(copy, name, sizeof copy) == static_cast<const char *>(nul) - name;
}

void check_ranges()
{
    const AudioMic &m = *env_get_mic();
    const AudioAEC &a = *env_get_aec();
    check(m.byMICVolume == 0 || m.byMICVolume == 3, "byMICVolume");
    check(m.byALCVolume <= 31 && m.bySpkMaxGain <= 30 && m.byLineOutVol <= 20, "AudioMic range");
    // The field table gives byReserved file position -1, so no file can move it from its default
    // 0.
    check(a.byReserved == 0, "byReserved");
    check(a.byDoaGain <= 50 && a.byAecGain <= 50 && a.byGain <= 50 && a.byAECDelay <= 12 &&
              a.byNROnVoice <= 29 && a.byNROffVoice <= 29,
          "AudioAEC range");
    // A NaN fails both comparisons and is caught here too.
    check(a.fDbTalkThreshold >= 0.0f && a.fDbTalkThreshold <= 128.0f, "fDbTalkThreshold");
    check(whole_name(env_get_devname()->szBTName), "szBTName");
    check(whole_name(env_get_devname()->szUacName), "szUacName");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // A folder in memory when there is one: every save syncs to disk.
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/kt800-fuzz-env.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        perror("mkdtemp");
        abort();
    }
    g_root = tmpl;
    sim::make_root(g_root);
    sim::set_root(g_root);
    // Registered after g_root was constructed, so at exit the handler runs before that string is
    // destroyed.
    atexit(remove_root);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *f = fopen((g_root + FILE_PATH).c_str(), "wb");
    check(f != nullptr, "cannot write the input");
    if (size > 0)
        fwrite(data, 1, size, f);
    fclose(f);

    check(env_load(FILE_PATH) == 0, "env_load result");
    check_ranges();
    // Copies, not pointers: the second load writes into the same records.
    const AudioMic mic = *env_get_mic();
    const AudioAEC aec = *env_get_aec();
    const DeviceName names = *env_get_devname();

    env_set_modify(1);
    env_save();
    // env_save returns 0 even when the write fails; only the flag, raised again, tells.
    check(env_get_modify() == 0, "save failed");
    check(env_load(FILE_PATH) == 0, "env_load result after the save");
    // The record has no padding, so comparing raw bytes compares just the fields.
    check(memcmp(&mic, env_get_mic(), sizeof mic) == 0, "AudioMic changed by save and load");
    check(memcmp(&aec, env_get_aec(), sizeof aec) == 0, "AudioAEC changed by save and load");
    // Compared as strings, so bytes behind the NUL do not count.
    check(strcmp(names.szBTName, env_get_devname()->szBTName) == 0 &&
              strcmp(names.szUacName, env_get_devname()->szUacName) == 0,
          "names changed by save and load");
    return 0;
}
