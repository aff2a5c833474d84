/*
 * Passes variable-sized units from one writer to many readers through a single memory block per
 * ring. The writer reserves space, which evicts the oldest units in the way, fills it without the
 * lock, then pushes it to make it visible. A reader attaches by ring number, takes the newest
 * unit, which stays pinned by a hold count, and puts it back. Sequence numbers tell what a reader
 * has been handed; tokens match a push or put to its unit. A destroyed ring lives on until its
 * last reader detaches.
 */
#include "platform/mi/ringbuffer.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/mem_owner.h"

// One lock (g_lock) guards every ring, every reader slot and the registry.
// Unit bytes are written by the writer and read by readers outside the lock:
// a reserved unit is invisible to readers, and a held unit is never evicted.

struct ringbuffer {
    struct Unit {
        uint32_t off = 0;
        uint32_t size = 0;
        uint64_t seq = 0;
        uint32_t token = 0;
        uint32_t holds = 0;
    };

    uint32_t id = 0;
    uint32_t size = 0;
    uint32_t flags = 0;
    std::unique_ptr<uint8_t[]> mem;
    std::deque<Unit> units;     // oldest first, in the order they lie in the ring
    uint32_t head = 0;          // where the next unit starts
    uint64_t next_seq = 1;
    uint32_t next_token = 1;
    bool reserved = false;
    Unit pending;
    bool destroyed = false;
    uint32_t readers = 0;
};

namespace {

constexpr size_t kMaxSlots = 256;

// One attached reader; a null ring marks the slot as free. gen outlives a detach so that the next
// user of the slot gets a different handle.
struct ReaderSlot {
    ringbuffer *ring = nullptr;
    uint32_t gen = 0;
    uint64_t last_seq = 0;
    std::vector<uint32_t> held;
};

std::mutex g_lock;
std::map<uint32_t, ringbuffer *> g_rings;
ReaderSlot g_slots[kMaxSlots];

// The low 16 bits hold slot + 1, so a handle is never 0: slot 0 with gen 1 gives 0x10001.
// kMaxSlots must stay small enough for that field.
ringbuffer_reader_t make_handle(size_t slot, uint32_t gen)
{
    return (ringbuffer_reader_t)(((uint64_t)gen << 16) | (uint64_t)(slot + 1));
}

ReaderSlot *slot_of(ringbuffer_reader_t h)
{
    uint64_t v = (uint64_t)h;
    size_t idx = (size_t)(v & 0xffff);
    uint32_t gen = (uint32_t)(v >> 16);
    if (idx == 0 || idx > kMaxSlots)
        return nullptr;
    ReaderSlot *s = &g_slots[idx - 1];
    if (!s->ring || s->gen != gen)
        return nullptr;
    return s;
}

ringbuffer::Unit *find_unit(ringbuffer *rb, uint32_t token)
{
    for (auto &u : rb->units)
        if (u.token == token)
            return &u;
    return nullptr;
}

// A hold blocks eviction even with RINGBUFFER_OVERWRITE. Without the flag, any attached reader
// whose last_seq is below the unit's seq blocks it too; with no readers attached, unheld units can
// go.
bool evictable(const ringbuffer *rb, const ringbuffer::Unit &u)
{
    if (u.holds)
        return false;
    if (rb->flags & RINGBUFFER_OVERWRITE)
        return true;
    for (const auto &s : g_slots)
        if (s.ring == rb && s.last_seq < u.seq)
            return false;
    return true;
}

// The caller must ensure that pos + n stays within the ring, so the sum cannot overflow. Ranges
// that only touch do not overlap.
bool overlaps(const ringbuffer::Unit &u, uint32_t pos, uint32_t n)
{
    return u.off < pos + n && pos < u.off + u.size;
}

// Frees a destroyed ring once nothing refers to it.
void maybe_free(ringbuffer *rb)
{
    // Putting the last unit back is not enough: the block stays until every reader has detached,
    // as their slots still point to the ring.
    if (!rb->destroyed || rb->readers)
        return;
    mem_owner_remove(rb->mem.get());
    delete rb;
}

// Where a unit of n bytes goes, and how many of the oldest units must make
// room for it; -1 when one of them may not go.
int plan(ringbuffer *rb, uint32_t n, uint32_t *pos_out, size_t *evict_out)
{
    if (rb->units.empty())
        rb->head = 0;
    size_t evict = 0;
    uint32_t pos = rb->head;
    // The sum is 64-bit so that it cannot wrap. In a ring of 100 with head 80, a unit of 30 would
    // end at 110, so it goes to offset 0; units are never split.
    if (pos + (uint64_t)n > rb->size) {
        // Wrapping: the units lying behind the head are the oldest ones.
        while (evict < rb->units.size() && rb->units[evict].off >= rb->head) {
            if (!evictable(rb, rb->units[evict]))
                return -1;
            evict++;
        }
        // The units behind the old head had to go although they are not overwritten: left at the
        // front of the deque, they would stop the overlap scan below before it reached the units
        // at offset 0.
        pos = 0;
    }
    while (evict < rb->units.size() && overlaps(rb->units[evict], pos, n)) {
        if (!evictable(rb, rb->units[evict]))
            return -1;
        evict++;
    }
    *pos_out = pos;
    *evict_out = evict;
    return 0;
}

} // namespace

extern "C" ringbuffer_t *ringbuffer_create(uint32_t id, uint32_t size, uint32_t flags)
{
    if (size == 0)
        return nullptr;
    std::lock_guard<std::mutex> l(g_lock);
    if (g_rings.count(id))
        return nullptr;
    auto *rb = new (std::nothrow) ringbuffer;
    if (!rb)
        return nullptr;
    rb->mem.reset(new (std::nothrow) uint8_t[size]);
    if (!rb->mem) {
        delete rb;
        return nullptr;
    }
    mem_owner_add(MEM_OWNER_STREAM_BUFFERS, rb->mem.get(), size);
    rb->id = id;
    rb->size = size;
    rb->flags = flags;
    g_rings[id] = rb;
    return rb;
}

extern "C" int ringbuffer_destroy(ringbuffer_t *rb)
{
    if (!rb)
        return RINGBUFFER_ERR_INVALID;
    std::lock_guard<std::mutex> l(g_lock);
    // Found by address first: a ring destroyed before may be gone already.
    auto it = g_rings.begin();
    while (it != g_rings.end() && it->second != rb)
        ++it;
    if (it == g_rings.end())
        return RINGBUFFER_ERR_INVALID;
    // The number is free for a new ring from here on. Readers of the old ring stay tied to it and
    // must detach and attach again. With no readers the ring is freed below, so the writer must
    // not use rb afterwards.
    g_rings.erase(it);
    rb->destroyed = true;
    rb->reserved = false;
    maybe_free(rb);
    return 0;
}

extern "C" int ringbuffer_attach(uint32_t id, ringbuffer_reader_t *reader)
{
    if (!reader)
        return RINGBUFFER_ERR_INVALID;
    std::lock_guard<std::mutex> l(g_lock);
    auto it = g_rings.find(id);
    if (it == g_rings.end())
        return RINGBUFFER_ERR_NO_RING;
    ringbuffer *rb = it->second;
    // Two limits give the same error: readers of this ring, and slots shared by all rings.
    if (rb->readers >= RINGBUFFER_MAX_READERS)
        return RINGBUFFER_ERR_FULL;
    for (size_t i = 0; i < kMaxSlots; i++) {
        ReaderSlot &s = g_slots[i];
        if (s.ring)
            continue;
        s.ring = rb;
        s.gen = (s.gen + 1) & 0xffffffu;
        if (s.gen == 0)
            s.gen = 1;
        // Whatever is in the ring now is new to this reader.
        s.last_seq = rb->units.empty() ? rb->next_seq - 1 : rb->units.front().seq - 1;
        s.held.clear();
        rb->readers++;
        *reader = make_handle(i, s.gen);
        return 0;
    }
    return RINGBUFFER_ERR_FULL;
}

extern "C" int ringbuffer_detach(ringbuffer_reader_t *reader)
{
    if (!reader)
        return RINGBUFFER_ERR_INVALID;
    std::lock_guard<std::mutex> l(g_lock);
    ReaderSlot *s = slot_of(*reader);
    if (!s)
        return RINGBUFFER_ERR_INVALID;
    ringbuffer *rb = s->ring;
    // Holds left behind would keep these units from ever being evicted.
    for (uint32_t t : s->held)
        if (auto *u = find_unit(rb, t); u && u->holds)
            u->holds--;
    s->held.clear();
    s->ring = nullptr;
    rb->readers--;
    *reader = 0;
    maybe_free(rb);
    return 0;
}

extern "C" int ringbuffer_get_empty_buffer(ringbuffer_t *rb, uint32_t size, ringbuffer_unit_t *unit)
{
    if (!rb || !unit || size == 0)
        return RINGBUFFER_ERR_INVALID;
    std::lock_guard<std::mutex> l(g_lock);
    if (rb->destroyed)
        return RINGBUFFER_ERR_INVALID;
    // The earlier reservation is dropped even when this call then fails.
    rb->reserved = false;
    if (size > rb->size)
        return RINGBUFFER_ERR_FULL;
    uint32_t pos = 0;
    size_t evict = 0;
    if (plan(rb, size, &pos, &evict) < 0)
        return RINGBUFFER_ERR_FULL;
    // Eviction happens now, not at the push, because the writer fills the bytes outside the lock.
    // The evicted units are lost even if the new one is never pushed.
    rb->units.erase(rb->units.begin(), rb->units.begin() + (std::ptrdiff_t)evict);
    rb->pending = {};
    rb->pending.off = pos;
    rb->pending.size = size;
    rb->pending.token = rb->next_token++;
    // Token 0 is skipped, so a zeroed ringbuffer_unit_t matches no unit.
    if (rb->next_token == 0)
        rb->next_token = 1;
    rb->reserved = true;
    unit->data = rb->mem.get() + pos;
    unit->size = size;
    unit->token = rb->pending.token;
    return 0;
}

extern "C" int ringbuffer_push_unit(ringbuffer_t *rb, ringbuffer_unit_t *unit)
{
    if (!rb || !unit)
        return RINGBUFFER_ERR_INVALID;
    std::lock_guard<std::mutex> l(g_lock);
    if (rb->destroyed || !rb->reserved || unit->token != rb->pending.token || unit->size == 0 ||
        unit->size > rb->pending.size)
        return RINGBUFFER_ERR_INVALID;
    ringbuffer::Unit u = rb->pending;
    u.size = unit->size;
    u.seq = rb->next_seq++;
    rb->units.push_back(u);
    // The head follows the size actually written: 100 bytes reserved at 200 but pushed as 60 put
    // it at 260, and the rest is reused.
    rb->head = u.off + u.size;
    rb->reserved = false;
    return 0;
}

extern "C" int ringbuffer_get_latest_unit(ringbuffer_reader_t reader, ringbuffer_unit_t *unit)
{
    if (!unit)
        return RINGBUFFER_ERR_INVALID;
    // Clearing first means that a failed call leaves a null data pointer and size 0.
    std::memset(unit, 0, sizeof *unit);
    std::lock_guard<std::mutex> l(g_lock);
    ReaderSlot *s = slot_of(reader);
    if (!s)
        return RINGBUFFER_ERR_INVALID;
    ringbuffer *rb = s->ring;
    if (rb->destroyed)
        return RINGBUFFER_ERR_NO_RING;
    if (rb->units.empty() || rb->units.back().seq <= s->last_seq)
        return RINGBUFFER_ERR_NO_DATA;
    ringbuffer::Unit &u = rb->units.back();
    u.holds++;
    s->held.push_back(u.token);
    // Older units passed over count as seen too, so this reader no longer keeps them from
    // eviction.
    s->last_seq = u.seq;
    unit->data = rb->mem.get() + u.off;
    unit->size = u.size;
    unit->token = u.token;
    return 0;
}

extern "C" int ringbuffer_put_unit(ringbuffer_reader_t reader, ringbuffer_unit_t *unit)
{
    if (!unit)
        return RINGBUFFER_ERR_INVALID;
    std::lock_guard<std::mutex> l(g_lock);
    ReaderSlot *s = slot_of(reader);
    if (!s)
        return RINGBUFFER_ERR_INVALID;
    // Only a token in this reader's own list is accepted, so a second put, or one for another
    // reader's unit, cannot lower the hold count. This also works after the ring was destroyed.
    auto it = std::find(s->held.begin(), s->held.end(), unit->token);
    if (it == s->held.end())
        return RINGBUFFER_ERR_INVALID;
    s->held.erase(it);
    if (auto *u = find_unit(s->ring, unit->token); u && u->holds)
        u->holds--;
    std::memset(unit, 0, sizeof *unit);
    return 0;
}
