// Byte buffer of the streaming and file code: big-endian writers that refuse
// to write past the capacity, positions for switching between writing and
// reading, a bounds-checked byte reader, and a text token reader for RTSP and
// HTTP requests.
//
// A ByteBuf does not lock: each instance belongs to one thread.
//
// Writing moves `pos` towards `cap`; `bytebuf_mark` turns what was written
// into readable data (`len` = `pos`, `pos` = 0). Reading (byte reader and
// token reader) moves `pos` towards `len` and never reads at or past `len`:
// the bytes come from peers (RTSP and HTTP clients) and from files on the SD
// card, so a short input is an error, never a read beyond it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BYTEBUF_MAX_DELIMS 8

typedef struct ByteBuf {
    uint8_t *base;
    uint32_t pos;       // where the next write or read happens
    uint32_t len;       // end of the readable data
    uint32_t cap;       // writers never pass it
    uint32_t ndelims;   // token reader: delimiters skipped before a token
    char delims[BYTEBUF_MAX_DELIMS];
} ByteBuf;

// With `memory`: base = memory + offset, len = length - offset (-1 when
// offset > length). Without: base = a new allocation of `capacity` bytes
// (-1 when it fails), len 0. Either way cap = capacity, pos 0, no delimiters.
int bytebuf_init(uint8_t *memory, uint32_t offset, uint32_t length, uint32_t capacity, ByteBuf *buf);
// With `free_mem` set the memory is freed (it must come from malloc or from
// bytebuf_init) and base and cap become 0; pos becomes 0 either way.
void bytebuf_deinit(int free_mem, ByteBuf *buf);

// Writers: 0, or -1 without writing anything when pos + n > cap.
int bytebuf_put_u8(uint8_t v, ByteBuf *buf);
int bytebuf_put_be16(uint16_t v, ByteBuf *buf);
int bytebuf_put_be24(uint32_t v, ByteBuf *buf);
int bytebuf_put_be32(uint32_t v, ByteBuf *buf);
int bytebuf_put_be16_2(uint16_t v, ByteBuf *buf);
int bytebuf_put_be16_3(uint16_t v, ByteBuf *buf);
int bytebuf_put_be32_2(uint32_t v, ByteBuf *buf);
int bytebuf_put_bytes(const void *data, uint32_t n, ByteBuf *buf);
int bytebuf_fill(uint8_t v, uint32_t n, ByteBuf *buf);
// A big-endian u32 n, then the n bytes; -1 (nothing written) when the four
// bytes and the data do not fit together.
int bytebuf_put_sized(const void *data, uint32_t n, ByteBuf *buf);
// The four characters of `fourcc` ("moov"); 4, or -1.
int bytebuf_put_fourcc(const char *fourcc, ByteBuf *buf);

#define BYTEBUF_RESERVE_BE32 0xFFFFFFFFu
// Box sizes known only later. With BYTEBUF_RESERVE_BE32: reserves 4 bytes at
// pos (filled with 0xFF) and returns the offset of the reserved word, -1 when
// pos + 4 > cap. With any other value: writes it big-endian at `offset`
// without moving pos and returns 4, -1 when offset + 4 > cap.
int bytebuf_put_be32_at(uint32_t value, uint32_t offset, ByteBuf *buf);

// Appends formatted text at pos and moves pos past it (no terminator is
// counted). Text that does not fit is refused whole: -1, nothing written.
int bytebuf_printf(ByteBuf *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

void bytebuf_reset(ByteBuf *buf);     // pos = 0
void bytebuf_mark(ByteBuf *buf);      // len = pos, pos = 0
void bytebuf_restore(ByteBuf *buf);   // pos = len
// -1 when pos > cap (the position never passes the capacity).
int bytebuf_set_pos(uint32_t pos, ByteBuf *buf);
uint32_t bytebuf_get_pos(const ByteBuf *buf);
uint8_t *bytebuf_cur_ptr(const ByteBuf *buf);
uint32_t bytebuf_free_space(const ByteBuf *buf);   // cap - pos
uint32_t bytebuf_remaining(const ByteBuf *buf);    // len - pos, 0 when pos >= len
void bytebuf_skip(uint32_t n, ByteBuf *buf);       // pos += n, at most to len
void bytebuf_advance(uint32_t n, ByteBuf *buf);    // pos += n, at most to cap
// Moves the unread bytes (pos to len) to the front: len -= pos, pos = 0.
void bytebuf_compact(ByteBuf *buf);

// Byte reader over base, pos and len. Each returns -1 without moving when
// fewer bytes remain than it needs.
int bytereader_get_bytes(void *dst, uint32_t n, ByteBuf *r);   // 0
int bytereader_get_be16(uint16_t *out, ByteBuf *r);            // 0
int bytereader_get_be32(uint32_t *out, ByteBuf *r);            // 0
// A big-endian u32 n, then n bytes into `dst` (room for `dst_size`): returns
// n, or -1 (nothing consumed) when n > dst_size or the bytes are not there.
int64_t bytereader_get_sized(void *dst, uint32_t dst_size, ByteBuf *r);

// Token reader, between pos and len. "Skipping delimiters" advances pos over
// bytes that are one of the delimiter characters.
int tokbuf_set_delims(const char *chars, uint32_t n, ByteBuf *buf);   // keeps the first 8
// Copies bytes up to the `stop` byte, the end of the data or size - 1 bytes,
// NUL-terminates, and skips the copied bytes plus one (the stop byte), at most
// to len. -1 when nothing remained or nothing was copied.
int tokbuf_read_until(char *dst, uint32_t size, char stop, ByteBuf *buf);
// Up to 15 decimal digits, no sign. -1 when there is none. A value that does
// not fit is clamped to INT32_MAX or UINT32_MAX; the digits are skipped.
int tokbuf_read_int(int32_t *out, ByteBuf *buf);
int tokbuf_read_uint(uint32_t *out, ByteBuf *buf);
// Up to 31 characters of digits and '.'; -1 when they do not convert.
int tokbuf_read_float(float *out, ByteBuf *buf);
int tokbuf_read_int_after(int32_t *out, const char *text, ByteBuf *buf);
// 0 and skips `text` when the remaining bytes (more of them than `text` is
// long) start with it, ignoring case; -1 otherwise.
int tokbuf_expect_nocase(const char *text, ByteBuf *buf);
// Skip past the first occurrence of `text` in the remaining data, taken as a
// C string (a NUL before len ends it); -1 when absent or nothing remains.
int tokbuf_skip_past_str(const char *text, ByteBuf *buf);
int tokbuf_skip_past_bytes(const void *pattern, uint32_t n, ByteBuf *buf);
// Offset of the first occurrence from pos, -1 when absent; pos stays.
int64_t tokbuf_find_str(const char *text, const ByteBuf *buf);
int64_t tokbuf_find_bytes(const void *pattern, uint32_t n, const ByteBuf *buf);

// Monotonic clock in milliseconds.
int64_t util_get_monotonic_ms(void);

#ifdef __cplusplus
}
#endif
