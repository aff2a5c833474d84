// The bounded reader of HTTP answer heads that the cloud clients share: the
// end-of-head scanner (CR LF CR LF, across reads), the status line, the
// length or chunked framing and the first chunk's size line. Each client
// keeps its own reads, buffer limits and log texts; nothing here reads past
// the bytes it is given.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Scanner state: 0 to 4, 4 = the empty line was seen.
typedef struct http_head_scan {
    int32_t state;
    uint32_t pos;       // bytes of the buffer scanned so far
    uint32_t head_len;  // bytes of the head with its empty line, once complete
} http_head_scan;

// Scans buf[scan->pos .. len); 1 once the head is complete (head_len set),
// else 0.
int http_head_scan_feed(http_head_scan *scan, const uint8_t *buf, uint32_t len);

typedef struct http_head_info {
    int32_t status;             // the status code
    int32_t chunked;            // "Transfer-Encoding: chunked"
    int32_t other_encoding;     // another transfer encoding
    int32_t content_length;     // 0 when absent; only without a transfer encoding
    int32_t has_length;         // a Content-Length header was read
} http_head_info;

// The status line ("HTTP/1.1 200", also "HTTP /1.1 200") and the framing
// headers of head[0 .. len). 0; -1 when the status line cannot be read; -2
// for a Content-Length that is not a number from 0 to 2^31 - 1.
int http_head_parse(const char *head, uint32_t len, http_head_info *out);

// The first chunk of a chunked body[0 .. len): its size in hexadecimal, then
// CR LF. 1 with *size and *data_off set when the size line is complete and
// all *size data bytes are there; 0 while more bytes are needed; -1 for a
// size line that is not hexadecimal or a size over 2^31 - 1.
int http_chunk_first(const char *body, uint32_t len, uint32_t *size, uint32_t *data_off);

#ifdef __cplusplus
}
#endif
