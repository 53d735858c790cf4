// MD5 (RFC 1321).
#pragma once

#include <cstdint>

struct MD5Context {
    uint32_t state[4];
    uint64_t count;  // bytes added so far
    uint8_t buffer[64];
};

extern "C" {
// The context is the caller's; `data` is read only during the call.
void libqvupk_MD5Init(MD5Context *ctx);
// Adds `len` bytes.
void libqvupk_MD5Update(MD5Context *ctx, const void *data, uint32_t len);
// The 16-byte digest of everything added; the context must be initialised
// again before further use.
void libqvupk_MD5Final(MD5Context *ctx, uint8_t digest[16]);
// The digest of a NUL-terminated text, without its NUL.
void libqvupk_MD5MakeString(const char *text, uint8_t digest[16]);
}
