/*
 * Takes bit fields and Exp-Golomb codes out of a byte span through a 32-bit cache. The other reads
 * are built on bitreader_read_bits, which drains the cache and calls refill when it is empty; once
 * overrun is set, later reads return 0, so one check at the end covers a whole parse.
 */
#include "media/media/bitreader.h"

#include <string.h>

namespace {

// Loads up to four more bytes; false when the data is used up.
bool refill(BitReader *r)
{
    uint32_t avail = (uint32_t)(r->data + r->length - r->next);
    if (avail == 0)
        return false;
    uint32_t k = avail < 4 ? avail : 4;
    uint32_t w = 0;
    // Left-aligned even when short: the bytes AB CD EF give 0xABCDEF00 with 24 valid bits.
    for (uint32_t i = 0; i < k; i++)
        w |= (uint32_t)r->next[i] << (24 - 8 * i);
    r->next += k;
    r->cache = w;
    r->bits_left = 8 * k;
    return true;
}

}  // namespace

extern "C" {

int bitreader_init(const uint8_t *data, uint32_t length, BitReader *reader)
{
    if (!reader)
        return -1;
    memset(reader, 0, sizeof(*reader));
    reader->data = data;
    reader->length = data ? length : 0;
    reader->next = data;
    if (reader->length)
        refill(reader);
    return 0;
}

uint32_t bitreader_read_bits(BitReader *r, unsigned n)
{
    if (n == 0)
        return 0;
    if (n > 32 || r->overrun) {
        r->overrun = 1;
        return 0;
    }
    uint32_t v = 0;
    while (n) {
        if (r->bits_left == 0 && !refill(r)) {
            r->overrun = 1;
            return 0;
        }
        unsigned k = n < r->bits_left ? n : r->bits_left;
        // Shifting a 32-bit value by 32 is undefined, so a full-word take has its own branch here
        // and below.
        uint32_t top = k == 32 ? r->cache : r->cache >> (32 - k);
        v = k == 32 ? top : (v << k) | top;
        r->cache = k == 32 ? 0 : r->cache << k;
        r->bits_left -= k;
        n -= k;
    }
    return v;
}

uint32_t bitreader_read_bit(BitReader *r) { return bitreader_read_bits(r, 1); }

void bitreader_skip_bits(BitReader *r, uint64_t n)
{
    // Stops at the first overrun, so a huge count ends with the data.
    while (n && !r->overrun) {
        unsigned k = n > 32 ? 32 : (unsigned)n;
        bitreader_read_bits(r, k);
        n -= k;
    }
}

uint32_t bitreader_read_ue(BitReader *r)
{
    unsigned zeros = 0;
    while (zeros < 32) {
        uint32_t b = bitreader_read_bit(r);
        if (r->overrun)
            return 0;
        if (b)
            break;
        zeros++;
    }
    if (zeros == 0 || zeros == 32)
        return 0;
    // For the bits 00101, two zeros and the suffix 01 give 3 + 1 = 4.
    uint32_t rest = bitreader_read_bits(r, zeros);
    if (r->overrun)
        return 0;
    return ((1u << zeros) - 1) + rest;
}

int32_t bitreader_read_se(BitReader *r)
{
    // The ue values 1, 2, 3 and 4 become 1, -1, 2 and -2.
    uint32_t k = bitreader_read_ue(r) + 1;   // ue tops out at 2^32 - 2
    int32_t v = (int32_t)(k >> 1);
    return (k & 1) ? -v : v;
}

uint64_t bitreader_bits_left(const BitReader *r)
{
    if (r->overrun)
        return 0;
    return r->bits_left + 8ull * (uint64_t)(r->data + r->length - r->next);
}

int bitreader_failed(const BitReader *r) { return r->overrun ? 1 : 0; }

}  // extern "C"
