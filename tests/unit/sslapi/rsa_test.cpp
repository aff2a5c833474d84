// RSA helpers of ztssl: key generation and DER export, and each direction
// of encryption checked against openssl as the peer.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <mbedtls/base64.h>
#include <mbedtls/rsa.h>

#include "core/sslapi/sslapi.h"
#include "tests/unit/sslapi/peer.h"

namespace {

// The buffer is sized for four characters per started group of three bytes plus a terminating NUL:
// 128 bytes give 4 * 43 + 1 = 173. A failed encoding returns an empty string, so a caller that
// needs data has to test for it.
std::string b64(const std::vector<unsigned char> &v)
{
    std::vector<unsigned char> out(4 * ((v.size() + 2) / 3) + 1);
    // `olen` goes in as the capacity of `out` and comes back as the number of characters written,
    // which the return statement relies on.
    size_t olen = out.size();
    if (ztssl_base64_encode(v.data(), v.size(), out.data(), &olen) != 0)
        return {};
    return std::string((char *)out.data(), olen);
}

std::vector<unsigned char> file_bytes(const std::string &path)
{
    std::string s = read_file(path);
    return {s.begin(), s.end()};
}

// The key, its exports and the folder are static, so the tests share them and must leave them
// unchanged. A test that needs a second key pair generates its own, and the files it adds to the
// folder stay until the suite ends.
class ZtsslRsa : public ::testing::Test {
protected:
    // One key for the whole suite: generating it is the slow part.
    static void SetUpTestSuite()
    {
        // The folder comes first because the exports below are written into it. An ASSERT that
        // fails in here returns from this function at once, and the pointers not yet set stay
        // null.
        dir_ = new TempDir;
        mbedtls_pk_init(&key_);
        ASSERT_EQ(gen_key(&key_), 0);
        unsigned char buf[2048];
        // The result is the DER length, and the DER is read from the start of `buf`. mbedTLS's own
        // DER writers differ: they put their output at the end of the buffer.
        int n = ztssl_pk_write_key_der(&key_, buf, sizeof buf);
        ASSERT_GT(n, 0);
        priv_der_ = new std::vector<unsigned char>(buf, buf + n);
        n = ztssl_pk_write_pubkey_der(&key_, buf, sizeof buf);
        ASSERT_GT(n, 0);
        pub_der_ = new std::vector<unsigned char>(buf, buf + n);
        priv_body_ = new std::string(b64(*priv_der_));
        pub_body_ = new std::string(b64(*pub_der_));

        // The two bodies are bare base64 without PEM lines. The private one is written without a
        // newline and the public one with one, so the key-file helpers meet both forms.
        write_file(*dir_ / "priv.body", *priv_body_);
        write_file(*dir_ / "pub.body", *pub_body_ + "\n");
        unsigned char pem[4096];
        // The PEM writers leave a NUL-terminated string, so `pem` can be used as a C string and
        // then reused for the public key.
        ASSERT_EQ(mbedtls_pk_write_key_pem(&key_, pem, sizeof pem), 0);
        write_file(*dir_ / "priv.pem", (char *)pem);
        ASSERT_EQ(mbedtls_pk_write_pubkey_pem(&key_, pem, sizeof pem), 0);
        pub_pem_ = new std::string((char *)pem);
        write_file(*dir_ / "pub.pem", *pub_pem_);
        write_file(*dir_ / "priv.der", std::string(priv_der_->begin(), priv_der_->end()));
        write_file(*dir_ / "pub.der", std::string(pub_der_->begin(), pub_der_->end()));
    }
    static void TearDownTestSuite()
    {
        // Deleting `dir_` removes the folder with the key files and whatever the tests left in it.
        // Deleting a pointer that the set-up never reached is harmless, as it is null.
        mbedtls_pk_free(&key_);
        delete priv_der_;
        delete pub_der_;
        delete priv_body_;
        delete pub_body_;
        delete pub_pem_;
        delete dir_;
    }

    // Ciphertext of `msg` made by openssl with the public key, PKCS#1 v1.5.
    static std::string openssl_encrypt_b64(const std::string &msg)
    {
        // Each call overwrites `msg` and `ct`. pkeyutl pads with PKCS#1 v1.5 unless told
        // otherwise, which is why no padding option is given.
        write_file(*dir_ / "msg", msg);
        int rc = run({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", *dir_ / "pub.pem", "-in", *dir_ / "msg",
                      "-out", *dir_ / "ct"});
        // This has to be EXPECT: gtest's ASSERT macros return without a value and so do not
        // compile in a function that returns a string.
        EXPECT_EQ(rc, 0);
        return b64(file_bytes(*dir_ / "ct"));
    }

    static mbedtls_pk_context key_;
    static TempDir *dir_;
    static std::vector<unsigned char> *priv_der_, *pub_der_;
    static std::string *priv_body_, *pub_body_, *pub_pem_;
};

// Static storage starts zeroed, so the pointers are null until SetUpTestSuite fills them.
mbedtls_pk_context ZtsslRsa::key_;
TempDir *ZtsslRsa::dir_;
std::vector<unsigned char> *ZtsslRsa::priv_der_, *ZtsslRsa::pub_der_;
std::string *ZtsslRsa::priv_body_, *ZtsslRsa::pub_body_, *ZtsslRsa::pub_pem_;

TEST_F(ZtsslRsa, KeyIs1024BitsAndFitsTheKeyRecord)
{
    EXPECT_EQ(mbedtls_pk_get_bitlen(&key_), 1024u);
    mbedtls_mpi e;
    mbedtls_mpi_init(&e);
    // Null arguments skip the components that are not wanted; only the public exponent is
    // exported, into `e`.
    ASSERT_EQ(mbedtls_rsa_export(mbedtls_pk_rsa(key_), nullptr, nullptr, nullptr, nullptr, &e), 0);
    EXPECT_EQ(mbedtls_mpi_cmp_int(&e, 65537), 0);
    mbedtls_mpi_free(&e);
    // The key record holds 1023 and 511 characters; the private-key body
    // must also fit the 961 bytes rsa_decrypt takes.
    EXPECT_LE(priv_body_->size(), 961u);
    // For a 1024-bit key with exponent 65537 the public DER is 162 bytes, hence 4 * 54 = 216
    // characters.
    EXPECT_LE(pub_body_->size(), 511u);
}

TEST_F(ZtsslRsa, GeneratedKeysDiffer)
{
    mbedtls_pk_context other;
    mbedtls_pk_init(&other);
    ASSERT_EQ(gen_key(&other), 0);
    unsigned char buf[512];
    int n = ztssl_pk_write_pubkey_der(&other, buf, sizeof buf);
    ASSERT_GT(n, 0);
    // Comparing the public DER is enough: two exports with the same exponent differ only if the
    // moduli do.
    EXPECT_NE(std::vector<unsigned char>(buf, buf + n), *pub_der_);
    mbedtls_pk_free(&other);
}

TEST_F(ZtsslRsa, DerExportParsesBack)
{
    mbedtls_pk_context priv, pub;
    mbedtls_pk_init(&priv);
    mbedtls_pk_init(&pub);
    ASSERT_EQ(mbedtls_pk_parse_key(&priv, priv_der_->data(), priv_der_->size(), nullptr, 0), 0);
    ASSERT_EQ(mbedtls_pk_parse_public_key(&pub, pub_der_->data(), pub_der_->size()), 0);
    // The first check pairs the two exports with each other. The second pairs the exported public
    // half with the key in memory, so two exports of some other key would not pass.
    EXPECT_EQ(mbedtls_pk_check_pair(&pub, &priv), 0);
    EXPECT_EQ(mbedtls_pk_check_pair(&pub, &key_), 0);
    mbedtls_pk_free(&priv);
    mbedtls_pk_free(&pub);

    // And so does another implementation.
    EXPECT_EQ(run({"openssl", "rsa", "-inform", "DER", "-in", *dir_ / "priv.der", "-check", "-noout"}), 0);
    EXPECT_EQ(run({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", *dir_ / "pub.der", "-noout"}), 0);

    // The bare bodies load through the key-file helpers.
    mbedtls_pk_context a, b;
    mbedtls_pk_init(&a);
    mbedtls_pk_init(&b);
    // These files hold base64 without BEGIN and END lines, so this path differs from the DER
    // parsing above. The null argument stands for no password.
    EXPECT_EQ(ztssl_pk_parse_keyfile(&a, (*dir_ / "priv.body").c_str(), nullptr), 0);
    EXPECT_EQ(ztssl_pk_parse_public_keyfile(&b, (*dir_ / "pub.body").c_str()), 0);
    EXPECT_EQ(mbedtls_pk_check_pair(&b, &a), 0);
    mbedtls_pk_free(&a);
    mbedtls_pk_free(&b);
}

TEST_F(ZtsslRsa, DerExportRefusesSmallBuffer)
{
    unsigned char buf[100];
    // Both calls have to report the lack of room as a negative value, the same range callers test
    // with `n > 0`. The public DER needs 162 bytes, so a limit of 64 is too small for it as well.
    EXPECT_LT(ztssl_pk_write_key_der(&key_, buf, sizeof buf), 0);
    EXPECT_LT(ztssl_pk_write_pubkey_der(&key_, buf, 64), 0);
}

TEST_F(ZtsslRsa, RsaDecryptRecoversPkcs1CiphertextOfOpenssl)
{
    // The lengths are 1, 32 and 117. The last is the most PKCS#1 v1.5 can carry under this key:
    // 128 bytes of modulus less 11 of padding.
    const std::string msgs[] = {"p", "a password of 32 characters 1234", std::string(117, 'M')};
    for (const auto &m : msgs) {
        std::string ct = openssl_encrypt_b64(m);
        ASSERT_FALSE(ct.empty());
        // The result is a heap string that the caller releases with free(). The unique_ptr does so
        // even when the ASSERT below leaves the test early. Comparing through `out.get()` also
        // needs the text to be NUL-terminated.
        std::unique_ptr<char, decltype(&free)> out(rsa_decrypt(ct.c_str(), ct.size(), priv_body_->c_str(),
                                                               priv_body_->size()),
                                                   free);
        ASSERT_NE(out, nullptr) << m.size();
        EXPECT_EQ(std::string(out.get()), m);
    }
}

TEST_F(ZtsslRsa, PkDecryptB64TakesBareAndPemKeyFiles)
{
    const std::string msg = "wifi passphrase";
    std::string ct = openssl_encrypt_b64(msg);
    // The same ciphertext is decrypted through both files, so a difference can only come from how
    // the key file is read.
    for (const char *f : {"priv.body", "priv.pem"}) {
        std::unique_ptr<unsigned char, decltype(&free)> out(ztssl_pk_decrypt_b64((*dir_ / f).c_str(), ct.c_str(),
                                                                                  ct.size()),
                                                            free);
        ASSERT_NE(out, nullptr) << f;
        EXPECT_EQ(std::string((char *)out.get()), msg) << f;
    }
}

TEST_F(ZtsslRsa, OaepEncryptionDecryptsWithOpenssl)
{
    const std::string msg = "0123456789abcdef0123456789abcdef";   // a key and IV
    unsigned char ct[256], ct2[256];
    size_t olen = 0, olen2 = 0;
    ASSERT_EQ(ztssl_rsa_public_encrypt(pub_pem_->c_str(), (const unsigned char *)msg.data(), msg.size(), ct,
                                       sizeof ct, &olen),
              0);
    // An RSA ciphertext is as long as the modulus, whatever the message length: 1024 / 8 = 128.
    EXPECT_EQ(olen, 128u);
    ASSERT_EQ(ztssl_rsa_public_encrypt(pub_pem_->c_str(), (const unsigned char *)msg.data(), msg.size(), ct2,
                                       sizeof ct2, &olen2),
              0);
    EXPECT_NE(std::vector<unsigned char>(ct, ct + olen), std::vector<unsigned char>(ct2, ct2 + olen2))
        << "OAEP is randomised";

    write_file(*dir_ / "oaep.ct", std::string((char *)ct, olen));
    // pkeyutl has to be told about OAEP, as its default is PKCS#1 v1.5. The digest is named too,
    // because both sides must use the same one for the padding to open.
    ASSERT_EQ(run({"openssl", "pkeyutl", "-decrypt", "-inkey", *dir_ / "priv.pem", "-pkeyopt",
                   "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha1", "-in", *dir_ / "oaep.ct", "-out",
                   *dir_ / "oaep.pt"}),
              0);
    EXPECT_EQ(read_file(*dir_ / "oaep.pt"), msg);

    // PKCS#1 v1.5 decryption must not accept an OAEP block.
    std::string b = b64(std::vector<unsigned char>(ct, ct + olen));
    char *plain = rsa_decrypt(b.c_str(), b.size(), priv_body_->c_str(), priv_body_->size());
    EXPECT_EQ(plain, nullptr);
    // Normally this frees a null pointer, which does nothing; it matters only when the expectation
    // above has failed.
    free(plain);
}

TEST_F(ZtsslRsa, OaepRefusesTooSmallOutputOrTooLongInput)
{
    unsigned char ct[256];
    size_t olen = 0;
    const unsigned char msg[100] = {1};
    // 16 bytes would fit the padding, so the refusal is due to the output limit: 64 is less than
    // the 128 bytes of a ciphertext.
    EXPECT_NE(ztssl_rsa_public_encrypt(pub_pem_->c_str(), msg, 16, ct, 64, &olen), 0);
    // OAEP with SHA-1 under 1024 bits takes at most 128 - 42 = 86 bytes.
    EXPECT_NE(ztssl_rsa_public_encrypt(pub_pem_->c_str(), msg, 87, ct, sizeof ct, &olen), 0);
    // 86 bytes must pass where 87 did not, which pins the limit from both sides.
    EXPECT_EQ(ztssl_rsa_public_encrypt(pub_pem_->c_str(), msg, 86, ct, sizeof ct, &olen), 0);
    EXPECT_NE(ztssl_rsa_public_encrypt("not a key", msg, 16, ct, sizeof ct, &olen), 0);
}

TEST_F(ZtsslRsa, PublicDecryptRecoversSignedData)
{
    auto digest = unhex("3b5d3c7d207e37dceeedd301e35e2e58c9a2f4ea");   // 20 bytes
    write_file(*dir_ / "digest", std::string(digest.begin(), digest.end()));
    // Without a digest option, pkeyutl pads and signs the 20 bytes as they are, with no DigestInfo
    // around them. That is why the bare digest comes back below.
    ASSERT_EQ(run({"openssl", "pkeyutl", "-sign", "-inkey", *dir_ / "priv.pem", "-in", *dir_ / "digest", "-out",
                   *dir_ / "sig"}),
              0);
    auto sig = file_bytes(*dir_ / "sig");
    ASSERT_EQ(sig.size(), 128u);

    unsigned char out[64];
    // The filler makes untouched bytes visible: the 44 bytes after the digest must read as 0, so
    // the function has to clear the rest of `out` itself.
    memset(out, 0xEE, sizeof out);
    ASSERT_EQ(ztssl_rsa_public_decrypt(pub_body_->c_str(), pub_body_->size(), sig.data(), sig.size(), out, sizeof out),
              0);
    EXPECT_EQ(hex(out, 20), hex(digest));
    EXPECT_EQ(std::vector<unsigned char>(out + 20, out + 64), std::vector<unsigned char>(44, 0));

    auto bad = sig;
    // One flipped bit changes the whole result of the RSA operation, so the padding no longer
    // matches.
    bad[60] ^= 1;
    EXPECT_NE(ztssl_rsa_public_decrypt(pub_body_->c_str(), pub_body_->size(), bad.data(), bad.size(), out, sizeof out),
              0);
    EXPECT_NE(ztssl_rsa_public_decrypt(pub_body_->c_str(), pub_body_->size(), sig.data(), 64, out, sizeof out), 0)
        << "an input shorter than the modulus is refused, not over-read";
    // The signature is good here; the refusal comes from 10 bytes of room for a 20-byte result.
    EXPECT_NE(ztssl_rsa_public_decrypt(pub_body_->c_str(), pub_body_->size(), sig.data(), sig.size(), out, 10), 0);
}

TEST_F(ZtsslRsa, RefusesBadCiphertextAndKeys)
{
    std::string ct = openssl_encrypt_b64("secret");
    const std::string &body = *priv_body_;
    EXPECT_EQ(rsa_decrypt(nullptr, 0, body.c_str(), body.size()), nullptr);
    const std::string garbage = "@@not base64@@";
    EXPECT_EQ(rsa_decrypt(garbage.c_str(), garbage.size(), body.c_str(), body.size()), nullptr);
    // 40 characters are ten whole base64 groups, so they decode cleanly, but to 30 bytes instead
    // of the 128 an RSA block needs.
    std::string shortct = ct.substr(0, 40);
    EXPECT_EQ(rsa_decrypt(shortct.c_str(), shortct.size(), body.c_str(), body.size()), nullptr);
    // One character over the 961 that rsa_decrypt takes.
    std::string longbody(962, 'A');
    EXPECT_EQ(rsa_decrypt(ct.c_str(), ct.size(), longbody.c_str(), longbody.size()), nullptr);
    std::string broken = body;
    // The replacement always differs from the old character and stays in the base64 alphabet. The
    // body therefore still decodes, with byte 75 of the key changed (100 / 4 * 3).
    broken[100] = broken[100] == 'A' ? 'B' : 'A';
    char *p = rsa_decrypt(ct.c_str(), ct.size(), broken.c_str(), broken.size());
    EXPECT_EQ(p, nullptr);
    free(p);

    // Another key pair's private key cannot read it.
    mbedtls_pk_context other;
    mbedtls_pk_init(&other);
    ASSERT_EQ(gen_key(&other), 0);
    unsigned char der[1024];
    int n = ztssl_pk_write_key_der(&other, der, sizeof der);
    ASSERT_GT(n, 0);
    // This body is well formed and of normal length, so the null result must come from the
    // decryption and not from loading the key.
    std::string other_body = b64(std::vector<unsigned char>(der, der + n));
    EXPECT_EQ(rsa_decrypt(ct.c_str(), ct.size(), other_body.c_str(), other_body.size()), nullptr);
    mbedtls_pk_free(&other);

    // The file helper is held to the same limit as the in-memory body, again by one character too
    // many.
    write_file(*dir_ / "long.body", std::string(962, 'A'));
    mbedtls_pk_context k;
    mbedtls_pk_init(&k);
    EXPECT_NE(ztssl_pk_parse_keyfile(&k, (*dir_ / "long.body").c_str(), nullptr), 0);
    EXPECT_NE(ztssl_pk_parse_keyfile(&k, (*dir_ / "missing").c_str(), nullptr), 0);
    mbedtls_pk_free(&k);
    EXPECT_EQ(ztssl_pk_decrypt_b64((*dir_ / "missing").c_str(), ct.c_str(), ct.size()), nullptr);
}

} // namespace
