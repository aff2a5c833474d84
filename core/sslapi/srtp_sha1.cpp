// SHA-1 of FIPS 180-4.
#include "core/sslapi/srtp_sha1.h"

#include <string.h>

#include "platform/bytes.h"

namespace {

inline uint32_t rol(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

void compress(uint32_t h[5], const uint8_t block[64])
{
    uint32_t w[80];
    for (int i = 0; i < 16; i++)
        w[i] = get_be32(block + 4 * i);
    for (int i = 16; i < 80; i++)
        w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

} // namespace

void sha1_init(sha1_context *ctx)
{
    ctx->h[0] = 0x67452301;
    ctx->h[1] = 0xefcdab89;
    ctx->h[2] = 0x98badcfe;
    ctx->h[3] = 0x10325476;
    ctx->h[4] = 0xc3d2e1f0;
    memset(ctx->block, 0, sizeof ctx->block);
    ctx->used = 0;
    ctx->total_hi = 0;
    ctx->total_lo = 0;
}

void sha1_update(sha1_context *ctx, const void *data, size_t len)
{
    const auto *p = static_cast<const uint8_t *>(data);
    uint64_t total = ((uint64_t)ctx->total_hi << 32 | ctx->total_lo) + len;
    ctx->total_hi = (uint32_t)(total >> 32);
    ctx->total_lo = (uint32_t)total;
    while (len) {
        size_t n = 64 - ctx->used;
        if (n > len)
            n = len;
        memcpy(ctx->block + ctx->used, p, n);
        ctx->used += (uint32_t)n;
        p += n;
        len -= n;
        if (ctx->used == 64) {
            compress(ctx->h, ctx->block);
            ctx->used = 0;
        }
    }
}

void sha1_final(sha1_context *ctx, uint8_t digest[20])
{
    uint64_t bits = ((uint64_t)ctx->total_hi << 32 | ctx->total_lo) << 3;
    ctx->block[ctx->used++] = 0x80;
    if (ctx->used > 56) {
        memset(ctx->block + ctx->used, 0, 64 - ctx->used);
        compress(ctx->h, ctx->block);
        ctx->used = 0;
    }
    memset(ctx->block + ctx->used, 0, 56 - ctx->used);
    put_be64(ctx->block + 56, bits);
    compress(ctx->h, ctx->block);
    for (int i = 0; i < 5; i++)
        put_be32(digest + 4 * i, ctx->h[i]);
    memset(ctx, 0, sizeof *ctx);
}

void sha1(const void *data, size_t len, uint8_t digest[20])
{
    sha1_context ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, data, len);
    sha1_final(&ctx, digest);
}
