// JSON helpers over json-c. Objects keep their members in insertion order.
// Getters of integers accept decimal strings as well as numbers, since the
// API carries most scalars as strings.
#pragma once

#include <json-c/json.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

json_object *jso_new_obj(void);
json_object *jso_new_array(void);
void jso_free_obj(json_object *obj);

// Parses text (NULL when malformed or nested deeper than 32 levels).
json_object *jso_from_string(const char *text);
json_object *jso_from_string_len(const char *text, size_t len);
// Parses a file given by its real path (callers map system paths first).
json_object *jso_from_file(const char *path);
// 1 when buf[0..len) is well-formed UTF-8: no overlong forms, no encoded
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
int jso_utf8_valid(const char *buf, size_t len);
// 1 when every string value and member name inside `obj` (recursively) is
// well-formed UTF-8 (json-c keeps the bytes a text carried as they were).
int jso_strings_utf8_valid(json_object *obj);
// 1 when a JSON text carries a "\u" escape of a lone surrogate (a high one
// not followed by a low one, or a low one alone); json-c would quietly turn
// it into U+FFFD.
int jso_text_has_lone_surrogate(const char *text, size_t len);

// Serialises compactly into `buf` ("/" is not escaped; NULL is "null"). Returns the length, or -1 when the text
// (with its terminator) does not fit or on a bad argument.
int jso_to_string(json_object *obj, char *buf, size_t size);
// The compact text, owned by the object (valid until it changes or is freed).
const char *jso_to_string_origin(json_object *obj);

// Adders take ownership of `val`; they replace an existing member. 0 or -1.
int jso_add_obj(json_object *obj, const char *key, json_object *val);
int jso_add_string(json_object *obj, const char *key, const char *val);
int jso_add_int(json_object *obj, const char *key, int64_t val);
int jso_add_bool(json_object *obj, const char *key, int val);
int jso_add_double(json_object *obj, const char *key, double val);
// Scalars as decimal text ("300"), as the API answers them.
int jso_add_string_from_int(json_object *obj, const char *key, int64_t val);
int jso_add_string_from_double(json_object *obj, const char *key, double val);
int jso_array_add(json_object *arr, json_object *val);

// Member lookup; the result is borrowed (NULL when absent).
json_object *jso_get(json_object *obj, const char *key);
int jso_obj_del(json_object *obj, const char *key);

// Value getters: 0 on success, -1 when absent or not convertible. Integers
// come from JSON integers, whole JSON doubles, booleans (0/1) and decimal
// strings ("300", "-5", "+7"); "12abc", "", " 1", "1.5" and values outside
// int64 are refused. Doubles come from numbers and decimal strings ("1.5",
// "-2e3"; not "inf", "nan" or hex).
int jso_get_int(json_object *val, int64_t *out);
int jso_get_double(json_object *val, double *out);
const char *jso_get_string_origin(json_object *val);   // strings only, borrowed
int jso_obj_get_int(json_object *obj, const char *key, int64_t *out);
int jso_obj_get_double(json_object *obj, const char *key, double *out);
const char *jso_obj_get_string_origin(json_object *obj, const char *key);

size_t jso_array_length(json_object *arr);
json_object *jso_array_get_idx(json_object *arr, size_t idx);

// URL-encodes every string value of an array or object in place
// (recursively; member names are left as they are). 0, or -1 for a value of
// another type.
int jso_array_url_coding(json_object *arr);
int jso_obj_url_coding(json_object *obj);
// The reverse, as configuration is loaded: -1 also when a text is not valid
// URL coding (a bad "%XX"); texts decoded before it stay decoded.
int jso_array_url_decoding(json_object *arr);
int jso_obj_url_decoding(json_object *obj);

// A new array of one-member objects {name: value}, one per member of `obj` in
// its order (the values are shared with `obj`). NULL when `obj` is not an object.
json_object *jso_transfer_to_array(json_object *obj);

#ifdef __cplusplus
}

#include <memory>

// Owner for json_object inside a function.
struct JsoDeleter {
    void operator()(json_object *o) const { json_object_put(o); }
};
using JsoPtr = std::unique_ptr<json_object, JsoDeleter>;
#endif
