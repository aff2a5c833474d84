// The program's own table-driven AES (FIPS-197), used by the SRTP
// protection of the RTSP streams. Everything else uses mbedTLS through
// core/sslapi/sslapi.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Round keys as 32-bit words, key bytes taken big-endian; room for AES-256.
struct aes_key_schedule {
    uint32_t rk[60];
    uint32_t rounds;   // 10, 12 or 14
};

// Key schedules for 128, 192 or 256 bits. 0, -1 for another size or a null
// argument. The decryption schedule holds the encryption round keys in
// reverse order with InvMixColumns applied to the inner ones.
int aes_setkey_enc(const uint8_t *key, int bits, aes_key_schedule *ks);
int aes_setkey_dec(const uint8_t *key, int bits, aes_key_schedule *ks);

// One 16-byte block; input and output may be the same buffer.
void aes_encrypt_block(const uint8_t in[16], uint8_t out[16], const aes_key_schedule *ks);
void aes_decrypt_block(const uint8_t in[16], uint8_t out[16], const aes_key_schedule *ks);

// CBC; the IV is updated to the last ciphertext block. A trailing partial
// block is processed as if zero-padded and a whole block is written, so
// `out` holds len rounded up to 16. encrypt: non-zero encrypts (with an
// encryption schedule), zero decrypts (with a decryption schedule).
void aes_crypt_cbc(const uint8_t *in, uint8_t *out, size_t len, const aes_key_schedule *ks, uint8_t iv[16],
                   int encrypt);

// CFB with 8-bit feedback: the shift register takes each ciphertext byte.
// Both directions use an encryption schedule; the IV is updated.
void aes_crypt_cfb8(const uint8_t *in, uint8_t *out, size_t len, const aes_key_schedule *ks, uint8_t iv[16],
                    int encrypt);

// Counter mode with an encryption schedule. The counter block is first
// XORed in place with `mask` (may be null: no mask); each 16-byte step then
// encrypts the counter, XORs it into the data and increments the counter as
// one 128-bit big-endian number, also after a trailing partial block. The
// counter is left advanced by ceil(len / 16).
void aes_crypt_ctr(const uint8_t *in, uint8_t *out, size_t len, const aes_key_schedule *ks, const uint8_t mask[16],
                   uint8_t counter[16]);
