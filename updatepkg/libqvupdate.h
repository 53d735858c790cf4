// Update package library: reads the header, verifies every item's digest,
// then extracts the items and hands each to a callback.
//
// Every call runs on its caller's thread and blocks on the file; paths are
// board paths. The library keeps no state between calls, so calls on
// different threads do not meet. Records and strings handed to callbacks
// and observers are valid only during that call.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t PKG_HEAD_MAGIC = 0xCDFAC190;
constexpr uint32_t PKG_ITEM_MAGIC = 0xCDFAE192;
constexpr uint32_t PKG_TAIL_MAGIC = 0xCDFAD191;
constexpr uint32_t PKG_SIGN_MAGIC = 0xCDFAB193;
constexpr int PKG_TEXT_LEN = 128;
// Item data moves through one buffer of this size.
constexpr int PKG_BUF_LEN = 4096;

// Results of the library: 0, or the first failure.
constexpr int PKG_ERR_OPEN = -2;       // package cannot be opened
constexpr int PKG_ERR_STRUCT = -3;     // bad structure
constexpr int PKG_ERR_MODEL = -4;      // package for another model
constexpr int PKG_ERR_DIGEST = -5;     // item digest mismatch
constexpr int PKG_ERR_WRITE = -6;      // item file cannot be written, or item data short
constexpr int PKG_ERR_UNSIGNED = -7;   // no signature record after the trailer
constexpr int PKG_ERR_UNTRUSTED = -8;  // signed by a key that is not trusted
constexpr int PKG_ERR_SIGNATURE = -9;  // signature record present but not valid
constexpr int PKG_ERR_TRAILING = -15;  // bytes after the signature record

struct PkgHead {
    uint8_t abyReserved0[16];
    int32_t nSize;
    uint32_t nMagic;
    uint8_t abyReserved1[4];
    char szVerText1[PKG_TEXT_LEN];
    char szVerText2[PKG_TEXT_LEN];
    char szModel[PKG_TEXT_LEN];
    int32_t nItemCount;
    uint8_t abyReserved2[16];
};
static_assert(sizeof(PkgHead) == 432);
static_assert(offsetof(PkgHead, nSize) == 16);
static_assert(offsetof(PkgHead, nMagic) == 20);
static_assert(offsetof(PkgHead, szVerText1) == 28);
static_assert(offsetof(PkgHead, szVerText2) == 156);
static_assert(offsetof(PkgHead, szModel) == 284);
static_assert(offsetof(PkgHead, nItemCount) == 412);

struct PkgItemHead {
    uint8_t abyReserved0[16];
    int32_t nSize;
    uint32_t nMagic;
    int32_t nIndex;
    int32_t nType;
    int32_t nParam;
    char szText1[PKG_TEXT_LEN];
    char szText2[PKG_TEXT_LEN];
    char szTarget[PKG_TEXT_LEN];
    uint8_t abyMd5[16];
    int32_t nDataSize;
    uint8_t abyReserved1[16];
};
static_assert(sizeof(PkgItemHead) == 456);
static_assert(offsetof(PkgItemHead, nIndex) == 24);
static_assert(offsetof(PkgItemHead, nType) == 28);
static_assert(offsetof(PkgItemHead, nParam) == 32);
static_assert(offsetof(PkgItemHead, szText1) == 36);
static_assert(offsetof(PkgItemHead, szText2) == 164);
static_assert(offsetof(PkgItemHead, szTarget) == 292);
static_assert(offsetof(PkgItemHead, abyMd5) == 420);
static_assert(offsetof(PkgItemHead, nDataSize) == 436);

struct PkgTail {
    uint8_t abyReserved0[16];
    int32_t nSize;
    uint32_t nMagic;
    uint8_t abyReserved1[16];
};
static_assert(sizeof(PkgTail) == 40);
static_assert(offsetof(PkgTail, nMagic) == 20);

// The signature record of a signed package, right behind the trailer, where
// a reader of the unsigned format looks at nothing. The signature is
// Ed25519ph over every byte from offset 0 to the end of the trailer. Unlike
// the other records, every byte of it counts: the first 16 must be zero and
// nothing may follow it, so no byte of a signed package can change unnoticed.
struct PkgSign {
    uint8_t abyReserved0[16];
    int32_t nSize;
    uint32_t nMagic;
    uint8_t abyPublicKey[32];
    uint8_t abySignature[64];
};
static_assert(sizeof(PkgSign) == 120);
static_assert(offsetof(PkgSign, abyPublicKey) == 24);
static_assert(offsetof(PkgSign, abySignature) == 56);

using PkgItemCallback = int (*)(const char *path, const char *target, int type, const char *text1,
                                const char *text2, int param);

extern "C" {
// The library's version: 10.
int libqvupk_version();
// Copies the header's two version texts and its model name, unscrambled,
// PKG_TEXT_LEN bytes each, into the caller's buffers. 0, PKG_ERR_OPEN or
// PKG_ERR_STRUCT.
[[nodiscard]] int libqvupk_pkgversion(const char *path, char *text1, char *text2, char *model);
// Two passes over the package. The first checks the structure, the model
// (`model` or the name that fits every model) and every item's digest;
// only then the second writes each item to a file (images, and items
// without a target, as updatetmp.bin or .sh in `dir`; the others at their
// target), checks its digest again and calls `callback` with the file's
// path. A temporary file is removed when the callback returns. 0, the
// first PKG_ERR_* failure, or the callback's first non-zero result, which
// ends the update.
[[nodiscard]] int libqvupk_update(const char *path, const char *model, const char *dir,
                                  PkgItemCallback callback);
}

// An Ed25519 public key.
struct PkgKey {
    uint8_t aby[32];
};

// The keys a package's signature may be made with.
struct PkgTrust {
    const PkgKey *keys;
    int count;
};

// What a checking update adds to libqvupk_update. Every member may be null.
struct PkgCheck {
    // With keys, the verification pass also checks the package's signature
    // (streamed with the item digests) and requires one of these keys.
    const PkgTrust *trust;
    // Sees every item header in both passes, texts unscrambled; a non-zero
    // result refuses the package with that value (in the verification pass,
    // before anything is extracted).
    int (*item_check)(const PkgItemHead *item);
    // Runs once the verification pass has accepted everything, before the
    // first item is extracted; a non-zero result ends the update with it.
    int (*verified)();
    // Where the extraction pass writes an item instead of the library's own
    // choice (into `out`, `len` bytes; non-zero: the update ends with it).
    // Such a file is synced to its medium before it is handed over and
    // stays when the callback returns: it is the caller's from then on.
    int (*stage)(const PkgItemHead *item, char *out, size_t len);
};
// libqvupk_update with the checks of `check` (null: none); the results
// include those of the check's members.
extern "C" {
[[nodiscard]] int libqvupk_update_checked(const char *path, const char *model, const char *dir,
                                          PkgItemCallback callback, const PkgCheck *check);
}

// For tools: one pass over a package like the verification pass, showing
// every record to an observer (texts unscrambled). A digest mismatch is
// shown and the walk goes on; a structural failure ends it. The signature
// record, when present, is checked against `trust`, or without trust only
// against the key it names. Returns the structural failure that ended the
// walk, else the first digest or signature failure, else 0; an unsigned
// package is not a failure here (its observer sees no signature call).
struct PkgObserver {
    void *user;
    void (*head)(void *user, const PkgHead *head);
    void (*item)(void *user, const PkgItemHead *item, int64_t offset, const uint8_t digest[16]);
    void (*tail)(void *user, const PkgTail *tail, int64_t offset);
    void (*sign)(void *user, const PkgSign *sign, int64_t offset, int result);
};
extern "C" {
[[nodiscard]] int libqvupk_inspect(const char *path, const PkgTrust *trust,
                                   const PkgObserver *observer);
}

// The scrambling of the text fields: one fixed byte-to-byte mapping and its
// inverse, applied over a whole field.
extern "C" {
void libqvupk_scramble(char *field, size_t len);
void libqvupk_unscramble(char *field, size_t len);
}

// Where the library finds the files it is handed (a package, a key file, an
// item's file under `dir` or at its target): its caller maps the paths it
// uses, which are board paths on the device, to this machine's. The map
// writes the path for `path` into `out` (`len` bytes), the empty string when
// it does not fit. Set before the calls it is for (the update task sets the
// board port's); without one, a path is taken as it is. The item callback
// still sees the path as the library composed it.
using PkgPathMap = void (*)(const char *path, char *out, size_t len);
extern "C" {
void libqvupk_set_path_map(PkgPathMap map);
// The path as the library opens it, through the map now set.
void libqvupk_host_path(const char *path, char *out, size_t len);
}

// A key file: one Ed25519 public key per line as 64 hexadecimal digits;
// empty lines and lines starting with '#' are skipped, anything else is not
// a key. Reads up to `max` keys; returns how many, or -1 when the file
// cannot be opened.
extern "C" {
[[nodiscard]] int libqvupk_read_keys(const char *path, PkgKey *keys, int max);
}
