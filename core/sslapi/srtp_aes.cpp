// Table-driven AES of FIPS-197. The S-boxes and T-tables are computed at
// compile time from their definition (multiplicative inverse in GF(2^8)
// and the affine map), which gives exactly the published tables.
#include "core/sslapi/srtp_aes.h"

#include <string.h>

#include <array>

#include "platform/bytes.h"

namespace {

// Builds the AES tables at compile time and uses them for key expansion, single-block encryption
// and decryption, and the CBC, CFB8 and CTR modes. A caller first expands a key with
// aes_setkey_enc or aes_setkey_dec, then passes the schedule to a block or mode function. CFB8 and
// CTR need the encryption schedule in both directions, while CBC needs the one that matches its
// direction. The modes write their chaining state back into the caller's iv or counter, so a
// stream can go on in a later call.
constexpr uint8_t xtime(uint8_t a) { return (uint8_t)((a << 1) ^ ((a & 0x80) ? 0x1b : 0)); }

// Multiplies by shift and add: for each set bit of b it XORs in a times that power of two, reduced
// by xtime. For 0x57 and 3 this is 0x57 ^ 0xae = 0xf9.
constexpr uint8_t gmul(uint8_t a, uint8_t b)
{
    uint8_t r = 0;
    while (b) {
        if (b & 1)
            r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

constexpr uint8_t rotl8(uint8_t x, int s) { return (uint8_t)((x << s) | (x >> (8 - s))); }

// a^254 is the multiplicative inverse of a (0 for 0).
constexpr uint8_t ginv(uint8_t a)
{
    uint8_t r = 1, p = a;
    // Square and multiply: 254 is binary 11111110, so the result is the product of a^2, a^4 and so
    // on up to a^128.
    for (int e = 254; e; e >>= 1) {
        if (e & 1)
            r = gmul(r, p);
        p = gmul(p, p);
    }
    return a ? r : 0;
}

constexpr std::array<uint8_t, 256> make_sbox()
{
    std::array<uint8_t, 256> s{};
    for (int x = 0; x < 256; x++) {
        uint8_t inv = ginv((uint8_t)x);
        // The affine map. For x = 1 the inverse is 1, the five rotations XOR to 0x1f, and 0x1f ^
        // 0x63 gives 0x7c.
        s[x] = (uint8_t)(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
    }
    return s;
}

constexpr std::array<uint8_t, 256> kSbox = make_sbox();

// The S-box is a permutation, so the loop fills each slot exactly once.
constexpr std::array<uint8_t, 256> make_inv_sbox()
{
    std::array<uint8_t, 256> s{};
    for (int x = 0; x < 256; x++)
        s[kSbox[x]] = (uint8_t)x;
    return s;
}

constexpr std::array<uint8_t, 256> kInvSbox = make_inv_sbox();

// s must be 1 to 31: with 0 the left shift would be by 32, which is undefined. That is why
// make_tables tests r first.
constexpr uint32_t ror32(uint32_t x, int s) { return (x >> s) | (x << (32 - s)); }

// Te0[x] = {02, 01, 01, 03} * S[x], Td0[x] = {0e, 09, 0d, 0b} * Si[x] as
// big-endian words; Te1..3 and Td1..3 are their byte rotations.
struct Tables {
    uint32_t te[4][256];
    uint32_t td[4][256];
};

constexpr Tables make_tables()
{
    Tables t{};
    for (int x = 0; x < 256; x++) {
        uint8_t s = kSbox[x];
        // One lookup does SubBytes and one column of MixColumns. For x = 0, S is 0x63, twice that
        // is 0xc6 and three times 0xa5, giving 0xc66363a5.
        uint32_t e = ((uint32_t)gmul(s, 2) << 24) | ((uint32_t)s << 16) | ((uint32_t)s << 8) | gmul(s, 3);
        uint8_t i = kInvSbox[x];
        uint32_t d = ((uint32_t)gmul(i, 14) << 24) | ((uint32_t)gmul(i, 9) << 16) | ((uint32_t)gmul(i, 13) << 8) |
                     gmul(i, 11);
        for (int r = 0; r < 4; r++) {
            t.te[r][x] = r ? ror32(e, 8 * r) : e;
            t.td[r][x] = r ? ror32(d, 8 * r) : d;
        }
    }
    return t;
}

constexpr Tables kT = make_tables();

// These checks stop the build if the field arithmetic, the byte order of the words or the
// direction of the rotations changes.
static_assert(kSbox[0x00] == 0x63 && kSbox[0x53] == 0xed && kSbox[0xff] == 0x16);
static_assert(kInvSbox[0x00] == 0x52 && kInvSbox[0xff] == 0x7d);
static_assert(kT.te[0][0] == 0xc66363a5 && kT.te[3][1] == 0x7c7c84f8);
static_assert(kT.td[0][0] == 0x51f4a750 && kT.td[1][0] == 0x5051f4a7);

// Successive powers of 2 in GF(2^8), which is why 0x80 is followed by 0x1b. Ten are enough:
// AES-128 uses the last one at word 40, and longer keys use fewer.
constexpr uint8_t kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

uint32_t sub_word(uint32_t w)
{
    return ((uint32_t)kSbox[w >> 24] << 24) | ((uint32_t)kSbox[(w >> 16) & 0xff] << 16) |
           ((uint32_t)kSbox[(w >> 8) & 0xff] << 8) | kSbox[w & 0xff];
}

// InvMixColumns of one round-key word.
uint32_t inv_mix(uint32_t w)
{
    return kT.td[0][kSbox[w >> 24]] ^ kT.td[1][kSbox[(w >> 16) & 0xff]] ^ kT.td[2][kSbox[(w >> 8) & 0xff]] ^
           kT.td[3][kSbox[w & 0xff]];
}

// dst may be the same buffer as a or b, which the CBC and CTR code relies on.
void xor16(uint8_t *dst, const uint8_t *a, const uint8_t *b)
{
    for (int i = 0; i < 16; i++)
        dst[i] = a[i] ^ b[i];
}

} // namespace

int aes_setkey_enc(const uint8_t *key, int bits, aes_key_schedule *ks)
{
    if (!key || !ks || (bits != 128 && bits != 192 && bits != 256))
        return -1;
    // Key words of 4, 6 or 8 give 10, 12 or 14 rounds and so 44, 52 or 60 schedule words, one
    // group of four per round plus the initial one.
    int nk = bits / 32;
    ks->rounds = (uint32_t)(nk + 6);
    int words = 4 * ((int)ks->rounds + 1);
    memset(ks->rk, 0, sizeof ks->rk);
    for (int i = 0; i < nk; i++)
        ks->rk[i] = get_be32(key + 4 * i);
    for (int i = nk; i < words; i++) {
        // The first word of each group of nk is rotated, substituted and mixed with a round
        // constant. 256-bit keys also substitute the word halfway through the group.
        uint32_t t = ks->rk[i - 1];
        if (i % nk == 0)
            t = sub_word((t << 8) | (t >> 24)) ^ ((uint32_t)kRcon[i / nk - 1] << 24);
        else if (nk > 6 && i % nk == 4)
            t = sub_word(t);
        ks->rk[i] = ks->rk[i - nk] ^ t;
    }
    return 0;
}

// Builds the schedule for the equivalent inverse cipher: the round keys in reverse order, the
// inner ones passed through inv_mix. This lets decryption use table lookups in the same shape as
// encryption.
int aes_setkey_dec(const uint8_t *key, int bits, aes_key_schedule *ks)
{
    aes_key_schedule enc;
    if (aes_setkey_enc(key, bits, &enc) != 0)
        return -1;
    int r = (int)enc.rounds;
    memset(ks->rk, 0, sizeof ks->rk);
    ks->rounds = enc.rounds;
    for (int i = 0; i <= r; i++)
        for (int j = 0; j < 4; j++) {
            uint32_t w = enc.rk[4 * (r - i) + j];
            // The first and last round keys are only XORed in, next to no column mixing, so they
            // stay as they are.
            ks->rk[4 * i + j] = (i == 0 || i == r) ? w : inv_mix(w);
        }
    return 0;
}

// The state is four big-endian column words. in and out may be the same buffer, since the input is
// fully read before the output is written.
void aes_encrypt_block(const uint8_t in[16], uint8_t out[16], const aes_key_schedule *ks)
{
    const uint32_t *rk = ks->rk;
    uint32_t s0 = get_be32(in) ^ rk[0], s1 = get_be32(in + 4) ^ rk[1];
    uint32_t s2 = get_be32(in + 8) ^ rk[2], s3 = get_be32(in + 12) ^ rk[3];
    for (uint32_t r = 1; r < ks->rounds; r++) {
        rk += 4;
        // Taking each byte from the next column along performs ShiftRows. The new words go to t0
        // to t3 because all four need the old state.
        uint32_t t0 = kT.te[0][s0 >> 24] ^ kT.te[1][(s1 >> 16) & 0xff] ^ kT.te[2][(s2 >> 8) & 0xff] ^
                      kT.te[3][s3 & 0xff] ^ rk[0];
        uint32_t t1 = kT.te[0][s1 >> 24] ^ kT.te[1][(s2 >> 16) & 0xff] ^ kT.te[2][(s3 >> 8) & 0xff] ^
                      kT.te[3][s0 & 0xff] ^ rk[1];
        uint32_t t2 = kT.te[0][s2 >> 24] ^ kT.te[1][(s3 >> 16) & 0xff] ^ kT.te[2][(s0 >> 8) & 0xff] ^
                      kT.te[3][s1 & 0xff] ^ rk[2];
        uint32_t t3 = kT.te[0][s3 >> 24] ^ kT.te[1][(s0 >> 16) & 0xff] ^ kT.te[2][(s1 >> 8) & 0xff] ^
                      kT.te[3][s2 & 0xff] ^ rk[3];
        s0 = t0; s1 = t1; s2 = t2; s3 = t3;
    }
    rk += 4;
    // The final round has no MixColumns, so it uses the plain S-box instead of the tables.
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
        return (((uint32_t)kSbox[a >> 24] << 24) | ((uint32_t)kSbox[(b >> 16) & 0xff] << 16) |
                ((uint32_t)kSbox[(c >> 8) & 0xff] << 8) | kSbox[d & 0xff]) ^ k;
    };
    uint32_t o0 = last(s0, s1, s2, s3, rk[0]), o1 = last(s1, s2, s3, s0, rk[1]);
    uint32_t o2 = last(s2, s3, s0, s1, rk[2]), o3 = last(s3, s0, s1, s2, rk[3]);
    put_be32(out, o0); put_be32(out + 4, o1); put_be32(out + 8, o2); put_be32(out + 12, o3);
}

// Needs a schedule from aes_setkey_dec. It mirrors encryption, but picks bytes from the columns in
// the opposite direction (s0, s3, s2, s1), which undoes ShiftRows.
void aes_decrypt_block(const uint8_t in[16], uint8_t out[16], const aes_key_schedule *ks)
{
    const uint32_t *rk = ks->rk;
    uint32_t s0 = get_be32(in) ^ rk[0], s1 = get_be32(in + 4) ^ rk[1];
    uint32_t s2 = get_be32(in + 8) ^ rk[2], s3 = get_be32(in + 12) ^ rk[3];
    for (uint32_t r = 1; r < ks->rounds; r++) {
        rk += 4;
        uint32_t t0 = kT.td[0][s0 >> 24] ^ kT.td[1][(s3 >> 16) & 0xff] ^ kT.td[2][(s2 >> 8) & 0xff] ^
                      kT.td[3][s1 & 0xff] ^ rk[0];
        uint32_t t1 = kT.td[0][s1 >> 24] ^ kT.td[1][(s0 >> 16) & 0xff] ^ kT.td[2][(s3 >> 8) & 0xff] ^
                      kT.td[3][s2 & 0xff] ^ rk[1];
        uint32_t t2 = kT.td[0][s2 >> 24] ^ kT.td[1][(s1 >> 16) & 0xff] ^ kT.td[2][(s0 >> 8) & 0xff] ^
                      kT.td[3][s3 & 0xff] ^ rk[2];
        uint32_t t3 = kT.td[0][s3 >> 24] ^ kT.td[1][(s2 >> 16) & 0xff] ^ kT.td[2][(s1 >> 8) & 0xff] ^
                      kT.td[3][s0 & 0xff] ^ rk[3];
        s0 = t0; s1 = t1; s2 = t2; s3 = t3;
    }
    rk += 4;
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
        return (((uint32_t)kInvSbox[a >> 24] << 24) | ((uint32_t)kInvSbox[(b >> 16) & 0xff] << 16) |
                ((uint32_t)kInvSbox[(c >> 8) & 0xff] << 8) | kInvSbox[d & 0xff]) ^ k;
    };
    uint32_t o0 = last(s0, s3, s2, s1, rk[0]), o1 = last(s1, s0, s3, s2, rk[1]);
    uint32_t o2 = last(s2, s1, s0, s3, rk[2]), o3 = last(s3, s2, s1, s0, rk[3]);
    put_be32(out, o0); put_be32(out + 4, o1); put_be32(out + 8, o2); put_be32(out + 12, o3);
}

// Output is written in whole blocks and a short last input block is filled with zeros, so out
// needs len rounded up to 16: a len of 20 writes 32 bytes.
void aes_crypt_cbc(const uint8_t *in, uint8_t *out, size_t len, const aes_key_schedule *ks, uint8_t iv[16],
                   int encrypt)
{
    for (size_t off = 0; off < len; off += 16) {
        uint8_t blk[16] = {0};
        size_t n = len - off < 16 ? len - off : 16;
        memcpy(blk, in + off, n);
        if (encrypt) {
            xor16(blk, blk, iv);
            aes_encrypt_block(blk, out + off, ks);
            memcpy(iv, out + off, 16);
        } else {
            uint8_t plain[16];
            aes_decrypt_block(blk, plain, ks);
            xor16(out + off, plain, iv);
            // The next block is chained from the saved ciphertext in blk, because an in-place call
            // has already overwritten the input.
            memcpy(iv, blk, 16);
        }
    }
}

// Each byte costs one block encryption, of which only the first output byte is used. The input
// byte is read before out is written, so in-place use works.
void aes_crypt_cfb8(const uint8_t *in, uint8_t *out, size_t len, const aes_key_schedule *ks, uint8_t iv[16],
                    int encrypt)
{
    for (size_t i = 0; i < len; i++) {
        uint8_t o[16];
        aes_encrypt_block(iv, o, ks);
        uint8_t c_in = in[i];
        uint8_t res = (uint8_t)(c_in ^ o[0]);
        // The ciphertext byte is fed back in both directions, which keeps the two sides' shift
        // registers equal.
        uint8_t feedback = encrypt ? res : c_in;
        memmove(iv, iv + 1, 15);
        iv[15] = feedback;
        out[i] = res;
    }
}

void aes_crypt_ctr(const uint8_t *in, uint8_t *out, size_t len, const aes_key_schedule *ks, const uint8_t mask[16],
                   uint8_t counter[16])
{
    // The mask changes the caller's counter itself. A later call that continues the stream must
    // pass null, or the mask would be XORed in again.
    if (mask)
        xor16(counter, counter, mask);
    for (size_t off = 0; off < len; off += 16) {
        uint8_t stream[16];
        aes_encrypt_block(counter, stream, ks);
        size_t n = len - off < 16 ? len - off : 16;
        for (size_t i = 0; i < n; i++)
            out[off + i] = in[off + i] ^ stream[i];
        // Adds one to the counter as a 128-bit big-endian number: a tail of 00 ff becomes 01 00. A
        // partial block also uses up a counter value and its unused keystream is dropped, so a
        // stream split over calls must be split at multiples of 16.
        for (int i = 15; i >= 0; i--)
            if (++counter[i] != 0)
                break;
    }
}
