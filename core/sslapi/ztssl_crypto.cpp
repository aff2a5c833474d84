// Encodings, digests, symmetric ciphers and RSA of the ztssl layer.
#include "core/sslapi/sslapi.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <mbedtls/aes.h>
#include <mbedtls/base64.h>
#include <mbedtls/des.h>
#include <mbedtls/error.h>
#include <mbedtls/md.h>
#include <mbedtls/rsa.h>

#include "platform/base64.h"

namespace {

// Marker lines put around a bare base64 key body. The opening one carries
// its newline, the closing one starts with the newline after the body.
const char kPrivBegin[] = "-----BEGIN RSA PRIVATE KEY-----\n";
const char kPrivEnd[] = "\n-----END RSA PRIVATE KEY-----";
const char kPubBegin[] = "-----BEGIN PUBLIC KEY-----\n";
const char kPubEnd[] = "\n-----END PUBLIC KEY-----";

// The longest bare body the 1024-byte PEM buffer takes: 1024 less both
// marker lines and the terminator.
constexpr size_t kMaxKeyBody = 1024 - (sizeof kPrivBegin - 1) - (sizeof kPrivEnd - 1) - 1;
static_assert(kMaxKeyBody == 961);

// Key files are small; anything bigger is not one of ours.
constexpr long kMaxKeyFile = 16 * 1024;

void print_last_error(int code)
{
    char msg[128];
    mbedtls_strerror(code, msg, sizeof msg);
    fprintf(stderr, "  !  Last error was: %s\n", msg);
}

// Entropy and DRBG of one call, released on every path.
struct CallRng {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    CallRng() { mbedtls_entropy_init(&entropy); mbedtls_ctr_drbg_init(&drbg); }
    ~CallRng() { mbedtls_ctr_drbg_free(&drbg); mbedtls_entropy_free(&entropy); }
    CallRng(const CallRng &) = delete;
    CallRng &operator=(const CallRng &) = delete;
    int seed(const char *pers)
    {
        int ret = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                                        reinterpret_cast<const unsigned char *>(pers), strlen(pers));
        if (ret != 0)
            fprintf(stderr, " failed\n  ! mbedtls_ctr_drbg_seed returned -0x%04x\n", (unsigned)-ret);
        return ret;
    }
};

struct PkGuard {
    mbedtls_pk_context pk;
    PkGuard() { mbedtls_pk_init(&pk); }
    ~PkGuard() { mbedtls_pk_free(&pk); }
    PkGuard(const PkGuard &) = delete;
    PkGuard &operator=(const PkGuard &) = delete;
};

// Whole key body without surrounding white space.
std::string trim(std::string s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// A bare body with its marker lines, or an empty text when it is too long.
std::string wrap_body(const char *begin, const char *end, const char *body, size_t len)
{
    std::string b = trim(std::string(body, len));
    if (b.size() > kMaxKeyBody) {
        fprintf(stderr, " failed\n  ! key body of %zu bytes is longer than %zu\n", b.size(), kMaxKeyBody);
        return {};
    }
    return std::string(begin) + b + end;
}

int read_small_file(const char *path, std::string &out)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, " failed\n  ! cannot open key file\n");
        return MBEDTLS_ERR_PK_FILE_IO_ERROR;
    }
    out.clear();
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        out.append(buf, n);
        if ((long)out.size() > kMaxKeyFile) {
            fclose(f);
            fprintf(stderr, " failed\n  ! key file too large\n");
            return MBEDTLS_ERR_PK_FILE_IO_ERROR;
        }
    }
    bool err = ferror(f);
    fclose(f);
    return err ? MBEDTLS_ERR_PK_FILE_IO_ERROR : 0;
}

// Parses a file that holds a bare body (wrapped here) or a whole PEM text.
int parse_key_file(mbedtls_pk_context *pk, const char *path, const char *password, bool pub)
{
    if (!pk || !path)
        return MBEDTLS_ERR_PK_BAD_INPUT_DATA;
    std::string text;
    int ret = read_small_file(path, text);
    if (ret != 0)
        return ret;
    std::string pem;
    if (text.find("-----BEGIN") != std::string::npos) {
        pem = text;
    } else {
        pem = pub ? wrap_body(kPubBegin, kPubEnd, text.data(), text.size())
                  : wrap_body(kPrivBegin, kPrivEnd, text.data(), text.size());
        if (pem.empty())
            return MBEDTLS_ERR_PK_BAD_INPUT_DATA;
    }
    const auto *p = reinterpret_cast<const unsigned char *>(pem.c_str());
    if (pub) {
        ret = mbedtls_pk_parse_public_key(pk, p, pem.size() + 1);
        if (ret != 0)
            fprintf(stderr, " failed\n  ! mbedtls_pk_parse_public_key returned -0x%04x\n", (unsigned)-ret);
    } else {
        const auto *pw = reinterpret_cast<const unsigned char *>(password);
        ret = mbedtls_pk_parse_key(pk, p, pem.size() + 1, pw, password ? strlen(password) : 0);
        if (ret != 0)
            fprintf(stderr, " failed\n  ! mbedtls_pk_parse_key returned -0x%04x\n", (unsigned)-ret);
    }
    mbedtls_platform_zeroize(pem.data(), pem.size());
    mbedtls_platform_zeroize(text.data(), text.size());
    return ret;
}

// Decodes base64 ciphertext into `out`; false (with the diagnostic) when it
// is not valid base64.
bool decode_ciphertext(const char *b64, size_t len, std::vector<unsigned char> &out)
{
    if (!base64_decode(b64, len, &out) || out.empty()) {
        fprintf(stderr, "Base64 decode ciphtertext error.\n");
        return false;
    }
    return true;
}

// The library writes DER at the end of the buffer; `ret` is its length (or
// the library's code, reported): the DER moves to the buffer's start.
int der_to_front(int ret, const char *what, unsigned char *buf, size_t size)
{
    if (ret <= 0) {
        fprintf(stderr, " failed\n  ! %s returned -0x%04x\n", what, (unsigned)-ret);
        return ret;
    }
    memmove(buf, buf + size - ret, ret);
    return ret;
}

int aes_cbc(int mode, const unsigned char *key, unsigned key_len, const unsigned char iv[16],
            const unsigned char *in, size_t len, unsigned char *out)
{
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    int ret = mode == MBEDTLS_AES_ENCRYPT ? mbedtls_aes_setkey_enc(&aes, key, key_len * 8)
                                          : mbedtls_aes_setkey_dec(&aes, key, key_len * 8);
    if (ret != 0) {
        fprintf(stderr, " failed\n  ! mbedtls_aes_setkey returned -0x%04x\n", (unsigned)-ret);
    } else {
        unsigned char v[16];
        memcpy(v, iv, 16);
        ret = mbedtls_aes_crypt_cbc(&aes, mode, len, v, in, out);
        if (ret != 0)
            fprintf(stderr, " failed\n  ! mbedtls_aes_crypt_cbc returned -0x%04x\n", (unsigned)-ret);
    }
    mbedtls_aes_free(&aes);
    return ret;
}

} // namespace

// ---------------------------------------------------------------------------
// Encodings and digests.

int ztssl_base64_encode(const unsigned char *src, size_t len, unsigned char *dst, size_t *olen)
{
    if ((!src && len) || !olen)
        return MBEDTLS_ERR_BASE64_INVALID_CHARACTER;
    size_t cap = dst ? *olen : 0;
    int n = dst ? base64_encode(src, len, reinterpret_cast<char *>(dst), cap) : -1;
    if (n < 0) {
        *olen = base64_encoded_len(len) + 1;
        return MBEDTLS_ERR_BASE64_BUFFER_TOO_SMALL;
    }
    *olen = static_cast<size_t>(n);
    return 0;
}

int ztssl_base64_decode(const unsigned char *src, size_t len, unsigned char *dst, size_t *olen)
{
    if ((!src && len) || !olen)
        return MBEDTLS_ERR_BASE64_INVALID_CHARACTER;
    size_t cap = dst ? *olen : 0;
    int ret = base64_decode(reinterpret_cast<const char *>(src), len, dst, cap, olen);
    if (ret == BASE64_ERR_ROOM)
        return MBEDTLS_ERR_BASE64_BUFFER_TOO_SMALL;
    if (ret != 0) {
        fprintf(stderr, " failed\n  ! mbedtls_base64_decode returned -0x%04x\n",
                (unsigned)-MBEDTLS_ERR_BASE64_INVALID_CHARACTER);
        return MBEDTLS_ERR_BASE64_INVALID_CHARACTER;
    }
    return 0;
}

int ztssl_base64_encode_buf(const unsigned char *src, size_t len, char *dst)
{
    if (!dst || (!src && len))
        return 0;
    size_t olen = 4 * ((len + 2) / 3) + 1;
    if (ztssl_base64_encode(src, len, reinterpret_cast<unsigned char *>(dst), &olen) != 0)
        return 0;
    return (int)olen;
}

int ztssl_md5_start(mbedtls_md5_context *ctx)
{
    if (!ctx)
        return -1;
    mbedtls_md5_init(ctx);
    return mbedtls_md5_starts_ret(ctx);
}

int ztssl_sha1_start(mbedtls_sha1_context *ctx)
{
    if (!ctx)
        return -1;
    mbedtls_sha1_init(ctx);
    return mbedtls_sha1_starts_ret(ctx);
}

int ztssl_sha256_start(mbedtls_sha256_context *ctx)
{
    if (!ctx)
        return -1;
    mbedtls_sha256_init(ctx);
    return mbedtls_sha256_starts_ret(ctx, 0);
}

int ztssl_Sha256(const unsigned char *data, size_t len, unsigned char out[32])
{
    if (!data || !out || len < 1) {
        fprintf(stderr, "ztssl_Sha256 ERROR\n");
        return -1;
    }
    int ret = mbedtls_sha256_ret(data, len, out, 0);
    if (ret != 0) {
        fprintf(stderr, " failed\n  ! mbedtls_sha256_ret returned -0x%04x\n", (unsigned)-ret);
        return -1;
    }
    return 0;
}

int ztssl_hmac(const unsigned char *key, size_t key_len, const unsigned char *msg, size_t msg_len,
               unsigned char out[20])
{
    int ret = mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), key, key_len, msg, msg_len, out);
    if (ret != 0)
        fprintf(stderr, " failed\n  ! mbedtls_md_hmac returned -0x%04x\n", (unsigned)-ret);
    return ret;
}

// ---------------------------------------------------------------------------
// Symmetric ciphers.

int ztssl_aes_cbc_pkcs7_encrypt(const unsigned char *key, unsigned key_len, const unsigned char iv[16],
                                const unsigned char *in, size_t len, unsigned char *out)
{
    if (!key || !iv || !out || (!in && len))
        return -1;
    size_t total = (len / 16 + 1) * 16;
    if (total > 0x7fffffff)
        return -1;
    if (len)
        memmove(out, in, len);
    unsigned char pad = (unsigned char)(total - len);
    memset(out + len, pad, pad);
    if (aes_cbc(MBEDTLS_AES_ENCRYPT, key, key_len, iv, out, total, out) != 0)
        return -1;
    return (int)total;
}

int ztssl_aes_cbc_pkcs7_decrypt(const unsigned char *key, unsigned key_len, const unsigned char iv[16],
                                const unsigned char *in, size_t len, unsigned char *out)
{
    if (!key || !iv || !in || !out || len < 16 || len % 16 || len > 0x7fffffff)
        return -1;
    if (aes_cbc(MBEDTLS_AES_DECRYPT, key, key_len, iv, in, len, out) != 0)
        return -1;
    unsigned p = out[len - 1];
    unsigned bad = (p == 0) | (p > 16);
    for (unsigned i = 1; i <= 16; i++) {
        // Every candidate byte is read, so the time taken does not depend on
        // where a padding byte differs.
        unsigned in_pad = i <= p;
        bad |= in_pad & (out[len - i] != p);
    }
    if (bad)
        return -1;
    return (int)(len - p);
}

int ztssl_aes_cbc_encrypt(const unsigned char *key, unsigned key_len, const unsigned char iv[16],
                          const unsigned char *in, size_t len, unsigned char *out)
{
    if (!key || !iv || !in || !out || len > 0x7fffffff)
        return 0;
    return aes_cbc(MBEDTLS_AES_ENCRYPT, key, key_len, iv, in, len, out) == 0 ? (int)len : 0;
}

int ztssl_aes_cbc_decrypt(const unsigned char *key, unsigned key_len, const unsigned char iv[16],
                          const unsigned char *in, size_t len, unsigned char *out)
{
    if (!key || !iv || !in || !out || len > 0x7fffffff)
        return 0;
    return aes_cbc(MBEDTLS_AES_DECRYPT, key, key_len, iv, in, len, out) == 0 ? (int)len : 0;
}

int ztssl_pkcs7_unpad(const unsigned char *buf, int len)
{
    if (!buf || len < 16) {
        fprintf(stderr, "The length of unpadding string <= 0\n");
        return -1;
    }
    int p = buf[len - 1];
    if (p == 0 || p > 16)
        return len;
    for (int i = 2; i <= p; i++)
        if (buf[len - i] != p)
            return len;
    return len - p;
}

void ztssl_des_cbc(unsigned char *buf, size_t len, unsigned char *out, const unsigned char key[8],
                   unsigned char iv[8], int decrypt)
{
    if (!buf || !out || !key || !iv)
        return;
    size_t n = len & ~(size_t)7;
    mbedtls_des_context des;
    mbedtls_des_init(&des);
    int ret = decrypt ? mbedtls_des_setkey_dec(&des, key) : mbedtls_des_setkey_enc(&des, key);
    if (ret == 0 && n)
        ret = mbedtls_des_crypt_cbc(&des, decrypt ? MBEDTLS_DES_DECRYPT : MBEDTLS_DES_ENCRYPT, n, iv, buf, buf);
    if (ret != 0)
        fprintf(stderr, " failed\n  ! mbedtls_des_crypt_cbc returned -0x%04x\n", (unsigned)-ret);
    mbedtls_des_free(&des);
    if (out != buf && n)
        memcpy(out, buf, n);
}

// ---------------------------------------------------------------------------
// RSA.

int gen_key(mbedtls_pk_context *pk)
{
    if (!pk)
        return MBEDTLS_ERR_PK_BAD_INPUT_DATA;
    CallRng rng;
    int ret = rng.seed("gen_key");
    if (ret != 0)
        return ret;
    if (mbedtls_pk_get_type(pk) == MBEDTLS_PK_NONE) {
        ret = mbedtls_pk_setup(pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA));
        if (ret != 0) {
            fprintf(stderr, " failed\n  ! mbedtls_pk_setup returned -0x%04x\n", (unsigned)-ret);
            return ret;
        }
    }
    if (mbedtls_pk_get_type(pk) != MBEDTLS_PK_RSA)
        return MBEDTLS_ERR_PK_TYPE_MISMATCH;
    ret = mbedtls_rsa_gen_key(mbedtls_pk_rsa(*pk), mbedtls_ctr_drbg_random, &rng.drbg, ZTSSL_RSA_KEY_BITS, 65537);
    if (ret != 0)
        fprintf(stderr, " failed\n  ! mbedtls_rsa_gen_key returned -0x%04x\n", (unsigned)-ret);
    return ret;
}

int ztssl_pk_write_key_der(mbedtls_pk_context *pk, unsigned char *buf, size_t size)
{
    if (!pk || !buf)
        return MBEDTLS_ERR_PK_BAD_INPUT_DATA;
    int ret = der_to_front(mbedtls_pk_write_key_der(pk, buf, size), "mbedtls_pk_write_key_der", buf, size);
    if (ret > 0)
        mbedtls_platform_zeroize(buf + ret, size - ret);
    return ret;
}

int ztssl_pk_write_pubkey_der(mbedtls_pk_context *pk, unsigned char *buf, size_t size)
{
    if (!pk || !buf)
        return MBEDTLS_ERR_PK_BAD_INPUT_DATA;
    return der_to_front(mbedtls_pk_write_pubkey_der(pk, buf, size), "mbedtls_pk_write_pubkey_der", buf, size);
}

int ztssl_pk_parse_keyfile(mbedtls_pk_context *pk, const char *path, const char *password)
{
    return parse_key_file(pk, path, password, false);
}

int ztssl_pk_parse_public_keyfile(mbedtls_pk_context *pk, const char *path)
{
    return parse_key_file(pk, path, nullptr, true);
}

unsigned char *ztssl_pk_decrypt_b64(const char *key_path, const char *b64, size_t b64_len)
{
    if (!key_path || !b64 || b64_len == 0) {
        fprintf(stderr, "wrong input. ciphertext_len %d.\n", (int)b64_len);
        return nullptr;
    }
    std::vector<unsigned char> cipher;
    if (!decode_ciphertext(b64, b64_len, cipher))
        return nullptr;
    CallRng rng;
    if (rng.seed("mbedtls_pk_decrypt") != 0)
        return nullptr;
    PkGuard key;
    int ret = ztssl_pk_parse_keyfile(&key.pk, key_path, nullptr);
    if (ret != 0)
        return nullptr;
    auto *out = static_cast<unsigned char *>(calloc(1, 1024));
    if (!out) {
        fprintf(stderr, "Calloc mem error.\n");
        return nullptr;
    }
    size_t olen = 0;
    // One byte short of the buffer, so the text stays terminated.
    ret = mbedtls_pk_decrypt(&key.pk, cipher.data(), cipher.size(), out, &olen, 1023,
                             mbedtls_ctr_drbg_random, &rng.drbg);
    if (ret != 0) {
        fprintf(stderr, " failed\n  ! mbedtls_pk_decrypt returned -0x%04x\n", (unsigned)-ret);
        print_last_error(ret);
        free(out);
        return nullptr;
    }
    return out;
}

char *rsa_decrypt(const char *b64, size_t b64_len, const char *key_body, size_t key_body_len)
{
    if (!b64 || b64_len == 0) {
        fprintf(stderr, "wrong input. ciphertext_len %d.\n", (int)b64_len);
        return nullptr;
    }
    if (!key_body)
        return nullptr;
    std::string pem = wrap_body(kPrivBegin, kPrivEnd, key_body, key_body_len);
    if (pem.empty())
        return nullptr;
    std::vector<unsigned char> cipher;
    if (!decode_ciphertext(b64, b64_len, cipher)) {
        mbedtls_platform_zeroize(pem.data(), pem.size());
        return nullptr;
    }
    CallRng rng;
    PkGuard key;
    int ret = rng.seed("rsa_decrypt");
    if (ret == 0) {
        ret = mbedtls_pk_parse_key(&key.pk, reinterpret_cast<const unsigned char *>(pem.c_str()), pem.size() + 1,
                                   nullptr, 0);
        if (ret != 0)
            fprintf(stderr, " failed\n  ! mbedtls_pk_parse_key returned -0x%04x\n", (unsigned)-ret);
    }
    mbedtls_platform_zeroize(pem.data(), pem.size());
    if (ret != 0)
        return nullptr;
    auto *out = static_cast<char *>(calloc(1, 118));
    if (!out) {
        fprintf(stderr, "Calloc mem error.\n");
        return nullptr;
    }
    size_t olen = 0;
    ret = mbedtls_pk_decrypt(&key.pk, cipher.data(), cipher.size(), reinterpret_cast<unsigned char *>(out), &olen,
                             117, mbedtls_ctr_drbg_random, &rng.drbg);
    if (ret != 0) {
        fprintf(stderr, " failed\n  ! mbedtls_pk_decrypt returned -0x%04x\n", (unsigned)-ret);
        print_last_error(ret);
        free(out);
        return nullptr;
    }
    return out;
}

int ztssl_rsa_public_decrypt(const char *key_body, size_t key_body_len, const unsigned char *in,
                             size_t in_len, unsigned char *out, size_t out_size)
{
    if (!key_body || !in || !out)
        return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
    std::string pem = wrap_body(kPubBegin, kPubEnd, key_body, key_body_len);
    if (pem.empty())
        return MBEDTLS_ERR_PK_BAD_INPUT_DATA;
    PkGuard key;
    int ret = mbedtls_pk_parse_public_key(&key.pk, reinterpret_cast<const unsigned char *>(pem.c_str()),
                                          pem.size() + 1);
    if (ret != 0) {
        fprintf(stderr, " failed\n  ! mbedtls_pk_parse_public_key returned -0x%04x\n", (unsigned)-ret);
        return ret;
    }
    if (mbedtls_pk_get_type(&key.pk) != MBEDTLS_PK_RSA) {
        fprintf(stderr, " failed\n  ! public key is not RSA\n");
        return MBEDTLS_ERR_PK_TYPE_MISMATCH;
    }
    mbedtls_rsa_context *rsa = mbedtls_pk_rsa(key.pk);
    size_t klen = mbedtls_rsa_get_len(rsa);
    // The signature is one modulus long; a shorter input would be read past
    // its end.
    if (in_len < klen || klen < 11) {
        fprintf(stderr, " failed\n  ! input of %zu bytes for a %zu-byte key\n", in_len, klen);
        return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
    }
    std::vector<unsigned char> block(klen);
    ret = mbedtls_rsa_public(rsa, in, block.data());
    if (ret != 0) {
        fprintf(stderr, " failed\n  ! mbedtls_rsa_public returned -0x%04x\n", (unsigned)-ret);
        return ret;
    }
    // EMSA-PKCS1-v1_5 block: 00 01 FF..FF (at least 8) 00 data.
    size_t i = 2;
    if (block[0] != 0x00 || block[1] != 0x01) {
        fprintf(stderr, " failed\n  ! mbedtls_rsa_public returned -0x%04x\n", (unsigned)-MBEDTLS_ERR_RSA_INVALID_PADDING);
        return MBEDTLS_ERR_RSA_INVALID_PADDING;
    }
    while (i < klen && block[i] == 0xFF)
        i++;
    if (i >= klen || block[i] != 0x00 || i - 2 < 8) {
        fprintf(stderr, " failed\n  ! mbedtls_rsa_public returned -0x%04x\n", (unsigned)-MBEDTLS_ERR_RSA_INVALID_PADDING);
        return MBEDTLS_ERR_RSA_INVALID_PADDING;
    }
    i++;
    size_t n = klen - i;
    if (n > out_size) {
        fprintf(stderr, " failed\n  ! recovered %zu bytes for an output of %zu\n", n, out_size);
        return MBEDTLS_ERR_RSA_OUTPUT_TOO_LARGE;
    }
    memcpy(out, block.data() + i, n);
    memset(out + n, 0, out_size - n);
    return 0;
}

int ztssl_rsa_public_key_within(const char *pem, size_t max_bits, uint64_t max_exponent)
{
    if (!pem)
        return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
    PkGuard key;
    int ret = mbedtls_pk_parse_public_key(&key.pk, reinterpret_cast<const unsigned char *>(pem), strlen(pem) + 1);
    if (ret != 0)
        return ret;
    if (mbedtls_pk_get_type(&key.pk) != MBEDTLS_PK_RSA)
        return MBEDTLS_ERR_PK_TYPE_MISMATCH;
    const mbedtls_rsa_context *rsa = mbedtls_pk_rsa(key.pk);
    mbedtls_mpi e, limit;
    mbedtls_mpi_init(&e);
    mbedtls_mpi_init(&limit);
    uint8_t be[8];
    for (int i = 0; i < 8; i++)
        be[i] = static_cast<uint8_t>(max_exponent >> (56 - 8 * i));
    ret = mbedtls_rsa_export(rsa, nullptr, nullptr, nullptr, nullptr, &e);
    if (ret == 0)
        ret = mbedtls_mpi_read_binary(&limit, be, sizeof be);
    int within = ret == 0 && mbedtls_rsa_get_len(rsa) * 8 <= max_bits && mbedtls_mpi_cmp_mpi(&e, &limit) <= 0;
    mbedtls_mpi_free(&e);
    mbedtls_mpi_free(&limit);
    return ret != 0 ? ret : within;
}

int ztssl_rsa_public_encrypt(const char *pem, const unsigned char *in, size_t in_len, unsigned char *out,
                             size_t out_size, size_t *olen)
{
    if (!pem || !in || !out || !olen)
        return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
    CallRng rng;
    int ret = rng.seed("mbedtls_pk_encrypt");
    if (ret != 0)
        return ret;
    PkGuard key;
    ret = mbedtls_pk_parse_public_key(&key.pk, reinterpret_cast<const unsigned char *>(pem), strlen(pem) + 1);
    if (ret != 0) {
        fprintf(stderr, " failed\n  ! mbedtls_pk_parse_public_key returned -0x%04x\n", (unsigned)-ret);
        return ret;
    }
    if (mbedtls_pk_get_type(&key.pk) != MBEDTLS_PK_RSA) {
        fprintf(stderr, " failed\n  ! public key is not RSA\n");
        return MBEDTLS_ERR_PK_TYPE_MISMATCH;
    }
    mbedtls_rsa_set_padding(mbedtls_pk_rsa(key.pk), MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA1);
    ret = mbedtls_pk_encrypt(&key.pk, in, in_len, out, olen, out_size, mbedtls_ctr_drbg_random, &rng.drbg);
    if (ret != 0) {
        fprintf(stderr, " failed\n\t! mbedtls_pk_encrypt returned -0x%04x\n", (unsigned)-ret);
        fprintf(stderr, "*olen = %d, chiperBufSz = %d\n", (int)*olen, (int)out_size);
        print_last_error(ret);
    }
    return ret;
}
