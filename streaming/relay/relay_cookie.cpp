// The load balancer's affinity cookie (AWSELB): the relay nodes sit behind
// a balancer that sends a client to the node it first reached only while
// the client presents the cookie it was given. The module asks the relay
// server for one ("GET /status", the cookie request), keeps it, and checks
// a kept cookie before a new session relies on it (the cookie check).
//
// Runs on the event loop: connection callbacks and the module's calls.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/inet.h"
#include "platform/orva_time.h"
#include "streaming/relay/relay.h"
#include "streaming/relay/relay_log.h"

namespace {

// Obtains the affinity cookie over one connection and tests a kept cookie over another, with all
// state in this single context. A request runs from cookies_init_conn_req through the connected
// and readable callbacks; a failure is counted and leads into cookie_update_timer_cb, which
// decides whether to ask again. A check sends the old cookie and compares it with the one that
// comes back; a different one replaces the kept cookie and ends all relay sessions. Callbacks
// compare their connection with the current one before acting. A host has to be set, by
// relay_cookie_init or cookie_update_ctx, before either connection can be made.
RelayCookieCtx g_ck = {.cookie = RELAY_COOKIE_NONE, .stored_time = 0, .host = {}, .ip = {}, .port = 0, .conn = nullptr,
                       .fail_count = 0, .expiry_count = 0, .hdr = {}, .checker = nullptr, .timer = -1};


void set_none() { relay_copy_text(g_ck.cookie, sizeof g_ck.cookie, RELAY_COOKIE_NONE); }

// The three fields go together: a match state left over from dropped bytes would spoil the search
// in the next reply.
void reset_reader()
{
    g_ck.hdr.len = 0;
    g_ck.hdr.scan = 0;
    g_ck.hdr.match = 0;
}

bool any_session_holds_cookie()
{
    RelaySession *t = relay_session_table();
    for (int i = 0; i < RELAY_MAX_SESSIONS; i++)
        if (t[i].in_use && relay_cookie_valid(t[i].cookie))
            return true;
    return false;
}

// Retries at once instead of waiting for a timer. The retry may start the same connection again,
// so callers must be done with it first; the failure limit in cookie_update_timer_cb ends the
// chain.
void request_failed()
{
    g_ck.fail_count++;
    cookie_update_timer_cb(nullptr);
}

// ---- the cookie request

int req_connected(tcp_connection *c)
{
    if (c != g_ck.conn)
        return 0;
    char req[512];
    // The null cookie makes this a request for a new one; the check passes the kept cookie
    // instead.
    int n = relay_build_cookie_request(c->host, nullptr, req, sizeof req);
    RELAY_LOG(1, "[RELAY]elb cookie requesting, req:\n[%s]\n", n > 0 ? req : "");
    if (n <= 0 || ztssl_conn_send(c, req, n) != n) {
        ztssl_conn_close(c);
        request_failed();
    }
    return 0;
}

// Collects the reply header over as many calls as it takes. A full buffer, a closed connection or
// a read error counts as a failure, and so does a complete header without a cookie.
int req_readable(tcp_connection *c)
{
    if (c != g_ck.conn)
        return 0;
    RelayHeaderReader *h = &g_ck.hdr;
    bool failed = false;
    bool complete = false;
    for (;;) {
        if (h->len >= sizeof h->buf) {
            failed = true;
            break;
        }
        size_t room = sizeof h->buf - h->len;
        if (room > RELAY_READ_PIECE)
            room = RELAY_READ_PIECE;
        int n = ztssl_conn_recv_once(c, h->buf + h->len, (int)room);
        if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE)
            break;
        if (n <= 0) {
            failed = true;
            break;
        }
        h->len += (uint32_t)n;
        size_t used = 0;
        if (relay_header_match(&h->match, h->buf + h->scan, h->len - h->scan, &used)) {
            // From here scan is the header's length, not the bytes read: 100 scanned before plus
            // 30 used gives 130, which is what the cookie search below receives.
            h->scan += (uint32_t)used;
            complete = true;
            break;
        }
        h->scan = h->len;
    }
    bool got = false;
    if (complete) {
        char cookie[RELAY_COOKIE_MAX + 1];
        if (cookie_get_from_http_headers(reinterpret_cast<const char *>(h->buf), h->scan, cookie, sizeof cookie) ==
            0) {
            RELAY_LOG(1, "[RELAY]cookie update: %zu characters", std::strlen(cookie));
            relay_copy_text(g_ck.cookie, sizeof g_ck.cookie, cookie);
            g_ck.stored_time = get_sys_uptime();
            got = true;
        } else {
            RELAY_LOG(2, "[RELAY]no cookie in resp of cookies req.");
        }
    } else if (failed) {
        RELAY_LOG(2, "[RELAY]cookie read ret=%d! recv_len=%u", -1, h->len);
    } else {
        return 0;   // the rest of the header is still to come
    }
    // Reader and connection are put back to rest before request_failed, because that may start
    // this same connection again.
    reset_reader();
    // Kept for the next request.
    ztssl_conn_close(c);
    if (!got)
        request_failed();
    return 0;
}

int req_failed(tcp_connection *c)
{
    if (c != g_ck.conn) {
        ztssl_conn_free(c);
        return 0;
    }
    ztssl_conn_free(c);
    // Cleared before request_failed, so the retry builds a new connection through
    // cookie_update_ctx instead of restarting the freed one.
    g_ck.conn = nullptr;
    reset_reader();
    request_failed();
    return 0;
}

// ---- the cookie check

void end_check()
{
    RelayCookieChecker *k = g_ck.checker;
    if (!k)
        return;
    // Cleared before anything is freed, so a callback arriving meanwhile finds no check, and a
    // second call does nothing.
    g_ck.checker = nullptr;
    if (k->conn)
        ztssl_conn_free(k->conn);
    std::free(k);
}

int cookie_check_connect_success_handle(tcp_connection *c)
{
    RelayCookieChecker *k = g_ck.checker;
    if (!k || k->conn != c)
        return 0;
    char req[768];
    int n = relay_build_cookie_request(c->host, k->cookie, req, sizeof req);
    if (n <= 0 || ztssl_conn_send(c, req, n) != n) {
        RELAY_LOG(2, "[RELAY]failed to connect elb!");
        end_check();
    }
    return 0;
}

int cookie_check_connect_recv_data_handle(tcp_connection *c)
{
    RelayCookieChecker *k = g_ck.checker;
    if (!k || k->conn != c)
        return 0;
    char buf[RELAY_CHECK_REPLY_MAX + 1];
    int n = ztssl_conn_recv_once(c, buf, RELAY_CHECK_REPLY_MAX);
    if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE)
        return 0;
    if (n <= 0) {
        RELAY_LOG(2, "[RELAY]recv http headers ERROR.\n");
        end_check();
        return 0;
    }
    buf[n] = 0;
    int r = cookie_get_from_http_headers(buf, (size_t)n, k->received, sizeof k->received);
    // No cookie in this piece leaves the check open, and a later read may still bring it.
    if (r == -1) {
        RELAY_LOG(1, "[RELAY]no cookie in resp of cookies req.\n");
        return 0;
    }
    if (r != 0) {
        RELAY_LOG(2, "[RELAY]recv http headers ERROR.\n");
        end_check();
        return 0;
    }
    // Getting the same cookie back means it still holds, so sessions and kept cookie stay
    // untouched.
    if (std::strcmp(k->received, k->cookie) == 0) {
        RELAY_LOG(1, "[RELAY]old cookie is valid.\n");
        end_check();
        return 0;
    }
    RELAY_LOG(1, "[RELAY]elb cookie checked: invalid\n");
    // end_check frees the checker with its received text, so the new cookie is copied out first.
    char fresh[RELAY_COOKIE_MAX + 1];
    relay_copy_text(fresh, sizeof fresh, k->received);
    end_check();
    cookie_rectify(fresh);
    // Sessions made with the old cookie reach a node the balancer no longer
    // sends the client to.
    RELAY_LOG(1, "[RELAY]cookie invalid, reset all relay sessions\n");
    RelaySession *t = relay_session_table();
    // Every session in use is ended, whichever cookie it holds.
    for (int i = 0; i < RELAY_MAX_SESSIONS; i++)
        if (t[i].in_use)
            relay_free_session(&t[i]);
    return 0;
}

// A connection that is not the current check's is just freed. For the current one end_check frees
// it; a failed check says nothing about the cookie, so cookie and sessions stay.
int cookie_check_connect_failed_handle(tcp_connection *c)
{
    RelayCookieChecker *k = g_ck.checker;
    if (!k || k->conn != c) {
        ztssl_conn_free(c);
        return 0;
    }
    RELAY_LOG(2, "[RELAY]failed to connect elb!");
    end_check();
    return 0;
}

} // namespace

// Hands out the live context, not a copy, so changes made through it act on running requests.
extern "C" RelayCookieCtx *relay_cookie_ctx(void) { return &g_ck; }

extern "C" int relay_cookie_init(const char *host, uint32_t port)
{
    // Runs before the memset, which would otherwise lose the pointers to open connections and the
    // timer's id.
    relay_cookie_release();
    std::memset(&g_ck, 0, sizeof g_ck);
    set_none();
    // Zero counts as a running timer for relay_cookie_release, so the cleared field has to be set
    // to -1.
    g_ck.timer = -1;
    size_t n = host ? std::strlen(host) : 0;
    if (n < 1 || n > RELAY_HOST_MAX + 1)
        return -1;
    relay_copy_text(g_ck.host, sizeof g_ck.host, host);
    relay_copy_text(g_ck.ip, sizeof g_ck.ip, relay_server_info()->ip);
    g_ck.port = port;
    return 0;
}

// Ends check, request and timer but keeps cookie, host and counters.
extern "C" void relay_cookie_release(void)
{
    end_check();
    if (g_ck.conn) {
        ztssl_conn_free(g_ck.conn);
        g_ck.conn = nullptr;
    }
    if (g_ck.timer >= 0) {
        inet_del_timer(g_ck.timer);
        g_ck.timer = -1;
    }
    reset_reader();
}

extern "C" int cookies_init_conn_req(void)
{
    if (!g_ck.host[0])
        return -1;
    if (g_ck.conn) {
        ztssl_conn_free(g_ck.conn);
        g_ck.conn = nullptr;
    }
    reset_reader();
    tcp_connection *c = tcp_connection_new(g_ck.host, g_ck.port, 1, RELAY_CA_FILE, req_connected, req_readable,
                                           req_failed, &g_ck);
    if (!c)
        return -1;
    // Set before the start, because the callbacks ignore a connection that is not g_ck.conn. The
    // user pointer is the static context, so freeing the connection leaves nothing else to free.
    g_ck.conn = c;
    if (g_ck.ip[0])
        relay_copy_text(c->addr_text, sizeof c->addr_text, g_ck.ip);
    return tcp_connection_start(c);
}

// Takes over the relay server's present host, address and port, then replaces the request
// connection with one made for them.
extern "C" int cookie_update_ctx(void)
{
    const RelayServerInfo *s = relay_server_info();
    relay_copy_text(g_ck.host, sizeof g_ck.host, s->host);
    relay_copy_text(g_ck.ip, sizeof g_ck.ip, s->ip);
    g_ck.port = s->port;
    return cookies_init_conn_req();
}

// Decides whether a new cookie is needed. Nothing happens once the failure limit is reached, while
// a valid cookie is held by a session, or while it is younger than RELAY_COOKIE_FRESH_S. Otherwise
// the cookie is dropped and requested again.
extern "C" void cookie_update_timer_cb(void *)
{
    RELAY_LOG(1, "[RELAY]cookie get failed times: %u.\n", g_ck.fail_count);
    if (g_ck.fail_count >= RELAY_COOKIE_MAX_FAILS)
        return;
    if (relay_cookie_valid(g_ck.cookie)) {
        if (any_session_holds_cookie()) {
            RELAY_LOG(1, "[RELAY]cookie is using\n");
            return;
        }
        if (get_sys_uptime() - g_ck.stored_time < RELAY_COOKIE_FRESH_S)
            return;
        RELAY_LOG(1, "[RELAY]cookie is outdated\n");
        // Affects logging only: the line appears on expiry 4, 8 and so on.
        if (++g_ck.expiry_count % 4 == 0)
            RELAY_LOG(1, "[RELAY]elb cookie outdated, re-request\n");
    } else {
        RELAY_LOG(1, "[RELAY]cookie is continue.\n");
    }
    set_none();
    // An existing connection is started again as it is; new server data is picked up just on the
    // other branch.
    if (g_ck.conn) {
        reset_reader();
        tcp_connection_start(g_ck.conn);
    } else {
        cookie_update_ctx();
    }
}

// Makes the given cookie the kept one. A missing, invalid or overlong cookie clears the kept one
// and returns -1, so the next update asks for a new one.
extern "C" int cookie_rectify(const char *cookie)
{
    if (!cookie || !relay_cookie_valid(cookie) || std::strlen(cookie) >= RELAY_COOKIE_MAX) {
        if (cookie && !relay_cookie_valid(cookie))
            RELAY_LOG(1, "[RELAY]new cookie is not valid.\n");
        set_none();
        return -1;
    }
    // The stored time is left alone for an unchanged cookie, so its age keeps counting from when
    // it was first stored.
    if (std::strcmp(cookie, g_ck.cookie) == 0)
        return 0;
    relay_copy_text(g_ck.cookie, sizeof g_ck.cookie, cookie);
    g_ck.stored_time = get_sys_uptime();
    return 0;
}

// Starts a check of the given cookie. One check runs at a time; a second call returns -1 until
// end_check has cleared the first.
extern "C" int cookie_checker_new(const char *cookie)
{
    size_t n = cookie ? std::strlen(cookie) : 0;
    if (g_ck.checker || n < 1 || n > RELAY_COOKIE_MAX - 1 || !g_ck.host[0])
        return -1;
    auto *k = static_cast<RelayCookieChecker *>(std::calloc(1, sizeof(RelayCookieChecker)));
    if (!k)
        return -1;
    relay_copy_text(k->cookie, sizeof k->cookie, cookie);
    k->conn = tcp_connection_new(g_ck.host, g_ck.port, 1, RELAY_CA_FILE, cookie_check_connect_success_handle,
                                 cookie_check_connect_recv_data_handle, cookie_check_connect_failed_handle, k);
    if (!k->conn) {
        std::free(k);
        return -1;
    }
    // Set before the start, since the callbacks look the check up here. If a callback has already
    // ended it when the start returns an error, end_check finds nothing to do.
    g_ck.checker = k;
    if (g_ck.ip[0])
        relay_copy_text(k->conn->addr_text, sizeof k->conn->addr_text, g_ck.ip);
    if (tcp_connection_start(k->conn) != 0) {
        end_check();
        return -1;
    }
    return 0;
}
