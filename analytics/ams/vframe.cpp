// The frame source vframe (see vframe.h).
#include "analytics/ams/vframe.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "analytics/ams/ams.h"
#include "analytics/ams/ams_log.h"
#include "analytics/ams/ams_models.h"
#include "camera/image_services.h"
#include "core/datastore/ds.h"
#include "media/avdc/avdc.h"
#include "platform/msg.h"

// Receives video frames from the media stream, copies them into a small ring and hands them to the
// analytics event system. The media thread runs vframe_recv_cb, which fills the slot at the tail
// and sends a notification; the "ams" thread runs vframe_new_data_cb, which first carries out a
// requested reset and then dispatches frames from the head. Both sides share one VframeDev, whose
// mutex covers slot filling, ring clearing and reference counts, while head and tail are atomics.
// vframe_init_dev has to size the ring before it starts the stream, and vframe_deinit_dev stops
// the stream before it frees the ring.
#define LOGI(...) AMS_LOGI(AMS_SUB_VFRAME, __VA_ARGS__)
#define LOGW(...) AMS_LOGW(AMS_SUB_VFRAME, __VA_ARGS__)
#define LOGE(...) AMS_LOGE(AMS_SUB_VFRAME, __VA_ARGS__)

namespace {

// Clearing this bit turns flags from 0xff into 0xfb, and vframe_new_data_cb dispatches frames only
// while flags equals 0xff.
constexpr uint8_t kRunBit = 0x04;
enum { RESET_NONE = 0, RESET_PLAIN = 1, RESET_ROTATE = 4 };

// State of one frame source. collect_type decides the plane layout of the ring slots, support_type
// decides how vframe_recv_cb unpacks a frame, and frame_size is the byte count that
// vframe_ring_set_desc copies. running and handler change together in vframe_stream_control.
struct VframeDev {
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    uint8_t collect_type = 0;
    uint8_t support_type = 0;
    uint32_t frame_size = 0;
    // Set when the next received frame should wake the consumer; vframe_recv_cb clears it with an
    // exchange just before notifying.
    std::atomic<uint8_t> notify_needed{0};
    std::atomic<uint8_t> flags{0};
    // A request left by vframe_control_dev and carried out later by vframe_new_data_cb, so the
    // thread that asks does not touch the ring or the stream itself.
    std::atomic<uint8_t> pending_reset{0};
    std::atomic<uint8_t> inited{0};
    uint8_t running = 0;
    uint32_t frame_rate = 0;
    uint16_t width = 0, height = 0;
    VframeRing ring{};
    AvdcHandler *handler = nullptr;
};

VframeDev g_dev[1];

// Index 0 is the sole valid device; other values give null, which callers must check.
VframeDev *dev(uint32_t idx)
{
    return idx < 1 ? &g_dev[idx] : nullptr;
}

// Bytes in one chroma plane for a given luma size. UINT32_MAX marks an unknown type, because 0 is
// a real answer for FC_Y.
uint32_t chroma_size(uint32_t type, uint32_t luma)
{
    switch (type) {
    case FC_Y:
        return 0;
    case FC_YUV420_I420:
    case FC_YUV420_NV12:
    case FC_Y_UV420_SEPERATED_NV12:
        return luma / 4;
    case FC_YUV444:
        return luma;
    default:
        return UINT32_MAX;
    }
}

// Separates interleaved chroma into two planes; n counts the input bytes, so each output receives
// n / 2. With n = 6, bytes 0, 2, 4 go to u and 1, 3, 5 go to v. A trailing odd byte is ignored.
void split_chroma(const uint8_t *uv, uint32_t n, uint8_t *u, uint8_t *v)
{
    for (uint32_t k = 0; k + 1 < n; k += 2) {
        u[k / 2] = uv[k];
        v[k / 2] = uv[k + 1];
    }
}

// Callers negate the result to choose the stream state, so a failed read counts as no mask and
// lets the stream run.
bool read_lens_mask()
{
    uint32_t v = 0;
    if (ds_read(LENS_MASK_INFO_PATH, &v, sizeof v) == 0) {
        LOGE("read LENS_MASK_INFO failed");
        v = 0;
    }
    return v != 0;
}

// Copies the stored settings into the device and leaves it untouched if the read fails. Width and
// height come back unswapped, so callers apply the rotation themselves.
int load_sys_cfg(VframeDev *d)
{
    VframeSysConfig c{};
    if (ds_read(VFRAME_SYS_CONFIG_PATH, &c, sizeof c) == 0) {
        LOGE("read vframe system config error");
        return -1;
    }
    d->width = c.frame_width;
    d->height = c.frame_height;
    d->frame_rate = c.frame_rate;
    d->collect_type = (uint8_t)c.support_type;
    return 0;
}

void rotate_reset(uint32_t idx, VframeDev *d)
{
    LOGI("Video frame rotate reinit call");
    // The stream has to be stopped first: vframe_stream_control passes width and height on only
    // when it creates a handler, so a running stream would keep the old size.
    vframe_stream_control(idx, 0);
    ImageSwitch sw{};
    if (ds_read(IMAGE_SWITCH_PATH, &sw, sizeof sw) == 0) {
        LOGE("read image switch failed");
        return;
    }
    if (load_sys_cfg(d) != 0)
        LOGE("vframe load system config error");
    // Same rule as in vframe_init_dev: 1920x1080 becomes 1080x1920. The product is unchanged, so
    // the swap by itself alters neither the frame length nor the plane sizes.
    if (sw.rotate_type < 2) {
        uint16_t t = d->width;
        d->width = d->height;
        d->height = t;
    }
    vframe_stream_control(idx, !read_lens_mask());
    LOGI("Video frame rotate reinit over");
}

} // namespace

// ---------------------------------------------------------------- ring

extern "C" uint32_t vframe_calc_len(uint32_t type, uint32_t width, uint32_t height)
{
    // For 640x480, n is 307200, which gives 460800 bytes for the 4:2:0 types and 921600 for
    // FC_YUV444. The 0 returned for an unknown type makes vframe_ring_reset refuse the ring.
    uint32_t n = width * height;
    switch (type) {
    case FC_Y:
        return n;
    case FC_YUV420_I420:
    case FC_YUV420_NV12:
    case FC_Y_UV420_SEPERATED_NV12:
        return n * 3 / 2;
    case FC_YUV444:
        return n * 3;
    default:
        LOGE("Video frame get len error: undefined type");
        return 0;
    }
}

// Overwrites ring->data without freeing it, so a ring already in use must go through
// vframe_ring_deinit first. Every failure after the null check leaves data null and the slots
// cleared, which vframe_ring_deinit accepts.
extern "C" int vframe_ring_init(uint32_t collect_type, uint32_t width, uint32_t height, VframeRing *ring)
{
    if (!ring) {
        LOGE("ring is null");
        return -1;
    }
    ring->head = 0;
    ring->tail = 0;
    for (auto &s : ring->slot)
        s = VframeDesc{};
    ring->data = nullptr;
    ring->slot_size = ring->frame_size = 0;
    if (width == 0 || height == 0) {
        LOGE("size is 0");
        return -1;
    }
    uint32_t luma = width * height;
    uint32_t chroma = chroma_size(collect_type, luma);
    if (chroma == UINT32_MAX) {
        LOGE("undefined collect_type");
        return -1;
    }
    // One allocation holds all slots, with the y, u and v planes of a slot back to back. At
    // 640x480 in 4:2:0 that is 307200 + 2 * 76800 = 460800 bytes. The single memcpy in
    // vframe_ring_set_desc relies on this adjacency to fill the chroma planes too.
    uint32_t slot = luma + 2 * chroma;
    ring->data = static_cast<uint8_t *>(calloc(VFRAME_RING_SLOTS, slot));
    if (!ring->data) {
        LOGE("ring data is null");
        return -1;
    }
    ring->slot_size = slot;
    ring->frame_size = vframe_calc_len(collect_type, width, height);
    for (int i = 0; i < VFRAME_RING_SLOTS; i++) {
        VframeDesc &s = ring->slot[i];
        s.y = ring->data + (size_t)i * slot;
        s.u = s.y + luma;
        s.v = s.u + chroma;
    }
    return 0;
}

extern "C" int vframe_ring_deinit(VframeRing *ring)
{
    if (!ring) {
        LOGE("Video frame ring is null");
        return -1;
    }
    // free accepts null, so this also works on a ring whose init failed or did not run.
    free(ring->data);
    ring->data = nullptr;
    for (auto &s : ring->slot)
        s = VframeDesc{};
    ring->head = 0;
    ring->tail = 0;
    return 0;
}

extern "C" int vframe_ring_reset(VframeRing *ring)
{
    if (!ring) {
        LOGE("vframe ring reset error: ring is null.");
        return -1;
    }
    if (ring->frame_size == 0 || !ring->data) {
        LOGE("frame_size is 0");
        return -1;
    }
    // Moving head up to tail drops the queued frames and leaves tail where the producer expects
    // it. The plane pointers in the slots stay valid because the buffer is kept.
    ring->head = ring->tail.load();
    memset(ring->data, 0, (size_t)VFRAME_RING_SLOTS * ring->slot_size);
    for (auto &s : ring->slot) {
        s.pts = 0;
        s.ref_count = 0;
        s.collect_type = 0;
    }
    return 0;
}

// Returns the slot to fill next, or null if there is no room. It does not reserve the slot: a
// second call before vframe_ring_move_tail returns the same one, so a failed fill is simply
// overwritten by the next frame.
extern "C" VframeDesc *vframe_ring_get_tail(VframeRing *ring)
{
    if (!ring) {
        LOGE("Video frame ring is null");
        return nullptr;
    }
    uint8_t t = ring->tail.load(std::memory_order_relaxed);
    uint8_t next = (uint8_t)((t + 1) % VFRAME_RING_SLOTS);
    // The slot being written must not be attached, and the slot after it
    // must not be the head: at most three frames are queued.
    if (next == ring->head.load(std::memory_order_acquire) || ring->slot[t].ref_count != 0)
        return nullptr;
    return &ring->slot[t];
}

// Publishes the slot just filled. There is no check for a full ring, so call it only after
// vframe_ring_get_tail returned a slot and the fill succeeded.
extern "C" int vframe_ring_move_tail(VframeRing *ring)
{
    if (!ring) {
        LOGE("Video frame ring is null");
        return -1;
    }
    uint8_t t = ring->tail.load(std::memory_order_relaxed);
    // The release store pairs with the acquire load of tail in vframe_ring_get_first, so a
    // consumer that sees the new tail also sees the frame data written before it.
    ring->tail.store((uint8_t)((t + 1) % VFRAME_RING_SLOTS), std::memory_order_release);
    return 0;
}

extern "C" VframeDesc *vframe_ring_get_first(VframeRing *ring)
{
    if (!ring) {
        LOGE("Video frame ring is null");
        return nullptr;
    }
    uint8_t h = ring->head.load(std::memory_order_relaxed);
    // Equal indices mean an empty ring, which is why one slot has to stay unused when it is full.
    if (h == ring->tail.load(std::memory_order_acquire))
        return nullptr;
    return &ring->slot[h];
}

// Gives the oldest slot back to the producer. It does not check for an empty ring, so a frame must
// have been obtained from vframe_ring_get_first beforehand.
extern "C" int vframe_ring_move_head(VframeRing *ring)
{
    if (!ring) {
        LOGE("Video frame ring is null");
        return -1;
    }
    uint8_t h = ring->head.load(std::memory_order_relaxed);
    ring->head.store((uint8_t)((h + 1) % VFRAME_RING_SLOTS), std::memory_order_release);
    return 0;
}

extern "C" int vframe_ring_get_num(VframeRing *ring)
{
    if (!ring) {
        LOGE("Video frame ring is null");
        return -1;
    }
    int t = ring->tail.load(std::memory_order_acquire), h = ring->head.load(std::memory_order_acquire);
    // Adding the slot count keeps the difference from going negative after tail wraps: with four
    // slots, tail 1 and head 3 give (1 - 3 + 4) % 4 = 2 queued frames.
    return (t - h + VFRAME_RING_SLOTS) % VFRAME_RING_SLOTS;
}

// Copies one contiguous frame into a slot. Exactly frame_size bytes are taken, so a longer input
// has its tail ignored and a shorter one is rejected before the slot is changed.
extern "C" int vframe_ring_set_desc(uint32_t idx, uint64_t pts, uint32_t type, const uint8_t *data, uint32_t len,
                                    VframeDesc *slot)
{
    if (!slot || !slot->y) {
        LOGE("input illegal desc");
        return -1;
    }
    if (!data || len == 0) {
        LOGE("input illegal data");
        return -1;
    }
    VframeDev *d = dev(idx);
    uint32_t size = d ? d->frame_size : 0;
    if (len < size) {
        LOGE("input data len is wrong. collect_size = %d, len = %d", (int)size, (int)len);
        return -1;
    }
    slot->pts = pts;
    slot->ref_count = 0;
    slot->collect_type = (uint16_t)type;
    if (type == FC_YUV420_NV12) {
        // Two thirds of a 4:2:0 frame is luma: a size of 460800 gives 307200 luma bytes, then
        // 153600 interleaved bytes that split into two planes of 76800.
        uint32_t luma = size / 3 * 2;
        memcpy(slot->y, data, luma);
        split_chroma(data + luma, size / 3, slot->u, slot->v);
    } else {
        // Other types are copied as they come; planar chroma lands in u and v because those planes
        // directly follow y in the slot.
        memcpy(slot->y, data, size);
    }
    return 0;
}

extern "C" int vframe_ring_set_desc_seperate(uint32_t idx, uint64_t pts, uint32_t type, const uint8_t *ydata,
                                             const uint8_t *uvdata, uint32_t ylen, uint32_t uvlen, VframeDesc *slot)
{
    VframeDev *d = dev(idx);
    // A third of the frame is the interleaved chroma length, and twice that is the luma length.
    uint32_t n = (d ? d->frame_size : 0) / 3;
    if (!slot || !slot->y) {
        LOGE("input illegal desc");
        return -1;
    }
    if (type != FC_Y_UV420_SEPERATED_NV12) {
        LOGE("input illegal collect_type");
        return -1;
    }
    if (!ydata || ylen < 2 * n) {
        LOGE("input illegal data");
        return -1;
    }
    slot->pts = pts;
    slot->ref_count = 0;
    slot->collect_type = FC_Y_UV420_SEPERATED_NV12;
    memcpy(slot->y, ydata, 2 * n);
    // By now the luma has been written, so on this error the slot is half filled. The caller must
    // not advance the tail, which leaves the slot unpublished.
    if (!uvdata || uvlen < n) {
        LOGE("input illegal data");
        return -1;
    }
    split_chroma(uvdata, n, slot->u, slot->v);
    return 0;
}

// Holds a slot so that vframe_ring_get_tail will not hand it out for writing. Each attach needs a
// matching detach, since a slot still held when the tail reaches it makes incoming frames drop.
extern "C" int vframe_ring_attach_desc_dev(uint32_t idx, VframeDesc *desc)
{
    VframeDev *d = dev(idx);
    if (!desc) {
        LOGE("attach desc failed: desc is null.");
        return -1;
    }
    if (!d)
        return -1;
    pthread_mutex_lock(&d->mu);
    desc->ref_count++;
    pthread_mutex_unlock(&d->mu);
    return 0;
}

extern "C" int vframe_ring_detach_desc_dev(uint32_t idx, VframeDesc *desc)
{
    VframeDev *d = dev(idx);
    if (!desc) {
        LOGE("detach desc failed: desc is null");
        return -1;
    }
    if (!d)
        return -1;
    int r = 0;
    pthread_mutex_lock(&d->mu);
    // The count is unsigned, so an unmatched detach is refused here rather than wrapping to a huge
    // value that would block the slot.
    if (desc->ref_count == 0) {
        LOGE("vframe desc is not attached");
        r = -1;
    } else {
        desc->ref_count--;
    }
    pthread_mutex_unlock(&d->mu);
    return r;
}

// ---------------------------------------------------------------- stream

extern "C" int vframe_stream_control(uint32_t idx, int on)
{
    VframeDev *d = dev(idx);
    if (!d)
        return -1;
    if (!d->running && on) {
        AvdcVideoAttr a{};
        a.stream_id = AVDC_STREAM_ANALYTICS;
        a.callback = vframe_recv_cb;
        a.user = nullptr;
        a.width = d->width;
        a.height = d->height;
        // frame_rate packs a fraction, numerator in the low half and denominator in the high half:
        // 0x00010019 means 25/1.
        a.fps_num = d->frame_rate & 0xffff;
        a.fps_den = d->frame_rate >> 16;
        d->handler = avdc_video_handler_create(&a);
        if (!d->handler) {
            LOGE("Video frame create handler error");
            return -1;
        }
        if (avdc_video_start(d->handler) == 0) {
            d->running = 1;
            return 0;
        }
        avdc_video_exit(d->handler);
        avdc_handler_free(d->handler);
        d->handler = nullptr;
        LOGE("Video frame stream start error");
        return -1;
    }
    if (d->running && !on) {
        if (d->handler) {
            avdc_video_stop(d->handler);
            avdc_video_exit(d->handler);
            avdc_handler_free(d->handler);
            d->handler = nullptr;
        }
        d->running = 0;
    }
    return 0;
}

// Media thread.
extern "C" int vframe_recv_cb(void *, const AvdcVideoFrame *frame)
{
    VframeDev *d = &g_dev[0];
    if (!d->inited.load()) {
        LOGW("vframe no inited");
        return -1;
    }
    if (!frame) {
        LOGE("stream is null");
        return -1;
    }
    VframeRing *ring = &d->ring;
    // Counted before this frame is added. An empty ring needs a wake-up, and a backlog of two or
    // more asks for another; with exactly one frame waiting the flag stays as it was, possibly
    // already set by vframe_new_data_cb.
    int num = vframe_ring_get_num(ring);
    if (num == 0 || num > 1)
        d->notify_needed = 1;
    // Held over the slot check and the copy, so that attach, detach and the ring clearing in
    // vframe_new_data_cb cannot interleave with a write.
    pthread_mutex_lock(&d->mu);
    if (d->support_type == FC_Y_UV420_SEPERATED_NV12) {
        VframeDesc *s = vframe_ring_get_tail(ring);
        if (s) {
            if (!s->y) {
                printf("ASSERT %s failed.\n", "desc->y != NULL");
                fflush(stdout);
                abort();
            }
            // Here two packs form one frame: pack 0 carries luma and pack 1 the interleaved
            // chroma, and both go into a single slot.
            if (vframe_ring_set_desc_seperate(0, frame->pts, FC_Y_UV420_SEPERATED_NV12, frame->packs[0].data,
                                              frame->packs[1].data, frame->packs[0].len, frame->packs[1].len, s) == 0)
                vframe_ring_move_tail(ring);
        }
    } else {
        // In this layout each pack is a whole frame with its own slot, all sharing the same pts.
        // Packs that find no free slot are dropped.
        for (uint32_t i = 0; i < frame->pack_count && i < AVDC_MAX_PACKS; i++) {
            VframeDesc *s = vframe_ring_get_tail(ring);
            if (!s)
                continue;
            if (!s->y) {
                printf("ASSERT %s failed.\n", "desc->y != NULL");
                fflush(stdout);
                abort();
            }
            if (vframe_ring_set_desc(0, frame->pts, d->support_type, frame->packs[i].data, frame->packs[i].len, s) ==
                0)
                vframe_ring_move_tail(ring);
        }
    }
    pthread_mutex_unlock(&d->mu);
    // The exchange reads and clears the flag in one step. It runs after the unlock, so the
    // consumer does not wake into a held mutex.
    if (d->notify_needed.exchange(0))
        ams_data_driver_notify(0, nullptr);
    return 0;
}

// ---------------------------------------------------------------- node slots

extern "C" int vframe_init_dev(uint32_t idx)
{
    VframeDev *d = dev(idx);
    LOGI("Video frame init call");
    if (!d)
        return -1;
    ImageSwitch sw{};
    if (ds_read(IMAGE_SWITCH_PATH, &sw, sizeof sw) == 0) {
        LOGE("read image switch failed");
        return -1;
    }
    // Later failures go through vframe_deinit_dev, which copes with a ring not yet allocated and a
    // stream not yet started.
    if (load_sys_cfg(d) != 0) {
        LOGE("vframe load system config error");
        vframe_deinit_dev(idx);
        return -1;
    }
    if (sw.rotate_type < 2) {
        uint16_t t = d->width;
        d->width = d->height;
        d->height = t;
    }
    VframeSysConfig c{};
    if (ds_read(VFRAME_SYS_CONFIG_PATH, &c, sizeof c) == 0) {
        LOGE("read vframe system config error");
        vframe_deinit_dev(idx);
        return -1;
    }
    d->support_type = (uint8_t)c.support_type;
    // Has to follow the rotation swap and come before the stream starts, because
    // vframe_ring_set_desc checks incoming lengths against it.
    d->frame_size = vframe_calc_len(d->collect_type, d->width, d->height);
    d->flags = 0xff;
    d->pending_reset = RESET_NONE;
    if (vframe_ring_init(d->collect_type, d->width, d->height, &d->ring) != 0) {
        LOGE("vframe ring init error");
        vframe_deinit_dev(idx);
        return -1;
    }
    msg_attach_handler(COVER_LENS_MASK_RELOAD, vframe_lens_mask_cb);
    vframe_stream_control(idx, !read_lens_mask());
    // Set last, so frames that arrive while setup is still running are turned away by
    // vframe_recv_cb.
    d->inited = 1;
    LOGI("Video frame init over");
    return 0;
}

extern "C" void vframe_deinit_dev(uint32_t idx)
{
    VframeDev *d = dev(idx);
    if (!d)
        return;
    // Cleared first so that new callbacks return early; the stream is then stopped before the ring
    // memory goes away.
    d->inited = 0;
    vframe_stream_control(idx, 0);
    msg_detach_handler(COVER_LENS_MASK_RELOAD, vframe_lens_mask_cb);
    pthread_mutex_lock(&d->mu);
    vframe_ring_deinit(&d->ring);
    pthread_mutex_unlock(&d->mu);
}

// Records requests without acting on them: resets go to pending_reset, and start or stop flips
// kRunBit. Stopping this way pauses dispatch but leaves the stream running, so the ring fills and
// further frames are dropped.
extern "C" int vframe_control_dev(uint32_t idx, uint32_t type, uint32_t op)
{
    VframeDev *d = dev(idx);
    if (!d)
        return -1;
    if (op == AMS_OP_RESET) {
        if (type == AMS_EV_GLOBAL || type == AMS_EV_LENS_MASK) {
            uint8_t expect = RESET_NONE;
            // The exchange succeeds only if nothing is pending, so a plain reset does not replace
            // a waiting rotate reset. A rotate request, in contrast, overwrites whatever is there.
            d->pending_reset.compare_exchange_strong(expect, RESET_PLAIN);
            if (expect == RESET_PLAIN)
                d->pending_reset = RESET_PLAIN;
            return 0;
        }
        if (type == AMS_EV_ROTATE) {
            d->pending_reset = RESET_ROTATE;
            return 0;
        }
        LOGE("illegal input, event_type: %d,%d", (int)type, (int)op);
        return -1;
    }
    if ((op == AMS_OP_START || op == AMS_OP_STOP) && type == AMS_EV_GLOBAL) {
        if (op == AMS_OP_START)
            d->flags |= kRunBit;
        else
            d->flags &= (uint8_t)~kRunBit;
        return 0;
    }
    LOGE("illegal input, type: %d, %d", (int)type, (int)op);
    return -1;
}

extern "C" int vframe_lens_mask_cb(uint32_t, const void *, uint32_t)
{
    vframe_control_dev(0, AMS_EV_LENS_MASK, AMS_OP_RESET);
    // With the stream stopped no frame arrives to cause a notification, so the request has to send
    // its own.
    ams_data_driver_notify(0, nullptr);
    return 0;
}

// "ams" thread.
extern "C" int vframe_new_data_cb(uint32_t idx, void *, uint32_t, AmsCallbackEntry *)
{
    VframeDev *d = dev(idx);
    if (!d || !d->inited.load()) {
        LOGW("vframe has not been inited");
        return 0;
    }
    uint8_t pending = d->pending_reset.load();
    if (pending == RESET_PLAIN) {
        d->notify_needed = 0;
        pthread_mutex_lock(&d->mu);
        vframe_ring_reset(&d->ring);
        pthread_mutex_unlock(&d->mu);
        // Rereads the mask setting, so a plain reset also starts or stops the stream when the lens
        // mask has changed.
        vframe_stream_control(idx, !read_lens_mask());
        d->pending_reset = RESET_NONE;
    } else if (pending == RESET_ROTATE) {
        rotate_reset(idx, d);
        d->pending_reset = RESET_NONE;
    }
    if (d->flags.load() == 0xff) {
        // The bound keeps one call from looping for as long as the producer keeps up; frames added
        // during dispatch can still be picked up within the four rounds.
        for (int i = 0; i < 4; i++) {
            VframeDesc *f = vframe_ring_get_first(&d->ring);
            if (!f)
                return 0;
            // The slot stays attached while handlers run. A handler that attaches it as well keeps
            // the count above zero after the detach below, so the data survives the head moving
            // on.
            vframe_ring_attach_desc_dev(idx, f);
            ams_event_trigger(idx, f, 1);
            vframe_ring_detach_desc_dev(idx, f);
            vframe_ring_move_head(&d->ring);
        }
        // Frames left after four rounds set the flag, so the next received frame notifies even if
        // just one is waiting.
        if (vframe_ring_get_first(&d->ring))
            d->notify_needed = 1;
    }
    return 0;
}

// Registers the models, then adds the "vframe" node, fills in its device hooks and registers the
// dispatch callback. If the node cannot be added, neither hooks nor callback are installed.
extern "C" void vframe_main(void)
{
    vframe_models_register();
    if (ams_data_driver_add("vframe") != 0) {
        LOGE("add vframe failed");
        return;
    }
    AmsNode *n = ams_data_driver_find("vframe");
    n->event_type_mask |= 0x11;
    n->init_dev = vframe_init_dev;
    n->deinit_dev = vframe_deinit_dev;
    n->control_dev = vframe_control_dev;
    ams_event_register(vframe_new_data_cb, nullptr, 0);
}

// Exposes the live ring without taking the mutex, so a caller sees changes made by both threads.
extern "C" VframeRing *vframe_test_ring(uint32_t idx)
{
    VframeDev *d = dev(idx);
    return d ? &d->ring : nullptr;
}
// Returns 0 for an invalid index as well as for a stopped stream.
extern "C" int vframe_stream_running(uint32_t idx)
{
    VframeDev *d = dev(idx);
    return d ? d->running : 0;
}
extern "C" int vframe_pending_reset(uint32_t idx)
{
    VframeDev *d = dev(idx);
    return d ? d->pending_reset.load() : 0;
}
extern "C" uint32_t vframe_frame_size(uint32_t idx)
{
    VframeDev *d = dev(idx);
    return d ? d->frame_size : 0;
}
