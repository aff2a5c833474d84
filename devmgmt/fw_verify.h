// Signature check of a firmware image against the public keys of the root
// file system, in the scheme the image's layout code names:
//  - RSA-2048: RSA-PSS with SHA-256 and MGF1-SHA-256 over the image with its
//    signature field zeroed; the salt carries the AES-128-CBC key and IV of
//    the image body, which is decrypted in place from offset 288;
//  - RSA-1024: PKCS#1 v1.5 over SHA-1(MD5(image)). It is accepted only in a
//    build made with ORVA_FW_RSA1024 (off by default): MD5 collisions are
//    practical, and a sender could otherwise choose the weaker scheme.
// The signature field (offset 32) is stored least-significant byte first.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FW_KEY_RSA1024_PATH "/www/cert/firmware/firmware-pub-key.pem"
#define FW_KEY_RSA2048_PATH "/www/cert/firmware/firmware-pub-key.rsa2048key"

enum {
    FW_LAYOUT_RSA2048 = 512,
    FW_SIG_OFFSET = 32,
    FW_SIG_LEN_1024 = 128,
    FW_SIG_LEN_2048 = 256,
    FW_BODY_OFFSET_2048 = 288,   // encrypted from here
    FW_PLAIN_MARKER_OFFSET = 576,
    FW_PLAIN_MARKER_LEN = 20,
    FW_KEY_TEXT_MAX = 512,
};

// Compared with image bytes 576..595: an image that still carries it was
// never encrypted.
extern const uint8_t k_fw_plain_marker[FW_PLAIN_MARKER_LEN];

// Whether RSA-1024 images are accepted (the build setting).
int fw_rsa1024_enabled(void);

// RSA-1024 scheme. 0 valid, -1 not (the image is left as it came).
int chk_fw_rsa(uint8_t *image, size_t length);

// RSA-2048 scheme; decrypts the body in place (only up to `header_end` with
// the pre-check flag). 0 valid, -1 not.
int checkFirmwareRSA_2048(uint8_t *image, size_t length, int precheck, size_t header_end);

// The verification itself over a key file's text (PUBLICKEYBLOB in Base64)
// and the message with its signature field already zeroed. 1 valid, 0 not.
int rsa_sign_verify(const char *key, size_t key_len, uint8_t *msg, size_t msg_len, const uint8_t *sig,
                    size_t sig_len, int precheck, size_t header_end);

// MGF1 with SHA-256: `out_len` mask bytes from the seed into `out`, which
// must hold out_len rounded up to whole 32-byte blocks. 0, -1 on failure.
int fw_mgf1_sha256(uint8_t *out, size_t out_len, const uint8_t *seed, size_t seed_len);

#ifdef __cplusplus
}
#endif
