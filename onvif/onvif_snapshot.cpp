// The still picture behind the address GetSnapshotUri hands out
// ("http://<camera>/snapshot"): the newest picture of the JPEG snapshot
// stream (at the main stream's size when this route is the one to start
// it), behind HTTP Digest against the ONVIF account, a bounded number of
// requests per client address.
//
// Event-loop thread only: the HTTP server's GET route, the poll timer of the
// requests waiting for a first picture and the linger timer of the stream.
#include "onvif/onvif_snapshot.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <mbedtls/platform_util.h>

#include "core/datastore/ds.h"
#include "core/webapi/uhttpd.h"
#include "media/jpeg/jpeg_stream.h"
#include "media/video_models/video_models.h"
#include "onvif/soap.h"
#include "platform/bytes.h"
#include "platform/inet.h"
#include "platform/msg.h"
#include "platform/orva_time.h"
#include "streaming/rtsp/rtsp_auth.h"

namespace {

enum {
    kClients = 32,           // client addresses whose request rate is counted
    kBurst = 8,              // requests a client may make at once
    kRefillPerSecond = 4,    // and then this many a second
    kNonces = 32,
    kNonceSeconds = 60,
    kWaiters = 4,            // requests waiting for the stream's first picture
    kWaitMs = 3000,
    kPollMs = 50,
    kLingerSeconds = 10,     // the stream stays up this long after a request
};

struct client_rate {
    uint32_t addr;
    uint64_t stamp_ms;       // last refill
    int32_t tokens;          // in thousandths of a request
    bool used;
};

struct issued_nonce {
    uint32_t addr;
    uint64_t until_ms;
    char text[RTSP_NONCE_LEN + 1];
};

struct waiter {
    http_context *ctx;
    int sock;
    ringbuffer_reader_t reader;
    uint64_t deadline_ms;
};

client_rate g_rates[kClients];
issued_nonce g_nonces[kNonces];
waiter g_waiters[kWaiters];
int g_poll_timer = -1;
int g_linger_timer = -1;
bool g_stream_held = false;
int g_linger_left = 0;

uint64_t now_ms() { return orva_get_us() / 1000; }

// Token bucket per address: refilled with the time since the last request;
// the oldest entry gives way to a new address.
bool rate_ok(uint32_t addr)
{
    uint64_t now = now_ms();
    client_rate *e = nullptr, *oldest = nullptr;
    for (client_rate &r : g_rates) {
        if (r.used && r.addr == addr) {
            e = &r;
            break;
        }
        if (!r.used) {
            if (!oldest || oldest->used)
                oldest = &r;
        } else if (!oldest || (oldest->used && r.stamp_ms < oldest->stamp_ms)) {
            oldest = &r;
        }
    }
    if (!e) {
        e = oldest;
        *e = client_rate{addr, now, kBurst * 1000, true};
    }
    uint64_t gained = (now - e->stamp_ms) * kRefillPerSecond;
    e->stamp_ms = now;
    int64_t t = e->tokens + static_cast<int64_t>(gained);
    e->tokens = static_cast<int32_t>(t > kBurst * 1000 ? kBurst * 1000 : t);
    if (e->tokens < 1000)
        return false;
    e->tokens -= 1000;
    return true;
}

const char *new_nonce(uint32_t addr)
{
    uint64_t now = now_ms();
    issued_nonce *slot = &g_nonces[0];
    for (issued_nonce &n : g_nonces) {
        if (n.until_ms < now) {
            slot = &n;
            break;
        }
        if (n.until_ms < slot->until_ms)
            slot = &n;
    }
    if (rtsp_auth_new_nonce(slot->text) != 0)
        return nullptr;
    slot->addr = addr;
    slot->until_ms = now + kNonceSeconds * 1000;
    return slot->text;
}

// The Digest value of the request checked against every live nonce this
// address was given (a nonce handed to another address proves nothing).
bool digest_ok(const http_context *ctx, uint32_t addr)
{
    const char *value = ctx->authorization;
    if (!value)
        return false;
    while (*value == ' ' || *value == '\t')
        value++;
    // Digest only: a Basic value would carry the password in clear text.
    if (strncasecmp(value, "Digest", 6) != 0)
        return false;
    int len = static_cast<int>(strnlen(value, HTTP_HEADER_BUF));
    RtspAuth auth{};
    if (onvif_account_credentials(auth.user, sizeof auth.user, auth.password, sizeof auth.password) != 0)
        return false;
    auth.count = 1;
    auth.auth_required = 1;
    rtsp_auth_init_realm(&auth);
    bool ok = false;
    uint64_t now = now_ms();
    for (const issued_nonce &n : g_nonces) {
        if (ok || n.until_ms < now || n.addr != addr || !n.text[0])
            continue;
        ok = rtsp_check_authorization(&auth, value, len, "GET", n.text) == 0;
    }
    mbedtls_platform_zeroize(&auth, sizeof auth);
    return ok;
}

int send_all(http_context *ctx, const void *data, size_t len)
{
    return http_send_block(ctx, data, len, 100) == static_cast<int>(len) ? 0 : -1;
}

void answer_status(http_context *ctx, int status, const char *extra)
{
    char head[512];
    const char *text = http_status_text(status);
    int n = std::snprintf(head, sizeof head,
                          "HTTP/1.1 %d %s\r\nConnection: close\r\nCache-Control: no-cache\r\n%sContent-Length: 0\r\n\r\n",
                          status, text ? text : "Error", extra ? extra : "");
    if (n > 0 && static_cast<size_t>(n) < sizeof head)
        send_all(ctx, head, static_cast<size_t>(n));
}

void answer_challenge(http_context *ctx, uint32_t addr)
{
    RtspAuth auth{};
    rtsp_auth_init_realm(&auth);
    const char *nonce = new_nonce(addr);
    if (!nonce) {
        answer_status(ctx, 503, nullptr);
        return;
    }
    char extra[256];
    std::snprintf(extra, sizeof extra, "WWW-Authenticate: Digest realm=\"%s\", nonce=\"%s\"\r\n",
                  auth.realm, nonce);
    answer_status(ctx, 401, extra);
}

// The picture's bytes as the answer: 0, or -1 when there was none to send.
int answer_picture(http_context *ctx, ringbuffer_reader_t *reader)
{
    ringbuffer_unit_t unit{};
    if (get_newest_jpeg(reader, &unit) != 0)
        return -1;
    int r = -1;
    if (unit.data && unit.size > JPEG_UNIT_HEADER) {
        uint32_t len = get_be32(unit.data + 8);
        if (len > unit.size - JPEG_UNIT_HEADER)
            len = unit.size - JPEG_UNIT_HEADER;
        char head[256];
        int n = std::snprintf(head, sizeof head,
                              "HTTP/1.1 200 OK\r\nConnection: close\r\nCache-Control: no-cache\r\n"
                              "Content-Type: image/jpeg\r\nContent-Length: %u\r\n\r\n",
                              len);
        if (len > 0) {
            if (send_all(ctx, head, static_cast<size_t>(n)) != 0 ||
                send_all(ctx, unit.data + JPEG_UNIT_HEADER, len) != 0)
                ONVIF_LOG(2, "[ONVIF]snapshot answer cut short.");
            r = 0;
        }
    }
    release_a_jpeg(reader, &unit);
    return r;
}

void stop_stream()
{
    if (g_stream_held)
        stop_jpeg_stream();
    g_stream_held = false;
}

void linger_cb(void *)
{
    bool waiting = false;
    for (const waiter &w : g_waiters)
        waiting = waiting || w.ctx;
    if (waiting || --g_linger_left > 0)
        return;
    stop_stream();
    inet_del_timer(g_linger_timer);
    g_linger_timer = -1;
}

// The stream at the main stream's size; when another user runs it at its
// own size, a reference to that one (its pictures are the ones there are).
int hold_stream()
{
    g_linger_left = kLingerSeconds;
    if (g_linger_timer < 0)
        g_linger_timer = inet_add_timer(linger_cb, nullptr, 1, -1);
    if (g_stream_held)
        return 0;
    VideoMain vm{};
    JpegStreamParams p{1920, 1080, 0x300000, 2, 1};
    if (ds_read("/video/main", &vm, sizeof vm) == static_cast<int>(sizeof vm)) {
        vm.resolution[sizeof vm.resolution - 1] = '\0';
        video_parse_resolution(vm.resolution, &p.width, &p.height);
    }
    JpegStreamParams running{};
    if (start_jpeg_stream(&p) != 0 &&
        (jpeg_stream_get_params(&running) != 0 || start_jpeg_stream(&running) != 0)) {
        ONVIF_LOG(2, "[ONVIF]snapshot stream could not be started.");
        return -1;
    }
    g_stream_held = true;
    return 0;
}

bool waiter_alive(const waiter &w)
{
    return w.ctx && w.ctx->held && w.ctx->state == 0 && w.ctx->sock == w.sock;
}

void end_waiter(waiter &w, bool picture)
{
    if (waiter_alive(w)) {
        if (!picture)
            answer_status(w.ctx, 503, "Retry-After: 1\r\n");
        http_context_release(w.ctx);
    }
    if (w.reader)
        detach_jpeg_ring_buffer(&w.reader);
    w = waiter{};
}

void poll_cb(void *)
{
    uint64_t now = now_ms();
    bool left = false;
    for (waiter &w : g_waiters) {
        if (!w.ctx)
            continue;
        if (!waiter_alive(w)) {
            end_waiter(w, true);   // the connection went: nothing to answer
            continue;
        }
        if (answer_picture(w.ctx, &w.reader) == 0)
            end_waiter(w, true);
        else if (now >= w.deadline_ms)
            end_waiter(w, false);
        else
            left = true;
    }
    if (!left && g_poll_timer >= 0) {
        inet_del_timer(g_poll_timer);
        g_poll_timer = -1;
    }
}

int snapshot_get(http_context *ctx)
{
    uint32_t addr = ctx->peer.sin_addr.s_addr;
    ctx->status = 200;
    if (!rate_ok(addr)) {
        ONVIF_LOG(1, "[ONVIF]snapshot requests of a client over their rate.");
        ctx->status = 429;
        answer_status(ctx, 429, "Retry-After: 1\r\n");
        return 0;
    }
    if (!digest_ok(ctx, addr)) {
        ctx->status = 401;
        answer_challenge(ctx, addr);
        return 0;
    }
    if (hold_stream() != 0) {
        ctx->status = 503;
        answer_status(ctx, 503, "Retry-After: 1\r\n");
        return 0;
    }
    waiter *slot = nullptr;
    for (waiter &w : g_waiters)
        if (!w.ctx && !slot)
            slot = &w;
    ringbuffer_reader_t reader = 0;
    if (attach_jpeg_ring_buffer(&reader) != 0) {
        ctx->status = 503;
        answer_status(ctx, 503, "Retry-After: 1\r\n");
        return 0;
    }
    if (answer_picture(ctx, &reader) == 0) {
        detach_jpeg_ring_buffer(&reader);
        return 0;
    }
    // A stream that has only just started has no picture yet.
    if (!slot) {
        detach_jpeg_ring_buffer(&reader);
        ctx->status = 503;
        answer_status(ctx, 503, "Retry-After: 1\r\n");
        return 0;
    }
    *slot = waiter{ctx, ctx->sock, reader, now_ms() + kWaitMs};
    http_context_hold(ctx, kWaitMs / 1000 + 5);
    if (g_poll_timer < 0)
        g_poll_timer = inet_add_high_precision_timer(poll_cb, nullptr, kPollMs, -1);
    return 0;
}

} // namespace

extern "C" int onvif_snapshot_register(void)
{
    return http_get_route_register(ONVIF_SNAPSHOT_PATH, snapshot_get);
}
