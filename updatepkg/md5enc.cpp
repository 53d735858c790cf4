// MD5 (RFC 1321). Whole blocks are hashed straight from the caller's data;
// only a partial block at either end goes through the context's buffer.
#include "updatepkg/md5enc.h"

#include <cstddef>
#include <cstring>

namespace {

// The count must stay within 1 to 31: a count of 0 would shift right by 32, which is undefined for
// a 32-bit value. The rounds below pass 4 to 23.
inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

inline uint32_t load_le(const uint8_t *p)
{
    uint32_t w;
    // Callers may pass data at any address, so the word is copied out with memcpy; reading it
    // through a uint32_t pointer could fault on a misaligned address.
    memcpy(&w, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap32(w);
#endif
    return w;
}

inline void store_le(uint8_t *p, uint32_t w)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap32(w);
#endif
    memcpy(p, &w, 4);
}

// The round functions in the forms that keep the dependency chain through b
// short: F with one operation fewer than its textbook form, G as a sum of two
// terms that do not overlap, so the term without b is ready early.
#define MD5_F(a, b, c, d, x, t, s)                     \
    a += (((c ^ d) & b) ^ d) + (x) + (t);              \
    a = rotl(a, s) + b
// No bit can be set in both ~d & c and d & b, so adding the two terms gives the same value as
// OR-ing them.
#define MD5_G(a, b, c, d, x, t, s)                     \
    a += (~d & c) + (x) + (t) + (d & b);               \
    a = rotl(a, s) + b
#define MD5_H(a, b, c, d, x, t, s)                     \
    a += (b ^ c ^ d) + (x) + (t);                      \
    a = rotl(a, s) + b
#define MD5_I(a, b, c, d, x, t, s)                     \
    a += (c ^ (b | ~d)) + (x) + (t);                   \
    a = rotl(a, s) + b

// Folds `blocks` times 64 bytes at `p` into `state`. Neither the byte count nor the buffer is
// touched here, so the caller keeps those in step; with zero blocks the state comes back
// unchanged.
void md5_blocks(uint32_t state[4], const uint8_t *p, size_t blocks)
{
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; blocks > 0; --blocks, p += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i)
            x[i] = load_le(p + 4 * i);
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

        // Each step changes only its first argument, and the next step reads that result as its b.
        // The names therefore rotate (a, d, c, b) instead of the values being moved, and the steps
        // cannot be reordered. This round takes the words in order.
        MD5_F(a, b, c, d, x[0], 0xd76aa478, 7);
        MD5_F(d, a, b, c, x[1], 0xe8c7b756, 12);
        MD5_F(c, d, a, b, x[2], 0x242070db, 17);
        MD5_F(b, c, d, a, x[3], 0xc1bdceee, 22);
        MD5_F(a, b, c, d, x[4], 0xf57c0faf, 7);
        MD5_F(d, a, b, c, x[5], 0x4787c62a, 12);
        MD5_F(c, d, a, b, x[6], 0xa8304613, 17);
        MD5_F(b, c, d, a, x[7], 0xfd469501, 22);
        MD5_F(a, b, c, d, x[8], 0x698098d8, 7);
        MD5_F(d, a, b, c, x[9], 0x8b44f7af, 12);
        MD5_F(c, d, a, b, x[10], 0xffff5bb1, 17);
        MD5_F(b, c, d, a, x[11], 0x895cd7be, 22);
        MD5_F(a, b, c, d, x[12], 0x6b901122, 7);
        MD5_F(d, a, b, c, x[13], 0xfd987193, 12);
        MD5_F(c, d, a, b, x[14], 0xa679438e, 17);
        MD5_F(b, c, d, a, x[15], 0x49b40821, 22);

        // Here the word index starts at 1 and advances by 5 modulo 16: 1, 6, 11, 0, 5 and so on,
        // so each word is again used once.
        MD5_G(a, b, c, d, x[1], 0xf61e2562, 5);
        MD5_G(d, a, b, c, x[6], 0xc040b340, 9);
        MD5_G(c, d, a, b, x[11], 0x265e5a51, 14);
        MD5_G(b, c, d, a, x[0], 0xe9b6c7aa, 20);
        MD5_G(a, b, c, d, x[5], 0xd62f105d, 5);
        MD5_G(d, a, b, c, x[10], 0x02441453, 9);
        MD5_G(c, d, a, b, x[15], 0xd8a1e681, 14);
        MD5_G(b, c, d, a, x[4], 0xe7d3fbc8, 20);
        MD5_G(a, b, c, d, x[9], 0x21e1cde6, 5);
        MD5_G(d, a, b, c, x[14], 0xc33707d6, 9);
        MD5_G(c, d, a, b, x[3], 0xf4d50d87, 14);
        MD5_G(b, c, d, a, x[8], 0x455a14ed, 20);
        MD5_G(a, b, c, d, x[13], 0xa9e3e905, 5);
        MD5_G(d, a, b, c, x[2], 0xfcefa3f8, 9);
        MD5_G(c, d, a, b, x[7], 0x676f02d9, 14);
        MD5_G(b, c, d, a, x[12], 0x8d2a4c8a, 20);

        // The index starts at 5 and advances by 3 modulo 16: 5, 8, 11, 14, 1.
        MD5_H(a, b, c, d, x[5], 0xfffa3942, 4);
        MD5_H(d, a, b, c, x[8], 0x8771f681, 11);
        MD5_H(c, d, a, b, x[11], 0x6d9d6122, 16);
        MD5_H(b, c, d, a, x[14], 0xfde5380c, 23);
        MD5_H(a, b, c, d, x[1], 0xa4beea44, 4);
        MD5_H(d, a, b, c, x[4], 0x4bdecfa9, 11);
        MD5_H(c, d, a, b, x[7], 0xf6bb4b60, 16);
        MD5_H(b, c, d, a, x[10], 0xbebfbc70, 23);
        MD5_H(a, b, c, d, x[13], 0x289b7ec6, 4);
        MD5_H(d, a, b, c, x[0], 0xeaa127fa, 11);
        MD5_H(c, d, a, b, x[3], 0xd4ef3085, 16);
        MD5_H(b, c, d, a, x[6], 0x04881d05, 23);
        MD5_H(a, b, c, d, x[9], 0xd9d4d039, 4);
        MD5_H(d, a, b, c, x[12], 0xe6db99e5, 11);
        MD5_H(c, d, a, b, x[15], 0x1fa27cf8, 16);
        MD5_H(b, c, d, a, x[2], 0xc4ac5665, 23);

        // The index starts at 0 and advances by 7 modulo 16: 0, 7, 14, 5, 12.
        MD5_I(a, b, c, d, x[0], 0xf4292244, 6);
        MD5_I(d, a, b, c, x[7], 0x432aff97, 10);
        MD5_I(c, d, a, b, x[14], 0xab9423a7, 15);
        MD5_I(b, c, d, a, x[5], 0xfc93a039, 21);
        MD5_I(a, b, c, d, x[12], 0x655b59c3, 6);
        MD5_I(d, a, b, c, x[3], 0x8f0ccc92, 10);
        MD5_I(c, d, a, b, x[10], 0xffeff47d, 15);
        MD5_I(b, c, d, a, x[1], 0x85845dd1, 21);
        MD5_I(a, b, c, d, x[8], 0x6fa87e4f, 6);
        MD5_I(d, a, b, c, x[15], 0xfe2ce6e0, 10);
        MD5_I(c, d, a, b, x[6], 0xa3014314, 15);
        MD5_I(b, c, d, a, x[13], 0x4e0811a1, 21);
        MD5_I(a, b, c, d, x[4], 0xf7537e82, 6);
        MD5_I(d, a, b, c, x[11], 0xbd3af235, 10);
        MD5_I(c, d, a, b, x[2], 0x2ad7d2bb, 15);
        MD5_I(b, c, d, a, x[9], 0xeb86d391, 21);

        // Adding the values from before the block chains it to the earlier ones; without this the
        // steps could be run backwards from the result.
        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

}  // namespace

// The buffer needs no clearing: a count of 0 marks it as empty, and its bytes are written before
// they are read.
void libqvupk_MD5Init(MD5Context *ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->count = 0;
}

// Input may arrive in pieces of any size with the same digest. With 60 bytes buffered and 100
// added, 4 complete the buffered block, 64 are hashed in place and 32 stay in the buffer.
void libqvupk_MD5Update(MD5Context *ctx, const void *data, uint32_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // The fill level of the buffer is not stored but derived from the count, so it must be read
    // before `len` is added.
    size_t have = static_cast<size_t>(ctx->count % 64);
    ctx->count += len;
    if (have != 0) {
        size_t take = 64 - have;
        // Strictly less: a piece that exactly fills the block goes on to be hashed, so the buffer
        // never stays full between calls.
        if (len < take) {
            memcpy(ctx->buffer + have, p, len);
            return;
        }
        memcpy(ctx->buffer + have, p, take);
        md5_blocks(ctx->state, ctx->buffer, 1);
        p += take;
        len -= static_cast<uint32_t>(take);
    }
    if (len >= 64) {
        md5_blocks(ctx->state, p, len / 64);
        p += len & ~63u;
        len &= 63u;
    }
    // Any earlier partial block has been hashed by now, so the rest starts at the front of the
    // buffer.
    if (len != 0)
        memcpy(ctx->buffer, p, len);
}

void libqvupk_MD5Final(MD5Context *ctx, uint8_t digest[16])
{
    // The longest padding is 64 bytes, needed when 56 are buffered, so this array always suffices.
    uint8_t pad[72] = {0x80};
    // Taken before padding, because the updates below advance the count too. For a 3-byte message
    // this is 24, the padding is 53 bytes, and 3 + 53 + 8 fills one block.
    const uint64_t bits = ctx->count * 8;
    size_t have = static_cast<size_t>(ctx->count % 64);
    // Pad to 56 bytes into a block, then the length in bits.
    size_t padlen = have < 56 ? 56 - have : 120 - have;
    uint8_t len_le[8];
    for (int i = 0; i < 8; ++i)
        len_le[i] = static_cast<uint8_t>(bits >> (8 * i));
    libqvupk_MD5Update(ctx, pad, static_cast<uint32_t>(padlen));
    // The padding left exactly 56 bytes buffered, so these 8 complete the last block and the state
    // is final.
    libqvupk_MD5Update(ctx, len_le, 8);
    for (int i = 0; i < 4; ++i)
        store_le(digest + 4 * i, ctx->state[i]);
    memset(ctx, 0, sizeof *ctx);
}

void libqvupk_MD5MakeString(const char *text, uint8_t digest[16])
{
    MD5Context ctx;
    libqvupk_MD5Init(&ctx);
    libqvupk_MD5Update(&ctx, text, static_cast<uint32_t>(strlen(text)));
    libqvupk_MD5Final(&ctx, digest);
}
