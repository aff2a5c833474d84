// Bytes from peers and files through the byte buffer and the ring buffer:
// an RTSP or HTTP request read with the token reader, the same bytes read as
// length-prefixed records and boxes with the byte reader, and as a transport
// stream pushed through a small ring and linearised across its wrap.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "media/media/bytebuf.h"
#include "media/media/ringbuf.h"

namespace {

void request(uint8_t *data, uint32_t n)
{
    ByteBuf b;
    if (bytebuf_init(data, 0, n, n, &b) < 0)
        return;
    tokbuf_set_delims(" \r\n", 3, &b);
    char method[16], url[256], version[16], value[128];
    tokbuf_read_until(method, sizeof(method), ' ', &b);
    tokbuf_read_until(url, sizeof(url), ' ', &b);
    tokbuf_read_until(version, sizeof(version), '\r', &b);
    for (int lines = 0; lines < 64 && bytebuf_remaining(&b); lines++) {
        int32_t i;
        uint32_t u;
        float f;
        if (tokbuf_expect_nocase("CSeq:", &b) == 0) {
            tokbuf_read_int(&i, &b);
        } else if (tokbuf_expect_nocase("Content-Length:", &b) == 0) {
            tokbuf_read_uint(&u, &b);
        } else if (tokbuf_expect_nocase("Range: npt=", &b) == 0) {
            tokbuf_read_float(&f, &b);
        } else if (tokbuf_expect_nocase("Transport:", &b) == 0) {
            ByteBuf t = b;
            tokbuf_read_int_after(&i, "client_port=", &t);
            tokbuf_read_until(value, sizeof(value), '\r', &b);
        } else if (tokbuf_read_until(value, sizeof(value), '\n', &b) < 0) {
            break;
        }
    }
    ByteBuf s;
    bytebuf_init(data, 0, n, n, &s);
    tokbuf_find_str("\r\n\r\n", &s);
    tokbuf_find_bytes("\r\n\r\n", 4, &s);
    tokbuf_skip_past_bytes("--device-stream-boundary--", 26, &s);
    tokbuf_skip_past_str("Content-Length:", &s);
}

void records(uint8_t *data, uint32_t n)
{
    ByteBuf r;
    if (bytebuf_init(data, 0, n, n, &r) < 0)
        return;
    uint8_t tmp[64];
    for (int i = 0; i < 256 && bytebuf_remaining(&r); i++) {
        uint32_t size;
        uint16_t v16;
        if (bytereader_get_be32(&size, &r) < 0)
            break;
        if (size & 1) {
            if (bytereader_get_be16(&v16, &r) < 0)
                break;
        }
        if (size & 2) {
            if (bytereader_get_sized(tmp, sizeof(tmp), &r) < 0)
                break;
        } else if (bytereader_get_bytes(tmp, size % sizeof(tmp), &r) < 0) {
            break;
        }
    }
    bytebuf_compact(&r);
}

void ring(const uint8_t *data, uint32_t n)
{
    RingBuf r;
    if (ringbuf_init(nullptr, 0, 0, 401, &r) < 0)
        return;
    uint32_t pos = 0;
    uint8_t out[188];
    for (int rounds = 0; rounds < 4096 && pos < n; rounds++) {
        int room = ringbuf_free_space(&r);
        uint32_t k = (uint32_t)room < n - pos ? (uint32_t)room : n - pos;
        if (k > 97)
            k = 97;   // odd pieces, so the wrap falls everywhere
        if (k) {
            memcpy(ringbuf_write_ptr(&r), data + pos, k);
            ringbuf_produce(k, &r);
            pos += k;
        }
        uint32_t word;
        uint8_t sync;
        if (ringbuf_peek_u8_at(&sync, 0, &r) == 0 && sync != 0x47) {
            ringbuf_consume(1, &r);
            continue;
        }
        ringbuf_peek_be32(&word, &r);
        if (ringbuf_linearize(376, &r) == 0 && r.linear[188] == 0x47)
            ringbuf_consume(376, &r);
        else if (ringbuf_read(out, 188, &r) < 0 && k == 0)
            break;
    }
    ringbuf_deinit(1, &r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 16))
        return 0;
    // A private copy of exactly the input's size: the readers get no
    // terminator behind the data.
    uint8_t *copy = new uint8_t[size ? size : 1];
    if (size)
        memcpy(copy, data, size);
    request(copy, (uint32_t)size);
    records(copy, (uint32_t)size);
    ring(copy, (uint32_t)size);
    delete[] copy;
    return 0;
}
