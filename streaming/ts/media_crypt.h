// Media key of the HTTP streaming protocol, PKCS#7 padding and the
// AES-128-CBC encryption of media parts.
//
// The key and IV are process-wide: one pair serves every encrypted HTTP
// stream at a time, and every part is encrypted from the same IV, with
// nothing chained between parts. That is what the phone application
// expects; it is kept for compatibility and is not a property to build on:
// identical part prefixes give identical cipher text, and a key derived for
// one client's nonce replaces the key of the others. The key is derived from
// the session's Digest nonce, which comes from the process's CTR-DRBG
// (http_media_key_make_nonce), and an account credential:
//   key = MD5(nonce ":" credential)
//   IV  = MD5(user ":" nonce)
// The key and IV are never logged.
//
// Threads: derived and used on the transmit thread; other threads read a
// copy with http_media_key_copy. One lock guards the state.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HTTP_MEDIA_NONCE_LEN 32
#define HTTP_MEDIA_KEY_LEN 16
// Private key that deciphers the no-account credential setting.
#define HTTP_MEDIA_NO_ACCOUNT_KEY_FILE "/www/cert/onvif/private_key.pem"

// 32 random lower-case hexadecimal digits and a terminator (33 bytes) from
// the CTR-DRBG. 0, or -1 when the generator fails.
int http_media_key_make_nonce(char out[HTTP_MEDIA_NONCE_LEN + 1]);

// The no-account credential setting: the base64 text of the RSA-enciphered
// value used when the server has no account (null or "" clears it).
void http_media_key_set_no_account_credential(const char *b64);

// Derives the media key and IV from `nonce` (at most 32 characters are
// kept). With have_account 0 the user name is "none" and the credential the
// deciphered no-account setting; when that cannot be deciphered the given
// credential is used. 0, or -1 for missing arguments.
int http_media_key_derive(const char *nonce, int have_account, const char *user, const char *credential);
// Current nonce text, key and IV (16 bytes each); all zero before the first
// derivation. For use on the transmit thread.
const char *http_media_key_nonce(void);
const uint8_t *http_media_key(void);
const uint8_t *http_media_iv(void);
// 1 once a key was derived.
int http_media_key_ready(void);
// Copies the key and IV under the lock (either may be null).
void http_media_key_copy(uint8_t key[HTTP_MEDIA_KEY_LEN], uint8_t iv[HTTP_MEDIA_KEY_LEN]);

// Appends 16 - len % 16 bytes of that value (16 for an aligned length); the
// buffer needs 16 spare bytes. The new length.
int pkcs7_pad(uint8_t *buf, int len);
// The length without the padding when the last byte n is 1 to 16 and the
// n - 1 bytes before it equal n; otherwise (or for a length below n) the
// length unchanged.
int pkcs7_unpad(const uint8_t *buf, int len);

// Pads `in` in place (16 spare bytes needed) and encrypts it into `out`
// (which may be `in`) with the current key from a fresh copy of the IV.
// The encrypted length, 0 on failure.
int http_media_encrypt(uint8_t *in, int len, uint8_t *out);
// Decrypts (the length must be a positive multiple of 16) into `out` (which
// may be `in`) and removes the padding. The plain length, 0 on failure.
int http_media_decrypt(const uint8_t *in, int len, uint8_t *out);

#ifdef __cplusplus
}
#endif
