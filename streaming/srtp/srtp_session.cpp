// The SRTP session record, its actions and the loopback RTSP client that
// makes the device's own RTSP server send the minor stream to the peer.
//
// Threads: the actions, the loopback client's callbacks and every change of
// the record run on the event loop. The transmit thread reads the record
// during SETUP through srtp_session_get_by_port. g_lock (the SRTP session
// lock) guards the record for that; it is a leaf: nothing is called with it
// held, so it nests inside the managed connections' lock (the client's
// callbacks run with that one held) without any order problem.
#include <errno.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <mbedtls/platform_util.h>

#include "core/conn/tcp_connection.h"
#include "core/datastore/ds.h"
#include "core/datastore/ds_request.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/utils.h"
#include "streaming/srtp/srtp.h"
#include "streaming/trans/stream_limits.h"

#define SRTP_LOG(level, ...) msg_debug(SRTP_LOG_MODULE, SRTP_LOG_SUBMODULE, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

// The session limits: talk for the voice modes, minor preview for the
// stream itself (the RTSP server counts that one at PLAY).
constexpr int k_limit_video_minor = 2;
constexpr int k_limit_kind_preview = 0;
constexpr int k_limit_kind_talk = 2;

constexpr char k_cet_rtsp_path[] = "/cet/rtsp";
constexpr char k_loopback_host[] = "127.0.0.1";
constexpr size_t k_text_max = SRTP_TEXT_FIELD - 1;

constexpr char k_user_agent[] = "User-Agent: LibVLC/3.0.17.4 (LIVE555 Streaming Media v2016.11.28)\r\n";

std::mutex g_lock;
SrtpSession g_session;

// Never the id itself in a log: its length.
struct Masked {
    char text[32];
    explicit Masked(const char *id)
    {
        std::snprintf(text, sizeof text, "<%zu chars>", id ? strnlen(id, SRTP_TEXT_FIELD) : 0);
    }
};

void copy_text(char *dst, const char *src)
{
    std::snprintf(dst, SRTP_TEXT_FIELD, "%s", src ? src : "");
}

// An integer member into [lo, hi]. true when present and in range.
bool get_int(json_object *params, const char *key, int64_t lo, int64_t hi, int64_t *out)
{
    return jso_obj_get_int(params, key, out) == 0 && *out >= lo && *out <= hi;
}

bool is_key_text(const char *text)
{
    if (!text || std::strlen(text) != SRTP_KEY_TEXT_LEN)
        return false;
    for (const char *p = text; *p; p++)
        if (hex_digit_value(static_cast<unsigned char>(*p)) < 0)
            return false;
    return true;
}

// The request's parameters into `r`. 0, or SRTP_EC_BAD_PARAM.
int parse_request(json_object *params, SrtpSession *r)
{
    int64_t v = 0;
    // RTCP goes to the port + 1, so the RTP port stops one short of the top.
    if (!get_int(params, "peerRtpPortVideo", 1, 65534, &v))
        return SRTP_EC_BAD_PARAM;
    r->peerRtpPortVideo = static_cast<int32_t>(v);
    if (!get_int(params, "peerRtpPortAudio", 1, 65534, &v))
        return SRTP_EC_BAD_PARAM;
    r->peerRtpPortAudio = static_cast<int32_t>(v);
    // SSRCs are 32-bit words; clients write them signed or unsigned.
    if (!get_int(params, "selfSsrcVideo", INT32_MIN, UINT32_MAX, &v))
        return SRTP_EC_BAD_PARAM;
    r->selfSsrcVideo = static_cast<uint32_t>(v);
    if (!get_int(params, "selfSsrcAudio", INT32_MIN, UINT32_MAX, &v))
        return SRTP_EC_BAD_PARAM;
    r->selfSsrcAudio = static_cast<uint32_t>(v);
    if (!get_int(params, "enableSecureRtp", INT32_MIN, INT32_MAX, &v))
        return SRTP_EC_BAD_PARAM;
    r->enableSecureRtp = static_cast<int32_t>(v);
    if (r->enableSecureRtp == 1) {
        // Exactly a master key and salt: a shorter or odd text would leave
        // key bytes nobody chose, and the media would go out under them.
        const char *self = jso_obj_get_string_origin(params, "selfEncryptionKey");
        const char *peer = jso_obj_get_string_origin(params, "peerEncryptionKey");
        if (!is_key_text(self) || !is_key_text(peer))
            return SRTP_EC_BAD_PARAM;
        copy_text(r->selfEncryptionKey, self);
        copy_text(r->peerEncryptionKey, peer);
    }
    const char *sid = jso_obj_get_string_origin(params, "sessionId");
    const char *ip = jso_obj_get_string_origin(params, "peerIp");
    if (!sid || !sid[0] || !ip || std::strlen(ip) > k_text_max || !valid_ip_addr(ip))
        return SRTP_EC_BAD_PARAM;
    copy_text(r->sessionId, sid);
    copy_text(r->peerIp, ip);
    return 0;
}

// ---------------------------------------------------------------- loopback client

SrtpLoopbackClient *client_of(tcp_connection *c)
{
    return c ? static_cast<SrtpLoopbackClient *>(c->user) : nullptr;
}

int send_text(tcp_connection *c, const char *text, int len)
{
    if (len <= 0 || ztssl_conn_send(c, text, len) != len) {
        SRTP_LOG(3, "[SRTP]failed to send request for post request\n");
        return -1;
    }
    return 0;
}

int send_describe(tcp_connection *c)
{
    char buf[512];
    // The URL names port 554 whatever the server listens on: the server
    // does not look at it.
    int n = std::snprintf(buf, sizeof buf,
                          "DESCRIBE rtsp://127.0.0.1:554/stream2 RTSP/1.0\r\nCSeq: 2\r\n%sAccept: application/sdp\r\n\r\n",
                          k_user_agent);
    return send_text(c, buf, n);
}

int on_connected(tcp_connection *c)
{
    SrtpLoopbackClient *cl = client_of(c);
    if (!cl)
        return -1;
    cl->status = SRTP_CLIENT_DESCRIBE_SENT;
    cl->rx_len = 0;
    send_describe(c);
    return 0;
}

// Frees the session the client belongs to (which frees the connection). A
// client whose session is gone only frees itself and its connection.
void drop_client(tcp_connection *c)
{
    SrtpLoopbackClient *cl = client_of(c);
    SrtpSession *s = cl ? srtp_look_for_sess_by_sid(cl->sessionId) : nullptr;
    if (s && s->connection == c) {
        srtp_free_session(s);
        return;
    }
    ztssl_conn_free(c);
    std::free(cl);
}

int on_failed(tcp_connection *c)
{
    SRTP_LOG(2, "[SRTP]loopback client connection failed (%d)", c ? c->error_type : 0);
    drop_client(c);
    return 0;
}

// Position just past the blank line ending the headers, or 0.
size_t header_end(const char *p, size_t n)
{
    for (size_t i = 0; i + 4 <= n; i++)
        if (std::memcmp(p + i, "\r\n\r\n", 4) == 0)
            return i + 4;
    return 0;
}

// Value of "Content-Length:" in the headers [p, p + n), 0 without one.
size_t content_length(const char *p, size_t n)
{
    static const char k_name[] = "content-length:";
    const size_t k = sizeof k_name - 1;
    for (size_t i = 0; i + k <= n; i++) {
        if ((i == 0 || p[i - 1] == '\n') && strncasecmp(p + i, k_name, k) == 0) {
            size_t j = i + k, v = 0;
            while (j < n && p[j] == ' ')
                j++;
            while (j < n && p[j] >= '0' && p[j] <= '9' && v < 65536)
                v = v * 10 + static_cast<size_t>(p[j++] - '0');
            return v;
        }
    }
    return 0;
}

// The text after `what` in [p, p + n), or null.
const char *find_in(const char *p, size_t n, const char *what)
{
    size_t k = std::strlen(what);
    for (size_t i = 0; i + k <= n; i++)
        if (std::memcmp(p + i, what, k) == 0)
            return p + i + k;
    return nullptr;
}

// One complete answer of the server (headers [p, p + n)).
void on_answer(tcp_connection *c, SrtpLoopbackClient *cl, const SrtpSession *s, const char *p, size_t n)
{
    if (!find_in(p, n, "RTSP/1.0 200 OK"))
        return;
    char buf[512];
    int len = 0;
    switch (cl->status) {
    case SRTP_CLIENT_DESCRIBE_SENT:
        len = std::snprintf(buf, sizeof buf,
                            "SETUP rtsp://127.0.0.1:554/stream2/track1 RTSP/1.0\r\nCSeq: 3\r\n%s"
                            "Transport: RTP/AVP;unicast;client_port=%d-%d\r\n\r\n",
                            k_user_agent, s->peerRtpPortVideo, s->peerRtpPortVideo + 1);
        send_text(c, buf, len);
        cl->status = SRTP_CLIENT_SETUP1_SENT;
        break;
    case SRTP_CLIENT_SETUP1_SENT: {
        const char *sid = find_in(p, n, "Session: ");
        if (!sid)
            return;   // wait for an answer that names the session
        size_t k = 0;
        while (k < 8 && sid + k < p + n && sid[k] != '\r' && sid[k] != '\n' && sid[k] != ';')
            k++;
        std::memcpy(cl->server_session, sid, k);
        cl->server_session[k] = 0;
        len = std::snprintf(buf, sizeof buf,
                            "SETUP rtsp://127.0.0.1:554/stream2/track2 RTSP/1.0\r\nCSeq: 4\r\n%s"
                            "Transport: RTP/AVP;unicast;client_port=%d-%d\r\nSession: %s\r\n\r\n",
                            k_user_agent, s->peerRtpPortAudio, s->peerRtpPortAudio + 1, cl->server_session);
        send_text(c, buf, len);
        cl->status = SRTP_CLIENT_SETUP2_SENT;
        break;
    }
    case SRTP_CLIENT_SETUP2_SENT:
        len = std::snprintf(buf, sizeof buf,
                            "PLAY rtsp://127.0.0.1:554/stream2/ RTSP/1.0\r\nCSeq: 5\r\n%s"
                            "Session: %s\r\nRange: npt=0.000-\r\n\r\n",
                            k_user_agent, cl->server_session);
        send_text(c, buf, len);
        cl->status = SRTP_CLIENT_PLAY_SENT;
        break;
    case SRTP_CLIENT_PLAY_SENT:
        break;
    default:
        SRTP_LOG(3, "[SRTP]status %d not support!\n", (int)cl->status);
        break;
    }
}

int on_readable(tcp_connection *c)
{
    SrtpLoopbackClient *cl = client_of(c);
    if (!cl)
        return -1;
    if (cl->rx_len >= sizeof cl->rx)
        cl->rx_len = 0;   // a header larger than any answer of ours: drop it
    int n = ztssl_conn_recv_once(c, cl->rx + cl->rx_len, static_cast<int>(sizeof cl->rx - cl->rx_len));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    if (n <= 0) {
        SRTP_LOG(2, "[SRTP]loopback client closed by the server");
        drop_client(c);
        return 0;
    }
    cl->rx_len += static_cast<uint32_t>(n);
    SrtpSession copy;
    {
        SrtpSession *s = srtp_look_for_sess_by_sid(cl->sessionId);
        if (!s) {
            SRTP_LOG(3, "[SRTP]sess == NULL");
            return 0;
        }
        std::lock_guard<std::mutex> g(g_lock);
        copy = *s;
    }
    // Answers one at a time, each with its body (the description).
    for (;;) {
        size_t h = header_end(cl->rx, cl->rx_len);
        if (!h)
            break;
        size_t total = h + content_length(cl->rx, h);
        if (total > cl->rx_len)
            break;
        on_answer(c, cl, &copy, cl->rx, h);
        std::memmove(cl->rx, cl->rx + total, cl->rx_len - total);
        cl->rx_len -= static_cast<uint32_t>(total);
    }
    mbedtls_platform_zeroize(&copy, sizeof copy);
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- record

extern "C" SrtpSession *srtp_new_session(void)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (g_session.in_use)
        return nullptr;
    SRTP_LOG(1, "[SRTP]create a new session\n");
    std::memset(&g_session, 0, sizeof g_session);
    g_session.in_use = 1;
    return &g_session;
}

extern "C" void srtp_free_session(SrtpSession *session)
{
    if (!session)
        return;
    tcp_connection *c = nullptr;
    uint32_t voice = 0, in_use = 0;
    {
        std::lock_guard<std::mutex> g(g_lock);
        c = session->connection;
        voice = session->twoWayVoice;
        in_use = session->in_use;
        mbedtls_platform_zeroize(session, sizeof *session);
    }
    if (c) {
        SrtpLoopbackClient *cl = client_of(c);
        ztssl_conn_free(c);
        std::free(cl);
    }
    if (in_use && (voice == SRTP_VOICE_HALF_DUPLEX || voice == SRTP_VOICE_FULL_DUPLEX))
        SessionDecreaseConnection(k_limit_video_minor, k_limit_kind_talk);
}

extern "C" int srtp_init_session_by_req(const SrtpSession *request, SrtpSession *session)
{
    if (!request || !session)
        return -1;
    {
        std::lock_guard<std::mutex> g(g_lock);
        tcp_connection *keep = session->connection;
        *session = *request;
        session->in_use = 1;
        session->connection = keep;
    }
    if (session->twoWayVoice == SRTP_VOICE_HALF_DUPLEX || session->twoWayVoice == SRTP_VOICE_FULL_DUPLEX) {
        if (!SessionAllowConnection(k_limit_video_minor, k_limit_kind_talk)) {
            std::lock_guard<std::mutex> g(g_lock);
            session->twoWayVoice = SRTP_VOICE_NONE;
        }
    }
    auto *cl = static_cast<SrtpLoopbackClient *>(std::calloc(1, sizeof(SrtpLoopbackClient)));
    if (!cl) {
        SRTP_LOG(3, "[SRTP]alloc memory failed!");
        return -1;
    }
    copy_text(cl->sessionId, session->sessionId);
    uint8_t port[2] = {};
    if (ds_read(k_cet_rtsp_path, port, sizeof port) != (int)sizeof port) {
        SRTP_LOG(3, "[SRTP]read rtsp server port config failed.");
        std::free(cl);
        return -1;
    }
    uint16_t rtsp_port = 0;
    std::memcpy(&rtsp_port, port, sizeof rtsp_port);   // the section is host order
    ztssl_conn_module_init();
    tcp_connection *c =
        tcp_connection_new(k_loopback_host, rtsp_port, 0, nullptr, on_connected, on_readable, on_failed, cl);
    if (!c) {
        SRTP_LOG(3, "[SRTP]failed when initiating session tcp_connection\n");
        std::free(cl);
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(g_lock);
        session->connection = c;
    }
    if (tcp_connection_start(c) != 0) {
        SRTP_LOG(3, "[SRTP]failed when initiating session tcp_connection\n");
        return -1;   // the caller frees the session, and the connection with it
    }
    return 0;
}

extern "C" SrtpSession *srtp_look_for_sess_by_sid(const char *sid)
{
    if (!sid) {
        SRTP_LOG(3, "[SRTP]sid is NULL, error\n");
        return nullptr;
    }
    SRTP_LOG(0, "[SRTP]looking for session with sid: %s\n", Masked(sid).text);
    std::lock_guard<std::mutex> g(g_lock);
    if (g_session.in_use && std::strncmp(g_session.sessionId, sid, SRTP_TEXT_FIELD) == 0) {
        SRTP_LOG(0, "[SRTP]session has found. index is %d\n", 0);
        return &g_session;
    }
    SRTP_LOG(0, "[SRTP]session does not exist\n");
    return nullptr;
}

extern "C" SrtpSession *srtp_look_for_sess_by_port(int port)
{
    if (port < 0) {
        SRTP_LOG(3, "[SRTP]port is invalid, error\n");
        return nullptr;
    }
    SRTP_LOG(0, "[SRTP]looking for sessio with port: %d\n", port);
    std::lock_guard<std::mutex> g(g_lock);
    if (g_session.in_use && g_session.peerRtpPortVideo == port) {
        SRTP_LOG(0, "[SRTP]session has found. index is %d\n", 0);
        return &g_session;
    }
    SRTP_LOG(0, "[SRTP]session does not exist\n");
    return nullptr;
}

extern "C" int srtp_session_get_by_port(int port, SrtpSession *out)
{
    if (!out || port < 0)
        return -1;
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_session.in_use || g_session.peerRtpPortVideo != port)
        return -1;
    *out = g_session;
    out->connection = nullptr;
    return 0;
}

// ---------------------------------------------------------------- actions

extern "C" int request_srtp_handle(ds_request *, json_object *params)
{
    if (!params)
        return SRTP_EC_BAD_PARAM;
    SrtpSession r{};
    int rc = parse_request(params, &r);
    if (rc != 0) {
        mbedtls_platform_zeroize(&r, sizeof r);
        return rc;
    }
    int result = 0;
    const char *voice = jso_obj_get_string_origin(params, "twoWayVoice");
    if (voice) {
        if (SessionStream_IsUpToLimit(k_limit_video_minor, k_limit_kind_talk)) {
            r.twoWayVoice = SRTP_VOICE_NONE;
            result = SRTP_EC_TALK_LIMIT;
        } else if (std::strcmp(voice, "HALF_DUPLEX") == 0) {
            r.twoWayVoice = SRTP_VOICE_HALF_DUPLEX;
        } else if (std::strcmp(voice, "FULL_DUPLEX") == 0) {
            r.twoWayVoice = SRTP_VOICE_FULL_DUPLEX;
        }
    }
    SRTP_LOG(1, "[SRTP]request: peerRtpPortVideo %d peerRtpPortAudio %d selfSsrcVideo %u selfSsrcAudio %u "
                "enableSecureRtp %d peerIp %s sessionId %s twoWayVoice %u",
             r.peerRtpPortVideo, r.peerRtpPortAudio, r.selfSsrcVideo, r.selfSsrcAudio, r.enableSecureRtp, r.peerIp,
             Masked(r.sessionId).text, r.twoWayVoice);

    if (srtp_look_for_sess_by_sid(r.sessionId)) {
        SRTP_LOG(1, "[SRTP]session is providing stream requested.\n");
        mbedtls_platform_zeroize(&r, sizeof r);
        return result;
    }
    SRTP_LOG(1, "[SRTP]no sess is providing stream requested.\n");
    SrtpSession *s = nullptr;
    if (!SessionStream_IsUpToLimit(k_limit_video_minor, k_limit_kind_preview))
        s = srtp_new_session();
    if (!s) {
        mbedtls_platform_zeroize(&r, sizeof r);
        return SRTP_EC_NO_FREE_SESSION;
    }
    const uint32_t asked = r.twoWayVoice;
    if (srtp_init_session_by_req(&r, s) != 0) {
        SRTP_LOG(3, "[SRTP]error: failed when initiating session.\n");
        srtp_free_session(s);
        mbedtls_platform_zeroize(&r, sizeof r);
        return SRTP_EC_INIT_FAILED;
    }
    SRTP_LOG(1, "[SRTP]new session: [%s].", Masked(r.sessionId).text);
    mbedtls_platform_zeroize(&r, sizeof r);
    {
        // The talk slot went to someone else between the check and now.
        std::lock_guard<std::mutex> g(g_lock);
        if (asked != SRTP_VOICE_NONE && s->twoWayVoice == SRTP_VOICE_NONE)
            result = SRTP_EC_TALK_LIMIT;
    }
    return result;
}

extern "C" int stop_srtp_handle(ds_request *, json_object *params)
{
    const char *sid = params ? jso_obj_get_string_origin(params, "sessionId") : nullptr;
    if (!sid)
        return SRTP_EC_BAD_PARAM;
    SrtpSession *s = srtp_look_for_sess_by_sid(sid);
    if (!s) {
        SRTP_LOG(2, "[SRTP]session does not exist\n");
        return SRTP_EC_NO_SESSION;
    }
    msg_push_log(4, __func__, __LINE__, "[SRTP]stop srtp sessionId:%s\n", Masked(sid).text);
    srtp_free_session(s);
    return 0;
}

extern "C" int srtp_actions_register(void)
{
    int failed = 0;
    failed |= ds_register_action_ex("srtp", "request_srtp", request_srtp_handle, DS_ALLOW_DEFAULT);
    failed |= ds_register_action_ex("srtp", "stop_srtp", stop_srtp_handle, DS_ALLOW_DEFAULT);
    return failed ? -1 : 0;
}

extern "C" int srtp_actions_unregister(void)
{
    int failed = 0;
    failed |= ds_unregister_action("srtp", "request_srtp", request_srtp_handle);
    failed |= ds_unregister_action("srtp", "stop_srtp", stop_srtp_handle);
    return failed ? -1 : 0;
}

namespace {

const ds_module_desc k_srtp_model = {.name = "srtp", .init = nullptr, .check = nullptr, .reload = nullptr,
                                     .start = nullptr, .stop = nullptr, .table_count = 0, .tables = nullptr,
                                     .watch_count = 0, .watches = nullptr};

}  // namespace

extern "C" void srtp_model_register(void)
{
    ds_register_module("srtp", &k_srtp_model);
}
