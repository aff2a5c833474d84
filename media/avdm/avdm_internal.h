// Inside the stream buffers: contexts, the block ring, block and unit nodes,
// and the operation tables shared by the writer, the readers and the console.
//
// Locking, per context: the buffer lock (reader-writer) is taken for writing
// by the writer for the whole store of one frame, for reading by every reader
// operation. Reference counts and the nodes' used flags change under the
// unit-reference or block-reference mutex, inside the buffer lock for reading
// (the writer, holding it for writing, needs neither). The callback lists
// change and are walked under the callback mutex.
// Process-wide: the slot lock (reader-writer) keeps a context alive while a
// reader or a writer of another stream uses it; the audio sync lock ties the
// audio blocks to the GOPs of the main video.
// Lock order: slot lock, buffer lock of the main video, sync lock, buffer lock
// of the audio, then the mutexes of one context.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "media/avdm/avdm.h"
#include "platform/msg.h"

// Log module of the stream buffers (the media group).
#define LOG_AVDM 11
#define AVDM_LOG(level, ...) msg_debug(LOG_AVDM, LOG_SUBMOD_NONE, (level), __func__, __LINE__, __VA_ARGS__)

namespace avdm {
constexpr uint32_t kBlockNodesInit = 15;
constexpr uint32_t kBlockNodesStep = 5;
constexpr uint32_t kBlockNodesMax = 90;
constexpr uint32_t kUnitNodesInit = 400;
constexpr uint32_t kUnitNodesStep = 200;
constexpr uint64_t kAgingLimitUs = 180000000;
constexpr uint64_t kAudioBlockUs = 2000000;
constexpr uint32_t kAliveFrames = 20;   // times the frame rate
constexpr uint32_t kMaxSpans = kBlockNodesMax + 1;

enum : uint8_t { BLOCK_EMPTY = 0, BLOCK_OPEN = 1, BLOCK_PACKED = 2 };
enum : uint8_t { UNIT_FREE = 0, UNIT_STORED = 2 };
enum : uint32_t { CTX_NONE = 0, CTX_READY = 1, CTX_RUNNING = 2 };
enum : uint8_t { NODE_NONE = 0, NODE_UNIT = 1, NODE_BLOCK = 2 };
} // namespace avdm

struct AvdmBlockNode;

struct AvdmUnitNode {
    AvdmUnitNode *free_next;
    AvdmUnitNode *next;          // next unit of the same block
    AvdmBlockNode *block;
    uint16_t index;
    uint16_t seq;
    uint8_t state;               // UNIT_FREE, UNIT_STORED
    uint8_t used;
    AvdmUnitDesc desc;           // size: the reserved size in the pool
};

struct AvdmBlockNode {
    AvdmBlockNode *next;         // circle, in allocation order
    AvdmBlockNode *newer;        // packed chain
    AvdmBlockNode *older;
    uint16_t index;
    uint16_t seq;
    uint8_t state;               // BLOCK_EMPTY, BLOCK_OPEN, BLOCK_PACKED
    uint8_t used;
    AvdmBlockDesc desc;
    AvdmUnitNode *first_unit;
    AvdmUnitNode *last_unit;
    // A long GOP, or the audio of one, easily holds more than 255 frames.
    uint32_t unit_count;
    uint8_t data_ref;
    uint8_t desc_ref;
    uint8_t unit_ref;
    uint8_t locked;              // inside the pre-record window
};

struct AvdmCallbackEntry {
    AvdmWakeCallback cb;
    void *arg;
};

struct AvdmRing {
    uint32_t node_count;
    uint32_t gop_maxsize;
    AvdmBlockNode *cur_block;
    AvdmUnitNode *cur_unit;      // prepared for the next frame (null: take one)
    uint16_t cur_unit_seq;       // sequence of the last unit node taken
    AvdmBlockNode *newest_block; // head of the packed chain
    AvdmUnitNode *newest_unit;
    std::vector<AvdmCallbackEntry> unit_cbs;
    std::vector<AvdmCallbackEntry> block_cbs;
    uint32_t unit_count;
    AvdmUnitNode *free_units;
    uint8_t *res_start;          // region given to the current block
    uint32_t reserved;
    uint32_t available;
    std::vector<AvdmBlockNode *> block_chunks;
    std::vector<AvdmUnitNode *> unit_chunks;
};

struct AvdmContext;

struct AvdmFrame {
    const uint8_t *data[AVDC_MAX_PACKS];
    uint32_t len[AVDC_MAX_PACKS];
    uint32_t pack_count;
    uint32_t total_len;
    uint64_t pts;
    uint32_t frame_type;
};

struct AvdmCtxOps {
    int (*init)(AvdmContext *ctx);
    int (*deinit)(AvdmContext *ctx);
    int (*start)(AvdmContext *ctx);
    int (*stop)(AvdmContext *ctx);
    int (*set_attr)(AvdmContext *ctx, const void *attr);
};

struct AvdmUnitOps {
    int (*reg_cb)(AvdmContext *ctx, AvdmWakeCallback cb, void *arg);
    int (*unreg_cb)(AvdmContext *ctx, AvdmWakeCallback cb);
    int (*put_unit)(AvdmContext *ctx, const AvdmFrame *frame);
    int (*attach_next_unit)(AvdmContext *ctx, AvdmUnitCursor *c, AvdmUnitDesc *d);
    int (*attach_pre_unit)(AvdmContext *ctx, AvdmUnitCursor *c, AvdmUnitDesc *d);
    int (*detach_unit)(AvdmContext *ctx, AvdmUnitCursor *c);
    int (*attach_one_unit)(AvdmContext *ctx, AvdmUnitCursor *c);
    int (*detach_one_unit)(AvdmContext *ctx, AvdmUnitCursor *c);
    int (*unit_is_valid)(AvdmContext *ctx, AvdmUnitCursor *c);
    int (*get_unit_pts)(AvdmContext *ctx, uint64_t *pts);
};

struct AvdmBlockOps {
    int (*reg_cb)(AvdmContext *ctx, AvdmWakeCallback cb, void *arg);
    int (*unreg_cb)(AvdmContext *ctx, AvdmWakeCallback cb);
    int (*attach_next_block)(AvdmContext *ctx, AvdmBlockCursor *c, AvdmBlockDesc *d);
    int (*attach_pre_block)(AvdmContext *ctx, AvdmBlockCursor *c, AvdmBlockDesc *d);
    int (*attach_earliest_block)(AvdmContext *ctx, AvdmBlockCursor *c, AvdmBlockDesc *d);
    int (*detach_block)(AvdmContext *ctx, AvdmBlockCursor *c);
    int (*get_block_info)(AvdmContext *ctx, AvdmBlockCursor *c, AvdmBlockDesc *d);
    int (*put_block)(AvdmContext *ctx, AvdmBlockCursor *c, int with_data);
};

struct AvdmContext {
    std::atomic<uint32_t> state;
    uint8_t drop;                // writer only
    std::mutex cb_lock;
    std::mutex unit_ref_lock;
    std::mutex block_ref_lock;
    std::shared_mutex buf_lock;
    uint8_t *pool;
    uint32_t buf_size;
    uint32_t gop_maxsize;
    uint32_t pre_sec;
    uint32_t type;
    void *source;
    const AvdmSourceOps *source_ops;
    AvdmRing *ring;
    const AvdmCtxOps *ctx_ops;
    const AvdmUnitOps *unit_ops;
    const AvdmBlockOps *block_ops;
    union {
        AvdcVideoAttr video;
        AvdcAudioAttr audio;
    } attr;
    uint32_t factory;            // factory mode when created
    std::atomic<uint32_t> frame_rate;   // read by the writer before it takes the buffer lock
    uint32_t alive_count;        // writer only
    uint32_t generation;         // one more at every init: cursors of an older life are void
    std::atomic<bool> has_unit;  // read by the audio writer without this buffer's lock
};

// The three tables every context uses.
extern const AvdmCtxOps avdm_ctx_ops;
extern const AvdmUnitOps avdm_unit_ops;
extern const AvdmBlockOps avdm_block_ops;

// The slot lock and the contexts it guards (take it before reading a slot).
std::shared_mutex &avdm_slots_lock();
AvdmContext *avdm_slot(int index);

// Aging switch of the console (1: on).
std::atomic<int> &avdm_aging_switch();

inline bool avdm_is_video(const AvdmContext *ctx) { return ctx->type != AVDM_TYPE_AUDIO; }
inline bool avdm_hard_held(const AvdmBlockNode *b) { return b->data_ref || b->unit_ref; }
inline bool avdm_any_held(const AvdmBlockNode *b) { return b->data_ref || b->unit_ref || b->desc_ref; }

// The block line of the console and of the aging log.
int avdm_format_block_line(const AvdmBlockNode *b, char *buf, size_t size);

// Reader entries (avdm_reader.cpp).
int avdm_ctx_reg_unit_cb(AvdmContext *ctx, AvdmWakeCallback cb, void *arg);
int avdm_ctx_unreg_unit_cb(AvdmContext *ctx, AvdmWakeCallback cb);
int avdm_ctx_reg_block_cb(AvdmContext *ctx, AvdmWakeCallback cb, void *arg);
int avdm_ctx_unreg_block_cb(AvdmContext *ctx, AvdmWakeCallback cb);
int avdm_ctx_attach_next_unit(AvdmContext *ctx, AvdmUnitCursor *c, AvdmUnitDesc *d);
int avdm_ctx_attach_pre_unit(AvdmContext *ctx, AvdmUnitCursor *c, AvdmUnitDesc *d);
int avdm_ctx_detach_unit(AvdmContext *ctx, AvdmUnitCursor *c);
int avdm_ctx_attach_one_unit(AvdmContext *ctx, AvdmUnitCursor *c);
int avdm_ctx_detach_one_unit(AvdmContext *ctx, AvdmUnitCursor *c);
int avdm_ctx_unit_is_valid(AvdmContext *ctx, AvdmUnitCursor *c);
int avdm_ctx_get_unit_pts(AvdmContext *ctx, uint64_t *pts);
int avdm_ctx_attach_next_block(AvdmContext *ctx, AvdmBlockCursor *c, AvdmBlockDesc *d);
int avdm_ctx_attach_pre_block(AvdmContext *ctx, AvdmBlockCursor *c, AvdmBlockDesc *d);
int avdm_ctx_attach_earliest_block(AvdmContext *ctx, AvdmBlockCursor *c, AvdmBlockDesc *d);
int avdm_ctx_detach_block(AvdmContext *ctx, AvdmBlockCursor *c);
int avdm_ctx_get_block_info(AvdmContext *ctx, AvdmBlockCursor *c, AvdmBlockDesc *d);
int avdm_ctx_put_block(AvdmContext *ctx, AvdmBlockCursor *c, int with_data);

// Writer entry (avdm_writer.cpp).
int avdm_ctx_put_unit(AvdmContext *ctx, const AvdmFrame *frame);

// Block ring of a context (avdm_writer.cpp): allocated at init with the pool,
// freed at de-initialisation. 0 or -1.
int avdm_ring_create(AvdmContext *ctx);
void avdm_ring_destroy(AvdmContext *ctx);
