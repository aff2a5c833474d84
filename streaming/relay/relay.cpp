// The relay module: its data model, the two actions, the session table,
// the bus messages and the module life cycle.
//
// Runs on the event loop, except relay_http_session_stopped (transmit
// thread of the HTTP streaming server), which touches only the record it is
// handed and the bus.
#include "streaming/relay/relay.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "cloud/cloud_msgs.h"
#include "core/datastore/ds.h"
#include "core/datastore/ds_request.h"
#include "core/models/model_desc.h"
#include "media/video_models/video_models.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_time.h"
#include "streaming/relay/relay_log.h"

namespace {

// Answers relay requests by keeping a fixed table of sessions and moving each one from request to
// connection to release. request_relay_handle checks the parameters, reuses or fills a slot and
// starts the connection, or leaves that to a later poll when no cookie is there yet. The client
// polls is_relay_prepared_handle with the sid it was given, while bus messages mark the session
// prepared, cancel its timeout or free it. A stream that ends on the transmit thread comes back as
// such a message, which keeps changes to the table on the event loop. relay_init has to run before
// relay_start, and relay_stop undoes the registrations before it frees the sessions.
RelaySession g_sessions[RELAY_MAX_SESSIONS];
RelayServerInfo g_server;

// An unknown type gives null, and request_relay_handle prints the result with %s, so a stream type
// newly accepted by the parser needs a case here too.
const char *stream_kind(uint32_t type)
{
    switch (type) {
    case RELAY_STREAM_PREVIEW:
        return "preview";
    case RELAY_STREAM_PLAYBACK:
        return "playback";
    case RELAY_STREAM_AUDIO_PLAY:
        return "audio play";
    case RELAY_STREAM_DOWNLOAD:
        return "download";
    case RELAY_STREAM_USR_DEF_AUDIO:
        return "usr_def_audio";
    default:
        return nullptr;
    }
}


// Ends a session whose timer was not cancelled within RELAY_SESSION_TIMEOUT_S seconds. The timer
// field is reset before the release because relay_free_session would otherwise delete an id that
// no longer exists.
void session_timer_cb(void *arg)
{
    auto *s = static_cast<RelaySession *>(arg);
    if (!s || !s->in_use)
        return;
    // A one-shot timer is gone once its callback runs.
    s->timer = -1;
    RELAY_LOG(2, "[RELAY]Failed to play relay, free session.");
    relay_free_session(s);
}

// Takes the first free slot and marks it used at once, so a caller that fails later must hand it
// back with relay_free_session. Null means all 16 slots are taken.
RelaySession *new_slot()
{
    for (RelaySession &s : g_sessions)
        if (!s.in_use) {
            std::memset(&s, 0, sizeof s);
            s.in_use = 1;
            // Zero counts as a real timer id in the checks of this module, so the cleared field
            // has to become -1.
            s.timer = -1;
            return &s;
        }
    return nullptr;
}

// Copies the checked request into the slot and arms the timeout as the last step. need_cookie is
// left to the caller, and so is freeing the slot when this fails.
int fill_session(RelaySession *s, const RelayRequest *r)
{
    if (relay_make_sid(s->sid) != 0)
        return RELAY_EC_INIT_FAILED;
    relay_copy_text(s->host, sizeof s->host, r->relay_server);
    relay_copy_text(s->ip, sizeof s->ip, r->relay_ip);
    s->port = r->port;
    s->protocol = r->protocol;
    relay_copy_text(s->local_url, sizeof s->local_url, r->local_url);
    relay_copy_text(s->relay_url, sizeof s->relay_url, r->relay_url);
    relay_copy_text(s->token, sizeof s->token, r->token);
    s->stream_type = r->stream_type;
    s->encrypted = 0;
    s->prepared = 0;
    s->connect_started = 0;
    RELAY_LOG(1, "[RELAY]set timer for session %d\n", (int)(s - g_sessions));
    // The callback gets the slot's address. The table is static, and relay_free_session deletes
    // the timer before the slot can be reused, so the timer of an old session does not hit a new
    // one.
    s->timer = inet_add_timer(session_timer_cb, s, RELAY_SESSION_TIMEOUT_S, 1);
    return s->timer < 0 ? RELAY_EC_INIT_FAILED : 0;
}

// The current cookie into the session. 0, or -1 when it does not fit.
int copy_cookie(RelaySession *s)
{
    const char *c = relay_cookie_ctx()->cookie;
    // An overlong cookie is refused, since a shortened one would still pass relay_cookie_valid.
    // Both fields have the same size, so this holds for any terminated text.
    if (std::strlen(c) >= sizeof s->cookie)
        return -1;
    relay_copy_text(s->cookie, sizeof s->cookie, c);
    return 0;
}

// The session itself is left out because the caller has just copied the cookie into it, which
// would make the answer true each time.
bool other_session_uses_cookie(const RelaySession *self)
{
    for (const RelaySession &s : g_sessions)
        if (&s != self && s.in_use && relay_cookie_valid(s.cookie))
            return true;
    return false;
}

// {"sid", "is_encrypted", "is_prepared", "elb_cookie"} or {"is_prepared": 0,
// "sid"} as "result".
int add_result(ds_request *req, const RelaySession *s)
{
    if (!req || !req->answer)
        return RELAY_EC_INIT_FAILED;
    json_object *result = jso_new_obj();
    if (!result)
        return RELAY_EC_INIT_FAILED;
    int failed = 0;
    // Until the session is prepared the client gets just the sid to poll with; the cookie is added
    // once the relay can be used.
    if (s->prepared) {
        failed |= jso_add_string(result, "sid", s->sid);
        failed |= jso_add_int(result, "is_encrypted", s->encrypted);
        failed |= jso_add_int(result, "is_prepared", 1);
        failed |= jso_add_string(result, "elb_cookie", s->cookie);
    } else {
        failed |= jso_add_int(result, "is_prepared", 0);
        failed |= jso_add_string(result, "sid", s->sid);
    }
    // The object still belongs to this function here, so one failed member means freeing it whole.
    if (failed) {
        jso_free_obj(result);
        return RELAY_EC_INIT_FAILED;
    }
    // The adder owns `result` from here, also when it fails.
    return jso_add_obj(req->answer, "result", result) == 0 ? 0 : RELAY_EC_INIT_FAILED;
}

// A shared preview may not be uploaded as H.265: the main stream refuses,
// the minor stream switches to H.264 once.
int social_share_check(const RelayRequest *r)
{
    // Requests without the extra data, without the marker in the token, or from a client that
    // accepts H.265 skip the check.
    if (!r->has_extra || !std::strstr(r->token, "socialTokenForPost") || r->is_upload_h265)
        return 0;
    if (std::strstr(r->relay_url, "HD")) {
        VideoMain m{};
        // Comparing 5 characters takes in the terminator of "H265": "h265" matches, "H265X" does
        // not. A failed or short read counts as no objection.
        if (ds_read(VIDEO_MAIN_PATH, &m, sizeof m) == (int)sizeof m && strncasecmp(m.encode_type, "H265", 5) == 0) {
            RELAY_LOG(2, "[RELAY]return QEL_RELAY_NOT_UPLOAD_H265 (-52209)!\n");
            return RELAY_EC_NOT_UPLOAD_H265;
        }
    }
    if (std::strstr(r->relay_url, "VGA")) {
        VideoMinor m{};
        if (ds_read(VIDEO_MINOR_PATH, &m, sizeof m) == (int)sizeof m && strncasecmp(m.encode_type, "H265", 5) == 0) {
            // The flag records that the switch was already made. With the flag at 0 an H265 minor
            // stream is rewritten to H264, the flag becomes 1 and the request goes on; if the
            // stream is later H265 again with the flag still 1, the request is refused.
            if (m.socialshare_auto_h264 == 1) {
                RELAY_LOG(2, "[RELAY]return QEL_RELAY_NOT_UPLOAD_H265 (-52209)!\n");
                return RELAY_EC_NOT_UPLOAD_H265;
            }
            RELAY_LOG(1, "[RELAY]socialshare_auto_h264!\n");
            relay_copy_text(m.encode_type, sizeof m.encode_type, "H264");
            m.socialshare_auto_h264 = 1;
            ds_advanced_write(VIDEO_MINOR_PATH, &m, sizeof m, DS_FLAG_NOTIFY | DS_FLAG_SAVE);
        }
    }
    return 0;
}

// Keeps g_server in step with the latest request. A new host or a new port counts as another
// server and drops the shared cookie, while a repeat of both leaves it alone.
void update_server_info(const RelayRequest *r)
{
    if (std::strcmp(g_server.ip, r->relay_ip) != 0)
        relay_copy_text(g_server.ip, sizeof g_server.ip, r->relay_ip);
    if (std::strcmp(g_server.host, r->relay_server) == 0 && g_server.port == r->port)
        return;
    size_t n = std::strlen(r->relay_server);
    // A request may carry a host of 128 characters, one more than g_server.host holds. Such a host
    // is not stored, and the previous host, port and cookie stay.
    if (n < 1 || n > RELAY_SERVER_HOST_MAX) {
        RELAY_LOG(2, "[RELAY]relay server info is invalid.\n");
        return;
    }
    relay_copy_text(g_server.host, sizeof g_server.host, r->relay_server);
    g_server.port = r->port;
    // The cookie belongs to the balancer of the old server.
    relay_copy_text(relay_cookie_ctx()->cookie, sizeof relay_cookie_ctx()->cookie, RELAY_COOKIE_NONE);
}

// Made as a temporary inside a log call: its text lives until the end of that full expression, so
// the pointer must not be kept. When the filter reports that there is nothing to mask, the URL is
// used as it is.
struct Masked {
    char text[RELAY_PARAM_URL_MAX + 64];
    explicit Masked(const char *url)
    {
        if (log_devid_filter(url, text, sizeof text) != 0)
            relay_copy_text(text, sizeof text, url);
    }
};

// Parameter failures log both lines, the others only the second.
void log_failure(int code, bool parameter = false)
{
    if (parameter)
        msg_push_log(2, "request_relay_handle", __LINE__, "[RELAY]erro: %d", code);
    msg_push_log(2, "request_relay_handle", __LINE__, "[RELAY]err: %d\n", code);
}

} // namespace

// ---------------------------------------------------------------- state

extern "C" RelaySession *relay_session_table(void) { return g_sessions; }
extern "C" RelayServerInfo *relay_server_info(void) { return &g_server; }

// Compares the whole URL. request_relay_handle reuses or frees a match before it fills another
// slot, so it does not create two sessions with the same URL.
extern "C" RelaySession *relay_find_session_by_url(const char *relay_url)
{
    if (!relay_url)
        return nullptr;
    for (RelaySession &s : g_sessions)
        if (s.in_use && std::strcmp(s.relay_url, relay_url) == 0)
            return &s;
    return nullptr;
}

extern "C" RelaySession *relay_find_session_by_sid(const char *sid)
{
    // An empty sid is refused because it would match a used slot whose sid has not been set.
    if (!sid || !sid[0])
        return nullptr;
    for (RelaySession &s : g_sessions)
        if (s.in_use && std::strcmp(s.sid, sid) == 0)
            return &s;
    return nullptr;
}

// Releases whatever the slot still owns and returns it to the table; null is ignored. After a
// hand-over conn is null, so the connection record stays with the HTTP streaming server and just
// the slot is cleared.
extern "C" void relay_free_session(RelaySession *s)
{
    if (!s)
        return;
    // This has to come before the slot is cleared: the id would be lost, and the pending callback
    // would find the slot again, perhaps under a new session.
    if (s->timer >= 0)
        inet_del_timer(s->timer);
    if (s->conn) {
        tcp_connection *c = s->conn;
        // The record is fetched while the connection still exists; after ztssl_conn_free the
        // pointer c must not be used. The record is a separate allocation and is freed on its own.
        auto *param = static_cast<RelayConnParam *>(c->user);
        s->conn = nullptr;
        ztssl_conn_free(c);
        if (param) {
            std::memset(param->token, 0, sizeof param->token);
            std::free(param);
        }
    }
    // Clearing the slot also resets in_use, which is what makes it free for new_slot.
    std::memset(s, 0, sizeof *s);
    s->timer = -1;
}

// The state is an index into k_names, so values past the last state are ignored, and a new state
// needs both a name and a new upper bound. Setting the state it already has logs nothing.
extern "C" void http_relay_set_state(RelayConnParam *param, uint32_t state)
{
    static const char *const k_names[] = {"idle", "start_ssl", "read_http", "http_boundary"};
    if (!param || state > RELAY_STATE_HTTP_BOUNDARY)
        return;
    if (param->state != state)
        RELAY_LOG(1, "[HTTP][%.3f][relay] state: %s -> %s", (double)orva_get_us() / 1e6,
                  param->state <= RELAY_STATE_HTTP_BOUNDARY ? k_names[param->state] : "unknown", k_names[state]);
    param->state = state;
}

// ---------------------------------------------------------------- actions

extern "C" int request_relay_handle(ds_request *req, json_object *params)
{
    msg_push_log(4, __func__, __LINE__, "[RELAY]recv pathr");
    RelayRequest r;
    const char *field = nullptr;
    int rc = relay_parse_request(params, &r, &field);
    if (rc == RELAY_EC_NO_VERSION) {
        RELAY_LOG(2, "[RELAY]request has no version");
        return rc;
    }
    if (rc != 0) {
        if (field && std::strcmp(field, "token") == 0)
            RELAY_LOG(2, "[RELAY]token get erro");
        else
            RELAY_LOG(2, "[RELAY]parameter %s invalid", field ? field : "?");
        // The parsed copy holds the token, so the exits from here on clear it before they return.
        std::memset(&r, 0, sizeof r);
        log_failure(rc, true);
        return rc;
    }
    if (!r.need_cookie_given)
        RELAY_LOG(1, "[RELAY]request don't have need_cookie(%d)", (int)r.need_cookie);
    rc = social_share_check(&r);
    if (rc != 0) {
        std::memset(&r, 0, sizeof r);
        log_failure(rc);
        return rc;
    }
    RELAY_LOG(1,
              "[RELAY]request: stream_type %u, protocol %s, server %s, port %u, ip %s, url %s, token (%zu chars), "
              "is_upload_h265 %u",
              r.stream_type, r.protocol == 0 ? "http" : "rtsp", r.relay_server, r.port, r.relay_ip,
              Masked(r.relay_url).text, std::strlen(r.token), r.is_upload_h265);
    RELAY_LOG(1, "[RELAY]now start relay.\n");
    // Has to run before the cookie work below: a change of server resets the shared cookie, and
    // cookie_update_ctx takes its target from g_server.
    update_server_info(&r);

    const char *kind = stream_kind(r.stream_type);
    if (r.stream_type == RELAY_STREAM_PREVIEW)
        RELAY_LOG(1, "[RELAY]New [preview] stream [%s]", Masked(r.relay_url).text);
    else
        RELAY_LOG(1, "[RELAY]New a [%s] stream [%s]", kind, Masked(r.relay_url).text);

    RelaySession *s = relay_find_session_by_url(r.relay_url);
    // A repeated request for the same URL and host gets the existing sid back, with no second
    // connection and no new timeout.
    if (s && std::strcmp(s->host, r.relay_server) == 0) {
        RELAY_LOG(1, "[RELAY]session is providing stream requested.");
        std::memset(&r, 0, sizeof r);
        rc = add_result(req, s);
        msg_push_log(4, __func__, __LINE__, "[RELAY]rsp pathr");
        return rc;
    }
    if (s) {
        RELAY_LOG(1, "[RELAY]stream(%u) url changed:(%s)->(%s)", s->stream_type, s->host, r.relay_server);
        // The same URL on another host replaces the old session. Freeing it first keeps the URL
        // unique and lets new_slot succeed even if all 16 slots were in use.
        relay_free_session(s);
    }
    s = new_slot();
    if (!s) {
        std::memset(&r, 0, sizeof r);
        log_failure(RELAY_EC_NO_FREE_SESSION);
        return RELAY_EC_NO_FREE_SESSION;
    }
    RELAY_LOG(1, "[RELAY]new session: [%d].", (int)(s - g_sessions));
    rc = fill_session(s, &r);
    if (rc != 0) {
        // new_slot has already marked the slot as used, so it must be given back here.
        relay_free_session(s);
        std::memset(&r, 0, sizeof r);
        log_failure(rc);
        return rc;
    }
    s->need_cookie = r.need_cookie;
    // From here on the session is the one holder of the parameters; code below must not read r.
    std::memset(&r, 0, sizeof r);

    int cr = 0;
    if (!s->need_cookie) {
        // Marks the connection as begun, so that a poll does not open a second one.
        s->connect_started = 1;
        cr = http_web_connect(s);
    } else {
        // Failures counted during earlier requests should not weigh on this one.
        relay_cookie_ctx()->fail_count = 0;
        cookie_update_ctx();
        // Takes the shared cookie as it stands now. A cookie requested just above may not have
        // arrived, in which case the copy is RELAY_COOKIE_NONE.
        if (copy_cookie(s) != 0) {
            RELAY_LOG(2, "[RELAY]get cookie fail.\n");
            relay_free_session(s);
            log_failure(-1);
            return -1;
        }
        // Without a valid cookie nothing is connected and connect_started stays 0, which tells
        // is_relay_prepared_handle to connect once a cookie is there.
        if (!relay_cookie_valid(s->cookie)) {
            RELAY_LOG(1, "[RELAY]cookie is not valid.\n");
        } else {
            RELAY_LOG(1, "[RELAY]cookie is valid.\n");
            // The cookie is probed when no other session holds a valid one. The result of
            // cookie_checker_new does not hold back the connection below.
            if (!other_session_uses_cookie(s)) {
                RELAY_LOG(1, "[RELAY]no session is using cookie. Now check cookie.\n");
                cookie_checker_new(s->cookie);
            }
            s->connect_started = 1;
            cr = http_web_connect(s);
        }
    }
    // A failed connect is logged but does not become the result: the client still gets its answer
    // with the sid.
    if (cr != 0)
        msg_push_log(2, __func__, __LINE__, "[RELAY]erro: %d", cr);
    rc = add_result(req, s);
    msg_push_log(4, __func__, __LINE__, "[RELAY]rsp pathr");
    return rc;
}

// Reports the state of a session and moves a waiting one forward. Take a session that began
// without a cookie: a first poll finds none and answers is_prepared 0, a later poll copies the new
// cookie, connects and still answers 0, and after a session-info message with value 1 the next
// poll answers 1 together with the cookie.
extern "C" int is_relay_prepared_handle(ds_request *req, json_object *params)
{
    const char *sid = params ? jso_obj_get_string_origin(params, "sid") : nullptr;
    if (!sid) {
        RELAY_LOG(2, "[RELAY]sid is NULL\n");
        return RELAY_EC_BAD_PARAM;
    }
    RelaySession *s = relay_find_session_by_sid(sid);
    if (!s) {
        RELAY_LOG(2, "[RELAY]session does not exist\n");
        return RELAY_EC_NO_SESSION;
    }
    if (s->prepared) {
        RELAY_LOG(1, "[RELAY]sess is prepared.\n");
        return add_result(req, s);
    }
    // A session that already has a valid cookie keeps it, even if the shared one has changed
    // since.
    if (s->need_cookie && !relay_cookie_valid(s->cookie)) {
        if (copy_cookie(s) != 0) {
            relay_free_session(s);
            return RELAY_EC_INIT_FAILED;
        }
        if (!relay_cookie_valid(s->cookie)) {
            RELAY_LOG(1, "[RELAY]cookie is still not available.\n");
            return add_result(req, s);
        }
    }
    if (!s->connect_started) {
        int cr = http_web_connect(s);
        if (cr != 0)
            msg_push_log(2, __func__, __LINE__, "[RELAY]erro: %d", cr);
        // Set after a failed connect as well, so later polls just report the state and do not
        // connect again.
        s->connect_started = 1;
    }
    return add_result(req, s);
}

// ---------------------------------------------------------------- messages

extern "C" int relay_stop_stream_handle(uint32_t, const void *data, uint32_t len)
{
    RelayStreamMsg m{};
    if (relay_stream_msg_decode(data, len, &m) != 0)
        return -1;
    std::memset(m.token, 0, sizeof m.token);
    RelaySession *s = relay_find_session_by_url(m.relay_url);
    if (!s) {
        RELAY_LOG(2, "[RELAY]No such relay request url like %s", Masked(m.relay_url).text);
        return -1;
    }
    msg_push_log(4, __func__, __LINE__, "[RELAY]Free stream [%s]", Masked(m.relay_url).text);
    relay_free_session(s);
    return 0;
}

extern "C" int relay_update_session_info_handle(uint32_t, const void *data, uint32_t len)
{
    RelayInfoMsg m{};
    if (relay_info_msg_decode(data, len, &m) != 0)
        return -1;
    RelaySession *s = relay_find_session_by_sid(m.sid);
    if (!s) {
        RELAY_LOG(2, "[RELAY]No such relay sid like that");
        return -1;
    }
    // Any non-zero value counts as prepared, and add_result reports it as 1. A value of 0
    // withdraws the mark but keeps the earlier prepared_time.
    s->prepared = m.value;
    if (m.value)
        s->prepared_time = get_sys_uptime();
    return 0;
}

// Cancels the timeout and leaves the session in place. From then on it stays until a stop message,
// a replacing request or the module stop frees it. A repeated message finds -1 and does nothing.
extern "C" int relay_delete_session_timer_handle(uint32_t, const void *data, uint32_t len)
{
    RelayInfoMsg m{};
    if (relay_info_msg_decode(data, len, &m) != 0)
        return -1;
    RelaySession *s = relay_find_session_by_sid(m.sid);
    if (!s) {
        RELAY_LOG(2, "[RELAY]No such relay sid like that");
        return -1;
    }
    if (s->timer >= 0) {
        inet_del_timer(s->timer);
        s->timer = -1;
    }
    return 0;
}

extern "C" int relay_cookie_msg_handle(uint32_t, const void *data, uint32_t len)
{
    RelayCookieMsg m{};
    if (relay_cookie_msg_decode(data, len, &m) != 0)
        return -1;
    // A message with flag 0 is accepted, but its cookie is dropped.
    if (m.flag)
        cookie_rectify(m.cookie);
    return 0;
}

extern "C" int relay_cloud_client_msg_handle(uint32_t, const void *data, uint32_t len)
{
    // The length must match exactly, so that relay_keep_cloud_notice gets one whole notice.
    if (!data || len != CLOUD_CLIENT_OUT_LEN)
        return -1;
    relay_keep_cloud_notice(static_cast<const uint8_t *>(data), len);
    return 0;
}

// Gives back the record of a relay-backed stream. The session table is not touched here; the
// session is freed by relay_stop_stream_handle when the message arrives. The HttpRelayConn is a
// member of the freed record, so after a full run the caller must not use its pointer again.
extern "C" void relay_http_session_stopped(HttpRelayConn *relay)
{
    if (!relay)
        return;
    auto *param = static_cast<RelayConnParam *>(relay->owner);
    if (relay->tls) {
        // Released before the owner check, so the TLS client goes even when there is no record to
        // free.
        ztssl_client_free(relay->tls);
        relay->tls = nullptr;
    }
    // The owner must be the very record that contains this HttpRelayConn; otherwise freeing it
    // would release memory that does not belong to this stream.
    if (!param || &param->http != relay)
        return;
    RelayStreamMsg m{};
    relay_copy_text(m.sid, sizeof m.sid, param->sid);
    relay_copy_text(m.host, sizeof m.host, param->host);
    relay_copy_text(m.cookie, sizeof m.cookie, param->cookie);
    // This is the field the stop handler searches by.
    relay_copy_text(m.relay_url, sizeof m.relay_url, param->relay_url);
    relay_copy_text(m.token, sizeof m.token, param->token);
    uint8_t buf[RELAY_STREAM_MSG_LEN];
    relay_stream_msg_encode(&m, buf);
    msg_send(RELAY_MSG_STREAM, buf, sizeof buf);
    std::memset(buf, 0, sizeof buf);
    std::memset(&m, 0, sizeof m);
    std::memset(param, 0, sizeof *param);
    std::free(param);
}

// ---------------------------------------------------------------- module

extern "C" int relay_init(void)
{
    // Clears the slots without releasing timers or connections, so no session may be live at this
    // point.
    std::memset(g_sessions, 0, sizeof g_sessions);
    for (RelaySession &s : g_sessions)
        s.timer = -1;
    std::memset(&g_server, 0, sizeof g_server);
    relay_cookie_init(nullptr, 0);
    int failed = 0;
    failed |= ds_register_action_ex("relay", "request_relay", request_relay_handle, DS_ALLOW_DEFAULT);
    failed |= ds_register_action_ex("relay", "is_relay_prepared", is_relay_prepared_handle, DS_ALLOW_DEFAULT);
    failed |= msg_attach_handler(RELAY_MSG_STREAM, relay_stop_stream_handle);
    failed |= msg_attach_handler(RELAY_MSG_SESSION_INFO, relay_update_session_info_handle);
    failed |= msg_attach_handler(RELAY_MSG_COOKIE, relay_cookie_msg_handle);
    failed |= msg_attach_handler(RELAY_MSG_DELETE_TIMER, relay_delete_session_timer_handle);
    failed |= msg_attach_handler(RELAY_MSG_CLOUD_CLIENT, relay_cloud_client_msg_handle);
    if (failed)
        RELAY_LOG(3, "[RELAY]relay init failed");
    return failed ? -1 : 0;
}

extern "C" int relay_start(void)
{
    RelayServerCfg cfg{};
    std::memset(&g_server, 0, sizeof g_server);
    if (ds_read(RELAY_SERVER_PATH, &cfg, sizeof cfg) == (int)sizeof cfg) {
        // Stored texts may fill their fields to the last byte, and strlen and strtol below need a
        // terminator.
        cfg.relay_host[sizeof cfg.relay_host - 1] = 0;
        cfg.relay_port[sizeof cfg.relay_port - 1] = 0;
        // A host of 128 characters fits the configuration but not g_server.host, which then stays
        // empty from the clearing above.
        if (std::strlen(cfg.relay_host) <= RELAY_SERVER_HOST_MAX)
            relay_copy_text(g_server.host, sizeof g_server.host, cfg.relay_host);
        g_server.port = RELAY_DEFAULT_PORT;
        if (cfg.relay_port[0]) {
            char *end = nullptr;
            long p = std::strtol(cfg.relay_port, &end, 10);
            // The whole text must be a number in range: "8443" is taken, while "80a" stops at the
            // letter and "70000" is too large, so both keep 443. An empty text keeps 443 without a
            // log line.
            if (end && *end == 0 && p >= 1 && p <= 65535)
                g_server.port = (uint32_t)p;
            else
                RELAY_LOG(2, "[RELAY]relay port invalid, using %d", RELAY_DEFAULT_PORT);
        }
    } else {
        relay_copy_text(g_server.host, sizeof g_server.host, RELAY_DEFAULT_HOST);
        g_server.port = RELAY_DEFAULT_PORT;
    }
    relay_http_attach();
    // An empty host means no relay server is known yet: nothing is asked.
    int rc = relay_cookie_init(g_server.host, g_server.port);
    if (rc == 0)
        rc = cookies_init_conn_req();
    // The module starts even without a cookie connection; a later request that needs a cookie
    // calls cookie_update_ctx and tries again.
    if (rc != 0)
        RELAY_LOG(2, "[RELAY]init conn_req fail(erro: %d).\n", rc);
    return 0;
}

// Handlers and actions are removed first, so that no message or request can fill or look up a
// session while the table is being emptied.
extern "C" int relay_stop(void)
{
    msg_detach_handler(RELAY_MSG_STREAM, relay_stop_stream_handle);
    msg_detach_handler(RELAY_MSG_SESSION_INFO, relay_update_session_info_handle);
    msg_detach_handler(RELAY_MSG_COOKIE, relay_cookie_msg_handle);
    msg_detach_handler(RELAY_MSG_DELETE_TIMER, relay_delete_session_timer_handle);
    msg_detach_handler(RELAY_MSG_CLOUD_CLIENT, relay_cloud_client_msg_handle);
    ds_unregister_action("relay", "request_relay", request_relay_handle);
    ds_unregister_action("relay", "is_relay_prepared", is_relay_prepared_handle);
    relay_cookie_release();
    // Connections still being set up would call back into a stopped module.
    for (RelaySession &s : g_sessions)
        if (s.in_use)
            relay_free_session(&s);
    // The relay ops stay with the streaming server: sessions handed over
    // before the stop still give their records back when they end.
    return 0;
}

namespace {

// The numbers follow the packed struct: relay_host takes 129 bytes from 0, relay_port 6 bytes from
// 129 and the reserved byte sits at 135, which puts use_https at 136. The text lengths leave out
// the terminator.
const ds_option_desc k_server_opts[] = {
    MD_STR(RelayServerCfg, relay_host, 0, 128),
    MD_STR(RelayServerCfg, relay_port, 129, 5),
    MD_U32(RelayServerCfg, use_https, 136),
};
const ds_segment_desc k_server_seg[] = {MD_SEG("server", DS_LIMIT_RW, DS_ACCESS_ROOT, RelayServerCfg, k_server_opts)};
const ds_section_desc k_relay_secs[] = {{"server", 1, k_server_seg}};
const ds_table_desc k_relay_tables[] = {{"relay", DS_ATTR_CONFIG, 0, 0, 1, k_relay_secs}};

// The descriptor and the tables it points to are static constants, so they remain valid after
// relay_register returns.
const ds_module_desc k_relay = {.name = "relay", .init = relay_init, .check = nullptr, .reload = nullptr,
                                .start = relay_start, .stop = relay_stop, .table_count = 1, .tables = k_relay_tables,
                                .watch_count = 0, .watches = nullptr};

} // namespace

// A change in size would break the offsets above and the full-size test on ds_read in relay_start.
static_assert(sizeof(RelayServerCfg) == 140, "relay server");

extern "C" void relay_register(void)
{
    ds_register_module("relay", &k_relay);
}
