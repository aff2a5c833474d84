// Queue of up to 19 frames with a 32-byte record each, shared by the RTP
// packetiser, the transport-stream packer and reader, the MP4 writer and
// reader and the NAL and ADTS splitting (nal_parse.h).
//
// Twenty slots, head = oldest, tail = the next free slot: empty when equal,
// full when (tail + 1) % 20 == head, so at most 19 entries.
//
// Two modes:
// - record-only (framebuf_init with size 0): an entry refers to the caller's
//   bytes, which the caller keeps alive; a new entry on a full queue evicts
//   the oldest.
// - copy: the queue copies the bytes into its own circular data buffer; a
//   new entry on a full queue, or bytes that do not fit, are refused.
//
// Times are media clock ticks (90000 Hz unless set otherwise). The raw times
// of 32-bit RTP and 33-bit transport streams wrap; framebuf_get_head_info
// hands them out unwrapped, so they keep increasing.
//
// A FrameQueue does not lock: each instance belongs to one thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FRAMEBUF_SLOTS 20
#define FRAMEBUF_DEFAULT_CLOCK 90000

typedef struct FrameRecord {
    uint32_t size;
    uint32_t flags;   // kind in bits 29-31; single flags in bits 28, 26, 25, 24
    int64_t time1;    // clock ticks; -1 when not known
    int64_t time2;
    int64_t value;    // the writer's own
} FrameRecord;

typedef struct FrameQueue {
    uint32_t record_only;
    // record-only mode
    const uint8_t *ptrs[FRAMEBUF_SLOTS];
    uint32_t sizes[FRAMEBUF_SLOTS];
    uint32_t read_off;   // into the oldest entry
    // copy mode
    uint8_t *buf;
    uint32_t start[FRAMEBUF_SLOTS];
    uint32_t end[FRAMEBUF_SLOTS];
    uint32_t buf_size;

    FrameRecord rec[FRAMEBUF_SLOTS];
    uint32_t clock;
    // Unwrap state: the last raw time, its unwrapped value, and the pair
    // before it (used for a time that jumps instead of wrapping).
    int64_t last_raw;
    int64_t offset;
    int64_t prev_last_raw;
    int64_t prev_offset;
    uint32_t head;
    uint32_t tail;
    uint32_t option;   // stored for the queue's owner
} FrameQueue;

// size 0: record-only mode. Otherwise copy mode over `memory`, or over a new
// allocation of `size` bytes when memory is null. 0, or -1 when the
// allocation fails.
int framebuf_init(uint8_t *memory, uint32_t size, FrameQueue *q);
// In copy mode with `free_mem` the buffer is freed (pointer and size 0).
void framebuf_deinit(int free_mem, FrameQueue *q);
// Forgets the data buffer without freeing it and empties the queue.
void framebuf_reset(FrameQueue *q);
int framebuf_set_clock(uint32_t rate, FrameQueue *q);
int framebuf_set_option(uint32_t value, FrameQueue *q);

uint32_t framebuf_count(const FrameQueue *q);
int framebuf_is_full(const FrameQueue *q);
uint32_t framebuf_last_index(const FrameQueue *q);   // slot of the newest entry
FrameRecord *framebuf_head_entry(FrameQueue *q);     // null when empty
FrameRecord *framebuf_last_entry(FrameQueue *q);
const uint8_t *framebuf_head_data(const FrameQueue *q);   // null when empty
uint32_t framebuf_head_size(const FrameQueue *q);
const uint8_t *framebuf_last_data(const FrameQueue *q);
uint32_t framebuf_last_size(const FrameQueue *q);
// Data and size of a live entry by slot (0 to 19); null and 0 otherwise.
const uint8_t *framebuf_entry_data(const FrameQueue *q, uint32_t slot);
uint32_t framebuf_entry_size(const FrameQueue *q, uint32_t slot);

// Drops n bytes (at most its size) from the front of the newest entry; -1
// when empty.
int framebuf_advance_last_start(uint32_t n, FrameQueue *q);
// Bytes a framebuf_reserve can take, for a new entry or for growing the
// newest (copy mode; record-only mode has no limit and gives UINT32_MAX).
uint32_t framebuf_free_space(int new_entry, const FrameQueue *q);
// Adds n bytes (copied from `data` unless it is null) as a new entry or to
// the newest entry. 0 or -1. Record-only mode cannot grow an entry (-1).
int framebuf_reserve(const void *data, uint32_t n, int new_entry, FrameQueue *q);
// A new entry with its record: size n, kind 1, other flags 0, both times -1.
int framebuf_push(const void *data, uint32_t n, FrameQueue *q);
// Copies `rec` into the newest entry; the first record ever given also
// starts the unwrap state at its time1. -1 when empty.
int framebuf_set_last_info(const FrameRecord *rec, FrameQueue *q);
// Copies the oldest record out with both times unwrapped; -1 when empty.
int framebuf_get_head_info(FrameRecord *out, FrameQueue *q);
// Closes the newest entry after min(n, its size) bytes; the rest becomes a
// new newest entry (no record of its own yet). -1 when the queue is full.
int framebuf_commit(uint32_t n, FrameQueue *q);
int framebuf_pop(FrameQueue *q);   // -1 when empty
// Drops n bytes from the front of the oldest entry, popping it once it is
// used up; -1 when empty.
int framebuf_consume(uint32_t n, FrameQueue *q);

// Record flags.
void frameinfo_set_kind(uint32_t kind, FrameRecord *rec);
uint32_t frameinfo_get_kind(const FrameRecord *rec);
void frameinfo_set_flag28(uint32_t value, FrameRecord *rec);
void frameinfo_set_flag25(uint32_t value, FrameRecord *rec);
void frameinfo_set_flag24(uint32_t value, FrameRecord *rec);
uint32_t frameinfo_get_flag26(const FrameRecord *rec);
int framebuf_set_last_flag28(uint32_t value, FrameQueue *q);
void frameinfo_set_ts64(uint32_t low, uint32_t high, FrameRecord *rec);
void frameinfo_set_ts32(uint32_t value, FrameRecord *rec);   // sign-extended

#ifdef __cplusplus
}
#endif
