// The still picture behind the address GetSnapshotUri hands out
// ("http://<camera>/snapshot"): a JPEG of the main stream's current picture
// at the main stream's size, taken for the request by the capture layer's
// still pictures (media/jpeg/jpeg_still.h; nothing is encoded while nobody
// asks, and the JPEG snapshot stream of the memory card keeps its own size),
// behind HTTP Digest against the ONVIF account, a bounded number of requests
// per client address.
//
// Event-loop thread only: the HTTP server's GET route and the poll timer of
// the requests waiting for their picture.
#include "onvif/onvif_snapshot.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <mbedtls/platform_util.h>

#include "core/webapi/uhttpd.h"
#include "media/jpeg/jpeg_still.h"
#include "onvif/soap.h"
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
    kWaiters = kBurst,       // requests waiting for their picture
    kWaitMs = 3000,
    kPollMs = 10,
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
    uint32_t ticket;
    uint64_t deadline_ms;
};

client_rate g_rates[kClients];
issued_nonce g_nonces[kNonces];
waiter g_waiters[kWaiters];
int g_poll_timer = -1;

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

void answer_picture(http_context *ctx, const uint8_t *data, uint32_t len)
{
    // A full-size picture is some hundred kilobytes and the sender waits
    // on the event loop while the socket is full: room for the whole answer
    // lets the kernel take it at once, however slowly the client reads.
    int room = static_cast<int>(len) + 4096;
    if (ctx->sock >= 0)
        setsockopt(ctx->sock, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    char head[256];
    int n = std::snprintf(head, sizeof head,
                          "HTTP/1.1 200 OK\r\nConnection: close\r\nCache-Control: no-cache\r\n"
                          "Content-Type: image/jpeg\r\nContent-Length: %u\r\n\r\n",
                          len);
    if (send_all(ctx, head, static_cast<size_t>(n)) != 0 || send_all(ctx, data, len) != 0)
        ONVIF_LOG(2, "[ONVIF]snapshot answer cut short.");
}

bool waiter_alive(const waiter &w)
{
    return w.ctx && w.ctx->held && w.ctx->state == 0 && w.ctx->sock == w.sock;
}

// The request's end: its picture, 503 when none came, nothing when the
// client went.
void end_waiter(waiter &w, const uint8_t *picture, uint32_t len)
{
    if (waiter_alive(w)) {
        if (picture)
            answer_picture(w.ctx, picture, len);
        else
            answer_status(w.ctx, 503, "Retry-After: 1\r\n");
        http_context_release(w.ctx);
    }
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
            jpeg_still_cancel(w.ticket);   // the connection went: nothing to answer
            w = waiter{};
            continue;
        }
        uint8_t *data = nullptr;
        uint32_t len = 0;
        int r = jpeg_still_take(w.ticket, &data, &len);
        if (r == 0) {
            end_waiter(w, data, len);
        } else if (r < 0) {
            end_waiter(w, nullptr, 0);
        } else if (now >= w.deadline_ms) {
            ONVIF_LOG(2, "[ONVIF]no snapshot picture in time.");
            jpeg_still_cancel(w.ticket);
            end_waiter(w, nullptr, 0);
        } else {
            left = true;
        }
        free(data);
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
    waiter *slot = nullptr;
    for (waiter &w : g_waiters)
        if (!w.ctx && !slot)
            slot = &w;
    uint32_t ticket = 0;
    if (!slot || jpeg_still_request(&ticket) != 0) {
        if (slot)
            ONVIF_LOG(2, "[ONVIF]snapshot picture could not be taken.");
        ctx->status = 503;
        answer_status(ctx, 503, "Retry-After: 1\r\n");
        return 0;
    }
    // The picture is taken after the request: answered from the poll timer.
    *slot = waiter{ctx, ctx->sock, ticket, now_ms() + kWaitMs};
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
