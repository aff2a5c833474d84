// The writer of the stream buffers: storing frames as units, grouping them
// into blocks, finding room in the pool, reclaiming, aging, the pre-record
// lock and the audio blocks kept in step with the main video.
//
// Everything here runs on the capture thread of the buffer's stream (for the
// audio blocks packed in step, the main video's), with the buffer lock held
// for writing; readers are then excluded, so reference counts are read and
// cleared without their mutexes.
#include <cstring>
#include <new>

#include "media/avdm/avdm_internal.h"
#include "platform/orva_time.h"
#include "platform/utils.h"

namespace {

using namespace avdm;

// Ties the audio blocks to the GOPs of the main video: the main writer sets
// the flag at a key frame, the audio writer opens a new block when it finds
// it set.
std::mutex &sync_lock()
{
    // Allocated on the heap and not deleted, so the mutex stays usable for a capture thread that
    // still runs while static objects are destroyed.
    static std::mutex *m = new std::mutex;
    return *m;
}
bool g_sync_flag;   // under sync_lock()

uint8_t *pool_end(const AvdmContext *ctx) { return ctx->pool + ctx->buf_size; }

// Adds 24 bytes to the payload and rounds up to a multiple of 4: a total of 100 gives 124, 101
// gives 128. write_unit zeroes what the rounding leaves behind the payload.
uint32_t unit_size(uint32_t total_len) { return (total_len + 27u) & ~3u; }

// ---- nodes ----

int enlarge_units(AvdmContext *ctx, uint32_t count)
{
    // Adds a separate array instead of growing one, so pointers to existing nodes stay valid.
    AvdmRing *r = ctx->ring;
    auto *chunk = new (std::nothrow) AvdmUnitNode[count]();
    if (!chunk) {
        AVDM_LOG(LOG_LEVEL_ERROR, "[AVDM]calloc failed when enlarge unit desc list");
        return -1;
    }
    // The chunk list owns the array for avdm_ring_destroy. If the list itself cannot grow, nobody
    // would own the array, so it is deleted here before any node has been linked.
    try {
        r->unit_chunks.push_back(chunk);
    } catch (const std::bad_alloc &) {
        delete[] chunk;
        AVDM_LOG(LOG_LEVEL_ERROR, "[AVDM]calloc failed when enlarge unit desc list");
        return -1;
    }
    // Pushes from the last node to the first, so that the free list hands the new nodes out in
    // rising index order.
    for (uint32_t i = count; i-- > 0;) {
        chunk[i].index = static_cast<uint16_t>(r->unit_count + i);
        chunk[i].free_next = r->free_units;
        r->free_units = &chunk[i];
    }
    r->unit_count += count;
    return 0;
}

// Takes the head of the free list, enlarging the list first when it is empty. Returns null only
// when that allocation fails.
AvdmUnitNode *pop_unit(AvdmContext *ctx)
{
    AvdmRing *r = ctx->ring;
    if (!r->free_units) {
        if (enlarge_units(ctx, kUnitNodesStep) != 0) {
            AVDM_LOG(LOG_LEVEL_ERROR, "[AVDM]unit desc has run out");
            return nullptr;
        }
        AVDM_LOG(LOG_LEVEL_INFO, "[AVDM]avdm%u udesc list enlarge %u to %u", ctx->type, kUnitNodesStep,
                 r->unit_count);
    }
    AvdmUnitNode *u = r->free_units;
    r->free_units = u->free_next;
    u->free_next = nullptr;
    return u;
}

// The unit node for the next frame: the prepared one while it is unused,
// else a fresh one with the next sequence.
bool prepare_unit(AvdmContext *ctx)
{
    // A put that fails after this point leaves its node unstored, so the next frame takes the same
    // node and the sequence shows no gap for the failed attempt.
    AvdmRing *r = ctx->ring;
    if (r->cur_unit && r->cur_unit->state != UNIT_STORED)
        return true;
    AvdmUnitNode *u = pop_unit(ctx);
    if (!u)
        return false;
    u->seq = ++r->cur_unit_seq;
    r->cur_unit = u;
    return true;
}

// Clears the node and puts it at the head of the free list. The next link is cleared too, so a
// caller walking a block's units has to read it first.
void release_unit(AvdmRing *r, AvdmUnitNode *u)
{
    // A freed unit must never stay reachable as the newest unit or as the
    // node prepared for the next frame: it is back on the free list.
    if (r->newest_unit == u)
        r->newest_unit = nullptr;
    if (r->cur_unit == u)
        r->cur_unit = nullptr;
    u->state = UNIT_FREE;
    u->used = 0;
    u->next = nullptr;
    u->block = nullptr;
    u->desc = AvdmUnitDesc{};
    u->free_next = r->free_units;
    r->free_units = u;
}

// Takes a block out of the packed chain, returns its units to the free list and resets the node.
// It gives 0 for a block that is already empty and -1, with nothing changed, for one that is hard
// held.
int free_a_block(AvdmContext *ctx, AvdmBlockNode *b)
{
    AvdmRing *r = ctx->ring;
    if (b->state == BLOCK_EMPTY)
        return 0;
    if (avdm_hard_held(b)) {
        AVDM_LOG(LOG_LEVEL_ERROR, "[AVDM]try to free a block which someone else held");
        return -1;
    }
    // Only pack_block links a node into the newer/older chain, so there is nothing to unlink for a
    // block in another state.
    if (b->state == BLOCK_PACKED) {
        if (b->newer)
            b->newer->older = b->older;
        else if (r->newest_block == b)
            r->newest_block = b->older;
        if (b->older)
            b->older->newer = b->newer;
    }
    for (AvdmUnitNode *u = b->first_unit; u;) {
        AvdmUnitNode *next = u->next;
        if (u->state == UNIT_STORED)
            release_unit(r, u);
        u = next;
    }
    // release_unit has cleared newest_unit if the newest unit lay in this block. The audio writer
    // reads has_unit of the main video without taking its buffer lock, hence the atomic.
    if (!r->newest_unit)
        ctx->has_unit.store(false);
    b->newer = b->older = nullptr;
    b->used = 0;
    b->data_ref = 0;
    b->state = BLOCK_EMPTY;
    b->unit_count = 0;
    b->first_unit = b->last_unit = nullptr;
    b->locked = 0;
    b->desc = AvdmBlockDesc{};
    // The descriptor count stays: its holder releases it, and the node is not
    // reused before.
    return 0;
}

// Frees every packed block without hard references that overlaps [from, to).
void free_range(AvdmContext *ctx, const uint8_t *from, const uint8_t *to)
{
    AvdmRing *r = ctx->ring;
    if (from >= to)
        return;
    AvdmBlockNode *b = r->newest_block;
    for (uint32_t i = 0; b && i < r->node_count; i++) {
        // Read before the call because free_a_block clears the links of the node it frees.
        AvdmBlockNode *older = b->older;
        const uint8_t *s = b->desc.data;
        // The range is half open, so blocks that merely touch it stay: a block at 0x100-0x200
        // survives a range starting at 0x200. Pre-record locked blocks get no protection here;
        // only hard references do.
        if (!avdm_hard_held(b) && s < to && s + b->desc.bytes > from)
            free_a_block(ctx, b);
        b = older;
    }
}

// Splices kBlockNodesStep new nodes into the ring directly behind the current block, where the
// next search of next_block meets them first. The ring is untouched when an allocation fails.
int enlarge_blocks(AvdmContext *ctx)
{
    AvdmRing *r = ctx->ring;
    auto *chunk = new (std::nothrow) AvdmBlockNode[kBlockNodesStep]();
    if (!chunk) {
        AVDM_LOG(LOG_LEVEL_ERROR, "[AVDM]calloc failed when enlarge block desc ring");
        return -1;
    }
    try {
        r->block_chunks.push_back(chunk);
    } catch (const std::bad_alloc &) {
        delete[] chunk;
        AVDM_LOG(LOG_LEVEL_ERROR, "[AVDM]calloc failed when enlarge block desc ring");
        return -1;
    }
    AvdmBlockNode *cur = r->cur_block;
    for (uint32_t i = 0; i < kBlockNodesStep; i++) {
        chunk[i].index = static_cast<uint16_t>(r->node_count + i);
        // The last new node takes over the old successor of the current block, which keeps the
        // ring closed once cur->next is redirected.
        chunk[i].next = i + 1 < kBlockNodesStep ? &chunk[i + 1] : cur->next;
    }
    cur->next = &chunk[0];
    r->node_count += kBlockNodesStep;
    AVDM_LOG(LOG_LEVEL_INFO, "[AVDM]avdm%u bdesc ring enlarge %u to %u", ctx->type, kBlockNodesStep, r->node_count);
    return 0;
}

// Makes the next free block node the current block.
int next_block(AvdmContext *ctx)
{
    AvdmRing *r = ctx->ring;
    AvdmBlockNode *cur = r->cur_block;
    AvdmBlockNode *found = nullptr;
    // Looks for an empty node whose descriptor nobody holds, and enlarges the ring and looks again
    // until kBlockNodesMax is reached or memory runs out. Packed data is not given up as long as
    // more nodes can be had.
    for (;;) {
        for (AvdmBlockNode *n = cur->next; n != cur; n = n->next)
            if (n->state == BLOCK_EMPTY && n->desc_ref == 0) {
                found = n;
                break;
            }
        if (found || r->node_count >= kBlockNodesMax || enlarge_blocks(ctx) != 0)
            break;
    }
    // Last resort: take over a node that still carries data but is neither held nor locked. The
    // ring follows the order of use, so the walk from cur->next comes to older blocks before newer
    // ones.
    if (!found)
        for (AvdmBlockNode *n = cur->next; n != cur; n = n->next)
            if (!avdm_any_held(n) && !n->locked) {
                found = n;
                break;
            }
    if (!found) {
        AVDM_LOG(LOG_LEVEL_ERROR, "[AVDM]No more block desc exists!");
        return -1;
    }
    // Moves the node directly behind the current one, so that ring order stays the order of use.
    // With the current block A and C found, A-B-C-D becomes A-C-B-D.
    if (cur->next != found) {
        AvdmBlockNode *prev = cur;
        while (prev->next != found)
            prev = prev->next;
        prev->next = found->next;
        found->next = cur->next;
        cur->next = found;
    }
    // Taken from the block being left, so sequences run on whichever node was found; 65535 is
    // followed by 0.
    uint16_t seq = static_cast<uint16_t>(cur->seq + 1);
    r->cur_block = found;
    if (found->state != BLOCK_EMPTY)
        free_a_block(ctx, found);
    found->seq = seq;
    return 0;
}

// ---- region choice ----

struct Span {
    uint32_t start;
    uint32_t end;
};

void log_spans(const Span *spans, uint32_t n, bool numbered)
{
    for (uint32_t i = 0; i < n; i++) {
        if (numbered)
            AVDM_LOG(LOG_LEVEL_ERROR, "[AVDM]memobj: [%u] %#x-%#x, len %#x", i, spans[i].start, spans[i].end,
                     spans[i].end - spans[i].start);
        else
            AVDM_LOG(LOG_LEVEL_ERROR, "[AVDM]memobj: %#x-%#x, len %#x", spans[i].start, spans[i].end,
                     spans[i].end - spans[i].start);
    }
}

// First span of at least `need` bytes, from the one after the base span in
// address order, wrapping, the base span last; -1 when none.
int visit_spans(const Span *spans, uint32_t n, uint32_t base_idx, uint32_t need)
{
    // With three spans and base index 1 the order is 2, 0, 1. The modulo needs n to be at least 1,
    // which choose_region ensures by starting with one span.
    for (uint32_t k = 1; k <= n; k++) {
        uint32_t i = (base_idx + k) % n;
        if (spans[i].end - spans[i].start >= need)
            return static_cast<int>(i);
    }
    return -1;
}

// Chooses the region for a new block: `wanted` bytes, at least `minimum`.
// Sets the reservation; the blocks in its way are freed by clear_way.
int choose_region(AvdmContext *ctx, const uint8_t *base, uint32_t wanted, uint32_t minimum)
{
    AvdmRing *r = ctx->ring;
    // A first frame larger than the usual GOP size still gets that size as room for the frames
    // after it: wanted 0x10000 and minimum 0x18000 give 0x28000.
    if (wanted < minimum)
        wanted += minimum;
    if (base < ctx->pool || base > pool_end(ctx))
        return -1;
    uint32_t tail = static_cast<uint32_t>(pool_end(ctx) - base);

    // Fast path: continue right at the base if no held or locked block starts within `wanted`
    // bytes of it. With 0x4000 wanted at offset 0x8000, a held block at 0xA000 blocks it, while
    // one at 0xD000 only limits `available` to 0x5000. Blocks starting below the base are passed
    // over, as the base is the end of the newest one.
    if (tail >= wanted) {
        bool blocked = false;
        uint32_t nearest = tail;
        AvdmBlockNode *b = r->newest_block;
        for (uint32_t i = 0; b && i < r->node_count; i++, b = b->older) {
            if (!(avdm_any_held(b) || b->locked) || b->desc.data < base)
                continue;
            uint32_t d = static_cast<uint32_t>(b->desc.data - base);
            if (d < wanted)
                blocked = true;
            if (d < nearest)
                nearest = d;
        }
        if (!blocked) {
            r->res_start = const_cast<uint8_t *>(base);
            r->reserved = wanted;
            r->available = nearest;
            return 0;
        }
    }

    const uint32_t base_off = static_cast<uint32_t>(base - ctx->pool);
    Span spans[kMaxSpans];
    // Slow path: pass 1 cuts held and locked blocks out of the pool, pass 2 only hard-held ones.
    // Each pass tries `wanted` and then `minimum`, so a smaller region that respects locks and
    // light references is preferred to a full-size one that does not.
    for (int pass = 1; pass <= 2; pass++) {
        uint32_t n = 1, held = 0;
        spans[0] = {0, ctx->buf_size};
        AvdmBlockNode *b = r->newest_block;
        for (uint32_t i = 0; b && i < r->node_count; i++, b = b->older) {
            bool counts = pass == 1 ? (avdm_any_held(b) || b->locked) : avdm_hard_held(b);
            if (!counts)
                continue;
            held++;
            uint32_t s = static_cast<uint32_t>(b->desc.data - ctx->pool);
            uint32_t e = s + b->desc.bytes;
            uint32_t j = 0;
            while (j < n && !(spans[j].start <= s && s < spans[j].end))
                j++;
            if (j == n || n >= kMaxSpans) {
                log_spans(spans, n, false);
                AVDM_LOG(LOG_LEVEL_ERROR, "[AVDM]Fatal error: Invalid block: %#x-%#x, len %#x", s, e, e - s);
                continue;
            }
            // Splits the span around the block and shifts the later ones up, keeping them in
            // address order. In a pool of 0x1000 bytes, a block at 0x400-0x600 leaves 0-0x400 and
            // 0x600-0x1000; a block at the very start of a span leaves an empty span before it.
            Span after = {e < spans[j].end ? e : spans[j].end, spans[j].end};
            spans[j].end = s;
            for (uint32_t k = n; k > j + 1; k--)
                spans[k] = spans[k - 1];
            spans[j + 1] = after;
            n++;
        }
        // The end counts as inside, because the base is the end of a block and may equal the end
        // of the pool.
        uint32_t base_idx = 0;
        while (base_idx < n && !(spans[base_idx].start <= base_off && base_off <= spans[base_idx].end))
            base_idx++;
        if (base_idx == n) {
            AVDM_LOG(LOG_LEVEL_ERROR, "[AVDM]Fatal error: base addr not found in any memobj");
            return -1;
        }
        // The region begins at the start of the chosen span, not at the base. With nothing held
        // and too little tail, the single span is the base span itself, so writing wraps to the
        // start of the pool.
        int i = visit_spans(spans, n, base_idx, wanted);
        if (i >= 0) {
            r->res_start = ctx->pool + spans[i].start;
            r->reserved = wanted;
            r->available = spans[i].end - spans[i].start;
            return 0;
        }
        AVDM_LOG(LOG_LEVEL_WARN, "[AVDM]Maybe attached too much, %u. Wanna avdm%u block size %#x, but failed.", held,
                 ctx->type, wanted);
        // Nothing holds `wanted` bytes: take the entire first span that fits the frame. The
        // reservation may then be below the GOP size, and grow_reservation tries to extend it
        // later.
        i = visit_spans(spans, n, base_idx, minimum);
        if (i >= 0) {
            r->res_start = ctx->pool + spans[i].start;
            r->reserved = r->available = spans[i].end - spans[i].start;
            return 0;
        }
        if (pass == 2) {
            AVDM_LOG(LOG_LEVEL_ERROR, "[AVDM]Maybe attached too much, %u. Wanna avdm%u unit size %#x, but failed.",
                     held, ctx->type, minimum);
            log_spans(spans, n, true);
        }
    }
    return -1;
}

// Frees what lies in the new reservation (and, when it wrapped to the front,
// the older data between the base and the end of the pool).
void clear_way(AvdmContext *ctx, const uint8_t *base)
{
    // A reservation below the base means the writer wrapped. With the base at 0x9000 and 0x800
    // bytes reserved at 0x1000, this frees from 0x9000 to the end and then from 0 to 0x1800.
    // Blocks in the stretch that was skipped go as well, not just those under the reservation.
    AvdmRing *r = ctx->ring;
    if (r->res_start < base) {
        free_range(ctx, base, pool_end(ctx));
        base = ctx->pool;
    }
    free_range(ctx, base, r->res_start + r->reserved);
}

// Grows the current block's reservation so that `need` bytes fit.
int grow_reservation(AvdmContext *ctx, const uint8_t *position, uint32_t need)
{
    AvdmRing *r = ctx->ring;
    // Measured afresh from the start of the block to the nearest held or locked block above it,
    // since readers may have taken or released blocks since the region was chosen.
    uint32_t avail = static_cast<uint32_t>(pool_end(ctx) - r->res_start);
    AvdmBlockNode *b = r->newest_block;
    for (uint32_t i = 0; b && i < r->node_count; i++, b = b->older) {
        if (b == r->cur_block || !(avdm_any_held(b) || b->locked) || b->desc.data <= r->res_start)
            continue;
        uint32_t d = static_cast<uint32_t>(b->desc.data - r->res_start);
        if (d < avail)
            avail = d;
    }
    if (avail != r->available) {
        if (avail < r->available)
            AVDM_LOG(LOG_LEVEL_WARN, "[AVDM]avdm%u block available space smaller", ctx->type);
        AVDM_LOG(LOG_LEVEL_INFO, "[AVDM]avdm%u block buffer potential size updated from %#x to %#x", ctx->type,
                 r->available, avail);
        r->available = avail;
    }
    // The frame is lost, so for video the later frames of this GOP are refused as well until a
    // frame opens a new block and clears the flag.
    if (avail < need) {
        if (avdm_is_video(ctx))
            ctx->drop = 1;
        return -1;
    }
    // A reservation below the GOP size is raised to that size at once, as far as the room goes:
    // reserved 0x4000, GOP size 0x10000, room 0x9000 and need 0x5000 give 0x9000. Beyond the GOP
    // size it grows only to what the frame needs, so that older blocks are given up as late as
    // possible.
    uint32_t res = r->reserved < r->gop_maxsize ? (avail < r->gop_maxsize ? avail : r->gop_maxsize) : need;
    if (res < need)
        res = need;
    free_range(ctx, position, r->res_start + res);
    r->reserved = res;
    return 0;
}

// ---- units and blocks ----

int write_unit(AvdmContext *ctx, AvdmUnitNode *u, uint8_t *at, const AvdmFrame *f)
{
    if (!at)
        return -1;
    bool video = avdm_is_video(ctx);
    // Payload first, header last: the checksum is computed over the packs once they lie joined in
    // the pool. Skipping null or empty packs matches the sum taken in frame_is_sound.
    uint8_t *p = at + AVDM_UNIT_HEADER_LEN;
    for (uint32_t i = 0; i < f->pack_count; i++) {
        if (!f->data[i] || !f->len[i])
            continue;
        std::memcpy(p, f->data[i], f->len[i]);
        p += f->len[i];
    }
    uint32_t size = unit_size(f->total_len);
    std::memset(p, 0, size - AVDM_UNIT_HEADER_LEN - f->total_len);
    AvdmUnitHeader h = {
        .pts = f->pts,
        .length = f->total_len,
        .media = static_cast<uint8_t>(video ? AVDM_MEDIA_VIDEO : AVDM_MEDIA_AUDIO),
        .frame_type = static_cast<uint8_t>(video ? f->frame_type : 0),
        .crc = static_cast<uint16_t>(video && f->frame_type == AVDC_FRAME_KEY
                                         ? crc16(at + AVDM_UNIT_HEADER_LEN, f->total_len)
                                         : 0),
    };
    avdm_unit_header_write(at, &h);
    u->desc = AvdmUnitDesc{.data = at, .size = size, .pts = f->pts, .time = orva_time(nullptr), .reserved = {0, 0}};
    u->next = nullptr;
    // Marks the node as taken, which makes prepare_unit fetch a new one for the next frame.
    u->state = UNIT_STORED;
    u->used = 0;
    return 0;
}

// Links a written unit to the end of the block and updates the block's descriptor. The first unit
// fixes the start address, first pts and stream format; later ones only add their size. That works
// because units lie back to back, so data plus bytes is where the next unit goes.
void append_unit(AvdmContext *ctx, AvdmBlockNode *b, AvdmUnitNode *u, uint32_t frame_type)
{
    uint32_t now = static_cast<uint32_t>(u->desc.time);
    if (!b->first_unit) {
        b->first_unit = b->last_unit = u;
        b->desc.data = u->desc.data;
        b->desc.bytes = u->desc.size;
        b->desc.start_time = now;
        b->desc.first_pts = u->desc.pts;
        if (avdm_is_video(ctx)) {
            if (frame_type != AVDC_FRAME_KEY && frame_type != AVDC_FRAME_VI)
                AVDM_LOG(LOG_LEVEL_WARN, "[AVDM]first video frame of GOP should be I/VI frame.");
            b->desc.frame_type = frame_type;
            b->desc.first_size = u->desc.size;
            b->desc.video_pts = u->desc.pts;
            b->desc.codec = ctx->attr.video.codec;
        } else {
            b->desc.codec = ctx->attr.audio.codec;
            b->desc.channels = ctx->attr.audio.channels;
            b->desc.sample_rate = ctx->attr.audio.sample_rate;
            b->desc.bits_per_sample = ctx->attr.audio.bits_per_sample;
        }
    } else {
        b->last_unit->next = u;
        b->last_unit = u;
        b->desc.bytes += u->desc.size;
    }
    b->desc.end_time = now;
    b->unit_count++;
    u->block = b;
}

// Packs `b`; `closing_pts` is the key frame that closes a video GOP (0 none).
int pack_block(AvdmContext *ctx, AvdmBlockNode *b, uint64_t closing_pts)
{
    // From here on the block is in the packed chain, where region choice and freeing can see it;
    // an open block is not in that chain.
    AvdmRing *r = ctx->ring;
    b->state = BLOCK_PACKED;
    b->used = 0;
    b->desc.unit_count = b->unit_count;
    // The duration runs to the key frame that opens the next GOP, not to the last unit: first pts
    // 1000000 and closing pts 3000000 give 2000000.
    if (avdm_is_video(ctx) && closing_pts)
        b->desc.gop_duration = closing_pts - b->desc.first_pts;
    // Linking the newest block again would make it its own predecessor and turn the chain into a
    // loop.
    if (r->newest_block == b) {
        AVDM_LOG(LOG_LEVEL_WARN, "[AVDM]avdm%u last bdesc is same with current bdesc, maybe desc state(%d) is wrong",
                 ctx->type, b->state);
        return 0;
    }
    b->older = r->newest_block;
    b->newer = nullptr;
    if (r->newest_block)
        r->newest_block->newer = b;
    r->newest_block = b;
    return 0;
}

// Keeps the newest (pre_sec + 1) / 2 packed blocks locked: 5 gives 3 blocks, 4 gives 2. Each call
// locks the newest block and unlocks at most the one that has just left the window, so it has to
// run after every pack; the blocks between were locked when they were newest.
void update_pre_lock(AvdmContext *ctx)
{
    if (!ctx->pre_sec)
        return;
    uint32_t window = (ctx->pre_sec + 1) / 2;
    AvdmBlockNode *b = ctx->ring->newest_block;
    for (uint32_t i = 0; b && i < window; i++, b = b->older) {
        if (i == 0)
            b->locked = 1;
        else if (!b->locked)
            AVDM_LOG(LOG_LEVEL_WARN, "[AVDM]avdm%u find a pre locked block released.", ctx->type);
    }
    if (b)
        b->locked = 0;
}

// Runs the callbacks while this thread holds cb_lock and, from the writer, the buffer lock
// exclusively. A callback that tries to take either lock would deadlock, and a slow one stalls
// capture.
void call_callbacks(AvdmContext *ctx, bool blocks)
{
    std::lock_guard<std::mutex> l(ctx->cb_lock);
    for (const AvdmCallbackEntry &e : blocks ? ctx->ring->block_cbs : ctx->ring->unit_cbs)
        e.cb(e.arg);
}

// Closes the current block, moves the pre-record window and then calls the block callbacks, so the
// new block is already locked when a waiter is told of it.
void pack_and_wake(AvdmContext *ctx, uint64_t closing_pts, const char *failure)
{
    AvdmRing *r = ctx->ring;
    if (pack_block(ctx, r->cur_block, closing_pts) != 0)
        AVDM_LOG(LOG_LEVEL_WARN, "%s", failure);
    update_pre_lock(ctx);
    if (r->newest_block && r->newest_block->state == BLOCK_PACKED)
        call_callbacks(ctx, true);
}

// Clears the references of hard-held blocks whose first pts lies kAgingLimitUs or more behind
// `pts`. The writer runs it before choosing a region, so that space kept by a stuck reader can be
// used again.
void aging(AvdmContext *ctx, uint64_t pts)
{
    AvdmBlockNode *b = ctx->ring->newest_block;
    for (uint32_t i = 0; b && i < ctx->ring->node_count; i++, b = b->older) {
        if (!avdm_hard_held(b) || b->desc.first_pts + kAgingLimitUs > pts)
            continue;
        char line[192];
        avdm_format_block_line(b, line, sizeof line);
        AVDM_LOG(LOG_LEVEL_WARN, "[AVDM]gop locked curr_time(%u) block_time(%u) (%u) %s",
                 static_cast<uint32_t>(pts / 1000000), static_cast<uint32_t>(b->desc.first_pts / 1000000),
                 static_cast<uint32_t>(pts - b->desc.first_pts), line);
        b->unit_ref = b->data_ref = b->desc_ref = 0;
    }
}

// New data goes right behind the newest packed block, or to the start of the pool when there is
// none. The block being closed must be packed before this is called, or its data would not be
// counted.
const uint8_t *region_base(const AvdmContext *ctx)
{
    const AvdmBlockNode *n = ctx->ring->newest_block;
    return n ? n->desc.data + n->desc.bytes : ctx->pool;
}

// The main video closes a GOP: close the audio block with it, or stand in a
// block without units when no audio came. Main writer, holding the sync lock.
void sync_pack_audio(const AvdmContext *main)
{
    AvdmContext *a = avdm_slot(AVDM_TYPE_AUDIO);
    if (!a)
        return;
    // Lock order: the main writer already holds its own buffer lock and the sync lock. The audio
    // writer takes the sync lock before its buffer lock, so the two cannot wait for each other.
    std::unique_lock<std::shared_mutex> l(a->buf_lock);
    AvdmRing *r = a->ring;
    if (!r || !r->cur_block)
        return;
    if (r->cur_block->state == BLOCK_OPEN) {
        if (pack_block(a, r->cur_block, 0) != 0)
            AVDM_LOG(LOG_LEVEL_WARN, "[AVDM]pack audio block failed");
    } else {
        AVDM_LOG(LOG_LEVEL_WARN, "[AVDM]no audio frame for a block, pack a virtual block");
        // An empty current node is used as it is; a packed one, left by the previous GOP, needs a
        // successor first.
        if (r->cur_block->state != BLOCK_EMPTY && next_block(a) != 0) {
            AVDM_LOG(LOG_LEVEL_WARN, "[AVDM]pack virtual audio block failed");
            return;
        }
        const uint8_t *base = region_base(a);
        if (choose_region(a, base, 4, 4) != 0) {
            AVDM_LOG(LOG_LEVEL_WARN, "[AVDM]pack virtual audio block failed");
            return;
        }
        clear_way(a, base);
        AvdmBlockNode *b = r->cur_block;
        // Four zero bytes give the block an address and a size, so region_base and the overlap
        // tests work on it like on other blocks.
        std::memset(r->res_start, 0, 4);
        b->desc.data = r->res_start;
        b->desc.bytes = 4;
        // Without audio units there is no time of its own; the main video's current block is still
        // the one being closed, because the main writer packs it only after this call.
        b->desc.start_time = b->desc.end_time = main->ring->cur_block->desc.start_time;
        if (pack_block(a, b, 0) != 0) {
            AVDM_LOG(LOG_LEVEL_WARN, "[AVDM]pack virtual audio block failed");
            return;
        }
    }
    update_pre_lock(a);
    if (r->newest_block && r->newest_block->state == BLOCK_PACKED)
        call_callbacks(a, true);
}

// Sends one message per kAliveFrames * frame_rate video frames, with the stream type as a bit:
// type 2 sends 4. A frame rate of 0 sends nothing and leaves the counter alone. Frames are counted
// before they are stored, so refused ones count too.
void send_alive(AvdmContext *ctx)
{
    uint32_t every = kAliveFrames * ctx->frame_rate.load();
    if (!every || ++ctx->alive_count < every)
        return;
    ctx->alive_count = 0;
    uint32_t v = 1u << ctx->type;
    msg_send(MSG_STREAM_ALIVE, &v, sizeof v);
}

bool frame_is_sound(const AvdmContext *ctx, const AvdmFrame *f)
{
    // The pack count is checked before it is used as an index below.
    if (f->pack_count == 0 || f->pack_count > AVDC_MAX_PACKS || f->total_len > ctx->buf_size)
        return false;
    // Summed in 64 bits so that large lengths cannot wrap: two packs of 0x80000000 would add up to
    // 0 in 32 bits.
    uint64_t sum = 0;
    for (uint32_t i = 0; i < f->pack_count; i++)
        if (f->data[i])
            sum += f->len[i];
    // The reservation is sized from the total: packs that do not add up to it
    // would be written past it.
    return sum == f->total_len;
}

} // namespace

// Builds the ring of block nodes and the unit list, and prepares the first unit. On failure
// everything built so far is released and ctx->ring is null again.
int avdm_ring_create(AvdmContext *ctx)
{
    auto *r = new (std::nothrow) AvdmRing();
    if (!r) {
        AVDM_LOG(LOG_LEVEL_ERROR, "[AVDM]avdm block ring alloc failed");
        return -1;
    }
    // Attached before the rest is allocated, because avdm_ring_destroy finds what it has to
    // release through the context.
    ctx->ring = r;
    r->gop_maxsize = ctx->gop_maxsize;
    auto *blocks = new (std::nothrow) AvdmBlockNode[kBlockNodesInit]();
    bool ok = blocks != nullptr;
    if (ok) {
        try {
            r->block_chunks.push_back(blocks);
        } catch (const std::bad_alloc &) {
            delete[] blocks;
            ok = false;
        }
    }
    if (!ok) {
        AVDM_LOG(LOG_LEVEL_ERROR, "[AVDM]avdm block ring alloc failed");
        avdm_ring_destroy(ctx);
        return -1;
    }
    for (uint32_t i = 0; i < kBlockNodesInit; i++) {
        blocks[i].index = static_cast<uint16_t>(i);
        // The modulo links the last node back to the first; the searches in next_block rely on a
        // closed ring to end.
        blocks[i].next = &blocks[(i + 1) % kBlockNodesInit];
    }
    r->node_count = kBlockNodesInit;
    if (enlarge_units(ctx, kUnitNodesInit) != 0) {
        AVDM_LOG(LOG_LEVEL_ERROR, "[AVDM]avdm unit list alloc failed");
        avdm_ring_destroy(ctx);
        return -1;
    }
    r->cur_block = &blocks[0];
    r->cur_block->desc.data = ctx->pool;
    r->cur_unit = pop_unit(ctx);
    r->cur_unit_seq = 0;
    r->res_start = ctx->pool;
    return 0;
}

// Nodes live in arrays, so the chunks are deleted rather than single nodes. Does nothing without a
// ring; afterwards avdm_ctx_put_unit refuses frames because ctx->ring is null.
void avdm_ring_destroy(AvdmContext *ctx)
{
    AvdmRing *r = ctx->ring;
    if (!r)
        return;
    for (AvdmBlockNode *c : r->block_chunks)
        delete[] c;
    for (AvdmUnitNode *c : r->unit_chunks)
        delete[] c;
    delete r;
    ctx->ring = nullptr;
    ctx->has_unit.store(false);
}

// Stores one frame, either behind the last unit of the open block or as the first unit of a new
// one, and then runs the unit callbacks. Returns -1 when the frame is refused or no room is found.
int avdm_ctx_put_unit(AvdmContext *ctx, const AvdmFrame *f)
{
    if (!ctx || !f || !f->data[0] || !f->total_len)
        return -1;
    if (!frame_is_sound(ctx, f))
        return -1;
    const bool video = avdm_is_video(ctx);
    if (video)
        send_alive(ctx);

    // Held to the end, since the contexts that avdm_slot returns are used throughout the call.
    std::shared_lock<std::shared_mutex> slots(avdm_slots_lock());
    std::unique_lock<std::mutex> sync(sync_lock(), std::defer_lock);
    AvdmContext *main = nullptr;
    // Audio takes the sync lock before its own buffer lock, because the main writer locks the
    // audio buffer while holding the sync lock. When the main video is not running, audio cuts its
    // blocks by time and needs no sync lock.
    if (ctx->type == AVDM_TYPE_AUDIO) {
        main = avdm_slot(AVDM_TYPE_MAIN);
        if (main && main->state.load() == CTX_RUNNING)
            sync.lock();
        else
            main = nullptr;
    }
    std::unique_lock<std::shared_mutex> buf(ctx->buf_lock);
    AvdmRing *r = ctx->ring;
    if (!r)
        return -1;

    bool new_block = false;
    switch (ctx->type) {
    case AVDM_TYPE_MAIN:
        if (f->frame_type == AVDC_FRAME_KEY) {
            // Kept until sync_pack_audio has closed the audio block. If the audio writer saw the
            // flag earlier, it could open its next block first and the main writer would close the
            // wrong one.
            sync.lock();
            g_sync_flag = true;
            new_block = true;
        }
        break;
    case AVDM_TYPE_MINOR:
    case AVDM_TYPE_THIRD:
        new_block = f->frame_type == AVDC_FRAME_KEY;
        break;
    case AVDM_TYPE_AUDIO:
        if (main) {
            // Audio is refused until the main video has stored a unit, so its blocks do not start
            // ahead of the video.
            if (!main->has_unit.load())
                return -1;
            new_block = g_sync_flag;
            g_sync_flag = false;
        } else {
            const AvdmBlockNode *b = r->cur_block;
            // Audio on its own starts a block when there is nothing to continue or when the open
            // one spans kAudioBlockUs.
            new_block = !r->newest_unit || !b->first_unit || f->pts - b->desc.first_pts >= kAudioBlockUs;
        }
        break;
    default:
        AVDM_LOG(LOG_LEVEL_ERROR, "[AVDM]type not supported");
        return -1;
    }

    const uint32_t size = unit_size(f->total_len);
    if (!new_block) {
        // Later frames of the GOP depend on the lost one, so they are refused until a new block
        // clears the flag.
        if (video && ctx->drop) {
            AVDM_LOG(LOG_LEVEL_WARN, "[AVDM]drop P frame because previous P frame was droped");
            return -1;
        }
        AvdmBlockNode *b = r->cur_block;
        if (!r->newest_unit || b->state != BLOCK_OPEN)
            return 0;   // nothing to continue: wait for a frame that opens a block
        if (!prepare_unit(ctx))
            return -1;
        uint8_t *position = const_cast<uint8_t *>(b->desc.data) + b->desc.bytes;
        // The check covers the whole block including this unit, since the reservation is counted
        // from the block's start.
        if (r->reserved < b->desc.bytes + size && grow_reservation(ctx, position, b->desc.bytes + size) != 0)
            return -1;
        write_unit(ctx, r->cur_unit, position, f);
        append_unit(ctx, b, r->cur_unit, f->frame_type);
    } else {
        if (avdm_aging_switch().load())
            aging(ctx, f->pts);
        ctx->drop = 0;
        const bool was_open = r->cur_block->state == BLOCK_OPEN;
        // The audio block is closed first, while cur_block still is the GOP that ends and can lend
        // its start time. A main frame gets here only as a key frame, so the sync lock is held and
        // may be released.
        if (ctx->type == AVDM_TYPE_MAIN) {
            if (was_open)
                sync_pack_audio(ctx);
            sync.unlock();
        }
        // Packed before anything below can fail: if no room is found for the new frame, the
        // finished GOP is still available to readers.
        if (was_open)
            pack_and_wake(ctx, video ? f->pts : 0, "[AVDM]pack block failed");
        // An empty current node, as after creation or after an attempt that failed below, is used
        // without moving on.
        if ((r->cur_block->state == BLOCK_OPEN || r->cur_block->state == BLOCK_PACKED) && next_block(ctx) != 0)
            return -1;
        if (!prepare_unit(ctx))
            return -1;
        const uint8_t *base = region_base(ctx);
        if (choose_region(ctx, base, r->gop_maxsize, size) != 0)
            return -1;
        clear_way(ctx, base);
        AvdmBlockNode *b = r->cur_block;
        write_unit(ctx, r->cur_unit, r->res_start, f);
        append_unit(ctx, b, r->cur_unit, f->frame_type);
        // Opened only once its first unit is in place. If a step above fails, the node stays empty
        // and the frames that follow are skipped until one opens a block.
        b->state = BLOCK_OPEN;
    }
    r->newest_unit = r->cur_unit;
    ctx->has_unit.store(true);
    call_callbacks(ctx, false);
    return 0;
}
