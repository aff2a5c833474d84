// Firmware signatures: the 16-bit-limb exponentiation against mbedTLS on
// random operands, and the two schemes on images from the image builder,
// cross-checked with openssl for every image accepted.
#include "devmgmt/fw_bignum.h"
#include "devmgmt/fw_verify.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <mbedtls/bignum.h>
#include <mbedtls/sha256.h>

#include "core/sslapi/sslapi.h"
#include "ds_fixture.h"
#include "fw_image_tool.h"

namespace {

// These 32 hex digits are a 16-byte HwID. Rsa2048Images looks for its first byte, 0x4F, at offset
// 306 of a decrypted image and for its last, 0x01, at 321, so a new value here means new numbers
// there.
const char *kHwId = "4F525641433130300000000000000001";

// Frees its number on every way out of a scope, including the early return of a failed ASSERT. A
// copy would share the limb pointer and free it twice, so pass it by reference.
struct Mpi {
    mbedtls_mpi v;
    Mpi() { mbedtls_mpi_init(&v); }
    ~Mpi() { mbedtls_mpi_free(&v); }
};

// bn_byte() counts from the least significant byte, so byte 0 goes to the end of the vector.
// Places beyond the number read as 0 and become leading zeros: 49 at length 2 gives {0, 49}.
std::vector<uint8_t> bn_bytes(const bignum *a, size_t len)
{
    std::vector<uint8_t> out(len);
    for (size_t i = 0; i < len; i++)
        out[len - 1 - i] = bn_byte(a, i);
    return out;
}

// Pads with leading zeros to `len`, the same layout as bn_bytes(), so the two vectors compare
// directly. A remainder always fits in the byte length of its modulus.
std::vector<uint8_t> mpi_bytes(const mbedtls_mpi &a, size_t len)
{
    std::vector<uint8_t> out(len);
    mbedtls_mpi_write_binary(&a, out.data(), len);
    return out;
}

// base^e mod m by square and multiply over mbedTLS's own multiplication
// and division: the reference for even moduli, which mbedtls_mpi_exp_mod
// refuses.
void ref_exp(mbedtls_mpi *r, const mbedtls_mpi *b, const mbedtls_mpi *e, const mbedtls_mpi *m)
{
    Mpi base, t;
    mbedtls_mpi_mod_mpi(&base.v, b, m);
    mbedtls_mpi_lset(r, 1);
    // Reducing the 1 matters for modulus 1, where even an exponent of 0 must give 0.
    mbedtls_mpi_mod_mpi(r, r, m);
    // Walks the exponent from its top bit down: for e = 5 (binary 101) r goes 1, b, b^2, then b^4
    // * b = b^5. An exponent of 0 has no bits, so r stays 1 mod m.
    for (size_t i = mbedtls_mpi_bitlen(e); i-- > 0;) {
        mbedtls_mpi_mul_mpi(&t.v, r, r);
        mbedtls_mpi_mod_mpi(r, &t.v, m);
        if (mbedtls_mpi_get_bit(e, i)) {
            mbedtls_mpi_mul_mpi(&t.v, r, &base.v);
            mbedtls_mpi_mod_mpi(r, &t.v, m);
        }
    }
}

TEST(FwBignum, ModExpMatchesMbedtlsOnRandomOperands)
{
    // The fixed seed gives the same operands on every run, so a failing round can be repeated. All
    // shapes draw from this one sequence: a shape added in the middle changes the operands of
    // those after it.
    std::mt19937_64 rng(20261227);
    auto bytes = [&](size_t n) {
        std::vector<uint8_t> b(n);
        for (auto &x : b)
            x = uint8_t(rng());
        return b;
    };
    // Lengths are in bytes. `odd` sets the parity of the modulus and with it which reference
    // computes the expected value.
    struct Shape {
        size_t mod_len, base_len, exp_len;
        bool odd;
        int rounds;
    } shapes[] = {
        {256, 256, 3, true, 12},   // the signature check: 2048 bits, e = 65537-sized
        {256, 256, 256, true, 2},  // a long exponent
        {128, 128, 3, true, 10},
        {1, 1, 1, true, 20},       // one-byte numbers
        {2, 2, 2, false, 20},      // one limb, even
        {3, 9, 2, true, 20},       // a base longer than the modulus
        {33, 17, 4, false, 20},    // an odd byte count and even moduli
        {255, 256, 3, true, 6},    // a top limb of one byte
        {200, 100, 0, true, 3},    // exponent 0
    };
    for (const Shape &s : shapes) {
        for (int round = 0; round < s.rounds; round++) {
            std::vector<uint8_t> m = bytes(s.mod_len), b = bytes(s.base_len), e = bytes(s.exp_len);
            // The top byte is never zero, so the modulus really has mod_len bytes. An even shape
            // needs at least two of them: with one, clearing the low bit below could leave a
            // modulus of 0, for which mod_exp() returns null.
            m[0] |= uint8_t(round % 3 == 0 ? 0x80 : 0x01);   // full and partly used top limbs
            if (s.odd)
                m.back() |= 1;
            else
                m.back() &= 0xFE;
            if (round % 5 == 1 && !b.empty())
                b.assign(b.size(), 0xFF);   // all-ones operands stress the estimate
            bignum *bm = bn_from_be_bytes(m.data(), m.size());
            bignum *bb = bn_from_be_bytes(b.data(), b.size());
            // The shape with exp_len 0 has no bytes to convert, so the zero is made directly; the
            // expected result is 1 mod m.
            bignum *be = e.empty() ? bn_from_u32(0) : bn_from_be_bytes(e.data(), e.size());
            bignum *r = mod_exp(bb, be, bm);
            ASSERT_NE(r, nullptr);
            Mpi M, B, E, R;
            mbedtls_mpi_read_binary(&M.v, m.data(), m.size());
            mbedtls_mpi_read_binary(&B.v, b.data(), b.size());
            mbedtls_mpi_read_binary(&E.v, e.data(), e.size());
            if (s.odd)
                ASSERT_EQ(mbedtls_mpi_exp_mod(&R.v, &B.v, &E.v, &M.v, nullptr), 0);
            else
                ref_exp(&R.v, &B.v, &E.v, &M.v);
            // Both sides are written at the full modulus width, so leading zeros are compared too.
            EXPECT_EQ(bn_bytes(r, s.mod_len), mpi_bytes(R.v, s.mod_len))
                << "modulus " << s.mod_len << " bytes, round " << round;
            // bn_bytes() reads only the low mod_len bytes. Extra limbs above them would go unseen
            // without this check.
            EXPECT_LE(bn_bit_length(r), bn_bit_length(bm));
            bn_free(r);
            bn_free(bm);
            bn_free(bb);
            bn_free(be);
        }
    }
}

TEST(FwBignum, SmallValuesAndEdges)
{
    bignum *one = bn_from_u32(1), *zero = bn_from_u32(0), *seven = bn_from_u32(7);
    bignum *r = mod_exp(seven, seven, one);   // anything mod 1
    EXPECT_EQ(bn_bit_length(r), 0u);
    bn_free(r);
    // A zero modulus gives null instead of a number, so there is nothing to free here.
    EXPECT_EQ(mod_exp(seven, seven, zero), nullptr);
    EXPECT_EQ(bn_mod(seven, zero), nullptr);
    bignum *m = bn_mul(seven, seven);
    EXPECT_EQ(bn_byte(m, 0), 49);
    EXPECT_EQ(bn_byte(m, 5), 0);   // beyond the number
    bignum *ten = bn_from_u32(10);
    bignum *q = bn_mod(m, ten);
    EXPECT_EQ(bn_byte(q, 0), 9);
    bn_free(ten);
    // The value is 0x010203: limbs 0x0203 and 0x0001, hence two limbs and 16 + 1 = 17 bits.
    const uint8_t be[] = {0x00, 0x00, 0x01, 0x02, 0x03};
    bignum *n = bn_from_be_bytes(be, sizeof be);
    EXPECT_EQ(n->n, 2);   // normalized: no zero limbs on top
    EXPECT_EQ(bn_bit_length(n), 17u);
    for (bignum *p : {one, zero, seven, m, q, n})
        bn_free(p);
}

// Gives each test its own root with the public keys installed, while the key pairs themselves are
// shared by the whole test binary.
class FwVerifyTest : public DsTest {
protected:
    void SetUp() override
    {
        DsTest::SetUp();
        // keys() returns an empty string when the key tool fails. Stopping here keeps
        // install_keys() from copying out of a path that does not exist, and the test body is not
        // run.
        ASSERT_FALSE(FwTool::keys().empty());
        FwTool::install_keys(root_);
    }
    // Every call overwrites the same img.bin, so only the returned bytes last. They are empty when
    // the tool failed, which callers have to check before indexing.
    std::vector<uint8_t> image(const std::string &opts)
    {
        return FwTool::build(root_ + "/img.bin", std::string("--hwid ") + kHwId + " " + opts);
    }
    // openssl's verdict on the image: signature field zeroed, its bytes
    // reversed into the usual order.
    bool openssl_verifies(const std::vector<uint8_t> &img)
    {
        // The signature takes the 256 bytes from 32 to 287. It was made over the image with that
        // field zero, so the field is cleared before hashing.
        std::vector<uint8_t> z(img), sig(img.begin() + 32, img.begin() + 288);
        std::memset(z.data() + 32, 0, 256);
        std::vector<uint8_t> rev(sig.rbegin(), sig.rend());
        FwTool::write(root_ + "/z.bin", z);
        FwTool::write(root_ + "/sig.bin", rev);
        // With saltlen:auto openssl takes the salt length from the signature itself. Its verdict
        // therefore says nothing about which lengths are allowed; that rule is tested by the salt
        // rows of Rsa2048Images.
        std::string cmd = "openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:auto -verify " +
                          FwTool::keys() + "/fw2048.pub.pem -signature " + root_ + "/sig.bin " + root_ +
                          "/z.bin >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    }
};

TEST_F(FwVerifyTest, Rsa2048Images)
{
    // The two salt_32 rows use the same image options and differ only in `precheck`: the full
    // check refuses that salt and the pre-check takes it. 33 passes the full check, and 20 fails
    // even the pre-check.
    struct Case {
        const char *name;
        const char *opts;
        int precheck;
        int want;    // checkFirmwareRSA_2048
    } cases[] = {
        {"encrypted_salt_48", "", 0, 0},
        {"encrypted_salt_33", "--salt-len 33", 0, 0},
        {"salt_32_full_check", "--salt-len 32", 0, -1},
        {"salt_32_pre_check", "--salt-len 32", 1, 0},
        {"salt_20_pre_check", "--salt-len 20", 1, -1},
        {"plain_marker", "--plain", 0, -1},
        {"flipped_body_byte", "--flip 1000", 0, -1},
        {"flipped_signature_byte", "--flip 40", 0, -1},
        {"flipped_magic", "--flip 5", 0, -1},
        {"exactly_308_bytes", "--truncate 308", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> img = image(c.opts);
        ASSERT_FALSE(img.empty());
        // The check works in place on the buffer, so the untouched bytes are kept for the
        // comparisons below and for openssl, which must see the image as it was signed.
        std::vector<uint8_t> before = img;
        EXPECT_EQ(checkFirmwareRSA_2048(img.data(), img.size(), c.precheck, 600), c.want);
        EXPECT_EQ(std::memcmp(img.data(), before.data(), 288), 0);   // signature put back
        if (c.want == 0 && !c.precheck) {
            EXPECT_TRUE(openssl_verifies(before));
            // The body is the plain one now: the HwID list is readable.
            if (img.size() >= 306 + 16) {
                EXPECT_EQ(img[288], 0);
                EXPECT_EQ(img[289], 1);
                EXPECT_EQ(img[306], 0x4F);
                EXPECT_EQ(img[321], 0x01);
            }
        }
        if (c.want == 0 && c.precheck) {
            // Only the header region is decrypted.
            EXPECT_EQ(img[306], 0x4F);
            EXPECT_EQ(std::memcmp(img.data() + 600, before.data() + 600, img.size() - 600), 0);
        }
        // A refused full check must leave the whole buffer as it came, body included. For a
        // refused pre-check only the first 288 bytes are compared, above.
        if (c.want != 0 && !c.precheck) {
            EXPECT_EQ(img, before);
        }
    }
}

TEST_F(FwVerifyTest, KeysAndKeyTexts)
{
    std::vector<uint8_t> img = image("");
    ASSERT_FALSE(img.empty());
    std::vector<uint8_t> z(img);
    std::memset(z.data() + 32, 0, 256);
    std::string key = [&] {
        auto k = FwTool::read(FwTool::keys() + "/firmware-pub-key.rsa2048key");
        return std::string(k.begin(), k.end());
    }();
    const uint8_t *sig = img.data() + 32;
    // Each call works on a fresh copy of the message, so nothing a call writes into it can reach
    // the next one. The signature is passed separately, which is why the message has its field
    // zeroed.
    auto verify = [&](const std::string &k) {
        std::vector<uint8_t> m(z);
        return rsa_sign_verify(k.data(), k.size(), m.data(), m.size(), sig, 256, 0, 0);
    };
    // Here 1 means verified and 0 refused, unlike checkFirmwareRSA_2048(), where 0 is success and
    // -1 refusal.
    EXPECT_EQ(verify(key), 1);
    EXPECT_EQ(verify("+ " + key), 1);
    EXPECT_EQ(verify(""), 0);
    EXPECT_EQ(verify(std::string(513, 'A')), 0);
    std::string high = key;
    high[10] = char(0xC3);
    EXPECT_EQ(verify(high), 0);
    std::string broken = key;
    // '*' is not in the base64 alphabet.
    broken[0] = '*';
    EXPECT_EQ(verify(broken), 0);
    // Another blob type than "RSA1".
    std::vector<uint8_t> blob(1024);
    // Capacity of the buffer on the way in, decoded length on the way out; the encoder below needs
    // the latter.
    size_t blen = blob.size();
    ASSERT_EQ(ztssl_base64_decode(reinterpret_cast<const unsigned char *>(key.data()), key.size() - 1, blob.data(),
                                  &blen),
              0);
    blob[11] = '2';   // "RSA2": a private-key blob
    char other[1024];
    ASSERT_GT(ztssl_base64_encode_buf(blob.data(), blen, other), 0);
    EXPECT_EQ(verify(other), 0);
    // A signature of 257 bytes or none at all.
    std::vector<uint8_t> m(z), longsig(257, 1);
    EXPECT_EQ(rsa_sign_verify(key.data(), key.size(), m.data(), m.size(), longsig.data(), 257, 0, 0), 0);
    EXPECT_EQ(rsa_sign_verify(key.data(), key.size(), m.data(), m.size(), nullptr, 0, 0, 0), 0);
    // Another device's key.
    std::filesystem::remove(root_ + "/www/cert/firmware/firmware-pub-key.rsa2048key");
    // Rsa2048Images accepts an image built with these options, so the refusal comes from the
    // missing key file alone.
    EXPECT_EQ(checkFirmwareRSA_2048(img.data(), img.size(), 0, 0), -1);
    EXPECT_EQ(count_logs("[UPGRADE]No firmware key pem file."), 1);
}

TEST_F(FwVerifyTest, Rsa1024Images)
{
    // The shipped build refuses them before this check.
    EXPECT_EQ(fw_rsa1024_enabled(), FwTool::kRsa1024);
    std::vector<uint8_t> img = image("--layout 256");
    ASSERT_FALSE(img.empty());
    std::vector<uint8_t> before = img;
    // Called directly, so the result does not depend on whether the build has RSA-1024 enabled.
    EXPECT_EQ(chk_fw_rsa(img.data(), img.size()), 0);
    // Unlike the 2048-bit check, an accepted image is not decrypted in place.
    EXPECT_EQ(img, before);
    // One bit is flipped in a fresh copy each time, near the start, further in and in the last
    // byte, so each refusal is due to that single change.
    for (size_t at : {size_t(3), size_t(100), img.size() - 1}) {
        std::vector<uint8_t> t(before);
        t[at] ^= 0x20;
        EXPECT_EQ(chk_fw_rsa(t.data(), t.size()), -1) << at;
    }
}

TEST(FwMgf1, WholeBlocksOfTheCounterHash)
{
    // MGF1(seed, 40) = SHA-256(seed || 0) || first 8 of SHA-256(seed || 1).
    uint8_t out[64];
    const uint8_t seed[3] = {'a', 'b', 'c'};
    // 40 bytes take one whole 32-byte hash and 8 bytes of a second, so both the counter step and
    // the cut-off last block are covered.
    ASSERT_EQ(fw_mgf1_sha256(out, 40, seed, 3), 0);
    uint8_t ref[32];
    const uint8_t in0[7] = {'a', 'b', 'c', 0, 0, 0, 0};
    mbedtls_sha256_ret(in0, 7, ref, 0);
    EXPECT_EQ(std::memcmp(out, ref, 32), 0);
    // The counter is four bytes, most significant first, so the second block ends in 0, 0, 0, 1.
    const uint8_t in1[7] = {'a', 'b', 'c', 0, 0, 0, 1};
    mbedtls_sha256_ret(in1, 7, ref, 0);
    EXPECT_EQ(std::memcmp(out + 32, ref, 8), 0);
}

} // namespace
