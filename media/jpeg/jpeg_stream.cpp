/*
 * Runs one shared JPEG capture stream and publishes its pictures through a numbered ring. The
 * first start builds the ring and then the capture handler, whose callback packs each picture
 * behind a 16-byte header and pushes it; later starts with equal parameters just add a reference,
 * and the stop that drops the last one dismantles both. Readers attach, then fetch the newest unit
 * and release it, and detach in the end. All of it hangs on one global context, whose state field
 * gates stop, attach and fetch.
 */
#include "media/jpeg/jpeg_stream.h"

#include <string.h>

#include <atomic>

#include "media/avdc/avdc.h"
#include "platform/bytes.h"
#include "platform/msg.h"

#define JPEG_LOG(level, ...) msg_push_log((level), __func__, __LINE__, __VA_ARGS__)

namespace {

struct JpegStreamCtx {
    uint32_t state = 0;                     // 0 not ready, 1 ready
    uint32_t ring_id = 0;                   // JPEG_RING_ID while the ring exists
    // Atomic because the capture thread loads it while start and teardown change it from other
    // threads.
    std::atomic<ringbuffer_t *> ring{nullptr};
    int32_t refs = 0;
    AvdcVideoAttr attr{};
    AvdcHandler *handle = nullptr;
    JpegStreamParams params{};
};

JpegStreamCtx g_jpeg;

bool same_params(const JpegStreamParams &a, const JpegStreamParams &b)
{
    return a.width == b.width && a.height == b.height && a.ring_param == b.ring_param && a.fps_num == b.fps_num &&
           a.fps_den == b.fps_den;
}

void jpeg_stream_set_config(AvdcVideoAttr *a, const JpegStreamParams *p)
{
    *a = AvdcVideoAttr{};
    a->stream_id = AVDC_STREAM_JPEG;
    // Rounds down to a multiple of 8 in width and of 2 in height: 1283x721 becomes 1280x720. The
    // caller's own numbers stay in params, so later starts are compared with the unrounded size.
    a->width = a->max_width = p->width & ~7u;
    a->height = a->max_height = p->height & ~1u;
    a->codec = AVDC_CODEC_JPEG;
    bool good = false;
    if (p->fps_num && p->fps_den) {
        // Integer division, so the range test sees the whole part only: 25/2 gives 12 and passes,
        // 1/2 gives 0 and falls back to 1/1. An accepted rate is still passed on as the exact
        // fraction.
        uint32_t q = p->fps_num / p->fps_den;
        if (q >= 1 && q <= 30) {
            a->fps_num = p->fps_num;
            a->fps_den = p->fps_den;
            JPEG_LOG(0, "[JPEG_STREAM]set jpeg framerate %u!", q);
            good = true;
        } else {
            JPEG_LOG(3, "[JPEG_STREAM]ERROR framerate = %u", q);
        }
    }
    if (!good) {
        a->fps_num = 1;
        a->fps_den = 1;
        JPEG_LOG(3, "[JPEG_STREAM]Check jpeg framerate error, set as default!");
    }
}

// Stream 9's capture thread: one picture into one ring unit.
int jpeg_stream_recv_cb(void *user, const AvdcVideoFrame *frame)
{
    auto *ctx = static_cast<JpegStreamCtx *>(user);
    if (!ctx || !frame) {
        JPEG_LOG(3, "[JPEG_STREAM]invalid param.");
        return -1;
    }
    ringbuffer_t *ring = ctx->ring.load();
    if (!ring) {
        JPEG_LOG(3, "[JPEG_STREAM]ringbuffer is NULL. init it first.");
        return -1;
    }
    ringbuffer_unit_t unit{};
    if (ringbuffer_get_empty_buffer(ring, frame->total_len + JPEG_UNIT_HEADER, &unit) != 0 || !unit.data) {
        JPEG_LOG(3, "[JPEG_STREAM]ringbuffer_get_empty_buffer fail.");
        return -1;
    }
    // What the unit offers for JPEG bytes; 0 if it is no larger than the header, which keeps the
    // subtraction from wrapping.
    uint32_t room = unit.size > JPEG_UNIT_HEADER ? unit.size - JPEG_UNIT_HEADER : 0;
    uint32_t used = 0;
    for (uint32_t i = 0; i < frame->pack_count && i < AVDC_MAX_PACKS; i++) {
        const AvdcPack &p = frame->packs[i];
        // used never exceeds room, so room - used cannot wrap, and a pack longer than the rest is
        // left out instead of written past the unit.
        if (!p.data || !p.len || p.len > room - used)
            continue;
        memcpy(unit.data + JPEG_UNIT_HEADER + used, p.data, p.len);
        used += p.len;
    }
    // The header comes last because the length is known only after the copy; the unit is cut to
    // the bytes used before it is pushed.
    put_be64(unit.data, frame->pts);
    put_be32(unit.data + 8, used);
    unit.size = JPEG_UNIT_HEADER + used;
    ringbuffer_push_unit(ring, &unit);
    return 0;
}

void teardown()
{
    // The capture handler goes first, so that the ring is destroyed after its producer has been
    // told to stop. A start that failed halfway is cleared up here as well, hence the check on
    // each pointer.
    if (g_jpeg.handle) {
        avdc_video_stop(g_jpeg.handle);
        avdc_video_exit(g_jpeg.handle);
        avdc_handler_free(g_jpeg.handle);
        g_jpeg.handle = nullptr;
    }
    if (ringbuffer_t *r = g_jpeg.ring.exchange(nullptr))
        ringbuffer_destroy(r);
    g_jpeg.ring_id = 0;
    g_jpeg.state = 0;
}

} // namespace

extern "C" int start_jpeg_stream(const JpegStreamParams *p)
{
    if (!p) {
        JPEG_LOG(3, "[JPEG_STREAM]invalid param.");
        return -1;
    }
    if (g_jpeg.state == 1) {
        JPEG_LOG(0, "[JPEG_STREAM]jpeg stream has been ready.");
        if (!same_params(*p, g_jpeg.params)) {
            JPEG_LOG(3, "[JPEG_STREAM]jpeg stream param is not same. start fail.");
            return -1;
        }
        JPEG_LOG(0, "[JPEG_STREAM]jpeg stream param same.");
        g_jpeg.refs++;
        return 0;
    }
    if (g_jpeg.refs == 0)
        g_jpeg.params = *p;
    jpeg_stream_set_config(&g_jpeg.attr, p);
    bool ok = false;
    ringbuffer_t *ring = ringbuffer_create(JPEG_RING_ID, p->ring_param, RINGBUFFER_OVERWRITE);
    if (!ring) {
        JPEG_LOG(3, "[JPEG_STREAM]ringbuffer_create error.");
    } else {
        // Published before the handler exists, since the callback refuses pictures while ring is
        // null.
        g_jpeg.ring = ring;
        g_jpeg.ring_id = JPEG_RING_ID;
        g_jpeg.attr.callback = jpeg_stream_recv_cb;
        g_jpeg.attr.user = &g_jpeg;
        g_jpeg.handle = avdc_video_handler_create(&g_jpeg.attr);
        if (!g_jpeg.handle)
            JPEG_LOG(3, "[JPEG_STREAM]create avdc video handler failed");
        else
            ok = avdc_video_start(g_jpeg.handle) == 0;
    }
    if (!ok) {
        teardown();
        g_jpeg.refs = 0;
        g_jpeg.params = JpegStreamParams{};
        JPEG_LOG(3, "[JPEG_STREAM]init_jpeg_content error.");
        return -1;
    }
    g_jpeg.state = 1;
    g_jpeg.refs++;
    return 0;
}

extern "C" int stop_jpeg_stream(void)
{
    if (g_jpeg.state != 1) {
        JPEG_LOG(0, "[JPEG_STREAM]jpeg stream is not ready yet.");
        return 0;
    }
    if (--g_jpeg.refs <= 0) {
        teardown();
        g_jpeg.refs = 0;
        g_jpeg.params = JpegStreamParams{};
    }
    return 0;
}

extern "C" int attach_jpeg_ring_buffer(ringbuffer_reader_t *reader)
{
    if (!reader) {
        JPEG_LOG(3, "[JPEG_STREAM]invalid param.");
        return -1;
    }
    if (g_jpeg.state != 1) {
        JPEG_LOG(3, "[JPEG_STREAM]start jpeg stream first.");
        return -1;
    }
    if (ringbuffer_attach(JPEG_RING_ID, reader) != 0) {
        JPEG_LOG(3, "[JPEG_STREAM]ringbuffer_attach fail.");
        return -1;
    }
    return 0;
}

extern "C" int detach_jpeg_ring_buffer(ringbuffer_reader_t *reader)
{
    if (!reader) {
        JPEG_LOG(3, "[JPEG_STREAM]invalid param.");
        return -1;
    }
    // 0 marks a reader that is not attached, so a second detach does nothing and still succeeds.
    if (*reader == 0) {
        JPEG_LOG(1, "[JPEG_STREAM]ring buffer has not been attach.");
        return 0;
    }
    ringbuffer_detach(reader);
    *reader = 0;
    return 0;
}

extern "C" int get_newest_jpeg(ringbuffer_reader_t *reader, ringbuffer_unit_t *unit)
{
    if (!reader || *reader == 0 || !unit) {
        JPEG_LOG(3, "[JPEG_STREAM]invalid param.");
        return -1;
    }
    if (g_jpeg.state != 1) {
        JPEG_LOG(3, "[JPEG_STREAM]start jpeg stream first.");
        return -1;
    }
    memset(unit, 0, sizeof *unit);
    return ringbuffer_get_latest_unit(*reader, unit);
}

extern "C" int release_a_jpeg(ringbuffer_reader_t *reader, ringbuffer_unit_t *unit)
{
    if (!reader || !unit) {
        JPEG_LOG(3, "[JPEG_STREAM]invalid param.");
        return -1;
    }
    ringbuffer_put_unit(*reader, unit);
    return 0;
}

extern "C" int jpeg_stream_get_params(JpegStreamParams *out)
{
    if (!out || g_jpeg.state != 1)
        return -1;
    *out = g_jpeg.params;
    return 0;
}

extern "C" int jpeg_stream_get_resolution(uint32_t out[2])
{
    if (!out)
        return -1;
    // Not tied to state: both are 0 before the first start, and teardown leaves attr alone, so
    // after a stop the last configured size is still returned.
    out[0] = g_jpeg.attr.width;
    out[1] = g_jpeg.attr.height;
    return 0;
}
