// JSON, base64, account checks and the client_info setters of the cloud link.
#include "cloud/cloud_iot_common.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/datastore/ds.h"
#include "platform/base64.h"
#include "platform/bytes.h"

namespace {

// Helpers shared by the cloud link: json-c wrappers, base64 into and out of caller buffers, and
// character checks for accounts and passwords. Both checks use in_set, which accepts a letter, a
// digit or a character of the given set. The two firmware setters go through client_info_put,
// which reads the status record, changes four bytes and writes it back whole. Parsed objects
// belong to the caller until cloud_json_free, and member texts borrowed from them last no longer.
bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The 32 further characters allowed before the "@" of an e-mail account
// (a blank among them) and in passwords (with "@", without the blank).
const char k_account_specials[] = "_-><.,[]{}?/+=|\\'\":;~!#$%()` &*^";
const char k_password_specials[] = "-><.,[]{}?/+=|\\'\":;~!#$%()`&@*^_";

// The test for 0 is needed because strchr also finds the terminator of the set, so a NUL would
// count as allowed.
bool in_set(char c, const char *specials) { return c != 0 && (is_alnum(c) || strchr(specials, c) != nullptr); }

constexpr uint32_t k_client_info_size = 28;
constexpr uint32_t k_fw_progress_off = 12;
constexpr uint32_t k_fw_status_off = 16;

// Nothing is written when the read gives no bytes; a shorter read leaves the tail of buf zero. The
// four bytes at off must fit in the record, so off is at most 24.
int client_info_put(uint32_t off, uint32_t value)
{
    uint8_t buf[k_client_info_size] = {};
    if (ds_read("/cloud_status/client_info", buf, sizeof buf) <= 0)
        return -1;
    put_le32(buf + off, value);
    ds_write("/cloud_status/client_info", buf, sizeof buf);
    return 0;
}

} // namespace

json_object *cloud_json_parse(const char *text)
{
    if (!text) {
        printf("Buf is NULL!\n");
        return nullptr;
    }
    json_tokener *tok = json_tokener_new();
    if (!tok) {
        printf("Create tokener failed.\n");
        return nullptr;
    }
    size_t len = strlen(text);
    // For "{}x" parsing ends at 2 while len is 3, so the text is refused. The literal null is
    // refused too, since json-c represents it by a null pointer.
    json_object *obj = json_tokener_parse_ex(tok, text, (int)len);
    // The whole text must be one value: nothing left unparsed, nothing
    // waiting for more input.
    if (!obj || json_tokener_get_error(tok) != json_tokener_success || json_tokener_get_parse_end(tok) != len) {
        if (obj)
            json_object_put(obj);
        obj = nullptr;
        printf("Parse buf failed.\n");
    }
    json_tokener_free(tok);
    return obj;
}

char *cloud_json_to_text(json_object *obj)
{
    if (!obj)
        return nullptr;
    const char *t = json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    // The text at t belongs to obj and goes with it, hence the copy.
    return t ? strdup(t) : nullptr;
}

void cloud_json_free(json_object *obj)
{
    if (obj)
        json_object_put(obj);
}

const char *cloud_json_get_string(json_object *obj, const char *name)
{
    if (!obj || !name) {
        printf("jsonObj or name is NULL!\n");
        return nullptr;
    }
    json_object *v = nullptr;
    // A JSON null counts as absent, because json-c hands it over as a null pointer.
    if (!json_object_is_type(obj, json_type_object) || !json_object_object_get_ex(obj, name, &v) || !v)
        return nullptr;
    return json_object_get_string(v);
}

const char *cloud_json_array_get_string(json_object *array, int index, const char *name)
{
    if (!array || !name) {
        printf("jsonArrayObj or name is NULL!\n");
        return nullptr;
    }
    if (!json_object_is_type(array, json_type_array)) {
        printf("jsonObj type is not array!\n");
        return nullptr;
    }
    if (index < 0 || (size_t)index >= json_object_array_length(array)) {
        printf("index is invalid.\n");
        return nullptr;
    }
    json_object *e = json_object_array_get_idx(array, (size_t)index);
    if (!e || !json_object_is_type(e, json_type_object)) {
        printf("json array parse error!\n");
        return nullptr;
    }
    return cloud_json_get_string(e, name);
}

int cloud_base64_encode(const uint8_t *in, size_t in_len, char *out, size_t out_size)
{
    if ((!in && in_len) || !out)
        return -1;
    std::string text = base64_encode(in, in_len);
    size_t n = text.size() < out_size ? text.size() : out_size;
    memcpy(out, text.data(), n);
    // Three bytes give four characters: with out_size 4 there is no terminator, with 5 there is.
    if (n < out_size)
        out[n] = 0;
    return (int)n;
}

int cloud_base64_decode(const char *in, size_t in_len, uint8_t *out, size_t *out_len)
{
    if (!out_len)
        return 0;
    size_t room = *out_len;
    *out_len = 0;
    if ((!in && in_len) || (!out && room))
        return 0;
    // Group by group, so that what came before a bad group (or before the
    // room ran out) is still there for the caller.
    for (size_t i = 0; i < in_len; i += 4) {
        uint8_t b[3];
        size_t n = 0;
        bool last = in_len - i == 4;
        // The length test comes first, so no read passes the end of the input. Each quartet is
        // decoded alone and could carry its own padding, so "=" before the last one is refused
        // here: "TQ==TQ==" gives 0 with nothing written.
        if (in_len - i < 4 || (!last && memchr(in + i, '=', 4)) ||
            base64_decode(in + i, 4, b, sizeof b, &n, BASE64_STRICT) != 0)
            return 0;
        for (size_t k = 0; k < n; k++) {
            // With room for 3, "TWFuTQ==" stores three bytes, then gives 0 with *out_len at 3.
            if (*out_len >= room)
                return 0;
            out[(*out_len)++] = b[k];
        }
    }
    return 1;
}

int cloud_account_name_check(const char *name)
{
    if (!name)
        return CLOUD_ERR_ACCOUNT;
    size_t len = strlen(name);
    if (len > 64)
        return CLOUD_ERR_ACCOUNT;
    const char *at = strchr(name, '@');
    if (!at) {
        // Length is tested before digits: "123" gives CLOUD_ERR_ACCOUNT_PHONE_LEN, eleven
        // characters with a letter among them CLOUD_ERR_ACCOUNT.
        if (len != 11)
            return CLOUD_ERR_ACCOUNT_PHONE_LEN;
        for (size_t i = 0; i < len; i++)
            if (name[i] < '0' || name[i] > '9')
                return CLOUD_ERR_ACCOUNT;
        return 1;
    }
    for (const char *p = name; p < at; p++)
        if (!in_set(*p, k_account_specials))
            return CLOUD_ERR_ACCOUNT;
    // Just a dot after the first "@" counts, so "a.b@c" is refused.
    if (!strchr(at + 1, '.'))
        return CLOUD_ERR_ACCOUNT;
    return 0;
}

int cloud_password_check(const char *password)
{
    if (!password)
        return CLOUD_ERR_PASSWORD;
    size_t len = strlen(password);
    if (len < 6 || len > 32)
        return CLOUD_ERR_PASSWORD;
    for (size_t i = 0; i < len; i++)
        if (!in_set(password[i], k_password_specials))
            return CLOUD_ERR_PASSWORD;
    return 0;
}

int cloud_status_set_fw_download_status(int32_t value) { return client_info_put(k_fw_status_off, (uint32_t)value); }

int cloud_status_set_fw_download_progress(uint32_t value) { return client_info_put(k_fw_progress_off, value); }

extern "C" void cloud_copy_text(char *dst, size_t size, const char *src)
{
    if (!dst || size == 0)
        return;
    // The fixed format keeps percent signs in src plain text.
    snprintf(dst, size, "%s", src ? src : "");
}
