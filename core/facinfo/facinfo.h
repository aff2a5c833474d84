// The factory-information store: the device's identity and factory values as
// one JSON record at the start of flash partition 1.
//
// Record (multi-byte fields big-endian), partition size P:
//
//   0      4   "M1CT"
//   4      2   L: length of the JSON text with its terminating NUL
//   6      2   format word (0x0001 once the record has been rebuilt)
//   8      L   JSON object text, one string value per key, NUL-terminated
//   8+L    16  MD5 of the L bytes at 8
//   24+L   ..  zero bytes up to P
//
// Callers name a key as a token with a trailing colon ("mac:"); the record
// stores the key without it. Devices of the older firmware may hold a
// fixed-offset layout after the header instead of JSON; it is still read.
//
// Every write reads the whole partition, repairs it (fills the factory keys
// that are missing with their defaults), sets the values and writes the
// partition back, then checks what the flash returns. Values already in the
// record are kept by the repair even when its digest does not match: a
// damaged signature is signed again, never answered by replacing the
// device's identity with defaults.
//
// Callers serialise access (the factory tools run on the event loop).
// Diagnostics go to msg_debug (module 0, submodule 18, "[ZMPD]"); values are
// never logged, only key names.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FACINFO_MAGIC "M1CT"
enum {
    FACINFO_HEADER_LEN = 8,
    FACINFO_MD5_LEN = 16,
    FACINFO_OVERHEAD = FACINFO_HEADER_LEN + FACINFO_MD5_LEN,
    FACINFO_MAX_TOKEN = 24,
};

// Values the repair writes for factory keys that a record lacks.
#define FACINFO_DEFAULT_MAC "00-00-00-00-00-00"
#define FACINFO_DEFAULT_PIN "49205038"
#define FACINFO_DEFAULT_DEV_ID "0000000000000000000000000000000000000000"
#define FACINFO_DEFAULT_HW_VER "1.0"
#define FACINFO_DEFAULT_QRCODE "0000000000"
#define FACINFO_DEFAULT_REGION "EU"
// The default hardware id is this file's first line (at most 32 characters).
#define FACINFO_HW_ID_PATH "/etc/hw_id.bin"

// Reads the value of `token` into `out` (capacity `size`, terminated; a longer
// value is cut to size - 1 characters). The record must carry the magic and a
// matching digest; its text is JSON or, failing that, the older layout.
// 0, or -1 (also for a missing key).
int zmp_read_flash(char *out, size_t size, const char *token);

// Reads several tokens in one read of the partition, in order, stopping at
// the first that fails (values read so far stay). No older-layout fallback.
// 0 when every value was found, else -1.
int zmp_read_multi_info_flash(char **outs, const size_t *sizes, const char **tokens, int count);

// Sets `token` to the first `len` characters of `value` (fewer when the text
// ends before). 0 when the rewritten record reads back with a valid digest,
// else -1. A failure before the flash write leaves the partition untouched.
int zmp_write_flash(const char *value, const char *token, size_t len);

// The same for several pairs in one rewrite; nothing is written when any
// pair lacks its value or token.
int zmp_write_multi_info_flash(const char **values, const char **tokens, const size_t *lens, int count);

// Repairs a record held in memory (`rec` of the partition's `size` bytes):
// gives it the magic, keeps every value it can read (JSON, or the older
// layout), adds the defaults of the factory keys it lacks and signs it again.
// A sound record that has every factory key but "lensName" is left as it is.
// 0, or -1 when the repaired text does not fit the partition.
int write_default_val(uint8_t *rec, size_t size);

// Digest of the record whose length field is at `len_field`; `avail` bytes
// are readable from there. flash_check_md5: 0 when the 16 bytes after the
// text equal the MD5 of the L text bytes, -1 otherwise (also when L is 0 or
// the text and digest do not fit in `avail`). update_md5 writes the digest:
// 0, or -1 for null or the same misfit.
int flash_check_md5(const uint8_t *len_field, size_t avail);
int update_md5(uint8_t *len_field, size_t avail);

// Reads `token` from the older fixed-offset layout of `rec` (`rec_size`
// bytes) into `out` (capacity `size`, terminated, cut like zmp_read_flash).
// 0, or -1 for an unknown token or one not found.
int zmp_read_qel_flash(char *out, size_t size, const char *token, const uint8_t *rec, size_t rec_size);
// The older layout's offset and length of a token; -1 when it has none.
int qel_token_to_offset(const char *token);
int qel_token_to_length(const char *token);

// MD5 of `len` bytes. 0, or -1 for null pointers or a length below 1.
int facinfo_md5(uint8_t out[16], const void *data, size_t len);

// Reads `token` from a record held in memory, with the checks of
// zmp_read_flash. 0 or -1.
int facinfo_record_get(const uint8_t *rec, size_t rec_size, const char *token, char *out, size_t size);

#ifdef __cplusplus
}
#endif
