/*
 * Computes MD5 through Mbed TLS in the order init, update, final, and writes a digest as hex text;
 * md5_final also releases the library context, so each md5_init needs one md5_final.
 */
#include "media/media/md5.h"

#include <string.h>

extern "C" {

int md5_init(Md5Context *ctx)
{
    if (!ctx)
        return -1;
    memset(ctx->digest, 0, sizeof(ctx->digest));
    mbedtls_md5_init(&ctx->md);
    return mbedtls_md5_starts_ret(&ctx->md) == 0 ? 0 : -1;
}

int md5_update(Md5Context *ctx, const void *data, size_t length)
{
    if (!ctx || (length && !data))
        return -1;
    if (length == 0)
        return 0;
    return mbedtls_md5_update_ret(&ctx->md, static_cast<const unsigned char *>(data), length) == 0 ? 0 : -1;
}

int md5_final(uint8_t *digest, Md5Context *ctx)
{
    if (!ctx)
        return -1;
    int rc = mbedtls_md5_finish_ret(&ctx->md, ctx->digest);
    // Released before rc is checked, so a failed finish does not keep the context either.
    mbedtls_md5_free(&ctx->md);
    if (rc != 0)
        return -1;
    if (digest && digest != ctx->digest)
        memcpy(digest, ctx->digest, MD5_DIGEST_SIZE);
    return 0;
}

void util_digest_to_hex(const uint8_t *digest, char *text)
{
    static const char hex[] = "0123456789abcdef";
    if (!text)
        return;
    if (!digest) {
        text[0] = 0;
        return;
    }
    for (int i = 0; i < MD5_DIGEST_SIZE; i++) {
        // High half first: 0xA3 becomes "a3".
        text[2 * i] = hex[digest[i] >> 4];
        text[2 * i + 1] = hex[digest[i] & 15];
    }
    text[2 * MD5_DIGEST_SIZE] = 0;
}

}  // extern "C"
