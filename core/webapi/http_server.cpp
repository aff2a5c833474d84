// The local server's core: the "uhttpd" module and its configuration, the
// listening sockets and listen groups, the 20 request contexts, the request
// parser's driver, the response writer and the one-second housekeeping tick.
//
// Event-loop thread only (the module's init runs on the init thread before
// any listener exists).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/datastore/ds.h"
#include "core/sslapi/sslapi.h"
#include "core/webapi/ds_vorn.h"
#include "core/webapi/http_internal.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"
#include "platform/utils.h"

const char *const http_content_type_text[HTTP_CT_COUNT] = {
    "text/html", "x-bin/octet-stream", "text/plain", "text/html", "text/html", "text/html", "text/xml",
    "image/gif", "image/jpeg", "text/css", "application/javascript", "application/x-zip-compressed",
    "application/json",
};

namespace {

// ---- configuration "/uhttpd/main" (20 bytes)

constexpr uint32_t kMainSize = 20;
const ds_option_desc k_main_opts[] = {
    {.name = "listen_http", .type = OPT_TYPE_UINT16, .flags = 0, .offset = 0, .size = 2, .extra = nullptr},
    {.name = "listen_https", .type = OPT_TYPE_UINT16, .flags = 0, .offset = 2, .size = 2, .extra = nullptr},
    {.name = "http_recv_timeout", .type = OPT_TYPE_UINT16, .flags = 0, .offset = 4, .size = 2, .extra = nullptr},
    {.name = "enabled", .type = OPT_TYPE_SWITCH, .flags = 0, .offset = 8, .size = 4, .extra = nullptr},
    {.name = "http_enabled", .type = OPT_TYPE_SWITCH, .flags = 0, .offset = 12, .size = 4, .extra = nullptr},
    {.name = "https_enabled", .type = OPT_TYPE_SWITCH, .flags = 0, .offset = 16, .size = 4, .extra = nullptr},
};
const ds_segment_desc k_main_seg[] = {{"main", 1, 0, DS_LIMIT_RW, DS_ACCESS_ADMIN | DS_ACCESS_ROOT, kMainSize,
                                       k_main_opts, 6}};
const ds_section_desc k_main_secs[] = {{"main", 1, k_main_seg}};
const ds_table_desc k_uhttpd_tables[] = {{"main", DS_ATTR_CONFIG, 0, 0, 1, k_main_secs}};

int uhttpd_check_main(ds_bin_area *) { return 0; }

const ds_watch k_model_watch[] = {{"/uhttpd/main", DS_WATCH_CHECK}};
const ds_module_desc k_uhttpd_model = {.name = "uhttpd_data_model", .init = nullptr, .check = uhttpd_check_main,
                                       .reload = nullptr, .start = nullptr, .stop = nullptr, .table_count = 1,
                                       .tables = k_uhttpd_tables, .watch_count = 1, .watches = k_model_watch};

const ds_watch k_uhttpd_watch[] = {
    {"/uhttpd/main", DS_WATCH_RELOAD},
    {"/user_management/root", DS_WATCH_RELOAD},
    {"/upgrade/status", DS_WATCH_RELOAD},
    {"/zt_manage/factory_mode", DS_WATCH_RELOAD},
};
const ds_module_desc k_uhttpd = {.name = "uhttpd", .init = uhttpd_init, .check = nullptr, .reload = uhttpd_reload,
                                 .start = uhttpd_start, .stop = nullptr, .table_count = 0, .tables = nullptr,
                                 .watch_count = 4, .watches = k_uhttpd_watch};

uhttpd_config g_cfg;
int g_factory_mode;
http_listen_group g_groups[HTTP_LISTEN_GROUPS];

struct Listener {
    int sock = -1;
    int group = -1;
    uint16_t port = 0;   // bound on every address: the local port of what it accepts
    bool own = false;    // opened by the server's start (closed by its port changes)
    bool inherit = false;   // accepted sockets come with the options below
};
// Group 1 (HTTPS), group 0 (HTTP), the port-80 socket of group 3, and what
// the ONVIF server opens: 2020 and one port per event pull point (33).
Listener g_listeners[40];
bool g_opening_own;   // the server's start is opening its own listeners

http_context g_ctx[HTTP_MAX_CONTEXTS];
int g_last_used = HTTP_MAX_CONTEXTS - 1;
int g_tick_timer = -1;

uint16_t pv_u16(const uint8_t *p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

uint32_t pv_u32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

int read_config(uhttpd_config *c)
{
    uint8_t buf[kMainSize] = {};
    if (ds_read("/uhttpd/main", buf, sizeof buf) != static_cast<int>(kMainSize))
        return -1;
    c->listen_http = pv_u16(buf + 0);
    c->listen_https = pv_u16(buf + 2);
    c->http_recv_timeout = pv_u16(buf + 4);
    c->enabled = pv_u32(buf + 8);
    c->http_enabled = pv_u32(buf + 12);
    c->https_enabled = pv_u32(buf + 16);
    return 0;
}

void read_factory_mode()
{
    uint8_t buf[4] = {};
    g_factory_mode = ds_read("/zt_manage/factory_mode", buf, 4) == 4 && pv_u32(buf) != 0;
}

int match_https(uint16_t port) { return port == g_cfg.listen_https; }
int match_http(uint16_t port) { return port == g_cfg.listen_http; }

int http_parser(http_context *ctx);
void on_readable(int fd, void *arg);

void close_file(http_context *ctx)
{
    if (ctx->file_fd >= 0)
        close(ctx->file_fd);
    ctx->file_fd = -1;
}

void release_buffers(http_context *ctx)
{
    if (ctx->held)
        return;
    std::free(ctx->content_buf);
    ctx->content_buf = nullptr;
    std::free(ctx->header_buf);
    ctx->header_buf = nullptr;
    std::free(ctx->rsp_body);
    ctx->rsp_body = nullptr;
    ctx->rsp_body_len = 0;
    close_file(ctx);
}

// ---- closing accepted sockets
//
// Every accepted socket lingers 5 s at close: close() waits until the answer
// and the FIN are acknowledged. Done right after the answer, that wait would
// hold the loop until the client's side has run; so the socket is shut down
// at once (the FIN goes out) and closed at the end of the loop's pass, once
// the FIN is acknowledged, which is then immediate. A peer that has not
// acknowledged within the 5 s has its socket closed as the kernel's own
// linger would leave it: closing in the background.

struct Closing {
    int fd;
    uint64_t deadline_us;
};
std::vector<Closing> g_closing;
int g_close_timer = -1;

bool fin_unacknowledged(int fd)
{
    struct tcp_info ti {};
    socklen_t len = sizeof ti;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0)
        return false;
    return ti.tcpi_state == TCP_FIN_WAIT1 || ti.tcpi_state == TCP_CLOSING || ti.tcpi_state == TCP_LAST_ACK;
}

void close_now(int fd)
{
    struct linger off = {0, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    close(fd);
}

void close_pending(void *)
{
    g_close_timer = -1;
    uint64_t now = orva_get_us();
    size_t keep = 0;
    for (Closing &c : g_closing) {
        if (!fin_unacknowledged(c.fd))
            close(c.fd);
        else if (now >= c.deadline_us)
            close_now(c.fd);
        else
            g_closing[keep++] = c;
    }
    g_closing.resize(keep);
    if (!g_closing.empty())
        g_close_timer = inet_add_high_precision_timer(close_pending, nullptr, 10, 1);
}

void close_later(int fd)
{
    try {
        g_closing.push_back(Closing{fd, orva_get_us() + 5000000});
    } catch (const std::bad_alloc &) {
        close(fd);
        return;
    }
    if (g_close_timer < 0) {
        g_close_timer = inet_add_high_precision_timer(close_pending, nullptr, 0, 1);
        if (g_close_timer < 0) {
            g_closing.pop_back();
            close(fd);
        }
    }
}

void close_all_pending()
{
    if (g_close_timer >= 0)
        inet_del_timer(g_close_timer);
    g_close_timer = -1;
    for (Closing &c : g_closing)
        close_now(c.fd);
    g_closing.clear();
}

void close_socket(http_context *ctx)
{
    if (ctx->sock >= 0 && ctx->watch_id >= 0)
        inet_del_socket(ctx->sock);
    ctx->watch_id = -1;
    if (ctx->ssl) {
        // The TLS context sends its close-notify, shuts the socket down and
        // closes its descriptor; a second descriptor of the socket keeps the
        // lingering close for the end of the pass, as for plain sockets.
        int keep = ctx->sock >= 0 ? fcntl(ctx->sock, F_DUPFD_CLOEXEC, 0) : -1;
        ztssl_server_free(ctx->ssl);   // closes the socket it owns
        ctx->ssl = nullptr;
        if (keep >= 0)
            close_later(keep);
    } else if (ctx->sock >= 0) {
        shutdown(ctx->sock, SHUT_RDWR);
        close_later(ctx->sock);
    }
    ctx->sock = -1;
}

// A client refused before its request was read to the end gets its answer
// read: closing with unread data would reset the connection and lose it.
void start_linger(http_context *ctx)
{
    if (ctx->ssl && ctx->handshake_done)
        mbedtls_ssl_close_notify(&ctx->ssl->ssl);
    shutdown(ctx->sock, SHUT_WR);
    ctx->linger = 1;
    ctx->idle = HTTP_LINGER_SECONDS;
}

void drain_linger(http_context *ctx)
{
    char scratch[4096];
    for (int i = 0; i < 64; i++) {
        ssize_t n = recv(ctx->sock, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        http_free_context(ctx);
        return;
    }
}

// The connection after its request: closed, kept for a file answer that is
// still being sent, or kept reading what a refused client still sends.
void after_request(http_context *ctx, int result)
{
    if (ctx->held)
        return;
    if (result == -1 || ctx->sock < 0) {
        http_free_context(ctx);
        return;
    }
    if (ctx->async_remaining > 0)
        return;
    if (ctx->linger) {
        start_linger(ctx);
        return;
    }
    http_free_context(ctx);
}

// A connection whose request has not come in full yet (its head, its body
// or its TLS handshake): nothing of it has been served, so its slot may be
// taken. An upload its client was authorised for is not: it may take long.
bool request_pending(const http_context *c)
{
    return c->state == 0 && !c->held && !c->linger && c->async_remaining == 0 && !c->special_allowed;
}

uint32_t addr_of(const http_context *c) { return c->peer.sin_addr.s_addr; }

int contexts_of(uint32_t addr)
{
    int n = 0;
    for (const http_context &c : g_ctx)
        n += c.state == 0 && addr_of(&c) == addr;
    return n;
}

// The oldest pending request of `addr`, or of any address when `addr` is 0;
// with `over_share`, only of addresses that hold more than their share.
http_context *oldest_pending(uint32_t addr, bool over_share)
{
    http_context *oldest = nullptr;
    for (http_context &c : g_ctx) {
        if (!request_pending(&c) || (addr && addr_of(&c) != addr))
            continue;
        if (over_share && contexts_of(addr_of(&c)) <= HTTP_PER_ADDRESS)
            continue;
        if (!oldest || c.accepted_us < oldest->accepted_us)
            oldest = &c;
    }
    return oldest;
}

http_context *take_over(http_context *c)
{
    HTTPD_LOG(2, "[HTTPD]incomplete request taken over.");
    http_free_context(c);
    g_last_used = static_cast<int>(c - g_ctx);
    return c;
}

// The context for a new connection from `addr` (network byte order).
http_context *choose_context(uint32_t addr)
{
    for (int k = 1; k <= HTTP_MAX_CONTEXTS; k++) {
        int i = (g_last_used + k) % HTTP_MAX_CONTEXTS;
        if (g_ctx[i].state == 1 && !g_ctx[i].held) {
            g_last_used = i;
            return &g_ctx[i];
        }
    }
    // The pool is full. An address that holds its share of it (a quarter)
    // gets no slot of another client: only its own oldest unfinished
    // request gives way, or the connection is refused.
    if (contexts_of(addr) >= HTTP_PER_ADDRESS) {
        http_context *own = oldest_pending(addr, false);
        return own ? take_over(own) : nullptr;
    }
    // Connections that hold a slot without ever completing their request
    // would otherwise lock every client out: the oldest of them gives its
    // slot to the new connection, its socket closed first, and first those
    // of an address holding more than its share.
    http_context *oldest = oldest_pending(0, true);
    if (!oldest)
        oldest = oldest_pending(0, false);
    if (oldest)
        return take_over(oldest);
    // Otherwise the connection closest to its idle timeout goes, but
    // only one that is below its fresh countdown and can be closed properly;
    // otherwise the new connection is refused rather than taking over a slot
    // whose connection is still open.
    http_context *best = nullptr;
    for (int i = 0; i < HTTP_MAX_CONTEXTS; i++) {
        http_context *c = &g_ctx[i];
        if (c->state == 0 && !c->held && c->idle < HTTP_IDLE_EVENT && (!best || c->idle < best->idle))
            best = c;
    }
    if (!best)
        return nullptr;
    http_free_context(best);
    g_last_used = static_cast<int>(best - g_ctx);
    return best;
}

void choose_group(http_context *ctx)
{
    for (int g = 0; g < HTTP_LISTEN_GROUPS; g++) {
        if (g_groups[g].match && g_groups[g].match(ctx->local_port)) {
            ctx->group = &g_groups[g];
            return;
        }
    }
    if (ctx->local_port == 80 && g_cfg.listen_http != 80) {
        ctx->group = &g_groups[3];
        return;
    }
    ctx->group = &g_groups[0];
    ctx->local_port = g_cfg.listen_http;
}

// The connection's socket on the event loop, for what the first attempt
// could not finish (a request still arriving, a handshake, a refused
// client's lingering). 0, or -1 when it cannot be watched.
int watch(http_context *ctx)
{
    if (ctx->watch_id >= 0)
        return 0;
    ctx->watch_id = inet_add_socket(ctx->sock, on_readable, ctx, 0);
    return ctx->watch_id >= 0 ? 0 : -1;
}

// Runs the parser on a connection that has something to read, and keeps the
// connection watched while its request is unfinished.
void serve(http_context *ctx, bool first = false)
{
    int r = ctx->handler(ctx);
    if (r == -2 && first && ctx->header_len == 0) {
        // Nothing had arrived yet: as if the connection had just been
        // accepted and were waiting for its first event.
        ctx->idle = HTTP_IDLE_EVENT;
    } else if (r == -2) {
        HTTPD_LOG(1, "[HTTPD]context parser reserve.");
        ctx->idle = HTTP_IDLE_INCOMPLETE;
    } else {
        if (!ctx->held)   // a held context keeps the idle time it was given
            ctx->idle = HTTP_IDLE_EVENT;
        after_request(ctx, r);
    }
    if (ctx->state == 0 && ctx->sock >= 0 && (r == -2 || ctx->linger) && watch(ctx) != 0)
        http_free_context(ctx);
}

// Every accepted socket: no Nagle delay, the 5 s lingering close, and its
// buffers. Set on a listener, Linux copies them into each socket it accepts,
// so they cost nothing per connection.
int set_accepted_options(int s)
{
    int one = 1;
    struct linger lg = {1, 5};
    int rcv = 65536, snd = 32768;
    if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
        setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0 ||
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv) != 0 ||
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd) != 0)
        return -1;
    return 0;
}

// One accepted connection: 1 when another may be waiting, 0 when the
// listener has none left.
int accept_connection(int lfd, const Listener &l, bool tls)
{
    struct sockaddr_in peer {};
    socklen_t plen = sizeof peer;
    int s = accept4(lfd, reinterpret_cast<sockaddr *>(&peer), &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s < 0)
        return errno == EINTR || errno == ECONNABORTED ? 1 : 0;
    if (peer.sin_family != AF_INET) {
        close(s);
        return 1;
    }
    http_context *ctx = choose_context(peer.sin_addr.s_addr);
    if (!ctx) {
        HTTPD_LOG(2, "[HTTPD]no free context, connection refused.");
        close(s);
        return 1;
    }
    // A listener that took the options hands them to what it accepts.
    if (!l.inherit && set_accepted_options(s) != 0) {
        close(s);
        return 1;
    }
    ctx->sock = s;
    ctx->peer = peer;
    ctx->local_port = l.port;
    ctx->handler = http_parser;
    ctx->status = 200;
    ctx->header_buf = nullptr;
    ctx->content_buf = nullptr;
    ctx->rsp_body = nullptr;
    ctx->rsp_body_len = 0;
    ctx->header_len = ctx->head_end = ctx->body_have = 0;
    ctx->async_remaining = 0;
    ctx->idle = HTTP_IDLE_EVENT;
    ctx->accepted_us = orva_get_us();
    ctx->state = 0;
    ctx->resume = 0;
    ctx->linger = 0;
    ctx->tls = tls ? 1 : 0;
    ctx->ssl = nullptr;
    ctx->handshake_done = 0;
    ctx->handshake_count = 0;
    ctx->watch_id = -1;
    ctx->file_fd = -1;
    if (tls) {
        std::string crt = orva_path("/etc/uhttpd.crt"), key = orva_path("/etc/uhttpd.key");
        ctx->ssl = ztssl_server_init(crt.c_str(), key.c_str());
        if (!ctx->ssl) {
            HTTPD_LOG(3, "[HTTPD]ssl server init failed.");
            close(s);
            ctx->sock = -1;
            ctx->state = 1;
            ctx->handler = nullptr;
            return 1;
        }
        ztssl_server_set_bio(ctx->ssl, s);
    }
    choose_group(ctx);
    if (tls) {
        if (watch(ctx) != 0) {
            http_free_context(ctx);
            return 1;
        }
        int r = ztssl_server_handshake(ctx->ssl);
        ctx->handshake_count++;
        if (r == 0) {
            ctx->handshake_done = 1;
        } else if (r != MBEDTLS_ERR_SSL_WANT_READ && r != MBEDTLS_ERR_SSL_WANT_WRITE) {
            HTTPD_LOG(2, "[HTTPD]ztssl_svr_handshake err ret: -0x%x, free context.", static_cast<unsigned>(-r));
            http_free_context(ctx);
        }
        return 1;
    }
    // The request usually arrived with the connection: it is read at once,
    // and the socket is watched only when it has to wait for more.
    serve(ctx, true);
    return 1;
}

// A listener's connections waiting in its backlog, a bounded number per
// readiness event so that the other sockets of the loop get their turn.
void accept_some(int fd, void *arg, bool tls)
{
    const Listener &l = *static_cast<const Listener *>(arg);
    for (int i = 0; i < 32 && l.sock == fd; i++) {
        if (!accept_connection(fd, l, tls))
            break;
    }
}

void on_accept_plain(int fd, void *arg) { accept_some(fd, arg, false); }
void on_accept_tls(int fd, void *arg) { accept_some(fd, arg, true); }

void on_readable(int, void *arg)
{
    auto *ctx = static_cast<http_context *>(arg);
    if (ctx->state != 0 || ctx->sock < 0 || !ctx->handler) {
        http_free_context(ctx);
        return;
    }
    if (ctx->linger) {
        drain_linger(ctx);
        return;
    }
    if (ctx->tls && !ctx->handshake_done) {
        int r = ztssl_server_handshake(ctx->ssl);
        ctx->handshake_count++;
        ctx->idle = HTTP_IDLE_EVENT;
        if (r == 0) {
            ctx->handshake_done = 1;
            // The request usually comes in a later segment; run the parser
            // only when the handshake's last read brought some of it.
            if (mbedtls_ssl_get_bytes_avail(&ctx->ssl->ssl) == 0)
                return;
        } else if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) {
            HTTPD_LOG(1, "[HTTPD]ssl handshake fail, ssl handshake num %d, continue.", ctx->handshake_count);
            return;
        } else {
            HTTPD_LOG(2, "[HTTPD]ztssl_svr_handshake err ret: -0x%x, free context.", static_cast<unsigned>(-r));
            http_free_context(ctx);
            return;
        }
    }
    serve(ctx);
}

void tick(void *)
{
    uint64_t now = orva_get_us();
    for (int i = 0; i < HTTP_MAX_CONTEXTS; i++) {
        http_context *ctx = &g_ctx[i];
        if (ctx->state != 0)
            continue;
        if (ctx->sock < 0 || !ctx->handler || ctx->idle <= 0) {
            ctx->held = 0;   // a held answer that never came
            http_free_context(ctx);
            continue;
        }
        // The whole request, head and body, within its deadline from the
        // accept, however slowly it trickles in.
        if (request_pending(ctx) && now - ctx->accepted_us >= static_cast<uint64_t>(HTTP_REQUEST_SECONDS) * 1000000) {
            HTTPD_LOG(2, "[HTTPD]request not complete in %d s, connection closed.", HTTP_REQUEST_SECONDS);
            http_free_context(ctx);
            continue;
        }
        if (ctx->async_remaining > 0 && !ctx->linger) {
            if (http_async_send(ctx) != 0 || ctx->async_remaining == 0) {
                http_free_context(ctx);
                continue;
            }
        }
        ctx->idle--;
    }
    http_auth_tick();
}

Listener *add_listener(int sock, int group, uint16_t port)
{
    for (Listener &l : g_listeners) {
        if (l.sock < 0) {
            l.sock = sock;
            l.group = group;
            l.port = port;
            l.own = g_opening_own;
            return &l;
        }
    }
    return nullptr;
}

void close_listener(Listener &l)
{
    if (l.sock >= 0) {
        inet_del_socket(l.sock);
        close(l.sock);
    }
    l.sock = -1;
    l.group = -1;
    l.port = 0;
    l.own = false;
    l.inherit = false;
}

// The server's own listeners only: the other groups' sockets stay open.
void close_listeners()
{
    for (Listener &l : g_listeners)
        if (l.own)
            close_listener(l);
}

void close_all_listeners()
{
    for (Listener &l : g_listeners) {
        if (l.sock >= 0) {
            inet_del_socket(l.sock);
            close(l.sock);
        }
        l.sock = -1;
        l.group = -1;
        l.port = 0;
        l.inherit = false;
    }
}

void start_tick()
{
    if (g_tick_timer < 0)
        g_tick_timer = inet_add_timer(tick, nullptr, 1, -1);
}

// Reads the body of a request being parsed: 0, or -2 when more is needed.
int run_method(http_context *ctx)
{
    http_method_handler h = http_method_lookup(ctx->method);
    if (!h) {
        ctx->status = 405;
        return 0;
    }
    return h(ctx);
}

int http_parser(http_context *ctx)
{
    if (!ctx->resume) {
        ctx->header_buf = static_cast<char *>(std::malloc(HTTP_HEADER_BUF));
        if (!ctx->header_buf) {
            HTTPD_LOG(3, "[HTTPD]FAIL:alloc content error, no memory.");
            return -1;
        }
        http_reset_request(ctx);
        ctx->resume = 1;
    }
    int r = 0;
    if (ctx->head_end == 0) {
        for (;;) {
            if (ctx->header_len >= HTTP_HEADER_BUF) {
                ctx->status = 413;
                break;
            }
            int n = http_recv_block(ctx, ctx->header_buf + ctx->header_len, HTTP_HEADER_BUF - ctx->header_len);
            if (n == -2) {
                ctx->reserve_count++;
                return -2;
            }
            if (n < 0) {
                ctx->status = -1;
                break;
            }
            size_t from = ctx->header_len > 3 ? ctx->header_len - 3 : 0;
            ctx->header_len += static_cast<size_t>(n);
            size_t e = http_find_head_end(ctx->header_buf + from, ctx->header_len - from);
            if (e) {
                ctx->head_end = from + e;
                break;
            }
        }
        if (ctx->status == 200 && http_parse_head(ctx, ctx->header_buf, ctx->head_end) == 0)
            r = run_method(ctx);
    } else {
        r = run_method(ctx);
    }
    if (r == -2)
        return -2;
    ctx->resume = 0;
    if (ctx->status == -1 || r == -1) {
        release_buffers(ctx);
        return -1;
    }
    if (ctx->status >= 400 && !ctx->all_read)
        ctx->linger = 1;
    // A GET route wrote its own answer, or holds the context for a later one.
    if (!ctx->self_answered) {
        if (ctx->group && ctx->group->make_response)
            ctx->group->make_response(ctx);
        else
            http_make_response(ctx);
    }
    if (ctx->req.request || ctx->req.answer) {
        json_object_put(ctx->req.request);
        json_object_put(ctx->req.answer);
        ctx->req.request = ctx->req.answer = nullptr;
    }
    release_buffers(ctx);
    ctx->status = 200;
    return 0;
}

// Set while http_make_response sends a whole answer. Every answer ends its
// connection ("Connection: close"): the socket is shut down right after
// (or, refused unread, shut down for writing to linger), and that shutdown
// pushes what is queued. Sent with MSG_MORE, the answer's last segment then
// carries the FIN instead of a segment of its own following it.
bool g_fin_follows;

int send_some(http_context *ctx, const char *p, size_t n)
{
    if (ctx->ssl) {
        int w = ztssl_write(ctx->ssl, p, n);
        if (w >= 0)
            return w;
        if (w == MBEDTLS_ERR_SSL_WANT_WRITE || w == MBEDTLS_ERR_SSL_WANT_READ)
            return -2;
        return -1;
    }
    ssize_t w = send(ctx->sock, p, n, MSG_NOSIGNAL | (g_fin_follows ? MSG_MORE : 0));
    if (w >= 0)
        return static_cast<int>(w);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return -2;
    return -1;
}

} // namespace

// ---- public interfaces

namespace {
char g_own_names[HTTP_OWN_NAMES][64];
}

int http_own_name_add(const char *name)
{
    if (!name || !name[0] || std::strlen(name) >= sizeof g_own_names[0])
        return -1;
    for (char *n : g_own_names) {
        if (strcasecmp(n, name) == 0)
            return 0;
        if (!n[0]) {
            std::snprintf(n, sizeof g_own_names[0], "%s", name);
            return 0;
        }
    }
    return -1;
}

int http_host_is_own(const char *host)
{
    // The DHCP host name is read only for a name that is not a literal.
    if (http_host_allowed(host, nullptr, 0))
        return 1;
    // "/protocol/dhcp": the host name the camera gives the LAN's DHCP server
    // (and so its DNS), 65 bytes at the start of the section.
    uint8_t dhcp[80] = {};
    char dhcp_name[65] = "";
    if (ds_read("/protocol/dhcp", dhcp, sizeof dhcp) == static_cast<int>(sizeof dhcp))
        std::snprintf(dhcp_name, sizeof dhcp_name, "%.*s", 64, reinterpret_cast<const char *>(dhcp));
    const char *names[HTTP_OWN_NAMES + 1] = {dhcp_name};
    for (int i = 0; i < HTTP_OWN_NAMES; i++)
        names[i + 1] = g_own_names[i];
    return http_host_allowed(host, names, HTTP_OWN_NAMES + 1);
}

const uhttpd_config *uhttpd_current_config(void) { return &g_cfg; }
int http_factory_mode(void) { return g_factory_mode; }

http_listen_group *http_group_of(int index)
{
    return index >= 0 && index < HTTP_LISTEN_GROUPS ? &g_groups[index] : nullptr;
}
int http_listen_http_port(void) { return g_cfg.listen_http; }

http_context *http_context_of(int index)
{
    return index >= 0 && index < HTTP_MAX_CONTEXTS ? &g_ctx[index] : nullptr;
}

void http_free_context(http_context *ctx)
{
    if (!ctx || ctx->held)
        return;
    close_socket(ctx);
    // The configuration export and the log text are made for one download
    // and do not stay on disk once served (or abandoned).
    if (ctx->serve_file && (std::strcmp(ctx->file_path, "/tmp/config.bin") == 0 ||
                            std::strcmp(ctx->file_path, "/tmp/syslog.txt") == 0)) {
        unlink(orva_path(ctx->file_path).c_str());
        ctx->serve_file = 0;
    }
    release_buffers(ctx);
    if (ctx->req.request || ctx->req.answer) {
        json_object_put(ctx->req.request);
        json_object_put(ctx->req.answer);
        ctx->req.request = ctx->req.answer = nullptr;
    }
    ctx->async_remaining = 0;
    ctx->linger = 0;
    ctx->resume = 0;
    ctx->state = 1;
    ctx->handler = nullptr;
}

char *http_body(http_context *ctx)
{
    if (ctx->content_buf)
        return ctx->content_buf;
    return ctx->header_buf ? ctx->header_buf + ctx->head_end : nullptr;
}

int http_recv_block(http_context *ctx, void *buf, size_t len)
{
    if (len == 0)
        return -2;
    if (!ctx->ssl) {
        ssize_t n = recv(ctx->sock, buf, len, 0);
        if (n > 0)
            return static_cast<int>(n);
        if (n == 0) {
            HTTPD_LOG(1, "[HTTPD]recv length: %d\n", 0);
            return -1;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return -2;
        return -1;
    }
    // A firmware upload keeps reading for a short while instead of going
    // back to the loop; the wait stays bounded so a stalled client cannot
    // hold the loop.
    for (int tries = 0;; tries++) {
        int n = ztssl_read(ctx->ssl, buf, len);
        if (n > 0)
            return n;
        if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) {
            if (ctx->keep_reading && tries < 10000) {
                usleep(10);
                continue;
            }
            return -2;
        }
        if (n != 0 && n != MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY)
            HTTPD_LOG(2, "[HTTPD]ztssl_read error: %d\n", n);
        return -1;
    }
}

int http_send_block(http_context *ctx, const void *data, size_t len, int tries)
{
    const char *p = static_cast<const char *>(data);
    size_t sent = 0;
    while (sent < len) {
        size_t part = len - sent > 4096 ? 4096 : len - sent;
        int attempts = 0;
        for (;;) {
            int w = send_some(ctx, p + sent, part);
            if (w > 0) {
                sent += static_cast<size_t>(w);
                if (attempts > 0)
                    ctx->idle = HTTP_IDLE_EVENT;
                break;
            }
            if (w == -1) {
                ctx->idle = 0;
                return -1;
            }
            if (++attempts >= tries)
                return static_cast<int>(sent);
            usleep(20000);
        }
    }
    return static_cast<int>(sent);
}

const char *http_status_text(int status)
{
    switch (status) {
    case 200: return "OK";
    case 302: return "Moved Temporarily";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version not supported";
    default: return nullptr;
    }
}

// The answer header; `body_len` < 0 means no body. Appended to `out`.
static bool build_rsp_header(http_context *ctx, long long body_len, std::string *out)
{
    const char *text = http_status_text(ctx->status);
    if (!text)
        return false;
    char line[512];
    std::snprintf(line, sizeof line, "HTTP/%s %03i %s\r\n", ctx->version == HTTP_VERSION_10 ? "1.0" : "1.1",
                  ctx->status, text);
    out->append(line);
    out->append("Connection: close\r\n");
    if (ctx->etag[0]) {
        std::snprintf(line, sizeof line, "ETag: %s\r\n", ctx->etag);
        out->append(line);
    }
    if (ctx->last_modified[0]) {
        std::snprintf(line, sizeof line, "Last-Modified: %s\r\n", ctx->last_modified);
        out->append(line);
    }
    if (ctx->content_type == HTTP_CT_GIF || ctx->content_type == HTTP_CT_IMAGE)
        out->append("Cache-control: max-age=120\r\n");
    else
        out->append("Cache-Control: no-cache\r\n");
    // No "Access-Control-Allow-Origin": the device's own pages are of its
    // own origin, and no other site's page may read its answers.
    if (body_len >= 0) {
        const char *base = std::strrchr(ctx->file_path, '/');
        base = base ? base + 1 : ctx->file_path;
        bool octet = ctx->attachment && ctx->serve_file &&
                     (std::strcmp(ctx->file_path, "/tmp/config.bin") == 0 ||
                      std::strcmp(ctx->file_path, "/tmp/syslog.txt") == 0 ||
                      std::strcmp(ctx->file_path, "/www/web-static/plugin/Ostrel_IPCPluginSetup_x86.exe") == 0);
        if (octet) {
            out->append("Content-Type: application/octet-stream\r\n");
        } else {
            int ct = ctx->content_type >= 0 && ctx->content_type < HTTP_CT_COUNT ? ctx->content_type : 0;
            std::snprintf(line, sizeof line, "Content-Type: %s;charset=UTF-8\r\n", http_content_type_text[ct]);
            out->append(line);
        }
        if (ctx->attachment && ctx->serve_file) {
            std::snprintf(line, sizeof line, "Content-disposition: attachment;filename=\"%s\"\r\n", base);
            out->append(line);
        }
        if (ctx->chunked && !ctx->serve_file) {
            out->append("Transfer-Encoding: chunked\r\n");
        } else {
            std::snprintf(line, sizeof line, "Content-Length: %lld\r\n", body_len);
            out->append(line);
        }
    }
    out->append("\r\n");
    return true;
}

int http_rsp_header_text(http_context *ctx, long long body_len, std::string *out)
{
    if (!build_rsp_header(ctx, body_len, out))
        return -1;
    ctx->rsp_header_len = out->size();
    return 0;
}

int http_send_answer(http_context *ctx, const char *data, size_t len, size_t head_len, int body_tries)
{
    // The pieces that carry header bytes get the header's tries.
    size_t sent = 0;
    while (sent < len) {
        size_t part = len - sent > 4096 ? 4096 : len - sent;
        int w = http_send_block(ctx, data + sent, part, sent < head_len ? 10 : body_tries);
        if (w < 0)
            return -1;
        sent += static_cast<size_t>(w);
        if (static_cast<size_t>(w) < part)
            break;
    }
    return static_cast<int>(sent);
}

int http_send_rsp_header(http_context *ctx, long long body_len)
{
    std::string h;
    if (!build_rsp_header(ctx, body_len, &h))
        return 0;
    ctx->rsp_header_len = h.size();
    return http_send_block(ctx, h.data(), h.size(), 10) == static_cast<int>(h.size()) ? 0 : -1;
}

void http_make_response(http_context *ctx)
{
    std::string out;
    long long blen = ctx->rsp_body ? static_cast<long long>(ctx->rsp_body_len) : -1;
    // Header, chunk framing and body in one buffer, grown once.
    out.reserve(256 + (ctx->rsp_body ? ctx->rsp_body_len + 32 : 0));
    if (!build_rsp_header(ctx, blen, &out))
        return;
    ctx->rsp_header_len = out.size();
    if (ctx->rsp_body) {
        if (ctx->chunked) {
            char hex[24];
            std::snprintf(hex, sizeof hex, "%zX\r\n", ctx->rsp_body_len);
            out.append(hex);
            out.append(ctx->rsp_body, ctx->rsp_body_len);
            out.append("\r\n0\r\n\r\n");
        } else {
            out.append(ctx->rsp_body, ctx->rsp_body_len);
        }
    }
    g_fin_follows = true;
    http_send_block(ctx, out.data(), out.size(), 10);
    g_fin_follows = false;
}

void http_admin_make_rsp(http_context *ctx)
{
    if (ctx->serve_file)
        http_send_file_answer(ctx);
    else
        http_make_response(ctx);
}

int http_set_json_body(http_context *ctx, const char *text, size_t len)
{
    std::free(ctx->rsp_body);
    ctx->rsp_body = static_cast<char *>(std::malloc(len + 1));
    if (!ctx->rsp_body) {
        ctx->rsp_body_len = 0;
        ctx->status = 500;
        return -1;
    }
    std::memcpy(ctx->rsp_body, text, len);
    ctx->rsp_body[len] = '\0';
    ctx->rsp_body_len = len;
    ctx->content_type = HTTP_CT_JSON;
    return 0;
}

void http_set_error_rsp(http_context *ctx, int code)
{
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "{\"%s\":%d}\r\n", "error_code", code);
    http_set_json_body(ctx, buf, static_cast<size_t>(n));
}

int http_listen_group_set(int index, http_match_cb match, http_auth_cb auth, http_data_srv_cb data_service,
                          http_make_rsp_cb make_response)
{
    if (index < 0 || index >= HTTP_LISTEN_GROUPS)
        return -1;
    g_groups[index] = http_listen_group{match, auth, data_service, make_response};
    return 0;
}

int http_create_sock(int index, uint16_t port, int *out_sock)
{
    if (out_sock)
        *out_sock = -1;
    if (index < 0 || index >= HTTP_LISTEN_GROUPS)
        return -1;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        HTTPD_LOG(3, "[HTTPD]Create http socket error.");
        return -1;
    }
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    // Before listen(): the window offered in the handshake follows from the
    // receive buffer the accepted socket will have.
    bool inherit = set_accepted_options(s) == 0;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        HTTPD_LOG(3, "[HTTPD]socket bind failed.");
        close(s);
        return -1;
    }
    if (listen(s, 20) != 0) {
        HTTPD_LOG(3, "[HTTPD]Http socket listen error.");
        close(s);
        return -1;
    }
    if (sock_non_block(s) != 0) {
        HTTPD_LOG(3, "[HTTPD]Http socket set non block error.");
        close(s);
        return -1;
    }
    Listener *l = add_listener(s, index, port);
    if (l)
        l->inherit = inherit;
    int id = l ? inet_add_socket(s, index == 1 ? on_accept_tls : on_accept_plain, l, 0) : -1;
    if (id < 0) {
        HTTPD_LOG(3, "[HTTPD]Http(group-%d) socket add to listen array error.", index);
        if (l)
            l->sock = -1;
        close(s);
        return -1;
    }
    if (out_sock)
        *out_sock = s;
    if (index == 0 || index == 1)
        start_tick();
    return id;
}

void http_close_sock(int sock)
{
    for (Listener &l : g_listeners)
        if (l.sock == sock && sock >= 0)
            close_listener(l);
}

void http_context_hold(http_context *ctx, int idle_seconds)
{
    if (!ctx || ctx->state != 0)
        return;
    ctx->held = 1;
    ctx->idle = idle_seconds > 0 ? idle_seconds : HTTP_IDLE_EVENT;
    start_tick();
}

void http_context_release(http_context *ctx)
{
    if (!ctx || !ctx->held)
        return;
    ctx->held = 0;
    http_free_context(ctx);
}

int uhttpd_init(void)
{
    for (http_context &c : g_ctx) {
        c = http_context{};
        c.sock = -1;
        c.state = 1;
        c.watch_id = -1;
        c.file_fd = -1;
    }
    for (http_listen_group &g : g_groups)
        g = http_listen_group{};
    read_factory_mode();
    http_auth_init();
    http_key_parser_init();
    special_request_init();
    return 0;
}

int uhttpd_start(void)
{
    g_cfg = uhttpd_config{};
    if (ds_convert_init() != 0) {
        HTTPD_LOG(3, "[HTTPD]Init convert failed.");
        return -1;
    }
    if (read_config(&g_cfg) != 0) {
        HTTPD_LOG(3, "[HTTPD]Http read config error.");
        return -1;
    }
    if (!g_cfg.enabled) {
        HTTPD_LOG(1, "[HTTPD]uhttpd disable");
        return 0;
    }
    int sock = -1;
    struct OwnScope {
        OwnScope() { g_opening_own = true; }
        ~OwnScope() { g_opening_own = false; }
    } own_scope;
    if (g_cfg.https_enabled) {
        http_listen_group_set(1, match_https, http_match_user_auth, http_proc_data_srv, http_admin_make_rsp);
        if (http_create_sock(1, g_cfg.listen_https, &sock) < 0) {
            HTTPD_LOG(3, "[HTTPD]Https server start failed");
            return -1;
        }
    }
    if (g_cfg.http_enabled) {
        http_listen_group_set(0, match_http, http_match_user_auth, http_proc_data_srv, http_admin_make_rsp);
        if (http_create_sock(0, g_cfg.listen_http, &sock) < 0) {
            HTTPD_LOG(3, "[HTTPD]Http server start failed!");
            return -1;
        }
    }
    if (g_cfg.listen_http != 80) {
        if (http_create_sock(3, 80, &sock) < 0) {
            HTTPD_LOG(3, "[HTTPD]Http server start failed!");
            return -1;
        }
    }
    read_factory_mode();
    HTTPD_LOG(1, "[HTTPD]Http server start!");
    return 0;
}

int uhttpd_reload(ds_change_notice *notice)
{
    uint8_t onboarding[12] = {};
    if (ds_read("/system/onboarding_status", onboarding, sizeof onboarding) != sizeof onboarding) {
        HTTPD_LOG(2, "zdpd read onboarding status fail.");
        return DS_ERR_UNSUPPORTED;
    }
    if (!g_cfg.enabled) {
        HTTPD_LOG(1, "[HTTPD]uhttpd disable");
        return 0;
    }
    const auto *ids = notice ? notice->ids : nullptr;
    uint32_t n = notice ? notice->count : 0;
    if (ds_path_in_changed_list(ids, n, "/uhttpd/main")) {
        uhttpd_config c{};
        if (read_config(&c) == 0 && (c.listen_http != g_cfg.listen_http || c.listen_https != g_cfg.listen_https)) {
            close_listeners();
            uhttpd_start();
        }
    }
    if (ds_path_in_changed_list(ids, n, "/user_management/root") && pv_u32(onboarding) != 0)
        http_drop_all_sessions();
    if (ds_path_in_changed_list(ids, n, "/zt_manage/factory_mode"))
        read_factory_mode();
    if (ds_path_in_changed_list(ids, n, "/upgrade/status")) {
        uint8_t st[4] = {};
        if (ds_read("/upgrade/status", st, 4) == 4 && pv_u32(st) == 1) {
            close_listeners();
            ds_cancel_start_timer();
            uint8_t msg[268] = {};
            uint32_t type = 2;
            std::memcpy(msg, &type, 4);
            HTTPD_LOG(1, "[HTTPD]cloud_client_out_msg.type:%d", 2);
            msg_send(0x5008, msg, sizeof msg);
        }
    }
    return 0;
}

void uhttpd_shutdown(void)
{
    for (http_context &c : g_ctx) {
        if (c.state == 0) {
            c.held = 0;
            http_free_context(&c);
        }
    }
    close_all_listeners();
    close_all_pending();
    if (g_tick_timer > 0)
        inet_del_timer(g_tick_timer);
    g_tick_timer = -1;
}

void uhttpd_register(void)
{
    ds_register_module("uhttpd", &k_uhttpd_model);
    ds_register_module("uhttpd", &k_uhttpd);
    abnormal_data_model();
}
