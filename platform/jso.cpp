// JSON helpers over json-c. Objects keep insertion order (json-c's own), and
// texts are written compactly without escaping "/", so paths read as paths.
#include "platform/jso.h"

#include "platform/utils.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Parses, builds, reads, checks and writes JSON values on top of json-c through a C interface.
// Text from memory or from a file takes one path: a nesting scan, the calling thread's own
// tokener, then a check of what follows the value. The adders make a node and pass it to a shared
// helper that frees it when the add is refused, while lookups lend pointers that the container
// still owns. URL coding and the UTF-8 check walk a value tree recursively. The surrogate scan
// works on raw text, so it has to see the text before it is parsed.
constexpr int kMaxDepth = 32;
constexpr int kStringFlags = JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE;
constexpr long kMaxFileSize = 16 * 1024 * 1024;

// json-c represents JSON null as a null pointer, so a null value is neither an object nor an array
// here.
bool is_object(json_object *o)
{
    return o && json_object_is_type(o, json_type_object);
}

bool is_array(json_object *o)
{
    return o && json_object_is_type(o, json_type_array);
}

// Adders own `val` whatever happens, so a refused add frees it.
int add_member(json_object *obj, const char *key, json_object *val)
{
    if (!is_object(obj) || !key) {
        json_object_put(val);
        return -1;
    }
    if (json_object_object_add(obj, key, val) != 0) {
        json_object_put(val);
        return -1;
    }
    return 0;
}

// A decimal integer: optional sign, then digits only, within int64.
bool parse_decimal_int(const char *s, int64_t *out)
{
    // The digits are checked by hand first because strtoll alone would skip leading spaces and
    // stop quietly at trailing text. "-5" passes with p on the 5; "+" and "" fail, as no digit
    // follows.
    const char *p = s;
    if (*p == '+' || *p == '-')
        p++;
    if (*p < '0' || *p > '9')
        return false;
    for (const char *q = p; *q; q++)
        if (*q < '0' || *q > '9')
            return false;
    // strtoll reports overflow only through errno, which it does not clear itself.
    // "9223372036854775808" is one above the largest int64 and ends here with ERANGE.
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(s, &end, 10);
    if (errno == ERANGE || !end || *end != '\0')
        return false;
    *out = (int64_t)v;
    return true;
}

// A decimal number ("1.5", "-2e3"); no hex, no "inf" or "nan", no spaces.
bool parse_decimal_double(const char *s, double *out)
{
    if (!*s)
        return false;
    // The character filter keeps out what strtod would otherwise accept: leading spaces, "0x10",
    // "inf" and "nan". It does not check the order of characters, so "1e" or "+-1" gets through
    // and is caught below, where strtod stops before the end.
    for (const char *q = s; *q; q++)
        if (!strchr("0123456789+-.eE", *q))
            return false;
    errno = 0;
    char *end = nullptr;
    double v = strtod(s, &end);
    if (errno == ERANGE || !end || *end != '\0' || end == s || !isfinite(v))
        return false;
    *out = v;
    return true;
}

// Containers nested in `text` at the deepest point, counted outside strings.
// json-c's own limit counts the innermost scalar as a level too, so "32
// nested arrays around a number" would fail there; the limit is ours.
bool nesting_within(const std::string &text, int limit)
{
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string and brackets behind it are still taken as text.
            if (c == '\\')
                i++;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Only open containers count: "[[1]]" reaches depth 2. Unbalanced closers may take
            // depth below zero, which is left to the parser to refuse.
            if (++depth > limit)
                return false;
        } else if (c == ']' || c == '}') {
            depth--;
        }
    }
    return true;
}

int url_code_value(json_object *val, bool decode);

// Replaces the text of one string node in place, so containers that hold the node see the new
// text.
int url_code_string(json_object *val, bool decode)
{
    const char *s = json_object_get_string(val);
    size_t n = strlen(s);
    // Encoding can turn each byte into three ("/" becomes "%2F"), so 10 bytes need up to 31 with
    // the terminator. Decoding never makes a text longer, so n + 1 is enough.
    std::vector<char> buf(decode ? n + 1 : 3 * n + 1);
    int r = decode ? urldecode(s, buf.data(), buf.size()) : urlencode(s, buf.data(), buf.size());
    if (r < 0)
        return -1;
    // json_object_set_string returns 1 on success and 0 on failure, the reverse of the convention
    // used here.
    return json_object_set_string(val, buf.data()) ? 0 : -1;
}

// Walks containers depth first and stops at the first failure, so strings handled before it keep
// their new text. Numbers, booleans and nulls count as success and are left alone.
int url_code_value(json_object *val, bool decode)
{
    if (!val)
        return 0;
    switch (json_object_get_type(val)) {
    case json_type_string:
        return url_code_string(val, decode);
    case json_type_array: {
        size_t n = json_object_array_length(val);
        for (size_t i = 0; i < n; i++)
            if (url_code_value(json_object_array_get_idx(val, i), decode) < 0)
                return -1;
        return 0;
    }
    case json_type_object: {
        // Changing a member's text during the iteration is fine because the object's own table of
        // names is not touched.
        json_object_object_foreach(val, key, member)
        {
            (void)key;
            if (url_code_value(member, decode) < 0)
                return -1;
        }
        return 0;
    }
    default:
        return 0;
    }
}

// Each thread parses with one tokener of its own, reset before each text:
// a request's parse then allocates its values only. One that has buffered a
// large text goes, so that its buffer is not kept.
struct TokenerSlot {
    json_tokener *tok = nullptr;
    // Runs when the thread ends, which releases the tokener that thread still keeps.
    ~TokenerSlot()
    {
        if (tok)
            json_tokener_free(tok);
    }
};
thread_local TokenerSlot t_tokener;
constexpr size_t kKeptTokenerText = 64 * 1024;

// Returns NULL when no tokener can be made; the slot then stays empty and the next parse tries
// again. The reset also clears the state and error a failed parse left behind.
json_tokener *thread_tokener()
{
    if (!t_tokener.tok)
        t_tokener.tok = json_tokener_new_ex(kMaxDepth + 2);
    else
        json_tokener_reset(t_tokener.tok);
    return t_tokener.tok;
}

// Must come after the last use of the tokener, since it may free it. A text of exactly 65536 bytes
// still keeps the tokener; one byte more drops it, and the next parse makes a new one.
void done_with_tokener(size_t text_len)
{
    if (text_len > kKeptTokenerText && t_tokener.tok) {
        json_tokener_free(t_tokener.tok);
        t_tokener.tok = nullptr;
    }
}

} // namespace

extern "C" json_object *jso_new_obj(void)
{
    return json_object_new_object();
}

extern "C" json_object *jso_new_array(void)
{
    return json_object_new_array();
}

extern "C" void jso_free_obj(json_object *obj)
{
    json_object_put(obj);
}

// Returns a value the caller owns and frees with jso_free_obj. The text "null" gives NULL too,
// since that is json-c's form of JSON null, so a caller cannot tell it from a refused text.
extern "C" json_object *jso_from_string_len(const char *text, size_t len)
{
    if (!text)
        return nullptr;
    // A text handed over with its terminator ends there.
    len = strnlen(text, len);
    // The tokener takes its length as an int, and one more byte is added for the terminator, so
    // the largest accepted length is INT32_MAX - 1.
    if (len > (size_t)INT32_MAX - 1)
        return nullptr;
    std::string copy(text, len);
    if (!nesting_within(copy, kMaxDepth))
        return nullptr;
    // The scan above is the limit; json-c's (which also counts the innermost
    // scalar) only has to be above it.
    json_tokener *tok = thread_tokener();
    if (!tok)
        return nullptr;
    // The terminator goes in too, so a bare number at the end is complete.
    json_object *obj = json_tokener_parse_ex(tok, copy.c_str(), (int)copy.size() + 1);
    // Error and end position are read before done_with_tokener, which may free the tokener. A text
    // that stops in the middle of a value does not report success and is refused as well.
    bool ok = json_tokener_get_error(tok) == json_tokener_success;
    size_t end = json_tokener_get_parse_end(tok);
    done_with_tokener(copy.size());
    if (!ok) {
        json_object_put(obj);
        return nullptr;
    }
    // Only white space may follow the value.
    for (size_t i = end; i < copy.size(); i++) {
        char c = copy[i];
        // The tokener stops after one complete value, so "{} x" parses as far as the brace and is
        // refused here because of the x.
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            json_object_put(obj);
            return nullptr;
        }
    }
    return obj;
}

extern "C" json_object *jso_from_string(const char *text)
{
    if (!text)
        return nullptr;
    return jso_from_string_len(text, strlen(text));
}

// Reads the whole file before parsing, as the nesting scan needs the complete text. The caller
// owns the result.
extern "C" json_object *jso_from_file(const char *path)
{
    if (!path)
        return nullptr;
    FILE *f = fopen(path, "rb");
    if (!f)
        return nullptr;
    std::string text;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
        // The size is checked after each block, so a file that keeps growing or has no known
        // length is bounded too. Exactly 16 MiB is accepted.
        if ((long)text.size() > kMaxFileSize) {
            fclose(f);
            return nullptr;
        }
    }
    // fread returns 0 both at the end and on an error. Without this check, a file cut short by a
    // read error would be parsed as if it were complete.
    bool err = ferror(f);
    fclose(f);
    if (err)
        return nullptr;
    return jso_from_string_len(text.data(), text.size());
}

extern "C" int jso_to_string(json_object *obj, char *buf, size_t size)
{
    if (!buf || size == 0)
        return -1;
    size_t len = 0;
    const char *s = json_object_to_json_string_length(obj, kStringFlags, &len);
    // The terminator needs room as well: "{}" has length 2 and needs a buffer of 3. Nothing is
    // written to buf when the text does not fit.
    if (!s || len + 1 > size || len > (size_t)INT32_MAX)
        return -1;
    memcpy(buf, s, len + 1);
    return (int)len;
}

extern "C" const char *jso_to_string_origin(json_object *obj)
{
    // The text lives in a buffer inside the object, which json-c reuses, so another serialisation
    // of the same object, jso_to_string included, also ends its validity.
    return json_object_to_json_string_ext(obj, kStringFlags);
}

extern "C" int jso_add_obj(json_object *obj, const char *key, json_object *val)
{
    return add_member(obj, key, val);
}

extern "C" int jso_add_string(json_object *obj, const char *key, const char *val)
{
    // A NULL text is refused and not stored as JSON null, so an existing member of that name stays
    // as it was.
    if (!val)
        return -1;
    json_object *v = json_object_new_string(val);
    // No cleanup is needed on failure, because add_member has already freed v.
    return v ? add_member(obj, key, v) : -1;
}

extern "C" int jso_add_int(json_object *obj, const char *key, int64_t val)
{
    json_object *v = json_object_new_int64(val);
    return v ? add_member(obj, key, v) : -1;
}

extern "C" int jso_add_bool(json_object *obj, const char *key, int val)
{
    json_object *v = json_object_new_boolean(val ? 1 : 0);
    return v ? add_member(obj, key, v) : -1;
}

extern "C" int jso_add_double(json_object *obj, const char *key, double val)
{
    json_object *v = json_object_new_double(val);
    return v ? add_member(obj, key, v) : -1;
}

extern "C" int jso_add_string_from_int(json_object *obj, const char *key, int64_t val)
{
    // The longest int64 text, "-9223372036854775808", takes 20 characters and a terminator.
    char buf[32];
    snprintf(buf, sizeof buf, "%lld", (long long)val);
    return jso_add_string(obj, key, buf);
}

// The shortest of "%.15g" and "%.17g" that reads back as the same value:
// 0.1 stays "0.1", and no value loses precision.
extern "C" int jso_add_string_from_double(json_object *obj, const char *key, double val)
{
    char buf[40];
    snprintf(buf, sizeof buf, "%.15g", val);
    // 0.1 + 0.2 first prints as "0.3", which reads back as a different double, so it is printed
    // again as "0.30000000000000004". Infinities and NaN skip the comparison and keep their first
    // text, which jso_get_double refuses.
    if (isfinite(val) && strtod(buf, nullptr) != val)
        snprintf(buf, sizeof buf, "%.17g", val);
    return jso_add_string(obj, key, buf);
}

extern "C" int jso_array_add(json_object *arr, json_object *val)
{
    // As with add_member, val is consumed even when the add is refused, so the caller must not
    // free it afterwards.
    if (!is_array(arr) || json_object_array_add(arr, val) != 0) {
        json_object_put(val);
        return -1;
    }
    return 0;
}

extern "C" json_object *jso_get(json_object *obj, const char *key)
{
    json_object *val = nullptr;
    // A member whose value is JSON null also comes back as NULL, just like an absent one.
    if (!is_object(obj) || !key || !json_object_object_get_ex(obj, key, &val))
        return nullptr;
    return val;
}

extern "C" int jso_obj_del(json_object *obj, const char *key)
{
    // The lookup asks only whether the name exists, so a member holding JSON null is found and
    // removed too. Removal drops the object's reference, so a pointer borrowed through jso_get may
    // no longer be valid.
    if (!is_object(obj) || !key || !json_object_object_get_ex(obj, key, nullptr))
        return -1;
    json_object_object_del(obj, key);
    return 0;
}

// The output is written only on success, so a caller can put a default in it first and ignore a
// failure.
extern "C" int jso_get_int(json_object *val, int64_t *out)
{
    if (!val || !out)
        return -1;
    switch (json_object_get_type(val)) {
    case json_type_int: {
        int64_t v = json_object_get_int64(val);
        // json-c keeps values above INT64_MAX as unsigned and clamps them here.
        if (v == INT64_MAX && json_object_get_uint64(val) > (uint64_t)INT64_MAX)
            return -1;
        *out = v;
        return 0;
    }
    case json_type_double: {
        double d = json_object_get_double(val);
        // Only whole numbers: "3.5" as text is refused too.
        if (!isfinite(d) || d != trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return -1;
        *out = (int64_t)d;
        return 0;
    }
    case json_type_boolean:
        *out = json_object_get_boolean(val) ? 1 : 0;
        return 0;
    case json_type_string:
        return parse_decimal_int(json_object_get_string(val), out) ? 0 : -1;
    default:
        return -1;
    }
}

extern "C" int jso_get_double(json_object *val, double *out)
{
    if (!val || !out)
        return -1;
    switch (json_object_get_type(val)) {
    case json_type_int:
    case json_type_double:
        *out = json_object_get_double(val);
        return 0;
    case json_type_string:
        return parse_decimal_double(json_object_get_string(val), out) ? 0 : -1;
    // Unlike jso_get_int, booleans are not converted.
    default:
        return -1;
    }
}

extern "C" const char *jso_get_string_origin(json_object *val)
{
    if (!val || !json_object_is_type(val, json_type_string))
        return nullptr;
    return json_object_get_string(val);
}

extern "C" int jso_obj_get_int(json_object *obj, const char *key, int64_t *out)
{
    // A missing key, or an obj that is not an object, reaches jso_get_int as NULL and comes back
    // as -1.
    return jso_get_int(jso_get(obj, key), out);
}

extern "C" int jso_obj_get_double(json_object *obj, const char *key, double *out)
{
    return jso_get_double(jso_get(obj, key), out);
}

extern "C" const char *jso_obj_get_string_origin(json_object *obj, const char *key)
{
    return jso_get_string_origin(jso_get(obj, key));
}

extern "C" size_t jso_array_length(json_object *arr)
{
    return is_array(arr) ? json_object_array_length(arr) : 0;
}

extern "C" json_object *jso_array_get_idx(json_object *arr, size_t idx)
{
    // NULL is also the answer for an element that is JSON null, so loops should run on
    // jso_array_length and not stop at the first NULL.
    if (!is_array(arr) || idx >= json_object_array_length(arr))
        return nullptr;
    return json_object_array_get_idx(arr, idx);
}

extern "C" int jso_array_url_coding(json_object *arr)
{
    return is_array(arr) ? url_code_value(arr, false) : -1;
}

extern "C" int jso_obj_url_coding(json_object *obj)
{
    return is_object(obj) ? url_code_value(obj, false) : -1;
}

extern "C" int jso_array_url_decoding(json_object *arr)
{
    return is_array(arr) ? url_code_value(arr, true) : -1;
}

extern "C" int jso_obj_url_decoding(json_object *obj)
{
    return is_object(obj) ? url_code_value(obj, true) : -1;
}

// {"a":1,"b":2} becomes [{"a":1},{"b":2}]. Since the values are shared, changing one in place
// shows through both containers.
extern "C" json_object *jso_transfer_to_array(json_object *obj)
{
    if (!is_object(obj))
        return nullptr;
    json_object *arr = json_object_new_array();
    if (!arr)
        return nullptr;
    json_object_object_foreach(obj, key, member)
    {
        json_object *one = json_object_new_object();
        // json_object_get adds the reference that add_member then owns, or drops when it fails.
        // The new array takes over `one` only when the last add succeeds, so until then both are
        // freed here.
        if (!one || add_member(one, key, json_object_get(member)) != 0 || json_object_array_add(arr, one) != 0) {
            json_object_put(one);
            json_object_put(arr);
            return nullptr;
        }
    }
    return arr;
}

extern "C" int jso_utf8_valid(const char *buf, size_t len)
{
    const unsigned char *p = (const unsigned char *)buf;
    size_t i = 0;
    while (i < len) {
        unsigned c = p[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t n;
        // min is the smallest code point that needs this many bytes; a lower result means an
        // overlong form. E2 82 AC starts with cp = 2 and grows to 0x82, then 0x20AC, which is
        // above 0x800 and passes. C0 80 gives 0, below 0x80, and fails.
        unsigned cp, min;
        if ((c & 0xE0) == 0xC0) {
            n = 1, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3, cp = c & 0x07, min = 0x10000;
        } else {
            // A continuation byte (0x80 to 0xBF) cannot start a character, and neither can 0xF8 or
            // above.
            return 0;
        }
        // The lead byte and its n followers must all lie inside the buffer, so a character cut off
        // at the end is invalid.
        if (len - i <= n)
            return 0;
        for (size_t k = 1; k <= n; k++) {
            if ((p[i + k] & 0xC0) != 0x80)
                return 0;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return 0;
        i += n + 1;
    }
    return 1;
}

extern "C" int jso_strings_utf8_valid(json_object *obj)
{
    if (!obj)
        return 1;
    switch (json_object_get_type(obj)) {
    case json_type_string:
        // The stored length is used instead of strlen, so bytes after an embedded zero are checked
        // as well.
        return jso_utf8_valid(json_object_get_string(obj), (size_t)json_object_get_string_len(obj));
    case json_type_array: {
        size_t n = json_object_array_length(obj);
        for (size_t i = 0; i < n; i++) {
            if (!jso_strings_utf8_valid(json_object_array_get_idx(obj, i)))
                return 0;
        }
        return 1;
    }
    case json_type_object: {
        json_object_object_foreach(obj, key, val) {
            if (!jso_utf8_valid(key, strlen(key)) || !jso_strings_utf8_valid(val))
                return 0;
        }
        return 1;
    }
    default:
        return 1;
    }
}

namespace {

// Reads four hex digits in either case, or returns -1 when fewer than four characters remain or
// one is no hex digit. "00e9" gives 233.
int hex4(const char *p, const char *end)
{
    if (end - p < 4)
        return -1;
    int v = 0;
    for (int i = 0; i < 4; i++) {
        char c = p[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    return v;
}

} // namespace

extern "C" int jso_text_has_lone_surrogate(const char *text, size_t len)
{
    if (!text)
        return 0;
    const char *p = text, *end = text + len;
    bool in_string = false;
    while (p < end) {
        char c = *p;
        if (!in_string) {
            if (c == '"')
                in_string = true;
            p++;
            continue;
        }
        if (c == '"') {
            in_string = false;
            p++;
            continue;
        }
        if (c != '\\') {
            p++;
            continue;
        }
        if (p + 1 >= end)
            return 0;
        if (p[1] != 'u') {
            p += 2;
            continue;
        }
        int v = hex4(p + 2, end);
        if (v < 0) {
            p += 2;
            continue;
        }
        p += 6;
        // A low surrogate that follows a high one is consumed with it below, so one met here
        // stands alone.
        if (v >= 0xDC00 && v <= 0xDFFF)
            return 1;
        if (v >= 0xD800 && v <= 0xDBFF) {
            int w = end - p >= 6 && p[0] == '\\' && p[1] == 'u' ? hex4(p + 2, end) : -1;
            if (w < 0xDC00 || w > 0xDFFF)
                return 1;
            p += 6;
        }
    }
    return 0;
}
