// Readers of the stream buffers: unit and block cursors, their references,
// the wake-callback lists, and the public reader calls.
//
// Runs on the readers' threads (the transmit thread, the recorder, the clip
// uploader). Every operation holds the buffer lock for reading, so the block
// ring does not change under it; reference counts and used flags change
// under the context's reference mutexes, as several readers run at once.
#include <mutex>
#include <new>

#include "media/avdm/avdm_internal.h"
#include "platform/bytes.h"

namespace {

using namespace avdm;

using ReadLock = std::shared_lock<std::shared_mutex>;

// A cursor from an earlier life of the buffer (stopped and started again)
// points into freed nodes: it starts over.
void renew_cursor(const AvdmContext *ctx, AvdmUnitCursor *c)
{
    // Without a node the generation is not compared, so a zeroed cursor passes through unchanged.
    // Only the place and the reference flags are dropped; block_seq and start_time keep their
    // values.
    if (c->node && c->generation != ctx->generation) {
        c->node = nullptr;
        c->node_kind = NODE_NONE;
        // Cleared without lowering a count, because the count went away with the freed nodes.
        // Calling a release here would touch freed memory.
        c->attached = 0;
        c->holds_data = 0;
    }
}

uint32_t stream_codec(const AvdmContext *ctx)
{
    // The attributes are a union, so the stream type decides which member may be read.
    return avdm_is_video(ctx) ? ctx->attr.video.codec : ctx->attr.audio.codec;
}

// Nodes are reused, so a pointer alone does not identify a unit: the node must still be stored and
// carry the sequence noted at the attach.
bool unit_matches(const AvdmUnitNode *u, uint16_t seq)
{
    return u->state == UNIT_STORED && u->seq == seq;
}

// ---- units ----

void attach_unit(AvdmContext *ctx, AvdmUnitCursor *c, AvdmUnitNode *u, AvdmUnitDesc *d)
{
    {
        // The count sits on the block, not on the unit, so one held unit makes avdm_hard_held true
        // for its whole GOP. The mutex is needed because other readers share the buffer lock.
        std::lock_guard<std::mutex> l(ctx->unit_ref_lock);
        u->used = 1;
        u->block->unit_ref++;
    }
    c->node = u;
    c->node_kind = NODE_UNIT;
    // The sequence is noted beside the pointer so that later calls can tell this unit from another
    // one stored in the same node.
    c->node_seq = u->seq;
    c->generation = ctx->generation;
    c->codec = stream_codec(ctx);
    *d = u->desc;
    // The node's own size is the space reserved in the pool. The reader gets the real length
    // instead, from bytes 8-11 of the header: a payload of 5000 bytes gives 5024.
    d->size = get_be32(u->desc.data + 8) + AVDM_UNIT_HEADER_LEN;
    c->attached = 1;
}

void release_unit(AvdmContext *ctx, AvdmUnitCursor *c)
{
    // A second release does nothing, so callers may release without checking first.
    if (!c->attached)
        return;
    auto *u = static_cast<AvdmUnitNode *>(c->node);
    // A unit rewritten since the attach lost its reference with its block
    // (aging); its node may now count another block's readers.
    if (unit_matches(u, c->node_seq) && u->block) {
        std::lock_guard<std::mutex> l(ctx->unit_ref_lock);
        if (u->block->unit_ref == 0)
            AVDM_LOG(LOG_LEVEL_WARN, "[AVDM]try to dettach a unit which related block has no units ref cnt");
        else
            u->block->unit_ref--;
    }
    // Only the reference is given up. Node and sequence stay in the cursor, which lets the next
    // attach go on from this unit.
    c->attached = 0;
}

// ---- blocks ----

void attach_block(AvdmContext *ctx, AvdmBlockCursor *c, AvdmBlockNode *b, AvdmBlockDesc *d)
{
    {
        // Every attach takes a descriptor reference. The data reference is added only when the
        // caller passes a descriptor to fill; avdm_ctx_attach_pre_unit passes null and so never
        // takes one.
        std::lock_guard<std::mutex> l(ctx->block_ref_lock);
        b->used = 1;
        b->desc_ref++;
        if (d)
            b->data_ref++;
    }
    c->node = b;
    c->node_kind = NODE_BLOCK;
    c->node_seq = b->seq;
    // block_seq and start_time are what pre_record_block later compares to find where this cursor
    // stopped.
    c->block_seq = b->seq;
    c->start_time = b->desc.start_time;
    c->end_time = b->desc.end_time;
    c->generation = ctx->generation;
    if (d) {
        *d = b->desc;
        // A block without units has no data to read, so its size is given as 0 whatever the node
        // holds.
        if (b->desc.unit_count == 0)
            d->bytes = 0;
        // Remembers the data reference, so that release_block gives back exactly what was taken
        // here.
        c->holds_data = 1;
    }
    c->attached = 1;
}

// Releases the descriptor reference of `b` and, with `with_data`, its data
// reference (counts already at 0 are logged and left).
void release_block_info(AvdmContext *ctx, AvdmBlockNode *b, bool with_data)
{
    // Both counts change under one lock. They are 8 bits wide and unsigned, so lowering one from 0
    // would turn it into 255 and make the block look held; hence the tests for 0.
    std::lock_guard<std::mutex> l(ctx->block_ref_lock);
    if (b->desc_ref == 0)
        AVDM_LOG(LOG_LEVEL_WARN, "[AVDM]try to dettach a block desc which has not been attached");
    else
        b->desc_ref--;
    // A freed block has no data reference left to give back.
    if (with_data && b->state != BLOCK_EMPTY) {
        if (b->data_ref == 0)
            AVDM_LOG(LOG_LEVEL_WARN, "[AVDM]try to dettach a block buffer which has not been attached");
        else
            b->data_ref--;
    }
}

void release_block(AvdmContext *ctx, AvdmBlockCursor *c)
{
    if (!c->attached)
        return;
    auto *b = static_cast<AvdmBlockNode *>(c->node);
    // A node reused since the attach belongs to other readers now.
    if (b->seq == c->node_seq)
        release_block_info(ctx, b, c->holds_data != 0);
    // Cleared even when the node was reused: the old references are gone, and a later release must
    // not take one from the node's new readers. The node and sequence stay as the cursor's place.
    c->holds_data = 0;
    c->attached = 0;
}

void set_first_pts(const AvdmContext *ctx, AvdmBlockCursor *c, const AvdmBlockNode *b)
{
    // For audio the cursor's first_pts is left as it was.
    if (avdm_is_video(ctx))
        c->first_pts = b->desc.first_pts;
}

// Common entry of the attach calls: the buffer is running and has a packed
// block (the unit variant also needs a unit).
int check_blocks_ready(const AvdmContext *ctx, bool unit_reader)
{
    const AvdmRing *r = ctx->ring;
    // Both variants stop here while no unit has been stored; `unit_reader` only changes the log
    // text.
    if (!r || !r->newest_unit) {
        if (unit_reader)
            AVDM_LOG(LOG_LEVEL_WARN, "[AVDM]avdm%u buffer is empty", ctx->type);
        else
            AVDM_LOG(LOG_LEVEL_WARN, "[AVDM]buffer is empty");
        return AVDM_ENONE;
    }
    // Block readers and pre-record readers work on finished GOPs, so until the first block is
    // packed they get AVDM_ENONE even though units are already arriving.
    if (!r->newest_block || r->newest_block->state != BLOCK_PACKED) {
        AVDM_LOG(LOG_LEVEL_WARN, "[AVDM]avdm%u lastest block not ready yet", ctx->type);
        return AVDM_ENONE;
    }
    return AVDM_OK;
}

// Call it with the buffer lock held, so that the answer goes with the ring used after it.
bool running(const AvdmContext *ctx)
{
    return ctx->state.load() == CTX_RUNNING;
}

// The oldest block of the pre-record window, newer than `stop` when given;
// `count` is the number of blocks in the window up to it.
AvdmBlockNode *pre_record_block(const AvdmContext *ctx, const AvdmBlockCursor *stop, uint32_t *count)
{
    // Half the pre-record seconds, rounded up, is the number of blocks: 5 seconds give 3, 4 give
    // 2, 1 gives 1 and 0 gives none.
    uint32_t window = (ctx->pre_sec + 1) / 2;
    AvdmBlockNode *reached = nullptr;
    *count = 0;
    // Walks from the newest block towards older ones, so the last block accepted is the oldest one
    // in the window.
    for (AvdmBlockNode *b = ctx->ring->newest_block; b && *count < window; b = b->older) {
        // An unlocked block ends the window early. The newer blocks already passed still count, so
        // the caller gets a shorter pre-record instead of an error.
        if (!b->locked) {
            AVDM_LOG(LOG_LEVEL_WARN, "[AVDM]the pre locked GOP has been released due to memory lack");
            break;
        }
        // The start time is compared as well because the 16-bit sequence repeats after 65536
        // blocks. With blocks 8, 9, 10 in the window and a cursor on 9, the result is 10 with a
        // count of 1; with the cursor on 10 it is null with a count of 0.
        if (stop && b->seq == stop->block_seq && b->desc.start_time == stop->start_time)
            break;
        reached = b;
        (*count)++;
    }
    return reached;
}

int reg_cb(AvdmContext *ctx, bool blocks, AvdmWakeCallback cb, void *arg)
{
    if (!cb)
        return AVDM_EARG;
    ReadLock l(ctx->buf_lock);
    // Registration is already allowed in the ready state, so a reader can be on the list before
    // the stream starts running.
    uint32_t st = ctx->state.load();
    if ((st != CTX_READY && st != CTX_RUNNING) || !ctx->ring)
        return AVDM_EARG;
    std::lock_guard<std::mutex> cl(ctx->cb_lock);
    std::vector<AvdmCallbackEntry> &list = blocks ? ctx->ring->block_cbs : ctx->ring->unit_cbs;
    // A callback is listed once. Registering it again succeeds but keeps the first `arg`; to
    // change it, unregister first.
    for (const AvdmCallbackEntry &e : list)
        if (e.cb == cb)
            return AVDM_OK;
    // The public calls have C linkage, so running out of memory is turned into an error code here
    // instead of leaving as an exception.
    try {
        list.push_back({cb, arg});
    } catch (const std::bad_alloc &) {
        return AVDM_EARG;
    }
    return AVDM_OK;
}

int unreg_cb(AvdmContext *ctx, bool blocks, AvdmWakeCallback cb)
{
    ReadLock l(ctx->buf_lock);
    // The lists belong to the ring, so without a ring there is nothing to remove. An unknown
    // callback also gives AVDM_OK.
    if (!ctx->ring)
        return AVDM_OK;
    // The lists are walked under this same mutex, so a walk in progress ends before the entry is
    // erased.
    std::lock_guard<std::mutex> cl(ctx->cb_lock);
    std::vector<AvdmCallbackEntry> &list = blocks ? ctx->ring->block_cbs : ctx->ring->unit_cbs;
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->cb == cb) {
            list.erase(it);
            break;
        }
    return AVDM_OK;
}

// Runs `fn` on the context in slot `index`, kept alive for the call.
template <typename F> int with_slot(int index, F fn)
{
    // Held until `fn` returns and taken before the buffer lock, as the lock order demands. It is
    // shared, so readers do not shut each other out.
    std::shared_lock<std::shared_mutex> slots(avdm_slots_lock());
    AvdmContext *ctx = avdm_slot(index);
    if (!ctx)
        return AVDM_EARG;
    return fn(ctx);
}

} // namespace

int avdm_ctx_reg_unit_cb(AvdmContext *ctx, AvdmWakeCallback cb, void *arg) { return reg_cb(ctx, false, cb, arg); }
int avdm_ctx_unreg_unit_cb(AvdmContext *ctx, AvdmWakeCallback cb) { return unreg_cb(ctx, false, cb); }
int avdm_ctx_reg_block_cb(AvdmContext *ctx, AvdmWakeCallback cb, void *arg) { return reg_cb(ctx, true, cb, arg); }
int avdm_ctx_unreg_block_cb(AvdmContext *ctx, AvdmWakeCallback cb) { return unreg_cb(ctx, true, cb); }

int avdm_ctx_attach_next_unit(AvdmContext *ctx, AvdmUnitCursor *c, AvdmUnitDesc *d)
{
    ReadLock l(ctx->buf_lock);
    // State and ring are read after the lock is taken; checked earlier, the buffer could stop in
    // between.
    if (!running(ctx))
        return AVDM_ENOTRUN;
    AvdmRing *r = ctx->ring;
    AvdmUnitNode *newest = r->newest_unit;
    if (!newest) {
        AVDM_LOG(LOG_LEVEL_WARN, "[AVDM]avdm%u buffer is empty", ctx->type);
        return AVDM_ENONE;
    }
    renew_cursor(ctx, c);
    // The cursor type is shared with the block interface, and the node is about to be cast, so a
    // cursor standing on a block is refused.
    if (c->node && c->node_kind != NODE_UNIT)
        return AVDM_EARG;
    // A new cursor starts at the newest unit, not at the oldest one stored.
    if (!c->node) {
        if (c->attached)
            return AVDM_EARG;
        if (newest->state != UNIT_STORED)
            return AVDM_ENONE;
        AVDM_LOG(LOG_LEVEL_INFO, "[AVDM]first time get avdm%u next unit, return lastest unit", ctx->type);
        attach_unit(ctx, c, newest, d);
        return AVDM_OK;
    }

    auto *u = static_cast<AvdmUnitNode *>(c->node);
    // The cast makes the sequence wrap as the nodes' sequences do: after 65535 the wanted one is
    // 0, not 65536.
    const uint16_t want = static_cast<uint16_t>(c->node_seq + 1);
    if (unit_matches(u, c->node_seq)) {
        // Caught up: the reference is given back so that a waiting reader does not hold the GOP,
        // but the cursor keeps its place. Once the next frame is stored, the call continues from
        // here.
        if (u == newest) {
            release_unit(ctx, c);
            return AVDM_ENONE;
        }
        AvdmBlockNode *b = u->block;
        AvdmUnitNode *next = nullptr;
        bool look = true;
        if (u->next) {
            next = u->next;
        } else if (b->state == BLOCK_OPEN) {
            return AVDM_ENONE;   // the writer has not gone past it yet
        } else if (b->state == BLOCK_PACKED) {
            // The last unit of a packed block has no `next`, so the search goes on through newer
            // blocks. The step limit is the number of nodes in the ring, which keeps the walk
            // finite.
            AvdmBlockNode *n = b->newer;
            for (uint32_t i = 0; n && !n->first_unit && i < r->node_count; i++)
                n = n->newer;   // blocks without units (no audio during a GOP)
            if (n && n->first_unit) {
                next = n->first_unit;
            } else if (r->cur_block != b && r->cur_block->first_unit &&
                       r->cur_block->state != BLOCK_EMPTY) {
                // No newer packed block has a unit, so the block being written is tried last.
                next = r->cur_block->first_unit;
            } else {
                return AVDM_ENONE;
            }
        } else {
            // The unit's block has been emptied, so its links lead nowhere useful; control falls
            // through to the overwrite case.
            look = false;
        }
        // The links alone are not trusted: after unit 41 only a stored unit 42 counts as the next
        // one. Anything else means units were lost, and the code below jumps to the newest.
        if (look && next && next->seq == want && next->state == UNIT_STORED) {
            release_unit(ctx, c);
            attach_unit(ctx, c, next, d);
            return AVDM_OK;
        }
    }

    if (newest->state == UNIT_STORED) {
        AVDM_LOG(LOG_LEVEL_WARN, "[AVDM]Stream %u: Unit Overwrite happened. cursor seq %d, current seq %d, state %d, latest seq %d",
                 ctx->type, c->node_seq, u->seq, u->state, newest->seq);
        release_unit(ctx, c);
        // The descriptor is filled on this path too, so AVDM_EOVERWRITTEN hands out a usable unit
        // that must be released like any other.
        attach_unit(ctx, c, newest, d);
        return AVDM_EOVERWRITTEN;
    }
    release_unit(ctx, c);
    return AVDM_ENONE;
}

int avdm_ctx_attach_pre_unit(AvdmContext *ctx, AvdmUnitCursor *c, AvdmUnitDesc *d)
{
    ReadLock l(ctx->buf_lock);
    if (!running(ctx))
        return AVDM_ENOTRUN;
    int rc = check_blocks_ready(ctx, true);
    if (rc != AVDM_OK)
        return rc;
    renew_cursor(ctx, c);
    // A held unit is not released here, unlike in avdm_ctx_attach_next_unit: the caller must
    // detach first.
    if (c->attached)
        return AVDM_EARG;
    if ((ctx->pre_sec + 1) / 2 == 0)
        return AVDM_ENONE;
    uint32_t count = 0;
    AvdmBlockNode *b = pre_record_block(ctx, nullptr, &count);
    if (!b)
        return AVDM_ENONE;
    // Attaching the block first fills block_seq, start_time and end_time in the cursor, which
    // attach_unit does not set.
    attach_block(ctx, c, b, nullptr);
    // This is the first time of the block now being written, not of the older block the cursor is
    // put on.
    if (avdm_is_video(ctx))
        c->first_pts = ctx->ring->cur_block->desc.first_pts;
    if (!b->first_unit) {
        AVDM_LOG(LOG_LEVEL_WARN, "[AVDM]virtual block, bdesc: %p", static_cast<void *>(b));
        release_block(ctx, c);
        // Left standing on nothing: the next attach_next_unit goes on live.
        c->node = nullptr;
        c->node_kind = NODE_NONE;
        return AVDM_ENONE;
    }
    // The unit reference is taken before the block's is returned, so the block is held throughout.
    // From here the cursor's node is a unit, so release_block, which casts it to a block, can no
    // longer be used; the descriptor reference goes back through release_block_info.
    attach_unit(ctx, c, b->first_unit, d);
    release_block_info(ctx, b, false);
    return AVDM_OK;
}

int avdm_ctx_detach_unit(AvdmContext *ctx, AvdmUnitCursor *c)
{
    ReadLock l(ctx->buf_lock);
    if (!running(ctx))
        return AVDM_ENOTRUN;
    renew_cursor(ctx, c);
    if (!c->node || c->node_kind != NODE_UNIT) {
        AVDM_LOG(LOG_LEVEL_ERROR, "[AVDM]wrong params");
        return AVDM_EARG;
    }
    // Detaching twice is harmless, and the cursor keeps its place for a later
    // avdm_ctx_attach_next_unit.
    release_unit(ctx, c);
    return AVDM_OK;
}

int avdm_ctx_attach_one_unit(AvdmContext *ctx, AvdmUnitCursor *c)
{
    ReadLock l(ctx->buf_lock);
    if (!running(ctx))
        return AVDM_ENOTRUN;
    renew_cursor(ctx, c);
    if (!c->node || c->node_kind != NODE_UNIT)
        return AVDM_EINVALID;
    auto *u = static_cast<AvdmUnitNode *>(c->node);
    if (!unit_matches(u, c->node_seq))
        return AVDM_EINVALID;
    if (!u->block || u->block->state == BLOCK_EMPTY) {
        AVDM_LOG(LOG_LEVEL_ERROR, "[AVDM]Try to attach a unit whose gop is not valid.");
        return AVDM_EINVALID;
    }
    std::lock_guard<std::mutex> ul(ctx->unit_ref_lock);
    // The extra reference is not noted in the cursor. avdm_ctx_detach_one_unit finds the block
    // through the cursor it is given, so a caller that moves on must keep a copy of this one.
    u->block->unit_ref++;
    return AVDM_OK;
}

int avdm_ctx_detach_one_unit(AvdmContext *ctx, AvdmUnitCursor *c)
{
    ReadLock l(ctx->buf_lock);
    if (!running(ctx))
        return AVDM_ENOTRUN;
    renew_cursor(ctx, c);
    if (!c->node || c->node_kind != NODE_UNIT)
        return AVDM_EINVALID;
    auto *u = static_cast<AvdmUnitNode *>(c->node);
    // If the node holds another unit by now, the reference went with the old block, and lowering
    // the count would take one from other readers.
    if (!unit_matches(u, c->node_seq)) {
        AVDM_LOG(LOG_LEVEL_WARN, "[AVDM]Try to detach a unit which is not valid.");
        return AVDM_EINVALID;
    }
    if (!u->block || u->block->state == BLOCK_EMPTY) {
        AVDM_LOG(LOG_LEVEL_ERROR, "[AVDM]Try to detach a unit whose gop is not valid.");
        return AVDM_EINVALID;
    }
    std::lock_guard<std::mutex> ul(ctx->unit_ref_lock);
    if (u->block->unit_ref == 0)
        AVDM_LOG(LOG_LEVEL_WARN, "[AVDM]Try to detach a unit whose gop unit ref count is 0");
    else
        u->block->unit_ref--;
    return AVDM_OK;
}

int avdm_ctx_unit_is_valid(AvdmContext *ctx, AvdmUnitCursor *c)
{
    ReadLock l(ctx->buf_lock);
    if (!running(ctx))
        return AVDM_ENOTRUN;
    renew_cursor(ctx, c);
    if (!c->node || c->node_kind != NODE_UNIT)
        return AVDM_EINVALID;
    // The answer holds for the moment of the call. Without a reference the writer may reuse the
    // unit as soon as the buffer lock is released.
    return unit_matches(static_cast<AvdmUnitNode *>(c->node), c->node_seq) ? AVDM_OK : AVDM_EINVALID;
}

int avdm_ctx_get_unit_pts(AvdmContext *ctx, uint64_t *pts)
{
    ReadLock l(ctx->buf_lock);
    if (!running(ctx))
        return AVDM_ENOTRUN;
    // Looks at the newest unit without a cursor and takes no reference; only the time is copied
    // out.
    const AvdmUnitNode *u = ctx->ring->newest_unit;
    if (!u) {
        AVDM_LOG(LOG_LEVEL_WARN, "[AVDM]avdm%u buffer is empty", ctx->type);
        return AVDM_ENONE;
    }
    if (u->state != UNIT_STORED) {
        AVDM_LOG(LOG_LEVEL_WARN, "[AVDM]first time get avdm%u next unit, but lastest unit not ready", ctx->type);
        return AVDM_ENONE;
    }
    *pts = u->desc.pts;
    return AVDM_OK;
}

int avdm_ctx_attach_next_block(AvdmContext *ctx, AvdmBlockCursor *c, AvdmBlockDesc *d)
{
    ReadLock l(ctx->buf_lock);
    if (!running(ctx))
        return AVDM_ENOTRUN;
    int rc = check_blocks_ready(ctx, false);
    if (rc != AVDM_OK)
        return rc;
    AvdmRing *r = ctx->ring;
    AvdmBlockNode *newest = r->newest_block;
    renew_cursor(ctx, c);
    if (c->node && c->node_kind != NODE_BLOCK)
        return AVDM_EARG;
    if (!c->node) {
        if (c->attached)
            return AVDM_EARG;
        AVDM_LOG(LOG_LEVEL_INFO, "[AVDM]first time get avdm%u next block, return lastest block", ctx->type);
        attach_block(ctx, c, newest, d);
        set_first_pts(ctx, c, newest);
        return AVDM_OK;
    }
    auto *b = static_cast<AvdmBlockNode *>(c->node);
    // Decides whether the node's `newer` link may be followed: a reused or emptied node no longer
    // stands at the cursor's place in the chain.
    const bool valid = b->seq == c->node_seq && b->state == BLOCK_PACKED;
    // Nothing newer is packed. The references are returned but the place is kept, so the next
    // packed block is found from here.
    if ((valid && b == newest) || newest->seq == c->node_seq) {
        release_block(ctx, c);
        return AVDM_ENONE;
    }
    AvdmBlockNode *n = valid ? b->newer : nullptr;
    if (!n) {
        AVDM_LOG(LOG_LEVEL_WARN, "[AVDM]Stream %u: Block Overwrite happened. seq %d, next desc is empty", ctx->type,
                 c->node_seq);
    } else if (n->seq == static_cast<uint16_t>(c->node_seq + 1)) {
        // The sequence follows directly, for example 7 after 6 or 0 after 65535, so no block was
        // lost in between.
        release_block(ctx, c);
        attach_block(ctx, c, n, d);
        set_first_pts(ctx, c, n);
        return AVDM_OK;
    } else {
        AVDM_LOG(LOG_LEVEL_WARN, "[AVDM]Stream %u: Block Overwrite happened. seq %d, nexseq %d, state %d", ctx->type,
                 c->node_seq, n->seq, n->state);
    }
    // The next block is gone or does not follow on: skip to the newest and report the gap, with
    // the descriptor filled.
    release_block(ctx, c);
    attach_block(ctx, c, newest, d);
    set_first_pts(ctx, c, newest);
    return AVDM_EOVERWRITTEN;
}

int avdm_ctx_attach_pre_block(AvdmContext *ctx, AvdmBlockCursor *c, AvdmBlockDesc *d)
{
    ReadLock l(ctx->buf_lock);
    if (!running(ctx))
        return AVDM_ENOTRUN;
    int rc = check_blocks_ready(ctx, false);
    if (rc != AVDM_OK)
        return rc;
    renew_cursor(ctx, c);
    if (c->attached)
        return AVDM_EARG;
    AvdmBlockNode *newest = ctx->ring->newest_block;
    uint32_t count = 0;
    // The cursor itself marks where to stop, so repeated calls, with a detach between them, move
    // forward through the window. With locked blocks 8, 9, 10 and a window of 3 they give 8, 9, 10
    // with counts 3, 2, 1, then AVDM_ENONE with 0.
    AvdmBlockNode *b = (ctx->pre_sec + 1) / 2 ? pre_record_block(ctx, c, &count) : nullptr;
    c->pre_count = static_cast<uint8_t>(count);
    if (!b) {
        // The window is used up: the cursor is put on the newest block without a reference, so
        // avdm_ctx_attach_next_block carries on with the block after it.
        c->node = newest;
        c->node_kind = NODE_BLOCK;
        c->node_seq = newest->seq;
        c->generation = ctx->generation;
        return AVDM_ENONE;
    }
    attach_block(ctx, c, b, d);
    if (avdm_is_video(ctx))
        c->first_pts = ctx->ring->cur_block->desc.first_pts;
    return AVDM_OK;
}

int avdm_ctx_attach_earliest_block(AvdmContext *ctx, AvdmBlockCursor *c, AvdmBlockDesc *d)
{
    ReadLock l(ctx->buf_lock);
    if (!running(ctx))
        return AVDM_ENOTRUN;
    int rc = check_blocks_ready(ctx, false);
    if (rc != AVDM_OK)
        return rc;
    renew_cursor(ctx, c);
    if (c->attached)
        return AVDM_EARG;
    AvdmBlockNode *b = ctx->ring->newest_block;
    int n = 1;
    // Goes to the old end of the packed chain, whether or not the blocks are locked for
    // pre-record. `n` is only for the log.
    for (uint32_t i = 0; b->older && i < ctx->ring->node_count; i++, n++)
        b = b->older;
    AVDM_LOG(LOG_LEVEL_ERROR, "[AVDM]fun %s, get %d block\n", __func__, n);
    attach_block(ctx, c, b, d);
    // Unlike the pre-record attach, this takes the first time from the attached block itself.
    set_first_pts(ctx, c, b);
    return AVDM_OK;
}

int avdm_ctx_detach_block(AvdmContext *ctx, AvdmBlockCursor *c)
{
    ReadLock l(ctx->buf_lock);
    if (!running(ctx))
        return AVDM_ENOTRUN;
    renew_cursor(ctx, c);
    if (!c->node || c->node_kind != NODE_BLOCK) {
        AVDM_LOG(LOG_LEVEL_ERROR, "[AVDM]wrong params");
        return AVDM_EARG;
    }
    // Gives back the descriptor reference and, if the cursor has one, the data reference; the
    // place is kept for the next attach.
    release_block(ctx, c);
    return AVDM_OK;
}

int avdm_ctx_get_block_info(AvdmContext *ctx, AvdmBlockCursor *c, AvdmBlockDesc *d)
{
    ReadLock l(ctx->buf_lock);
    if (!running(ctx))
        return AVDM_ENOTRUN;
    renew_cursor(ctx, c);
    if (!c->node || c->node_kind != NODE_BLOCK || !d)
        return AVDM_EARG;
    auto *b = static_cast<AvdmBlockNode *>(c->node);
    // A virtual block has no unit and so no data to hold; it is refused like a reused node.
    if (b->seq != c->node_seq || b->state == BLOCK_EMPTY || !b->first_unit)
        return AVDM_EINVALID;
    {
        std::lock_guard<std::mutex> bl(ctx->block_ref_lock);
        // Takes a data reference but no descriptor reference. The flag set below makes
        // release_block give it back.
        b->data_ref++;
    }
    *d = b->desc;
    c->holds_data = 1;
    return AVDM_OK;
}

int avdm_ctx_put_block(AvdmContext *ctx, AvdmBlockCursor *c, int with_data)
{
    ReadLock l(ctx->buf_lock);
    if (!running(ctx))
        return AVDM_ENOTRUN;
    renew_cursor(ctx, c);
    if (!c->node || c->node_kind != NODE_BLOCK)
        return AVDM_EARG;
    auto *b = static_cast<AvdmBlockNode *>(c->node);
    if (b->seq == c->node_seq)
        release_block_info(ctx, b, with_data != 0);
    // Forgets the data reference, so a later release_block does not return it a second time.
    if (with_data)
        c->holds_data = 0;
    return AVDM_OK;
}

// ---- public calls ----

extern "C" int avdm_attach_next_unit(int index, AvdmUnitCursor *cursor, AvdmUnitDesc *desc)
{
    return with_slot(index, [&](AvdmContext *ctx) -> int {
        // The operations use both pointers unchecked, so they are tested here, before the table is
        // called.
        return cursor && desc ? ctx->unit_ops->attach_next_unit(ctx, cursor, desc) : AVDM_EARG;
    });
}

extern "C" int avdm_attach_pre_unit(int index, AvdmUnitCursor *cursor, AvdmUnitDesc *desc)
{
    return with_slot(index, [&](AvdmContext *ctx) -> int {
        return cursor && desc ? ctx->unit_ops->attach_pre_unit(ctx, cursor, desc) : AVDM_EARG;
    });
}

extern "C" int avdm_detach_unit(int index, AvdmUnitCursor *cursor)
{
    return with_slot(index, [&](AvdmContext *ctx) -> int {
        // Checked inside the lambda, so an empty slot is reported first and without this log line.
        if (!cursor) {
            AVDM_LOG(LOG_LEVEL_ERROR, "[AVDM]wrong params");
            return AVDM_EARG;
        }
        return ctx->unit_ops->detach_unit(ctx, cursor);
    });
}

extern "C" int avdm_attach_one_unit(int index, AvdmUnitCursor *cursor)
{
    return with_slot(index, [&](AvdmContext *ctx) -> int {
        return cursor ? ctx->unit_ops->attach_one_unit(ctx, cursor) : AVDM_EARG;
    });
}

extern "C" int avdm_detach_one_unit(int index, AvdmUnitCursor *cursor)
{
    return with_slot(index, [&](AvdmContext *ctx) -> int {
        return cursor ? ctx->unit_ops->detach_one_unit(ctx, cursor) : AVDM_EARG;
    });
}

extern "C" int avdm_unit_is_valid(int index, AvdmUnitCursor *cursor)
{
    return with_slot(index, [&](AvdmContext *ctx) -> int {
        return cursor ? ctx->unit_ops->unit_is_valid(ctx, cursor) : AVDM_EARG;
    });
}

extern "C" int avdm_get_unit_pts(int index, uint64_t *pts)
{
    return with_slot(index, [&](AvdmContext *ctx) -> int {
        return pts ? ctx->unit_ops->get_unit_pts(ctx, pts) : AVDM_EARG;
    });
}

extern "C" int avdm_reg_unit_cb(int index, AvdmWakeCallback cb, void *arg)
{
    // A null callback is left to reg_cb, which refuses it with AVDM_EARG.
    return with_slot(index, [&](AvdmContext *ctx) -> int { return ctx->unit_ops->reg_cb(ctx, cb, arg); });
}

extern "C" int avdm_unreg_unit_cb(int index, AvdmWakeCallback cb)
{
    return with_slot(index, [&](AvdmContext *ctx) -> int { return ctx->unit_ops->unreg_cb(ctx, cb); });
}

extern "C" int avdm_attach_next_block(int index, AvdmBlockCursor *cursor, AvdmBlockDesc *desc)
{
    return with_slot(index, [&](AvdmContext *ctx) -> int {
        return cursor && desc ? ctx->block_ops->attach_next_block(ctx, cursor, desc) : AVDM_EARG;
    });
}

extern "C" int avdm_attach_pre_block(int index, AvdmBlockCursor *cursor, AvdmBlockDesc *desc)
{
    return with_slot(index, [&](AvdmContext *ctx) -> int {
        // Same pointer rule as the unit calls: both are needed, as the block is always attached
        // together with its data.
        return cursor && desc ? ctx->block_ops->attach_pre_block(ctx, cursor, desc) : AVDM_EARG;
    });
}

extern "C" int avdm_detach_block(int index, AvdmBlockCursor *cursor)
{
    return with_slot(index, [&](AvdmContext *ctx) -> int {
        if (!cursor) {
            AVDM_LOG(LOG_LEVEL_ERROR, "[AVDM]wrong params");
            return AVDM_EARG;
        }
        return ctx->block_ops->detach_block(ctx, cursor);
    });
}

extern "C" int avdm_reg_block_cb(int index, AvdmWakeCallback cb, void *arg)
{
    return with_slot(index, [&](AvdmContext *ctx) -> int { return ctx->block_ops->reg_cb(ctx, cb, arg); });
}

extern "C" int avdm_unreg_block_cb(int index, AvdmWakeCallback cb)
{
    // Succeeds for a callback that was never registered, so cleanup code need not remember whether
    // it was.
    return with_slot(index, [&](AvdmContext *ctx) -> int { return ctx->block_ops->unreg_cb(ctx, cb); });
}
