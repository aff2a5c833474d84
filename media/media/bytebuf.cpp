/*
 * Implements a single cursor over a byte block that serves as writer, binary reader and text
 * tokenizer. Writers check against cap through fits, readers against len through has or remaining,
 * and the binary calls move pos only once their check has passed. The usual path is to write, call
 * bytebuf_mark to turn the written part into readable data, and read it back. For text, delimiters
 * are set after bytebuf_init, which clears them, and tokens are then pulled in order. The calls
 * that read a token skip leading delimiters first, and that move stays even if the token is
 * refused.
 */
#include "media/media/bytebuf.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <algorithm>

#include "platform/bytes.h"

namespace {

bool fits(const ByteBuf *buf, uint64_t n)
{
    // Added in 64 bits: pos 0xFFFFFFF0 plus 0x20 would wrap to 0x10 in 32 bits and pass. Once this
    // holds, the later 32-bit pos += n cannot wrap either, as cap itself fits in 32 bits.
    return buf && buf->base && (uint64_t)buf->pos + n <= buf->cap;
}

bool has(const ByteBuf *r, uint64_t n)
{
    return r && r->base && r->pos <= r->len && (uint64_t)r->pos + n <= r->len;
}

uint32_t remaining(const ByteBuf *buf)
{
    // pos may lie beyond len, since bytebuf_set_pos and the writers are bound by cap alone; that
    // counts as nothing left.
    return buf->pos < buf->len ? buf->len - buf->pos : 0;
}

bool is_delim(const ByteBuf *buf, uint8_t c)
{
    for (uint32_t i = 0; i < buf->ndelims; i++)
        if ((uint8_t)buf->delims[i] == c)
            return true;
    return false;
}

void skip_delims(ByteBuf *buf)
{
    while (buf->pos < buf->len && is_delim(buf, buf->base[buf->pos]))
        buf->pos++;
}

// Readable span from pos; a request parser always has one, possibly empty.
const uint8_t *span(const ByteBuf *buf, uint32_t *n)
{
    *n = remaining(buf);
    return buf->base + (buf->len > buf->pos ? buf->pos : buf->len);
}

int64_t find_bytes(const uint8_t *hay, uint32_t hay_len, const void *pattern, uint32_t n)
{
    if (n == 0)
        return 0;
    if (n > hay_len)
        return -1;
    const void *hit = memmem(hay, hay_len, pattern, n);
    return hit ? (const uint8_t *)hit - hay : -1;
}

// The remaining data seen as a C string: it ends at the first NUL or at len.
int64_t find_str(const ByteBuf *buf, const char *text)
{
    uint32_t n;
    const uint8_t *p = span(buf, &n);
    const void *nul = memchr(p, 0, n);
    if (nul)
        n = (uint32_t)((const uint8_t *)nul - p);
    return find_bytes(p, n, text, (uint32_t)strlen(text));
}

// Up to `max` characters of the accepted set, copied NUL-terminated into
// `tmp`; returns how many.
uint32_t take_chars(ByteBuf *buf, char *tmp, uint32_t max, bool allow_dot)
{
    uint32_t k = 0;
    while (k < max && buf->pos + k < buf->len) {
        uint8_t c = buf->base[buf->pos + k];
        if (!((c >= '0' && c <= '9') || (allow_dot && c == '.')))
            break;
        tmp[k++] = (char)c;
    }
    tmp[k] = 0;
    return k;
}

int read_digits(uint64_t *value, ByteBuf *buf)
{
    if (!buf || !buf->base)
        return -1;
    skip_delims(buf);
    char tmp[16];
    // Digits past the fifteenth stay in the buffer and would be read as the start of the next
    // number.
    uint32_t k = take_chars(buf, tmp, 15, false);
    if (k == 0)
        return -1;
    uint64_t v = 0;
    for (uint32_t i = 0; i < k; i++)
        v = v * 10 + (uint64_t)(tmp[i] - '0');   // 15 digits stay below 2^50
    buf->pos += k;
    *value = v;
    return 0;
}

}  // namespace

extern "C" {

int bytebuf_init(uint8_t *memory, uint32_t offset, uint32_t length, uint32_t capacity, ByteBuf *buf)
{
    if (!buf)
        return -1;
    memset(buf, 0, sizeof(*buf));
    if (memory) {
        // The buffer is already zeroed here, so after this failure its null base makes writers and
        // readers refuse it.
        if (offset > length)
            return -1;
        buf->base = memory + offset;
        buf->len = length - offset;
    } else {
        // malloc(0) may return null, which would look like a failure, so a zero capacity still
        // allocates one byte.
        buf->base = (uint8_t *)malloc(capacity ? capacity : 1);
        if (!buf->base)
            return -1;
    }
    // Not reduced by offset: for the caller's own memory, capacity must count from memory +
    // offset.
    buf->cap = capacity;
    return 0;
}

void bytebuf_deinit(int free_mem, ByteBuf *buf)
{
    if (!buf)
        return;
    if (free_mem) {
        // base must be the very pointer malloc returned, so a buffer set up with a non-zero offset
        // must not be freed here.
        free(buf->base);
        buf->base = nullptr;
        buf->cap = 0;
    }
    buf->pos = 0;
}

int bytebuf_put_u8(uint8_t v, ByteBuf *buf)
{
    if (!fits(buf, 1))
        return -1;
    buf->base[buf->pos++] = v;
    return 0;
}

int bytebuf_put_be16(uint16_t v, ByteBuf *buf)
{
    if (!fits(buf, 2))
        return -1;
    put_be16(buf->base + buf->pos, v);
    buf->pos += 2;
    return 0;
}

int bytebuf_put_be24(uint32_t v, ByteBuf *buf)
{
    if (!fits(buf, 3))
        return -1;
    uint8_t *p = buf->base + buf->pos;
    p[0] = (uint8_t)(v >> 16);
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)v;
    buf->pos += 3;
    return 0;
}

int bytebuf_put_be32(uint32_t v, ByteBuf *buf)
{
    if (!fits(buf, 4))
        return -1;
    put_be32(buf->base + buf->pos, v);
    buf->pos += 4;
    return 0;
}

int bytebuf_put_be16_2(uint16_t v, ByteBuf *buf) { return bytebuf_put_be16(v, buf); }
int bytebuf_put_be16_3(uint16_t v, ByteBuf *buf) { return bytebuf_put_be16(v, buf); }
int bytebuf_put_be32_2(uint32_t v, ByteBuf *buf) { return bytebuf_put_be32(v, buf); }

int bytebuf_put_bytes(const void *data, uint32_t n, ByteBuf *buf)
{
    if (!fits(buf, n) || (n && !data))
        return -1;
    if (n)
        memcpy(buf->base + buf->pos, data, n);
    buf->pos += n;
    return 0;
}

int bytebuf_fill(uint8_t v, uint32_t n, ByteBuf *buf)
{
    if (!fits(buf, n))
        return -1;
    memset(buf->base + buf->pos, v, n);
    buf->pos += n;
    return 0;
}

int bytebuf_put_sized(const void *data, uint32_t n, ByteBuf *buf)
{
    // Checked as a whole so a refused record leaves no dangling length word.
    if (!fits(buf, 4 + (uint64_t)n) || (n && !data))
        return -1;
    put_be32(buf->base + buf->pos, n);
    if (n)
        memcpy(buf->base + buf->pos + 4, data, n);
    buf->pos += 4 + n;
    return 0;
}

int bytebuf_put_fourcc(const char *fourcc, ByteBuf *buf)
{
    if (!fourcc || !fits(buf, 4))
        return -1;
    memcpy(buf->base + buf->pos, fourcc, 4);
    buf->pos += 4;
    return 4;
}

int bytebuf_put_be32_at(uint32_t value, uint32_t offset, ByteBuf *buf)
{
    if (!buf || !buf->base)
        return -1;
    // Example for a box: reserving at pos 8 returns 8 and moves pos to 12; after 100 bytes of
    // content pos is 112, and a call with value 104 and offset 8 fills in the size. 0xFFFFFFFF
    // itself cannot be patched in, as it means reserve.
    if (value == BYTEBUF_RESERVE_BE32) {
        if (!fits(buf, 4))
            return -1;
        uint32_t at = buf->pos;
        put_be32(buf->base + at, value);
        buf->pos += 4;
        return (int)at;
    }
    // The patched word must lie inside the buffer, whatever pos is by now.
    if ((uint64_t)offset + 4 > buf->cap)
        return -1;
    put_be32(buf->base + offset, value);
    return 4;
}

int bytebuf_printf(ByteBuf *buf, const char *fmt, ...)
{
    if (!buf || !buf->base || !fmt || buf->pos > buf->cap)
        return -1;
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    // The first vsnprintf uses up ap, so the second pass needs its own copy, ended on each return
    // path.
    va_copy(ap2, ap);
    int need = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    uint32_t room = buf->cap - buf->pos;
    if (need < 0 || (uint64_t)need > room) {
        va_end(ap2);
        return -1;
    }
    // With room to spare the NUL lands right after the text, inside cap but over whatever byte was
    // there. In the exact case, 5 characters into 5 bytes, a direct call would store just 4 and
    // the NUL.
    if ((uint64_t)need < room) {
        vsnprintf((char *)buf->base + buf->pos, room, fmt, ap2);
    } else if (need > 0) {
        // Exactly fits: vsnprintf needs room for its NUL, so go via a copy.
        char *tmp = (char *)malloc((size_t)need + 1);
        if (!tmp) {
            va_end(ap2);
            return -1;
        }
        vsnprintf(tmp, (size_t)need + 1, fmt, ap2);
        memcpy(buf->base + buf->pos, tmp, (size_t)need);
        free(tmp);
    }
    va_end(ap2);
    buf->pos += (uint32_t)need;
    return 0;
}

void bytebuf_reset(ByteBuf *buf)
{
    if (buf)
        buf->pos = 0;
}

void bytebuf_mark(ByteBuf *buf)
{
    if (!buf)
        return;
    buf->len = buf->pos;
    buf->pos = 0;
}

void bytebuf_restore(ByteBuf *buf)
{
    // len can be larger than cap when the caller's memory was set up that way, and a write
    // position must not pass cap.
    if (buf)
        buf->pos = std::min(buf->len, buf->cap);
}

int bytebuf_set_pos(uint32_t pos, ByteBuf *buf)
{
    if (!buf || pos > buf->cap)
        return -1;
    buf->pos = pos;
    return 0;
}

uint32_t bytebuf_get_pos(const ByteBuf *buf) { return buf ? buf->pos : 0; }

uint8_t *bytebuf_cur_ptr(const ByteBuf *buf) { return buf && buf->base ? buf->base + buf->pos : nullptr; }

uint32_t bytebuf_free_space(const ByteBuf *buf)
{
    return buf && buf->pos < buf->cap ? buf->cap - buf->pos : 0;
}

uint32_t bytebuf_remaining(const ByteBuf *buf) { return buf ? remaining(buf) : 0; }

void bytebuf_skip(uint32_t n, ByteBuf *buf)
{
    if (buf && buf->pos < buf->len)
        buf->pos += std::min(n, buf->len - buf->pos);
}

void bytebuf_advance(uint32_t n, ByteBuf *buf)
{
    if (buf && buf->pos < buf->cap)
        buf->pos += std::min(n, buf->cap - buf->pos);
}

void bytebuf_compact(ByteBuf *buf)
{
    if (!buf || !buf->base)
        return;
    // With pos 6 and len 10, four bytes move to offset 0 and len becomes 4. pos is then at the
    // start of them, so call bytebuf_restore before appending more. The ranges may overlap, hence
    // memmove.
    uint32_t n = remaining(buf);
    if (n && buf->pos)
        memmove(buf->base, buf->base + buf->pos, n);
    buf->len = n;
    buf->pos = 0;
}

int bytereader_get_bytes(void *dst, uint32_t n, ByteBuf *r)
{
    if (!has(r, n) || (n && !dst))
        return -1;
    if (n)
        memcpy(dst, r->base + r->pos, n);
    r->pos += n;
    return 0;
}

int bytereader_get_be16(uint16_t *out, ByteBuf *r)
{
    if (!out || !has(r, 2))
        return -1;
    *out = get_be16(r->base + r->pos);
    r->pos += 2;
    return 0;
}

int bytereader_get_be32(uint32_t *out, ByteBuf *r)
{
    if (!out || !has(r, 4))
        return -1;
    *out = get_be32(r->base + r->pos);
    r->pos += 4;
    return 0;
}

int64_t bytereader_get_sized(void *dst, uint32_t dst_size, ByteBuf *r)
{
    if (!has(r, 4))
        return -1;
    uint32_t n = get_be32(r->base + r->pos);
    // The length word comes from the data, so it is tested against dst_size and the remaining
    // bytes before anything is copied; the sum is 64-bit as n can be near 2^32. An empty record
    // returns 0, not -1.
    if (n > dst_size || !has(r, 4 + (uint64_t)n) || (n && !dst))
        return -1;
    if (n)
        memcpy(dst, r->base + r->pos + 4, n);
    r->pos += 4 + n;
    return n;
}

int tokbuf_set_delims(const char *chars, uint32_t n, ByteBuf *buf)
{
    if (!buf || (n && !chars))
        return -1;
    buf->ndelims = std::min<uint32_t>(n, BYTEBUF_MAX_DELIMS);
    if (buf->ndelims)
        memcpy(buf->delims, chars, buf->ndelims);
    return 0;
}

int tokbuf_read_until(char *dst, uint32_t size, char stop, ByteBuf *buf)
{
    if (!dst || size == 0 || !buf || !buf->base)
        return -1;
    skip_delims(buf);
    uint32_t left = remaining(buf);
    if (left == 0) {
        dst[0] = 0;
        return -1;
    }
    const uint8_t *p = buf->base + buf->pos;
    uint32_t k = 0;
    while (k < left && k < size - 1 && p[k] != (uint8_t)stop) {
        dst[k] = (char)p[k];
        k++;
    }
    dst[k] = 0;
    // Skips the stop byte too: "GET /a" with a space as stop yields GET and moves pos by 4. If the
    // copy ran to the end of the data, k equals left and the skip ends at len. An empty token
    // returns -1 but still steps over its stop byte, so a parsing loop moves on.
    bytebuf_skip(k + 1 <= left ? k + 1 : left, buf);
    return k ? 0 : -1;
}

int tokbuf_read_int(int32_t *out, ByteBuf *buf)
{
    uint64_t v;
    if (!out || read_digits(&v, buf) < 0)
        return -1;
    *out = v > INT32_MAX ? INT32_MAX : (int32_t)v;
    return 0;
}

int tokbuf_read_uint(uint32_t *out, ByteBuf *buf)
{
    uint64_t v;
    if (!out || read_digits(&v, buf) < 0)
        return -1;
    *out = v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
    return 0;
}

int tokbuf_read_float(float *out, ByteBuf *buf)
{
    if (!out || !buf || !buf->base)
        return -1;
    skip_delims(buf);
    char tmp[32];
    uint32_t k = take_chars(buf, tmp, 31, true);
    float v;
    if (k == 0 || sscanf(tmp, "%f", &v) != 1)
        return -1;
    // All accepted characters are consumed, even if the conversion used fewer: 1.2.3 yields 1.2
    // and moves pos by 5.
    buf->pos += k;
    *out = v;
    return 0;
}

int tokbuf_read_int_after(int32_t *out, const char *text, ByteBuf *buf)
{
    // The text stays consumed if no number follows. For "CSeq: 7" and the text "CSeq:", the space
    // must be among the delimiters, or the digit is not reached.
    if (tokbuf_skip_past_str(text, buf) < 0)
        return -1;
    return tokbuf_read_int(out, buf);
}

int tokbuf_expect_nocase(const char *text, ByteBuf *buf)
{
    if (!text || !buf || !buf->base)
        return -1;
    skip_delims(buf);
    size_t n = strlen(text);
    // Equality is refused too: at least one byte must follow the text. The test also keeps the
    // comparison inside len, as the data need not end in a NUL.
    if (remaining(buf) <= n)
        return -1;
    if (strncasecmp((const char *)buf->base + buf->pos, text, n) != 0)
        return -1;
    buf->pos += (uint32_t)n;
    return 0;
}

int tokbuf_skip_past_str(const char *text, ByteBuf *buf)
{
    if (!text || !buf || !buf->base || remaining(buf) == 0)
        return -1;
    int64_t at = find_str(buf, text);
    if (at < 0)
        return -1;
    buf->pos += (uint32_t)at + (uint32_t)strlen(text);
    return 0;
}

int tokbuf_skip_past_bytes(const void *pattern, uint32_t n, ByteBuf *buf)
{
    if ((n && !pattern) || !buf || !buf->base || remaining(buf) == 0)
        return -1;
    uint32_t left;
    const uint8_t *p = span(buf, &left);
    int64_t at = find_bytes(p, left, pattern, n);
    if (at < 0)
        return -1;
    buf->pos += (uint32_t)at + n;
    return 0;
}

int64_t tokbuf_find_str(const char *text, const ByteBuf *buf)
{
    if (!text || !buf || !buf->base)
        return -1;
    return find_str(buf, text);
}

int64_t tokbuf_find_bytes(const void *pattern, uint32_t n, const ByteBuf *buf)
{
    if ((n && !pattern) || !buf || !buf->base)
        return -1;
    uint32_t left;
    const uint8_t *p = span(buf, &left);
    return find_bytes(p, left, pattern, n);
}

int64_t util_get_monotonic_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Counts from an unspecified start, so only the difference between two calls means anything.
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // extern "C"
