// Encodings, digests, HMAC, AES/DES and the random generator of ztssl,
// against published test vectors and mbedTLS's own cipher layer.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <mbedtls/base64.h>
#include <mbedtls/cipher.h>

#include "core/sslapi/sslapi.h"
#include "tests/unit/sslapi/peer.h"

namespace {

// The terminator is not copied, so the vector's size is the message length.
std::vector<unsigned char> bytes(const std::string &s) { return {s.begin(), s.end()}; }

// ---------------------------------------------------------------------------
// Base64.

struct B64Case {
    // Lengths are taken with strlen, so neither text can contain a zero byte.
    const char *plain;
    const char *encoded;
};

// RFC 4648, section 10.
const B64Case kB64[] = {
    {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

// Each vector goes through the encoder that is told its capacity, the encoder that is not, and the
// decoder, so a mistake in one direction cannot be hidden by the opposite mistake in the other.
TEST(ZtsslBase64, EncodesAndDecodesRfc4648Vectors)
{
    for (const auto &c : kB64) {
        SCOPED_TRACE(c.plain);
        size_t n = strlen(c.plain);
        unsigned char enc[32];
        // On entry olen is the capacity of the buffer, on return the number of characters
        // produced. It has to be set again before each call that takes it.
        size_t olen = sizeof enc;
        ASSERT_EQ(ztssl_base64_encode((const unsigned char *)c.plain, n, enc, &olen), 0);
        EXPECT_EQ(std::string((char *)enc, olen), c.encoded);
        // The terminator is written but not counted: "foob" gives olen 8 and a zero at enc[8],
        // nine bytes in total.
        EXPECT_EQ(enc[olen], '\0');

        char buf[32];
        // This variant takes no capacity, so the caller must provide the room. The longest vector
        // needs 8 characters and a terminator, well within 32 bytes.
        EXPECT_EQ(ztssl_base64_encode_buf((const unsigned char *)c.plain, n, buf), (int)strlen(c.encoded));
        EXPECT_STREQ(buf, c.encoded);

        unsigned char dec[32];
        olen = sizeof dec;
        ASSERT_EQ(ztssl_base64_decode((const unsigned char *)c.encoded, strlen(c.encoded), dec, &olen), 0);
        EXPECT_EQ(std::string((char *)dec, olen), c.plain);
    }
}

TEST(ZtsslBase64, RefusesMalformedText)
{
    const char *bad[] = {
        "Zm9v!A==",   // character outside the alphabet
        "Zm=v",       // padding inside the text
        "Zg===",      // three padding characters
        "Z===",
        "Zm 9v",      // space inside a line
        "Zm9vYg=A",   // data after padding
    };
    for (const char *b : bad) {
        SCOPED_TRACE(b);
        // Far more room than these short texts could decode to, so a refusal cannot be caused by a
        // lack of space.
        unsigned char out[64];
        size_t olen = sizeof out;
        EXPECT_NE(ztssl_base64_decode((const unsigned char *)b, strlen(b), out, &olen), 0);
    }
}

// Tests both sides of the size limit: one byte too few must be refused, and the exact size must be
// accepted.
TEST(ZtsslBase64, RefusesDestinationTooSmall)
{
    const unsigned char data[] = "foobar!";   // 7 bytes: 12 characters and a terminator
    unsigned char out[16];
    // The fill value makes a stray write visible in the checks after a refused call.
    memset(out, 0xAA, sizeof out);
    size_t olen = 12;   // no room for the terminator
    EXPECT_EQ(ztssl_base64_encode(data, 7, out, &olen), MBEDTLS_ERR_BASE64_BUFFER_TOO_SMALL);
    EXPECT_EQ(olen, 13u);   // the size it needs
    EXPECT_EQ(out[0], 0xAA) << "nothing written on refusal";
    olen = 13;
    EXPECT_EQ(ztssl_base64_encode(data, 7, out, &olen), 0);
    EXPECT_EQ(olen, 12u);

    const unsigned char text[] = "Zm9vYmFy";   // 6 bytes
    unsigned char dec[8];
    memset(dec, 0xAA, sizeof dec);
    // Decoded data gets no terminator, so six bytes are enough for "foobar" and five are one too
    // few.
    olen = 5;
    EXPECT_EQ(ztssl_base64_decode(text, 8, dec, &olen), MBEDTLS_ERR_BASE64_BUFFER_TOO_SMALL);
    // Index 5 is the first byte beyond the capacity that was passed in; it must keep its fill
    // value.
    EXPECT_EQ(dec[5], 0xAA);
    olen = 6;
    EXPECT_EQ(ztssl_base64_decode(text, 8, dec, &olen), 0);
    EXPECT_EQ(std::string((char *)dec, olen), "foobar");
}

TEST(ZtsslBase64, RoundTripsEveryLengthAndByte)
{
    // Since 7 is odd, i * 7 + 3 takes 256 different values modulo 256 before it repeats, so 300
    // bytes contain every byte value.
    std::vector<unsigned char> data(300);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (unsigned char)(i * 7 + 3);
    for (size_t n = 0; n <= data.size(); n += 1) {
        // The exact capacity: four characters for each started group of three bytes, plus the
        // terminator. For n = 4 that is 4 * 2 + 1 = 9, so an encoder asking for more than it needs
        // fails here.
        std::vector<unsigned char> enc(4 * ((n + 2) / 3) + 1);
        size_t olen = enc.size();
        ASSERT_EQ(ztssl_base64_encode(data.data(), n, enc.data(), &olen), 0) << n;
        // The extra byte keeps the vector from being empty at n = 0, where data() could be null.
        std::vector<unsigned char> dec(n + 1);
        size_t dlen = dec.size();
        // Here olen is the text length set by the encoder, so the terminator is not passed to the
        // decoder.
        ASSERT_EQ(ztssl_base64_decode(enc.data(), olen, dec.data(), &dlen), 0) << n;
        ASSERT_EQ(dlen, n);
        ASSERT_EQ(memcmp(dec.data(), data.data(), n), 0) << n;
    }
}

// ---------------------------------------------------------------------------
// Digests and HMAC.

const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

struct DigestCase {
    std::string msg;
    // Lower-case hex, because the comparison is made on the text that hex() returns.
    const char *md5, *sha1, *sha256;
};

// The entries copy k448 during static initialisation, so k448 must stay defined above this table.
// Its 56 bytes do not leave room in a 64-byte block for the padding byte and the 8-byte length, so
// the padding runs into a second block.
const DigestCase kDigests[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {k448, "8215ef0796a20bcaaae116d3876c664a", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};

// The start calls must leave a context ready for update, since the test does no initialisation of
// its own. It does free each context, as that stays with the caller.
TEST(ZtsslDigest, StartedContextsGiveKnownDigests)
{
    for (const auto &c : kDigests) {
        SCOPED_TRACE(c.msg);
        const auto *p = (const unsigned char *)c.msg.data();
        // Sized for SHA-256, the longest of the three; the MD5 and SHA-1 checks read just the
        // first 16 and 20 bytes.
        unsigned char out[32];

        mbedtls_md5_context md5;
        ASSERT_EQ(ztssl_md5_start(&md5), 0);
        mbedtls_md5_update_ret(&md5, p, c.msg.size());
        mbedtls_md5_finish_ret(&md5, out);
        mbedtls_md5_free(&md5);
        EXPECT_EQ(hex(out, 16), c.md5);

        mbedtls_sha1_context sha1;
        ASSERT_EQ(ztssl_sha1_start(&sha1), 0);
        mbedtls_sha1_update_ret(&sha1, p, c.msg.size());
        mbedtls_sha1_finish_ret(&sha1, out);
        mbedtls_sha1_free(&sha1);
        EXPECT_EQ(hex(out, 20), c.sha1);

        mbedtls_sha256_context sha256;
        ASSERT_EQ(ztssl_sha256_start(&sha256), 0);
        mbedtls_sha256_update_ret(&sha256, p, c.msg.size());
        mbedtls_sha256_finish_ret(&sha256, out);
        mbedtls_sha256_free(&sha256);
        EXPECT_EQ(hex(out, 32), c.sha256) << "SHA-256, not SHA-224";

        // The one-shot function refuses a length of zero, as the next test checks, while the
        // streaming calls above accept it.
        if (!c.msg.empty()) {
            ASSERT_EQ(ztssl_Sha256(p, c.msg.size(), out), 0);
            EXPECT_EQ(hex(out, 32), c.sha256);
        }
    }
}

// One argument is invalid in each call and the others are good, so each refusal can be traced to
// its own check.
TEST(ZtsslDigest, Sha256RefusesEmptyOrNullInput)
{
    unsigned char out[32];
    const unsigned char d[] = "x";
    EXPECT_EQ(ztssl_Sha256(d, 0, out), -1);
    EXPECT_EQ(ztssl_Sha256(nullptr, 1, out), -1);
    EXPECT_EQ(ztssl_Sha256(d, 1, nullptr), -1);
}

struct HmacCase {
    std::vector<unsigned char> key, msg;
    const char *mac;
};

TEST(ZtsslHmac, Rfc2202Sha1Vectors)
{
    // The 80-byte key is longer than the 64-byte block of SHA-1, so HMAC has to hash it first; the
    // shorter keys are padded with zeros instead.
    const HmacCase cases[] = {
        {std::vector<unsigned char>(20, 0x0b), bytes("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {bytes("Jefe"), bytes("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::vector<unsigned char>(20, 0xaa), std::vector<unsigned char>(50, 0xdd),
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {std::vector<unsigned char>(80, 0xaa), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    };
    for (const auto &c : cases) {
        unsigned char out[20];
        ASSERT_EQ(ztssl_hmac(c.key.data(), c.key.size(), c.msg.data(), c.msg.size(), out), 0);
        EXPECT_EQ(hex(out, 20), c.mac);
    }
}

// ---------------------------------------------------------------------------
// AES-CBC.

const char kPlain4[] = "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                       "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
const char kIv[] = "000102030405060708090a0b0c0d0e0f";

// The key length selects the variant: 32, 48 and 64 hex digits give 16, 24 and 32 bytes for
// AES-128, AES-192 and AES-256.
struct CbcCase {
    const char *key, *cipher;
};

// NIST SP 800-38A, F.2.1 to F.2.6.
const CbcCase kCbc[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

TEST(ZtsslAes, CbcWithoutPaddingMatchesSp80038a)
{
    for (const auto &c : kCbc) {
        // The plain text is four 16-byte blocks; the spaces between them are skipped by unhex.
        auto key = unhex(c.key), iv = unhex(kIv), pt = unhex(kPlain4), want = unhex(c.cipher);
        const auto iv_before = iv;
        std::vector<unsigned char> out(pt.size());
        // Success is reported as the number of bytes written, here 64, and not as 0 as with the
        // digest and HMAC calls.
        ASSERT_EQ(ztssl_aes_cbc_encrypt(key.data(), (unsigned)key.size(), iv.data(), pt.data(), pt.size(), out.data()),
                  (int)pt.size());
        EXPECT_EQ(hex(out), hex(want));
        EXPECT_EQ(iv, iv_before) << "the IV is copied, not updated";
        std::vector<unsigned char> back(pt.size());
        // Decryption starts from the same iv vector, which works because encryption left it
        // unchanged.
        ASSERT_EQ(ztssl_aes_cbc_decrypt(key.data(), (unsigned)key.size(), iv.data(), out.data(), out.size(), back.data()),
                  (int)pt.size());
        EXPECT_EQ(back, pt);
    }
}

// The two families report refusal differently: the calls without padding return 0, which cannot be
// mistaken for a byte count here, and the PKCS#7 call returns -1. Callers must test for the right
// one.
TEST(ZtsslAes, CbcWithoutPaddingRefusesBadKeyOrLength)
{
    // The input has 33 bytes because that is the longest length passed below.
    unsigned char key[32] = {0}, iv[16] = {0}, in[33] = {0}, out[48];
    // AES takes keys of 16, 24 or 32 bytes, so 20 must be refused although the data is one whole
    // block.
    EXPECT_EQ(ztssl_aes_cbc_encrypt(key, 20, iv, in, 16, out), 0);
    EXPECT_EQ(ztssl_aes_cbc_encrypt(key, 16, iv, in, 17, out), 0);
    EXPECT_EQ(ztssl_aes_cbc_decrypt(key, 16, iv, in, 33, out), 0);
    EXPECT_EQ(ztssl_aes_cbc_pkcs7_encrypt(key, 8, iv, in, 3, out), -1);
}

// The cipher layer of mbedTLS pads on its own: an independent reference.
std::vector<unsigned char> ref_pkcs7(const std::vector<unsigned char> &key, const std::vector<unsigned char> &iv,
                                     const std::vector<unsigned char> &pt)
{
    // A size other than 16 or 24 selects AES-256, so callers must pass one of the three AES key
    // sizes.
    const mbedtls_cipher_type_t t = key.size() == 16 ? MBEDTLS_CIPHER_AES_128_CBC
                                    : key.size() == 24 ? MBEDTLS_CIPHER_AES_192_CBC
                                                       : MBEDTLS_CIPHER_AES_256_CBC;
    mbedtls_cipher_context_t c;
    mbedtls_cipher_init(&c);
    // Setup comes before the key and the padding mode, since both depend on the cipher chosen
    // here.
    mbedtls_cipher_setup(&c, mbedtls_cipher_info_from_type(t));
    // mbedTLS takes the key length in bits: 16 bytes become 128.
    mbedtls_cipher_setkey(&c, key.data(), (int)key.size() * 8, MBEDTLS_ENCRYPT);
    mbedtls_cipher_set_padding_mode(&c, MBEDTLS_PADDING_PKCS7);
    // PKCS#7 adds 1 to 16 bytes, so 16 more than the input is enough; the vector is cut to the
    // real length afterwards.
    std::vector<unsigned char> out(pt.size() + 16);
    size_t olen = 0;
    mbedtls_cipher_crypt(&c, iv.data(), 16, pt.data(), pt.size(), out.data(), &olen);
    mbedtls_cipher_free(&c);
    out.resize(olen);
    return out;
}

TEST(ZtsslAes, Pkcs7EncryptOfEmptyAndWholeBlockInput)
{
    auto key = unhex(kCbc[0].key), iv = unhex(kIv);
    unsigned char out[32], plain[32];
    // Null input is accepted when the length is 0. The result is one block that holds nothing but
    // padding.
    ASSERT_EQ(ztssl_aes_cbc_pkcs7_encrypt(key.data(), 16, iv.data(), nullptr, 0, out), 16);
    // Decrypting without unpadding leaves the padding bytes in place, so they can be inspected.
    ASSERT_EQ(ztssl_aes_cbc_decrypt(key.data(), 16, iv.data(), out, 16, plain), 16);
    EXPECT_EQ(std::vector<unsigned char>(plain, plain + 16), std::vector<unsigned char>(16, 16));

    std::vector<unsigned char> block(16, 'x');
    // Input that already ends on a block boundary gets a whole block of padding. Without it,
    // decryption could not tell data from padding.
    ASSERT_EQ(ztssl_aes_cbc_pkcs7_encrypt(key.data(), 16, iv.data(), block.data(), 16, out), 32);
    ASSERT_EQ(ztssl_aes_cbc_decrypt(key.data(), 16, iv.data(), out, 32, plain), 32);
    EXPECT_EQ(std::vector<unsigned char>(plain + 16, plain + 32), std::vector<unsigned char>(16, 16));
}

TEST(ZtsslAes, Pkcs7RoundTripsAndMatchesReference)
{
    for (const auto &c : kCbc) {
        auto key = unhex(c.key), iv = unhex(kIv);
        // Lengths 0 to 49 pass the boundaries at 16, 32 and 48 bytes, with a length on either side
        // of each.
        for (size_t n = 0; n <= 49; n++) {
            SCOPED_TRACE(n);
            std::vector<unsigned char> pt(n);
            for (size_t i = 0; i < n; i++)
                pt[i] = (unsigned char)(i * 31 + n);
            // The padded size is the next multiple of 16 above n: 15 gives 16, 16 gives 32 and 49
            // gives 64.
            std::vector<unsigned char> ct((n / 16 + 1) * 16);
            ASSERT_EQ(ztssl_aes_cbc_pkcs7_encrypt(key.data(), (unsigned)key.size(), iv.data(), pt.data(), n, ct.data()),
                      (int)ct.size());
            EXPECT_EQ(hex(ct), hex(ref_pkcs7(key, iv, pt)));
            // Sized for the whole cipher text, because the padding length is known only once the
            // last block is decrypted; the returned count then gives the part to keep.
            std::vector<unsigned char> back(ct.size());
            ASSERT_EQ(ztssl_aes_cbc_pkcs7_decrypt(key.data(), (unsigned)key.size(), iv.data(), ct.data(), ct.size(),
                                                  back.data()),
                      (int)n);
            back.resize(n);
            EXPECT_EQ(back, pt);
        }
    }
}

TEST(ZtsslAes, Pkcs7EncryptInPlace)
{
    auto key = unhex(kCbc[0].key), iv = unhex(kIv);
    std::vector<unsigned char> pt = bytes("twenty bytes of text");
    // The buffer has to hold the output, not just the input: 20 bytes are padded to 32.
    std::vector<unsigned char> buf(32);
    memcpy(buf.data(), pt.data(), pt.size());
    ASSERT_EQ(ztssl_aes_cbc_pkcs7_encrypt(key.data(), 16, iv.data(), buf.data(), pt.size(), buf.data()), 32);
    // The reference is computed from pt, since the plain text in buf has been overwritten.
    EXPECT_EQ(hex(buf), hex(ref_pkcs7(key, iv, pt)));
}

// Plain blocks whose encryption must be refused on decryption.
TEST(ZtsslAes, Pkcs7DecryptRefusesBadPadding)
{
    auto key = unhex(kCbc[0].key), iv = unhex(kIv);
    struct Case {
        const char *what;
        // The rest of the plain text is 'a', which is 97 and so cannot pass for padding. In the
        // last case the final byte claims five padding bytes, but the fifth from the end is an
        // 'a'.
        std::vector<unsigned char> tail;   // last bytes of a 32-byte plain text
    } cases[] = {
        {"last byte 0", {0x00}},
        {"last byte 17", {0x11}},
        {"last byte 0xff", {0xff}},
        {"padding bytes differ", {0x02, 0x03, 0x03}},
        {"one byte short", {0x05, 0x05, 0x05, 0x05}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> pt(32, 'a');
        memcpy(pt.data() + 32 - c.tail.size(), c.tail.data(), c.tail.size());
        std::vector<unsigned char> ct(32), out(32);
        // Encrypting without padding lets the test choose the last bytes itself; the padding
        // encryptor would append valid ones.
        ASSERT_EQ(ztssl_aes_cbc_encrypt(key.data(), 16, iv.data(), pt.data(), 32, ct.data()), 32);
        EXPECT_EQ(ztssl_aes_cbc_pkcs7_decrypt(key.data(), 16, iv.data(), ct.data(), 32, out.data()), -1);
    }
    unsigned char buf[48] = {0};
    // Padded cipher text has at least one block and a whole number of them, so lengths 0 and 20
    // are refused. The third call has a valid length and fails on its 7-byte key.
    EXPECT_EQ(ztssl_aes_cbc_pkcs7_decrypt(key.data(), 16, iv.data(), buf, 0, buf), -1);
    EXPECT_EQ(ztssl_aes_cbc_pkcs7_decrypt(key.data(), 16, iv.data(), buf, 20, buf), -1);
    EXPECT_EQ(ztssl_aes_cbc_pkcs7_decrypt(key.data(), 7, iv.data(), buf, 32, buf), -1);
}

// Unlike the decrypt call, which returns -1 for bad padding, the unpad function then returns the
// full length. A caller cannot tell malformed padding from data that was left whole.
TEST(ZtsslAes, Pkcs7UnpadLeavesMalformedPaddingInPlace)
{
    struct Case {
        std::vector<unsigned char> tail;
        // len is the buffer size and want the length after unpadding. Three bytes of 3 turn 32
        // into 29; with 1, 2 at the end, the last byte claims two padding bytes but its neighbour
        // differs, so 32 stays.
        int len, want;
    } cases[] = {
        {{0x03, 0x03, 0x03}, 32, 29},
        {{0x01, 0x02}, 32, 32},
        {{0x11}, 32, 32},
        {{0x00}, 32, 32},
        {{0x01}, 16, 15},
        {std::vector<unsigned char>(16, 0x10), 16, 0},
        {std::vector<unsigned char>(16, 0x10), 32, 16},
    };
    for (const auto &c : cases) {
        std::vector<unsigned char> buf(c.len, 'z');
        memcpy(buf.data() + c.len - c.tail.size(), c.tail.data(), c.tail.size());
        EXPECT_EQ(ztssl_pkcs7_unpad(buf.data(), c.len), c.want) << hex(c.tail);
    }
    unsigned char b[16] = {1};
    // A length that is not a multiple of 16 is an error of its own: -1, not the unchanged 15.
    EXPECT_EQ(ztssl_pkcs7_unpad(b, 15), -1);
    EXPECT_EQ(ztssl_pkcs7_unpad(nullptr, 16), -1);
}

// ---------------------------------------------------------------------------
// DES-CBC.

// FIPS 81 CBC example.
TEST(ZtsslDes, CbcMatchesFips81AndAdvancesIv)
{
    auto key = unhex("0123456789abcdef");
    auto iv = unhex("1234567890abcdef");
    // Exactly 24 characters, three DES blocks, so the tail added below starts on a block boundary.
    std::string text = "Now is the time for all ";
    std::vector<unsigned char> buf(text.begin(), text.end());
    buf.insert(buf.end(), {'x', 'y', 'z'});   // a tail below one block is left alone
    std::vector<unsigned char> out(buf.size(), 0xEE);
    // The last argument gives the direction: 0 encrypts here and 1 decrypts below.
    ztssl_des_cbc(buf.data(), buf.size(), out.data(), key.data(), iv.data(), 0);
    EXPECT_EQ(hex(out.data(), 24), "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6");
    EXPECT_EQ(out[24], 0xEE);
    // The input buffer is overwritten as well, so a caller that still needs the plain text must
    // keep a copy, as text does here.
    EXPECT_EQ(hex(buf.data(), 24), hex(out.data(), 24)) << "done in place, then copied";
    // The IV ends up as the last cipher block, so a further call would continue the chain.
    EXPECT_EQ(hex(iv), "683788499a7c05f6");

    // Decryption needs the starting IV again, and iv no longer holds it.
    auto iv2 = unhex("1234567890abcdef");
    std::vector<unsigned char> plain(24);
    ztssl_des_cbc(out.data(), 24, plain.data(), key.data(), iv2.data(), 1);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), text);
}

// ---------------------------------------------------------------------------
// Random generator.

TEST(ZtsslRandom, DrawsDiffer)
{
    unsigned char a[32], b[32];
    ASSERT_EQ(ztssl_random(a, sizeof a), 0);
    ASSERT_EQ(ztssl_random(b, sizeof b), 0);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);

    // More than one request of the DRBG, filled to the end.
    std::vector<unsigned char> big(5000, 0);
    ASSERT_EQ(ztssl_random(big.data(), big.size()), 0);
    // The buffer began as zeros, so an end that was not filled would show here as 64 zero bytes.
    std::vector<unsigned char> tail(big.end() - 64, big.end());
    EXPECT_NE(tail, std::vector<unsigned char>(64, 0));
    std::set<unsigned char> seen(big.begin(), big.end());
    // 5000 bytes give about 19 of each value, so a sound generator will hardly miss one; the limit
    // leaves some slack.
    EXPECT_GT(seen.size(), 250u);

    std::set<uint32_t> words;
    for (int i = 0; i < 1000; i++) {
        uint32_t v;
        ASSERT_EQ(ztssl_random_u32(&v), 0);
        words.insert(v);
    }
    // Among 1000 draws of 32 bits a repeat has a chance of about 1 in 8600, so one is tolerated to
    // keep the test stable.
    EXPECT_GE(words.size(), 999u);
}

TEST(ZtsslRandom, TextUsesTheWholeAlphabetEvenly)
{
    const char *alpha = "ABCDEF0123456789";
    const size_t n = 16000;
    // '!' is not in the alphabet, so a position left unwritten would add a 17th entry to the count
    // below.
    std::vector<char> text(n + 1, '!');
    ASSERT_EQ(ztssl_random_text(text.data(), n, alpha), 0);
    EXPECT_EQ(text[n], '\0');
    std::map<char, int> count;
    for (size_t i = 0; i < n; i++)
        count[text[i]]++;
    ASSERT_EQ(count.size(), 16u);
    for (auto &[c, k] : count) {
        EXPECT_NE(strchr(alpha, c), nullptr);
        // The standard deviation is about 31, so limits 200 away from 1000 are more than six
        // deviations out and chance failures are very rare.
        EXPECT_GT(k, 800) << c;    // expected 1000 each
        EXPECT_LT(k, 1200) << c;
    }

    // An alphabet that does not divide 256 still gives every character.
    const char *odd = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";   // 62
    // 6200 characters give about 100 of each of the 62, plus one byte for the terminator. Since
    // 256 = 4 * 62 + 8, bytes cannot be shared out evenly by a plain remainder.
    std::vector<char> t2(6201);
    ASSERT_EQ(ztssl_random_text(t2.data(), 6200, odd), 0);
    // The last element is the terminator and must not count as a character.
    std::set<char> used(t2.begin(), t2.end() - 1);
    EXPECT_EQ(used.size(), 62u);

    char one[2];
    EXPECT_EQ(ztssl_random_text(one, 1, ""), -1);
    EXPECT_EQ(ztssl_random_text(nullptr, 1, alpha), -1);
}

TEST(ZtsslRandom, BelowStaysInRange)
{
    uint32_t v;
    // No value lies below 0, so this bound is refused, while a bound of 1 leaves 0 as the sole
    // result.
    EXPECT_EQ(ztssl_random_below(0, &v), -1);
    ASSERT_EQ(ztssl_random_below(1, &v), 0);
    EXPECT_EQ(v, 0u);
    std::set<uint32_t> seen;
    for (int i = 0; i < 2000; i++) {
        ASSERT_EQ(ztssl_random_below(7, &v), 0);
        ASSERT_LT(v, 7u);
        seen.insert(v);
    }
    // With 2000 draws over seven values, missing one by chance is practically impossible.
    EXPECT_EQ(seen.size(), 7u);
}

TEST(ZtsslRandom, ThreadsNeverDrawTheSameToken)
{
    const int threads = 8, per = 500;
    // Each thread appends to its own inner vector, and the outer one keeps its size while they
    // run, so no lock is needed.
    std::vector<std::vector<std::string>> got(threads);
    std::vector<std::thread> ts;
    // The index t is captured by value because the loop changes it while threads are already
    // running.
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < per; i++) {
                unsigned char tok[16];
                // A failed draw is skipped here and shows up after the join as a count below 500.
                if (ztssl_random(tok, sizeof tok) == 0)
                    got[t].push_back(hex(tok, sizeof tok));
            }
        });
    for (auto &t : ts)
        t.join();
    std::set<std::string> all;
    for (auto &g : got) {
        EXPECT_EQ(g.size(), (size_t)per);
        all.insert(g.begin(), g.end());
    }
    // The set drops duplicates, so a token drawn twice would leave fewer than 8 * 500 = 4000
    // entries.
    EXPECT_EQ(all.size(), (size_t)threads * per);
}

} // namespace
