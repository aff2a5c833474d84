// Option value converters: JSON members to packed segment values and back.
//
// Scalars travel as JSON strings whatever their type; array elements as JSON
// numbers or strings. Packed values are the modules' own records in host
// order (they are read with ds_read into structs), so integers are stored
// with their native width. No converter writes outside its option's field.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "core/datastore/ds.h"
#include "core/datastore/ds_log.h"
#include "platform/jso.h"
#include "platform/utils.h"

namespace {

using to_bin_fn = uint32_t (*)(json_object *obj, ds_option_node *opt, uint8_t *dst);
using from_bin_fn = int (*)(json_object *obj, ds_option_node *opt, const uint8_t *src);
// Array elements: the element (or NULL past the array's end) into the cursor;
// the element at the cursor appended to the array.
using elem_to_bin_fn = uint32_t (*)(json_object *elem, ds_option_node *opt, uint8_t **cur);
using elem_from_bin_fn = int (*)(json_object *arr, ds_option_node *opt, const uint8_t **cur);

// Conversions of arrays change the shared count of their option; a request
// that is refused later puts the old counts back (see ds_array_count_end).
// The count is changed on the event loop outside the blob lock while a save
// on the idle worker reads it: it is read and written as an atomic word.
uint16_t load_count(const ds_array_extra &a) { return __atomic_load_n(&a.count, __ATOMIC_RELAXED); }
void store_count(ds_array_extra &a, uint16_t v) { __atomic_store_n(&a.count, v, __ATOMIC_RELAXED); }

// Old counts of array options changed on this thread while a bracket is open, oldest first. The
// entries hold plain pointers, so an option must outlive the bracket that logged it. Both
// variables are per thread, so ds_array_count_begin and ds_array_count_end have to run on the
// thread that does the conversion.
thread_local std::vector<std::pair<ds_option_node *, uint16_t>> t_count_log;
thread_local int t_count_depth;

// Falls back to a fixed word because the result goes straight into %s of the log calls.
const char *type_name(uint16_t type)
{
    const char *n = ds_opt_type_name(type);
    return n ? n : "unknown";
}

// Integer width of the numeric types 0..5.
uint32_t int_width(uint16_t type)
{
    // UINT32 and INT32 take the default. Callers pass numeric types, as another type would be
    // answered with 4 too.
    switch (type) {
    case OPT_TYPE_UINT8:
    case OPT_TYPE_INT8:
        return 1;
    case OPT_TYPE_UINT16:
    case OPT_TYPE_INT16:
        return 2;
    default:
        return 4;
    }
}

// Stores the low bytes of v with no range check: 300 with width 1 becomes 44, and -1 widened to 64
// bits becomes 0xFF. The copy goes through a variable of the exact width, so the right bytes are
// taken on a host of either byte order.
void put_uint(uint8_t *dst, uint32_t width, uint64_t v)
{
    switch (width) {
    case 1: {
        uint8_t x = static_cast<uint8_t>(v);
        std::memcpy(dst, &x, 1);
        break;
    }
    case 2: {
        uint16_t x = static_cast<uint16_t>(v);
        std::memcpy(dst, &x, 2);
        break;
    }
    default: {
        uint32_t x = static_cast<uint32_t>(v);
        std::memcpy(dst, &x, 4);
        break;
    }
    }
}

// Segment fields sit unaligned, in the host's order.
template <class T>
T load(const uint8_t *src)
{
    // A cast pointer would need an aligned address; memcpy has no such demand.
    T x;
    std::memcpy(&x, src, sizeof x);
    return x;
}

// Widens by the signedness of the type, so the byte 0xFF reads as 255 for OPT_TYPE_UINT8 and as -1
// for OPT_TYPE_INT8. It undoes put_uint as long as the same type chose the width there.
int64_t get_int(const uint8_t *src, uint16_t type)
{
    switch (type) {
    case OPT_TYPE_UINT8: return load<uint8_t>(src);
    case OPT_TYPE_UINT16: return load<uint16_t>(src);
    case OPT_TYPE_UINT32: return load<uint32_t>(src);
    case OPT_TYPE_INT8: return load<int8_t>(src);
    case OPT_TYPE_INT16: return load<int16_t>(src);
    default: return load<int32_t>(src);
    }
}

uint32_t get_u32(const uint8_t *src)
{
    return load<uint32_t>(src);
}

// The value itself goes to the log, so string_to_bin and hex_to_bin do not call this and log
// lengths instead.
void log_invalid(const char *type, const char *option, const char *value)
{
    DS_LOG(2, "[DS]%s option [%s]: invalid value [%s]", type, option, value ? value : "(not a string)");
}

// Bytes an option occupies in its segment: texts keep room for their terminator.
uint32_t option_extent(const ds_option_node *o)
{
    // A text of size 3 takes 4 bytes. option_in_segment counts with this, and string_to_bin fills
    // exactly that many.
    if (o->type == OPT_TYPE_STRING || o->type == OPT_TYPE_PASSWORD)
        return o->size + 1;
    return o->size;
}

// Smallest field each type needs; a descriptor giving less is refused rather
// than written past.
uint32_t min_size(uint16_t type)
{
    switch (type) {
    case OPT_TYPE_UINT8:
    case OPT_TYPE_UINT16:
    case OPT_TYPE_UINT32:
    case OPT_TYPE_INT8:
    case OPT_TYPE_INT16:
    case OPT_TYPE_INT32:
        return int_width(type);
    case OPT_TYPE_IP:
    case OPT_TYPE_SWITCH:
        return 4;
    case OPT_TYPE_MAC:
        return 6;
    case OPT_TYPE_DOUBLE:
        return 8;
    default:
        return 0;
    }
}

// "AA-BB-CC-DD-EE-FF"; ':' is accepted as the separator too, either case.
void hex_to_mac(const uint8_t *mac, char *out, size_t size)
{
    // Needs 18 bytes in out: 17 characters and the terminator.
    std::snprintf(out, size, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

bool mac_to_hex(const char *text, uint8_t mac[6])
{
    // The length is checked first, so the fixed positions below stay inside the text.
    if (std::strlen(text) != 17)
        return false;
    // The first separator binds the others: a text that mixes '-' and ':' is refused.
    char sep = text[2];
    if (sep != '-' && sep != ':')
        return false;
    // Pair i starts at 3 * i, so the last one sits at 15 and 16 with no separator behind it. mac
    // may be partly filled when this returns false, so mac_to_bin passes a local array and copies
    // it on success.
    for (int i = 0; i < 6; i++) {
        const char *p = text + i * 3;
        int hi = hex_digit_value(p[0]), lo = hex_digit_value(p[1]);
        if (hi < 0 || lo < 0 || (i < 5 && p[2] != sep))
            return false;
        mac[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Exactly 2 * n hexadecimal digits, either case.
bool hex_str_to_bytes(const char *text, uint8_t *out, size_t n)
{
    // With n = 4, "0a1B2c3D" gives 0A 1B 2C 3D. out is filled while reading, so a bad digit near
    // the end leaves its start already changed.
    if (std::strlen(text) != 2 * n)
        return false;
    for (size_t i = 0; i < n; i++) {
        int hi = hex_digit_value(text[2 * i]), lo = hex_digit_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// ---- to bin

uint32_t int_to_bin(json_object *obj, ds_option_node *o, uint8_t *dst)
{
    // An absent member is answered with DS_TRANS_MISSING and dst untouched, so a request may name
    // just some of a segment's options. The other converters to binary treat it alike.
    json_object *v = jso_get(obj, o->name);
    if (!v)
        return DS_TRANS_MISSING;
    int64_t n;
    if (jso_get_int(v, &n) != 0) {
        log_invalid(type_name(o->type), o->name, jso_get_string_origin(v));
        return DS_TRANS_INVALID;
    }
    put_uint(dst, int_width(o->type), static_cast<uint64_t>(n));   // the low bytes, as the field holds them
    return DS_TRANS_DONE;
}

uint32_t ip_to_bin(json_object *obj, ds_option_node *o, uint8_t *dst)
{
    json_object *v = jso_get(obj, o->name);
    if (!v)
        return DS_TRANS_MISSING;
    const char *s = jso_get_string_origin(v);
    in_addr a;
    if (!s || inet_pton(AF_INET, s, &a) != 1) {
        log_invalid("ip", o->name, s);
        return DS_TRANS_INVALID;
    }
    std::memcpy(dst, &a, 4);
    return DS_TRANS_DONE;
}

uint32_t mac_to_bin(json_object *obj, ds_option_node *o, uint8_t *dst)
{
    json_object *v = jso_get(obj, o->name);
    if (!v)
        return DS_TRANS_MISSING;
    const char *s = jso_get_string_origin(v);
    uint8_t mac[6];
    if (!s || !mac_to_hex(s, mac)) {
        log_invalid("mac", o->name, s);
        return DS_TRANS_INVALID;
    }
    std::memcpy(dst, mac, 6);
    return DS_TRANS_DONE;
}

uint32_t enum_to_bin(json_object *obj, ds_option_node *o, uint8_t *dst)
{
    json_object *v = jso_get(obj, o->name);
    if (!v)
        return DS_TRANS_MISSING;
    const char *s = jso_get_string_origin(v);
    // The stored value is the name's position in the table, so reordering names changes the
    // meaning of values already saved. With the names "a", "b", "c", the text "c" is stored as 2.
    // Matching is exact and case-sensitive, a null slot is passed over but keeps its number, and
    // the first of two equal names wins.
    if (s && o->enum_extra.names) {
        for (uint32_t i = 0; i < o->enum_extra.n; i++) {
            if (o->enum_extra.names[i] && std::strcmp(o->enum_extra.names[i], s) == 0) {
                put_uint(dst, 4, i);
                return DS_TRANS_DONE;
            }
        }
    }
    log_invalid("enum", o->name, s);
    return DS_TRANS_INVALID;
}

uint32_t switch_to_bin(json_object *obj, ds_option_node *o, uint8_t *dst)
{
    json_object *v = jso_get(obj, o->name);
    if (!v)
        return DS_TRANS_MISSING;
    const char *s = jso_get_string_origin(v);
    // Just the two lower-case words are accepted; "1", "true" or "ON" is invalid.
    if (s && std::strcmp(s, "off") == 0) {
        put_uint(dst, 4, 0);
        return DS_TRANS_DONE;
    }
    if (s && std::strcmp(s, "on") == 0) {
        put_uint(dst, 4, 1);
        return DS_TRANS_DONE;
    }
    log_invalid("switch", o->name, s);
    return DS_TRANS_INVALID;
}

// A text that does not fit its field is refused: cutting would store
// something the caller never sent (half a password, half a UTF-8 sequence).
uint32_t string_to_bin(json_object *obj, ds_option_node *o, uint8_t *dst)
{
    json_object *v = jso_get(obj, o->name);
    if (!v)
        return DS_TRANS_MISSING;
    const char *s = jso_get_string_origin(v);
    size_t n = s ? std::strlen(s) : 0;
    if (!s || n > o->size) {
        // Texts may be secrets: name only the length.
        DS_LOG(2, "[DS]%s option [%s]: invalid value (%s, %zu of at most %u characters)", type_name(o->type), o->name,
               s ? "text" : "not a text", n, o->size);
        return DS_TRANS_INVALID;
    }
    // With size 8, "abc" copies 3 bytes and clears 6, the whole 9 of option_extent. The clearing
    // supplies the terminator and removes the tail of a longer earlier text.
    std::memcpy(dst, s, n);
    std::memset(dst + n, 0, o->size + 1 - n);
    return DS_TRANS_DONE;
}

uint32_t double_to_bin(json_object *obj, ds_option_node *o, uint8_t *dst)
{
    json_object *v = jso_get(obj, o->name);
    if (!v)
        return DS_TRANS_MISSING;
    double d;
    if (jso_get_double(v, &d) != 0) {
        log_invalid("double", o->name, jso_get_string_origin(v));
        return DS_TRANS_INVALID;
    }
    // ds_to_bin_via_rule has checked through min_size that the field has room for these 8 bytes.
    std::memcpy(dst, &d, 8);
    return DS_TRANS_DONE;
}

uint32_t hex_to_bin(json_object *obj, ds_option_node *o, uint8_t *dst)
{
    json_object *v = jso_get(obj, o->name);
    if (!v)
        return DS_TRANS_MISSING;
    const char *s = jso_get_string_origin(v);
    // Decoded aside, since hex_str_to_bytes may fail after writing some bytes; dst changes once
    // the full text has passed.
    std::vector<uint8_t> bytes(o->size);
    if (!s || !hex_str_to_bytes(s, bytes.data(), o->size)) {
        DS_LOG(2, "[DS]hexStream option [%s]: invalid value (%zu digits, %u expected)", o->name,
               s ? std::strlen(s) : 0, 2 * o->size);
        return DS_TRANS_INVALID;
    }
    std::memcpy(dst, bytes.data(), o->size);
    return DS_TRANS_DONE;
}

// ---- from bin

int int_from_bin(json_object *obj, ds_option_node *o, const uint8_t *src)
{
    // The type decides the sign: stored bytes FF FF FF FF are read by get_int as -1 for INT32 and
    // as 4294967295 for UINT32.
    return jso_add_string_from_int(obj, o->name, get_int(src, o->type));
}

int ip_from_bin(json_object *obj, ds_option_node *o, const uint8_t *src)
{
    char buf[16];
    if (!inet_ntop(AF_INET, src, buf, sizeof buf))
        return -1;
    return jso_add_string(obj, o->name, buf);
}

int mac_from_bin(json_object *obj, ds_option_node *o, const uint8_t *src)
{
    char buf[18];
    hex_to_mac(src, buf, sizeof buf);
    return jso_add_string(obj, o->name, buf);
}

int enum_from_bin(json_object *obj, ds_option_node *o, const uint8_t *src)
{
    uint32_t i = o->size >= 4 ? get_u32(src) : static_cast<uint32_t>(get_int(src, OPT_TYPE_UINT8));
    // An index without a name is an error, not a member left out, and ds_from_bin_via_rule then
    // gives up on the whole segment.
    if (!o->enum_extra.names || i >= o->enum_extra.n || !o->enum_extra.names[i])
        return -1;
    return jso_add_string(obj, o->name, o->enum_extra.names[i]);
}

int switch_from_bin(json_object *obj, ds_option_node *o, const uint8_t *src)
{
    // A stored value other than 0 reads as "on", not just the 1 that switch_to_bin writes.
    return jso_add_string(obj, o->name, get_u32(src) ? "on" : "off");
}

int string_from_bin(json_object *obj, ds_option_node *o, const uint8_t *src)
{
    // Bounded by size, so a field without a terminator ends there instead of running on into the
    // bytes behind it.
    size_t n = strnlen(reinterpret_cast<const char *>(src), o->size);
    if (n == 0)
        return 0;   // empty texts are left out
    json_object *s = json_object_new_string_len(reinterpret_cast<const char *>(src), static_cast<int>(n));
    return s ? jso_add_obj(obj, o->name, s) : -1;
}

int double_from_bin(json_object *obj, ds_option_node *o, const uint8_t *src)
{
    double d;
    std::memcpy(&d, src, 8);
    return jso_add_string_from_double(obj, o->name, d);
}

int hex_from_bin(json_object *obj, ds_option_node *o, const uint8_t *src)
{
    // Two digits for a byte and one terminator: a field of 16 bytes needs 33 characters.
    std::vector<char> buf(2 * static_cast<size_t>(o->size) + 1);
    if (bytes_to_hex_str(src, o->size, buf.data(), buf.size(), 0) < 0)
        return -1;
    return jso_add_string(obj, o->name, buf.data());
}

// ---- array elements

uint32_t elem_stride(const ds_array_extra &a)
{
    // Distance from one element to the next: a text of elem_size 15 takes 16 bytes with its
    // terminator. Unlike a scalar text, whose terminator lies beyond size, these terminators count
    // inside the option's size.
    return a.elem_type == OPT_TYPE_STRING || a.elem_type == OPT_TYPE_PASSWORD ? a.elem_size + 1u : a.elem_size;
}

// The cursor moves by elem_size, not by the integer's width, so an element may be wider than its
// number; the bytes between stay zero from the buffer trans_array_to_bin allocates. A null element
// stands for a place past the array's end and is written as 0.
uint32_t elem_int_to_bin(json_object *e, ds_option_node *o, uint8_t **cur)
{
    const ds_array_extra &a = o->array_extra;
    int64_t n = 0;
    if (e && jso_get_int(e, &n) != 0)
        return DS_TRANS_INVALID;
    put_uint(*cur, int_width(a.elem_type), static_cast<uint64_t>(n));
    *cur += a.elem_size;
    return DS_TRANS_DONE;
}

uint32_t elem_double_to_bin(json_object *e, ds_option_node *o, uint8_t **cur)
{
    double d = 0.0;
    if (e && jso_get_double(e, &d) != 0)
        return DS_TRANS_INVALID;
    std::memcpy(*cur, &d, 8);
    *cur += o->array_extra.elem_size;
    return DS_TRANS_DONE;
}

// A null element becomes an empty text, which clears its elem_size + 1 bytes. The cursor stays put
// when an element is refused, and the caller then drops the buffer.
uint32_t elem_string_to_bin(json_object *e, ds_option_node *o, uint8_t **cur)
{
    const ds_array_extra &a = o->array_extra;
    const char *s = e ? jso_get_string_origin(e) : "";
    if (!s || std::strlen(s) > a.elem_size)
        return DS_TRANS_INVALID;
    size_t n = std::strlen(s);
    std::memcpy(*cur, s, n);
    std::memset(*cur + n, 0, a.elem_size + 1u - n);
    *cur += a.elem_size + 1u;
    return DS_TRANS_DONE;
}

// Elements go out as JSON numbers, while int_from_bin writes a scalar of the same type as a
// string.
int elem_int_from_bin(json_object *arr, ds_option_node *o, const uint8_t **cur)
{
    const ds_array_extra &a = o->array_extra;
    int64_t v = get_int(*cur, a.elem_type);
    *cur += a.elem_size;
    return jso_array_add(arr, json_object_new_int64(v));
}

int elem_double_from_bin(json_object *arr, ds_option_node *o, const uint8_t **cur)
{
    double d;
    std::memcpy(&d, *cur, 8);
    *cur += o->array_extra.elem_size;
    return jso_array_add(arr, json_object_new_double(d));
}

int elem_string_from_bin(json_object *arr, ds_option_node *o, const uint8_t **cur)
{
    const ds_array_extra &a = o->array_extra;
    // An empty text is added as "" and not left out as in string_from_bin, because dropping it
    // would shift the elements behind it.
    size_t n = strnlen(reinterpret_cast<const char *>(*cur), a.elem_size);
    json_object *s = json_object_new_string_len(reinterpret_cast<const char *>(*cur), static_cast<int>(n));
    *cur += a.elem_size + 1u;
    return jso_array_add(arr, s);
}

// Indexed by option type, so the order must follow the OPT_TYPE numbers: six integers, then IP,
// MAC, enum, switch and array without an element form, two texts, double, and hex without one. A
// null slot makes trans_array_to_bin answer DS_TRANS_UNSUPPORTED.
const elem_to_bin_fn k_elem_to_bin[OPT_TYPE_MAX_NUM] = {
    elem_int_to_bin, elem_int_to_bin, elem_int_to_bin, elem_int_to_bin, elem_int_to_bin, elem_int_to_bin,
    nullptr, nullptr, nullptr, nullptr, nullptr, elem_string_to_bin, elem_string_to_bin, elem_double_to_bin,
    nullptr,
};
// Keep in step with k_elem_to_bin: a type filled in there but not here could be stored and not
// read back.
const elem_from_bin_fn k_elem_from_bin[OPT_TYPE_MAX_NUM] = {
    elem_int_from_bin, elem_int_from_bin, elem_int_from_bin, elem_int_from_bin, elem_int_from_bin,
    elem_int_from_bin, nullptr, nullptr, nullptr, nullptr, nullptr, elem_string_from_bin, elem_string_from_bin,
    elem_double_from_bin, nullptr,
};

// An element record that cannot be laid out inside the option's field.
bool array_fits(const ds_option_node *o)
{
    // True when the descriptor is usable: it has array data, an element is at least as wide as its
    // number, and max_count strides fit into size. Four texts of elem_size 15 need 4 * 16 = 64
    // bytes. The product is formed in 64 bits, so a large count cannot wrap to a small total.
    const ds_array_extra &a = o->array_extra;
    if (!o->has_array_extra || a.elem_size == 0)
        return false;
    uint16_t t = a.elem_type;
    if (t <= OPT_TYPE_INT32 && a.elem_size < int_width(t))
        return false;
    if (t == OPT_TYPE_DOUBLE && a.elem_size < 8)
        return false;
    return static_cast<uint64_t>(a.max_count) * elem_stride(a) <= o->size;
}

// A new option type needs a slot here, in k_from_bin and in the two element tables. Slots left off
// at the end are null and get refused as unsupported.
const to_bin_fn k_to_bin[OPT_TYPE_MAX_NUM] = {
    int_to_bin,  int_to_bin,    int_to_bin,         int_to_bin,    int_to_bin,    int_to_bin,
    ip_to_bin,   mac_to_bin,    enum_to_bin,        switch_to_bin, trans_array_to_bin,
    string_to_bin, string_to_bin, double_to_bin,    hex_to_bin,
};
const from_bin_fn k_from_bin[OPT_TYPE_MAX_NUM] = {
    int_from_bin,  int_from_bin,    int_from_bin,         int_from_bin,    int_from_bin,    int_from_bin,
    ip_from_bin,   mac_from_bin,    enum_from_bin,        switch_from_bin, trans_array_from_bin,
    string_from_bin, string_from_bin, double_from_bin,    hex_from_bin,
};

// Tests a field against its segment before a converter touches it. A text at offset 60 with size 3
// ends at 64 and fits a segment of 64; with size 4 it ends at 65 and is refused. The sum is 64
// bits wide, so a huge offset cannot wrap around.
bool option_in_segment(const ds_option_node *o, const ds_segment_node *seg)
{
    return static_cast<uint64_t>(o->offset) + option_extent(o) <= seg->size && o->size >= min_size(o->type);
}

} // namespace

// Converts the JSON array into a fixed run of max_count elements and records in the option how
// many came from the request. With max_count 4, two elements give count 2 and two blank records;
// six elements give the first four and count 4. The count lives in the option, not in dst, so
// bytes and count have to change together.
extern "C" uint32_t trans_array_to_bin(json_object *obj, ds_option_node *o, uint8_t *dst)
{
    ds_array_extra &a = o->array_extra;
    // The bound comes first, since elem_type indexes the table next. Descriptor errors are
    // answered before the member is looked up, so they show even when the request lacks the
    // option.
    if (a.elem_type >= OPT_TYPE_MAX_NUM) {
        DS_LOG(2, "[DS]Option [%s]: Unknown type %u (OPT_TYPE_MAX_NUM = %u)", o->name, a.elem_type,
               (unsigned)OPT_TYPE_MAX_NUM);
        return DS_TRANS_UNKNOWN_TYPE;
    }
    elem_to_bin_fn fn = k_elem_to_bin[a.elem_type];
    if (!fn || !array_fits(o)) {
        DS_LOG(2, "[DS]Option [%s]: Unsupported type %s", o->name, type_name(a.elem_type));
        return DS_TRANS_UNSUPPORTED;
    }
    json_object *v = jso_get(obj, o->name);
    if (!v)
        return DS_TRANS_MISSING;
    if (!json_object_is_type(v, json_type_array))
        return DS_TRANS_INVALID;
    size_t len = jso_array_length(v);
    // Built aside and copied whole: an element that fails leaves the option as it was.
    std::vector<uint8_t> buf(static_cast<size_t>(a.max_count) * elem_stride(a));
    uint8_t *cur = buf.data();
    for (uint32_t i = 0; i < a.max_count; i++) {
        json_object *e = i < len ? jso_array_get_idx(v, i) : nullptr;
        // json-c hands out a JSON null as a null pointer. Inside the array that is an error;
        // without this test it would pass for a place past the end and be stored as a blank.
        if (i < len && !e) {
            DS_LOG(2, "[DS]Option [%s][%u]: Error on trans type %s", o->name, i + 1, type_name(a.elem_type));
            return DS_TRANS_INVALID;
        }
        if (!(fn(e, o, &cur) & DS_TRANS_DONE)) {
            DS_LOG(2, "[DS]Option [%s][%u]: Error on trans type %s", o->name, i + 1, type_name(a.elem_type));
            return DS_TRANS_INVALID;
        }
    }
    // The trailing blanks are copied too, so nothing of an earlier, longer array remains.
    std::memcpy(dst, buf.data(), buf.size());
    uint16_t count = static_cast<uint16_t>(len < a.max_count ? len : a.max_count);
    // The old count is logged before the new one replaces it, and just inside a begin/end bracket;
    // outside one no call would empty the log again.
    if (t_count_depth > 0)
        t_count_log.emplace_back(o, load_count(a));
    store_count(a, count);
    return DS_TRANS_DONE;
}

extern "C" int trans_array_from_bin(json_object *obj, ds_option_node *o, const uint8_t *src)
{
    const ds_array_extra &a = o->array_extra;
    if (a.elem_type >= OPT_TYPE_MAX_NUM) {
        DS_LOG(2, "[DS]Unknown type %u (OPT_TYPE_MAX_NUM = %u) option %s", a.elem_type, (unsigned)OPT_TYPE_MAX_NUM,
               o->name);
        return -1;
    }
    elem_from_bin_fn fn = k_elem_from_bin[a.elem_type];
    if (!fn || !array_fits(o)) {
        DS_LOG(2, "[DS]Unsupported type %s option %s", type_name(a.elem_type), o->name);
        return -1;
    }
    // The count is read once and held to max_count, so the loop stays inside the field that
    // array_fits has checked, whatever count is stored.
    uint32_t stored = load_count(a);
    uint32_t count = stored < a.max_count ? stored : a.max_count;
    if (count == 0)
        return 0;   // empty arrays are left out
    json_object *arr = jso_new_array();
    if (!arr)
        return -1;
    const uint8_t *cur = src;
    for (uint32_t i = 0; i < count; i++) {
        // One failed element drops the whole array; arr has not been handed to obj yet, so it is
        // released here.
        if (fn(arr, o, &cur) != 0) {
            json_object_put(arr);
            DS_LOG(2, "[DS]Error on trans type %s option %s", type_name(a.elem_type), o->name);
            return -1;
        }
    }
    return jso_add_obj(obj, o->name, arr);
}

// Opens a bracket and returns the log's length as its mark. Brackets nest, and a mark belongs to
// the ds_array_count_end that closes the same level.
extern "C" size_t ds_array_count_begin(void)
{
    t_count_depth++;
    return t_count_log.size();
}

// Closes the bracket opened with mark. With undo set, counts are put back newest first, so an
// option changed twice ends at its oldest value: going from 2 to 5 to 3 logs 2 and 5, then
// restores 5 and at last 2. Segment bytes are not touched here; restoring them is up to the
// caller.
extern "C" void ds_array_count_end(size_t mark, int undo)
{
    if (undo) {
        while (t_count_log.size() > mark) {
            store_count(t_count_log.back().first->array_extra, t_count_log.back().second);
            t_count_log.pop_back();
        }
    }
    // What a committed inner request changed is no longer ours to undo.
    if (t_count_log.size() > mark)
        t_count_log.resize(mark);
    // Keeps an unpaired call from taking the depth to -1, where the next begin would reach 0 and
    // log nothing.
    if (t_count_depth > 0)
        t_count_depth--;
}

// Runs the options' converters on obj and ORs their results, so callers must test bits, not
// compare values. An invalid or missing member does not stop the walk: one good, one bad and one
// absent option give DONE, INVALID and MISSING together, with the good one already stored. value
// must hold seg->size bytes.
extern "C" uint32_t ds_to_bin_via_rule(json_object *obj, uint8_t *value, ds_segment_node *seg)
{
    if (!value || !seg)
        return DS_TRANS_NONE;
    uint32_t result = 0;
    bool converted = false;
    list_for_each_entry(o, ds_seg_options(seg), ds_option_node, link) {
        if (o->type >= OPT_TYPE_MAX_NUM) {
            DS_LOG(2, "[DS]Option [%s] unknown type %u (OPT_TYPE_MAX_NUM = %u)", o->name, o->type,
                   (unsigned)OPT_TYPE_MAX_NUM);
            // Options before this one are already in value and array counts may have changed, so
            // their bits are kept in the result.
            return result | DS_TRANS_UNKNOWN_TYPE;
        }
        to_bin_fn fn = k_to_bin[o->type];
        if (!fn || !option_in_segment(o, seg)) {
            DS_LOG(2, "[DS]Option [%s] unsupported type %s", o->name, type_name(o->type));
            return result | DS_TRANS_UNSUPPORTED;
        }
        uint32_t r = fn(obj, o, value + o->offset);
        if (r & DS_TRANS_DONE)
            converted = true;
        result |= r;
    }
    // Marks a request that stored nothing: if the members are absent throughout, the result is
    // MISSING and NONE.
    if (!converted)
        result |= DS_TRANS_NONE;
    return result;
}

// Adds the segment's options to *obj, creating the object when it is null, and stops at the first
// failure. An object made here is then released and *obj is null again; one passed in stays with
// the caller and keeps the members added so far.
extern "C" int ds_from_bin_via_rule(const uint8_t *value, json_object **obj, ds_segment_node *seg)
{
    if (!value || !obj || !seg)
        return -1;
    bool created = false;
    if (!*obj) {
        *obj = jso_new_obj();
        if (!*obj)
            return -1;
        created = true;
    }
    list_for_each_entry(o, ds_seg_options(seg), ds_option_node, link) {
        // Stays -1 in the two refusal branches, so they reach the common cleanup below.
        int r = -1;
        if (o->type >= OPT_TYPE_MAX_NUM) {
            DS_LOG(2, "[DS]Unknown type %u (OPT_TYPE_MAX_NUM = %u) option %s", o->type, (unsigned)OPT_TYPE_MAX_NUM,
                   o->name);
        } else if (!k_from_bin[o->type] || !option_in_segment(o, seg)) {
            DS_LOG(2, "[DS]Unsupported type %s option %s", type_name(o->type), o->name);
        } else {
            r = k_from_bin[o->type](*obj, o, value + o->offset);
            if (r != 0)
                DS_LOG(2, "[DS]Error on trans type %s option %s", type_name(o->type), o->name);
        }
        if (r != 0) {
            if (created) {
                json_object_put(*obj);
                *obj = nullptr;
            }
            return -1;
        }
    }
    return 0;
}
