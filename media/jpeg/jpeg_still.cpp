/*
 * Serves single JPEG stills on demand from a capture stream that lives only while somebody waits.
 * A request starts the stream if needed and hands out a ticket, the capture thread's callback
 * stores each picture and counts it, and a take compares that count with the ticket and copies the
 * picture out. The waiting count decides the lifetime: the take or cancel that brings it to zero
 * tears the stream down. The lock covers just the picture and its counter.
 */
#include "media/jpeg/jpeg_still.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "media/avdc/avdc.h"
#include "platform/msg.h"

#define STILL_LOG(level, ...) msg_push_log((level), __func__, __LINE__, __VA_ARGS__)

namespace {

struct StillCtx {
    // Event loop only.
    AvdcHandler *handle = nullptr;
    uint32_t waiting = 0;
    // Under mu: the newest picture and how many have come since the start.
    std::mutex mu;
    std::vector<uint8_t> picture;
    uint32_t received = 0;
};

StillCtx g_still;

// Stream 10's capture thread: keeps the newest picture.
int still_recv_cb(void *user, const AvdcVideoFrame *frame)
{
    auto *ctx = static_cast<StillCtx *>(user);
    if (!ctx || !frame || !frame->total_len)
        return -1;
    std::lock_guard<std::mutex> l(ctx->mu);
    ctx->picture.clear();
    for (uint32_t i = 0; i < frame->pack_count && i < AVDC_MAX_PACKS; i++) {
        const AvdcPack &p = frame->packs[i];
        if (p.data && p.len)
            ctx->picture.insert(ctx->picture.end(), p.data, p.data + p.len);
    }
    ctx->received++;
    return 0;
}

void stop_stream()
{
    if (AvdcHandler *h = g_still.handle) {
        g_still.handle = nullptr;
        avdc_video_stop(h);
        avdc_video_exit(h);
        avdc_handler_free(h);
    }
    // Locked only after the stop calls, so a callback still storing a picture can get the lock and
    // finish. The received count is left as it is, so ticket numbers go on counting across runs.
    std::lock_guard<std::mutex> l(g_still.mu);
    // The pictures of one run answer only the requests of that run.
    std::vector<uint8_t>().swap(g_still.picture);
}

int start_stream()
{
    AvdcVideoAttr a{};
    a.stream_id = AVDC_STREAM_MAIN_STILL;
    a.codec = AVDC_CODEC_JPEG;
    // Size and rate are the main stream's; the capture layer fills them in.
    a.fps_num = 1;
    a.fps_den = 1;
    a.callback = still_recv_cb;
    a.user = &g_still;
    AvdcHandler *h = avdc_video_handler_create(&a);
    if (!h) {
        STILL_LOG(3, "[JPEG_STILL]create avdc video handler failed");
        return -1;
    }
    if (avdc_video_start(h) != 0) {
        STILL_LOG(3, "[JPEG_STILL]start still stream failed");
        avdc_video_exit(h);
        avdc_handler_free(h);
        return -1;
    }
    // Set only after a successful start, since a non-null handle is what request and take read as
    // a running stream.
    g_still.handle = h;
    return 0;
}

void end_request()
{
    if (g_still.waiting > 0 && --g_still.waiting == 0)
        stop_stream();
}

} // namespace

extern "C" int jpeg_still_request(uint32_t *ticket)
{
    if (!ticket)
        return -1;
    if (!g_still.handle && start_stream() != 0)
        return -1;
    g_still.waiting++;
    std::lock_guard<std::mutex> l(g_still.mu);
    *ticket = g_still.received + 1;
    return 0;
}

extern "C" int jpeg_still_take(uint32_t ticket, uint8_t **data, uint32_t *length)
{
    if (!data || !length)
        return -1;
    *data = nullptr;
    *length = 0;
    if (!g_still.handle) {
        end_request();
        return -1;
    }
    int r = 1;
    {
        // With 4 pictures received, a request gets ticket 5: 4 - 5 is -1 and the take returns 1;
        // the next picture makes it 0 and the copy is made. The picture stays stored, so other
        // waiting requests can take it too.
        std::lock_guard<std::mutex> l(g_still.mu);
        // Counted without wrapping trouble: a ticket is at most one ahead.
        if (static_cast<int32_t>(g_still.received - ticket) >= 0 && !g_still.picture.empty()) {
            auto *copy = static_cast<uint8_t *>(malloc(g_still.picture.size()));
            if (copy) {
                memcpy(copy, g_still.picture.data(), g_still.picture.size());
                *data = copy;
                *length = static_cast<uint32_t>(g_still.picture.size());
                r = 0;
            } else {
                r = -1;
            }
        }
    }
    if (r != 1)
        end_request();
    return r;
}

extern "C" void jpeg_still_cancel(uint32_t)
{
    end_request();
}

extern "C" int jpeg_still_running(void)
{
    return g_still.handle ? 1 : 0;
}
