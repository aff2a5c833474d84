// The server core: listening socket, session table, accept and close, the
// socket I/O of a session with its time-outs, and the two hooks through
// which the transmit thread runs all of it.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "core/datastore/ds.h"
#include "core/models/models.h"
#include "core/sslapi/sslapi.h"

#include <mbedtls/ssl.h>
#include "media/avts/avts.h"
#include "network/network_models.h"
#include "platform/bytes.h"
#include "platform/orva_time.h"
#include "platform/utils.h"
#include "streaming/rtsp/rtsp_common.h"
#include "streaming/rtsp_server/rtsp_server.h"
#include "streaming/srtp/srtp.h"
#include "streaming/trans/stream_limits.h"
#include "streaming/ts/talk_audio.h"

namespace {

std::atomic<RtspClockFn> g_clock{nullptr};   // set while the server runs (tests)
ZTRtspServer *g_server;
pthread_mutex_t g_table_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

constexpr const char *kProtocolStatusPath = "/protocol/status";
constexpr const char *kStreamOfferedPath = "/network/stream_offerd";
constexpr const char *kDeviceStatusPath = "/system/device_status";

const char *const kStateNames[] = {"idle", "init", "ready", "playing", "pause"};

// Passes that may leave the sessions alone. Most passes of the transmit
// thread come from new units, and when every session is playing over its
// interleaved connection with nothing to read, write or handle, a walk of
// the table finds nothing to do. So when the last walk found every session
// so (g_all_idle), the next passes skip the walks of the fill and serve hooks
// until a socket of the server turns up ready, a walk is asked for
// (rtsp_serve_due: a close request, a new session, output the socket did not
// take; rtsp_audio_ring_due: audio that rides on video and that a rider did
// not take in time), or RTSP_PLAYING_POLL_MS went by (the
// playing sessions' connections join the wait that often in any case, and
// the third account's switch is read again).
constexpr uint64_t kNoWalkDue = UINT64_MAX;
std::atomic<uint64_t> g_walk_due_ms{0};
std::atomic<bool> g_all_idle{false};
uint64_t g_walked_ms = 0;       // the last serve walk
uint64_t g_filled_ms = 0;       // the last fill walk

// Whether a walk must run at `now`.
bool walk_due(uint64_t now, uint64_t last)
{
    return !g_all_idle || g_walk_due_ms.load(std::memory_order_acquire) <= now || now - last >= RTSP_PLAYING_POLL_MS;
}

bool any_fd_set(const fd_set *set)
{
    static const fd_set none{};
    return set && memcmp(set, &none, sizeof none) != 0;
}

struct TableLock {
    TableLock() { pthread_mutex_lock(&g_table_lock); }
    ~TableLock() { pthread_mutex_unlock(&g_table_lock); }
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;
};

// Takes and at once releases the table lock, so that a writer holding it
// (a close request in progress) finishes first; the session's status word,
// which the event loop writes under that lock, is read within the hold.
uint32_t status_after_writers(const RTSPSession *s)
{
    pthread_mutex_lock(&g_table_lock);
    uint32_t st = s->status;
    pthread_mutex_unlock(&g_table_lock);
    return st;
}

void set_sock_timeout_flags(int fd)
{
    int fl = fcntl(fd, F_GETFD);
    if (fl >= 0)
        fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
}

// The first byte of "/system/device_status": 1 while there are live local
// and remote sessions of both kinds; remote ones are never counted here.
// Writes the pieces over the session's TLS context, in order, as far as it
// takes them. The byte count, or -1 with errno EAGAIN (try the same bytes
// again later, as the TLS library requires) or EPIPE.
ssize_t tls_sendv(RTSPSession *s, const struct iovec *iov, int count)
{
    ztssl_client_ctx *tls = (ztssl_client_ctx *)s->tls;
    ssize_t total = 0;
    for (int i = 0; i < count; i++) {
        const uint8_t *p = (const uint8_t *)iov[i].iov_base;
        size_t left = iov[i].iov_len;
        while (left > 0) {
            int r = ztssl_write(tls, p, left);
            if (r > 0) {
                total += r;
                p += r;
                left -= (size_t)r;
                continue;
            }
            if (total > 0)
                return total;
            errno = r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE ? EAGAIN : EPIPE;
            return -1;
        }
    }
    return total;
}

void update_device_status()
{
    SystemDeviceStatus st{};
    if (ds_read(kDeviceStatusPath, &st, sizeof st) <= 0)
        return;
    st.device_status = rtsp_count_sessions(1, 1, 1) >= 1 && rtsp_count_sessions(1, 2, 1) >= 1 ? 1 : 0;
    ds_write(kDeviceStatusPath, &st, sizeof st);
}

void first_client()
{
    uint32_t one = 1;
    ds_write(kProtocolStatusPath, &one, sizeof one);
    StreamOffered so{};
    if (ds_read(kStreamOfferedPath, &so, sizeof so) == (int)sizeof so && so.stream_offerd == 0) {
        so.stream_offerd = 1;
        ds_advanced_write(kStreamOfferedPath, &so, sizeof so, DS_FLAG_SAVE);
    }
}

void close_listen(ZTRtspServer *server)
{
    if (server->listen_sock >= 0) {
        close(server->listen_sock);
        server->listen_sock = -1;
    }
}

// ---- persistent-log share of connections that must authenticate

struct ConnectLogEntry {
    char ip[32];
    uint32_t tokens;
    uint32_t left_out;       // connects not recorded since the last one that was
    uint64_t stamp_ms;       // last refill
    uint64_t used_ms;        // last connect (which entry to reuse)
};

// All addresses together: the flood may come from many (or from addresses
// that push each other out of the table above, each with a fresh share).
struct ConnectLogTotal {
    uint64_t window_ms;      // start of the current minute
    uint32_t recorded;       // records of this minute
    uint32_t left_out;       // connects of this minute beyond the budget
};

std::mutex g_connect_log_lock;
ConnectLogEntry g_connect_log[RTSP_CONNECT_LOG_ADDRESSES];
ConnectLogTotal g_connect_log_total;

// Within the budget of all addresses at `now`: true when a record may go;
// *summary then holds the connects left out in the minute before (0: none).
bool connect_log_total_take(uint64_t now, uint32_t *summary)
{
    ConnectLogTotal &t = g_connect_log_total;
    *summary = 0;
    if (t.window_ms == 0 || now >= t.window_ms + RTSP_CONNECT_LOG_WINDOW_MS) {
        *summary = t.left_out;
        t = ConnectLogTotal{now ? now : 1, 0, 0};
    }
    if (t.recorded >= RTSP_CONNECT_LOG_TOTAL) {
        t.left_out++;
        return false;
    }
    t.recorded++;
    return true;
}

// True when a connect of `ip` at `now` may be recorded; *left_out then says
// how many of its address before it were not, *summary how many of all
// addresses the last minute's budget left out (one line, 0 none).
bool connect_log_take(const char *ip, uint64_t now, uint32_t *left_out, uint32_t *summary)
{
    std::lock_guard<std::mutex> l(g_connect_log_lock);
    ConnectLogEntry *e = nullptr, *spare = nullptr;
    for (ConnectLogEntry &c : g_connect_log) {
        if (c.ip[0] && strcmp(c.ip, ip) == 0) {
            e = &c;
            break;
        }
        if (!spare || !c.ip[0] || (spare->ip[0] && c.used_ms < spare->used_ms))
            spare = &c;
    }
    if (!e) {
        e = spare;
        memset(e, 0, sizeof *e);
        snprintf(e->ip, sizeof e->ip, "%s", ip);
        e->tokens = RTSP_CONNECT_LOG_BURST;
        e->stamp_ms = now;
    }
    e->used_ms = now;
    if (now > e->stamp_ms) {
        uint64_t gained = (now - e->stamp_ms) / RTSP_CONNECT_LOG_INTERVAL_MS;
        if (gained > 0) {
            e->tokens = (uint32_t)std::min<uint64_t>(RTSP_CONNECT_LOG_BURST, e->tokens + gained);
            e->stamp_ms += gained * RTSP_CONNECT_LOG_INTERVAL_MS;
        }
    }
    *left_out = 0;
    *summary = 0;
    if (e->tokens == 0) {
        e->left_out++;
        return false;
    }
    if (!connect_log_total_take(now, summary)) {
        e->left_out++;
        return false;
    }
    e->tokens--;
    *left_out = e->left_out;
    e->left_out = 0;
    return true;
}

// A session that must still authenticate, as far as giving way goes (cloud
// sessions never must).
bool unauthenticated(const RTSPSession *s)
{
    return s && s->active && s->status == RTSP_STATUS_OPEN && s->auth_needed && !s->tls;
}

void give_way(ZTRtspServer *server, int index, const char *why)
{
    RTSPSession *s = server->sessions[index];
    RTSP_LOG(2, "[RTSP]Session %d of %s has not authenticated: its slot goes to a new client (%s)", index,
             s->client_ip, why);
    s->status = RTSP_STATUS_CLOSE;
    if (s->rtp)
        s->rtp->playing = 0;
    ZTRtspCloseSession(server, index);
}

// Before a new connection of `ip` takes a slot: unauthenticated sessions give
// way to it when its address already holds its share of them, and when the
// slots that serve streams (all but the last) are taken. Transmit thread,
// table lock held.
void make_room(ZTRtspServer *server, const char *ip, bool newcomer_must_authenticate)
{
    if (newcomer_must_authenticate) {
        int same = 0, oldest = -1;
        for (int i = 0; i < ZTRTSPSERVER_MAX_SESSION; i++) {
            const RTSPSession *s = server->sessions[i];
            if (!unauthenticated(s) || strcmp(s->client_ip, ip) != 0)
                continue;
            same++;
            if (oldest < 0 || s->accept_seq < server->sessions[oldest]->accept_seq)
                oldest = i;
        }
        if (same >= RTSP_UNAUTH_PER_ADDRESS)
            give_way(server, oldest, "too many from its address");
    }
    int oldest = -1;
    for (int i = 0; i < ZTRTSPSERVER_MAX_SESSION - 1; i++) {
        const RTSPSession *s = server->sessions[i];
        if (!s)
            return;
        if (unauthenticated(s) && (oldest < 0 || s->accept_seq < server->sessions[oldest]->accept_seq))
            oldest = i;
    }
    if (oldest >= 0)
        give_way(server, oldest, "the table is full");
}

void telemetry_play_end(uint64_t start_us)
{
    uint8_t detail[24] = {};
    put_le32(detail, 1);
    stream_telemetry_report(35, 1, detail);
    memset(detail, 0, sizeof detail);
    double secs = (double)(orva_get_us() - start_us) / 1e6;
    memcpy(detail, &secs, sizeof secs);
    stream_telemetry_report(36, 5, detail);
}

// Requests are received here first; only the unhandled rest of one moves
// into a buffer of the session's own. All sessions run on the transmit
// thread, one at a time. The area is taken on the thread's first receive:
// a thread-local array would be cleared in every thread of the process.
thread_local uint8_t *t_rx_area;

// The calling thread's area, taken when it has none yet (nullptr when there
// is no memory for it).
uint8_t *rx_area()
{
    if (!t_rx_area) {
        static thread_local std::unique_ptr<uint8_t[]> area;
        area.reset(new (std::nothrow) uint8_t[RTSP_BUF_SIZE]);
        t_rx_area = area.get();
    }
    return t_rx_area;
}

// The third account's switch as read at the start of the running pass
// (-2: no pass has read it).
int g_pass_account = -2;

int read_account_state()
{
    ThirdAccount acc;
    if (ds_read(USER_THIRD_ACCOUNT_PATH, &acc, sizeof acc) <= 0)
        return -1;
    return acc.enabled ? 1 : 0;
}

// The sockets of `s` that are readable in `read_set`.
uint32_t ready_sockets(const RTSPSession *s, const fd_set *read_set)
{
    // TLS keeps decrypted bytes of its own that select cannot see.
    if (s->tls)
        return RTSP_RX_ALL;
    if (!read_set)
        return 0;
    auto ready = [read_set](int fd) { return fd >= 0 && fd < FD_SETSIZE && FD_ISSET(fd, read_set); };
    uint32_t bits = ready(s->sock) ? RTSP_RX_SOCK : 0;
    if (s->rtp && !s->rtp->rtp_over_tcp) {
        static const uint32_t kRtcp[2] = {RTSP_RX_RTCP_VIDEO, RTSP_RX_RTCP_AUDIO};
        static const uint32_t kRtp[2] = {RTSP_RX_RTP_VIDEO, RTSP_RX_RTP_AUDIO};
        for (int k = 0; k < 2; k++) {
            const RtpStream *st = s->rtp->streams[k];
            if (!st)
                continue;
            if (st->rtcp_peer && ready(st->rtcp_peer->sock))
                bits |= kRtcp[k];
            if (st->rtp_peer && ready(st->rtp_peer->sock))
                bits |= kRtp[k];
        }
    }
    return bits;
}

}  // namespace

extern "C" {

int rtsp_pass_account_state(void)
{
    return g_pass_account == -2 ? read_account_state() : g_pass_account;
}

int RTSPSessionKeepRequest(RTSPSession *s)
{
    if (!s)
        return -1;
    ByteBuf *b = &s->request;
    const bool in_area = b->base == t_rx_area;
    if (b->len == 0) {
        if (!in_area)
            free(b->base);
        memset(b, 0, sizeof *b);
        return 0;
    }
    if (!in_area)
        return 0;
    auto *mem = static_cast<uint8_t *>(malloc(RTSP_BUF_SIZE));
    if (!mem) {
        RTSP_LOG(3, "[RTSP]No sufficient memory");
        memset(b, 0, sizeof *b);
        return -1;
    }
    const uint32_t len = b->len;
    memcpy(mem, t_rx_area, len);
    bytebuf_init(mem, 0, RTSP_BUF_USABLE, RTSP_BUF_USABLE, b);
    b->len = len;
    return 0;
}

void RTSPSessionReleaseReply(RTSPSession *s)
{
    if (!s || !s->reply.base || s->tcp.reply_queued)
        return;
    free(s->reply.base);
    memset(&s->reply, 0, sizeof s->reply);
}

void rtsp_set_clock(RtspClockFn fn)
{
    g_clock = fn;
    rtsp_serve_due(0);
}

void rtsp_serve_due(uint64_t at_ms)
{
    uint64_t cur = g_walk_due_ms.load(std::memory_order_relaxed);
    while (at_ms < cur && !g_walk_due_ms.compare_exchange_weak(cur, at_ms, std::memory_order_acq_rel)) {
    }
}

uint64_t rtsp_now_ms(void)
{
    RtspClockFn fn = g_clock.load();
    return fn ? fn() : (uint64_t)util_get_monotonic_ms();
}

void rtsp_session_table_lock(void)
{
    pthread_mutex_lock(&g_table_lock);
}

void rtsp_session_table_unlock(void)
{
    pthread_mutex_unlock(&g_table_lock);
}

ZTRtspServer *rtsp_get_server(void)
{
    return g_server;
}

void rtsp_set_server(ZTRtspServer *server)
{
    g_server = server;
    g_all_idle = false;
    rtsp_serve_due(0);
}

// ------------------------------------------------------------ server

int ZTRtspInit(ZTRtspServer *server, uint16_t port, uint32_t nonblock)
{
    if (!server) {
        RTSP_LOG(3, "[RTSP]param error");
        return -1;
    }
    // The account and realm survive a restart; everything else starts over.
    RtspAuth keep = server->auth;
    memset(server, 0, sizeof *server);
    server->auth = keep;
    mbedtls_platform_zeroize(&keep, sizeof keep);
    server->listen_sock = -1;
    server->bind_addr.sin_family = AF_INET;
    server->bind_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    server->bind_addr.sin_port = htons(port);
    server->port = port;
    server->nonblock = nonblock;
    ZTRtspUpdateServerIP(server);
    server->auth_manager = (AuthManager *)calloc(1, sizeof(AuthManager));
    if (!server->auth_manager) {
        RTSP_LOG(3, "[RTSP]no memory!");
        return -1;
    }
    initAuthManager(server->auth_manager, RTSP_AUTH_MAX_FAILURES, RTSP_AUTH_LOCK_SECONDS);
    {
        // Every address starts with its whole share of connect records.
        std::lock_guard<std::mutex> l(g_connect_log_lock);
        memset(g_connect_log, 0, sizeof g_connect_log);
        g_connect_log_total = ConnectLogTotal{};
    }
    server->auth.count = 0;
    server->ready = 1;
    return 0;
}

int ZTRtspStart(ZTRtspServer *server)
{
    if (!server) {
        RTSP_LOG(3, "[RTSP]param error");
        return -1;
    }
    // Writes use MSG_NOSIGNAL: a client gone away is an error result, and
    // the process's own SIGPIPE handling stays as it is.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        RTSP_LOG(3, "[RTSP]socket create failed.");
        RTSP_LOG(3, "[RTSP]error : RTSP socket init fail");
        return -1;
    }
    set_sock_timeout_flags(s);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int nb = server->nonblock ? 1 : 0;
    ioctl(s, FIONBIO, &nb);
    if (bind(s, reinterpret_cast<struct sockaddr *>(&server->bind_addr), sizeof server->bind_addr) != 0) {
        RTSP_LOG(3, "[RTSP]socket bind failed.");
        close(s);
        RTSP_LOG(3, "[RTSP]error : RTSP socket init fail");
        return -1;
    }
    if (listen(s, RTSP_LISTEN_BACKLOG) != 0) {
        RTSP_LOG(3, "[RTSP]socket listen failed.");
        close(s);
        RTSP_LOG(3, "[RTSP]error : RTSP socket init fail");
        return -1;
    }
    // Port 0 asks for any free port (tests); the table shows the real one.
    struct sockaddr_in a;
    socklen_t alen = sizeof a;
    if (getsockname(s, reinterpret_cast<struct sockaddr *>(&a), &alen) == 0)
        server->port = ntohs(a.sin_port);
    server->listen_sock = s;
    server->started = 1;
    return 0;
}

int ZTRtspStop(ZTRtspServer *server)
{
    if (!server) {
        RTSP_LOG(3, "[RTSP]param error");
        return -1;
    }
    server->started = 0;
    ZTRtspDeInit(server);
    close_listen(server);
    return 0;
}

int ZTRtspDeInit(ZTRtspServer *server)
{
    if (!server) {
        RTSP_LOG(3, "[RTSP]param error");
        return -1;
    }
    // The sessions are closed here rather than waited for: with the layer
    // lock held no pass runs, so nothing else touches them meanwhile.
    ZTRtspCloseAllSessions(server);
    server->started = 0;
    if (server->auth_manager) {
        DeinitAuthManager(server->auth_manager);
        free(server->auth_manager);
        server->auth_manager = nullptr;
    }
    close_listen(server);
    server->ready = 0;
    return 0;
}

int ZTRtspCloseAllSessions(ZTRtspServer *server)
{
    if (!server)
        return -1;
    trans_lock();
    {
        TableLock l;
        for (int i = 0; i < ZTRTSPSERVER_MAX_SESSION; i++) {
            if (!server->sessions[i])
                continue;
            server->sessions[i]->status = RTSP_STATUS_CLOSE;
            if (server->sessions[i]->rtp)
                server->sessions[i]->rtp->playing = 0;
            ZTRtspCloseSession(server, i);
        }
    }
    trans_unlock();
    return 0;
}

int ZTRtspUpdateServerIP(ZTRtspServer *server)
{
    if (!server)
        return -1;
    char addrs[4][64];
    int n = net_get_local_ipv4(addrs, nullptr, 4);
    if (n <= 0) {
        RTSP_LOG(1, "[RTSP]Failed to get Server IP!");
        return -1;
    }
    snprintf(server->server_ip, sizeof server->server_ip, "%s", addrs[0]);
    return 0;
}

int ZTRtspAccept(ZTRtspServer *server)
{
    if (!server)
        return -1;
    struct sockaddr_in peer;
    socklen_t plen = sizeof peer;
    int s = accept(server->listen_sock, reinterpret_cast<struct sockaddr *>(&peer), &plen);
    if (s < 0)
        return -3;
    set_sock_timeout_flags(s);
    char ip[32];
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    {
        TableLock l;
        if (server->ready)
            make_room(server, ip, server->auth.auth_required == 1 && strcmp(ip, RTSP_LOOPBACK_IP) != 0);
    }
    if (ZTRtspOnAccept(server, s, ip, nullptr, 1) != 0)
        close(s);
    return 0;
}

int ZTRtspOnAccept(ZTRtspServer *server, int sock, const char *client_ip, void *tls, int need_auth)
{
    if (!server || sock < 0 || !client_ip)
        return -1;
    // Connections that must authenticate are recorded within their
    // address's share, so that a flood of them cannot rotate the log.
    const bool must_authenticate =
        server->auth.auth_required == 1 && need_auth && strcmp(client_ip, RTSP_LOOPBACK_IP) != 0;
    uint32_t left_out = 0, summary = 0;
    const bool quiet = must_authenticate && !connect_log_take(client_ip, rtsp_now_ms(), &left_out, &summary);
    if (summary > 0)
        msg_push_log(4, __func__, __LINE__,
                     "[RTSP]%u connects of clients yet to authenticate were left out of this log in the minute "
                     "before",
                     summary);
    if (left_out > 0)
        msg_push_log(4, __func__, __LINE__, "[RTSP]%u connects of %s were left out of this log", left_out,
                     client_ip);
    if (quiet)
        RTSP_LOG(1, "[RTSP]New client accessing: %s sock %d", client_ip, sock);
    else
        msg_push_log(4, __func__, __LINE__, "[RTSP]New client accessing: %s sock %d", client_ip, sock);
    if (!server->ready) {
        RTSP_LOG(2, "[RTSP]RTSP Server is restarting, reject");
        return -1;
    }
    if (!server->first_client_seen) {
        server->first_client_seen = 1;
        first_client();
    }
    // Descriptors beyond the select set cannot be served.
    if (sock >= FD_SETSIZE) {
        RTSP_LOG(2, "[RTSP]Too much clients, reject");
        return -1;
    }
    int slot = -1;
    for (int i = 0; i < ZTRTSPSERVER_MAX_SESSION && slot < 0; i++)
        if (!server->sessions[i])
            slot = i;
    if (server->count >= ZTRTSPSERVER_MAX_SESSION || slot < 0) {
        RTSP_LOG(2, "[RTSP]Too much clients, reject");
        return -1;
    }
    RTSPSession *s = (RTSPSession *)malloc(sizeof(RTSPSession));
    if (!s) {
        RTSP_LOG(3, "[RTSP]No sufficient memory");
        return -1;
    }
    {
        TableLock l;
        RTSPSessionInit(s);
        s->status = RTSP_STATUS_OPEN;
        s->sock = sock;
        s->iSessionID = slot;
        s->tls = tls;
        snprintf(s->client_ip, sizeof s->client_ip, "%s", client_ip);
        SDPInit(&s->sdp);
        s->server_port = server->port;
        RTSPSessionGenerateSessionID(s);
        ZTRtspUpdateServerIP(server);
        // Without an address of its own to name, the device names the one
        // the client reached it at.
        struct sockaddr_in me;
        socklen_t mlen = sizeof me;
        if (getsockname(sock, reinterpret_cast<struct sockaddr *>(&me), &mlen) == 0)
            inet_ntop(AF_INET, &me.sin_addr, s->own_ip, sizeof s->own_ip);
        s->server_ip = server->server_ip[0] ? server->server_ip : s->own_ip;
        SDPSetServerIP(&s->sdp, s->server_ip);
        s->auth_manager = server->auth_manager;
        RTSPSessionSetNonBlock(s, 1);
        RTSPSessionSetKeepalive(s, 20, 5, 3);
        RTSPSessionSetSendBuf(s, rtsp_get_main_send_buf_size());
        RTSPSessionSetRecvBuf(s, RTSP_RECV_BUF_BYTES);
        s->auth_needed = must_authenticate ? 1 : 0;
        s->log_quiet = quiet ? 1 : 0;
        s->last_activity = s->accept_ms = rtsp_now_ms();
        s->accept_seq = ++server->accepts;
        server->sessions[slot] = s;
        server->count++;
    }
    rtsp_serve_due(0);
    if (quiet)
        RTSP_LOG(1, "[RTSP]Accept client with iSessionID %d", slot);
    else
        msg_push_log(4, __func__, __LINE__, "[RTSP]Accept client with iSessionID %d", slot);
    return 0;
}

int ZTRtspCloseSession(ZTRtspServer *server, int index)
{
    if (!server || index < 0 || index >= ZTRTSPSERVER_MAX_SESSION)
        return -1;
    TableLock l;
    RTSPSession *s = server->sessions[index];
    if (s && s->log_quiet && s->auth_needed)
        RTSP_LOG(1, "[RTSP]CloseSession called, %dth in %d", index, server->count);
    else
        msg_push_log(4, __func__, __LINE__, "[RTSP]CloseSession called, %dth in %d", index, server->count);
    if (!s)
        return 0;
    s->active = 0;
    rtsp_web_session_closed(s);
    RTSPSessionDeinit(s);
    if (s->rtp) {
        s->rtp->playing = 0;
        // The slot's SRTP keys must not outlive the push.
        if (s->rtp->loopback)
            srtp_rtp_session_release(s->rtp);
        RTP4SDeInit(s->rtp);
        free(s->rtp);
        s->rtp = nullptr;
    }
    free(s);
    server->sessions[index] = nullptr;
    server->count--;
    RTSP_LOG(1, "[RTSP]rtsp session %d deleted.", index);
    RTSP_LOG(1, "[RTSP]Session %d closed, %d remaining", index, server->count);
    update_device_status();
    return 0;
}

int ZTRtspSetMediaInfo(ZTRtspServer *server, int index, const RtspMediaInfo *info)
{
    if (!server || !info || index < 0 || index >= ZTRTSPSERVER_MAX_SESSION || !server->sessions[index])
        return -1;
    server->sessions[index]->sdp.media = *info;
    rtsp_serve_due(0);
    return 0;
}

int rtsp_session_set_multicast(ZTRtspServer *server, int index, const char *addr, uint32_t video_port,
                               uint32_t audio_port)
{
    if (!server || index < 0 || index >= ZTRTSPSERVER_MAX_SESSION || !server->sessions[index])
        return -1;
    RTSPSessionSetMultiCastConfig(server->sessions[index], addr, video_port);
    SDPSetMultiCastConfig(&server->sessions[index]->sdp, addr, video_port, audio_port);
    rtsp_serve_due(0);
    return 0;
}

int rtsp_close_session(int index)
{
    ZTRtspServer *server = g_server;
    if (!server || index < 0 || index >= ZTRTSPSERVER_MAX_SESSION) {
        RTSP_LOG(3, "[RTSP]invalid session id %d.", index);
        return -1;
    }
    RTSPSession *s = server->sessions[index];
    if (!s) {
        RTSP_LOG(3, "[RTSP]session %d is null.", index);
        return -1;
    }
    if (s->rtp)
        s->rtp->playing = 0;
    TableLock l;
    return ZTRtspCloseSession(server, index);
}

int rtsp_fill_fdset(int max_fd, fd_set *read_set, fd_set *write_set)
{
    if (!read_set) {
        RTSP_LOG(2, "[warning] !rdset, return ERROR.");
        return -1;
    }
    ZTRtspServer *server = g_server;
    if (!server)
        return max_fd;
    if (server->listen_sock >= 0)
        max_fd = sock_fd_add(server->listen_sock, max_fd, read_set);
    const uint64_t now = rtsp_now_ms();
    if (!walk_due(now, g_filled_ms))
        return max_fd;   // every session idle and playing: their connections wait for the next poll
    g_filled_ms = now;
    for (RTSPSession *s : server->sessions) {
        if (!s || s->sock < 0)
            continue;
        // Output that the socket did not take wakes the thread when it can.
        if (write_set && s->tcp.count > 0 && s->tcp.stalled)
            max_fd = sock_fd_add(s->sock, max_fd, write_set);
        // The RTSP connection of a playing session only now and then; RTCP
        // over UDP (NACKs) always.
        const bool playing = s->state == RTSP_STATE_PLAYING && !s->tls && !(s->rtp && s->rtp->talk_mode);
        if (!playing || now - s->read_polled_ms >= RTSP_PLAYING_POLL_MS) {
            s->read_polled_ms = now;
            max_fd = sock_fd_add(s->sock, max_fd, read_set);
        }
        if (s->rtp && !s->rtp->rtp_over_tcp) {
            for (int k = 0; k < 2; k++) {
                RtpStream *st = s->rtp->streams[k];
                if (st && st->rtcp_peer && st->rtcp_peer->sock >= 0)
                    max_fd = sock_fd_add(st->rtcp_peer->sock, max_fd, read_set);
                if (st && s->rtp->talk_mode && st->rtp_peer && st->rtp_peer->sock >= 0)
                    max_fd = sock_fd_add(st->rtp_peer->sock, max_fd, read_set);
            }
        }
    }
    return max_fd;
}

int rtsp_poll_sessions(fd_set *read_set)
{
    ZTRtspServer *server = g_server;
    if (!server)
        return 0;
    const uint64_t now = rtsp_now_ms();
    // Nothing ready and nothing asked for since a walk that found every
    // session idle: the sessions are left alone on this pass.
    if (!any_fd_set(read_set) && !walk_due(now, g_walked_ms) && !rtsp_audio_ring_due(now))
        return 0;
    g_walked_ms = now;
    // What is asked for from here on is seen by the next pass.
    g_walk_due_ms.store(kNoWalkDue, std::memory_order_release);
    if (server->listen_sock >= 0 && read_set && FD_ISSET(server->listen_sock, read_set)) {
        // Take every connection waiting, not one per pass.
        for (int i = 0; i < ZTRTSPSERVER_MAX_SESSION + 1; i++)
            if (ZTRtspAccept(server) != 0)
                break;
    }
    // What every session must see live is read once for the whole pass:
    // the third account, and the status words, within one hold of the
    // session-table lock (so that close requests in progress finish first).
    bool any = false;
    {
        TableLock l;
        for (RTSPSession *s : server->sessions) {
            if (!s || !s->active)
                continue;
            any = true;
            s->close_seen = s->status == RTSP_STATUS_CLOSE ? 1 : 0;
        }
    }
    g_pass_account = any ? read_account_state() : -2;
    bool all_idle = true;
    for (int i = 0; i < ZTRTSPSERVER_MAX_SESSION; i++) {
        RTSPSession *s = server->sessions[i];
        if (!s || !s->active)
            continue;
        s->rx_ready = ready_sockets(s, read_set);
        const bool closing = s->close_seen != 0;
        // A playing session with nothing to read, write or handle has
        // nothing to do on this pass; ring audio that waits for its next
        // video write (and has not waited long enough to go alone) is not
        // yet to be written.
        const bool output_waits = s->tcp.count == 0 && !rtsp_ride_audio_overdue(s, now);
        if (!closing && s->rx_ready == 0 && output_waits && s->request.len == 0 &&
            s->state == RTSP_STATE_PLAYING && !s->auth_needed && !(s->rtp && s->rtp->loopback) &&
            g_pass_account == 1) {
            RTSPSessionReleaseReply(s);
            // Over UDP its reports and NACKs are waited for on every wait.
            if (!s->rtp || !s->rtp->rtp_over_tcp || s->tls || s->rtp->talk_mode)
                all_idle = false;
            continue;
        }
        all_idle = false;
        int r = closing ? RTSP_EXEC_FAILURE : RTSPSessionExecute(s);
        if (r < 0 || status_after_writers(s) == RTSP_STATUS_CLOSE) {
            {
                TableLock l;
                s->status = RTSP_STATUS_CLOSE;
            }
            rtsp_close_session(i);
        }
    }
    g_pass_account = -2;
    g_all_idle = all_idle;
    return 0;
}

void rtsp_request_close_all_sessions(void)
{
    ZTRtspServer *server = g_server;
    if (!server)
        return;
    for (int i = 0; i < ZTRTSPSERVER_MAX_SESSION; i++) {
        TableLock l;
        if (server->sessions[i])
            server->sessions[i]->status = RTSP_STATUS_CLOSE;
    }
    rtsp_serve_due(0);
}

void rtsp_request_close_all_sessions_locked(void)
{
    ZTRtspServer *server = g_server;
    if (!server)
        return;
    TableLock l;
    for (RTSPSession *s : server->sessions)
        if (s)
            s->status = RTSP_STATUS_CLOSE;
    rtsp_serve_due(0);
}

void rtsp_close_all_session_by_type(int type)
{
    ZTRtspServer *server = g_server;
    if (!server)
        return;
    msg_push_log(4, __func__, __LINE__, "[RTSP]Close All Sessions with StreamType %d", type);
    TableLock l;
    for (RTSPSession *s : server->sessions)
        if (s && s->stream_type == type)
            s->status = RTSP_STATUS_CLOSE;
    rtsp_serve_due(0);
}

int rtsp_count_sessions(uint32_t connect_mask, uint32_t kind_mask, int remote)
{
    ZTRtspServer *server = g_server;
    if (!server || remote == 1 || !(connect_mask & 1))
        return 0;
    TableLock l;
    int n = 0;
    for (RTSPSession *s : server->sessions) {
        if (!s || s->status == RTSP_STATUS_CLOSE || s->url_kind < 1 || s->url_kind > 32)
            continue;
        if (!(kind_mask & (1u << (s->url_kind - 1))) || s->timestamp != -1)
            continue;
        n++;
    }
    return n;
}

// ------------------------------------------------------------ session

int RTSPSessionInit(RTSPSession *s)
{
    if (!s)
        return -1;
    memset(s, 0, sizeof *s);
    s->sock = -1;
    s->idle_timeout = RTSP_IDLE_TIMEOUT_MS;
    s->auth_timeout = RTSP_AUTH_TIMEOUT_MS;
    s->send_timeout = RTSP_SEND_TIMEOUT_MS;
    s->active = 1;
    s->track = -1;
    s->url_kind = -1;
    s->stream_type = -1;
    s->timestamp = -1;
    s->client_id = -1;
    s->npt = -1;
    s->playback_stream_id = -1;
    for (int k = 0; k < 2; k++) {
        s->client_port_video[k] = s->client_port_audio[k] = -1;
        s->server_port_video[k] = s->server_port_audio[k] = -1;
        s->channel_video[k] = s->channel_audio[k] = -1;
    }
    s->scale = 1.0f;
    s->cseq[0] = '0';
    s->port_keyword = "client_port";
    // Both buffers come when first needed (memset left them empty).
    s->rx_ready = RTSP_RX_ALL;
    return 0;
}

int RTSPSessionDeinit(RTSPSession *s)
{
    if (!s)
        return -1;
    s->active = 0;
    RTSPSession_SetState(s, RTSP_STATE_IDLE);
    if (strcmp(s->client_ip, RTSP_LOOPBACK_IP) == 0 && s->rtp && (s->rtp->talk_mode == 1 || s->rtp->talk_mode == 2)) {
        uint8_t req[SPEAKER_PLAY_REQUEST_SIZE] = {};
        put_le32(req, SPEAKER_KIND_STOP_STREAM);
        msg_send(MSG_AUDIO_PLAY, req, sizeof req);
    }
    if (s->video_attached) {
        trans_deteach_from_stream(&s->video_ep);
        s->video_attached = 0;
    }
    if (s->audio_attached) {
        trans_deteach_from_stream(&s->audio_ep);
        s->audio_attached = 0;
    }
    rtsp_ride_audio_stop(s);
    s->audio_rides = 0;
    if (s->playback_stream_id >= 0) {
        trans_unregister_stream(s->playback_stream_id);
        s->playback_stream_id = -1;
    }
    // Queued packets point into units the endpoints no longer hold.
    rtsp_tcp_queue_clear(s);
    if (s->request.base != t_rx_area)
        free(s->request.base);
    memset(&s->request, 0, sizeof s->request);
    RTSPSessionReleaseReply(s);
    free(s->audio_hold);
    s->audio_hold = nullptr;
    s->audio_hold_cap = 0;
    if (s->sock >= 0) {
        close(s->sock);
        s->sock = -1;
    }
    return 0;
}

int RTSPSessionSetNonBlock(RTSPSession *s, int on)
{
    if (!s) {
        RTSP_LOG(3, "[RTSP]param error");
        return -1;
    }
    int v = on ? 1 : 0;
    return ioctl(s->sock, FIONBIO, &v) == 0 ? 0 : -1;
}

int RTSPSessionSetKeepalive(RTSPSession *s, int idle_s, int interval_s, int count)
{
    if (!s) {
        RTSP_LOG(3, "[RTSP]param error");
        return -1;
    }
    if (setsockopt(s->sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) != 0) {
        RTSP_LOG(3, "[RTSP]Failed to set TCP_KEEPIDLE");
        return -1;
    }
    if (setsockopt(s->sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s) != 0) {
        RTSP_LOG(3, "[RTSP]Failed to set TCP_KEEPINTVL");
        return -1;
    }
    if (setsockopt(s->sock, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0) {
        RTSP_LOG(3, "[RTSP]Failed to set TCP_KEEPCNT");
        return -1;
    }
    int one = 1;
    if (setsockopt(s->sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) {
        RTSP_LOG(3, "[RTSP]Failed to set SO_KEEPALIVE");
        return -1;
    }
    return 0;
}

int RTSPSessionSetSendBuf(RTSPSession *s, int bytes)
{
    if (!s) {
        RTSP_LOG(3, "[RTSP]param error");
        return -1;
    }
    if (bytes <= 0)
        return 0;
    if (setsockopt(s->sock, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
        RTSP_LOG(3, "[RTSP]Failed to set SO_SNDBUF");
        return -1;
    }
    return 0;
}

int RTSPSessionSetRecvBuf(RTSPSession *s, int bytes)
{
    if (!s) {
        RTSP_LOG(3, "[RTSP]param error");
        return -1;
    }
    if (setsockopt(s->sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
        RTSP_LOG(3, "[RTSP]Failed to set SO_RCVBUF");
        return -1;
    }
    return 0;
}

void RTSPSessionGenerateSessionID(RTSPSession *s)
{
    if (!s)
        return;
    // The id is what ties later requests to this session: it comes from the
    // generator, not from a clock-seeded rand().
    uint32_t v = 0;
    if (ztssl_random_u32(&v) != 0)
        v = (uint32_t)((uint64_t)util_get_monotonic_ms() * 2654435761u) ^ (uint32_t)s->iSessionID;
    snprintf(s->session_id, sizeof s->session_id, "%08X", v);
}

void RTSPSession_SetState(RTSPSession *s, uint32_t state)
{
    if (!s)
        return;
    if (state > RTSP_STATE_PAUSE) {
        RTSP_LOG(3, "[RTSP]invalid state!");
        return;
    }
    if (state == s->state)
        return;
    if (s->state == RTSP_STATE_PLAYING) {
        if (s->play_start_us) {
            telemetry_play_end(s->play_start_us);
            s->play_start_us = 0;
        }
        // Only what was counted is given back.
        if (s->limit_counted) {
            SessionDecreaseConnection(s->url_kind, 0);
            s->limit_counted = 0;
        }
    }
    if (state == RTSP_STATE_PLAYING) {
        s->play_start_us = orva_get_us();
        s->limit_counted = SessionAllowConnection(s->url_kind, 0) == 1 ? 1 : 0;
    }
    msg_push_log(4, __func__, __LINE__, "[RTSP][rtsp] session state: %s -> %s", kStateNames[s->state],
                 kStateNames[state]);
    s->state = state;
}

int RTSPSessionSetMultiCastConfig(RTSPSession *s, const char *addr, uint32_t port)
{
    if (!s)
        return -1;
    s->multicast_addr = addr;
    s->multicast_port = port;
    return 0;
}

int RTSPSessionSendV(RTSPSession *s, const struct iovec *iov, int count)
{
    if (!s || s->sock < 0 || !iov || count <= 0)
        return -1;
    ssize_t n;
    if (s->tls) {
        n = tls_sendv(s, iov, count);
    } else {
        struct msghdr mh;
        memset(&mh, 0, sizeof mh);
        mh.msg_iov = const_cast<struct iovec *>(iov);
        mh.msg_iovlen = (size_t)count;
        n = sendmsg(s->sock, &mh, MSG_NOSIGNAL);
    }
    if (n > 0) {
        s->send_wait_start_ms = 0;
        return (int)n;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        if (errno != EPIPE)
            RTSP_LOG(3, "[RTSP]Failed to send TCP data, ret %d, error = %d", (int)n, errno);
        TableLock l;
        s->status = RTSP_STATUS_CLOSE;
        s->close_seen = 1;
        rtsp_serve_due(0);
        return -1;
    }
    uint64_t now = rtsp_now_ms();
    if (s->send_wait_start_ms == 0)
        s->send_wait_start_ms = now;
    // Output left waiting: the next passes watch the socket for room.
    rtsp_serve_due(0);
    if (now - s->send_wait_start_ms < s->send_timeout)
        return -3;
    RTSP_LOG(3, "[RTSP]TCP socket send timeout");
    TableLock l;
    s->status = RTSP_STATUS_CLOSE;
    s->close_seen = 1;
    return -2;
}

int RTSPSessionSendBuffer(RTSPSession *s, ByteBuf *buf)
{
    if (!s || !buf)
        return -1;
    uint32_t n = bytebuf_remaining(buf);
    if (n == 0)
        return 0;
    // Replies join the session's ordered output, so they never land in the
    // middle of an interleaved packet.
    const bool is_reply = buf == &s->reply;
    if (rtsp_tcp_queue_bytes(s, buf->base + buf->pos, n, RTSP_TCP_CONTROL, is_reply ? 0 : 1) != 0) {
        RTSP_LOG(3, "[RTSP]Failed to send TCP data, ret %d, error = %d", -1, 0);
        return -1;
    }
    bytebuf_skip(n, buf);
    int r = rtsp_tcp_flush(s);
    if (r < 0)
        return -1;
    return r == 1 ? 0 : -3;
}

int RTSPSessionRecvByBuffer(RTSPSession *s)
{
    if (!s)
        return -1;
    ByteBuf *b = &s->request;
    if (!b->base) {
        uint8_t *area = rx_area();
        if (!area) {
            RTSP_LOG(3, "[RTSP]No sufficient memory");
            return -1;
        }
        bytebuf_init(area, 0, RTSP_BUF_USABLE, RTSP_BUF_USABLE, b);
        b->len = 0;
    }
    if (b->len >= b->cap) {
        RTSP_LOG(3, "[RTSP]TCPCLIENT Recv() buffer size is 0");
        return -5;
    }
    ssize_t n;
    if (s->tls) {
        // Over TLS: what the library still holds counts, not the socket.
        int r = ztssl_read((ztssl_client_ctx *)s->tls, b->base + b->len, b->cap - b->len);
        if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) {
            errno = EAGAIN;
            n = -1;
        } else if (r <= 0) {
            RTSP_LOG(1, "[RTSP]cloud session closed by the node (%d)", r);
            return -4;
        } else {
            n = r;
        }
    } else {
        n = recv(s->sock, b->base + b->len, b->cap - b->len, 0);
    }
    if (n > 0) {
        b->len += (uint32_t)n;
        s->recv_wait_start_ms = 0;
        return (int)n;
    }
    if (n == 0) {
        int err = sock_get_so_error(s->sock);
        if (err == 0) {
            RTSP_LOG(1, "[RTSP]TCP Recv() socket closed. pcBuffer=[0x%x], iSize=%d", 0u, (int)(b->cap - b->len));
            return -4;
        }
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        RTSP_LOG(3, "[RTSP]TCP OnRecv() failed with error (%d)", errno);
        return -4;
    }
    uint64_t now = rtsp_now_ms();
    if (s->recv_wait_start_ms == 0)
        s->recv_wait_start_ms = now;
    if (now - s->recv_wait_start_ms < s->idle_timeout)
        return -3;
    RTSP_LOG(1, "[RTSP]TCP socket recv timeout");
    s->recv_wait_start_ms = 0;
    return -2;
}

const char *RTSPSessionDate(RTSPSession *s)
{
    time_t now = orva_time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    if (strftime(s->date, sizeof s->date, "%a, %b %d %Y %X GMT", &tm) == 0)
        s->date[0] = '\0';
    return s->date;
}

int RTSPSessionReplyStart(RTSPSession *s, const char *status)
{
    if (!s || !status)
        return -1;
    if (!s->reply.base) {
        auto *mem = static_cast<uint8_t *>(malloc(RTSP_BUF_SIZE));
        if (!mem) {
            RTSP_LOG(3, "[RTSP]No sufficient memory");
            return -1;
        }
        bytebuf_init(mem, 0, RTSP_BUF_USABLE, RTSP_BUF_USABLE, &s->reply);
        s->reply.len = 0;
    }
    bytebuf_reset(&s->reply);
    if (bytebuf_printf(&s->reply, "RTSP/1.0 %s\r\n", status) != 0)
        return -1;
    if (s->cseq[0] && bytebuf_printf(&s->reply, "CSeq: %s\r\n", s->cseq) != 0)
        return -1;
    return bytebuf_printf(&s->reply, "Date: %s\r\n", RTSPSessionDate(s)) == 0 ? 0 : -1;
}

void RTSPSessionReplyBadRequest(RTSPSession *s)
{
    if (!s)
        return;
    RTSP_LOG(1, "[RTSP]Reply Bad Request");
    if (RTSPSessionReplyStart(s, "400 Bad Request") != 0 || bytebuf_printf(&s->reply, "\r\n") != 0)
        return;
    bytebuf_mark(&s->reply);
    RTSPSessionSendBuffer(s, &s->reply);
}

}  // extern "C"
