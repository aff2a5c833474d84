// The program's own AES and SHA-1 (used by SRTP) against FIPS-197,
// SP 800-38A and FIPS 180 vectors, and against mbedTLS on random input.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <mbedtls/aes.h>
#include <mbedtls/sha1.h>

#include "core/sslapi/srtp_aes.h"
#include "core/sslapi/srtp_sha1.h"
#include "tests/unit/sslapi/peer.h"

namespace {

// Deterministic filler, so a failure is reproducible.
std::vector<unsigned char> pattern(size_t n, unsigned seed)
{
    // A 32-bit xorshift generator, of which the low byte of each state is used. The `+ 1` keeps
    // seed 0 from starting at state 0, which xorshift never leaves. Seed 0 starts at 1, which
    // becomes 0x2001 and then 0x42021, so the first byte is 0x21.
    std::vector<unsigned char> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = (unsigned char)x;
    }
    return v;
}

// The example keys and the four-block plaintext of SP 800-38A. The spaces in `kPlain` are dropped
// by unhex(), leaving 64 bytes.
const char kKey128[] = "2b7e151628aed2a6abf7158809cf4f3c";
const char kKey192[] = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
const char kKey256[] = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char kPlain[] = "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                      "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";

// FIPS-197, appendix C.
TEST(SrtpAes, BlockMatchesFips197)
{
    struct {
        const char *key, *cipher;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    auto pt = unhex("00112233445566778899aabbccddeeff");
    for (const auto &c : cases) {
        auto key = unhex(c.key);
        // The key length in the table selects the AES variant: 16, 24 or 32 bytes give 128, 192 or
        // 256 bits.
        int bits = (int)key.size() * 8;
        aes_key_schedule enc, dec;
        ASSERT_EQ(aes_setkey_enc(key.data(), bits, &enc), 0);
        ASSERT_EQ(aes_setkey_dec(key.data(), bits, &dec), 0);
        // The formula gives 10, 12 and 14 rounds for 128, 192 and 256 bits.
        EXPECT_EQ(enc.rounds, (uint32_t)(bits / 32 + 6));
        unsigned char out[16], back[16];
        aes_encrypt_block(pt.data(), out, &enc);
        EXPECT_EQ(hex(out, 16), c.cipher) << bits;
        // Decryption needs the schedule from aes_setkey_dec; `enc` would not invert the block.
        aes_decrypt_block(out, back, &dec);
        EXPECT_EQ(hex(back, 16), hex(pt)) << bits;
        // In place.
        memcpy(out, pt.data(), 16);
        // Input and output are the same buffer, so the block has to be read in full before any of
        // it is overwritten.
        aes_encrypt_block(out, out, &enc);
        EXPECT_EQ(hex(out, 16), c.cipher);
    }
}

TEST(SrtpAes, KeyScheduleLayout)
{
    // FIPS-197 A.1: the first and last round-key words of the 128-bit example.
    auto key = unhex(kKey128);
    aes_key_schedule ks;
    ASSERT_EQ(aes_setkey_enc(key.data(), 128, &ks), 0);
    // 128-bit AES has 10 rounds and so 11 round keys of four words each: words 0 to 3 are the key
    // itself, 4 is the first derived word and 43 the last.
    EXPECT_EQ(ks.rk[0], 0x2b7e1516u) << "key bytes taken big-endian";
    EXPECT_EQ(ks.rk[4], 0xa0fafe17u);
    EXPECT_EQ(ks.rk[43], 0xb6630ca6u);
    // The decryption schedule starts with the last encryption round key.
    aes_key_schedule dec;
    ASSERT_EQ(aes_setkey_dec(key.data(), 128, &dec), 0);
    // Word 40 is where round key 10 begins. Comparing words 0 and 40 in both directions shows that
    // the order of the round keys is reversed.
    EXPECT_EQ(dec.rk[0], ks.rk[40]);
    EXPECT_EQ(dec.rk[40], ks.rk[0]);
}

TEST(SrtpAes, RefusesOtherKeySizes)
{
    unsigned char key[32] = {0};
    aes_key_schedule ks;
    // 160 is a multiple of 32 and 127 is one short of a valid size, so neither a rounding nor a
    // divisibility check would be enough. `key` has only 32 bytes, so 512 must be refused before
    // the key is read.
    for (int bits : {0, 64, 127, 160, 512}) {
        EXPECT_EQ(aes_setkey_enc(key, bits, &ks), -1) << bits;
        EXPECT_EQ(aes_setkey_dec(key, bits, &ks), -1) << bits;
    }
}

// SP 800-38A F.2.
TEST(SrtpAes, CbcMatchesSp80038aAndUpdatesIv)
{
    struct {
        const char *key, *cipher;
    } cases[] = {
        {kKey128, "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                  "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {kKey192, "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
                  "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
        {kKey256, "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                  "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    };
    for (const auto &c : cases) {
        auto key = unhex(c.key), pt = unhex(kPlain), want = unhex(c.cipher);
        int bits = (int)key.size() * 8;
        aes_key_schedule enc, dec;
        ASSERT_EQ(aes_setkey_enc(key.data(), bits, &enc), 0);
        ASSERT_EQ(aes_setkey_dec(key.data(), bits, &dec), 0);
        auto iv = unhex("000102030405060708090a0b0c0d0e0f");
        std::vector<unsigned char> out(64);
        // The last argument gives the direction, 1 to encrypt and 0 to decrypt, and the schedule
        // has to match it. `iv` is overwritten, so each run below starts from a fresh copy.
        aes_crypt_cbc(pt.data(), out.data(), 64, &enc, iv.data(), 1);
        EXPECT_EQ(hex(out), hex(want)) << bits;
        EXPECT_EQ(hex(iv), hex(want.data() + 48, 16)) << "IV is the last ciphertext block";

        auto iv2 = unhex("000102030405060708090a0b0c0d0e0f");
        std::vector<unsigned char> back(64);
        aes_crypt_cbc(out.data(), back.data(), 64, &dec, iv2.data(), 0);
        EXPECT_EQ(back, pt);
        // When decrypting, the IV left behind is also the last ciphertext block, here bytes 48 to
        // 63 of the input and not of the output.
        EXPECT_EQ(hex(iv2), hex(want.data() + 48, 16));

        // Two calls chain like one.
        auto iv3 = unhex("000102030405060708090a0b0c0d0e0f");
        std::vector<unsigned char> parts(64);
        // The second call gets no new IV: it continues from the ciphertext block that the first
        // call left in `iv3`.
        aes_crypt_cbc(pt.data(), parts.data(), 32, &enc, iv3.data(), 1);
        aes_crypt_cbc(pt.data() + 32, parts.data() + 32, 32, &enc, iv3.data(), 1);
        EXPECT_EQ(parts, out);
    }
}

TEST(SrtpAes, CbcPartialTrailingBlockIsZeroPadded)
{
    auto key = unhex(kKey128);
    aes_key_schedule enc;
    ASSERT_EQ(aes_setkey_enc(key.data(), 128, &enc), 0);
    // 20 bytes are one full block and 4 bytes over, so the tail is encrypted as those 4 bytes
    // followed by 12 zeros.
    auto pt = pattern(20, 1);
    std::vector<unsigned char> padded(pt);
    padded.resize(32, 0);
    // `a` has room for 32 bytes although the length passed is 20, because the output is rounded up
    // to whole blocks. The 0xEE filler would show any byte that was not written.
    std::vector<unsigned char> a(32, 0xEE), b(32);
    unsigned char iva[16] = {0}, ivb[16] = {0};
    aes_crypt_cbc(pt.data(), a.data(), 20, &enc, iva, 1);
    aes_crypt_cbc(padded.data(), b.data(), 32, &enc, ivb, 1);
    EXPECT_EQ(a, b) << "a whole 16-byte block is written for the tail";
}

// SP 800-38A F.3.7 and F.3.8.
TEST(SrtpAes, Cfb8MatchesSp80038a)
{
    auto key = unhex(kKey128);
    // 18 bytes: CFB8 works byte by byte, so the length need not be a multiple of 16, and two bytes
    // have already been shifted out of the register by the end.
    auto pt = unhex("6bc1bee22e409f96e93d7e117393172aae2d");
    const char *want = "3b79424c9c0dd436bace9e0ed4586a4f32b9";
    aes_key_schedule enc;
    ASSERT_EQ(aes_setkey_enc(key.data(), 128, &enc), 0);
    auto iv = unhex("000102030405060708090a0b0c0d0e0f");
    std::vector<unsigned char> out(pt.size());
    aes_crypt_cfb8(pt.data(), out.data(), pt.size(), &enc, iv.data(), 1);
    EXPECT_EQ(hex(out), want);
    // The register holds the last 16 ciphertext bytes.
    EXPECT_EQ(hex(iv), hex(out.data() + 2, 16));

    auto iv2 = unhex("000102030405060708090a0b0c0d0e0f");
    std::vector<unsigned char> back(pt.size());
    // CFB uses the forward cipher in both directions, so decryption takes `enc` too; only the flag
    // changes.
    aes_crypt_cfb8(out.data(), back.data(), out.size(), &enc, iv2.data(), 0);
    EXPECT_EQ(back, pt);
    // The register is fed with ciphertext in both directions, so both runs end in the same state.
    EXPECT_EQ(iv2, iv);
}

// SP 800-38A F.5.1 and F.5.5.
TEST(SrtpAes, CtrMatchesSp80038aAndAdvancesCounter)
{
    struct {
        const char *key, *cipher;
    } cases[] = {
        {kKey128, "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
                  "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
        {kKey256, "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
                  "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
    };
    for (const auto &c : cases) {
        auto key = unhex(c.key), pt = unhex(kPlain);
        aes_key_schedule enc;
        ASSERT_EQ(aes_setkey_enc(key.data(), (int)key.size() * 8, &enc), 0);
        auto ctr = unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
        // An all-zero mask leaves the counter as it is, so the standard vector applies. The
        // decryption below passes a null mask instead and must give the same key stream.
        unsigned char zero[16] = {0};
        std::vector<unsigned char> out(64);
        aes_crypt_ctr(pt.data(), out.data(), 64, &enc, zero, ctr.data());
        EXPECT_EQ(hex(out), c.cipher);
        // Four blocks add 4 to the counter: the ending fcfdfeff becomes fcfdff03, with a carry out
        // of the last byte.
        EXPECT_EQ(hex(ctr), "f0f1f2f3f4f5f6f7f8f9fafbfcfdff03");

        auto ctr2 = unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
        std::vector<unsigned char> back(64);
        // CTR only XORs a key stream onto the data, so the same call with the original counter
        // decrypts.
        aes_crypt_ctr(out.data(), back.data(), 64, &enc, nullptr, ctr2.data());
        EXPECT_EQ(back, pt);
    }
}

// The counter is XORed with the mask first, advanced by ceil(n/16), and
// wraps as one 128-bit number.
TEST(SrtpAes, CtrMaskPartialBlocksAndWrap)
{
    auto key = unhex(kKey128);
    aes_key_schedule enc;
    ASSERT_EQ(aes_setkey_enc(key.data(), 128, &enc), 0);
    mbedtls_aes_context ref;
    mbedtls_aes_init(&ref);
    mbedtls_aes_setkey_enc(&ref, key.data(), 128);
    auto mask = pattern(16, 9);
    // The lengths cover no data, partial blocks, exact multiples of 16 and a fourth block that is
    // only begun.
    for (size_t n = 0; n <= 50; n++) {
        SCOPED_TRACE(n);
        auto data = pattern(n, (unsigned)n);
        // Low words near their wrap, so carries cross word boundaries.
        auto ctr = unhex("00112233445566778899aaffffffffff");
        // `start` is the counter once the mask is applied. mbedTLS has no mask argument, so the
        // reference run gets this value directly.
        std::vector<unsigned char> start(16);
        for (int i = 0; i < 16; i++)
            start[i] = ctr[i] ^ mask[i];
        std::vector<unsigned char> out(n), want(n);
        aes_crypt_ctr(data.data(), out.data(), n, &enc, mask.data(), ctr.data());

        auto rctr = start;
        unsigned char stream[16];
        // Offset 0 makes mbedTLS begin a new key-stream block, so each length is an independent
        // run.
        size_t off = 0;
        mbedtls_aes_crypt_ctr(&ref, n, &off, rctr.data(), stream, data.data(), want.data());
        EXPECT_EQ(out, want);

        // start + ceil(n/16), as a 128-bit big-endian sum.
        std::vector<unsigned char> expect = start;
        // The number of blocks begun: 0 for n = 0, 1 for 16, 2 for 17. It is added at the last
        // byte and carried upwards: 0xff plus 2 is 0x101, which leaves 0x01 and carries 1.
        unsigned carry = (unsigned)((n + 15) / 16);
        for (int i = 15; i >= 0 && carry; i--) {
            unsigned s = expect[i] + carry;
            expect[i] = (unsigned char)s;
            carry = s >> 8;
        }
        // The counter comes back with the mask already in it, even for n = 0, where it equals
        // `start`. A caller that continues the stream must therefore not pass the same mask again.
        EXPECT_EQ(hex(ctr), hex(expect));
    }
    auto top = unhex("ffffffffffffffffffffffffffffffff");
    unsigned char b[16] = {0};
    // One block moves the all-ones counter on by 1, so the carry runs through all 16 bytes and is
    // dropped at the top.
    aes_crypt_ctr(b, b, 16, &enc, nullptr, top.data());
    EXPECT_EQ(hex(top), "00000000000000000000000000000000");
    mbedtls_aes_free(&ref);
}

TEST(SrtpAes, AgreesWithMbedtlsOnRandomInput)
{
    for (unsigned round = 0; round < 30; round++) {
        // The key size cycles with period 3 and the length below with period 7, so the first 21 of
        // the 30 rounds meet every pairing of 128, 192 and 256 bits with 1 to 7 blocks.
        int bits = 128 + 64 * (int)(round % 3);
        auto key = pattern((size_t)bits / 8, round);
        aes_key_schedule enc, dec;
        ASSERT_EQ(aes_setkey_enc(key.data(), bits, &enc), 0);
        ASSERT_EQ(aes_setkey_dec(key.data(), bits, &dec), 0);
        mbedtls_aes_context re, rd;
        mbedtls_aes_init(&re);
        mbedtls_aes_init(&rd);
        mbedtls_aes_setkey_enc(&re, key.data(), (unsigned)bits);
        mbedtls_aes_setkey_dec(&rd, key.data(), (unsigned)bits);

        size_t n = 16 * (1 + round % 7);
        // The offsets 100, 200 and 300 keep the seeds of key, data and IV apart, as `round` stays
        // below 30.
        auto pt = pattern(n, round + 100);
        auto iv0 = pattern(16, round + 200);

        std::vector<unsigned char> a(n), b(n);
        // Each library gets its own copy because both update the IV in place. The copies are reset
        // from `iv0` before each new operation, and comparing them checks the state left behind as
        // well as the output.
        auto iva = iv0, ivb = iv0;
        aes_crypt_cbc(pt.data(), a.data(), n, &enc, iva.data(), 1);
        mbedtls_aes_crypt_cbc(&re, MBEDTLS_AES_ENCRYPT, n, ivb.data(), pt.data(), b.data());
        EXPECT_EQ(a, b) << bits;
        EXPECT_EQ(iva, ivb);
        std::vector<unsigned char> da(n), db(n);
        iva = iv0;
        ivb = iv0;
        aes_crypt_cbc(a.data(), da.data(), n, &dec, iva.data(), 0);
        mbedtls_aes_crypt_cbc(&rd, MBEDTLS_AES_DECRYPT, n, ivb.data(), b.data(), db.data());
        EXPECT_EQ(da, db);
        EXPECT_EQ(da, pt);

        // Adds 0 to 4 bytes, so CFB8 also runs on lengths that are not whole blocks.
        size_t m = n + round % 5;
        auto p8 = pattern(m, round + 300);
        std::vector<unsigned char> c8(m), r8(m);
        iva = iv0;
        ivb = iv0;
        aes_crypt_cfb8(p8.data(), c8.data(), m, &enc, iva.data(), 1);
        mbedtls_aes_crypt_cfb8(&re, MBEDTLS_AES_ENCRYPT, m, ivb.data(), p8.data(), r8.data());
        EXPECT_EQ(c8, r8);
        EXPECT_EQ(iva, ivb);
        mbedtls_aes_free(&re);
        mbedtls_aes_free(&rd);
    }
}

// ---------------------------------------------------------------------------
// SHA-1.

TEST(SrtpSha1, MatchesFips180Vectors)
{
    // The 56-byte message is a padding edge: with the 0x80 byte and the 8-byte length it needs 65
    // bytes, one more than a block, so the padding spills into a second block.
    struct {
        std::string msg;
        const char *digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "a49b2446a02c645bf419f995b67091253a04a259"},
    };
    for (const auto &c : cases) {
        uint8_t d[20];
        sha1(c.msg.data(), c.msg.size(), d);
        EXPECT_EQ(hex(d, 20), c.digest) << c.msg;
    }
}

TEST(SrtpSha1, MillionAsInUnevenPieces)
{
    std::string a(1000000, 'a');
    sha1_context ctx;
    sha1_init(&ctx);
    size_t off = 0, step = 1;
    // The piece sizes run 1, 4, 13, 40, 121, 364, 96 and so on, within 1 to 997. Some pieces only
    // add to a partly filled 64-byte block and others span several; std::min() trims the last one
    // to what is left.
    while (off < a.size()) {
        size_t n = std::min(step, a.size() - off);
        sha1_update(&ctx, a.data() + off, n);
        off += n;
        step = step * 3 % 997 + 1;
    }
    EXPECT_EQ(ctx.total_hi, 0u);
    // The running total counts bytes: in bits it would be 8000000.
    EXPECT_EQ(ctx.total_lo, 1000000u);
    uint8_t d[20];
    sha1_final(&ctx, d);
    EXPECT_EQ(hex(d, 20), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(SrtpSha1, AgreesWithMbedtlsAcrossBlockBoundaries)
{
    auto data = pattern(300, 5);
    // Every length from 0 to 300 is tried, which includes those around 55 and 56 bytes, where the
    // padding starts to need another block, and around each multiple of 64.
    for (size_t n = 0; n <= data.size(); n++) {
        uint8_t mine[20], ref[20];
        // Split in two at a point that moves with n.
        size_t cut = n * 7 / 11;
        sha1_context ctx;
        sha1_init(&ctx);
        sha1_update(&ctx, data.data(), cut);
        sha1_update(&ctx, data.data() + cut, n - cut);
        sha1_final(&ctx, mine);
        mbedtls_sha1_ret(data.data(), n, ref);
        ASSERT_EQ(hex(mine, 20), hex(ref, 20)) << n;
    }
}

} // namespace
