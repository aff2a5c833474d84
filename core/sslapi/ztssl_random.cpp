// The process's one random generator: a CTR-DRBG over the mbedTLS entropy
// sources. Any thread may draw from it; one mutex guards it.
#include "core/sslapi/sslapi.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

namespace {

// Turns one lazily seeded generator into raw bytes, 32-bit numbers, numbers below a bound and
// text. ztssl_random is the one place that draws from the generator, and the other public
// functions build on it, so they take no lock of their own and must not be called with g_lock
// held. The first draw does the seeding, and a failure there or later travels up the calls as a
// nonzero code.
std::mutex g_lock;   // guards everything below
bool g_seeded;
mbedtls_entropy_context g_entropy;
mbedtls_ctr_drbg_context g_drbg;

const char kPers[] = "orva-ztssl-random";

// Caller holds g_lock.
int seed_locked()
{
    if (g_seeded)
        return 0;
    mbedtls_entropy_init(&g_entropy);
    mbedtls_ctr_drbg_init(&g_drbg);
    int ret = mbedtls_ctr_drbg_seed(&g_drbg, mbedtls_entropy_func, &g_entropy,
                                    reinterpret_cast<const unsigned char *>(kPers), sizeof kPers - 1);
    if (ret != 0) {
        fprintf(stderr, " failed\n  ! mbedtls_ctr_drbg_seed returned -0x%04x\n", (unsigned)-ret);
        // Freeing both contexts and leaving g_seeded false lets the next draw start over from the
        // init calls.
        mbedtls_ctr_drbg_free(&g_drbg);
        mbedtls_entropy_free(&g_entropy);
        return ret;
    }
    g_seeded = true;
    return 0;
}

} // namespace

int ztssl_random(void *buf, size_t len)
{
    if (!buf && len)
        return -1;
    std::lock_guard<std::mutex> lk(g_lock);
    int ret = seed_locked();
    if (ret != 0)
        return ret;
    auto *p = static_cast<unsigned char *>(buf);
    while (len) {
        // The library refuses a larger request in one call, so a long buffer is filled in slices.
        // If a later slice fails, the earlier ones stay written.
        size_t n = len < MBEDTLS_CTR_DRBG_MAX_REQUEST ? len : MBEDTLS_CTR_DRBG_MAX_REQUEST;
        ret = mbedtls_ctr_drbg_random(&g_drbg, p, n);
        if (ret != 0) {
            fprintf(stderr, " failed\n  ! mbedtls_ctr_drbg_random returned -0x%04x\n", (unsigned)-ret);
            return ret;
        }
        p += n;
        len -= n;
    }
    return 0;
}

int ztssl_random_u32(uint32_t *out)
{
    if (!out)
        return -1;
    unsigned char b[4];
    int ret = ztssl_random(b, sizeof b);
    if (ret != 0)
        return ret;
    *out = ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
    return 0;
}

int ztssl_random_below(uint32_t bound, uint32_t *out)
{
    if (!out || bound == 0)
        return -1;
    // Draws above the largest multiple of bound are thrown away, so every
    // result is equally likely.
    uint32_t limit = UINT32_MAX - (UINT32_MAX % bound + 1) % bound;
    // For bound 10, UINT32_MAX % 10 is 5, so limit is UINT32_MAX - 6 and the six highest values
    // are redrawn. A power of two rejects nothing.
    for (;;) {
        uint32_t v;
        int ret = ztssl_random_u32(&v);
        if (ret != 0)
            return ret;
        if (v <= limit) {
            *out = v % bound;
            return 0;
        }
    }
}

// out needs room for len + 1 bytes; after a failed draw it has no terminator.
int ztssl_random_text(char *out, size_t len, const char *alphabet)
{
    if (!out || !alphabet)
        return -1;
    size_t n = strlen(alphabet);
    if (n == 0 || n > 256)
        return -1;
    // Bytes at or above the largest multiple of n below 256 are redrawn.
    unsigned limit = 256 - 256 % (unsigned)n;
    unsigned char pool[64];
    size_t avail = 0, used = 0;
    for (size_t i = 0; i < len;) {
        if (used == avail) {
            int ret = ztssl_random(pool, sizeof pool);
            if (ret != 0) {
                mbedtls_platform_zeroize(pool, sizeof pool);
                return ret;
            }
            avail = sizeof pool;
            used = 0;
        }
        unsigned b = pool[used++];
        // With 62 characters limit is 248: byte 247 gives index 61, while 248 to 255 would favour
        // the first eight characters.
        if (b < limit)
            out[i++] = alphabet[b % n];
    }
    out[len] = '\0';
    mbedtls_platform_zeroize(pool, sizeof pool);
    return 0;
}
