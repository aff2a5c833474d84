// Circular byte buffer of the transport-stream and MP4 readers, with a
// scratch area that makes up to two 188-byte transport packets contiguous
// when they straddle the wrap.
//
// One byte is always kept free, so read == write means empty. A RingBuf does
// not lock: each instance belongs to one thread.
//
// Every read is checked against the bytes actually held: the data comes from
// peers and from the SD card, and asking for more than is there is an error
// (-1), never a read of stale or foreign bytes. A null ring gives -1 wherever
// a number is returned.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RINGBUF_SCRATCH_SIZE 376

typedef struct RingBuf {
    uint8_t *base;
    uint8_t scratch[RINGBUF_SCRATCH_SIZE];
    const uint8_t *linear;   // the last linearised data (the scratch area)
    uint32_t size;
    uint32_t read_off;
    uint32_t write_off;
    uint32_t produced;       // running totals
    uint32_t consumed;
} RingBuf;

// With `memory`: base = memory and the offsets given (each below size).
// Without: a new allocation of `size` bytes, offsets 0. Sizes of 2 up to
// INT32_MAX. 0 or -1.
int ringbuf_init(uint8_t *memory, uint32_t read_off, uint32_t write_off, uint32_t size, RingBuf *ring);
// Frees the memory when asked (base and size become 0); offsets, counters 0.
void ringbuf_deinit(int free_mem, RingBuf *ring);

int ringbuf_used(const RingBuf *ring);
// Bytes that can be written at the write pointer without wrapping.
int ringbuf_free_space(const RingBuf *ring);
// Bytes that can be read at the read pointer without wrapping.
int ringbuf_used_contiguous(const RingBuf *ring);
uint8_t *ringbuf_write_ptr(const RingBuf *ring);
const uint8_t *ringbuf_read_ptr(const RingBuf *ring);   // null when empty

// Commits n bytes written at the write pointer; -1 when n exceeds
// ringbuf_free_space (that would overrun unread data).
int ringbuf_produce(uint32_t n, RingBuf *ring);
// -1 when n exceeds the used bytes.
int ringbuf_consume(uint32_t n, RingBuf *ring);

// Copies across the wrap; -1 when the bytes asked for are not all held.
int ringbuf_peek_at(void *dst, uint32_t n, uint32_t offset, const RingBuf *ring);
int ringbuf_read(void *dst, uint32_t n, RingBuf *ring);
int ringbuf_peek_be32(uint32_t *out, const RingBuf *ring);
int ringbuf_peek_u8_at(uint8_t *out, uint32_t offset, const RingBuf *ring);
// Copies the next n readable bytes (at most RINGBUF_SCRATCH_SIZE) into the
// scratch area and makes `linear` point at it; nothing is consumed.
int ringbuf_linearize(uint32_t n, RingBuf *ring);
int64_t ringbuf_total_consumed(const RingBuf *ring);

#ifdef __cplusplus
}
#endif
