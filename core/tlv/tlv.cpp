/*
 * Packs values into big-endian type-length-value records and reads them back from a bounded span.
 * The typed writers turn their argument into bytes and hand it to tlv_put, which finishes with
 * tlv_pad. The value readers rest on tlv_get_len, so its bounds check stands before each access to
 * value bytes; to walk a buffer, add tlv_next to the record pointer and take it off the bytes
 * left.
 */
#include "core/tlv/tlv.h"

#include <string.h>

#include "platform/bytes.h"

int tlv_pad(uint8_t *buf, uint16_t len)
{
    // A length of 5 gets 3 bytes and a length of 8 gets 4.
    size_t pad = 4 - (len % 4);
    memset(buf + 4 + len, 0, pad);
    return (int)tlv_size(len);
}

int tlv_put(uint8_t *buf, uint16_t type, uint16_t len, const void *value)
{
    if (!buf || !value)
        return -1;
    put_be16(buf, type);
    put_be16(buf + 2, len);
    memmove(buf + 4, value, len);
    return tlv_pad(buf, len);
}

int tlv_put_u32(uint8_t *buf, uint16_t type, uint32_t value)
{
    if (!buf)
        return -1;
    uint8_t v[4];
    put_be32(v, value);
    return tlv_put(buf, type, 4, v);
}

int tlv_put_string(uint8_t *buf, uint16_t type, const char *text)
{
    if (!buf || !text)
        return -1;
    size_t n = strlen(text);
    if (n > 0xffff)
        return -1;
    return tlv_put(buf, type, (uint16_t)n, text);
}

int tlv_get_type(const uint8_t *rec, size_t avail)
{
    if (!rec || avail < 4)
        return -1;
    return get_be16(rec);
}

int tlv_get_len(const uint8_t *rec, size_t avail)
{
    if (!rec || avail < 4)
        return -1;
    size_t n = get_be16(rec + 2);
    // At least 4 bytes are left here, so the subtraction cannot wrap.
    if (n > avail - 4)
        return -1;
    return (int)n;
}

int tlv_get_value(const uint8_t *rec, size_t avail, void *out, size_t cap)
{
    int n = tlv_get_len(rec, avail);
    if (n < 0 || !out || (size_t)n > cap)
        return -1;
    memcpy(out, rec + 4, (size_t)n);
    return 0;
}

int tlv_get_bytes(const uint8_t *rec, size_t avail, void *out, size_t cap)
{
    return tlv_get_value(rec, avail, out, cap);
}

int tlv_get_u32(const uint8_t *rec, size_t avail, uint32_t *out)
{
    if (!out || tlv_get_len(rec, avail) != 4)
        return -1;
    *out = get_be32(rec + 4);
    return 0;
}

int tlv_next(const uint8_t *rec, size_t avail)
{
    int n = tlv_get_len(rec, avail);
    if (n < 0)
        return -1;
    size_t total = tlv_size((size_t)n);
    return (int)(total < avail ? total : avail);
}
