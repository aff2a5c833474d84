// The cloud RTSP session module: one session record, its time-out, the
// connect request to the RTSP server module and the two answers from it.
//
// Runs on the event loop: actions, message handlers and the timer.
#include "streaming/rtspd/rtspd.h"

#include <cstdio>
#include <cstring>

#include "core/datastore/ds.h"
#include "core/datastore/ds_request.h"
#include "core/models/models.h"
#include "platform/bytes.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_time.h"
#include "streaming/rtspd/client_info.h"
#include "streaming/srtp/srtp.h"

// Keeps the single cloud RTSP session and drives it from JSON actions, messages and a timer. A
// request fills the record, starts the time-out and sends a connect message to the RTSP server
// module; a session-info message then marks the record prepared and cancels the timer, while a
// stop message or the time-out clears it. The handlers share one static record without a lock, so
// they must stay on the event loop. The encode and decode functions define the byte layout that
// both ends of these messages use.
#define RTSPD_LOG(level, ...) \
    msg_debug(RTSPD_LOG_MODULE, RTSPD_LOG_SUBMODULE, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

// The only record there is; pointers handed out by the lookups point here, so no caller frees
// memory. A timer of -1 means none, since 0 counts as a valid handle, and each memset of the
// record must therefore be followed by setting it again.
RtspdSession g_session = {.in_use = 0, .prepared_uptime = 0, .session_id = {}, .port = 0, .url = {}, .token = {},
                          .host = {}, .prepared = 0, .timer = -1, .request_sent = 0};

// A text field of `size` bytes from a payload: at most size - 1 characters,
// cut at the first NUL.
void get_text(const uint8_t *p, size_t size, char *out)
{
    // Here out must hold size bytes. For a size of 65, at most 64 characters are copied and the
    // terminator lands at out[64] at the latest, even if the payload field has no NUL.
    size_t n = strnlen(reinterpret_cast<const char *>(p), size - 1);
    std::memcpy(out, p, n);
    out[n] = 0;
}

// Zeroes the whole field first, so the bytes after the text are defined and the last byte stays
// NUL even when the text is cut.
void put_text(uint8_t *p, size_t size, const char *text)
{
    std::memset(p, 0, size);
    std::memcpy(p, text, strnlen(text, size - 1));
}

// The URL for the log with the device id masked; the URL itself when the
// device id cannot be read.
int devid_filter(const char *text, char *out, size_t size)
{
    ZtManageInfo info;
    if (!text || !out || size == 0 || ds_read(ZT_MANAGE_INFO_PATH, &info, sizeof info) != (int)sizeof info)
        return -1;
    // The id is copied out first because the stored field is not relied on to be terminated, and
    // strlen below needs a terminator.
    char id[sizeof info.dev_id + 1];
    get_text(reinterpret_cast<const uint8_t *>(info.dev_id), sizeof info.dev_id, id);
    const size_t idn = std::strlen(id);
    // An empty id would match at every position without moving p forward, and the output would
    // fill up with asterisks.
    if (idn == 0)
        return -1;
    size_t o = 0;
    for (const char *p = text; *p && o + 1 < size;) {
        if (std::strncmp(p, id, idn) == 0) {
            const char mask[] = "********";
            for (const char *m = mask; *m && o + 1 < size; m++)
                out[o++] = *m;
            p += idn;
        } else {
            out[o++] = *p++;
        }
    }
    out[o] = 0;
    return 0;
}

// Made to be used as a temporary in a log call: it lives until the end of the full expression, so
// its text is valid while the logger runs. Keeping the pointer beyond that statement would leave
// it dangling.
struct Filtered {
    char text[RTSPD_URL_MAX + 64];
    explicit Filtered(const char *url)
    {
        if (devid_filter(url, text, sizeof text) != 0)
            std::snprintf(text, sizeof text, "%s", url ? url : "");
    }
};

// Texts that go into the node's HTTP request as they are: no line breaks or
// other control characters.
bool printable(const char *t)
{
    // The cast keeps bytes from 0x80 up, such as UTF-8, from being negative where char is signed
    // and so refused as control characters. Spaces and the empty string pass; a caller that needs
    // text must check for it separately.
    for (; *t; t++)
        if (static_cast<unsigned char>(*t) < 0x20 || *t == 0x7f)
            return false;
    return true;
}

// Turns the record into a connect message and returns the result of msg_send; 0 is what callers
// take as sent. Each message field is at least as large as the record field it is filled from
// (host 131 against 129 bytes, url 257 against 257), so nothing is cut here. It leaves
// request_sent to the caller.
int send_connect(RtspdSession *s)
{
    RtspdStreamMsg m{};
    std::snprintf(m.session_id, sizeof m.session_id, "%s", s->session_id);
    std::snprintf(m.host, sizeof m.host, "%s", s->host);
    m.port = s->port;
    std::snprintf(m.url, sizeof m.url, "%s", s->url);
    std::snprintf(m.token, sizeof m.token, "%s", s->token);
    uint8_t buf[RTSPD_STREAM_MSG_LEN];
    rtspd_stream_msg_encode(&m, buf);
    std::memset(&m, 0, sizeof m);
    int rc = msg_send(MSG_RTSPD_CONNECT, buf, sizeof buf);
    std::memset(buf, 0, sizeof buf);
    return rc;
}

// {"is_prepared": n, "uri": "rtsp://host:port/<device id>" or ""} as "result".
int add_result(ds_request *req, const RtspdSession *s)
{
    if (!req || !req->answer)
        return RTSPD_EC_INIT_FAILED;
    json_object *result = jso_new_obj();
    if (!result)
        return RTSPD_EC_INIT_FAILED;
    // Stays empty until the session is prepared, so a client can poll and take the URI once
    // is_prepared is set. If the device id cannot be read, the URI ends after the slash.
    char uri[512] = "";
    if (s->prepared) {
        ZtManageInfo info;
        char id[sizeof info.dev_id + 1] = "";
        if (ds_read(ZT_MANAGE_INFO_PATH, &info, sizeof info) == (int)sizeof info)
            get_text(reinterpret_cast<const uint8_t *>(info.dev_id), sizeof info.dev_id, id);
        std::snprintf(uri, sizeof uri, "rtsp://%s:%d/%s", s->host, (int)s->port, id);
    }
    if (jso_add_int(result, "is_prepared", s->prepared) != 0 || jso_add_string(result, "uri", uri) != 0) {
        // Until jso_add_obj is called, result belongs to this function and has to be freed here.
        jso_free_obj(result);
        return RTSPD_EC_INIT_FAILED;
    }
    // The adder owns `result` from here, also when it fails.
    return jso_add_obj(req->answer, "result", result) == 0 ? 0 : RTSPD_EC_INIT_FAILED;
}

}  // namespace

// ---------------------------------------------------------------- messages

extern "C" void rtspd_stream_msg_encode(const RtspdStreamMsg *m, uint8_t out[RTSPD_STREAM_MSG_LEN])
{
    // The fields end at 457 + 129 = 586 of the 588 bytes; clearing everything first gives the last
    // two a defined value too.
    std::memset(out, 0, RTSPD_STREAM_MSG_LEN);
    put_text(out + RTSPD_MSG_OFF_SID, RTSPD_MSG_SID_SIZE, m->session_id);
    put_text(out + RTSPD_MSG_OFF_HOST, RTSPD_MSG_HOST_SIZE, m->host);
    put_le32(out + RTSPD_MSG_OFF_PORT, m->port);
    put_text(out + RTSPD_MSG_OFF_URL, RTSPD_MSG_URL_SIZE, m->url);
    put_text(out + RTSPD_MSG_OFF_TOKEN, RTSPD_MSG_TOKEN_SIZE, m->token);
}

// The exact length check is what keeps the fixed offsets inside the payload. The port is taken as
// it comes, so a receiver has to check its range itself, as rtsp_web_connect does.
extern "C" int rtspd_stream_msg_decode(const void *data, uint32_t len, RtspdStreamMsg *m)
{
    if (!data || !m || len != RTSPD_STREAM_MSG_LEN)
        return -1;
    const auto *p = static_cast<const uint8_t *>(data);
    get_text(p + RTSPD_MSG_OFF_SID, RTSPD_MSG_SID_SIZE, m->session_id);
    get_text(p + RTSPD_MSG_OFF_HOST, RTSPD_MSG_HOST_SIZE, m->host);
    m->port = get_le32(p + RTSPD_MSG_OFF_PORT);
    get_text(p + RTSPD_MSG_OFF_URL, RTSPD_MSG_URL_SIZE, m->url);
    get_text(p + RTSPD_MSG_OFF_TOKEN, RTSPD_MSG_TOKEN_SIZE, m->token);
    return 0;
}

extern "C" void rtspd_session_info_encode(const RtspdSessionInfoMsg *m, uint8_t out[RTSPD_SESSION_INFO_MSG_LEN])
{
    // The id field ends at 4 + 64 = 68 of the 72 bytes, so the last four are sent as zero.
    std::memset(out, 0, RTSPD_SESSION_INFO_MSG_LEN);
    put_le32(out + RTSPD_INFO_OFF_PREPARED, m->prepared);
    // The field has no room for a terminator of a 64-character id.
    std::memcpy(out + RTSPD_INFO_OFF_SID, m->session_id, strnlen(m->session_id, RTSPD_INFO_SID_SIZE));
}

extern "C" int rtspd_session_info_decode(const void *data, uint32_t len, RtspdSessionInfoMsg *m)
{
    if (!data || !m || len != RTSPD_SESSION_INFO_MSG_LEN)
        return -1;
    const auto *p = static_cast<const uint8_t *>(data);
    m->prepared = get_le32(p + RTSPD_INFO_OFF_PREPARED);
    // One more than the field size is passed because get_text reads at most size - 1 characters:
    // 65 lets all 64 id bytes through and the terminator goes into the extra byte of session_id.
    get_text(p + RTSPD_INFO_OFF_SID, RTSPD_INFO_SID_SIZE + 1, m->session_id);
    return 0;
}

// ---------------------------------------------------------------- record

extern "C" RtspdSession *rtspd_new_session(void)
{
    if (g_session.in_use)
        return nullptr;
    std::memset(&g_session, 0, sizeof g_session);
    g_session.in_use = 1;
    g_session.timer = -1;
    RTSPD_LOG(1, "[RTSPD]create a new session\n");
    return &g_session;
}

// Safe to call with null.
extern "C" void rtspd_free_session(RtspdSession *session)
{
    if (!session)
        return;
    // The timer holds a pointer to this record. Left running, it would later fire on whatever
    // session had reused the record and end it early.
    if (session->timer >= 0)
        inet_del_timer(session->timer);
    // Clears in_use, which makes the record available again, and wipes the stored token. No
    // message is sent from here, so the RTSP server module is not told.
    std::memset(session, 0, sizeof *session);
    session->timer = -1;
}

// Runs when no prepared message has come in time. The handle is reset before rtspd_free_session,
// which would otherwise try to delete a timer that no longer exists.
extern "C" void sess_timeout_timer_cb(void *arg)
{
    auto *s = static_cast<RtspdSession *>(arg);
    if (!s || !s->in_use) {
        RTSPD_LOG(2, "[RTSPD]session does not exist\n");
        return;
    }
    // A one-shot timer is gone once its callback runs.
    s->timer = -1;
    RTSPD_LOG(2, "[RTSPD]Failed to play rtsp, free session.");
    rtspd_free_session(s);
}

// Fills a claimed record from the request and starts its time-out. The session id is always the
// fixed one, never taken from the request. Only null arguments give -1: a timer that cannot be set
// is logged and the session goes on without a time-out.
extern "C" int sess_init_timer(const RtspdSession *request, RtspdSession *session)
{
    if (!request || !session)
        return -1;
    std::snprintf(session->session_id, sizeof session->session_id, "%s", RTSPD_SESSION_ID);
    std::snprintf(session->token, sizeof session->token, "%s", request->token);
    std::snprintf(session->url, sizeof session->url, "%s", request->url);
    std::snprintf(session->host, sizeof session->host, "%s", request->host);
    session->port = request->port;
    session->prepared = 0;
    session->request_sent = 0;
    // A timer that is already running is kept, so a second call would not extend the deadline.
    if (session->timer < 0) {
        RTSPD_LOG(1, "[RTSPD]set timer for session %s\n", session->session_id);
        session->timer = inet_add_timer(sess_timeout_timer_cb, session, RTSPD_PREPARE_TIMEOUT_S, 1);
        if (session->timer < 0)
            RTSPD_LOG(3, "[RTSPD]set sess_timeout_timer of session %s error\n", session->session_id);
    }
    return 0;
}

extern "C" RtspdSession *rtspd_look_for_session_by_rtsp_req(const char *url)
{
    if (!url || !url[0]) {
        RTSPD_LOG(2, "[RTSPD]rtsp request url should not be NULL or empty");
        return nullptr;
    }
    // An exact comparison with the stored, possibly shortened URL; callers must pass text cut to
    // the same 255 characters.
    if (g_session.in_use && std::strcmp(g_session.url, url) == 0) {
        RTSPD_LOG(0, "[RTSPD]session has found. index is %d\n", 0);
        return &g_session;
    }
    RTSPD_LOG(0, "[RTSPD]session with request [%s] does not exist\n", Filtered(url).text);
    return nullptr;
}

// As sess_init_timer gives the record the same id each time, this finds whichever session is live
// and cannot tell an earlier one from the present one.
extern "C" RtspdSession *rtspd_look_for_sess_by_sid(const char *sid)
{
    if (!sid) {
        RTSPD_LOG(2, "[RTSPD]sid is NULL, error\n");
        return nullptr;
    }
    RTSPD_LOG(0, "[RTSPD]looking for sessio with sid: %s\n", sid);
    if (g_session.in_use && std::strcmp(g_session.session_id, sid) == 0) {
        RTSPD_LOG(0, "[RTSPD]session has found. index is %d\n", 0);
        return &g_session;
    }
    RTSPD_LOG(0, "[RTSPD]session does not exist\n");
    return nullptr;
}

// ---------------------------------------------------------------- actions

extern "C" int request_rtsp_handle(ds_request *req, json_object *params)
{
    if (!params)
        return RTSPD_EC_BAD_PARAM;
    const char *token = jso_obj_get_string_origin(params, "token");
    const char *host = jso_obj_get_string_origin(params, "rtsp_node_url");
    const char *url = jso_obj_get_string_origin(params, "rtsp_req_url");
    int64_t port = 0;
    // The token and host go into the node's HTTP request: a cut or broken
    // one would only fail there, so it is refused here.
    if (!token || std::strlen(token) > RTSPD_TOKEN_MAX || !printable(token))
        return RTSPD_EC_BAD_PARAM;
    // The host must not be empty, whereas an empty token is accepted above. The limits match the
    // record's fields, so neither text is cut when copied.
    if (!host || !host[0] || std::strlen(host) > RTSPD_HOST_MAX || !printable(host))
        return RTSPD_EC_BAD_PARAM;
    // This is the same range that rtsp_web_connect accepts, and it makes the cast to uint32_t
    // below lossless.
    if (jso_obj_get_int(params, "rtsp_port", &port) != 0 || port < 1 || port > 65535)
        return RTSPD_EC_BAD_PARAM;
    // The URL is what the server's stop message names the session by: an
    // empty one could never be found again.
    if (!url || !url[0])
        return RTSPD_EC_BAD_PARAM;
    RtspdSession r{};
    std::snprintf(r.token, sizeof r.token, "%s", token);
    std::snprintf(r.host, sizeof r.host, "%s", host);
    r.port = static_cast<uint32_t>(port);
    // 255 characters are kept.
    std::snprintf(r.url, RTSPD_URL_MAX + 1, "%s", url);
    RTSPD_LOG(1, "[RTSPD]request: node %s:%u, request url %s", r.host, r.port, Filtered(r.url).text);

    // Looks up the shortened copy, not the raw parameter: a 300-character URL is stored as its
    // first 255, so the full text would never match when the request is repeated.
    RtspdSession *s = rtspd_look_for_session_by_rtsp_req(r.url);
    // The existing record stays as it is: token, host and port of the repeated request are
    // dropped, no second connect message is sent and the time-out is not restarted.
    if (s) {
        RTSPD_LOG(1, "[RTSPD]session is providing stream requested.\n");
    } else {
        RTSPD_LOG(1, "[RTSPD]no sess is providing stream requested.\n");
        s = rtspd_new_session();
        // There is one record, so a request for a different URL is refused until the present
        // session is stopped or times out.
        if (!s) {
            std::memset(&r, 0, sizeof r);
            return RTSPD_EC_NO_FREE_SESSION;
        }
        if (sess_init_timer(&r, s) < 0) {
            RTSPD_LOG(3, "[RTSPD]error: failed when initiating session.\n");
            rtspd_free_session(s);
            std::memset(&r, 0, sizeof r);
            return RTSPD_EC_INIT_FAILED;
        }
        RTSPD_LOG(1, "[RTSPD]new session: [%s].", s->session_id);
        // A failed send does not fail the request. With request_sent still 0, the next
        // is_rtsp_prepared call sends the message again, while the time-out keeps running.
        if (send_connect(s) == 0)
            s->request_sent = 1;
    }
    std::memset(&r, 0, sizeof r);
    return add_result(req, s);
}

extern "C" int is_rtsp_prepared_handle(ds_request *req, json_object *)
{
    RtspdSession *s = rtspd_look_for_sess_by_sid(RTSPD_SESSION_ID);
    if (!s) {
        RTSPD_LOG(2, "[RTSPD]session does not exist\n");
        return RTSPD_EC_NO_SESSION;
    }
    if (s->prepared) {
        RTSPD_LOG(1, "[RTSPD]sess is prepared.\n");
    } else {
        RTSPD_LOG(1, "[RTSPD]sess is not prepared\n");
        // The flag keeps polling from opening a new connection to the node on each call; only a
        // message that was never sent is repeated.
        if (!s->request_sent && send_connect(s) == 0)
            s->request_sent = 1;
    }
    return add_result(req, s);
}

extern "C" int rtsp_update_session_info_handle(uint32_t, const void *payload, uint32_t length)
{
    RtspdSessionInfoMsg m{};
    if (rtspd_session_info_decode(payload, length, &m) != 0)
        return -1;
    RtspdSession *s = rtspd_look_for_sess_by_sid(m.session_id);
    if (!s) {
        RTSPD_LOG(2, "[RTSPD]No such rtspd sid like %s", m.session_id);
        return -1;
    }
    // Set when the POST has been sent, before the node has answered. If the node then refuses, the
    // RTSP server module sends the stop message, which frees this record although it was already
    // marked prepared.
    s->prepared = m.prepared;
    if (s->prepared) {
        s->prepared_uptime = get_sys_uptime();
        // Once prepared, the session has no deadline any more and lasts until the stop message
        // arrives.
        if (s->timer >= 0) {
            RTSPD_LOG(1, "[RTSPD]session %d is prepared, delete timer", 0);
            inet_del_timer(s->timer);
            s->timer = -1;
        }
    }
    return 0;
}

extern "C" int rtsp_stop_stream_handle(uint32_t, const void *payload, uint32_t length)
{
    RtspdStreamMsg m{};
    if (rtspd_stream_msg_decode(payload, length, &m) != 0)
        return -1;
    std::memset(m.token, 0, sizeof m.token);
    // Matched by URL because the session id is the same for each session: a late stop for an
    // earlier URL then leaves a newer session alone. The server module echoes the connect message,
    // so the URL comes back as it was sent. After a time-out nothing matches and the stop is
    // answered with -1.
    RtspdSession *s = rtspd_look_for_session_by_rtsp_req(m.url);
    if (!s) {
        RTSPD_LOG(2, "[RTSPD]No such rtsp request url like %s", Filtered(m.url).text);
        return -1;
    }
    msg_push_log(4, __func__, __LINE__, "[RTSPD]Free stream [%s]", Filtered(m.url).text);
    rtspd_free_session(s);
    return 0;
}

// ---------------------------------------------------------------- module

extern "C" int rtspd_init(void)
{
    // Results are gathered with OR, so one failure does not keep the other registrations from
    // being tried.
    int failed = 0;
    failed |= ds_register_action_ex("rtsp", "request_rtsp", request_rtsp_handle, DS_ALLOW_DEFAULT);
    failed |= ds_register_action_ex("rtsp", "is_rtsp_prepared", is_rtsp_prepared_handle, DS_ALLOW_DEFAULT);
    failed |= msg_attach_handler(MSG_RTSPD_STOP, rtsp_stop_stream_handle);
    failed |= msg_attach_handler(MSG_RTSPD_SESSION_INFO, rtsp_update_session_info_handle);
    if (failed)
        RTSPD_LOG(3, "[RTSPD]rtspd init failed");
    return failed ? -1 : 0;
}

namespace {

int rtspd_start()
{
    return 0;
}

}  // namespace

// Mirrors rtspd_init with the same names and handlers; anything added there needs its counterpart
// here.
extern "C" int rtspd_stop(void)
{
    msg_detach_handler(MSG_RTSPD_STOP, rtsp_stop_stream_handle);
    msg_detach_handler(MSG_RTSPD_SESSION_INFO, rtsp_update_session_info_handle);
    ds_unregister_action("rtsp", "request_rtsp", request_rtsp_handle);
    ds_unregister_action("rtsp", "is_rtsp_prepared", is_rtsp_prepared_handle);
    return 0;
}

namespace {

// No tables or watches are declared: the session lives only in g_session and does not survive a
// restart of the process.
const ds_module_desc k_rtspd = {.name = "rtspd", .init = rtspd_init, .check = nullptr, .reload = nullptr,
                                .start = rtspd_start, .stop = rtspd_stop, .table_count = 0, .tables = nullptr,
                                .watch_count = 0, .watches = nullptr};
const ds_module_desc k_client_info = {.name = "client_info", .init = client_info_init, .check = nullptr,
                                      .reload = nullptr, .start = nullptr, .stop = nullptr, .table_count = 0,
                                      .tables = nullptr, .watch_count = 0, .watches = nullptr};

}  // namespace

extern "C" void rtspd_register(void)
{
    // The actions hang under the module names "rtsp" and "srtp", whose data
    // models the RTSP server registers; the nodes must exist before any
    // init runs, whichever registration comes first.
    ds_register_module("rtsp", nullptr);
    srtp_model_register();
    ds_register_module("rtspd", &k_rtspd);
    ds_register_module("client_info", &k_client_info);
}
