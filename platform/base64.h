// Standard Base64 (RFC 4648 alphabet, "=" padding), the one coder every
// subsystem uses; it sits on mbedTLS's. Callers with a contract of their
// own (a truncating encoder, a decoder that keeps what came before a bad
// group) wrap these rather than coding the alphabet again.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// Length of the text for `n` bytes, without a terminator.
constexpr size_t base64_encoded_len(size_t n) { return 4 * ((n + 2) / 3); }

// Writes the text of `n` bytes and a terminator into `out` (`cap` bytes).
// The text length, or -1 when it does not fit (cap < length + 1) or the
// arguments are bad; nothing is written then.
int base64_encode(const void *in, size_t n, char *out, size_t cap);
std::string base64_encode(const void *in, size_t n);

// What a decoder accepts. 0 is mbedTLS's own rule: line breaks (LF or
// CRLF, spaces before them) are skipped and an incomplete last group gives
// no bytes.
enum : unsigned {
    // One run of whole groups of four, no white space, padding only closing
    // the last group.
    BASE64_STRICT = 1u << 0,
    // With BASE64_STRICT: the last group may come without its padding
    // ("Zm8" as "Zm8="); a lone last character is checked and gives no byte.
    BASE64_UNPADDED = 1u << 1,
};

enum { BASE64_ERR_INVALID = -1, BASE64_ERR_ROOM = -2 };

// Decodes into `out` (`cap` bytes; `out` may be NULL to ask for the size).
// 0 with `*olen` the bytes written; BASE64_ERR_INVALID for text the flags
// refuse; BASE64_ERR_ROOM with `*olen` the room needed (an upper bound).
int base64_decode(const char *in, size_t n, uint8_t *out, size_t cap, size_t *olen, unsigned flags = 0);
// The same into a vector (emptied first); false for refused text.
bool base64_decode(const char *in, size_t n, std::vector<uint8_t> *out, unsigned flags = 0);
