// The program's own SHA-1 (FIPS 180-4), used by the SRTP authentication of
// the RTSP streams. Everything else uses mbedTLS through
// core/sslapi/sslapi.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct sha1_context {
    uint32_t h[5];          // chaining words
    uint8_t block[64];      // bytes not yet compressed
    uint32_t used;          // bytes in `block`
    uint32_t total_hi;      // message length in bytes, high word
    uint32_t total_lo;      // and low word
};

void sha1_init(sha1_context *ctx);
void sha1_update(sha1_context *ctx, const void *data, size_t len);
// The 20-byte digest, big-endian. The context must be initialised again
// before another use.
void sha1_final(sha1_context *ctx, uint8_t digest[20]);
void sha1(const void *data, size_t len, uint8_t digest[20]);
