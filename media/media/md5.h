// MD5 (RFC 1321) for the local HTTP server's and the RTSP server's digest
// authentication, and the lower-case hex text of a digest.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <mbedtls/md5.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MD5_DIGEST_SIZE 16
#define MD5_HEX_SIZE 33   // 32 digits and the NUL

typedef struct Md5Context {
    mbedtls_md5_context md;   // bit count, state words, the pending block
    uint8_t digest[MD5_DIGEST_SIZE];
} Md5Context;

// 0, or -1 on a null context (or a failure of the digest code).
int md5_init(Md5Context *ctx);
int md5_update(Md5Context *ctx, const void *data, size_t length);
// Writes the digest to `digest` (16 bytes; may be ctx->digest) and keeps a
// copy in ctx->digest. The context must be initialised again before reuse.
int md5_final(uint8_t *digest, Md5Context *ctx);

// The 16 bytes as 32 lower-case hex digits and a NUL (MD5_HEX_SIZE bytes).
void util_digest_to_hex(const uint8_t *digest, char *text);

#ifdef __cplusplus
}
#endif
