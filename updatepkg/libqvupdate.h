// Update package library: reads the header, verifies every item's digest,
// then extracts the items and hands each to a callback.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t PKG_HEAD_MAGIC = 0xCDFAC190;
constexpr uint32_t PKG_ITEM_MAGIC = 0xCDFAE192;
constexpr uint32_t PKG_TAIL_MAGIC = 0xCDFAD191;
constexpr int PKG_TEXT_LEN = 128;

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
static_assert(offsetof(PkgHead, szVerText1) == 28);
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
static_assert(offsetof(PkgItemHead, szText1) == 36);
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

using PkgItemCallback = int (*)(const char *path, const char *target, int type, const char *text1,
                                const char *text2, int param);

int libqvupk_version();
int libqvupk_pkgversion(const char *path, char *text1, char *text2, char *model);
int libqvupk_update(const char *path, const char *model, const char *dir, PkgItemCallback callback);
