// Cloud RTSP sessions: on request of the rtspd module the device opens a TLS
// connection to a cloud node, announces itself with a POST, and once the
// node answers 200 serves RTSP to the node over that same connection, as a
// session slot whose socket and TLS context are the connection's.
//
// The connection callbacks run on the event loop (with the managed
// connection lock held). After the hand-over the record belongs to the
// session; the transmit thread frees it when the session closes
// (rtsp_web_session_closed).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mbedtls/ssl.h>

#include "core/conn/tcp_connection.h"
#include "core/datastore/ds.h"
#include "core/models/models.h"
#include "platform/msg.h"
#include "streaming/rtsp/rtsp_common.h"
#include "streaming/rtsp_server/rtsp_server.h"
#include "streaming/rtspd/rtspd.h"

namespace {

constexpr const char *kCloudCaPath = "/www/cert/cloud.crt";
constexpr int kPostMax = 1024;
constexpr int kAnswerMax = 1024;

enum { WEB_CONNECTING = 0, WEB_SERVING = 1, WEB_CLOSED = 2 };

struct RtspWebConnection {
    uint32_t status;
    RtspdStreamMsg msg;
    tcp_connection *conn;   // null after the hand-over
};

// Tells rtspd the cloud session is over (or never started).
void send_stop(const RtspWebConnection *w)
{
    uint8_t out[RTSPD_STREAM_MSG_LEN];
    rtspd_stream_msg_encode(&w->msg, out);
    msg_send(MSG_RTSPD_STOP, out, sizeof out);
}

int on_failed(tcp_connection *c)
{
    RTSP_LOG(1, "[RTSP]rtsp_tcp_connect_fail ");
    RtspWebConnection *w = c ? (RtspWebConnection *)c->user : nullptr;
    if (!c || !w) {
        RTSP_LOG(2, "[warning] (!connection || !connection->param), return ERROR.");
        return -1;
    }
    send_stop(w);
    c->user = nullptr;
    ztssl_conn_free(c);
    free(w);
    return 0;
}

int on_connected(tcp_connection *c)
{
    RtspWebConnection *w = c ? (RtspWebConnection *)c->user : nullptr;
    if (!w)
        return -1;
    ZtManageInfo info;
    DeviceBasicInfo dev;
    memset(&info, 0, sizeof info);
    memset(&dev, 0, sizeof dev);
    ds_read(ZT_MANAGE_INFO_PATH, &info, sizeof info);
    ds_read(DEVICE_INFO_BASIC_PATH, &dev, sizeof dev);
    info.dev_id[sizeof info.dev_id - 1] = '\0';
    dev.device_model[sizeof dev.device_model - 1] = '\0';
    char post[kPostMax];
    int n = snprintf(post, sizeof post,
                     "POST /rtspservice?deviceid=%s HTTP/1.1\r\nUser-Agent: Device=%s/1.3\r\nHost: %s:%d\r\n"
                     "Content-Length: 0\r\nX-token: %s\r\n\r\n",
                     info.dev_id, dev.device_model, w->msg.host, (int)w->msg.port, w->msg.token);
    if (n < 0 || n >= kPostMax) {
        RTSP_LOG(2, "[RTSP]buffer not enough for post request\nbuffer size is %d, but %d is needed\n", kPostMax, n);
        return on_failed(c);
    }
    if (ztssl_conn_send(c, post, n) != n) {
        RTSP_LOG(2, "[RTSP]failed to send request for post request\n");
        return on_failed(c);
    }
    RtspdSessionInfoMsg im;
    memset(&im, 0, sizeof im);
    im.prepared = 1;
    snprintf(im.session_id, sizeof im.session_id, "%s", w->msg.session_id);
    uint8_t out[RTSPD_SESSION_INFO_MSG_LEN];
    rtspd_session_info_encode(&im, out);
    msg_send(MSG_RTSPD_SESSION_INFO, out, sizeof out);
    return 0;
}

// The status code of an HTTP answer's first line, or -1.
int answer_code(const char *p, int n)
{
    int major = 0, minor = 0, code = 0;
    char line[128];
    int k = 0;
    while (k < n && k < (int)sizeof line - 1 && p[k] != '\r' && p[k] != '\n') {
        line[k] = p[k];
        k++;
    }
    line[k] = '\0';
    if (sscanf(line, "HTTP/%d.%d %d", &major, &minor, &code) != 3) {
        RTSP_LOG(2, "[RTSP]Failed to parse first line of http resp.");
        return -1;
    }
    return code;
}

int on_readable(tcp_connection *c)
{
    RTSP_LOG(0, "[RTSP]rtsp_tcp_recv_callback ");
    RtspWebConnection *w = c ? (RtspWebConnection *)c->user : nullptr;
    if (!w)
        return -1;
    if (w->status == WEB_SERVING)
        return 0;
    char buf[kAnswerMax + 1];
    int n = ztssl_conn_recv_once(c, buf, kAnswerMax);
    if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE)
        return 0;
    if (n <= 0)
        return on_failed(c);
    buf[n] = '\0';
    int code = answer_code(buf, n);
    if (code != 200) {
        if (code >= 0)
            RTSP_LOG(2, "[RTSP]Error code of http resp is not OK:%d.", code);
        return on_failed(c);
    }
    ZTRtspServer *server = rtsp_get_server();
    ztssl_client_ctx *tls = c->tls_ctx;
    int sock = c->socket;
    if (!server || !tls || sock < 0)
        return on_failed(c);
    // The table stays locked until the record is attached: a session closed
    // at once by the transmit thread must still find it (and tell rtspd).
    rtsp_session_table_lock();
    if (ZTRtspOnAccept(server, sock, RTSP_WEB_CLIENT_IP, tls, 0) != 0) {
        rtsp_session_table_unlock();
        return on_failed(c);
    }
    // The session now owns socket and TLS context; the record goes with it.
    for (int i = 0; i < ZTRTSPSERVER_MAX_SESSION; i++) {
        RTSPSession *s = server->sessions[i];
        if (s && s->tls == tls)
            s->web_connection = w;
    }
    rtsp_session_table_unlock();
    w->status = WEB_SERVING;
    w->conn = nullptr;
    c->tls_ctx = nullptr;
    c->session = nullptr;
    c->user = nullptr;
    ztssl_conn_detach_free(c);
    return 0;
}

}  // namespace

extern "C" int rtsp_web_connect(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != RTSPD_STREAM_MSG_LEN) {
        RTSP_LOG(2, "[warning] !mbuf || mlen != sizeof(RTSPD_STREAM_MSG), return -1.");
        return -1;
    }
    RtspWebConnection *w = (RtspWebConnection *)calloc(1, sizeof *w);
    if (!w) {
        RTSP_LOG(3, "[RTSP]alloc memory failed!");
        return -1;
    }
    if (rtspd_stream_msg_decode(data, len, &w->msg) != 0 || !w->msg.host[0] || w->msg.port == 0 ||
        w->msg.port > 65535) {
        RTSP_LOG(2, "[RTSP]invalid rtspd message.");
        send_stop(w);
        free(w);
        return -1;
    }
    w->status = WEB_CONNECTING;
    w->conn = tcp_connection_new(w->msg.host, w->msg.port, 1, kCloudCaPath, on_connected, on_readable, on_failed, w);
    if (!w->conn || tcp_connection_start(w->conn) != 0) {
        if (w->conn)
            ztssl_conn_free(w->conn);
        send_stop(w);
        free(w);
        return -1;
    }
    return 0;
}

// A cloud session closes (transmit thread, session-table lock held): the TLS
// context closes the connection's socket itself, so the session forgets it
// first; rtspd learns the session is over.
extern "C" void rtsp_web_session_closed(RTSPSession *s)
{
    if (!s || !s->tls)
        return;
    ztssl_client_ctx *tls = (ztssl_client_ctx *)s->tls;
    if (ztssl_get_fd(tls) == s->sock)
        s->sock = -1;
    ztssl_client_free(tls);
    s->tls = nullptr;
    RtspWebConnection *w = (RtspWebConnection *)s->web_connection;
    s->web_connection = nullptr;
    if (w) {
        w->status = WEB_CLOSED;
        send_stop(w);
        free(w);
    }
}
