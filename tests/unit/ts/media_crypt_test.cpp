// Media key, padding and part encryption, checked against independent
// peers: Python's hashlib and Cryptodome, and openssl.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "platform/orva_root.h"
#include "streaming/ts/media_crypt.h"
#include "tests/unit/ts/ts_fixture.h"

namespace {

// Each test puts a key and IV into state held by the media key module, then checks what that state
// yields against results from separate processes. The derive call has to come first, because
// key_hex and the encrypt and decrypt calls take no key argument and work with the one derived
// last. kPeer is the start of a shell command: "derive" prints a key and IV for comparison, while
// "decrypt" derives the key itself from nonce, user and credential and writes the joined clear
// text to a file.
const std::string kPeer = std::string("/usr/bin/python3 ") + ORVA_TEST_SOURCE_DIR + "/tests/unit/ts/media_crypt_peer.py";

// Gives the current key and IV in the peer's output form, two hex strings with a blank between
// them. Callers add the newline that ends the peer's line.
std::string key_hex() { return hex(http_media_key(), 16) + " " + hex(http_media_iv(), 16); }

TEST(MediaCrypt, PaddingTable)
{
    struct Case {
        Bytes in;
        int len;   // unpadded length expected back
    } unpad[] = {
        {{1, 2, 3, 1}, 3},
        {Bytes(16, 16), 0},
        {{9, 9, 4, 4, 4, 4}, 2},
        {{9, 9, 4, 3, 4, 4}, 6},     // padding bytes that differ
        {{5, 6, 0}, 3},              // 0 is no padding value
        {{5, 6, 17}, 3},             // nor is anything above 16
        {{5, 5, 5}, 3},              // longer than the data
        {{}, 0},
    };
    // Malformed padding is not an error: the full length comes back, as with 9 9 4 3 4 4, which
    // stays 6 bytes. In 9 9 4 4 4 4 the last byte asks for four equal bytes, finds them and leaves
    // 2.
    for (const Case &c : unpad)
        EXPECT_EQ(pkcs7_unpad(c.in.data(), (int)c.in.size()), c.len) << hex(c.in.data(), c.in.size());
    for (int len : {0, 1, 15, 16, 17, 32}) {
        // Padding adds 1 to 16 bytes, so 16 spare bytes are enough for each length. The filler
        // 0xAA is 170, too large to be taken for a padding value.
        Bytes b(len + 16, 0xAA);
        int n = pkcs7_pad(b.data(), len);
        EXPECT_EQ(n, (len / 16 + 1) * 16) << len;
        // The last byte holds the number of bytes added: 15 grows to 16 and ends in 1, while 16
        // grows to 32 and ends in 16.
        EXPECT_EQ(b[n - 1], n - len) << len;
        EXPECT_EQ(pkcs7_unpad(b.data(), n), len) << len;
    }
}

TEST(MediaCrypt, KeyAndIvAreTheDigestsThePeerComputes)
{
    struct Case {
        const char *nonce, *user, *credential;
    } cases[] = {
        {"0123456789abcdef0123456789abcdef", "admin", "c2VjcmV0"},
        {"ffffffffffffffffffffffffffffffff", "user with blank", "p@ss:word"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(http_media_key_derive(c.nonce, 1, c.user, c.credential), 0);
        EXPECT_STREQ(http_media_key_nonce(), c.nonce);
        // The quotes keep a user name with blanks together as one argument of the peer.
        std::string want = run(kPeer + " derive " + c.nonce + " '" + c.user + "' '" + c.credential + "'");
        EXPECT_EQ(key_hex() + "\n", want);
        uint8_t k[16], iv[16];
        http_media_key_copy(k, iv);
        EXPECT_EQ(memcmp(k, http_media_key(), 16), 0);
        EXPECT_EQ(memcmp(iv, http_media_iv(), 16), 0);
    }
    // Only 32 characters of the nonce count.
    ASSERT_EQ(http_media_key_derive("0123456789abcdef0123456789abcdefXYZ", 1, "a", "b"), 0);
    EXPECT_STREQ(http_media_key_nonce(), "0123456789abcdef0123456789abcdef");
    // A null nonce is refused, and so is a null user when the second argument is 1. With 0 there,
    // as in the last test, a null user is accepted.
    EXPECT_EQ(http_media_key_derive(nullptr, 1, "a", "b"), -1);
    EXPECT_EQ(http_media_key_derive("n", 1, nullptr, "b"), -1);
}

TEST(MediaCrypt, NoncesComeFromTheGenerator)
{
    char a[33], b[33];
    ASSERT_EQ(http_media_key_make_nonce(a), 0);
    ASSERT_EQ(http_media_key_make_nonce(b), 0);
    EXPECT_EQ(strlen(a), 32u);
    EXPECT_EQ(strspn(a, "0123456789abcdef"), 32u);
    EXPECT_STRNE(a, b);
}

TEST(MediaCrypt, PartsDecryptWithAnIndependentImplementation)
{
    TempDir dir;
    const char *nonce = "5e8a1c0b7d2f4e6a9b3c1d0e2f4a6b8c";
    ASSERT_EQ(http_media_key_derive(nonce, 1, "admin", "cred"), 0);
    // TS-sized parts, one of them a multiple of 16 (it grows by a full block).
    Bytes plain;
    std::string parts;
    for (int n : {188, 188 * 4, 188 * 172, 188 * 16}) {
        Bytes part(n);
        // Mixing n into the pattern gives each part different bytes, so parts joined in the wrong
        // order would not compare equal to plain.
        for (int i = 0; i < n; i++)
            part[i] = (uint8_t)(i * 7 + n);
        plain.insert(plain.end(), part.begin(), part.end());
        Bytes buf = part;
        // Encryption runs in place and appends padding, so the buffer needs room beyond the data:
        // 188 bytes become 192, and 3008 become 3024.
        buf.resize(n + 16);
        int len = http_media_encrypt(buf.data(), n, buf.data());
        EXPECT_EQ(len, (n / 16 + 1) * 16) << n;
        buf.resize(len);
        std::string f = dir.file("part" + std::to_string(n));
        write_file(f, buf);
        parts += " " + f;
        // The same cipher text for the same part: every part starts from the IV.
        Bytes again = part;
        again.resize(n + 16);
        http_media_encrypt(again.data(), n, again.data());
        again.resize(len);
        EXPECT_TRUE(again == buf);
        // And back through our own decryption.
        Bytes back(len);
        EXPECT_EQ(http_media_decrypt(buf.data(), len, back.data()), n);
        back.resize(n);
        EXPECT_TRUE(back == part);
    }
    int rc = 0;
    run(kPeer + " decrypt " + nonce + " admin cred " + dir.file("plain") + parts, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(read_file(dir.file("plain")) == plain);
    // openssl agrees on one of them.
    run("openssl enc -d -aes-128-cbc -K " + hex(http_media_key(), 16) + " -iv " + hex(http_media_iv(), 16) +
            " -in " + dir.file("part3008") + " -out " + dir.file("ossl"), &rc);
    ASSERT_EQ(rc, 0);
    // The 3008-byte part was appended last, so its clear text is the tail of plain.
    EXPECT_TRUE(read_file(dir.file("ossl")) == Bytes(plain.end() - 3008, plain.end()));
    // What openssl encrypts we decrypt.
    write_file(dir.file("clear"), Bytes(plain.begin(), plain.begin() + 500));
    run("openssl enc -aes-128-cbc -K " + hex(http_media_key(), 16) + " -iv " + hex(http_media_iv(), 16) + " -in " +
            dir.file("clear") + " -out " + dir.file("ossl.enc"), &rc);
    Bytes enc = read_file(dir.file("ossl.enc"));
    Bytes out(enc.size());
    EXPECT_EQ(http_media_decrypt(enc.data(), (int)enc.size(), out.data()), 500);
    EXPECT_EQ(memcmp(out.data(), plain.data(), 500), 0);
    // Lengths that are no cipher text.
    EXPECT_EQ(http_media_decrypt(enc.data(), 15, out.data()), 0);
    // 15 bytes are less than one cipher block and 0 bytes hold none, so both give a length of 0.
    EXPECT_EQ(http_media_decrypt(enc.data(), 0, out.data()), 0);
}

TEST(MediaCrypt, WithoutAnAccountTheDecipheredSettingIsTheCredential)
{
    TempDir dir;
    // The private key is looked up below the root directory, so the root points at the temporary
    // tree until the end of the test.
    orva_set_root(dir.path.c_str());
    std::filesystem::create_directories(dir.path + "/www/cert/onvif");
    std::string key = dir.path + "/www/cert/onvif/private_key.pem";
    int rc = 0;
    run("openssl genrsa -out " + key + " 1024 2>/dev/null", &rc);
    ASSERT_EQ(rc, 0);
    write_file(dir.file("cred"), Bytes{'n', 'o', '-', 'a', 'c', 'c', 'o', 'u', 'n', 't'});
    std::string b64 = run("openssl pkeyutl -encrypt -inkey " + key + " -in " + dir.file("cred") +
                          " | openssl base64 -A");
    // A 1024-bit RSA key gives 128 bytes of cipher text, which base64 turns into 43 groups of 4
    // characters. The -A option keeps them on one line without a newline.
    ASSERT_EQ(b64.size(), 172u);
    const char *nonce = "00112233445566778899aabbccddeeff";

    http_media_key_set_no_account_credential(b64.c_str());
    ASSERT_EQ(http_media_key_derive(nonce, 0, nullptr, "given"), 0);
    // Without an account the user name that enters the digest is "none", and the deciphered
    // "no-account" wins over the "given" argument.
    EXPECT_EQ(key_hex() + "\n", run(kPeer + " derive " + nonce + " none no-account"));

    // A setting that does not decipher: the given credential is used.
    http_media_key_set_no_account_credential("bm67UYTuQ8jjoBXf");
    ASSERT_EQ(http_media_key_derive(nonce, 0, "ignored", "given"), 0);
    EXPECT_EQ(key_hex() + "\n", run(kPeer + " derive " + nonce + " none given"));
    // Setting and root are global, so both are put back for the tests that follow.
    http_media_key_set_no_account_credential(nullptr);
    orva_set_root(test_root().c_str());
}

}  // namespace
