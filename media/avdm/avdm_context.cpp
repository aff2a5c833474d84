// Contexts of the stream buffers: their slots, creation from the stream
// attributes, start and stop with the source, attribute changes, and the
// frame callbacks that hand frames to the writer.
//
// The life-cycle calls run on the event loop; the frame callbacks on the
// capture thread of their stream.
#include <cstring>
#include <new>

#include "core/datastore/ds.h"
#include "media/avdm/avdm_internal.h"
#include "platform/bytes.h"
#include "platform/mem_owner.h"

namespace {

using namespace avdm;

// The pool size and the default space reserved for one GOP of a buffer type, in bytes. The ratio
// gives how many full reservations fit the pool: the main buffer's 5033164 / 838860 is 6, the
// audio buffer's 196608 / 23520 is 8.
struct TypeConst {
    uint32_t buf_size;
    uint32_t gop_maxsize;
};
// Indexed by buffer index, so the rows must stay in the order main, minor, third, audio. The zero
// reservation of the third row leaves that buffer's GOP size to the bit rate alone, see
// compute_video_params.
const TypeConst k_types[AVDM_TYPE_COUNT] = {
    {AVDM_MAIN_POOL_SIZE, AVDM_MAIN_GOP_SIZE},
    {AVDM_MINOR_POOL_SIZE, AVDM_MINOR_GOP_SIZE},
    {0, 0},
    {AVDM_AUDIO_POOL_SIZE, AVDM_AUDIO_GOP_SIZE},
};

// One context per buffer index, null while the slot is empty. Slots are written under the
// exclusive slots lock.
std::atomic<AvdmContext *> g_slots[AVDM_TYPE_COUNT];
std::atomic<const AvdmSourceOps *> g_source_ops{nullptr};

// Ties each buffer to the streams it may carry. The third video buffer takes either of two ids (2
// or 3); the audio buffer takes the G.711 stream but not the PCM one.
bool stream_accepted(int type, uint32_t id)
{
    switch (type) {
    case AVDM_TYPE_MAIN: return id == AVDC_STREAM_MAIN;
    case AVDM_TYPE_MINOR: return id == AVDC_STREAM_MINOR;
    case AVDM_TYPE_THIRD: return id == AVDC_STREAM_ANALYTICS || id == AVDC_STREAM_THIRD;
    case AVDM_TYPE_AUDIO: return id == AVDC_STREAM_AUDIO_G711;
    default: return false;
    }
}

// Derives the GOP reservation and the whole-number frame rate from ctx->attr.video, so the
// attributes must be stored first. ctx_set_attr calls it under the buffer lock, because the writer
// reads the results.
void compute_video_params(AvdmContext *ctx)
{
    const AvdcVideoAttr &a = ctx->attr.video;
    uint32_t gop = k_types[ctx->type].gop_maxsize;
    // 256 bytes per kbit/s is about two seconds of stream (1 kbit/s is 125 bytes a second). The
    // mask keeps the product within 32 bits. For the main buffer 2048 kbit/s gives 524288, below
    // the default 838860, which stays; 4096 kbit/s gives 1048576, which replaces it.
    uint32_t by_rate = (a.max_bitrate & 0x1FFFFFu) * 256u;
    if (by_rate > gop)
        gop = by_rate;
    // Replaces the 1048576 computed above by 1363148 bytes, exactly a third of the factory pool of
    // 4089444, so three such GOPs fit. It must come after the bit-rate step, which would otherwise
    // decide.
    if (ctx->factory && ctx->type == AVDM_TYPE_MAIN && a.max_bitrate == 4096)
        gop = AVDM_MAIN_GOP_SIZE_FACTORY;
    ctx->gop_maxsize = gop;
    // A configuration that gives no denominator means whole frames per second.
    ctx->frame_rate = a.fps_den ? a.fps_num / a.fps_den : a.fps_num;
}

// The section counts only when all four bytes are read; a shorter result leaves 0. The bytes are
// taken in the machine's own order, and callers test only for non-zero.
uint32_t read_factory_mode()
{
    uint8_t v[4] = {0, 0, 0, 0};
    uint32_t enabled = 0;
    if (ds_read("/zt_manage/factory_mode", v, sizeof v) == static_cast<int>(sizeof v))
        std::memcpy(&enabled, v, sizeof enabled);
    return enabled;   // no section: not in factory mode
}

// One byte per buffer, in the order main, minor, audio. The third video buffer has no byte and
// gets 0.
uint32_t read_pre_sec(int type)
{
    uint8_t v[3] = {0, 0, 0};
    // No section: no pre-record window.
    if (ds_read("/avts/avdm_pre_sec", v, sizeof v) != static_cast<int>(sizeof v))
        return 0;
    switch (type) {
    case AVDM_TYPE_MAIN: return v[0];
    case AVDM_TYPE_MINOR: return v[1];
    case AVDM_TYPE_AUDIO: return v[2];
    default: return 0;
    }
}

int video_frame_cb(void *user, const AvdcVideoFrame *frame)
{
    return avdm_video_recv_cb(user, frame);
}

int audio_frame_cb(void *user, const AvdcAudioFrame *frame)
{
    return avdm_audio_recv_cb(user, frame);
}

// Releases the source handle before the context, because the handle was created with the context's
// address as its callback argument. Expects a context whose pool is already gone: it does not free
// the pool or the ring.
void free_context(AvdmContext *ctx)
{
    if (ctx->source && ctx->source_ops && ctx->source_ops->handler_free)
        ctx->source_ops->handler_free(ctx->source);
    delete ctx;
}

// ---- context operations ----

int ctx_init(AvdmContext *ctx)
{
    // A context that already has its pool is left alone, so a repeated start does not allocate a
    // second one.
    if (ctx->state.load() != CTX_NONE)
        return 0;
    std::unique_lock<std::shared_mutex> l(ctx->buf_lock);
    ctx->pool = new (std::nothrow) uint8_t[ctx->buf_size];
    if (!ctx->pool) {
        AVDM_LOG(LOG_LEVEL_ERROR, "[AVDM]avdm buffer alloc failed");
        return -1;
    }
    mem_owner_add(MEM_OWNER_STREAM_BUFFERS, ctx->pool, ctx->buf_size);
    AVDM_LOG(LOG_LEVEL_INFO, "[AVDM]avdm%u pool buffer %#x bytes alloc success", ctx->type, ctx->buf_size);
    if (avdm_ring_create(ctx) != 0) {
        // Undoes the allocation in reverse, so a failed init leaves the context as it was: no
        // pool, state CTX_NONE, ready for another attempt.
        mem_owner_remove(ctx->pool);
        delete[] ctx->pool;
        ctx->pool = nullptr;
        return -1;
    }
    ctx->drop = 0;
    ctx->alive_count = 0;
    // Goes up with each successful init, so a value remembered from before a stop and restart no
    // longer matches.
    ctx->generation++;
    // Stored last and still under the buffer lock, so whoever sees CTX_READY under that lock also
    // finds the pool and ring in place.
    ctx->state.store(CTX_READY);
    return 0;
}

int ctx_deinit(AvdmContext *ctx)
{
    // Acts only on a stopped context. While it is running, the capture thread may be storing
    // frames, so ctx_stop has to bring the state back to CTX_READY first.
    if (ctx->state.load() != CTX_READY)
        return 0;
    const AvdmSourceOps *ops = ctx->source_ops;
    // The source exits before the buffer lock is taken. Its capture thread may be waiting for that
    // lock to store a frame, and the pool must outlast the last frame.
    if (ctx->source && ops) {
        if (avdm_is_video(ctx) && ops->video_exit)
            ops->video_exit(ctx->source);
        else if (!avdm_is_video(ctx) && ops->audio_exit)
            ops->audio_exit(ctx->source);
    }
    // Under the buffer lock: a reader, a callback registration or the main
    // video writer packing audio in step may be using the ring right now.
    std::unique_lock<std::shared_mutex> l(ctx->buf_lock);
    avdm_ring_destroy(ctx);
    mem_owner_remove(ctx->pool);
    delete[] ctx->pool;
    ctx->pool = nullptr;
    ctx->state.store(CTX_NONE);
    return 0;
}

int ctx_start(AvdmContext *ctx)
{
    if (ctx->state.load() == CTX_RUNNING)
        return 0;
    if (ctx->state.load() != CTX_READY)
        return -1;
    const AvdmSourceOps *ops = ctx->source_ops;
    if (ctx->source && ops) {
        // Start and stop of both kinds take only the handle, so one pointer serves video and
        // audio. A missing operation counts as success.
        int (*start)(void *) = avdm_is_video(ctx) ? ops->video_start : ops->audio_start;
        if (start && start(ctx->source) != 0)
            return -1;
    }
    // Set only once the source has started. After a failed start the state remains CTX_READY,
    // which is what ctx_deinit needs to free the pool.
    ctx->state.store(CTX_RUNNING);
    return 0;
}

int ctx_stop(AvdmContext *ctx)
{
    if (ctx->state.load() != CTX_RUNNING)
        return 0;
    const AvdmSourceOps *ops = ctx->source_ops;
    if (ctx->source && ops) {
        int (*stop)(void *) = avdm_is_video(ctx) ? ops->video_stop : ops->audio_stop;
        if (stop && stop(ctx->source) != 0)
            return -1;
    }
    ctx->state.store(CTX_READY);
    return 0;
}

int ctx_set_attr(AvdmContext *ctx, const void *attr)
{
    const AvdmSourceOps *ops = ctx->source_ops;
    if (avdm_is_video(ctx)) {
        // Works on a copy because the callback words must be this layer's own: whatever callback
        // the caller put there is replaced, or frames would bypass the buffer.
        AvdcVideoAttr copy = *static_cast<const AvdcVideoAttr *>(attr);
        copy.callback = video_frame_cb;
        copy.user = ctx;
        {
            // The writer reads the codec and the reservation size per frame.
            std::unique_lock<std::shared_mutex> l(ctx->buf_lock);
            ctx->attr.video = copy;
            compute_video_params(ctx);
            // The ring keeps its own copy of the reservation, which must follow the context's. The
            // ring is absent while the context is stopped. The pool keeps its size whatever the
            // new bit rate.
            if (ctx->ring)
                ctx->ring->gop_maxsize = ctx->gop_maxsize;
        }
        // Outside the lock: reconfiguring stops and joins the capture thread,
        // which may be waiting for it.
        return ctx->source && ops && ops->video_reconfig ? ops->video_reconfig(ctx->source, &copy) : 0;
    }
    AvdcAudioAttr copy = *static_cast<const AvdcAudioAttr *>(attr);
    copy.callback = audio_frame_cb;
    copy.user = ctx;
    {
        std::unique_lock<std::shared_mutex> l(ctx->buf_lock);
        ctx->attr.audio = copy;
    }
    return ctx->source && ops && ops->audio_set_attr ? ops->audio_set_attr(ctx->source, &copy) : 0;
}

// Takes no lock. On the event loop that is enough, since slots change there too; on another thread
// the caller must hold the slots lock for as long as it uses the context, or avdm_destroy_context
// may free it meanwhile.
AvdmContext *slot_of(int index)
{
    if (index < 0 || index >= AVDM_TYPE_COUNT)
        return nullptr;
    return g_slots[index].load();
}

} // namespace

const AvdmCtxOps avdm_ctx_ops = {
    .init = ctx_init,
    .deinit = ctx_deinit,
    .start = ctx_start,
    .stop = ctx_stop,
    .set_attr = ctx_set_attr,
};

const AvdmUnitOps avdm_unit_ops = {
    .reg_cb = avdm_ctx_reg_unit_cb,
    .unreg_cb = avdm_ctx_unreg_unit_cb,
    .put_unit = avdm_ctx_put_unit,
    .attach_next_unit = avdm_ctx_attach_next_unit,
    .attach_pre_unit = avdm_ctx_attach_pre_unit,
    .detach_unit = avdm_ctx_detach_unit,
    .attach_one_unit = avdm_ctx_attach_one_unit,
    .detach_one_unit = avdm_ctx_detach_one_unit,
    .unit_is_valid = avdm_ctx_unit_is_valid,
    .get_unit_pts = avdm_ctx_get_unit_pts,
};

const AvdmBlockOps avdm_block_ops = {
    .reg_cb = avdm_ctx_reg_block_cb,
    .unreg_cb = avdm_ctx_unreg_block_cb,
    .attach_next_block = avdm_ctx_attach_next_block,
    .attach_pre_block = avdm_ctx_attach_pre_block,
    .attach_earliest_block = avdm_ctx_attach_earliest_block,
    .detach_block = avdm_ctx_detach_block,
    .get_block_info = avdm_ctx_get_block_info,
    .put_block = avdm_ctx_put_block,
};

std::shared_mutex &avdm_slots_lock()
{
    // Allocated once and never deleted, so the lock stays usable for threads that still run while
    // static objects are destroyed at exit.
    static std::shared_mutex *m = new std::shared_mutex;
    return *m;
}

AvdmContext *avdm_slot(int index)
{
    return slot_of(index);
}

std::atomic<int> &avdm_aging_switch()
{
    static std::atomic<int> on{1};
    return on;
}

// Big-endian layout: pts in bytes 0 to 7, length in 8 to 11, media in 12, frame type in 13, crc in
// 14 and 15. A length of 0x1234 is stored as 00 00 12 34. Bytes 16 to 23 are not reported, and the
// crc is returned without being compared with the data.
extern "C" int avdm_unit_header_read(const uint8_t *p, size_t len, AvdmUnitHeader *out)
{
    if (!p || !out || len < AVDM_UNIT_HEADER_LEN)
        return -1;
    out->pts = get_be64(p);
    out->length = get_be32(p + 8);
    out->media = p[12];
    out->frame_type = p[13];
    out->crc = get_be16(p + 14);
    return 0;
}

// The counterpart of avdm_unit_header_read and bound to the same layout. It gets no size, so p
// must have room for the whole 24-byte header; the last 8 bytes are zeroed so that no old pool
// content remains in them.
extern "C" void avdm_unit_header_write(uint8_t *p, const AvdmUnitHeader *h)
{
    put_be64(p, h->pts);
    put_be32(p + 8, h->length);
    p[12] = h->media;
    p[13] = h->frame_type;
    put_be16(p + 14, h->crc);
    std::memset(p + 16, 0, 8);
}

extern "C" void avdm_set_source_ops(const AvdmSourceOps *ops)
{
    // Keeps the pointer, not a copy: the table must outlive every context created with it.
    // Contexts that exist already go on using the table they picked up at creation.
    g_source_ops.store(ops);
}

// Checks the arguments, fills the context, creates its source and only then publishes it in the
// slot. Nothing is allocated for frames yet; that waits for avdm_start_context.
extern "C" int avdm_create_context(int index, const void *attr)
{
    if (index < 0 || index >= AVDM_TYPE_COUNT || !attr) {
        AVDM_LOG(LOG_LEVEL_ERROR, "[AVDM]pAttr is NULL or wrong type(%d) when alloc avdm context", index);
        return -1;
    }
    const bool video = index != AVDM_TYPE_AUDIO;
    uint32_t chn = video ? static_cast<const AvdcVideoAttr *>(attr)->chn : static_cast<const AvdcAudioAttr *>(attr)->chn;
    uint32_t id = video ? static_cast<const AvdcVideoAttr *>(attr)->stream_id
                        : static_cast<const AvdcAudioAttr *>(attr)->stream_id;
    if (chn != 0 || id >= AVDC_STREAM_COUNT || !stream_accepted(index, id)) {
        if (video)
            AVDM_LOG(LOG_LEVEL_ERROR, "[AVDM]wrong video strm_id(%u) or chn_id(%u)", id, chn);
        else
            AVDM_LOG(LOG_LEVEL_ERROR, "[AVDM]wrong audio strm_id(%u) or chn_id(%u)", id, chn);
        return -1;
    }
    // A second context in a filled slot would orphan the first, running.
    if (slot_of(index))
        return -1;

    auto *ctx = new (std::nothrow) AvdmContext();
    if (!ctx) {
        AVDM_LOG(LOG_LEVEL_ERROR, "[AVDM]avdm context alloc failed");
        return -1;
    }
    ctx->state.store(CTX_NONE);
    ctx->type = static_cast<uint32_t>(index);
    ctx->buf_size = k_types[index].buf_size;
    ctx->ctx_ops = &avdm_ctx_ops;
    ctx->unit_ops = &avdm_unit_ops;
    ctx->block_ops = &avdm_block_ops;
    ctx->factory = read_factory_mode();
    if (ctx->factory && index == AVDM_TYPE_MAIN) {
        ctx->buf_size = AVDM_MAIN_POOL_SIZE_FACTORY;
        AVDM_LOG(LOG_LEVEL_WARN, "[AVDM]factory mode, change buffer_size:%d", AVDM_MAIN_POOL_SIZE_FACTORY);
    }
    ctx->pre_sec = read_pre_sec(index);
    ctx->source_ops = g_source_ops.load();
    if (video) {
        ctx->attr.video = *static_cast<const AvdcVideoAttr *>(attr);
        ctx->attr.video.callback = video_frame_cb;
        // The context's address goes into the attributes before the source is created from them,
        // as it is the argument by which the frame callbacks find their buffer.
        ctx->attr.video.user = ctx;
        compute_video_params(ctx);
        // In this mode the pool holds just three GOP reservations, and the configured pre-record
        // window is dropped.
        if (ctx->factory && index == AVDM_TYPE_MAIN && ctx->attr.video.max_bitrate == 4096)
            ctx->pre_sec = 0;
        if (ctx->source_ops && ctx->source_ops->video_create) {
            ctx->source = ctx->source_ops->video_create(&ctx->attr.video);
            if (!ctx->source) {
                AVDM_LOG(LOG_LEVEL_ERROR, "[AVDM]avdm create avdc video handler failed");
                // A plain delete suffices here: there is no source handle to free and the context
                // is not yet in its slot.
                delete ctx;
                return -1;
            }
        }
    } else {
        ctx->attr.audio = *static_cast<const AvdcAudioAttr *>(attr);
        ctx->attr.audio.callback = audio_frame_cb;
        ctx->attr.audio.user = ctx;
        ctx->gop_maxsize = AVDM_AUDIO_GOP_SIZE;
        if (ctx->source_ops && ctx->source_ops->audio_create) {
            ctx->source = ctx->source_ops->audio_create(&ctx->attr.audio);
            if (!ctx->source) {
                AVDM_LOG(LOG_LEVEL_ERROR, "[AVDM]avdm create avdc audio handler failed");
                delete ctx;
                return -1;
            }
        }
    }
    // Readers look slots up under the shared lock, so they see either an empty slot or a finished
    // context.
    std::unique_lock<std::shared_mutex> l(avdm_slots_lock());
    g_slots[index].store(ctx);
    return 0;
}

extern "C" int avdm_start_context(int index)
{
    AvdmContext *ctx = slot_of(index);
    if (!ctx)
        return -1;
    // A failure of either step is undone by the stop call. After a failed init the state is
    // CTX_NONE and the stop changes nothing; after a failed start it is CTX_READY and the pool is
    // freed. The context keeps its slot either way.
    if (ctx->ctx_ops->init(ctx) != 0 || ctx->ctx_ops->start(ctx) != 0) {
        avdm_stop_context(index);
        return -1;
    }
    return 0;
}

extern "C" int avdm_stop_context(int index)
{
    AvdmContext *ctx = slot_of(index);
    if (!ctx)
        return -1;
    ctx->ctx_ops->stop(ctx);
    ctx->ctx_ops->deinit(ctx);
    return 0;
}

extern "C" int avdm_destroy_context(int index)
{
    AvdmContext *ctx = slot_of(index);
    // Only a context without a pool may go, so avdm_stop_context comes first.
    if (!ctx || ctx->state.load() != CTX_NONE)
        return -1;
    {
        // Waits for any reader or writer of another stream still using it.
        std::unique_lock<std::shared_mutex> l(avdm_slots_lock());
        g_slots[index].store(nullptr);
    }
    // Freed after the slot is cleared: users that held the shared lock have finished by then, and
    // later ones find the slot empty.
    free_context(ctx);
    return 0;
}

extern "C" int avdm_set_context_attr(int index, const void *attr)
{
    AvdmContext *ctx = slot_of(index);
    if (!ctx || !attr)
        return 1;
    return ctx->ctx_ops->set_attr(ctx, attr);
}

extern "C" int avdm_request_idr(int index)
{
    AvdmContext *ctx = slot_of(index);
    if (!ctx || !ctx->source || !avdm_is_video(ctx) || !ctx->source_ops || !ctx->source_ops->video_request_idr)
        return -1;
    return ctx->source_ops->video_request_idr(ctx->source);
}

extern "C" int avdm_video_recv_cb(void *context, const AvdcVideoFrame *frame)
{
    auto *ctx = static_cast<AvdmContext *>(context);
    if (!ctx || !frame)
        return -1;
    if (frame->pack_count == 0) {
        AVDM_LOG(LOG_LEVEL_WARN, "[AVDM]pack count is 0");
        return -1;
    }
    // Holds only pointers into the capture layer's packs, which are valid until this callback
    // returns; put_unit has to finish with the data before then.
    AvdmFrame f{};
    f.pack_count = frame->pack_count;
    // A count above 16 would read past the packs array, so nothing is copied then; the count
    // itself still goes to put_unit unchanged.
    if (f.pack_count <= AVDC_MAX_PACKS)
        for (uint32_t i = 0; i < f.pack_count; i++) {
            f.data[i] = frame->packs[i].data;
            f.len[i] = frame->packs[i].len;
        }
    f.total_len = frame->total_len;
    f.pts = frame->pts;
    f.frame_type = frame->frame_type;
    int r = ctx->unit_ops->put_unit(ctx, &f);
    if (r != 0)
        AVDM_LOG(LOG_LEVEL_WARN, "[AVDM]put video buffer(type:%u) to avdm%u failed", frame->frame_type, ctx->type);
    return r;
}

extern "C" int avdm_audio_recv_cb(void *context, const AvdcAudioFrame *frame)
{
    auto *ctx = static_cast<AvdmContext *>(context);
    if (!ctx || !frame)
        return -1;
    AvdmFrame f{};
    f.data[0] = frame->data;
    f.len[0] = frame->len;
    // An audio frame passes through the same put_unit as video, as a single pack whose length is
    // also the total.
    f.pack_count = 1;
    f.total_len = frame->len;
    f.pts = frame->pts;
    f.frame_type = 0;
    int r = ctx->unit_ops->put_unit(ctx, &f);
    if (r != 0)
        AVDM_LOG(LOG_LEVEL_WARN, "[AVDM]put audio buffer to avdm failed");
    return r;
}
