// The relay connection (TLS, the endless POST, the node's reply, the
// hand-over to the HTTP streaming server) and the report of a relay that
// could not be reached.
//
// Runs on the event loop: these are the managed connections' callbacks.
#include <arpa/inet.h>
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cloud/cloud_service_models.h"
#include "cloud/cloud_msgs.h"
#include "core/datastore/ds.h"
#include "core/models/models.h"
#include "platform/inet.h"
#include "platform/orva_time.h"
#include "streaming/relay/relay.h"
#include "streaming/relay/relay_log.h"

namespace {

// Carries a relay connection from the first POST to the hand-over of its socket and TLS context,
// and reports the relay's address to the cloud host when the connection fails before that.
// Connect, receive and fail callbacks share a heap RelayConnParam hung on the connection's user
// pointer; its state field says which callback may act, and its header reader keeps a partly
// received reply between calls. A session is found again by sid and connection, since it may have
// gone meanwhile. The report runs over a second connection of the same kind and depends on a cloud
// notice having been kept earlier.
relay_accept_fn g_accept;

// Host and device token of the last accepted service-token notice. While kept is false,
// relay_cloud_notice returns 0 and no report is started.
struct CloudNotice {
    bool kept = false;
    char device_token[CLOUD_OUT_TOKEN_LEN + 1] = {};
    char host[RELAY_CLOUD_HOST_MAX + 1] = {};
};
CloudNotice g_notice;

// Built on first use by relay_user_agent; an empty first byte means not built yet.
char g_user_agent[RELAY_USER_AGENT_MAX + 1];


// A text field of a stored section, terminated within its size.
void field_text(const char *field, size_t size, char *out, size_t out_size)
{
    // Stored fields may fill their whole size without a terminator, hence strnlen. Longer text is
    // cut to out_size - 1, so out_size must be at least 1.
    size_t n = strnlen(field, size);
    if (n >= out_size)
        n = out_size - 1;
    std::memcpy(out, field, n);
    out[n] = 0;
}

bool would_block(int n)
{
    // The errno test applies to negative results only and relies on the caller having cleared
    // errno before the read.
    return n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE ||
           (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

// Reads the reply header into `h` in pieces, stopping at its end so that
// what follows stays with the TLS session. 1 complete (*end: header bytes),
// 0 wait for more, -1 the read failed (*ret: its result), -2 the buffer is
// full without the header's end.
int read_header(tcp_connection *c, RelayHeaderReader *h, size_t *end, int *ret)
{
    for (;;) {
        // Checked before the read, so room is at least 1 and a recv length of 0 is never asked
        // for.
        if (h->len >= sizeof h->buf)
            return -2;
        size_t room = sizeof h->buf - h->len;
        if (room > RELAY_READ_PIECE)
            room = RELAY_READ_PIECE;
        // Without this, an EAGAIN left over from an earlier call would make a real read error look
        // like "wait for more".
        errno = 0;
        int n = ztssl_conn_recv_once(c, h->buf + h->len, (int)room);
        if (n <= 0) {
            // A result of 0 is not a wait: it falls through and ends the read as a failure, with
            // *ret set to 0.
            if (n < 0 && would_block(n))
                return 0;
            *ret = n;
            return -1;
        }
        h->len += (uint32_t)n;
        size_t used = 0;
        // Only the new bytes are passed; h->match carries the progress, so a header end split over
        // two reads is still found. With 100 bytes scanned and a piece of 40 whose header ends 30
        // bytes in, used is 30, *end is 130 and h->len is 140, leaving 10 body bytes in the
        // buffer.
        if (relay_header_match(&h->match, h->buf + h->scan, h->len - h->scan, &used)) {
            *end = h->scan + used;
            h->scan = h->len;
            return 1;
        }
        h->scan = h->len;
    }
}

// Reads and drops what is waiting, so a socket whose reply cannot be taken
// any more does not stay readable.
void drain(tcp_connection *c)
{
    uint8_t scratch[RELAY_READ_PIECE];
    // The bound of 64 reads keeps a peer that sends without pause from holding the event loop
    // here.
    for (int i = 0; i < 64; i++)
        if (ztssl_conn_recv_once(c, scratch, sizeof scratch) <= 0)
            return;
}

void reset_reader(RelayHeaderReader *h)
{
    h->len = 0;
    h->scan = 0;
    h->match = 0;
}

// Releases a connection whose user pointer is a heap RelayConnParam, together with that record.
// The pointer is taken first because c is gone after ztssl_conn_free, and the token is wiped
// before its memory is returned.
void free_conn(tcp_connection *c)
{
    auto *p = static_cast<RelayConnParam *>(c->user);
    ztssl_conn_free(c);
    if (p) {
        std::memset(p->token, 0, sizeof p->token);
        std::free(p);
    }
}

// A log copy of a URL, passed through log_devid_filter. Used as a temporary, it lives until the
// end of the logging statement. The spare 64 bytes give room for growth when an id shorter than
// the eight asterisks is replaced.
struct Masked {
    char text[RELAY_PARAM_URL_MAX + 64];
    explicit Masked(const char *url)
    {
        if (log_devid_filter(url, text, sizeof text) != 0)
            relay_copy_text(text, sizeof text, url);
    }
};

// The session this connection was made for.
RelaySession *session_of(tcp_connection *c, const RelayConnParam *p)
{
    // The sid alone is not enough: a session that has since been given another connection must not
    // be changed or freed on behalf of this one.
    RelaySession *s = relay_find_session_by_sid(p->sid);
    return s && s->conn == c ? s : nullptr;
}

// The relay is gone before its hand-over: its session goes.
void give_up(tcp_connection *c, RelayConnParam *p)
{
    msg_push_log(4, "http_tcp_connect_fail", __LINE__, "[RELAY]Free stream [%s]", Masked(p->relay_url).text);
    RelaySession *s = session_of(c, p);
    if (s)
        relay_free_session(s);   // frees the connection and its record
    else
        free_conn(c);
}

// Moves socket and TLS context from the connection to the streaming server, with the record p as
// owner of the stream's data. The connection c must not be used after this returns, and on a
// refused hand-over p is freed too.
void hand_over(tcp_connection *c, RelayConnParam *p, size_t header_end)
{
    RelayHeaderReader *h = &p->hdr;
    size_t rest = h->len - header_end;
    if (rest > sizeof p->rest)
        rest = sizeof p->rest;
    // Body bytes read along with the header would otherwise be lost to the streaming server. In
    // the case of 140 bytes read and a header of 130, the last 10 are copied and offered as
    // pending data. The pending pointer aims into p, so p has to outlive its use.
    std::memcpy(p->rest, h->buf + header_end, rest);
    p->rest_len = (uint32_t)rest;

    ztssl_client_ctx *tls = c->tls_ctx;
    int sock = c->socket;
    struct in_addr a;
    a.s_addr = c->addr;
    const auto *b = reinterpret_cast<const uint8_t *>(&a.s_addr);
    char addr[16];
    std::snprintf(addr, sizeof addr, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);

    std::memset(&p->http, 0, sizeof p->http);
    p->http.tls = tls;
    relay_copy_text(p->http.boundary, sizeof p->http.boundary, p->boundary);
    p->http.pending = p->rest;
    p->http.pending_len = p->rest_len;
    p->http.owner = p;

    // The record lets go of socket and TLS context first, so the event loop
    // never touches them again once the streaming server has them.
    RelaySession *s = session_of(c, p);
    // With conn cleared, a later relay_free_session finds no connection to free, and session_of no
    // longer matches this one.
    if (s)
        s->conn = nullptr;
    c->tls_ctx = nullptr;
    c->session = nullptr;
    ztssl_conn_detach_free(c);

    // The function set through relay_set_accept wins; without one the built-in relay_http_accept
    // is used.
    relay_accept_fn accept = g_accept ? g_accept : relay_http_accept;
    int rc = accept(sock, addr, p);
    if (rc != 0) {
        RELAY_LOG(3, "[RELAY]ZTHttpOnAccept fail erro: %d", rc);
        // Not the relay's fault: the session goes, nothing is reported.
        ztssl_client_free(tls);
        std::memset(p->token, 0, sizeof p->token);
        std::free(p);
        if (s)
            relay_free_session(s);
        return;
    }
    // p is still written here after a successful accept, so an accept function returning 0 must
    // not have freed it.
    p->handed_over = 1;
    http_relay_set_state(p, RELAY_STATE_HTTP_BOUNDARY);
    if (!s) {
        RELAY_LOG(2, "[RELAY]No such relay sid like that");
        return;
    }
    // The timer limits the time before the hand-over. Left running, it could end a session that is
    // already streaming; -1 marks that none is set.
    if (s->timer >= 0) {
        inet_del_timer(s->timer);
        s->timer = -1;
    }
    RELAY_LOG(1, "[RELAY]session %d is prepared, delete timer", (int)(s - relay_session_table()));
}

// Report and relay connections carry the same record type, so they are told apart by their
// connected callback. relay_report_unreachable has to keep passing unreach_svr_reporting for this
// test to hold.
bool is_report(const tcp_connection *c) { return c->on_connected == unreach_svr_reporting; }

} // namespace

// ---------------------------------------------------------------- helpers

extern "C" void relay_set_accept(relay_accept_fn fn) { g_accept = fn; }

// Returns the cached text if there is one, otherwise builds it from the stored model and hardware
// version. If the section cannot be read in full, both stay empty strings and the text is built
// without them. relay_reset_user_agent forces a rebuild after device data changes.
extern "C" const char *relay_user_agent(void)
{
    if (g_user_agent[0])
        return g_user_agent;
    DeviceInfo info{};
    char model[sizeof info.device_model + 1] = "";
    char hw[sizeof info.hw_version + 1] = "";
    if (ds_read(DEVICE_INFO_INFO_PATH, &info, sizeof info) == (int)sizeof info) {
        field_text(info.device_model, sizeof info.device_model, model, sizeof model);
        field_text(info.hw_version, sizeof info.hw_version, hw, sizeof hw);
    }
    relay_build_user_agent(model, hw, g_user_agent);
    return g_user_agent;
}

extern "C" void relay_reset_user_agent(void) { g_user_agent[0] = 0; }

// Copies text to out with each occurrence of the device id replaced by eight asterisks: with id
// "AB12", "d=AB12&e" becomes "d=********&e". Output is cut at size - 1 characters and terminated.
// Returns -1 without writing out when an argument is unusable or no id can be read.
extern "C" int log_devid_filter(const char *text, char *out, size_t size)
{
    ZtManageInfo info{};
    if (!text || !out || size == 0 || ds_read(ZT_MANAGE_INFO_PATH, &info, sizeof info) != (int)sizeof info)
        return -1;
    char id[sizeof info.dev_id + 1];
    field_text(info.dev_id, sizeof info.dev_id, id, sizeof id);
    const size_t idn = std::strlen(id);
    // An empty id would match at every position without moving p, filling the output with
    // asterisks.
    if (idn == 0)
        return -1;
    size_t o = 0;
    for (const char *p = text; *p && o + 1 < size;) {
        if (std::strncmp(p, id, idn) == 0) {
            for (const char *m = "********"; *m && o + 1 < size; m++)
                out[o++] = *m;
            p += idn;
        } else {
            out[o++] = *p++;
        }
    }
    out[o] = 0;
    return 0;
}

// Accepts service-token notices only; one that fails to parse or names no service leaves the kept
// notice as it was. A later accepted notice replaces token and host together, and the parsed copy
// is wiped because it holds the token.
extern "C" void relay_keep_cloud_notice(const uint8_t *data, uint32_t len)
{
    CloudNotifyMsg m;
    if (!data || cloud_notify_msg_parse(data, len, &m) != 0 || m.kind != CLOUD_OUT_KIND_SERVICE_TOKEN)
        return;
    // A notice naming no service carries nothing to keep.
    if (!m.service_id[0])
        return;
    g_notice.kept = true;
    relay_copy_text(g_notice.device_token, sizeof g_notice.device_token, m.token);
    relay_cloud_host(m.service_url, g_notice.host);
    std::memset(&m, 0, sizeof m);
}

extern "C" void relay_forget_cloud_notice(void)
{
    g_notice = CloudNotice{};
}

// Either output may be null when the caller needs just the other. Array bounds in a parameter list
// are not enforced, so the buffers must really hold CLOUD_OUT_TOKEN_LEN + 1 and
// RELAY_CLOUD_HOST_MAX + 1 bytes.
extern "C" int relay_cloud_notice(char device_token[257], char cloud_host[RELAY_CLOUD_HOST_MAX + 1])
{
    if (!g_notice.kept)
        return 0;
    if (device_token)
        relay_copy_text(device_token, CLOUD_OUT_TOKEN_LEN + 1, g_notice.device_token);
    if (cloud_host)
        relay_copy_text(cloud_host, RELAY_CLOUD_HOST_MAX + 1, g_notice.host);
    return 1;
}

// ---------------------------------------------------------------- relay connection

extern "C" int http_web_connect(RelaySession *s)
{
    if (!s)
        return -40209;
    // The record gets its own copies of the session's fields, so the callbacks can work even after
    // the session is gone. calloc also leaves the header reader at its start position.
    auto *p = static_cast<RelayConnParam *>(std::calloc(1, sizeof(RelayConnParam)));
    if (!p)
        return -1;
    p->stream_type = s->stream_type;
    relay_copy_text(p->sid, sizeof p->sid, s->sid);
    relay_copy_text(p->cookie, sizeof p->cookie, s->cookie);
    relay_copy_text(p->relay_url, sizeof p->relay_url, s->relay_url);
    relay_copy_text(p->token, sizeof p->token, s->token);
    relay_copy_text(p->host, sizeof p->host, s->host);
    tcp_connection *c = tcp_connection_new(s->host, s->port, 1, RELAY_CA_FILE, http_tcp_connect_success,
                                           http_relay_recv_callback, http_tcp_connect_fail, p);
    if (!c) {
        // No connection took over the record, so it is released here, wiped first because it
        // already holds the token.
        std::memset(p, 0, sizeof *p);
        std::free(p);
        return RELAY_EC_NO_CONNECTION;
    }
    // Must be set before the start: session_of compares it with the connection a callback
    // receives.
    s->conn = c;
    RELAY_LOG(1, "[RELAY]http_web_connect start type:%u", s->stream_type);
    http_relay_set_state(p, RELAY_STATE_START_SSL);
    // http_tcp_connect_fail later reads addr_text as the address to report.
    if (s->ip[0])
        relay_copy_text(c->addr_text, sizeof c->addr_text, s->ip);
    if (tcp_connection_start(c) != 0)
        RELAY_LOG(2, "[RELAY]relay connection did not start");
    return 0;
}

extern "C" int http_tcp_connect_success(tcp_connection *c)
{
    auto *p = c ? static_cast<RelayConnParam *>(c->user) : nullptr;
    if (!p)
        return 0;
    char req[RELAY_REQUEST_MAX + 1];
    // The request carries the token, so the buffer is wiped right after sending, whether or not
    // that worked.
    int n = relay_build_post(p->relay_url, relay_user_agent(), c->host, c->port, p->token, p->cookie, req, sizeof req);
    int sent = n > 0 ? ztssl_conn_send(c, req, n) : -1;
    std::memset(req, 0, sizeof req);
    // A partial send counts as a failure, as does a request that could not be built (n of 0 or
    // less, sent -1).
    if (sent != n || n <= 0) {
        RELAY_LOG(2, "[RELAY]relay request not sent (%d of %d)", sent, n);
        return http_tcp_connect_fail(c);
    }
    // http_relay_recv_callback accepts a reply in this state only, so it is set once the whole
    // request is out.
    http_relay_set_state(p, RELAY_STATE_READ_HTTP);
    RelaySession *s = session_of(c, p);
    if (!s) {
        RELAY_LOG(2, "[RELAY]cannot find the session.");
        return 0;
    }
    s->prepared = 1;
    s->prepared_time = get_sys_uptime();
    return 0;
}

extern "C" int http_relay_recv_callback(tcp_connection *c)
{
    auto *p = c ? static_cast<RelayConnParam *>(c->user) : nullptr;
    if (!p)
        return 0;
    if (p->state == RELAY_STATE_HTTP_BOUNDARY) {
        RELAY_LOG(1, "[RELAY]http relay state kRelayState_HttpBoundary!");
        return 0;
    }
    // Data before the request has been sent belongs to no reply, so the connection is given up.
    if (p->state != RELAY_STATE_READ_HTTP) {
        RELAY_LOG(2, "[RELAY]http relay state error!");
        reset_reader(&p->hdr);
        return http_tcp_connect_fail(c);
    }
    RelayHeaderReader *h = &p->hdr;
    size_t end = 0;
    int ret = 0;
    int r = read_header(c, h, &end, &ret);
    if (r == -2) {
        // It will never complete: the session's timer ends it.
        RELAY_LOG(2, "[RELAY]http relay read buffer is full!");
        drain(c);
        return 0;
    }
    if (r == -1) {
        RELAY_LOG(2, "[RELAY]tcp_read_data() ret=%d!", ret);
        reset_reader(h);
        return http_tcp_connect_fail(c);
    }
    if (r == 0) {
        RELAY_LOG(1, "[RELAY]relay header is not complete, read_len=%u", h->len);
        return 0;
    }
    // The buffer is not terminated after the header; the parsers rely on the length in end.
    const char *text = reinterpret_cast<const char *>(h->buf);
    RELAY_LOG(1, "[RELAY]relay reply header of %zu bytes", end);
    char cookie[RELAY_COOKIE_MAX + 1];
    // Done before the status check, so a cookie in a refused reply is taken over as well.
    // cookie_rectify updates the module's kept cookie, while the record gets its own copy.
    if (cookie_get_from_http_headers(text, end, cookie, sizeof cookie) == 0) {
        cookie_rectify(cookie);
        relay_copy_text(p->cookie, sizeof p->cookie, cookie);
    }
    int status = relay_parse_status(text, end);
    if (status != 200) {
        RELAY_LOG(2, "[RELAY]parse_http_headers ret=%d", status);
        reset_reader(h);
        return http_tcp_connect_fail(c);
    }
    if (relay_parse_boundary(text, end, p->boundary) != 0) {
        RELAY_LOG(2, "[RELAY]relay get boundary fail");
        reset_reader(h);
        return http_tcp_connect_fail(c);
    }
    hand_over(c, p, end);
    return 0;
}

// Serves as the connection's fail callback and is called directly by the other callbacks, which
// must return at once because c is freed here. Before the hand-over the session goes too; then the
// relay's address is reported.
extern "C" int http_tcp_connect_fail(tcp_connection *c)
{
    if (!c)
        return 0;
    auto *p = static_cast<RelayConnParam *>(c->user);
    msg_push_log(4, __func__, __LINE__,
                 "[RELAY][Relay] http_tcp_connect_fail: error_type of connection is %d, state of connection is %d.",
                 c->error_type, c->state);
    // Copied out now, since the connection holding it is freed before the report starts.
    char ip[sizeof c->addr_text + 1];
    relay_copy_text(ip, sizeof ip, c->addr_text);
    if (p && !p->handed_over)
        give_up(c, p);
    else
        free_conn(c);
    CloudIotCloud cloud{};
    // The section's content is not used: being able to read it in full is the condition for
    // reporting.
    if (ds_read(RELAY_CLOUD_PATH, &cloud, sizeof cloud) != (int)sizeof cloud) {
        RELAY_LOG(2, "[RELAY]read svr_name fail!");
        return 0;
    }
    relay_report_unreachable(ip);
    return 0;
}

// ---------------------------------------------------------------- report

extern "C" int relay_report_unreachable(const char *relay_ip)
{
    char host[RELAY_CLOUD_HOST_MAX + 1];
    if (!relay_cloud_notice(nullptr, host)) {
        RELAY_LOG(2, "[RELAY]have not get device token!");
        return -1;
    }
    auto *p = static_cast<RelayConnParam *>(std::calloc(1, sizeof(RelayConnParam)));
    if (!p)
        return -1;
    // In a report's record, host is the address of the unreachable relay; the cloud host being
    // connected to is in c->host.
    relay_copy_text(p->host, sizeof p->host, relay_ip);
    tcp_connection *c = tcp_connection_new(host, RELAY_DEFAULT_PORT, 1, RELAY_CA_FILE, unreach_svr_reporting,
                                           unreach_svr_reporting_recv, unreach_svr_reporting_svr_connect_fail, p);
    if (!c) {
        std::free(p);
        return -1;
    }
    if (tcp_connection_start(c) != 0) {
        free_conn(c);
        return -1;
    }
    return 0;
}

extern "C" int unreach_svr_reporting(tcp_connection *c)
{
    auto *p = c ? static_cast<RelayConnParam *>(c->user) : nullptr;
    if (!p || !is_report(c))
        return 0;
    char token[CLOUD_OUT_TOKEN_LEN + 1];
    // The token is fetched at sending time instead of being stored in the record, so a notice
    // forgotten in the meantime ends the report here.
    if (!relay_cloud_notice(token, nullptr)) {
        RELAY_LOG(2, "[RELAY]have not get device token!");
        free_conn(c);
        return 0;
    }
    ZtManageInfo info{};
    char dev_id[sizeof info.dev_id + 1] = "";
    if (ds_read(ZT_MANAGE_INFO_PATH, &info, sizeof info) == (int)sizeof info)
        field_text(info.dev_id, sizeof info.dev_id, dev_id, sizeof dev_id);
    char req[2048];
    int n = relay_build_report(dev_id, relay_user_agent(), c->host, token, p->host, req, sizeof req);
    std::memset(token, 0, sizeof token);
    int sent = n > 0 ? ztssl_conn_send(c, req, n) : -1;
    std::memset(req, 0, sizeof req);
    if (sent != n || n <= 0)
        RELAY_LOG(2, "[RELAY]send failed.");
    return 0;
}

// Reads the cloud's answer and logs its result. Apart from an incomplete header, which waits for
// the next call, every outcome frees the connection and its record.
extern "C" int unreach_svr_reporting_recv(tcp_connection *c)
{
    auto *p = c ? static_cast<RelayConnParam *>(c->user) : nullptr;
    if (!p || !is_report(c))
        return 0;
    RelayHeaderReader *h = &p->hdr;
    size_t end = 0;
    int ret = 0;
    int r = read_header(c, h, &end, &ret);
    if (r == 0)
        return 0;
    if (r < 0) {
        RELAY_LOG(2, "[RELAY]http header is not complete, read_len=%u", h->len);
        free_conn(c);
        return 0;
    }
    // The body that came with the header, if any (the error's details).
    uint8_t more[512];
    int m = ztssl_conn_recv_once(c, more, sizeof more - 1);
    const char *text = reinterpret_cast<const char *>(h->buf);
    int status = relay_parse_status(text, end);
    if (status == 200) {
        RELAY_LOG(1, "[RELAY]report success");
    } else {
        RELAY_LOG(2, "[RELAY]report error, erroCode: %d", status);
        char body[600];
        // Body bytes already in the header buffer come first, then those of the extra read. The
        // second part is added whole or not at all: with bl at 100 and m at 511 the sum of 611
        // does not fit in 600, so it is left out.
        size_t bl = h->len - end;
        if (bl > sizeof body - 1)
            bl = sizeof body - 1;
        std::memcpy(body, h->buf + end, bl);
        if (m > 0 && bl + (size_t)m < sizeof body) {
            std::memcpy(body + bl, more, (size_t)m);
            bl += (size_t)m;
        }
        body[bl] = 0;
        // Expects a number on the first line and the error type on the second: "12\r\nbusy\r\n" is
        // logged as "12 busy". Without a line break nothing more is logged.
        char *nl = std::strstr(body, "\r\n");
        if (nl) {
            char *type = nl + 2;
            char *tend = std::strstr(type, "\r\n");
            if (tend)
                *tend = 0;
            RELAY_LOG(2, "[RELAY]erro type: %d %s", std::atoi(body), type);
        }
    }
    free_conn(c);
    return 0;
}

// A report that cannot connect is dropped without a retry, and no new report is raised for it.
extern "C" int unreach_svr_reporting_svr_connect_fail(tcp_connection *c)
{
    if (!c)
        return 0;
    RELAY_LOG(2, "[RELAY][Relay] report the unreachable server erro.");
    free_conn(c);
    return 0;
}
