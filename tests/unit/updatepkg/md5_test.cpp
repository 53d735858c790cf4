/*
 * Checks the MD5 functions against known digests, first over whole messages, then over one message
 * fed in pieces of many sizes, and last through the one-call string form. The helpers make the
 * calls in the order a context needs, Init, Update, Final, and turn the 16 raw bytes into
 * lower-case hex, so a failed comparison prints readable text. Each digest starts from a fresh
 * Init, and the cases share no state.
 */
#include "updatepkg/md5enc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string hex(const uint8_t d[16])
{
    // 32 digits and a terminator: each snprintf writes two digits and a NUL, the next call
    // overwrites that NUL, and the last one ends the string at out[32].
    char out[33];
    for (int i = 0; i < 16; ++i)
        snprintf(out + 2 * i, 3, "%02x", d[i]);
    return out;
}

std::string md5_of(const std::string &data)
{
    MD5Context ctx;
    libqvupk_MD5Init(&ctx);
    libqvupk_MD5Update(&ctx, data.data(), static_cast<uint32_t>(data.size()));
    uint8_t d[16];
    libqvupk_MD5Final(&ctx, d);
    return hex(d);
}

struct Vector {
    std::string input;
    const char *digest;
};

}  // namespace

// The test suite of RFC 1321, appendix A.5, and lengths around the padding
// boundaries (python3 -c "import hashlib; print(hashlib.md5(b'a'*N).hexdigest())").
TEST(Md5, KnownDigests)
{
    // A block is 64 bytes and padding needs at least 9 (the 0x80 byte and an 8-byte length). So 55
    // is the longest message that still fits one block, 56 spills into a second, and 119 and 120
    // are the same edge one block later.
    const std::vector<Vector> vectors = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
        {std::string(119, 'a'), "8a7bd0732ed6a28ce75f6dabc90e1613"},
        {std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
        {std::string(128, 'a'), "e510683b3f5ffe4093d021808bc6ff70"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const Vector &v : vectors) {
        SCOPED_TRACE(v.input.size());
        EXPECT_EQ(md5_of(v.input), v.digest);
    }
}

// The package reader feeds 4096-byte pieces and a short last one; any
// split must give the digest of the whole.
TEST(Md5, PiecesGiveTheDigestOfTheWhole)
{
    std::string data(10000, '\0');
    // The low byte of i * 131 + 7 repeats every 256 bytes; the XOR with i >> 5 breaks that
    // repetition, so a skipped or repeated block changes the data hashed.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 131 + 7) ^ (i >> 5));
    const std::string whole = md5_of(data);
    for (size_t piece : {1u, 3u, 55u, 63u, 64u, 65u, 127u, 4096u, 4097u}) {
        SCOPED_TRACE(piece);
        MD5Context ctx;
        libqvupk_MD5Init(&ctx);
        for (size_t at = 0; at < data.size(); at += piece)
            libqvupk_MD5Update(&ctx, data.data() + at,
                               static_cast<uint32_t>(std::min(piece, data.size() - at)));
        uint8_t d[16];
        libqvupk_MD5Final(&ctx, d);
        EXPECT_EQ(hex(d), whole);
    }
}

TEST(Md5, MakeStringHashesTheText)
{
    uint8_t d[16];
    libqvupk_MD5MakeString("message digest", d);
    EXPECT_EQ(hex(d), "f96b697d7cb7938d525a2f31aaf161d0");
}
