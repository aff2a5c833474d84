// Type-length-value records in caller buffers, as the discovery replies
// and the factory tools carry them. All fields big-endian:
//
//   u16 type | u16 length n | n value bytes | 4 - (n % 4) zero bytes
//
// The padding is 1 to 4 bytes (a value whose length is a multiple of 4 is
// followed by four zero bytes), so a record takes 4 + n + 4 - (n % 4) bytes
// and the next one starts right after it. The helpers keep no state and
// never allocate.
//
// Writers trust the caller to have sized the buffer (tlv_size() tells how
// much a record takes). Readers parse input from the network: each takes
// the number of bytes left in the input from the record on, and the getters
// that copy take the capacity of their output; a record whose header or
// value does not fit either is refused.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Total size of a record with an n-byte value.
constexpr size_t tlv_size(size_t n) { return 4 + n + 4 - (n % 4); }

// Writers: the record's total size, -1 for a null buffer or value.
int tlv_put(uint8_t *buf, uint16_t type, uint16_t len, const void *value);
int tlv_put_u32(uint8_t *buf, uint16_t type, uint32_t value);
// The text's characters without terminator; -1 also for a text longer than
// 65535 characters.
int tlv_put_string(uint8_t *buf, uint16_t type, const char *text);
// Writes the padding after a value of `len` bytes that starts at buf + 4;
// the record's total size.
int tlv_pad(uint8_t *buf, uint16_t len);

// Readers. `avail` is the number of input bytes from `rec` to the end.
// The type; -1 for null or a header that does not fit.
int tlv_get_type(const uint8_t *rec, size_t avail);
// The value length; -1 for null or a header or value that does not fit.
int tlv_get_len(const uint8_t *rec, size_t avail);
// Copies the value to `out` (capacity `cap`). 0; -1 for null, a record that
// does not fit `avail` or a value longer than `cap`.
int tlv_get_value(const uint8_t *rec, size_t avail, void *out, size_t cap);
int tlv_get_bytes(const uint8_t *rec, size_t avail, void *out, size_t cap);
// A value of exactly 4 bytes, big-endian. 0; -1 for null, a record that does
// not fit or another length.
int tlv_get_u32(const uint8_t *rec, size_t avail, uint32_t *out);
// How far the next record starts: the record's total size, or all of
// `avail` when the input ends inside the padding of its last record. -1 for
// null or a header or value that does not fit.
int tlv_next(const uint8_t *rec, size_t avail);
