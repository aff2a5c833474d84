/*
 * Derives a media key and IV by MD5 and uses them to pad, encrypt and decrypt media parts. A
 * derivation chooses the user name and credential, builds a whole MediaKeyState on the stack and
 * publishes it under g_lock; encryption and decryption then work on a locked copy of the key and
 * IV. Neither checks the ready flag, so a derivation has to come first.
 */
#include "streaming/ts/media_crypt.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "core/sslapi/sslapi.h"
#include "media/media/md5.h"
#include "platform/orva_root.h"

namespace {

struct MediaKeyState {
    char nonce[HTTP_MEDIA_NONCE_LEN + 1];
    uint8_t key[HTTP_MEDIA_KEY_LEN];
    uint8_t iv[HTTP_MEDIA_KEY_LEN];
    int ready;
};

std::mutex g_lock;
MediaKeyState g_state;
std::string g_no_account_b64;

void md5_of(const std::string &a, const std::string &b, uint8_t out[16])
{
    Md5Context c;
    md5_init(&c);
    md5_update(&c, a.data(), a.size());
    md5_update(&c, ":", 1);
    md5_update(&c, b.data(), b.size());
    md5_final(out, &c);
}

// The deciphered no-account credential, or an empty text.
std::string no_account_credential()
{
    std::string b64;
    {
        // Only the copy is made under the lock, so the deciphering below does not hold up
        // http_media_key_copy on other threads.
        std::lock_guard<std::mutex> l(g_lock);
        b64 = g_no_account_b64;
    }
    if (b64.empty())
        return {};
    std::string key_file = orva_path(HTTP_MEDIA_NO_ACCOUNT_KEY_FILE);
    unsigned char *plain = ztssl_pk_decrypt_b64(key_file.c_str(), b64.c_str(), b64.size());
    if (!plain)
        return {};
    std::string out(reinterpret_cast<char *>(plain));
    // The wipe has a fixed length, so the returned buffer must span at least 1024 bytes; it must
    // also be terminated and come from malloc.
    mbedtls_platform_zeroize(plain, 1024);
    free(plain);
    return out;
}

}  // namespace

extern "C" {

int http_media_key_make_nonce(char out[HTTP_MEDIA_NONCE_LEN + 1])
{
    if (!out)
        return -1;
    return ztssl_random_text(out, HTTP_MEDIA_NONCE_LEN, "0123456789abcdef") == 0 ? 0 : -1;
}

void http_media_key_set_no_account_credential(const char *b64)
{
    std::lock_guard<std::mutex> l(g_lock);
    g_no_account_b64 = b64 ? b64 : "";
}

int http_media_key_derive(const char *nonce, int have_account, const char *user, const char *credential)
{
    if (!nonce || (have_account && (!user || !credential)))
        return -1;
    std::string cred = credential ? credential : "";
    std::string name = have_account ? user : "none";
    if (!have_account) {
        std::string plain = no_account_credential();
        // After the swap `plain` holds the replaced credential, so wiping both strings covers
        // either outcome.
        if (!plain.empty())
            cred.swap(plain);
        mbedtls_platform_zeroize(plain.data(), plain.size());
    }
    // Both digests use the shortened nonce: of 40 characters the first 32 count. The zeroed
    // 33-byte field keeps its terminator.
    std::string n(nonce, strnlen(nonce, HTTP_MEDIA_NONCE_LEN));
    MediaKeyState next{};
    memcpy(next.nonce, n.data(), n.size());
    md5_of(n, cred, next.key);
    md5_of(name, n, next.iv);
    next.ready = 1;
    mbedtls_platform_zeroize(cred.data(), cred.size());
    // Nonce, key and IV change together under the lock, so a locked copy cannot pair an old key
    // with a new IV.
    std::lock_guard<std::mutex> l(g_lock);
    g_state = next;
    mbedtls_platform_zeroize(&next, sizeof(next));
    return 0;
}

const char *http_media_key_nonce(void) { return g_state.nonce; }
const uint8_t *http_media_key(void) { return g_state.key; }
const uint8_t *http_media_iv(void) { return g_state.iv; }
int http_media_key_ready(void) { return g_state.ready; }

void http_media_key_copy(uint8_t key[HTTP_MEDIA_KEY_LEN], uint8_t iv[HTTP_MEDIA_KEY_LEN])
{
    std::lock_guard<std::mutex> l(g_lock);
    if (key)
        memcpy(key, g_state.key, HTTP_MEDIA_KEY_LEN);
    if (iv)
        memcpy(iv, g_state.iv, HTTP_MEDIA_KEY_LEN);
}

int pkcs7_pad(uint8_t *buf, int len)
{
    if (!buf || len < 0)
        return len;
    // Length 20 gives n = 12 and a result of 32; length 32 gives n = 16 and a result of 48.
    int n = 16 - len % 16;
    memset(buf + len, n, (size_t)n);
    return len + n;
}

int pkcs7_unpad(const uint8_t *buf, int len)
{
    if (!buf || len < 1)
        return len;
    int n = buf[len - 1];
    // Testing n against len keeps the loop below inside the buffer. A 32-byte text ending in
    // twelve bytes of value 12 gives 20.
    if (n < 1 || n > 16 || n > len)
        return len;
    for (int i = 2; i <= n; i++)
        if (buf[len - i] != n)
            return len;
    return len - n;
}

int http_media_encrypt(uint8_t *in, int len, uint8_t *out)
{
    if (!in || !out || len < 0)
        return 0;
    uint8_t key[HTTP_MEDIA_KEY_LEN], iv[HTTP_MEDIA_KEY_LEN];
    http_media_key_copy(key, iv);
    // The padding is written behind the caller's data, so `in` changes even when the encryption
    // then fails.
    int padded = pkcs7_pad(in, len);
    int r = ztssl_aes_cbc_encrypt(key, sizeof(key), iv, in, (size_t)padded, out);
    mbedtls_platform_zeroize(key, sizeof(key));
    return r;
}

int http_media_decrypt(const uint8_t *in, int len, uint8_t *out)
{
    if (!in || !out || len <= 0 || len % 16 != 0)
        return 0;
    uint8_t key[HTTP_MEDIA_KEY_LEN], iv[HTTP_MEDIA_KEY_LEN];
    http_media_key_copy(key, iv);
    int r = ztssl_aes_cbc_decrypt(key, sizeof(key), iv, in, (size_t)len, out);
    mbedtls_platform_zeroize(key, sizeof(key));
    if (r <= 0)
        return 0;
    return pkcs7_unpad(out, r);
}

}  // extern "C"
