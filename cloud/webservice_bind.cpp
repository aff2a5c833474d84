// Web-service bind (see webservice_bind.h).
#include "cloud/webservice_bind.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "cloud/cloud_iot.h"
#include "cloud/cloud_iot_common.h"
#include "cloud/cloud_iot_config.h"
#include "cloud/cloud_log.h"
#include "cloud/device_token.h"
#include "cloud/http_client.h"
#include "cloud/http_head.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_time.h"

// Binds the device to an account by posting an account token to the web service and passing the
// answer on as a message. An incoming bind message stores the token and sets the state in g_ws; a
// one-second timer then runs webservice_bind_handle(), which connects or sends the result
// according to that state. The connection callbacks send the request, read the answer, set the
// succeeded or failed state and schedule the handler again. A second message handler reports the
// service URL without connecting.
#define WS_LOG(level, ...) CLOUD_IOT_LOG(level, __VA_ARGS__)

namespace {

constexpr const char *k_path = "/common/v2/bind";
constexpr const char *k_ca = "/www/cert/cloud.crt";
constexpr int k_read_max = 2048;

// The single bind in progress. token is handed to the connection as its user pointer, so it has to
// stay in place while conn is open. host holds the 512 characters webservice_url_host() accepts
// plus the NUL. Timer ids use -1 for none, as 0 counts as a valid id.
struct WsState {
    int state;
    char token[WEBSERVICE_TOKEN_LEN + 1];
    tcp_connection *conn;
    char account_id[33];
    int reply_received;
    int32_t check_timer = -1;
    int32_t state_timer = -1;
    char host[513];
    int port;
};
WsState g_ws;

void webservice_bind_handle(void *);

// The handler looks at the state when the timer fires, not now, so set the state around this call
// and let the last value count. A pending run is replaced, so one change of state does not produce
// two results.
void schedule_handle()
{
    if (g_ws.state_timer >= 0)
        inet_del_timer(g_ws.state_timer);
    g_ws.state_timer = inet_add_timer(webservice_bind_handle, nullptr, 1, 1);
}

void close_conn()
{
    if (g_ws.conn) {
        // The field is cleared before the free, so a nested close_conn() finds nothing to free a
        // second time.
        tcp_connection *c = g_ws.conn;
        g_ws.conn = nullptr;
        ztssl_conn_free(c);
    }
}

void del_check_timer()
{
    if (g_ws.check_timer >= 0)
        inet_del_timer(g_ws.check_timer);
    g_ws.check_timer = -1;
}

// Common exit for errors on an open bind. The failure message is sent later by the handler, not
// from here.
void fail()
{
    close_conn();
    g_ws.state = WEBSERVICE_FAILED;
    schedule_handle();
}

// The message starts zeroed, so a null account leaves account_id empty and the URL fields stay
// unset.
void send_result(const char *account, uint32_t ok)
{
    WebServiceResultMsg m{};
    if (account)
        cloud_copy_text(m.account_id, sizeof m.account_id, account);
    m.bind_succeeded = ok;
    msg_send(MSG_WEBSERVICE_RESULT, &m, sizeof m);
}

int build_query(const char *dev_token, std::string &out)
{
    CloudDeviceInfo d{};
    if (getDeviceInfo(&d) != 0) {
        WS_LOG(CLOUD_LOG_ERROR, "getDeviceInfo error\n");
        return -1;
    }
    // The firmware version is escaped before it goes into the query; a value whose escaped form
    // does not fit makes the build fail.
    char fw[137];
    if (http_url_encode(d.fwVer, fw, sizeof fw) < 0) {
        WS_LOG(CLOUD_LOG_ERROR, "urlencode fw_ver failed.\n");
        return -1;
    }
    char q[1024];
    int n = std::snprintf(q, sizeof q, "deviceToken=%s&deviceId=%s&model=%s&hwVer=%s&hwId=%s&oemId=%s&fwVer=%s&deviceType=%s",
                          dev_token, d.deviceId, d.deviceModel, d.hwVer, d.hwId, d.oemId, fw, d.deviceType);
    // snprintf returns the length it wanted, so a value of 1024 or more means the query was cut.
    // out is left untouched then.
    if (n < 0 || n >= static_cast<int>(sizeof q))
        return -1;
    out = q;
    return 0;
}

int send_http_msg(tcp_connection *conn, const char *token, const char *path, const char *body)
{
    // Sends head and body as two writes, and both must go out in full. If the query cannot be
    // built, the request is sent with nothing after the question mark.
    if (!conn || !path || !body)
        return -1;
    if (!token) {
        WS_LOG(CLOUD_LOG_ERROR, "token is null.\n");
        return -1;
    }
    WS_LOG(CLOUD_LOG_TRACE, "default send_http_msg url[%s] port[%d]", g_ws.host, g_ws.port);
    std::string query;
    if (build_query(cloud_token_store_get()->token, query) != 0)
        query.clear();
    char head[1025];
    int n = std::snprintf(head, sizeof head,
                          "POST %s?%s HTTP/1.1\r\nHost:%s:%d\r\nContent-Type: application/json; charset=utf-8\r\n"
                          "Content-Length: %d\r\nCache-Control: no-cache\r\n\r\n",
                          path, query.c_str(), g_ws.host, g_ws.port, static_cast<int>(std::strlen(body)));
    // The buffer holds 1024 characters and the NUL, so 1024 still fits and 1025 was cut. The query
    // alone may take 1023, so this limit can really be reached.
    if (n < 0 || n > 1024) {
        WS_LOG(CLOUD_LOG_ERROR, "Not enough buffer.\n");
        return -1;
    }
    const int bl = static_cast<int>(std::strlen(body));
    if (ztssl_conn_send(conn, head, n) != n || (bl > 0 && ztssl_conn_send(conn, body, bl) != bl)) {
        WS_LOG(CLOUD_LOG_ERROR, "failed to send http msg.\n");
        return -1;
    }
    WS_LOG(CLOUD_LOG_TRACE, "send alarm msg successfully.\n");
    return 0;
}

void check_if_recv_after_send(void *)
{
    g_ws.check_timer = -1;
    // An answer that has already been handled has set its own state, which must not be turned into
    // a failure here.
    if (g_ws.reply_received)
        return;
    WS_LOG(CLOUD_LOG_ERROR,
           "No reply was received within 5s after the bind request was sen, return to failed state.\n");
    fail();
}

int webservice_bind_connect_success_handle(tcp_connection *conn)
{
    // The user pointer is g_ws.token, as passed by webservice_bind_start().
    const char *token = conn ? static_cast<const char *>(conn->user) : nullptr;
    if (!conn || !token) {
        WS_LOG(CLOUD_LOG_ERROR, "webservice_bind_connect_success_handle error");
        return -1;
    }
    std::string body;
    CloudDeviceInfo d{};
    if (getDeviceInfo(&d) != 0) {
        WS_LOG(CLOUD_LOG_ERROR, "getDeviceInfo error\n");
    } else {
        json_object *o = jso_new_obj();
        jso_add_string(o, "deviceId", d.deviceId);
        jso_add_string(o, "accountManagerToken", token);
        const char *t = jso_to_string_origin(o);
        // The text is copied into body before the JSON object that produced it is freed.
        if (t && std::strlen(t) <= 1024)
            body = t;
        jso_free_obj(o);
    }
    if (send_http_msg(conn, token, k_path, body.c_str()) != 0) {
        WS_LOG(CLOUD_LOG_ERROR, "send bind msg failed.\n");
        fail();
        return -1;
    }
    // The flag is reset before the timer is armed, so an answer to an earlier bind does not count
    // for this one.
    g_ws.reply_received = 0;
    del_check_timer();
    g_ws.check_timer = inet_add_timer(check_if_recv_after_send, nullptr, 5, 1);
    return 0;
}

int webservice_bind_recv_handle(tcp_connection *conn)
{
    char body[1025];
    int content_len = 0;
    // A result above 0 means that body holds the complete answer text, ended with a NUL.
    int rc = conn ? recv_http_resp(conn, &content_len, body, sizeof body) : -1;
    if (!conn || rc <= 0 || content_len <= 0 || !body[0]) {
        WS_LOG(CLOUD_LOG_ERROR, "validate failed to recv server response.\n");
        g_ws.state = WEBSERVICE_FAILED;
    } else {
        char account[33] = {};
        int code = webservice_answer_result(body, account);
        if (code == 0) {
            cloud_copy_text(g_ws.account_id, sizeof g_ws.account_id, account);
            g_ws.state = WEBSERVICE_SUCCEEDED;
        } else {
            // For these two codes the shared device token is marked invalid, so
            // webservice_bind_start() refuses further binds until the token is valid again.
            if (code == -25001 || code == -25002)
                cloud_token_store_get()->valid = 0;
            g_ws.state = WEBSERVICE_FAILED;
        }
    }
    schedule_handle();
    if (g_ws.check_timer >= 0) {
        WS_LOG(CLOUD_LOG_TRACE, "bind recv, del check recv timer.\n");
        g_ws.reply_received = 1;
        del_check_timer();
    }
    // Closing comes last: the answer has been copied out by now, and the result message needs only
    // g_ws.
    close_conn();
    return 0;
}

int webservice_bind_connect_close(tcp_connection *conn)
{
    if (!conn)
        WS_LOG(CLOUD_LOG_ERROR, "ptr is NULL\n");
    // The check timer is removed first, otherwise it could report the same bind as failed a second
    // time.
    del_check_timer();
    fail();
    return 0;
}

int webservice_bind_start()
{
    cloud_token_store *t = cloud_token_store_get();
    if (!t || !t->services) {
        WS_LOG(CLOUD_LOG_ERROR, "get token error");
        return -1;
    }
    if (!t->valid) {
        WS_LOG(CLOUD_LOG_ERROR, "token is invalid");
        return -1;
    }
    // Both sides are in seconds of uptime. A token obtained at 100 with a validity of 3600 still
    // passes at 3700 and is refused at 3701.
    if (t->time_obtained + t->validity < get_sys_uptime()) {
        t->valid = 0;
        WS_LOG(CLOUD_LOG_ERROR, "token out of time");
        return -1;
    }
    // An older connection is dropped before g_ws.host and g_ws.port are overwritten and its
    // pointer is replaced.
    close_conn();
    if (webservice_url_host(t->services[1].service_url, g_ws.host, sizeof g_ws.host, &g_ws.port) != 0)
        return -1;
    WS_LOG(CLOUD_LOG_TRACE, "webservice bind url[%s] port[%d]", g_ws.host, g_ws.port);
    g_ws.conn = tcp_connection_new(g_ws.host, static_cast<uint32_t>(g_ws.port), 1, k_ca,
                                   webservice_bind_connect_success_handle, webservice_bind_recv_handle,
                                   webservice_bind_connect_close, g_ws.token);
    // The pointer is stored before the start, so a failed start is cleaned up by the same
    // close_conn() as a failed create.
    if (!g_ws.conn || tcp_connection_start(g_ws.conn) != 0) {
        WS_LOG(CLOUD_LOG_ERROR, "create webservice bind connection failed\n");
        close_conn();
        return -1;
    }
    return 0;
}

void webservice_bind_handle(void *)
{
    // The fired timer's id is dropped first, as schedule_handle() below would otherwise try to
    // delete it.
    g_ws.state_timer = -1;
    switch (g_ws.state) {
    case WEBSERVICE_IDLE:
        break;
    case WEBSERVICE_REQUESTED:
        if (webservice_bind_start() != 0) {
            g_ws.state = WEBSERVICE_FAILED;
            schedule_handle();
        }
        break;
    case WEBSERVICE_SUCCEEDED:
        // The state stays at succeeded after this, which is why later bind messages are ignored.
        // After a failure a new one is accepted.
        send_result(g_ws.account_id, 1);
        break;
    case WEBSERVICE_FAILED:
        send_result(nullptr, 0);
        break;
    default:
        WS_LOG(CLOUD_LOG_ERROR, "unsupport state: %d", g_ws.state);
        break;
    }
}

} // namespace

extern "C" int webservice_bind_state(void) { return g_ws.state; }

extern "C" int webservice_url_host(const char *url, char *host, int size, int *port)
{
    if (!url || !host || size < 1 || !port)
        return -1;
    // The host text is what follows the scheme, as the web service's URL
    // names no path.
    const char *rest;
    // The scheme alone decides the port, 443 or 80. It is written before the length test, so on a
    // -1 return the caller must not use it.
    if (std::strncmp(url, "https://", 8) == 0) {
        rest = url + 8;
        *port = 443;
    } else if (std::strncmp(url, "http://", 7) == 0) {
        rest = url + 7;
        *port = 80;
    } else {
        WS_LOG(CLOUD_LOG_ERROR, "url is invalid.\n");
        return -1;
    }
    // An empty host is refused, as is one that leaves no room for the NUL: a size of 513 takes at
    // most 512 characters.
    if (!rest[0] || std::strlen(rest) >= static_cast<size_t>(size) || std::strlen(rest) > 512) {
        WS_LOG(CLOUD_LOG_ERROR, "url is invalid.\n");
        return -1;
    }
    std::snprintf(host, static_cast<size_t>(size), "%s", rest);
    return 0;
}

extern "C" int webservice_answer_parse(const char *buf, int len, int *content_len, char *body, int size)
{
    // Judges the text received so far: 1 means the body is complete and copied, 0 that more data
    // is needed, -1 that the answer is unusable. content_len stays at -1 until the head has given
    // a length.
    if (!buf || len <= 0 || !content_len || !body || size < 1)
        return -1;
    body[0] = '\0';
    *content_len = -1;
    http_head_scan scan{};
    if (!http_head_scan_feed(&scan, reinterpret_cast<const uint8_t *>(buf), static_cast<uint32_t>(len))) {
        WS_LOG(CLOUD_LOG_ERROR, "No body is found.");
        return -1;
    }
    http_head_info h{};
    if (http_head_parse(buf, scan.head_len, &h) != 0) {
        WS_LOG(CLOUD_LOG_ERROR, "Failed to parse first line of http resp.");
        return -1;
    }
    if (h.status != 200) {
        WS_LOG(CLOUD_LOG_ERROR, "Error code of http resp is not OK:%d.", h.status);
        return -1;
    }
    if (!h.has_length) {
        WS_LOG(CLOUD_LOG_ERROR, "Content-Length is absent from http resp.");
        return -1;
    }
    *content_len = h.content_length;
    WS_LOG(CLOUD_LOG_TRACE, "Content length is %d.", h.content_length);
    if (h.content_length < 1)
        return -1;
    // With a 150-byte head and a stated length of 80, 200 bytes received make 50 of body and
    // return 0, 230 bytes are complete, and 240 are refused as too many.
    const int body_len = len - static_cast<int>(scan.head_len);
    if (body_len < h.content_length)
        return 0;
    if (body_len != h.content_length) {
        WS_LOG(CLOUD_LOG_ERROR, "Body_len is not equal to content length again.quit.");
        return -1;
    }
    // Equal is too large as well, because the NUL needs a byte: a size of 1025 takes 1024 bytes of
    // body.
    if (h.content_length >= size) {
        WS_LOG(CLOUD_LOG_ERROR, "No enough space.");
        return -1;
    }
    std::memcpy(body, buf + scan.head_len, static_cast<size_t>(h.content_length));
    body[h.content_length] = '\0';
    return 1;
}

extern "C" int recv_http_resp(tcp_connection *conn, int *content_len, char *body, int size)
{
    // Room for two reads of k_read_max bytes. The parser works by length, so the text needs no
    // NUL.
    char buf[2 * k_read_max + 1];
    int n = ztssl_conn_recv(conn, buf, k_read_max);
    if (n <= 0) {
        WS_LOG(CLOUD_LOG_ERROR, "Ssl_recv failed.");
        return -1;
    }
    const int first = n;
    int rc = webservice_answer_parse(buf, n, content_len, body, size);
    if (rc == 0) {
        WS_LOG(CLOUD_LOG_WARN, "Body_len is not equal to content length. try to read again");
        // One further read is made, and only when the head was complete but the body short. It is
        // appended and the whole text parsed again from the start.
        int m = ztssl_conn_recv(conn, buf + n, k_read_max);
        if (m <= 0) {
            WS_LOG(CLOUD_LOG_ERROR, "Try to read http body again error.");
            return -1;
        }
        rc = webservice_answer_parse(buf, n + m, content_len, body, size);
        if (rc != 1)
            WS_LOG(CLOUD_LOG_ERROR, "Body_len is not equal to content length again.quit.");
    }
    // The value returned is the size of the first read, not the total. Callers should only test
    // whether it is above 0 and take the body length from content_len.
    return rc == 1 ? first : -1;
}

extern "C" int webservice_answer_result(const char *body, char *account_id)
{
    // Returns 0 when bound, the server's own error_code if that is not zero, or -1 for an answer
    // that cannot be used. account_id may be null; otherwise it must have room for 33 bytes.
    json_object *o = body ? jso_from_string(body) : nullptr;
    if (!o || !json_object_is_type(o, json_type_object)) {
        WS_LOG(CLOUD_LOG_ERROR, "Buf is not JSON string.\n");
        jso_free_obj(o);
        return -1;
    }
    int64_t code = 0;
    int rc;
    if (jso_obj_get_int(o, "error_code", &code) != 0) {
        WS_LOG(CLOUD_LOG_ERROR, "failed to parse json \"error_code\".\n");
        rc = -1;
    } else if (code != 0) {
        const char *msg = jso_obj_get_string_origin(o, "msg");
        WS_LOG(CLOUD_LOG_ERROR, "validate \"err_code\":%d, msg:%s.\n", static_cast<int>(code), msg ? msg : "");
        rc = code == 0 ? -1 : static_cast<int>(code);
    } else {
        json_object *res = jso_get(o, "result");
        const char *acc = res ? jso_obj_get_string_origin(res, "accountId") : nullptr;
        if (!res) {
            WS_LOG(CLOUD_LOG_ERROR, "failed to parse json \"result\".\n");
            rc = -1;
        } else if (!acc) {
            WS_LOG(CLOUD_LOG_ERROR, "no accountId.\n");
            rc = -1;
        } else {
            // acc points into the JSON object, so it is copied before the object is freed below.
            if (account_id)
                cloud_copy_text(account_id, 33, acc);
            rc = 0;
        }
    }
    jso_free_obj(o);
    return rc;
}

extern "C" int webservice_bind_callback(uint32_t, const void *data, uint32_t len)
{
    // The token must have exactly the expected length. It arrives without a NUL, which is added
    // after the copy.
    if (!data || len != WEBSERVICE_TOKEN_LEN) {
        WS_LOG(CLOUD_LOG_ERROR, "webservice bind param error");
        return -1;
    }
    // A repeated message during a bind or after a successful one is accepted but changes nothing,
    // so the token in use is not overwritten.
    if (g_ws.state == WEBSERVICE_REQUESTED || g_ws.state == WEBSERVICE_SUCCEEDED)
        return 0;
    std::memcpy(g_ws.token, data, WEBSERVICE_TOKEN_LEN);
    g_ws.token[WEBSERVICE_TOKEN_LEN] = '\0';
    g_ws.state = WEBSERVICE_REQUESTED;
    // A check left from an earlier attempt must not fail the new one.
    del_check_timer();
    schedule_handle();
    return 0;
}

extern "C" int webservice_url_callback(uint32_t, const void *, uint32_t)
{
    cloud_token_store *t = cloud_token_store_get();
    if (!t || !t->services) {
        WS_LOG(CLOUD_LOG_ERROR, "get token error");
        return -1;
    }
    // The answer uses the same message as a bind result, with bind_succeeded left at 0. If the
    // token is not valid, url_valid stays 0 and the URL empty.
    WebServiceResultMsg m{};
    if (t->valid == 1) {
        cloud_copy_text(m.url, sizeof m.url, t->services[1].service_url);
        m.url_valid = 1;
    }
    msg_send(MSG_WEBSERVICE_RESULT, &m, sizeof m);
    return 0;
}

extern "C" void webservice_bind_attach(void)
{
    msg_attach_handler(MSG_WEBSERVICE_BIND, webservice_bind_callback);
    msg_attach_handler(MSG_WEBSERVICE_URL, webservice_url_callback);
}

extern "C" void webservice_bind_detach(void)
{
    // Only stops new messages from arriving. A bind already under way keeps its timers and
    // connection and still sends its result.
    msg_detach_handler(MSG_WEBSERVICE_BIND, webservice_bind_callback);
    msg_detach_handler(MSG_WEBSERVICE_URL, webservice_url_callback);
}
