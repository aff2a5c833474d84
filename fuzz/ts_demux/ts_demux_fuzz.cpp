// Transport stream from clients (talk audio, user audio uploads) through the
// demuxer: as the talk path binds it (ring of 4,136 bytes, a 6,144-byte audio
// queue, no video queue) and with both queues bound, fed in pieces.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "media/media/frame_queue.h"
#include "media/media/ringbuf.h"
#include "streaming/ts/ts_demux.h"

namespace {

// Copies the input into a ring piece by piece, steps the demuxer while enough bytes are waiting,
// and empties the frame queues after each step. No output is compared: a run passes by ending
// without a fault. The demuxer object is static, so each run initialises it again before binding
// its own ring and queues.
volatile uint32_t g_sink;

void take_frames(FrameQueue *q)
{
    if (!q)
        return;
    FrameRecord rec;
    // Stops at a count of 1, so the last counted record is neither read nor popped.
    while (framebuf_count(q) > 1) {
        framebuf_get_head_info(&rec, q);
        const uint8_t *p = framebuf_head_data(q);
        uint32_t n = framebuf_head_size(q);
        uint8_t x = 0;
        for (uint32_t i = 0; i < n; i++)
            x ^= p[i];   // every byte of a frame must be readable
        // The volatile sink keeps the compiler from dropping the byte reads above.
        g_sink = g_sink + x;
        framebuf_pop(q);
    }
}

void run(const uint8_t *data, size_t size, uint32_t ring_size, uint32_t queue_size, bool video, size_t piece)
{
    RingBuf ring;
    FrameQueue vq, aq;
    if (ringbuf_init(nullptr, 0, 0, ring_size, &ring) < 0)
        return;
    framebuf_init(nullptr, queue_size, &aq);
    framebuf_init(nullptr, queue_size, &vq);
    static TsDemux d;
    ts_demux_init(&d);
    ts_demux_set_input(&ring, &d);
    ts_demux_bind_queues(video ? &vq : nullptr, &aq, 0, &d);
    size_t off = 0;
    while (off < size) {
        size_t end = std::min(size, off + piece);
        while (off < end) {
            int room = ringbuf_free_space(&ring);
            // A full ring ends the copy early; the outer loop starts the next piece at off, so no
            // byte is skipped.
            if (room <= 0)
                break;
            size_t n = std::min<size_t>((size_t)room, end - off);
            memcpy(ringbuf_write_ptr(&ring), data + off, n);
            ringbuf_produce((uint32_t)n, &ring);
            off += n;
        }
        // Up to 376 bytes stay for the next piece, and at the end of the input they go unparsed.
        while (ringbuf_used(&ring) >= 377) {
            DemuxResult r = ts_demux_step(&d);
            if (r == TS_DEMUX_QUEUE_FULL) {
                take_frames(&aq);
                take_frames(video ? &vq : nullptr);
                // One retry after emptying the queues; if it is still refused, the partial data is
                // dropped so that the loop can go on.
                if (ts_demux_step(&d) == TS_DEMUX_QUEUE_FULL)
                    ts_demux_drop_partial(&d);
            }
            take_frames(&aq);
            take_frames(video ? &vq : nullptr);
        }
    }
    ringbuf_deinit(1, &ring);
    framebuf_deinit(1, &aq);
    framebuf_deinit(1, &vq);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    run(data, size, 4136, 6144, false, 5120);
    // Pieces run from 1 to 997 bytes: an input of 1000 bytes gives 1 + 3 = 4.
    run(data, size, 64 * 1024, 256 * 1024, true, 1 + size % 997);
    return 0;
}
