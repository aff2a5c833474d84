// Most-significant-bit-first reader over a byte span, with the Exp-Golomb
// codes of H.264 and H.265.
//
// A 32-bit cache word is loaded big-endian from the data and refilled as it
// runs out. The reader never looks past `length`: a read that needs bits the
// data does not have returns 0 and sets `overrun`, which stays set, so a
// parser reads a whole structure and checks once (bitreader_failed) that it
// was all there. Parameter sets arrive from files and from peers, so a short
// one must be an error, not a read past its end.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BitReader {
    const uint8_t *data;
    uint32_t length;
    const uint8_t *next;   // next byte to load into the cache
    uint32_t cache;        // unread bits, left-aligned
    uint32_t bits_left;    // valid bits in the cache
    uint32_t overrun;      // a read ran past the end of the data
} BitReader;

// 0, -1 when `reader` is null.
int bitreader_init(const uint8_t *data, uint32_t length, BitReader *reader);
// 0 to 32 bits (a larger count reads nothing and sets overrun).
uint32_t bitreader_read_bits(BitReader *r, unsigned n);
uint32_t bitreader_read_bit(BitReader *r);
void bitreader_skip_bits(BitReader *r, uint64_t n);
// ue(v): up to 32 leading zero bits; with n of them (1 to 31) the value is
// (1 << n) - 1 + the next n bits; with 0 or 32 zeros it is 0.
uint32_t bitreader_read_ue(BitReader *r);
// se(v): k = ue + 1 gives k >> 1, negated when k is odd.
int32_t bitreader_read_se(BitReader *r);
// Bits not read yet.
uint64_t bitreader_bits_left(const BitReader *r);
int bitreader_failed(const BitReader *r);

#ifdef __cplusplus
}
#endif
