// Firmware signature check (see fw_verify.h). Runs on whichever thread
// checks the image: the event loop for the web pre-check, the idle worker's
// caller otherwise; it keeps no state.
#include "devmgmt/fw_verify.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <mbedtls/md5.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>

#include "core/sslapi/sslapi.h"
#include "devmgmt/fw_bignum.h"
#include "devmgmt/upgrade_log.h"
#include "platform/orva_root.h"

#ifndef ORVA_FW_RSA1024
// The value only feeds fw_rsa1024_enabled. chk_fw_rsa does not look at it and checks whatever
// image it is given, so a caller has to ask fw_rsa1024_enabled first.
#define ORVA_FW_RSA1024 0
#endif

// Sixteen characters and four zero bytes make up the 20 bytes. The comparison covers all of them,
// so the zeros are part of the match.
extern "C" const uint8_t k_fw_plain_marker[FW_PLAIN_MARKER_LEN] = {
    'O', 'R', 'V', 'A', ' ', 'P', 'L', 'A', 'I', 'N', ' ', 'I', 'M', 'A', 'G', 'E', 0, 0, 0, 0};

namespace {

// DER prefix of a SHA-1 DigestInfo (RFC 8017, section 9.2).
const uint8_t k_sha1_digest_info[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                        0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};

// The file's first `max` bytes; false when it cannot be opened.
bool read_key(const char *abs, size_t max, std::string *out)
{
    FILE *f = std::fopen(orva_path(abs).c_str(), "rb");
    if (!f)
        return false;
    // The buffer starts at its full size and is cut to what was read. A longer file is truncated
    // to `max` without an error. A 2048-bit key fits: its 276-byte blob is 368 characters of
    // Base64, below the 512 allowed.
    out->assign(max, '\0');
    size_t n = std::fread(out->data(), 1, max, f);
    // Asked before fclose, because the stream may not be used afterwards.
    bool err = std::ferror(f);
    std::fclose(f);
    out->resize(n);
    return !err;
}

// Owns one bignum, so that every early return of rsa_sign_verify frees its numbers. Copying is
// deleted because two owners would free the same pointer twice.
struct Bn {
    bignum *p;
    explicit Bn(bignum *q) : p(q) {}
    ~Bn() { bn_free(p); }
    Bn(const Bn &) = delete;
    Bn &operator=(const Bn &) = delete;
};

// Each byte is widened before its shift, as a top byte of 0x80 or more would not fit a signed int.
// Bytes 01 00 01 00 give 65537.
uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Base64 of the key text (its line end dropped). False for a character
// outside the alphabet or a broken group.
bool decode_key(const char *text, size_t len, std::vector<uint8_t> *out)
{
    // Blanks, tabs and line ends are dropped wherever they stand, not only at the end of the text.
    std::string clean;
    for (size_t i = 0; i < len; i++) {
        if (text[i] != '\n' && text[i] != '\r' && text[i] != ' ' && text[i] != '\t')
            clean.push_back(text[i]);
    }
    if (clean.empty())
        return false;
    // Base64 decodes to fewer bytes than it has characters, so the text's length is room enough.
    // `n` goes in as the capacity and comes back as the decoded length.
    out->assign(clean.size(), 0);
    size_t n = out->size();
    if (ztssl_base64_decode(reinterpret_cast<const unsigned char *>(clean.data()), clean.size(), out->data(), &n) != 0)
        return false;
    out->resize(n);
    return true;
}

// The salt's first 16 bytes are the key, the next 16 the IV, so the caller must have made sure of
// 32 bytes. Only whole blocks are decrypted: with `end` 1000, 712 bytes follow offset 288, 704 of
// them are decrypted and the last 8 stay as they came. A range without a whole block counts as
// success.
bool decrypt_body(uint8_t *msg, size_t end, const uint8_t *salt)
{
    if (end <= FW_BODY_OFFSET_2048)
        return true;
    size_t len = (end - FW_BODY_OFFSET_2048) / 16 * 16;
    if (!len)
        return true;
    return ztssl_aes_cbc_decrypt(salt, 16, salt + 16, msg + FW_BODY_OFFSET_2048, len,
                                 msg + FW_BODY_OFFSET_2048) == int(len);
}

} // namespace

extern "C" int fw_rsa1024_enabled(void)
{
    return ORVA_FW_RSA1024 ? 1 : 0;
}

// Block c of the mask is the SHA-256 of the seed followed by c as four big-endian bytes. Each hash
// is written in full, so 223 mask bytes take seven rounds and fill 224 bytes of `out`.
extern "C" int fw_mgf1_sha256(uint8_t *out, size_t out_len, const uint8_t *seed, size_t seed_len)
{
    std::vector<uint8_t> buf(seed_len + 4);
    if (seed_len)
        std::memcpy(buf.data(), seed, seed_len);
    for (uint32_t c = 0; size_t(c) * 32 < out_len; c++) {
        buf[seed_len] = uint8_t(c >> 24);
        buf[seed_len + 1] = uint8_t(c >> 16);
        buf[seed_len + 2] = uint8_t(c >> 8);
        buf[seed_len + 3] = uint8_t(c);
        if (mbedtls_sha256_ret(buf.data(), buf.size(), out + size_t(c) * 32, 0) != 0)
            return -1;
    }
    return 0;
}

extern "C" int rsa_sign_verify(const char *key, size_t key_len, uint8_t *msg, size_t msg_len, const uint8_t *sig,
                               size_t sig_len, int precheck, size_t header_end)
{
    if (!key || key_len == 0 || key_len > FW_KEY_TEXT_MAX || !msg)
        return 0;
    if (key_len >= 2 && key[0] == '+' && key[1] == ' ') {
        key += 2;
        key_len -= 2;
    }
    for (size_t i = 0; i < key_len; i++) {
        if (static_cast<unsigned char>(key[i]) > 127)
            return 0;
    }
    std::vector<uint8_t> blob;
    // The blob has its magic at 8, the bit count at 12, the exponent at 16 and the modulus from
    // 20. The size test comes first so that these reads stay inside it.
    if (!decode_key(key, key_len, &blob) || blob.size() < 20 || std::memcmp(&blob[8], "RSA1", 4) != 0)
        return 0;
    uint32_t bits = le32(&blob[12]);
    uint32_t e = le32(&blob[16]);
    // 2048 bits give 256 bytes, so the blob must hold at least 276.
    size_t mod_bytes = bits / 8;
    if (mod_bytes > 256)
        mod_bytes = 256;
    if (blob.size() < 20 + mod_bytes || mod_bytes == 0)
        return 0;
    if (!sig || sig_len == 0 || sig_len > 256)
        return 0;
    // Modulus and signature both arrive least-significant byte first and are reversed for
    // bn_from_be_bytes.
    std::vector<uint8_t> be(mod_bytes), s(sig_len);
    for (size_t i = 0; i < mod_bytes; i++)
        be[i] = blob[20 + mod_bytes - 1 - i];
    for (size_t i = 0; i < sig_len; i++)
        s[i] = sig[sig_len - 1 - i];
    Bn n(bn_from_be_bytes(be.data(), be.size()));
    Bn sb(bn_from_be_bytes(s.data(), s.size()));
    Bn eb(bn_from_u32(e));
    Bn m(mod_exp(sb.p, eb.p, n.p));
    if (!m.p)
        return 0;
    size_t k = (bn_bit_length(n.p) + 7) / 8;
    // Hash, a 0x01 byte and the final 0xBC must fit.
    if (k < 34 + 1)
        return 0;
    // The result is laid out over all k bytes, leading zeros included, because the fields below
    // are found by fixed position.
    std::vector<uint8_t> em(k);
    for (size_t i = 0; i < k; i++)
        em[i] = bn_byte(m.p, k - 1 - i);
    if (em[k - 1] != 0xBC) {
        std::printf("RSA PSS Verify Error 1!\n");
        return 0;
    }
    // The encoded message is the masked data block, the 32-byte hash and 0xBC. For k = 256 the
    // block takes 223 bytes and the hash starts at 223.
    size_t db_len = k - 33;
    const uint8_t *h = &em[k - 33];
    // Rounded up, here to 224, since fw_mgf1_sha256 writes whole blocks.
    std::vector<uint8_t> db((db_len + 31) / 32 * 32);
    if (fw_mgf1_sha256(db.data(), db_len, h, 32) != 0)
        return 0;
    for (size_t i = 0; i < db_len; i++)
        db[i] ^= em[i];
    // With a 2048-bit modulus the encoded message has 2047 bits, so the top bit carries no data
    // and is cleared before the padding is scanned.
    db[0] &= 0x7F;
    size_t one = 0;
    while (one < db_len && db[one] == 0)
        one++;
    if (one == db_len)
        return 0;
    if (db[one] != 0x01) {
        std::printf("RSA PSS Verify Error 2!\n");
        return 0;
    }
    // Everything after the 0x01 byte is salt, so its length follows from the padding: a 0x01 at
    // index 190 of 223 leaves 32 bytes.
    const uint8_t *salt = &db[one + 1];
    size_t salt_len = db_len - one - 1;
    uint8_t mhash[32], hh[32];
    // The signature covers the body while still encrypted, so this hash has to be taken before
    // decrypt_body changes the message.
    if (mbedtls_sha256_ret(msg, msg_len, mhash, 0) != 0)
        return 0;
    // Eight zero bytes, the message hash and the salt, hashed together, must reproduce the hash
    // found in the signature.
    std::vector<uint8_t> mp(8 + 32 + salt_len, 0);
    std::memcpy(&mp[8], mhash, 32);
    if (salt_len)
        std::memcpy(&mp[40], salt, salt_len);
    if (mbedtls_sha256_ret(mp.data(), mp.size(), hh, 0) != 0)
        return 0;
    if (std::memcmp(hh, h, 32) != 0) {
        std::printf("RSA PSS Verify Error 3!\n");
        return 0;
    }
    int ok = 0;
    if (precheck) {
        // The salt holds the key and IV only when it is 32 bytes or longer.
        if (salt_len >= 32)
            ok = decrypt_body(msg, header_end < msg_len ? header_end : msg_len, salt);
    } else if (salt_len > 32) {
        // Compared before any decryption, on the bytes as received; an image shorter than 596
        // bytes cannot match.
        bool plain = msg_len >= FW_PLAIN_MARKER_OFFSET + FW_PLAIN_MARKER_LEN &&
                     std::memcmp(msg + FW_PLAIN_MARKER_OFFSET, k_fw_plain_marker, FW_PLAIN_MARKER_LEN) == 0;
        // Only an encrypted image is accepted.
        if (!plain)
            ok = decrypt_body(msg, msg_len, salt);
    }
    // Both buffers hold the salt, and with it the key and IV. A plain memset just before the
    // memory is freed could be optimised away.
    mbedtls_platform_zeroize(db.data(), db.size());
    mbedtls_platform_zeroize(mp.data(), mp.size());
    return ok;
}

extern "C" int checkFirmwareRSA_2048(uint8_t *image, size_t length, int precheck, size_t header_end)
{
    if (!image || length < FW_SIG_OFFSET + FW_SIG_LEN_2048)
        return -1;
    std::string key;
    if (!read_key(FW_KEY_RSA2048_PATH, FW_KEY_TEXT_MAX, &key)) {
        UPGRADE_LOG(3, "[UPGRADE]No firmware key pem file.");
        return -1;
    }
    uint8_t sig[FW_SIG_LEN_2048];
    // The signature was made with its own field zeroed, so the field is saved, cleared for the
    // check and put back whatever the result. It ends at 288, where the body begins, so restoring
    // it leaves decrypted bytes alone.
    std::memcpy(sig, image + FW_SIG_OFFSET, sizeof sig);
    std::memset(image + FW_SIG_OFFSET, 0, sizeof sig);
    int ok = rsa_sign_verify(key.data(), key.size(), image, length, sig, sizeof sig, precheck, header_end);
    std::memcpy(image + FW_SIG_OFFSET, sig, sizeof sig);
    if (ok == 1) {
        UPGRADE_LOG(1, "[UPGRADE]firmware RSA signiture check OK");
        return 0;
    }
    UPGRADE_LOG(3, "[UPGRADE]firmware RSA signiture check fail");
    return -1;
}

extern "C" int chk_fw_rsa(uint8_t *image, size_t length)
{
    if (!image || length < FW_SIG_OFFSET + FW_SIG_LEN_1024)
        return -1;
    std::string key;
    if (!read_key(FW_KEY_RSA1024_PATH, 2048, &key)) {
        UPGRADE_LOG(3, "[UPGRADE]No firmware key pem file.");
        return -1;
    }
    uint8_t sig[FW_SIG_LEN_1024], be[FW_SIG_LEN_1024];
    std::memcpy(sig, image + FW_SIG_OFFSET, sizeof sig);
    std::memset(image + FW_SIG_OFFSET, 0, sizeof sig);
    uint8_t md5[16];
    int rc = mbedtls_md5_ret(image, length, md5);
    // Put back before the hash result is looked at, so that a failure also leaves the image as it
    // came.
    std::memcpy(image + FW_SIG_OFFSET, sig, sizeof sig);
    if (rc != 0)
        return -1;
    for (size_t i = 0; i < sizeof sig; i++)
        be[i] = sig[sizeof sig - 1 - i];
    // Zero-filled and far larger than the 35 bytes compared below (15 of prefix, 20 of SHA-1), so
    // those reads stay inside it.
    std::vector<uint8_t> out(1024);
    // The key file holds the PEM body; drop the line ends of its lines.
    std::string body;
    for (char c : key) {
        if (c != '\n' && c != '\r')
            body.push_back(c);
    }
    if (ztssl_rsa_public_decrypt(body.data(), body.size(), be, sizeof be, out.data(), out.size()) != 0)
        return -1;
    uint8_t sha1[20];
    if (mbedtls_sha1_ret(md5, sizeof md5, sha1) != 0 ||
        std::memcmp(out.data(), k_sha1_digest_info, sizeof k_sha1_digest_info) != 0)
        return -1;
    if (std::memcmp(out.data() + sizeof k_sha1_digest_info, sha1, sizeof sha1) != 0) {
        UPGRADE_LOG(3, "[UPGRADE]RSA Signature wrong.");
        return -1;
    }
    UPGRADE_LOG(1, "[UPGRADE]firmware RSA signiture check OK");
    return 0;
}
