// Update package library. A package is read twice through one open file:
// the verification pass checks every record and digest (and, for a checked
// update, the signature) before anything is written; the extraction pass
// then writes the items out one by one and hands each to the callback. One
// header record and one data buffer serve both, whatever the package size.
#include "updatepkg/libqvupdate.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>

#include "updatepkg/md5enc.h"

// The records are read as they lie in the file, which is little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

namespace {

std::atomic<PkgPathMap> s_pathMap{nullptr};

// A path as it is opened here, by value so that a temporary can be handed
// straight to fopen() and friends.
struct HostPath {
    char sz[PATH_MAX];
    const char *c_str() const { return sz; }
};

HostPath host_path(const char *path)
{
    HostPath h;
    libqvupk_host_path(path, h.sz, sizeof h.sz);
    return h;
}

constexpr int LIBQVUPK_VERSION = 10;
constexpr const char *MODEL_ANY = "KORVAN";

// The text-field mapping: an affine map with an odd factor is one-to-one on
// bytes, and the rotation after it moves the high bits down so that
// neighbouring characters do not land on neighbouring codes.
constexpr uint8_t scramble_byte(unsigned x)
{
    const auto y = static_cast<uint8_t>(x * 0x6Bu + 0xC5u);
    return static_cast<uint8_t>((y << 3) | (y >> 5));
}

struct ByteMap {
    uint8_t abyFwd[256];
    uint8_t abyInv[256];
};

constexpr ByteMap make_map()
{
    ByteMap m{};
    for (unsigned x = 0; x < 256; ++x)
        m.abyFwd[x] = scramble_byte(x);
    for (unsigned x = 0; x < 256; ++x)
        m.abyInv[m.abyFwd[x]] = static_cast<uint8_t>(x);
    return m;
}

constexpr ByteMap s_stMap = make_map();

constexpr bool map_is_one_to_one()
{
    for (unsigned x = 0; x < 256; ++x)
        if (s_stMap.abyInv[s_stMap.abyFwd[x]] != x)
            return false;
    return true;
}
static_assert(map_is_one_to_one());

// The open package with the records and the buffer of both passes.
struct PkgFile {
    FILE *fp = nullptr;
    PkgHead stHead;
    PkgItemHead stItem;
    uint8_t abyBuf[PKG_BUF_LEN];
    // Fed with every byte the verification pass reads up to the end of the
    // trailer, when the signature is looked at.
    crypto_sign_ed25519ph_state *pstSign = nullptr;

    PkgFile() = default;
    PkgFile(const PkgFile &) = delete;
    PkgFile &operator=(const PkgFile &) = delete;
    ~PkgFile()
    {
        if (fp != nullptr)
            fclose(fp);
    }
};

enum SignMode {
    SIGN_IGNORE,   // the unsigned format: bytes after the trailer are not looked at
    SIGN_REQUIRE,  // a valid signature by a trusted key, else refused
    SIGN_REPORT,   // a signature is checked when present and shown to the observer
};

struct WalkOpts {
    bool bStopOnDigest;
    SignMode emSign;
    const PkgTrust *pstTrust;
    int (*item_check)(const PkgItemHead *item);
    const PkgObserver *pstObserver;
};

[[nodiscard]] bool read_exact(PkgFile *pf, void *dst, size_t len)
{
    if (fread(dst, 1, len, pf->fp) != len)
        return false;
    if (pf->pstSign != nullptr)
        crypto_sign_ed25519ph_update(pf->pstSign, static_cast<const unsigned char *>(dst), len);
    return true;
}

// A text field is a zero-terminated text within its 128 bytes; one without
// its zero would run into the next field, so the package is refused.
[[nodiscard]] int unscramble_text(char *field)
{
    libqvupk_unscramble(field, PKG_TEXT_LEN);
    return memchr(field, '\0', PKG_TEXT_LEN) != nullptr ? 0 : PKG_ERR_STRUCT;
}

[[nodiscard]] int GetPkgHead(PkgFile *pf)
{
    PkgHead *h = &pf->stHead;
    if (fseeko(pf->fp, 0, SEEK_SET) != 0 || !read_exact(pf, h, sizeof *h))
        return PKG_ERR_STRUCT;
    if (h->nMagic != PKG_HEAD_MAGIC || h->nSize != static_cast<int32_t>(sizeof *h) ||
        h->nItemCount < 1)
        return PKG_ERR_STRUCT;
    if (unscramble_text(h->szVerText1) != 0 || unscramble_text(h->szVerText2) != 0 ||
        unscramble_text(h->szModel) != 0)
        return PKG_ERR_STRUCT;
    return 0;
}

[[nodiscard]] int read_item_head(PkgFile *pf, int index)
{
    PkgItemHead *it = &pf->stItem;
    if (!read_exact(pf, it, sizeof *it))
        return PKG_ERR_STRUCT;
    if (it->nSize != static_cast<int32_t>(sizeof *it) || it->nMagic != PKG_ITEM_MAGIC ||
        it->nIndex != index || it->nDataSize < 1)
        return PKG_ERR_STRUCT;
    if (unscramble_text(it->szText1) != 0 || unscramble_text(it->szText2) != 0 ||
        unscramble_text(it->szTarget) != 0)
        return PKG_ERR_STRUCT;
    return 0;
}

bool is_trusted(const PkgTrust *trust, const uint8_t key[32])
{
    for (int i = 0; i < trust->count; ++i)
        if (sodium_memcmp(trust->keys[i].aby, key, 32) == 0)
            return true;
    return false;
}

// The signature record behind the trailer; the hash state holds every byte
// up to the end of the trailer.
[[nodiscard]] int check_sign(PkgFile *pf, crypto_sign_ed25519ph_state *state, const WalkOpts *o,
                             int64_t offset)
{
    PkgSign s;
    if (fread(&s, 1, sizeof s, pf->fp) != sizeof s || s.nSize != static_cast<int32_t>(sizeof s) ||
        s.nMagic != PKG_SIGN_MAGIC)
        return PKG_ERR_UNSIGNED;
    // An unknown key is told only for a signature that is valid in itself.
    int rc = 0;
    static const uint8_t s_abyZero[sizeof s.abyReserved0] = {};
    if (memcmp(s.abyReserved0, s_abyZero, sizeof s_abyZero) != 0)
        rc = PKG_ERR_SIGNATURE;
    else if (fgetc(pf->fp) != EOF)
        rc = PKG_ERR_TRAILING;
    else if (crypto_sign_ed25519ph_final_verify(state, s.abySignature, s.abyPublicKey) != 0)
        rc = PKG_ERR_SIGNATURE;
    else if (o->pstTrust != nullptr && !is_trusted(o->pstTrust, s.abyPublicKey))
        rc = PKG_ERR_UNTRUSTED;
    if (o->pstObserver != nullptr && o->pstObserver->sign != nullptr)
        o->pstObserver->sign(o->pstObserver->user, &s, offset, rc);
    return rc;
}

// The verification pass, from the first item header on: every item's
// header and digest, the trailer and, as asked, the signature record.
[[nodiscard]] int checkupk(PkgFile *pf, crypto_sign_ed25519ph_state *state, const WalkOpts *o)
{
    const PkgObserver *obs = o->pstObserver;
    int64_t offset = sizeof(PkgHead);
    if (fseeko(pf->fp, offset, SEEK_SET) != 0)
        return PKG_ERR_STRUCT;
    int first_failure = 0;
    for (int i = 0; i < pf->stHead.nItemCount; ++i) {
        int rc = read_item_head(pf, i);
        if (rc != 0)
            return rc;
        if (o->item_check != nullptr && (rc = o->item_check(&pf->stItem)) != 0)
            return rc;
        MD5Context ctx;
        libqvupk_MD5Init(&ctx);
        for (int32_t left = pf->stItem.nDataSize; left > 0;) {
            const int32_t n = left < PKG_BUF_LEN ? left : PKG_BUF_LEN;
            if (!read_exact(pf, pf->abyBuf, static_cast<size_t>(n)))
                return PKG_ERR_STRUCT;
            libqvupk_MD5Update(&ctx, pf->abyBuf, static_cast<uint32_t>(n));
            left -= n;
        }
        uint8_t digest[16];
        libqvupk_MD5Final(&ctx, digest);
        if (obs != nullptr && obs->item != nullptr)
            obs->item(obs->user, &pf->stItem, offset, digest);
        if (memcmp(digest, pf->stItem.abyMd5, sizeof digest) != 0) {
            if (o->bStopOnDigest)
                return PKG_ERR_DIGEST;
            if (first_failure == 0)
                first_failure = PKG_ERR_DIGEST;
        }
        offset += static_cast<int64_t>(sizeof(PkgItemHead)) + pf->stItem.nDataSize;
    }
    PkgTail tail;
    if (!read_exact(pf, &tail, sizeof tail) || tail.nSize != static_cast<int32_t>(sizeof tail) ||
        tail.nMagic != PKG_TAIL_MAGIC)
        return PKG_ERR_STRUCT;
    if (obs != nullptr && obs->tail != nullptr)
        obs->tail(obs->user, &tail, offset);
    offset += static_cast<int64_t>(sizeof tail);
    if (o->emSign == SIGN_IGNORE)
        return first_failure;

    // The signature covers nothing behind the trailer.
    pf->pstSign = nullptr;
    const int rc = check_sign(pf, state, o, offset);
    if (rc == PKG_ERR_UNSIGNED && o->emSign == SIGN_REPORT)
        return first_failure;
    return first_failure != 0 ? first_failure : rc;
}

// The extraction pass: every item written out, checked again and handed to
// the callback.
[[nodiscard]] int CopyItem(PkgFile *pf, const char *dir, PkgItemCallback callback,
                           const PkgCheck *check)
{
    auto item_check = check != nullptr ? check->item_check : nullptr;
    auto stage = check != nullptr ? check->stage : nullptr;
    if (fseeko(pf->fp, sizeof(PkgHead), SEEK_SET) != 0)
        return PKG_ERR_STRUCT;
    for (int i = 0; i < pf->stHead.nItemCount; ++i) {
        int rc = read_item_head(pf, i);
        if (rc != 0)
            return rc;
        PkgItemHead *it = &pf->stItem;
        if (item_check != nullptr && (rc = item_check(it)) != 0)
            return rc;

        char szOut[PATH_MAX];
        bool temporary = true;
        int len;
        if (stage != nullptr) {
            if ((rc = stage(it, szOut, sizeof szOut)) != 0)
                return rc;
            temporary = false;
            len = static_cast<int>(strlen(szOut));
        } else if (it->nType <= 3) {
            len = snprintf(szOut, sizeof szOut, "%s/updatetmp.%s", dir, "bin");
        } else if (it->szTarget[0] != '\0') {
            len = snprintf(szOut, sizeof szOut, "%s", it->szTarget);
            temporary = false;
        } else {
            len = snprintf(szOut, sizeof szOut, "%s/updatetmp.%s", dir,
                           it->nType == 10 ? "sh" : "bin");
        }
        if (len < 0 || static_cast<size_t>(len) >= sizeof szOut)
            return PKG_ERR_WRITE;

        FILE *out = fopen(host_path(szOut).c_str(), "wb");
        if (out == nullptr)
            return PKG_ERR_WRITE;
        MD5Context ctx;
        libqvupk_MD5Init(&ctx);
        for (int32_t left = it->nDataSize; left > 0;) {
            const int32_t n = left < PKG_BUF_LEN ? left : PKG_BUF_LEN;
            if (!read_exact(pf, pf->abyBuf, static_cast<size_t>(n)) ||
                fwrite(pf->abyBuf, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
                fclose(out);
                remove(host_path(szOut).c_str());
                return PKG_ERR_WRITE;
            }
            libqvupk_MD5Update(&ctx, pf->abyBuf, static_cast<uint32_t>(n));
            left -= n;
        }
        // Buffered data reaches the file at close; a failure there is a
        // short write like any other. A staged file must be on the medium
        // before anything may rely on it.
        const bool synced = stage == nullptr || (fflush(out) == 0 && fsync(fileno(out)) == 0);
        if (fclose(out) != 0 || !synced) {
            remove(host_path(szOut).c_str());
            return PKG_ERR_WRITE;
        }
        chmod(host_path(szOut).c_str(), 0777);
        uint8_t digest[16];
        libqvupk_MD5Final(&ctx, digest);
        if (memcmp(digest, it->abyMd5, sizeof digest) != 0) {
            remove(host_path(szOut).c_str());
            return PKG_ERR_DIGEST;
        }
        rc = callback != nullptr
                 ? callback(szOut, it->szTarget, it->nType, it->szText1, it->szText2, it->nParam)
                 : 0;
        if (temporary)
            remove(host_path(szOut).c_str());
        if (rc != 0)
            return rc;
    }
    return 0;
}

[[nodiscard]] int open_package(PkgFile *pf, const char *path)
{
    pf->fp = fopen(host_path(path).c_str(), "rb");
    return pf->fp != nullptr ? 0 : PKG_ERR_OPEN;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

[[nodiscard]] bool parse_key(const char *text, size_t len, PkgKey *key)
{
    if (len != 2 * sizeof key->aby)
        return false;
    for (size_t i = 0; i < sizeof key->aby; ++i) {
        const int hi = hex_value(text[2 * i]);
        const int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        key->aby[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

}  // namespace

int libqvupk_version() { return LIBQVUPK_VERSION; }

void libqvupk_scramble(char *field, size_t len)
{
    for (size_t i = 0; i < len; ++i)
        field[i] = static_cast<char>(s_stMap.abyFwd[static_cast<uint8_t>(field[i])]);
}

void libqvupk_unscramble(char *field, size_t len)
{
    for (size_t i = 0; i < len; ++i)
        field[i] = static_cast<char>(s_stMap.abyInv[static_cast<uint8_t>(field[i])]);
}

int libqvupk_pkgversion(const char *path, char *text1, char *text2, char *model)
{
    PkgFile pf;
    int rc = open_package(&pf, path);
    if (rc != 0)
        return rc;
    if ((rc = GetPkgHead(&pf)) != 0)
        return rc;
    memcpy(text1, pf.stHead.szVerText1, PKG_TEXT_LEN);
    memcpy(text2, pf.stHead.szVerText2, PKG_TEXT_LEN);
    memcpy(model, pf.stHead.szModel, PKG_TEXT_LEN);
    return 0;
}

int libqvupk_update(const char *path, const char *model, const char *dir, PkgItemCallback callback)
{
    return libqvupk_update_checked(path, model, dir, callback, nullptr);
}

int libqvupk_update_checked(const char *path, const char *model, const char *dir,
                            PkgItemCallback callback, const PkgCheck *check)
{
    const PkgTrust *trust = check != nullptr ? check->trust : nullptr;
    auto item_check = check != nullptr ? check->item_check : nullptr;
    PkgFile pf;
    int rc = open_package(&pf, path);
    if (rc != 0)
        return rc;
    crypto_sign_ed25519ph_state state;
    if (trust != nullptr) {
        if (sodium_init() < 0)
            return PKG_ERR_SIGNATURE;
        crypto_sign_ed25519ph_init(&state);
        pf.pstSign = &state;
    }
    if ((rc = GetPkgHead(&pf)) != 0)
        return rc;
    if (strcmp(pf.stHead.szModel, MODEL_ANY) != 0 &&
        (model == nullptr || strcmp(pf.stHead.szModel, model) != 0))
        return PKG_ERR_MODEL;

    const WalkOpts opts{true, trust != nullptr ? SIGN_REQUIRE : SIGN_IGNORE, trust, item_check,
                        nullptr};
    if ((rc = checkupk(&pf, &state, &opts)) != 0)
        return rc;
    pf.pstSign = nullptr;
    if (check != nullptr && check->verified != nullptr && (rc = check->verified()) != 0)
        return rc;
    return CopyItem(&pf, dir, callback, check);
}

int libqvupk_inspect(const char *path, const PkgTrust *trust, const PkgObserver *observer)
{
    PkgFile pf;
    int rc = open_package(&pf, path);
    if (rc != 0)
        return rc;
    if (sodium_init() < 0)
        return PKG_ERR_SIGNATURE;
    crypto_sign_ed25519ph_state state;
    crypto_sign_ed25519ph_init(&state);
    pf.pstSign = &state;
    if ((rc = GetPkgHead(&pf)) != 0)
        return rc;
    if (observer != nullptr && observer->head != nullptr)
        observer->head(observer->user, &pf.stHead);
    const WalkOpts opts{false, SIGN_REPORT, trust, nullptr, observer};
    return checkupk(&pf, &state, &opts);
}

void libqvupk_set_path_map(PkgPathMap map) { s_pathMap.store(map); }

void libqvupk_host_path(const char *path, char *out, size_t len)
{
    if (len == 0)
        return;
    const PkgPathMap map = s_pathMap.load();
    if (map != nullptr) {
        map(path, out, len);
        return;
    }
    const int n = snprintf(out, len, "%s", path);
    if (n < 0 || static_cast<size_t>(n) >= len)
        out[0] = '\0';
}

int libqvupk_read_keys(const char *path, PkgKey *keys, int max)
{
    FILE *fp = fopen(host_path(path).c_str(), "r");
    if (fp == nullptr)
        return -1;
    int count = 0;
    char line[256];
    while (count < max && fgets(line, sizeof line, fp) != nullptr) {
        size_t len = strlen(line);
        if (len > 0 && line[len - 1] != '\n' && !feof(fp)) {
            // Longer than any key line: skip the rest of it.
            int c;
            while ((c = fgetc(fp)) != EOF && c != '\n') {
            }
            continue;
        }
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r' ||
                           line[len - 1] == ' ' || line[len - 1] == '\t'))
            line[--len] = '\0';
        const char *p = line;
        while (*p == ' ' || *p == '\t')
            ++p;
        len = strlen(p);
        if (len == 0 || *p == '#')
            continue;
        if (parse_key(p, len, &keys[count]))
            ++count;
    }
    fclose(fp);
    return count;
}
