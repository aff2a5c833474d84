// Small services every part of the cloud link uses: JSON conveniences over
// json-c, standard base64, the checks of cloud account names and
// passwords, and the two firmware-download setters of
// "/cloud_status/client_info". The console logger is in cloud_log.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <json-c/json.h>

#include "cloud/cloud_log.h"

#ifdef __cplusplus
extern "C" {
#endif

// Error codes of the account checks.
enum {
    CLOUD_ERR_ACCOUNT_PHONE_LEN = -51202,   // a phone account that is not 11 characters
    CLOUD_ERR_PASSWORD = -51210,
    CLOUD_ERR_ACCOUNT = -51220,
};

// Parses the whole text; none (and a line on standard output) on failure.
json_object *cloud_json_parse(const char *text);
// A heap copy of the object's compact JSON text (the caller frees it), or none.
char *cloud_json_to_text(json_object *obj);
void cloud_json_free(json_object *obj);
// The member's text (a number as its decimal text), borrowed from the
// object; none when absent or an argument is missing.
const char *cloud_json_get_string(json_object *obj, const char *name);
// cloud_json_get_string of element `index` of an array.
const char *cloud_json_array_get_string(json_object *array, int index, const char *name);

// Copies a text (none: empty) into a fixed field of `size` bytes, cut and
// terminated.
void cloud_copy_text(char *dst, size_t size, const char *src);

// Standard base64 (RFC 4648 alphabet, "=" padding). Encoding writes at most
// `out_size` bytes and a terminator when room is left; it returns the
// number of characters written, -1 for bad arguments.
int cloud_base64_encode(const uint8_t *in, size_t in_len, char *out, size_t out_size);
// 1 when the whole input is valid base64 (whole quartets, padding only at
// the end), else 0. `*out_len` holds the room of `out` on entry and the
// bytes written on return; decoding stops at the first invalid character
// (or when the room is used up, which also gives 0).
int cloud_base64_decode(const char *in, size_t in_len, uint8_t *out, size_t *out_len);

// 1 a phone-number account, 0 an e-mail account, or CLOUD_ERR_ACCOUNT /
// CLOUD_ERR_ACCOUNT_PHONE_LEN.
int cloud_account_name_check(const char *name);
// 0 or CLOUD_ERR_PASSWORD.
int cloud_password_check(const char *password);

// Replace one field of "/cloud_status/client_info" (28 bytes) with a plain
// write (no change notice, no save). 0, -1 when the section cannot be read.
int cloud_status_set_fw_download_status(int32_t value);
int cloud_status_set_fw_download_progress(uint32_t value);

#ifdef __cplusplus
}
#endif
