// Unsigned big numbers of 16-bit limbs for the firmware signature check:
// one modular exponentiation per image with the key's short public
// exponent. Every function that allocates aborts the process when memory
// runs out (there is no way to go on checking an image without it); every
// buffer is wiped before it is freed, as it holds key-derived values.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// `n` limbs, limb[0] the least significant; kept normalized (no zero limb
// at the top, at least one limb).
typedef struct bignum {
    uint16_t n;
    uint16_t *limb;
} bignum;

// Largest number of limbs (a 4096-bit number and its square's reduction
// fit well below it).
enum { BN_MAX_LIMBS = 4096 };

bignum *bn_new(uint16_t n);   // value 0 in n zeroed limbs (n >= 1)
bignum *bn_from_u32(uint32_t v);
// Big-endian bytes; null when more than BN_MAX_LIMBS limbs would be needed.
bignum *bn_from_be_bytes(const uint8_t *p, size_t len);
void bn_free(bignum *a);      // wipes the limbs; null is ignored
size_t bn_bit_length(const bignum *a);
// Byte i, 0 the least significant; 0 beyond the number.
uint8_t bn_byte(const bignum *a, size_t i);
// a * b, a new number; null when the product would exceed BN_MAX_LIMBS.
bignum *bn_mul(const bignum *a, const bignum *b);
// a mod m, a new number; null for m = 0.
bignum *bn_mod(const bignum *a, const bignum *m);
// base ^ exponent mod modulus, a new number; null for a modulus of 0.
bignum *mod_exp(const bignum *base, const bignum *exponent, const bignum *modulus);

#ifdef __cplusplus
}
#endif
