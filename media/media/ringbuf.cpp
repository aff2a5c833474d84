/*
 * Keeps a byte queue in one block of memory, with a read and a write offset that wrap at its size.
 * Equal offsets mean empty, so one byte stays unused and at most size - 1 bytes are held. A writer
 * asks for the free space, fills memory at the write pointer, then calls produce to make the bytes
 * count; a reader peeks or reads, and consume moves past them. Nothing here locks, so threads
 * sharing a ring need their own exclusion.
 */
#include "media/media/ringbuf.h"

#include <stdlib.h>
#include <string.h>

#include "platform/bytes.h"

namespace {

// With size 8, read 6 and write 2 this gives 2 + 8 - 6 = 4. The sum cannot overflow, as init caps
// size at INT32_MAX.
uint32_t used(const RingBuf *ring)
{
    return ring->write_off >= ring->read_off ? ring->write_off - ring->read_off
                                             : ring->write_off + ring->size - ring->read_off;
}

bool usable(const RingBuf *ring)
{
    return ring && ring->base && ring->size >= 2;
}

// Copies n held bytes starting `offset` bytes after the read offset; the
// caller has checked that offset + n <= used.
void copy_out(uint8_t *dst, uint32_t n, uint32_t offset, const RingBuf *ring)
{
    // With size 8, read 6, offset 1 and n 3, copying starts at 7: one byte from there, then two
    // from the base.
    uint32_t at = (uint32_t)(((uint64_t)ring->read_off + offset) % ring->size);
    uint32_t first = ring->size - at;
    if (first > n)
        first = n;
    memcpy(dst, ring->base + at, first);
    if (n > first)
        memcpy(dst + first, ring->base, n - first);
}

// The 64-bit parameters keep a huge offset plus n from wrapping to a small sum that would pass.
bool holds(const RingBuf *ring, uint64_t offset, uint64_t n)
{
    return offset + n <= used(ring);
}

}  // namespace

extern "C" {

int ringbuf_init(uint8_t *memory, uint32_t read_off, uint32_t write_off, uint32_t size, RingBuf *ring)
{
    if (!ring)
        return -1;
    // Clearing before the checks leaves a failed init with no base and size 0, which the other
    // calls reject.
    memset(ring, 0, sizeof(*ring));
    if (size < 2 || size > INT32_MAX)
        return -1;
    if (memory) {
        if (read_off >= size || write_off >= size)
            return -1;
        ring->base = memory;
        ring->read_off = read_off;
        ring->write_off = write_off;
    } else {
        ring->base = (uint8_t *)malloc(size);
        if (!ring->base)
            return -1;
    }
    ring->size = size;
    return 0;
}

void ringbuf_deinit(int free_mem, RingBuf *ring)
{
    if (!ring)
        return;
    // Pass nonzero only when the base came from malloc; with 0 the memory stays attached and the
    // ring is empty but still usable.
    if (free_mem) {
        free(ring->base);
        ring->base = nullptr;
        ring->size = 0;
    }
    ring->read_off = ring->write_off = 0;
    ring->produced = ring->consumed = 0;
    ring->linear = nullptr;
}

int ringbuf_used(const RingBuf *ring)
{
    return usable(ring) ? (int)used(ring) : -1;
}

int ringbuf_free_space(const RingBuf *ring)
{
    if (!usable(ring))
        return -1;
    if (ring->write_off < ring->read_off)
        return (int)(ring->read_off - ring->write_off - 1);
    // Counts only the run up to the end of memory. With size 8 and write 5, read 3 gives 3, while
    // read 0 gives 2, because filling the last byte would wrap write onto read and look empty.
    return (int)(ring->size - ring->write_off - (ring->read_off == 0 ? 1 : 0));
}

int ringbuf_used_contiguous(const RingBuf *ring)
{
    if (!usable(ring))
        return -1;
    if (ring->read_off > ring->write_off)
        return (int)(ring->size - ring->read_off);
    return (int)(ring->write_off - ring->read_off);
}

uint8_t *ringbuf_write_ptr(const RingBuf *ring)
{
    return usable(ring) ? ring->base + ring->write_off : nullptr;
}

const uint8_t *ringbuf_read_ptr(const RingBuf *ring)
{
    if (!usable(ring) || ring->read_off == ring->write_off)
        return nullptr;
    return ring->base + ring->read_off;
}

int ringbuf_produce(uint32_t n, RingBuf *ring)
{
    if (!usable(ring) || n > (uint32_t)ringbuf_free_space(ring))
        return -1;
    ring->write_off = (ring->write_off + n) % ring->size;
    ring->produced += n;
    return 0;
}

int ringbuf_consume(uint32_t n, RingBuf *ring)
{
    if (!usable(ring) || n > used(ring))
        return -1;
    ring->read_off = (uint32_t)(((uint64_t)ring->read_off + n) % ring->size);
    ring->consumed += n;
    return 0;
}

int ringbuf_peek_at(void *dst, uint32_t n, uint32_t offset, const RingBuf *ring)
{
    if (!usable(ring) || (n && !dst) || !holds(ring, offset, n))
        return -1;
    if (n)
        copy_out((uint8_t *)dst, n, offset, ring);
    return 0;
}

int ringbuf_read(void *dst, uint32_t n, RingBuf *ring)
{
    if (ringbuf_peek_at(dst, n, 0, ring) < 0)
        return -1;
    return ringbuf_consume(n, ring);
}

int ringbuf_peek_be32(uint32_t *out, const RingBuf *ring)
{
    uint8_t b[4];
    if (!out || ringbuf_peek_at(b, 4, 0, ring) < 0)
        return -1;
    *out = get_be32(b);
    return 0;
}

int ringbuf_peek_u8_at(uint8_t *out, uint32_t offset, const RingBuf *ring)
{
    if (!out || !usable(ring) || !holds(ring, offset, 1))
        return -1;
    *out = ring->base[((uint64_t)ring->read_off + offset) % ring->size];
    return 0;
}

int ringbuf_linearize(uint32_t n, RingBuf *ring)
{
    if (!usable(ring) || n > RINGBUF_SCRATCH_SIZE || !holds(ring, 0, n))
        return -1;
    // The bytes stay queued, and the next call overwrites this copy.
    copy_out(ring->scratch, n, 0, ring);
    ring->linear = ring->scratch;
    return 0;
}

int64_t ringbuf_total_consumed(const RingBuf *ring)
{
    return ring ? (int64_t)ring->consumed : -1;
}

}  // extern "C"
