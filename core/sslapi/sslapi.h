// ztssl: the program's one layer over mbedTLS. Every module does its
// cryptography and its TLS through these helpers.
//
// Apart from the process-wide random generator (ztssl_random and its
// helpers), the layer keeps no state: every operation works on buffers and
// records its caller owns. Diagnostics go to standard error, not to the log
// service, and never carry key material.
//
// File paths given to these functions are opened as they stand: a caller
// that names a fixed system path maps it with orva_path() first.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/md5.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

// ---------------------------------------------------------------------------
// Random numbers.
//
// One CTR-DRBG for the whole process, seeded from the mbedTLS entropy
// sources on first use and guarded by a mutex, so any thread may draw from
// it. Every nonce, token, session id and key the system hands out comes
// from here; rand() and random() are never used for them.

// Fills `buf` with `len` random bytes. 0, or the mbedTLS code (buffer left
// unspecified) when the generator cannot be seeded or fails.
int ztssl_random(void *buf, size_t len);

// A random 32-bit number. 0, or the mbedTLS code.
int ztssl_random_u32(uint32_t *out);

// A random number in [0, bound) without modulo bias (bound >= 1). 0, -1 for
// a zero bound or null output, or the mbedTLS code.
int ztssl_random_below(uint32_t bound, uint32_t *out);

// `len` characters drawn with equal chance from `alphabet` (1 to 256
// distinct characters), then a terminator: `out` holds len + 1 bytes.
// 0, -1 for bad arguments, or the mbedTLS code.
int ztssl_random_text(char *out, size_t len, const char *alphabet);

// ---------------------------------------------------------------------------
// Encodings and digests.

// Standard base64 (RFC 4648 alphabet, "=" padding). `*olen` holds the
// capacity of `dst` on entry and the number of bytes written on return.
// Encoding writes a terminator after the text, so the capacity must be at
// least 4*ceil(n/3) + 1; decoding refuses malformed text. A destination that
// is too small is refused with MBEDTLS_ERR_BASE64_BUFFER_TOO_SMALL and
// `*olen` set to the size needed. 0, or the mbedTLS code.
int ztssl_base64_encode(const unsigned char *src, size_t len, unsigned char *dst, size_t *olen);
int ztssl_base64_decode(const unsigned char *src, size_t len, unsigned char *dst, size_t *olen);

// Encodes into `dst`, which must hold 4*ceil(n/3) + 1 bytes. The number of
// characters written (without the terminator), 0 on failure.
int ztssl_base64_encode_buf(const unsigned char *src, size_t len, char *dst);

// Initialise and start a digest context; the caller goes on with
// mbedtls_*_update_ret / mbedtls_*_finish_ret and frees it. 0 or mbedTLS code.
int ztssl_md5_start(mbedtls_md5_context *ctx);
int ztssl_sha1_start(mbedtls_sha1_context *ctx);
int ztssl_sha256_start(mbedtls_sha256_context *ctx);

// SHA-256 of a buffer. 0, -1 for an empty buffer or a null pointer.
int ztssl_Sha256(const unsigned char *data, size_t len, unsigned char out[32]);

// HMAC-SHA1 into 20 bytes. 0, or the mbedTLS code.
int ztssl_hmac(const unsigned char *key, size_t key_len, const unsigned char *msg, size_t msg_len,
               unsigned char out[20]);

// ---------------------------------------------------------------------------
// Symmetric ciphers. Key lengths are in bytes (16, 24 or 32 for AES). The IV
// is copied, never updated, unless said otherwise.

// AES-CBC with PKCS#7 padding. `out` holds (len / 16 + 1) * 16 bytes; it may
// be the input buffer. Returns that length, -1 for a bad key or argument.
int ztssl_aes_cbc_pkcs7_encrypt(const unsigned char *key, unsigned key_len, const unsigned char iv[16],
                                const unsigned char *in, size_t len, unsigned char *out);

// AES-CBC decryption followed by a strict check and removal of the PKCS#7
// padding: the plain length, or -1 when the input is not a whole number of
// blocks, the key is bad or the padding is malformed. `out` holds `len`
// bytes. For input from a peer: a bad padding is refused here, not passed on.
int ztssl_aes_cbc_pkcs7_decrypt(const unsigned char *key, unsigned key_len, const unsigned char iv[16],
                                const unsigned char *in, size_t len, unsigned char *out);

// AES-CBC without padding (len a multiple of 16). Returns len, or 0 when the
// library refuses (bad key, bad length).
int ztssl_aes_cbc_encrypt(const unsigned char *key, unsigned key_len, const unsigned char iv[16],
                          const unsigned char *in, size_t len, unsigned char *out);
int ztssl_aes_cbc_decrypt(const unsigned char *key, unsigned key_len, const unsigned char iv[16],
                          const unsigned char *in, size_t len, unsigned char *out);

// The length without PKCS#7 padding. -1 for a null buffer or a length below
// 16. A last byte of 0 or above 16, or padding bytes that differ from it,
// leave the length unchanged: callers that must refuse bad padding use
// ztssl_aes_cbc_pkcs7_decrypt.
int ztssl_pkcs7_unpad(const unsigned char *buf, int len);

// DES-CBC in place over `len` rounded down to a multiple of 8, then that
// many bytes copied to `out` (also when the library failed). The IV is
// advanced.
void ztssl_des_cbc(unsigned char *buf, size_t len, unsigned char *out, const unsigned char key[8],
                   unsigned char iv[8], int decrypt);

// ---------------------------------------------------------------------------
// RSA.

// Size of the password-transport key pair. Its base64 DER forms fit the
// 511- and 1023-character fields of the key record.
enum { ZTSSL_RSA_KEY_BITS = 1024 };

// Generates an RSA key pair of ZTSSL_RSA_KEY_BITS bits, exponent 65537, into
// an initialised (mbedtls_pk_init) context. 0 or mbedTLS code.
int gen_key(mbedtls_pk_context *pk);

// DER of the private or public key at the start of `buf`: its length, or the
// mbedTLS code (<= 0).
int ztssl_pk_write_key_der(mbedtls_pk_context *pk, unsigned char *buf, size_t size);
int ztssl_pk_write_pubkey_der(mbedtls_pk_context *pk, unsigned char *buf, size_t size);

// Loads a key file holding the bare base64 body of an RSA private (public)
// key, which gets its PEM marker lines here; a file that already is a whole
// PEM text is taken as it is. A body longer than 961 bytes is refused.
// 0 or mbedTLS code.
int ztssl_pk_parse_keyfile(mbedtls_pk_context *pk, const char *path, const char *password);
int ztssl_pk_parse_public_keyfile(mbedtls_pk_context *pk, const char *path);

// PKCS#1 v1.5 decryption of base64 ciphertext with the private key file
// above. A new zero-filled 1024-byte buffer holding the plain text (always
// terminated; the caller frees it), or null.
unsigned char *ztssl_pk_decrypt_b64(const char *key_path, const char *b64, size_t b64_len);

// PKCS#1 v1.5 decryption of base64 ciphertext with a private key given as
// its bare base64 body (at most 961 characters). A new 118-byte terminated
// text of at most 117 characters (the caller frees it), or null.
char *rsa_decrypt(const char *b64, size_t b64_len, const char *key_body, size_t key_body_len);

// The PKCS#1 v1.5 public-key operation (recovers data signed with the
// private key; block type 1). The key is its bare base64 body. The
// recovered bytes go to `out`, followed by zero bytes up to `out_size`.
// `in_len` is not used: the input is one modulus long. 0 or mbedTLS code.
int ztssl_rsa_public_decrypt(const char *key_body, size_t key_body_len, const unsigned char *in,
                             size_t in_len, unsigned char *out, size_t out_size);

// RSAES-OAEP with SHA-1 under a PEM public key (terminated text with its
// marker lines). 0 or mbedTLS code.
int ztssl_rsa_public_encrypt(const char *pem, const unsigned char *in, size_t in_len, unsigned char *out,
                             size_t out_size, size_t *olen);
// Whether a PEM public key is an RSA key of at most `max_bits` of modulus
// and a public exponent of at most `max_exponent`, told from its size fields
// alone (no RSA operation): 1 within, 0 beyond, or a negative mbedTLS code
// for a text that is no RSA public key.
int ztssl_rsa_public_key_within(const char *pem, size_t max_bits, uint64_t max_exponent);

// ---------------------------------------------------------------------------
// TLS contexts.

enum { ZTSSL_HOSTNAME_MAX = 127, ZTSSL_PSK_MAX_CURVES = 8 };

// One record serves as TLS client context and as TLS server context. It is
// created zero-filled by ztssl_client_init / ztssl_server_init /
// ztssl_psk_server_init and owned by the caller until the matching free. A
// context belongs to one user at a time.
struct ztssl_client_ctx {
    char port[28];                          // decimal, for ztssl_net_connect only
    char host[ZTSSL_HOSTNAME_MAX + 1];      // SNI and certificate name check
    mbedtls_net_context net;                // client: the connected socket
    mbedtls_net_context accepted;           // server: the accepted socket
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_context ssl;                // the session handle
    mbedtls_ssl_config conf;
    mbedtls_x509_crt chain;                 // client: trusted CAs; server: own certificate
    mbedtls_pk_context key;                 // server: own private key
    mbedtls_x509_crt own_cert;              // client: device certificate
    mbedtls_pk_context own_key;             // client: device key
    uint32_t expired_ok;                    // accept a certificate past its end date
    uint32_t future_ok;                     // accept one whose validity starts later
    // The pre-shared-key server's suite and curve lists: the configuration
    // refers to them for the life of the context.
    int psk_suites[2];
    mbedtls_ecp_group_id psk_curves[ZTSSL_PSK_MAX_CURVES + 1];
};

// Argument of ztssl_psk_server_init: identity text in the first 64 bytes,
// the pre-shared key text (used as its bytes) after it, both terminated.
struct ztssl_psk_record {
    char identity[64];
    char key[64];
};

// Cipher record of ztssl_psk_server_init: one cipher-suite number and the
// terminator 0, then a list of curve ids ended by MBEDTLS_ECP_DP_NONE.
struct ztssl_cipher_record {
    int suites[2];
    mbedtls_ecp_group_id curves[ZTSSL_PSK_MAX_CURVES + 1];
};

// The CA file of the Frustration-Free Setup service: a client context with
// this CA also presents the device certificate.
#define ZTSSL_FFS_CA_PATH "/etc/data/dss_certificates/StarfieldClass2CertificationAuthority.pem"
#define ZTSSL_FFS_DEVICE_CERT "/tmp/data/device_certificate/certificate.pem"
#define ZTSSL_FFS_DEVICE_KEY "/tmp/data/device_certificate/private_key.pem"

// Client. `ca` is a PEM/DER bundle file, a folder of certificates, or null.
// verify: the peer's certificate must check out, its dates by the camera's
// clock; tolerate: a certificate that is only expired or not yet valid is
// accepted. Null on failure.
ztssl_client_ctx *ztssl_client_init(const char *ca, int verify, int tolerate);
// Copies the server name; MBEDTLS_ERR_SSL_BAD_INPUT_DATA above 127 characters.
int ztssl_set_hostname(ztssl_client_ctx *ctx, const char *host);
// Binds the context to a connected socket and prepares the session: the
// session handle, or null.
mbedtls_ssl_context *ztssl_client_setup(ztssl_client_ctx *ctx, int fd);
// One handshake step: 1 when complete, 0 otherwise, -1 for a null session.
int ztssl_connectSSL(mbedtls_ssl_context *ssl);
// 1 when the session's handshake refused the peer's certificate (its chain,
// name or dates), 0 otherwise.
int ztssl_cert_refused(const mbedtls_ssl_context *ssl);
// One read or write on the context's session: byte count or mbedTLS code.
int ztssl_read(ztssl_client_ctx *ctx, void *buf, size_t len);
int ztssl_write(ztssl_client_ctx *ctx, const void *buf, size_t len);
// Reads, retrying 1 ms apart after a failure, at most `tries` reads (one
// when 0). The last result; -1 for bad arguments.
int ztssl_read_retry(mbedtls_ssl_context *ssl, void *buf, int len, int tries);
// Writes the whole buffer: its length; on want-write the bytes written so
// far; -1 on another error or bad arguments.
int ztssl_write_data(mbedtls_ssl_context *ssl, const void *buf, int len);
// Writes the whole buffer, a want-write costing one of `tries` 1 ms waits.
// The length, or -1.
int ztssl_write_all(mbedtls_ssl_context *ssl, const void *buf, int len, int tries);
// The client socket; -1 for a null context.
int ztssl_get_fd(ztssl_client_ctx *ctx);
// Close-notify, both sockets closed, everything released, record freed.
// 0, -1 for null.
int ztssl_client_free(ztssl_client_ctx *ctx);
// Close-notify and release of the session alone. 0, -1 for null.
int ztssl_ssl_close(mbedtls_ssl_context *ssl);
// Blocking TCP connect to the record's host and port text. 0 or -1.
int ztssl_net_connect(ztssl_client_ctx *ctx);
// One handshake step whose duration (monotonic, ms) is added to `*ms`. The
// library's result; -1 for a null argument.
int ztssl_timed_handshake(ztssl_client_ctx *ctx, uint64_t *ms);

// Fixed points where callers may hook in; they do nothing.
int ztssl_pre_connect_hook(void);
int ztssl_check_domain_hook(mbedtls_ssl_context *ssl, const char *host);
void ztssl_on_error_hook(mbedtls_ssl_context *ssl);
void ztssl_init_error_hook(void);
int ztssl_error_passthrough(mbedtls_ssl_context *ssl, int code);

// Prints the library's text for a code (silent for want-read and
// want-write) and returns the code.
int ztssl_get_err(ztssl_client_ctx *ctx, int code);

// Installed in every client: judges each certificate's validity dates by
// the camera's clock (orva_time) in place of the host's, then clears the
// expired / not-yet-valid flags the record allows; any other flag still
// fails the handshake.
int ztssl_verify_cb(void *ctx, mbedtls_x509_crt *crt, int depth, uint32_t *flags);

// Server from a certificate file and an unencrypted private-key file.
ztssl_client_ctx *ztssl_server_init(const char *cert_path, const char *key_path);
// Binds an accepted socket. 0, -1 for null.
int ztssl_server_set_bio(ztssl_client_ctx *ctx, int fd);
// Handshake calls while the library asks to write again (at most 52, 10 ms
// apart): 0 when complete, want-read, an mbedTLS code, or -1.
int ztssl_server_handshake(ztssl_client_ctx *ctx);
// Both sockets closed, everything released, record freed. 0, -1 for null.
int ztssl_server_free(ztssl_client_ctx *ctx);
// Server authenticated by a pre-shared key on an accepted socket. Null on
// failure.
ztssl_client_ctx *ztssl_psk_server_init(const ztssl_psk_record *psk, int fd, const ztssl_cipher_record *ciphers);
