// Plumbing of an HTTP streaming session: set-up and tear-down, receiving
// into the session buffer, sending over TCP, TLS (relay and upnp
// connections) or UDT (P2P, through the P2P layer's table), the reply queue,
// the device parts (responses, notifications, pictures), the end of a
// stream with its limits and telemetry.
//
// Everything here runs on the transmit thread; the telemetry only posts
// messages.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "core/sslapi/sslapi.h"
#include "media/media/bytebuf.h"
#include "platform/bytes.h"
#include "platform/msg.h"
#include "platform/orva_time.h"
#include "platform/utils.h"
#include "storage/storage_services.h"
#include "streaming/http/http_log.h"
#include "streaming/http/http_server.h"
#include "streaming/http/http_session.h"
#include "streaming/trans/stream_limits.h"
#include "streaming/ts/media_crypt.h"

namespace {

// One table serves all P2P sessions. It is null until http_session_set_p2p_ops installs one, so
// code here must test it before every call, as a P2P session without it can neither send nor
// receive.
const HttpP2pOps *g_p2p_ops;

uint64_t now_ms() { return (uint64_t)util_get_monotonic_ms(); }

// Chooses the transport by connection type alone. A session of these types can still lack a TLS
// client, so the result must be followed by a null check on tls_of.
bool is_tls(const HTTPSession *s) { return s->conn_type == HTTP_CONN_RELAY || s->conn_type == HTTP_CONN_UPNP; }

// The TLS context stays inside the client that the relay record points to; the session only
// borrows it. Null means there is no relay record or no client in it, and the receive and send
// paths then fail the call.
mbedtls_ssl_context *tls_of(const HTTPSession *s)
{
    return s->relay && s->relay->tls ? &s->relay->tls->ssl : nullptr;
}

// Telemetry events (first, second) of a stream that ends.
void telemetry_events(const HTTPSession *s, uint32_t *a, uint32_t *b)
{
    *a = *b = 0;
    if (s->stream == HTTP_STREAM_PREVIEW || s->stream == HTTP_STREAM_PLAYBACK) {
        // Each stream kind owns six consecutive event numbers, a pair per connection type. A
        // preview over relay gives 23 and 24, over P2P 25 and 26, otherwise 27 and 28; a playback
        // over P2P gives 29 + 2 = 31 and 32.
        uint32_t base = s->stream == HTTP_STREAM_PREVIEW ? 23 : 29;
        uint32_t step = s->conn_type == HTTP_CONN_RELAY ? 0 : s->conn_type == HTTP_CONN_P2P ? 2 : 4;
        *a = base + step;
        *b = base + step + 1;
    } else if (s->stream == HTTP_STREAM_TALK) {
        // Talk events depend on the talk mode and not on the connection type. A mode other than 1
        // or 2 leaves both numbers at 0.
        if (s->talk_mode == 1) {
            *a = 15;
            *b = 16;
        } else if (s->talk_mode == 2) {
            *a = 17;
            *b = 18;
        }
    }
}

// Posts two messages of 32 bytes: the first carries only event a, the second event b with the
// duration. The receiver reads fixed offsets, so the layout must stay as it is.
void send_telemetry(uint32_t a, uint32_t b, double seconds)
{
    uint8_t m[32] = {0};
    put_le32(m, a);
    put_le32(m + 4, 1);
    put_le32(m + 8, 1);
    msg_send(MSG_TELEMETRY, m, sizeof m);
    uint8_t n[32] = {0};
    uint64_t bits;
    // The double is copied bit by bit into an integer so that put_le64 can fix its byte order; a
    // numeric cast would drop the fraction of a second.
    memcpy(&bits, &seconds, sizeof bits);
    put_le32(n, b);
    put_le32(n + 4, 5);
    put_le64(n + 8, bits);
    msg_send(MSG_TELEMETRY, n, sizeof n);
}

// A blocked send: would block within the send time-out, else timed out.
int send_blocked(HTTPSession *s, int would_block)
{
    uint64_t now = now_ms();
    // The wait starts with the first blocked send and is set back to 0 when HTTPSession_Send gets
    // bytes out, so it measures time without progress. With the 30000 ms limit, a wait begun at
    // 1000 still returns would_block at 31000 and times out at 31001.
    if (s->send_wait_ms == 0)
        s->send_wait_ms = now;
    if (now - s->send_wait_ms > s->send_timeout_ms)
        return HTTP_IO_TIMEOUT;
    return would_block;
}

// Wraps the JSON text in a complete device part and queues it. Responses and notifications differ
// only in the X-Session-Id line, which with_id adds. The part is queued whole or not at all, and
// -1 means nothing was queued.
int part_json(HTTPSession *s, const char *json, bool with_id)
{
    char hdr[256];
    int jlen = (int)strlen(json);
    int n = with_id ? snprintf(hdr, sizeof hdr,
                               HTTP_DEVICE_PART_LINE "\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                                                     "X-Session-Id: %u\r\nX-If-Encrypt: %d\r\n\r\n",
                               jlen, s->session_id, 0)
                    : snprintf(hdr, sizeof hdr,
                               HTTP_DEVICE_PART_LINE "\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                                                     "X-If-Encrypt: %d\r\n\r\n",
                               jlen, 0);
    // snprintf returns the length it wanted to write, so a value of sizeof hdr or more means the
    // header was cut off and must not be sent.
    if (n <= 0 || n >= (int)sizeof hdr)
        return -1;
    // The 2 is the CRLF that closes the part and is not counted in Content-Length. Checking the
    // total before the copies keeps them inside buf: a 150-byte header leaves at most 8192 - 150 -
    // 2 = 8040 bytes of JSON.
    uint32_t total = (uint32_t)n + (uint32_t)jlen + 2;
    if (total > HTTP_REPLY_BUF_SIZE) {
        HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]reply buffer is insufficient!reply_len(%u) data_len(%u)",
                 s->reply.pending_len, total);
        return -1;
    }
    uint8_t buf[HTTP_REPLY_BUF_SIZE];
    memcpy(buf, hdr, (size_t)n);
    memcpy(buf + n, json, (size_t)jlen);
    buf[n + jlen] = '\r';
    buf[n + jlen + 1] = '\n';
    return HttpSession_ProcessReply(s, buf, total);
}

// ---- the session layer of the stream transmit

int ops_send_reply(void *session) { return HttpSession_TrySendReplyData((HTTPSession *)session); }

// The stream transmit knows sessions only as void pointers. These adapters cast without any check,
// so the pointer handed to the table's functions must be an HTTPSession.
int ops_send(void *session, const uint8_t *data, uint32_t len)
{
    return HTTPSession_Send((HTTPSession *)session, data, len);
}

int ops_notify_finished(void *session, int with_id)
{
    return HTTPSessionNotifyStreamFinished((HTTPSession *)session, with_id);
}

int ops_notify_sdcard(void *session) { return HTTPSessionNotifySDcardStatus((HTTPSession *)session); }

// The stream transmit asks for the close on a word of its own thread; the
// serve hook folds it into the close request.
uint32_t *ops_close_word(void *session) { return &((HTTPSession *)session)->tx_close_req; }

// True for relay only. An upnp connection also runs over TLS but is not reported as relay here, so
// this must not be replaced by is_tls.
int ops_is_relay(void *session) { return ((HTTPSession *)session)->conn_type == HTTP_CONN_RELAY; }

uint32_t ops_rate_budget(void) { return http_get_rate_budget(); }

// Gives the stream transmit its way back into the session layer without a direct dependency on it.
// The two next_unit entries lead straight to the storage and bypass the session code.
const HttpStreamSessionOps k_stream_ops = {
    .send_reply = ops_send_reply,
    .send = ops_send,
    .notify_finished = ops_notify_finished,
    .notify_sdcard = ops_notify_sdcard,
    .close_word = ops_close_word,
    .is_relay = ops_is_relay,
    .rate_budget = ops_rate_budget,
    .playback_next_unit = stg_playback_get_next_unit,
    .download_next_unit = stg_download_get_next_unit,
};

} // namespace

extern "C" {

// Only the pointer is kept, so the table must stay valid for as long as P2P sessions use it.
// Passing null takes the transport away, and later receives and sends on P2P sessions fail.
void http_session_set_p2p_ops(const HttpP2pOps *ops) { g_p2p_ops = ops; }

const HttpStreamSessionOps *http_session_stream_ops(void) { return &k_stream_ops; }

const char *HTTPSessionConnTypeName(uint32_t type)
{
    switch (type) {
    case HTTP_CONN_LOCAL:
        return "local";
    case HTTP_CONN_RELAY:
        return "relay";
    case HTTP_CONN_P2P:
        return "p2p";
    case HTTP_CONN_UPNP:
        return "upnp";
    default:
        return "unknown";
    }
}

void HTTPSessionDate(HTTPSession *s)
{
    if (!s)
        return;
    time_t t = orva_time(nullptr);
    struct tm tm;
    gmtime_r(&t, &tm);
    // strftime returns 0 when the text does not fit and then leaves the buffer undefined, so the
    // date is made an empty string instead.
    if (strftime(s->date, sizeof s->date, "%a, %d %b %Y %H:%M:%S %Z", &tm) == 0)
        s->date[0] = '\0';
}

// Clears the whole structure without releasing anything. A used session must go through
// HTTPSessionDeinit first, or its buffers, descriptors and attached endpoints are lost.
int HTTPSessionInit(HTTPSession *s)
{
    if (!s) {
        HTTP_LOG(LOG_LEVEL_ERROR, "[RTSP]param error");
        return -1;
    }
    memset(s, 0, sizeof *s);
    // 0 is a valid descriptor, so the cleared value cannot stand for "none": HTTPSessionDeinit
    // would close descriptor 0 of the process.
    s->sock = -1;
    s->tx_close_req = 1;
    s->recv_timeout_ms = HTTP_RECV_TIMEOUT_MS;
    s->send_timeout_ms = HTTP_SEND_TIMEOUT_MS;
    s->auth_timeout_ms = HTTP_AUTH_TIMEOUT_MS;
    s->open = 1;
    s->state = HTTP_STATE_IDLE;
    s->stream = HTTP_STREAM_NONE;
    s->video = -1;
    s->stream_type = -1;
    s->request = 0;
    s->start_time = (uint32_t)-1;
    s->scale = 1.0f;
    s->scale_num = s->scale_den = 1;
    s->audio_fd = -1;
    // The detach code unregisters any stream number from 0 up, so "none" has to be negative here
    // as well.
    s->trans_stream = -1;
    return 0;
}

void HTTPSessionGenerateSessionID(HTTPSession *s)
{
    if (!s)
        return;
    // Only a label of the session in the server's own bookkeeping; the
    // protocol's session id and nonces come from elsewhere.
    uint32_t v = 0;
    // If the random source fails, the nanosecond part of the monotonic clock stands in. That is
    // enough for a label, and it means the function always leaves a token of eight hex digits.
    if (ztssl_random_u32(&v) != 0) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        v = (uint32_t)ts.tv_nsec;
    }
    snprintf(s->token, sizeof s->token, "%08X", v);
}

int http_session_p2p_state(const HTTPSession *s)
{
    return s && s->p2p && g_p2p_ops && g_p2p_ops->state ? g_p2p_ops->state(s->p2p) : -1;
}

// P2P sessions are selected on through the P2P layer's descriptor and never through sock. TLS
// sessions answer with sock like plain TCP ones, so sock must hold the descriptor the TLS client
// reads from.
int http_session_fd(const HTTPSession *s)
{
    if (!s)
        return -1;
    if (s->conn_type == HTTP_CONN_P2P)
        return g_p2p_ops && g_p2p_ops->fd && s->p2p ? g_p2p_ops->fd(s->p2p) : -1;
    return s->sock;
}

int HTTPSessionSetNonBlock(HTTPSession *s, int on)
{
    if (!s || s->sock < 0)
        return -1;
    int v = on ? 1 : 0;
    return ioctl(s->sock, FIONBIO, &v) == 0 ? 0 : -1;
}

// The timing values are set first and probing is switched on last, so it never runs with the
// system defaults. With idle 10, interval 5 and count 3, a silent peer is given up after about 10
// + 3 * 5 = 25 seconds. On a failure, options already set stay set.
int HTTPSessionSetKeepalive(HTTPSession *s, int idle, int interval, int count)
{
    if (!s || s->sock < 0)
        return -1;
    if (setsockopt(s->sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) {
        HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]Failed to set TCP_KEEPIDLE");
        return -1;
    }
    if (setsockopt(s->sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0) {
        HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]Failed to set TCP_KEEPINTVL");
        return -1;
    }
    if (setsockopt(s->sock, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0) {
        HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]Failed to set TCP_KEEPCNT");
        return -1;
    }
    int on = 1;
    if (setsockopt(s->sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
        HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]Failed to set SO_KEEPALIVE");
        return -1;
    }
    return 0;
}

int HTTPSessionSetSendBuf(HTTPSession *s, int bytes)
{
    if (!s || s->sock < 0 || setsockopt(s->sock, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
        HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]Failed to set SO_SNDBUF");
        return -1;
    }
    // This logs the size asked for; the kernel may round, limit or enlarge what it really uses.
    HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]HTTPSessionSetSendBuf() tcp send_buf_size = %dKB\n", bytes / 1024);
    return 0;
}

int HTTPSessionSetRecvBuf(HTTPSession *s, int bytes)
{
    if (!s || s->sock < 0 || setsockopt(s->sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
        HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]Failed to set SO_RCVBUF");
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- receive

int HTTPSessionRecvByBuffer(HTTPSession *s)
{
    if (!s)
        return HTTP_IO_ERROR;
    // The buffer is allocated on the first receive and given back by HTTPSessionReleaseIdleBuffers
    // once it is empty, so quiet sessions hold no receive memory. A new buffer must start with
    // rx_len at 0.
    if (!s->rx) {
        s->rx = (uint8_t *)malloc(HTTP_SESSION_BUF_SIZE);
        if (!s->rx) {
            HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]No sufficient memory");
            return HTTP_IO_ERROR;
        }
        s->rx_len = 0;
    }
    // New bytes go behind those not yet parsed. With 8000 bytes waiting, one call takes at most
    // 188 more; a full buffer gives HTTP_IO_FULL, and only parsing can make room again.
    uint32_t room = HTTP_SESSION_BUF_SIZE - s->rx_len;
    if (room == 0) {
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]TCPCLIENT Recv() buffer size is 0");
        return HTTP_IO_FULL;
    }
    uint8_t *dst = s->rx + s->rx_len;
    int n;
    bool wait = false;
    if (s->conn_type == HTTP_CONN_P2P) {
        if (!g_p2p_ops || !s->p2p)
            return HTTP_IO_CLOSED;
        // For talk the UDT state is checked before reading. Any state but connecting (4) or
        // connected (5) ends the session at once, so a dead connection is not mistaken for one
        // that merely has nothing to deliver.
        if (s->stream == HTTP_STREAM_TALK && g_p2p_ops->state) {
            int st = g_p2p_ops->state(s->p2p);
            if (st != 4 && st != 5) {
                if (g_p2p_ops->mark_closed)
                    g_p2p_ops->mark_closed(s->p2p);
                return HTTP_IO_CLOSED;
            }
        }
        n = g_p2p_ops->recv(s->p2p, dst, room);
        if (n == 0)
            wait = true;
        else if (n < 0)
            return HTTP_IO_CLOSED;
    } else if (is_tls(s)) {
        mbedtls_ssl_context *ssl = tls_of(s);
        if (!ssl)
            return HTTP_IO_CLOSED;
        n = mbedtls_ssl_read(ssl, dst, room);
        // Neither code is a failure: the TLS layer has no complete record yet or must write first,
        // and the same read is repeated on a later pass. Other values of 0 or below end the
        // connection.
        if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) {
            wait = true;
        } else if (n <= 0) {
            if (n < 0)
                HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]ztssl_readSSL() errorcode=%d", n);
            HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]TCP Recv() socket closed. pcBuffer=[0x%x], iSize=%d", 0, (int)room);
            return HTTP_IO_CLOSED;
        }
    } else {
        if (s->sock < 0)
            return HTTP_IO_CLOSED;
        // MSG_DONTWAIT keeps the call from blocking even if the socket itself is in blocking mode.
        // A wait here would hold up every other session on the transmit thread.
        n = (int)recv(s->sock, dst, room, MSG_DONTWAIT);
        if (n == 0) {
            int err = sock_get_so_error(s->sock);
            if (err >= 1 && err <= 3) {
                wait = true;
            } else {
                HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]TCP Recv() socket closed. pcBuffer=[0x%x], iSize=%d", 0,
                         (int)room);
                return HTTP_IO_CLOSED;
            }
        } else if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                wait = true;
            } else {
                HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]TCP OnRecv() failed with error (%d)", errno);
                HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]TCP Recv() socket closed. pcBuffer=[0x%x], iSize=%d", 0,
                         (int)room);
                return HTTP_IO_CLOSED;
            }
        }
    }
    if (wait) {
        uint64_t now = now_ms();
        // The wait begins with the first empty receive and any received bytes end it. With the
        // 20000 ms limit, a wait begun at 5000 returns HTTP_IO_TIMEOUT at the first empty receive
        // after 25000, and a new period starts there.
        if (s->recv_wait_ms == 0)
            s->recv_wait_ms = now;
        if (now - s->recv_wait_ms > s->recv_timeout_ms) {
            HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]TCP socket recv timeout");
            s->recv_wait_ms = now;   // report it once per period, not on every pass
            return HTTP_IO_TIMEOUT;
        }
        return HTTP_IO_NOTHING;
    }
    s->recv_wait_ms = 0;
    // n is never larger than room, so rx_len cannot pass HTTP_SESSION_BUF_SIZE.
    s->rx_len += (uint32_t)n;
    return n;
}

// ---------------------------------------------------------------- send

int HTTPSession_Send(HTTPSession *s, const uint8_t *data, uint32_t len)
{
    if (!s || (!data && len))
        return HTTP_IO_ERROR;
    // An empty send has to be caught here, because the code below takes a send that returns 0 for
    // an error or for a full buffer, depending on the transport.
    if (len == 0)
        return 0;
    int r;
    switch (s->conn_type) {
    case HTTP_CONN_LOCAL: {
        if (s->sock < 0)
            return HTTP_IO_ERROR;
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE would by
        // default end the process. A short count is a normal result, and the caller must continue
        // from there.
        ssize_t n = send(s->sock, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            s->send_wait_ms = 0;
            return (int)n;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]http client(%s-%d) send buffer is full!",
                     HTTPSessionConnTypeName(s->conn_type), s->slot);
            r = send_blocked(s, HTTP_IO_FULL);
        } else if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
            r = HTTP_IO_CLOSED;
        } else {
            r = HTTP_IO_ERROR;
        }
        break;
    }
    case HTTP_CONN_RELAY:
    case HTTP_CONN_UPNP: {
        mbedtls_ssl_context *ssl = tls_of(s);
        // A missing TLS client gives -1 and ends as HTTP_IO_ERROR, while 0 from the write means
        // there is no room and starts or continues the send wait.
        int n = ssl ? ztssl_write_data(ssl, data, (int)len) : -1;
        if (n > 0) {
            s->send_wait_ms = 0;
            return n;
        }
        if (n == 0) {
            HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]http client(%s-%d) send buffer is full!",
                     HTTPSessionConnTypeName(s->conn_type), s->slot);
            r = send_blocked(s, HTTP_IO_FULL);
        } else {
            HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]%s errcode(%d)", "ztssl_write_data", n);
            r = HTTP_IO_ERROR;
        }
        break;
    }
    case HTTP_CONN_P2P: {
        int n = g_p2p_ops && g_p2p_ops->send && s->p2p ? g_p2p_ops->send(s->p2p, data, len) : -1;
        if (n > 0) {
            s->send_wait_ms = 0;
            return n;
        }
        // Both -5 and 0 count as a full send buffer, which send_blocked turns into a time-out once
        // it lasts too long. Other negative values, and a missing transport, are errors.
        r = n == -5 || n == 0 ? send_blocked(s, HTTP_IO_FULL) : HTTP_IO_ERROR;
        break;
    }
    default:
        HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]error conn_type(%u)", s->conn_type);
        return HTTP_IO_ERROR;
    }
    // A full buffer is ordinary with a slow client and passes without a warning. Time-outs, closed
    // peers and errors are logged here for all transports in one place.
    if (r != HTTP_IO_FULL)
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]http client(%s-%d) send ret=%d!", HTTPSessionConnTypeName(s->conn_type),
                 s->slot, r);
    return r;
}

// Used by HTTPSessionSendV for the pieces of TLS and P2P parts. Its codes differ from those of
// HTTPSession_Send: a blocked TCP socket gives HTTP_IO_NOTHING here and HTTP_IO_FULL there, so the
// two are not interchangeable.
int HTTPSessionSendBuffer(HTTPSession *s, const uint8_t *data, uint32_t len)
{
    if (!s)
        return HTTP_IO_ERROR;
    int n;
    if (is_tls(s)) {
        mbedtls_ssl_context *ssl = tls_of(s);
        n = ssl ? ztssl_write_all(ssl, data, (int)len, 100) : -1;
    } else if (s->conn_type == HTTP_CONN_P2P) {
        n = g_p2p_ops && g_p2p_ops->send && s->p2p ? g_p2p_ops->send(s->p2p, data, len) : -1;
    } else {
        n = s->sock >= 0 ? (int)send(s->sock, data, len, MSG_NOSIGNAL | MSG_DONTWAIT) : -1;
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            int r = send_blocked(s, HTTP_IO_NOTHING);
            if (r == HTTP_IO_TIMEOUT)
                HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]TCP socket send timeout");
            return r;
        }
        if (n < 0 && errno == EPIPE)
            return HTTP_IO_ERROR;
        if (n < 0)
            HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]Failed to send TCP data, ret %d, error = %d", n, errno);
    }
    if (n >= 0)
        s->send_wait_ms = 0;
    return n < 0 ? HTTP_IO_ERROR : n;
}

int HTTPSessionSendV(HTTPSession *s, const struct iovec *iov, int count)
{
    if (!s || !iov || count <= 0)
        return HTTP_IO_ERROR;
    size_t total = 0;
    for (int i = 0; i < count; i++)
        total += iov[i].iov_len;
    if (s->conn_type == HTTP_CONN_LOCAL) {
        // A picture or media part must go out whole or not at all: what
        // writev left is finished here, waiting for room within the send
        // time-out.
        size_t done = 0;
        uint64_t start = now_ms();
        while (done < total) {
            struct iovec v[16];
            int n = 0;
            size_t skip = done;
            // Rebuilds the vector from the first unsent byte. With pieces of 200, 5000 and 2 bytes
            // and 1200 done, the first piece is skipped, the second goes on at offset 1000 with
            // 4000 left, and the third follows whole. Pieces beyond 16 wait for the next round.
            for (int i = 0; i < count && n < 16; i++) {
                if (skip >= iov[i].iov_len) {
                    skip -= iov[i].iov_len;
                    continue;
                }
                v[n].iov_base = (uint8_t *)iov[i].iov_base + skip;
                v[n].iov_len = iov[i].iov_len - skip;
                skip = 0;
                n++;
            }
            struct msghdr mh{};
            mh.msg_iov = v;
            mh.msg_iovlen = (size_t)n;
            ssize_t w = s->sock >= 0 ? sendmsg(s->sock, &mh, MSG_NOSIGNAL | MSG_DONTWAIT) : -1;
            if (w > 0) {
                done += (size_t)w;
                continue;
            }
            if (w < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
                // While no byte is out, the caller can keep the part and offer it again, so the
                // call returns without waiting. After the first byte there is no way back, and the
                // loop has to finish the part.
                if (done == 0) {
                    int r = send_blocked(s, HTTP_IO_NOTHING);
                    if (r == HTTP_IO_TIMEOUT) {
                        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]TCP socket send timeout");
                        s->close_req = 2;
                    }
                    return r;
                }
                // This limit runs from the start of the call and not from the last progress, so a
                // client that takes bytes in trickles cannot hold the transmit thread for long.
                if (now_ms() - start > s->send_timeout_ms) {
                    HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]TCP socket send timeout");
                    s->close_req = 2;
                    return HTTP_IO_TIMEOUT;
                }
                struct pollfd p = {s->sock, POLLOUT, 0};
                // Waiting in slices of 100 ms lets the time limit be checked about ten times a
                // second. The result is not needed, since the next sendmsg shows whether there is
                // room or an error.
                poll(&p, 1, 100);
                continue;
            }
            if (w < 0 && errno == EPIPE)
                HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]remote socket %d closed", s->sock);
            else
                HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]Failed to send TCP data, ret %d, error = %d", (int)w, errno);
            // Part of the data may already be out, and the client could not find the next boundary
            // after a broken part. The connection is therefore given up instead of being used
            // again.
            s->close_req = 2;
            return HTTP_IO_ERROR;
        }
        s->send_wait_ms = 0;
        return 0;
    }
    for (int i = 0; i < count; i++) {
        int n = HTTPSessionSendBuffer(s, (const uint8_t *)iov[i].iov_base, (uint32_t)iov[i].iov_len);
        if (n < 0) {
            HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]Failed to send UDP data, ret %d", n);
            s->close_req = 2;
            return HTTP_IO_ERROR;
        }
        if ((size_t)n < iov[i].iov_len) {
            if (i == 0 && n == 0) {
                int r = send_blocked(s, HTTP_IO_NOTHING);
                if (r == HTTP_IO_TIMEOUT) {
                    HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]UDP socket send timeout");
                    s->close_req = 2;
                }
                return r;
            }
            // Part of a part went out: the stream cannot be continued.
            s->close_req = 2;
            return HTTP_IO_TIMEOUT;
        }
    }
    return 0;
}

// ---------------------------------------------------------------- replies

int HttpSession_ProcessReply(HTTPSession *s, const uint8_t *data, uint32_t len)
{
    if (!s || !data)
        return -1;
    HttpReplyQueue *q = &s->reply;
    // A reply that does not fit is refused whole, and those queued before it stay intact: 8000
    // bytes waiting plus 300 new ones exceed 8192. Bytes in the inflight buffer do not count, as
    // they have a buffer of their own.
    if (q->pending_len + len > HTTP_REPLY_BUF_SIZE) {
        HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]reply buffer is insufficient!reply_len(%u) data_len(%u)", q->pending_len,
                 len);
        return -1;
    }
    if (!q->pending) {
        q->pending = (uint8_t *)malloc(HTTP_REPLY_BUF_SIZE);
        if (!q->pending) {
            HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]No sufficient memory");
            return -1;
        }
    }
    memcpy(q->pending + q->pending_len, data, len);
    q->pending_len += len;
    // During a half-sent media part the reply only waits in pending; the stream transmit sends it
    // later through the send_reply entry of its table. A return of 0 therefore means queued and
    // not yet sent.
    if (HttpStreamCtx_IsSending(&s->stream_ctx)) {
        HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]stream is sending, pending reply!");
        return 0;
    }
    // A blocked socket keeps the reply queued for the next pass; a broken
    // one is noticed by the receive path.
    HttpSession_TrySendReplyData(s);
    return 0;
}

int HttpSession_TrySendReplyData(HTTPSession *s)
{
    if (!s)
        return -1;
    HttpReplyQueue *q = &s->reply;
    for (;;) {
        // Inflight data is always finished before pending data is taken up, which keeps replies in
        // the order they were queued. New replies are added to pending only, so bytes on their way
        // are never moved.
        if (q->inflight_len == 0) {
            if (q->pending_len == 0) {
                // Nothing waits: neither buffer is kept.
                free(q->pending);
                free(q->inflight);
                q->pending = q->inflight = nullptr;
                return 0;
            }
            // The waiting replies become the ones on their way.
            uint8_t *b = q->inflight;
            // The buffers trade places without copying. The old inflight buffer, empty or null at
            // this point, becomes the next pending one, and HttpSession_ProcessReply allocates it
            // if it is null.
            q->inflight = q->pending;
            q->pending = b;
            q->inflight_len = q->pending_len;
            q->inflight_sent = 0;
            q->pending_len = 0;
        }
        uint32_t left = q->inflight_len - q->inflight_sent;
        int n = HTTPSession_Send(s, q->inflight + q->inflight_sent, left);
        if (n < 0) {
            if (n != HTTP_IO_FULL)
                HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]replay left_len(%u) err(%d)", left, n);
            // The offsets stay untouched on an error or a full socket, so a later call repeats
            // exactly the unsent rest.
            return n;
        }
        if ((uint32_t)n < left) {
            // With 500 bytes in flight and 200 accepted, inflight_sent becomes 200 and the next
            // call sends the remaining 300 from there. Until then the connection is in the middle
            // of a reply.
            q->inflight_sent += (uint32_t)n;
            HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]replay left_len(%u) sent_len(%d)", left - (uint32_t)n, n);
            return -3;
        }
        HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]replay send(%u)", q->inflight_len);
        q->inflight_len = q->inflight_sent = 0;
    }
}

int http_session_queue_response(HTTPSession *s, const char *json) { return s && json ? part_json(s, json, false) : -1; }

int http_session_queue_notification(HTTPSession *s, const char *json)
{
    return s && json ? part_json(s, json, true) : -1;
}

// The text is the same in both cases; with_id only decides whether the part carries the session
// id. The end of a playback is sent without it, the end of a picture download with it.
int HTTPSessionNotifyStreamFinished(HTTPSession *s, int with_id)
{
    static const char k_finished[] =
        "{\"type\":\"notification\", \"params\":{\"event_type\":\"stream_status\", \"status\":\"finished\"}}";
    return with_id ? http_session_queue_notification(s, k_finished) : http_session_queue_response(s, k_finished);
}

int HTTPSessionNotifySDcardStatus(HTTPSession *s)
{
    // An available card needs no message, so 0 covers both "nothing to tell" and "queued".
    if (!s || stm_sd_is_available())
        return 0;
    const char *name = stm_get_sd_status_name();
    HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]sd notify: %s", name);
    char json[256];
    snprintf(json, sizeof json,
             "{\"type\":\"notification\", \"params\":{\"event_type\":\"disk_status\", \"status\":\"%s\"}}", name);
    return http_session_queue_notification(s, json);
}

// ---------------------------------------------------------------- stream end

void HTTPSessionEndStream(HTTPSession *s)
{
    // Acts only while the state is playing and reads the stream, video and talk mode, so it must
    // run before a caller resets any of them. http_session_close keeps to this order.
    if (!s || s->state != HTTP_STATE_PLAYING)
        return;
    // The counted flag ties each decrease to one earlier increase. Without clearing it, a second
    // end would free a place in the shared limits that belongs to another session.
    if (s->counted) {
        SessionDecreaseConnection(s->video, s->stream);
        s->counted = 0;
    }
    if (s->play_start_us) {
        // Microseconds become seconds, so 2500000 is reported as 2.5. Clearing play_start_us below
        // makes sure a stream is reported only once.
        double secs = (double)(orva_get_us() - s->play_start_us) / 1e6;
        uint32_t a, b;
        telemetry_events(s, &a, &b);
        send_telemetry(a, b, secs);
        s->play_start_us = 0;
    }
}

// Each step has its own flag or number, which is reset afterwards, so repeated calls do no harm.
// The endpoint descriptors are members of the session and must be off their streams before its
// memory is cleared or reused.
void HTTPSessionDetachStream(HTTPSession *s)
{
    if (!s)
        return;
    if (s->video_attached) {
        trans_deteach_from_stream(&s->ep_video);
        s->video_attached = 0;
    }
    if (s->trans_stream >= 0) {
        trans_unregister_stream(s->trans_stream);
        s->trans_stream = -1;
    }
    if (s->audio_attached) {
        trans_deteach_from_stream(&s->ep_audio);
        s->audio_attached = 0;
    }
    HttpStreamCtx_DeInit(&s->stream_ctx);
    s->media_started = 0;
}

// Closes the upload file or the talk audio path of the session.
static void close_audio_path(HTTPSession *s)
{
    // For talk, audio_fd is only a marker with the value 1 and not a descriptor of its own. It
    // must be closed through the session's audio_close function and never with close().
    if (s->audio_fd >= 0 && s->audio_close)
        s->audio_close(s->audio_fd);
    // The talk state message goes out only if a start was announced, and once per talk, because
    // the flag is cleared here.
    if (s->talk_announced) {
        uint8_t m[4];
        put_le32(m, 0);
        msg_send(MSG_TALK_STATE, m, sizeof m);
        s->talk_announced = 0;
    }
    s->audio_fd = -1;
    s->audio_write = nullptr;
    s->audio_finish = nullptr;
    s->audio_close = nullptr;
}

// Ends the stream first, while state and stream still describe it, then detaches it and closes the
// audio, and resets the fields last. The socket, the receive buffer and queued replies are left
// alone, so the client can send another request.
void http_session_close(HTTPSession *s)
{
    if (!s)
        return;
    HTTPSessionEndStream(s);
    HTTPSessionDetachStream(s);
    close_audio_path(s);
    // A P2P connection must authenticate again before its next stream; other connection types keep
    // their setting.
    if (s->conn_type == HTTP_CONN_P2P)
        s->need_auth = 1;
    s->start_time = (uint32_t)-1;
    HTTPSession_SetState(s, HTTP_STATE_IDLE);
    s->stream = HTTP_STREAM_NONE;
}

int HTTPSessionReplyStop(HTTPSession *s)
{
    if (!s)
        return -1;
    char json[256];
    // The fixed text is about 70 characters and the three numbers add at most 32, so the 256 bytes
    // cannot be too short.
    snprintf(json, sizeof json,
             "{\"type\":\"response\", \"seq\":%d, \"params\":{\"error_code\":%d, \"session_id\":\"%u\"}}", s->seq,
             s->error_code, s->session_id);
    // The answer goes out once the stream is really released.
    http_session_close(s);
    return http_session_queue_response(s, json);
}

// Final tear-down, in contrast to http_session_close. The stream is ended before it is detached,
// and the buffers go last. The session structure and the relay record are not freed here; they
// stay with their owners.
void HTTPSessionDeinit(HTTPSession *s)
{
    if (!s)
        return;
    HTTPSessionEndStream(s);
    s->open = 0;
    HTTPSessionDetachStream(s);
    close_audio_path(s);
    if (s->conn_type == HTTP_CONN_P2P && s->p2p) {
        // The connection is marked closed before it is freed, and the pointer is cleared so that
        // no later call reaches the freed connection.
        if (g_p2p_ops && g_p2p_ops->mark_closed)
            g_p2p_ops->mark_closed(s->p2p);
        if (g_p2p_ops && g_p2p_ops->free)
            g_p2p_ops->free(s->p2p);
        s->p2p = nullptr;
        s->sock = -1;   // the P2P layer ended it
    }
    // With a relay TLS client present, the socket belongs to that client. Closing it here too
    // could hit a descriptor number that has since been given to another connection.
    if (s->sock >= 0 && !(s->relay && s->relay->tls))
        close(s->sock);
    s->sock = -1;
    s->rx_len = 0;
    free(s->rx);
    s->rx = nullptr;
    free(s->reply.pending);
    free(s->reply.inflight);
    s->reply = HttpReplyQueue{};
}

int HTTPSessionRxReady(const HTTPSession *s, const fd_set *read_set)
{
    if (!s)
        return 0;
    // UDT keeps data in buffers of its own; select cannot tell.
    if (s->conn_type == HTTP_CONN_P2P)
        return 1;
    if (is_tls(s)) {
        mbedtls_ssl_context *ssl = tls_of(s);
        // The TLS layer may already have taken bytes off the socket. select would then report
        // nothing to read, and a complete request could sit unnoticed until the client sends more.
        if (ssl && mbedtls_ssl_check_pending(ssl))
            return 1;
    }
    // FD_ISSET is undefined for descriptors outside 0 to FD_SETSIZE - 1, so the range is tested
    // first. A missing read set counts as not readable.
    return s->sock >= 0 && s->sock < FD_SETSIZE && read_set && FD_ISSET(s->sock, read_set) ? 1 : 0;
}

void HTTPSessionReleaseIdleBuffers(HTTPSession *s)
{
    // Only an empty buffer may go; the beginning of an incomplete request has to stay for the next
    // receive.
    if (s && s->rx && s->rx_len == 0) {
        free(s->rx);
        s->rx = nullptr;
    }
}

// ---------------------------------------------------------------- media parts

int ZTSendTsDataCb(trans_endpoint_desc *desc, TransStream *)
{
    // HTTP streams are packed and sent by the stream transmit, which
    // calls the session layer directly; the layer never sends through
    // this endpoint callback.
    if (!desc || !desc->send_data || !desc->priv) {
        printf("[warning] !desc || !desc->send_data || !desc->priv, return 0.\n");
        return 0;
    }
    return 0;
}

void ZTSendHttpCb(trans_endpoint_desc *desc)
{
    if (!desc || !desc->priv) {
        HTTP_LOG(LOG_LEVEL_ERROR, "[RTSP]param error");
        return;
    }
    auto *s = (HTTPSession *)desc->priv;
    // Only a playback reports its end from here. A picture download sends its own notice in
    // ZTSendDownloadData.
    if (desc->play_req.end_of_stream && s->stream == HTTP_STREAM_PLAYBACK)
        HTTPSessionNotifyStreamFinished(s, 0);
}

int ZTSendDownloadData(HTTPSession *s)
{
    if (!s)
        return -1;
    RecSnapshot photo{};
    // start_time selects the picture. The snapshot's data belongs to this function from here on
    // and is freed on every way out, including a failed call, where free accepts a null pointer.
    if (rec_get_snapshot(s->start_time, &photo) != 0 || !photo.data || photo.size == 0) {
        HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]Download, get photo data failed, start_time:%d\n", (int)s->start_time);
        free(photo.data);
        return -1;
    }
    uint8_t *body = photo.data;
    uint32_t body_len = photo.size;
    uint8_t *enc = nullptr;
    uint32_t encrypted = 0;
    // Only relay connections get the picture as it is; upnp ones are encrypted here although they
    // also run over TLS. The X-If-Encrypt header tells the client which form it received.
    if (s->conn_type != HTTP_CONN_RELAY && http_server_media_encrypt()) {
        // The picture is encrypted in place in a copy. The extra 16 bytes leave room for a result
        // longer than the input, and the returned length then replaces the picture size in
        // Content-Length.
        enc = (uint8_t *)malloc((size_t)photo.size + 16);
        // A failed allocation gives n = 0 and so shares the failure path with a failed encryption;
        // the picture is never sent in the clear instead.
        int n = enc ? (memcpy(enc, photo.data, photo.size), http_media_encrypt(enc, (int)photo.size, enc)) : 0;
        if (n <= 0) {
            HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]Download, encryt photo data failed, photo.buf_len:%u\n", photo.size);
            free(enc);
            free(photo.data);
            return -1;
        }
        body = enc;
        body_len = (uint32_t)n;
        encrypted = 1;
    }
    char hdr[256];
    int n = snprintf(hdr, sizeof hdr,
                     HTTP_DEVICE_PART_LINE "\r\nContent-Type: image/jpeg\r\nContent-Length: %u\r\nX-Session-Id: %u\r\n"
                                           "X-If-Encrypt: %u\r\nSnapshot_ts: %d\r\n\r\n",
                     body_len, s->session_id, encrypted, (int)s->start_time);
    static const char crlf[] = "\r\n";
    struct iovec iov[3] = {{hdr, (size_t)n}, {body, body_len}, {(void *)crlf, 2}};
    // Replies queued before the picture go out first.
    HttpSession_TrySendReplyData(s);
    int r = HTTPSessionSendV(s, iov, 3);
    // HTTPSessionSendV keeps no pointers to the pieces, so both buffers can be released before its
    // result is looked at.
    free(enc);
    free(photo.data);
    if (r != 0) {
        HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]HTTPSessionSendV ret = %d\n", r);
        return -1;
    }
    return HTTPSessionNotifyStreamFinished(s, 1);
}

} // extern "C"
