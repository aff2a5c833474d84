/*
 * Keeps media frames in a ring of slots, where an entry is either a pointer to the caller's bytes
 * or a range in one data buffer. Writers add at the tail with framebuf_push or framebuf_reserve,
 * may cut the newest entry with framebuf_commit, and attach a record; readers look at the head,
 * then drop it with framebuf_pop or use it up with framebuf_consume. framebuf_init has to run
 * first and fixes the mode. Raw times stay in the records and are unwrapped as the head is read,
 * with state that the whole queue shares.
 */
#include "media/media/frame_queue.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace {

constexpr uint32_t N = FRAMEBUF_SLOTS;
// Raw media times wrap at multiples of this (32-bit RTP, 33-bit MPEG-TS).
constexpr int64_t WRAP_UNIT = int64_t(1) << 27;

// Adding N first keeps the unsigned difference from going below zero once the tail has wrapped:
// head 18 and tail 2 give (2 + 20 - 18) % 20 = 4.
uint32_t count(const FrameQueue *q) { return (q->tail + N - q->head) % N; }
bool empty(const FrameQueue *q) { return q->head == q->tail; }
bool full(const FrameQueue *q) { return (q->tail + 1) % N == q->head; }
uint32_t last(const FrameQueue *q) { return (q->tail + N - 1) % N; }

bool live(const FrameQueue *q, uint32_t slot)
{
    // Compares the distance from the head with the count, so wrapping needs no special case: with
    // head 18 and tail 2, slot 1 is at distance 3 and live, slot 2 at distance 4 is not.
    return slot < N && (slot + N - q->head) % N < count(q);
}

// Bytes of a slot's entry that are still unread.
uint32_t entry_size(const FrameQueue *q, uint32_t slot)
{
    if (q->record_only) {
        uint32_t skip = slot == q->head ? q->read_off : 0;
        return q->sizes[slot] > skip ? q->sizes[slot] - skip : 0;
    }
    return q->end[slot] - q->start[slot];
}

const uint8_t *entry_data(const FrameQueue *q, uint32_t slot)
{
    if (q->record_only)
        return q->ptrs[slot] ? q->ptrs[slot] + (slot == q->head ? q->read_off : 0) : nullptr;
    return q->buf ? q->buf + q->start[slot] : nullptr;
}

void clear_record(FrameRecord *r)
{
    *r = FrameRecord{.size = 0, .flags = 0, .time1 = -1, .time2 = -1, .value = 0};
}

void empty_unwrap(FrameQueue *q)
{
    q->last_raw = q->offset = q->prev_last_raw = q->prev_offset = -1;
}

int64_t add_wrapping(int64_t a, int64_t b) { return (int64_t)((uint64_t)a + (uint64_t)b); }

// Maps the raw time t1 (and t2 with the same shift) onto the continuous time
// line. `offset` is the unwrapped value of `last_raw`; the previous pair is
// kept so that one stray time far from the last does not move the mapping.
void unwrap(FrameQueue *q, int64_t *t1, int64_t *t2)
{
    int64_t t = *t1;
    if (t < 0)
        return;   // no time known
    // 16 seconds of ticks, 1440000 at 90000 Hz, is the largest step taken as normal. 128 bits keep
    // the sums below from overflowing.
    const __int128 w = (__int128)16 * q->clock;
    int64_t &l = q->last_raw, &o = q->offset, &pl = q->prev_last_raw, &po = q->prev_offset;

    if (t < l && t < w) {
        // Rounds l + w down to a wrap multiple. With l = 2^32 - 1000 and t = 2000 that gives m =
        // 2^32, so o grows by 1000 + 2000 = 3000.
        __int128 m = (((__int128)l + w) / WRAP_UNIT) * WRAP_UNIT;
        if (m != 0 && l < m) {
            // The counter wrapped at m.
            po = o;
            pl = l;
            o = (int64_t)((__int128)o + m + t - l);
            l = t;
        }
    }
    __int128 d = (__int128)t - l;
    int64_t shift;
    // Small steps in either direction move the state; a larger jump borrows the older pair's shift
    // and leaves the state alone. With all four fields at -1 the shift comes out as 0, so the time
    // passes unchanged.
    if (d >= -w && d <= w) {
        if (t != l) {
            po = o;
            pl = l;
            o = add_wrapping(o, (int64_t)d);
            l = t;
        }
        shift = (int64_t)((__int128)o - l);
    } else {
        shift = (int64_t)((__int128)po - pl);
    }
    *t1 = add_wrapping(*t1, shift);
    if (*t2 >= 0)
        *t2 = add_wrapping(*t2, shift);
}

void set_bit(FrameRecord *rec, unsigned bit, uint32_t value)
{
    rec->flags = (rec->flags & ~(1u << bit)) | ((value & 1u) << bit);
}

}  // namespace

extern "C" {

int framebuf_init(uint8_t *memory, uint32_t size, FrameQueue *q)
{
    if (!q)
        return -1;
    // Forgets any buffer pointer held before, so a queue that owns memory must go through
    // framebuf_deinit before it is initialised again.
    memset(q, 0, sizeof(*q));
    for (auto &r : q->rec)
        clear_record(&r);
    if (size == 0) {
        q->record_only = 1;
    } else {
        q->buf = memory ? memory : (uint8_t *)malloc(size);
        if (!q->buf)
            return -1;
        q->buf_size = size;
    }
    q->clock = FRAMEBUF_DEFAULT_CLOCK;
    empty_unwrap(q);
    return 0;
}

void framebuf_deinit(int free_mem, FrameQueue *q)
{
    if (!q)
        return;
    if (!q->record_only && free_mem) {
        free(q->buf);
        q->buf = nullptr;
        q->buf_size = 0;
    }
    q->head = q->tail = 0;
    q->read_off = 0;
    empty_unwrap(q);
}

void framebuf_reset(FrameQueue *q)
{
    if (!q)
        return;
    // The unwrap state survives here, unlike in framebuf_deinit. In copy mode framebuf_reserve
    // then refuses data, as there is no buffer.
    q->buf = nullptr;
    q->buf_size = 0;
    q->head = q->tail = 0;
    q->start[0] = q->end[0] = 0;
    q->read_off = 0;
}

int framebuf_set_clock(uint32_t rate, FrameQueue *q)
{
    if (!q)
        return -1;
    q->clock = rate;
    return 0;
}

int framebuf_set_option(uint32_t value, FrameQueue *q)
{
    if (!q)
        return -1;
    q->option = value;
    return 0;
}

uint32_t framebuf_count(const FrameQueue *q) { return q ? count(q) : 0; }
int framebuf_is_full(const FrameQueue *q) { return q && full(q) ? 1 : 0; }
uint32_t framebuf_last_index(const FrameQueue *q) { return q ? last(q) : 0; }

FrameRecord *framebuf_head_entry(FrameQueue *q) { return q && !empty(q) ? &q->rec[q->head] : nullptr; }
FrameRecord *framebuf_last_entry(FrameQueue *q) { return q && !empty(q) ? &q->rec[last(q)] : nullptr; }

const uint8_t *framebuf_head_data(const FrameQueue *q) { return q && !empty(q) ? entry_data(q, q->head) : nullptr; }
uint32_t framebuf_head_size(const FrameQueue *q) { return q && !empty(q) ? entry_size(q, q->head) : 0; }
// In copy mode the pointer goes stale when the newest entry is grown, because framebuf_reserve may
// move its bytes to the front of the buffer.
const uint8_t *framebuf_last_data(const FrameQueue *q) { return q && !empty(q) ? entry_data(q, last(q)) : nullptr; }
uint32_t framebuf_last_size(const FrameQueue *q) { return q && !empty(q) ? entry_size(q, last(q)) : 0; }

const uint8_t *framebuf_entry_data(const FrameQueue *q, uint32_t slot)
{
    return q && live(q, slot) ? entry_data(q, slot) : nullptr;
}

uint32_t framebuf_entry_size(const FrameQueue *q, uint32_t slot)
{
    return q && live(q, slot) ? entry_size(q, slot) : 0;
}

int framebuf_advance_last_start(uint32_t n, FrameQueue *q)
{
    if (!q || empty(q))
        return -1;
    uint32_t s = last(q);
    uint32_t k = std::min(n, entry_size(q, s));
    if (q->record_only) {
        q->ptrs[s] += k;
        q->sizes[s] -= k;
    } else {
        q->start[s] += k;
    }
    return 0;
}

uint32_t framebuf_free_space(int new_entry, const FrameQueue *q)
{
    if (!q)
        return 0;
    if (q->record_only)
        return UINT32_MAX;
    if (q->buf_size == 0)
        return 0;
    // One byte stays unused so that a wrapped end does not reach the oldest start, where it would
    // look like unwrapped data.
    if (empty(q))
        return q->buf_size - 1;
    int64_t s = q->start[q->head];
    int64_t e = q->end[last(q)];
    if (e < s)
        return (uint32_t)(s - e - 1);
    // With 100 bytes, the oldest start at 30 and the newest entry at 70 to 90, a new entry has
    // max(10, 30) - 1 = 29 bytes, growth max(10, 30 - 20) - 1 = 9.
    int64_t at_end = (int64_t)q->buf_size - e;
    // A growing newest entry may have to move to the front, taking its bytes.
    int64_t at_front = new_entry ? s : s - (int64_t)entry_size(q, last(q));
    int64_t room = std::max(at_end, at_front) - 1;
    return room > 0 ? (uint32_t)room : 0;
}

int framebuf_reserve(const void *data, uint32_t n, int new_entry, FrameQueue *q)
{
    if (!q)
        return -1;
    if (q->record_only) {
        // An entry refers to one span of the caller's bytes: it cannot grow.
        if (!new_entry || (n && !data))
            return -1;
        // Popping also resets read_off, which belonged to the evicted entry. The slot's record is
        // not touched here; framebuf_push clears it.
        if (full(q))
            framebuf_pop(q);
        q->ptrs[q->tail] = (const uint8_t *)data;
        q->sizes[q->tail] = n;
        q->tail = (q->tail + 1) % N;
        return 0;
    }
    if (!q->buf || (new_entry && full(q)) || (!new_entry && empty(q)))
        return -1;
    if (framebuf_free_space(new_entry, q) < n)
        return -1;

    uint32_t at;
    if (empty(q)) {
        at = 0;
    } else {
        uint32_t s = q->start[q->head];
        uint32_t e = q->end[last(q)];
        // An entry is never split across the end of the buffer, so bytes that do not fit behind e
        // start at offset 0, where framebuf_free_space has already found room.
        if (e < s || n <= q->buf_size - e) {
            at = e;
        } else if (new_entry) {
            at = 0;
        } else {
            uint32_t l = last(q);
            uint32_t len = q->end[l] - q->start[l];
            if (len)
                memmove(q->buf, q->buf + q->start[l], len);
            q->start[l] = 0;
            q->end[l] = len;
            at = len;
        }
    }
    if (data && n)
        memcpy(q->buf + at, data, n);
    if (new_entry) {
        q->start[q->tail] = at;
        q->end[q->tail] = at + n;
        q->tail = (q->tail + 1) % N;
    } else {
        q->end[last(q)] = at + n;
    }
    return 0;
}

int framebuf_push(const void *data, uint32_t n, FrameQueue *q)
{
    if (framebuf_reserve(data, n, 1, q) < 0)
        return -1;
    FrameRecord *r = &q->rec[last(q)];
    clear_record(r);
    r->size = n;
    frameinfo_set_kind(1, r);
    return 0;
}

int framebuf_set_last_info(const FrameRecord *rec, FrameQueue *q)
{
    if (!q || !rec || empty(q))
        return -1;
    q->rec[last(q)] = *rec;
    // A time1 of -1 leaves the state empty, so the next record tries again.
    if (q->last_raw == -1 && q->offset == -1 && q->prev_last_raw == -1 && q->prev_offset == -1)
        q->last_raw = q->offset = q->prev_last_raw = q->prev_offset = rec->time1;
    return 0;
}

int framebuf_get_head_info(FrameRecord *out, FrameQueue *q)
{
    if (!q || !out || empty(q))
        return -1;
    *out = q->rec[q->head];
    // Unwraps the copy, not the stored record, yet advances the shared state; asking twice in a
    // row for the same head gives the same times.
    unwrap(q, &out->time1, &out->time2);
    return 0;
}

// No bytes move. A cut at or beyond the size leaves an empty newest entry, which copy mode can
// grow later.
int framebuf_commit(uint32_t n, FrameQueue *q)
{
    if (!q || empty(q) || full(q))
        return -1;
    uint32_t l = last(q);
    uint32_t t = q->tail;
    uint32_t m = std::min(n, entry_size(q, l));
    if (q->record_only) {
        // The new entry is not the head, so the bytes already read go into its pointer: of 100
        // bytes with read_off 10, committing 30 leaves sizes 40 and 60.
        uint32_t skip = l == q->head ? q->read_off : 0;
        q->ptrs[t] = q->ptrs[l] ? q->ptrs[l] + skip + m : nullptr;
        q->sizes[t] = q->sizes[l] - skip - m;
        q->sizes[l] = skip + m;
    } else {
        q->start[t] = q->start[l] + m;
        q->end[t] = q->end[l];
        q->end[l] = q->start[t];
    }
    clear_record(&q->rec[t]);
    q->tail = (t + 1) % N;
    return 0;
}

int framebuf_pop(FrameQueue *q)
{
    if (!q || empty(q))
        return -1;
    q->head = (q->head + 1) % N;
    q->read_off = 0;
    return 0;
}

int framebuf_consume(uint32_t n, FrameQueue *q)
{
    if (!q || empty(q))
        return -1;
    uint32_t h = q->head;
    uint32_t k = std::min(n, entry_size(q, h));
    if (q->record_only)
        q->read_off += k;
    else
        q->start[h] += k;
    // Surplus beyond the oldest entry is dropped, not taken from the next one. An entry that is
    // already empty is popped even by n = 0.
    if (entry_size(q, h) == 0)
        framebuf_pop(q);
    return 0;
}

void frameinfo_set_kind(uint32_t kind, FrameRecord *rec)
{
    if (rec)
        rec->flags = (rec->flags & ~(7u << 29)) | ((kind & 7u) << 29);
}

uint32_t frameinfo_get_kind(const FrameRecord *rec) { return rec ? rec->flags >> 29 : 0; }
void frameinfo_set_flag28(uint32_t value, FrameRecord *rec) { if (rec) set_bit(rec, 28, value); }
void frameinfo_set_flag25(uint32_t value, FrameRecord *rec) { if (rec) set_bit(rec, 25, value); }
void frameinfo_set_flag24(uint32_t value, FrameRecord *rec) { if (rec) set_bit(rec, 24, value); }
uint32_t frameinfo_get_flag26(const FrameRecord *rec) { return rec ? (rec->flags >> 26) & 1u : 0; }

int framebuf_set_last_flag28(uint32_t value, FrameQueue *q)
{
    FrameRecord *r = framebuf_last_entry(q);
    if (!r)
        return -1;
    set_bit(r, 28, value);
    return 0;
}

void frameinfo_set_ts64(uint32_t low, uint32_t high, FrameRecord *rec)
{
    if (rec)
        rec->value = (int64_t)(((uint64_t)high << 32) | low);
}

void frameinfo_set_ts32(uint32_t value, FrameRecord *rec)
{
    if (rec)
        rec->value = (int64_t)(int32_t)value;
}

}  // extern "C"
