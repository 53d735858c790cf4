#include "state/env.h"

#include <fcntl.h>
#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "state/env_fields.h"
#include "board/board.h"

namespace {

constexpr size_t ENV_PATH_MAX = 128;
constexpr const char *ENV_DEVID = "KT800";
// A new settings file; an existing one keeps its own mode.
constexpr mode_t ENV_FILE_MODE = 0644;

struct EnvVersion {
    int32_t nVer;
    char szDevID[32];
};

AudioMic envMic;
AudioAEC envAec;
DeviceName envDevName;
char szEnvFile[ENV_PATH_MAX];
std::atomic<int32_t> s_bModifyFlag{0};
bool s_bDirReported = false;  // main thread only

// A field of a record, read or written as the table row says.
double field_get(const EnvField &f, const void *record)
{
    const auto *p = static_cast<const uint8_t *>(record) + f.offset;
    if (!f.is_float)
        return *p;
    float v;
    memcpy(&v, p, sizeof v);
    return v;
}

void field_set(const EnvField &f, void *record, double v)
{
    auto *p = static_cast<uint8_t *>(record) + f.offset;
    if (!f.is_float) {
        *p = static_cast<uint8_t>(v);
        return;
    }
    auto x = static_cast<float>(v);
    memcpy(p, &x, sizeof x);
}

void env_set_defaults()
{
    memset(&envMic, 0, sizeof envMic);
    memset(&envAec, 0, sizeof envAec);
    memset(&envDevName, 0, sizeof envDevName);
    for (const EnvField &f : ENV_MIC_FIELDS)
        field_set(f, &envMic, f.def);
    for (const EnvField &f : ENV_AEC_FIELDS)
        field_set(f, &envAec, f.def);
    strcpy(envDevName.szBTName, "KT300");
    strcpy(envDevName.szUacName, "KT300");
}

// A field of the file, kept when it passes the field's range test. A byte
// field takes the integer's low 8 bits; a float field takes a real.
void load_field(json_t *group, const EnvField &f, void *record)
{
    json_t *v = json_object_get(group, f.name);
    if (v == nullptr)
        return;
    if (!f.is_float) {
        auto b = static_cast<uint8_t>(json_integer_value(v));
        if (f.allowed(b))
            field_set(f, record, b);
        return;
    }
    // Narrowing a double beyond the float range is undefined, and such a
    // value fails the range test anyway.
    double d = json_real_value(v);
    if (d >= -FLT_MAX && d <= FLT_MAX) {
        auto x = static_cast<float>(d);
        if (f.allowed(x))
            field_set(f, record, x);
    }
}

void load_record(json_t *group, EnvFields fields, void *record)
{
    for (const EnvField &f : fields) {
        if (f.file_pos >= 0)
            load_field(group, f, record);
    }
}

void load_name(json_t *group, const char *key, char (&field)[32])
{
    json_t *v = json_object_get(group, key);
    if (json_is_string(v))
        json_utf8ncopy(field, json_string_value(v), sizeof field);
}

void load_groups(json_t *top)
{
    if (json_t *mic = json_object_get(top, "AudioMic"))
        load_record(mic, ENV_MIC_FIELDS, &envMic);
    if (json_t *aec = json_object_get(top, "AudioAEC"))
        load_record(aec, ENV_AEC_FIELDS, &envAec);
    if (json_t *names = json_object_get(top, "DeviceName")) {
        load_name(names, "szBTName", envDevName.szBTName);
        load_name(names, "szUacName", envDevName.szUacName);
    }
}

// A name as the file gets it: its longest valid UTF-8 prefix, so that one
// bad byte cannot make the library refuse the whole document.
json_t *name_json(const char (&field)[32])
{
    char raw[sizeof field + 1];
    env_copy_bytes(raw, field, sizeof field);
    raw[sizeof field] = '\0';
    char clean[sizeof raw];
    json_utf8ncopy(clean, raw, sizeof clean);
    return json_string(clean);
}

// A record's group of the file, its keys in their file order.
json_t *record_json(EnvFields fields, const void *record)
{
    json_t *group = json_object();
    for (int pos = 0; pos < static_cast<int>(fields.size()); ++pos) {
        for (const EnvField &f : fields) {
            if (f.file_pos != pos)
                continue;
            double v = field_get(f, record);
            if (!f.is_float) {
                json_object_set_new(group, f.name, json_integer(static_cast<json_int_t>(v)));
                continue;
            }
            // JSON has no NaN or infinity: such a value would leave the key
            // out, and the next load would take the default anyway.
            auto x = static_cast<float>(v);
            if (!std::isfinite(x))
                x = static_cast<float>(f.def);
            json_object_set_new(group, f.name, json_real(x));
        }
    }
    return group;
}

json_t *envdump_all_json()
{
    AudioMic mic;
    AudioAEC aec;
    env_copy_bytes(&mic, &envMic, sizeof mic);
    env_copy_bytes(&aec, &envAec, sizeof aec);

    EnvVersion ver{1, {}};
    strcpy(ver.szDevID, ENV_DEVID);

    json_t *jver = json_object();
    json_object_set_new(jver, "nVer", json_integer(ver.nVer));
    json_object_set_new(jver, "szDevID", json_string(ver.szDevID));

    json_t *jmic = record_json(ENV_MIC_FIELDS, &mic);
    json_t *jaec = record_json(ENV_AEC_FIELDS, &aec);

    json_t *jname = json_object();
    json_object_set_new(jname, "szBTName", name_json(envDevName.szBTName));
    json_object_set_new(jname, "szUacName", name_json(envDevName.szUacName));

    json_t *top = json_object();
    json_object_set_new(top, "EnvVersion", jver);
    json_object_set_new(top, "AudioMic", jmic);
    json_object_set_new(top, "AudioAEC", jaec);
    json_object_set_new(top, "DeviceName", jname);

    json_t *root = json_object();
    json_object_set_new(root, "KT300BTWIFI", top);
    return root;
}

// A settings path that is a folder can be neither read nor replaced; the
// operator hears of it once, not at every save.
bool env_is_folder(const struct stat &st)
{
    if (!S_ISDIR(st.st_mode))
        return false;
    if (!s_bDirReported) {
        s_bDirReported = true;
        printf("env: %s is a directory: settings are not loaded or saved\n", szEnvFile);
    }
    return true;
}

// The settings file is replaced, never rewritten in place: the document goes
// to a temporary file in the same folder, reaches the disk, and is renamed
// over the old file. A save that fails or is cut short leaves the old file.
// The new file gets `mode`, or the old file's mode when `mode` is 0. A
// settings path that is a link is replaced by the file, as a rename does.
int env_write_file(json_t *doc, mode_t mode)
{
    const BoardPath file = board_path_nofollow(szEnvFile);
    if (file.sz[0] == '\0')
        return -1;
    struct stat st;
    if (stat(board_path(szEnvFile).c_str(), &st) == 0) {
        if (env_is_folder(st))
            return -1;
        if (mode == 0)
            mode = st.st_mode & 07777;
    }
    char tmp[sizeof file.sz + 8];
    snprintf(tmp, sizeof tmp, "%s.tmp", file.sz);

    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, ENV_FILE_MODE);
    if (fd < 0)
        return -1;
    // Past the umask, as the old file had it.
    int rc = mode != 0 ? fchmod(fd, mode) : 0;
    if (rc == 0)
        rc = json_dumpfd(doc, fd, JSON_INDENT(4));
    if (rc == 0 && fsync(fd) != 0)
        rc = -1;
    if (close(fd) != 0)
        rc = -1;
    if (rc == 0 && rename(tmp, file.sz) != 0)
        rc = -1;
    if (rc != 0) {
        unlink(tmp);
        return -1;
    }

    char dir[sizeof file.sz];
    strcpy(dir, file.sz);
    char *slash = strrchr(dir, '/');
    if (slash == dir)
        slash[1] = '\0';
    else if (slash != nullptr)
        *slash = '\0';
    else
        strcpy(dir, ".");
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

int env_write_all(mode_t mode = 0)
{
    json_t *doc = envdump_all_json();
    int rc = doc != nullptr ? env_write_file(doc, mode) : -1;
    json_decref(doc);
    return rc;
}

// A file that the load refuses is about to be replaced by the defaults; it
// stays beside them as "<file>.bad" (only the latest one), for a user to
// recover what it held. Its mode goes to the new file; 0 when there was none.
mode_t env_keep_refused()
{
    const BoardPath file = board_path_nofollow(szEnvFile);
    struct stat st;
    if (file.sz[0] == '\0' || stat(board_path(szEnvFile).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    char bad[sizeof file.sz + 8];
    snprintf(bad, sizeof bad, "%s.bad", file.sz);
    rename(file.sz, bad);
    return st.st_mode & 07777;
}

// Step 5 and 6 of the load: the version group must name this model.
bool env_accepted(json_t *root, json_t **top)
{
    *top = json_object_get(root, "KT300BTWIFI");
    json_t *ver = json_object_get(*top, "EnvVersion");
    if (!json_is_object(*top) || !json_is_object(ver))
        return false;
    if (json_object_get(ver, "nVer") == nullptr)
        return false;
    json_t *id = json_object_get(ver, "szDevID");
    if (!json_is_string(id))
        return false;
    char devid[32];
    json_utf8ncopy(devid, json_string_value(id), sizeof devid);
    return strcmp(devid, ENV_DEVID) == 0;
}

}  // namespace

void env_copy_bytes(void *dst, const void *src, size_t n)
{
    auto *d = static_cast<uint8_t *>(dst);
    const auto *s = static_cast<const uint8_t *>(src);
    for (size_t i = 0; i < n; ++i)
        env_field_set(d[i], env_field_get(s[i]));
}

int env_load(const char *path)
{
    if (path == nullptr || strlen(path) >= ENV_PATH_MAX)
        return -1;
    env_set_defaults();
    strcpy(szEnvFile, path);

    const BoardPath file = board_path(szEnvFile);
    struct stat st;
    if (stat(file.sz, &st) == 0 && env_is_folder(st))
        return 0;
    json_error_t err;
    json_t *root = json_load_file(file.sz, 0, &err);
    json_t *top = nullptr;
    if (root != nullptr && env_accepted(root, &top)) {
        load_groups(top);
        json_decref(root);
        return 0;
    }
    json_decref(root);
    env_write_all(env_keep_refused());
    return 0;
}

int env_save()
{
    // The flag is taken before the document is built: a change landing while
    // the save runs raises it again and is written by the next save.
    s_bModifyFlag.exchange(0);
    if (env_write_all() != 0)
        s_bModifyFlag.store(1);
    return 0;
}

int env_unload() { return 0; }

AudioMic *env_get_mic() { return &envMic; }
AudioAEC *env_get_aec() { return &envAec; }
DeviceName *env_get_devname() { return &envDevName; }

int env_get_modify() { return s_bModifyFlag.load(std::memory_order_relaxed); }

int env_set_modify(int flag)
{
    s_bModifyFlag.store(flag, std::memory_order_relaxed);
    return 0;
}

int json_utf8ncopy(char *dst, const char *src, int size)
{
    if (dst == nullptr || size <= 0)
        return 0;
    dst[0] = '\0';
    if (src == nullptr || src[0] == '\0')
        return 0;

    const auto *s = reinterpret_cast<const unsigned char *>(src);
    int n = 0;
    while (s[n] != 0) {
        unsigned char c = s[n];
        int len;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (c <= 0x7F) {
            len = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0)
                lo = 0xA0;  // overlong
            else if (c == 0xED)
                hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0)
                lo = 0x90;  // overlong
            else if (c == 0xF4)
                hi = 0x8F;  // above U+10FFFF
        } else {
            break;
        }
        bool ok = true;
        for (int k = 1; k < len && ok; ++k) {
            unsigned char cc = s[n + k];
            ok = k == 1 ? (cc >= lo && cc <= hi) : (cc >= 0x80 && cc <= 0xBF);
        }
        if (!ok || n + len >= size)
            break;
        n += len;
    }
    memcpy(dst, src, static_cast<size_t>(n));
    dst[n] = '\0';
    return n;
}
