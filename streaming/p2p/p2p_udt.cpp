// UDT clients over punched UDP sockets (see p2p_udt.h).
#include "streaming/p2p/p2p_udt.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "platform/orva_time.h"
#include "streaming/p2p/p2p_log.h"
#include "streaming/p2p/udt_api.h"

namespace {

// Turns a punched UDP socket into a non-blocking UDT connection and carries the stream's bytes
// over it. P2PStart builds the client, begins the connect and offers the client to the accept
// hook. After that its owner polls p2p_udt_state, moves data with P2PUdtGetBuffer and p2p_send,
// and ends with P2PFree. The hooks must be installed through p2p_udt_set_http_ops before P2PStart
// runs, otherwise the new client is freed at once.
constexpr int k_udt_mss = 1420;
constexpr int k_udt_sndbuf = 524288;
constexpr int k_udp_sndbuf = 262144;
constexpr int k_udt_rcvbuf = 16384;
constexpr int k_udp_rcvbuf = 8192;

// Guards the id counter, the set-up flag and the hooks. The clients
// themselves belong to their HTTP sessions and are not under it.
std::recursive_mutex g_lock;
bool g_setup = false;
uint32_t g_next_id = 1;
p2p_http_ops g_ops{};

uint64_t now_ms() { return orva_get_us() / 1000; }

// Numbers travel in host byte order, so writer and reader must share it. memcpy keeps the access
// valid at any alignment.
void put_host32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
uint32_t get_host32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Copies at most `n - 1` bytes of a fixed field and terminates.
void copy_field(char *dst, size_t n, const uint8_t *src)
{
    // Reads no more than n - 1 source bytes, so a field that arrives without a terminator is cut:
    // a full 16-byte address field yields 15 characters.
    size_t i = 0;
    for (; i + 1 < n && src[i]; i++)
        dst[i] = static_cast<char>(src[i]);
    dst[i] = '\0';
}

void put_field(uint8_t *dst, size_t n, const char *src)
{
    // Clearing first supplies the terminator and the padding; a null src leaves the whole field
    // zero.
    memset(dst, 0, n);
    for (size_t i = 0; src && src[i] && i + 1 < n; i++)
        dst[i] = static_cast<uint8_t>(src[i]);
}

int set_opt(int u, int opt, const void *val, int len)
{
    if (udt_setsockopt(u, 0, opt, val, len) != 0) {
        P2P_LOG(3, "[HTTP]udt_setsockopt failed, errcode %d\n", udt_getlasterror_code());
        return -1;
    }
    return 0;
}

int get_int_opt(int u, int opt, int *out)
{
    int len = sizeof *out;
    return udt_getsockopt(u, 0, opt, out, &len);
}

// The check before a send or a receive: 1 when the connection carries data,
// 0 while it is still connecting, -1 without a client or once it is broken.
int carries_data(const P2pUdtClient *client)
{
    if (!client) {
        P2P_LOG(3, "[HTTP]invalid connection or stream.");
        return -1;
    }
    int st = p2p_udt_state(client);
    if (st == UDT_ST_CONNECTING)
        return 0;
    if (st != UDT_ST_CONNECTED) {
        P2P_LOG(2, "[HTTP]UDT broken. code=%d\n", st);
        return -1;
    }
    return 1;
}

} // namespace

// Counts each queued packet as a full k_udt_mss, even if it is shorter. With 369 packets queued
// 308 bytes are left; with 370 the result is -1112, so callers must test for less than one rather
// than for zero.
extern "C" int p2p_udt_send_room(int queued_packets) { return k_udt_sndbuf - k_udt_mss * queued_packets; }

extern "C" int p2p_http_msg_encode(const P2P_HTTP_MSG *msg, uint8_t out[P2P_HTTP_MSG_LEN])
{
    // Bytes between the fields go out as zero instead of stack contents.
    memset(out, 0, P2P_HTTP_MSG_LEN);
    put_host32(out + 0, static_cast<uint32_t>(msg->udp_sock));
    put_host32(out + 4, msg->peer_port);
    put_field(out + 8, 16, msg->peer_ip);
    put_host32(out + 24, msg->ignore);
    put_field(out + 28, P2P_SID_LEN + 1, msg->sid);
    put_host32(out + 96, msg->is_video_share);
    put_field(out + 100, P2P_SHARE_ID_LEN + 1, msg->share_id);
    put_host32(out + 144, static_cast<uint32_t>(msg->seq_num));
    return P2P_HTTP_MSG_LEN;
}

extern "C" int p2p_http_msg_decode(const void *data, uint32_t len, P2P_HTTP_MSG *msg)
{
    // The length must match exactly, longer messages included; on a refusal *msg is left
    // untouched.
    if (!data || !msg || len != P2P_HTTP_MSG_LEN)
        return -1;
    const auto *p = static_cast<const uint8_t *>(data);
    memset(msg, 0, sizeof *msg);
    msg->udp_sock = static_cast<int32_t>(get_host32(p + 0));
    msg->peer_port = get_host32(p + 4);
    copy_field(msg->peer_ip, sizeof msg->peer_ip, p + 8);
    msg->ignore = get_host32(p + 24);
    copy_field(msg->sid, sizeof msg->sid, p + 28);
    msg->is_video_share = get_host32(p + 96);
    copy_field(msg->share_id, sizeof msg->share_id, p + 100);
    msg->seq_num = static_cast<int32_t>(get_host32(p + 144));
    return 0;
}

extern "C" void p2p_udt_set_http_ops(const p2p_http_ops *ops)
{
    std::lock_guard<std::recursive_mutex> lk(g_lock);
    // The table is stored by value, so the caller may pass a local one, as p2p_http_attach does.
    // Null removes both hooks.
    if (ops)
        g_ops = *ops;
    else
        g_ops = p2p_http_ops{};
}

// On failure the UDT socket is closed here but udp_sock is not closed directly; it stays with the
// caller.
extern "C" int build_udt_socket(int udp_sock, int rendezvous, int no_linger)
{
    int u = udt_socket(AF_INET, SOCK_STREAM, 0);
    if (u < 0) {
        P2P_LOG(3, "[HTTP]udt_socket failed, errcode %d\n", udt_getlasterror_code());
        return -1;
    }
    int yes = 1, no = 0;
    int mss = k_udt_mss, sndbuf = k_udt_sndbuf, udp_sndbuf = k_udp_sndbuf, rcvbuf = k_udt_rcvbuf,
        udp_rcvbuf = k_udp_rcvbuf;
    // With l_onoff at 0, udt_close does not wait for unsent data to drain.
    struct linger lg{0, 0};
    bool ok = true;
    // In rendezvous mode both peers connect to each other and neither listens, which suits two
    // hosts that have each opened their own NAT.
    if (rendezvous)
        ok = set_opt(u, UDT_OPT_RENDEZVOUS, &yes, sizeof yes) == 0;
    if (ok && no_linger) {
        P2P_LOG(1, "[HTTP]udt socket without linger\n");
        ok = set_opt(u, UDT_OPT_LINGER, &lg, sizeof lg) == 0;
    }
    // The options come before the bind because UDT fixes its packet size and UDP buffer sizes once
    // the socket is bound. The first failure skips the rest of the chain.
    ok = ok && set_opt(u, UDT_OPT_MSS, &mss, sizeof mss) == 0;
    // With both directions non-blocking, a call that cannot proceed fails with UDT_ERR_ASYNCRCV or
    // UDT_ERR_ASYNCSND, which the send and receive functions translate into "try again".
    ok = ok && set_opt(u, UDT_OPT_RCVSYN, &no, sizeof no) == 0;
    ok = ok && set_opt(u, UDT_OPT_SNDSYN, &no, sizeof no) == 0;
    ok = ok && set_opt(u, UDT_OPT_SNDBUF, &sndbuf, sizeof sndbuf) == 0;
    ok = ok && set_opt(u, UDT_OPT_UDP_SNDBUF, &udp_sndbuf, sizeof udp_sndbuf) == 0;
    ok = ok && set_opt(u, UDT_OPT_RCVBUF, &rcvbuf, sizeof rcvbuf) == 0;
    ok = ok && set_opt(u, UDT_OPT_UDP_RCVBUF, &udp_rcvbuf, sizeof udp_rcvbuf) == 0;
    if (!ok) {
        udt_close(u);
        return -1;
    }
    if (udp_sock >= 0) {
        // UDT's channel waits on the socket itself, with its own time-out.
        int fl = fcntl(udp_sock, F_GETFL, 0);
        if (fl >= 0)
            fcntl(udp_sock, F_SETFL, fl & ~O_NONBLOCK);
        // UDT has to run over this very socket: the NAT mapping opened by the punching belongs to
        // its local port, and a new socket would get another one.
        if (udt_bind2(u, udp_sock) != 0) {
            P2P_LOG(3, "[HTTP]udt_bind2 failed, errcode %d\n", udt_getlasterror_code());
            udt_close(u);
            return -1;
        }
    }
    return u;
}

extern "C" int p2p_udt_connect(P2pUdtClient *client)
{
    if (!client)
        return -1;
    int u = build_udt_socket(client->udp_sock, 1, 0);
    if (u < 0)
        return -1;
    // Stored before the connect so that P2PFree can clean up after either failure: if the build
    // failed the field is still -1 and P2PFree closes the UDP socket, if the connect failed it
    // closes the UDT socket.
    client->udt_sock = u;
    if (udt_connect(u, reinterpret_cast<const struct sockaddr *>(&client->peer), sizeof client->peer) != 0) {
        P2P_LOG(3, "[HTTP]udt_connect failed, errcode %d\n", udt_getlasterror_code());
        return -1;
    }
    // Success means the connect has begun; the state may still be UDT_ST_CONNECTING.
    return 0;
}

extern "C" int p2p_udt_state(const P2pUdtClient *client)
{
    if (!client || client->udt_sock < 0)
        return UDT_ST_NONEXIST;
    int st = 0;
    if (get_int_opt(client->udt_sock, UDT_OPT_STATE, &st) == 0)
        return st;
    // One failed query is repeated before the socket counts as gone, because carries_data treats
    // UDT_ST_NONEXIST as a broken connection.
    if (get_int_opt(client->udt_sock, UDT_OPT_STATE, &st) == 0)
        return st;
    return UDT_ST_NONEXIST;
}

// Takes over msg->udp_sock: every failure after the null check closes it, so the caller must not
// close it again.
extern "C" int P2PStart(const P2P_HTTP_MSG *msg)
{
    if (!msg)
        return -1;
    P2P_LOG(1, "[HTTP]port:%d,fd:%d", static_cast<int>(msg->peer_port), msg->udp_sock);
    uint32_t id;
    {
        std::lock_guard<std::recursive_mutex> lk(g_lock);
        g_setup = true;
        id = g_next_id++;
    }
    auto *c = static_cast<P2pUdtClient *>(calloc(1, sizeof(P2pUdtClient)));
    if (!c) {
        P2P_LOG(3, "[HTTP]no memory");
        close(msg->udp_sock);
        return -1;
    }
    c->id = id;
    c->reserved = -1;
    memcpy(c->sid, msg->sid, sizeof c->sid);
    c->sid[P2P_SID_LEN] = '\0';
    c->is_video_share = msg->is_video_share;
    memcpy(c->share_id, msg->share_id, sizeof c->share_id);
    c->share_id[P2P_SHARE_ID_LEN] = '\0';
    c->seq_num = msg->seq_num;
    c->udp_sock = msg->udp_sock;
    c->peer_port = static_cast<uint16_t>(msg->peer_port);
    c->peer.sin_family = AF_INET;
    c->peer.sin_port = htons(c->peer_port);
    if (inet_pton(AF_INET, msg->peer_ip, &c->peer.sin_addr) != 1)
        c->peer.sin_addr.s_addr = 0;
    // calloc left 0 here, which would pass for a real handle in the >= 0 tests; -1 must be in
    // place before the connect can fail.
    c->udt_sock = -1;

    if (p2p_udt_connect(c) != 0) {
        P2P_LOG(3, "[HTTP]udt_async_connect failed!");
        P2PFree(c);
        return -1;
    }
    // The hooks are copied under the lock and called after its release, so the server can take its
    // own locks without nesting them inside this one.
    p2p_http_ops ops;
    {
        std::lock_guard<std::recursive_mutex> lk(g_lock);
        ops = g_ops;
    }
    int r = ops.on_accept ? ops.on_accept(ops.server, c->udp_sock, msg->peer_ip, c) : -1;
    // A refused client is freed here, so an accept hook that returns non-zero must not keep the
    // pointer.
    if (r != 0) {
        P2P_PLOG(2, "[HTTP]OnAccept erro: %d", r);
        P2PFree(c);
        return -1;
    }
    // The sid is the peer's capability: logged by length only.
    P2P_PLOG(4, "[HTTP][p2p dbg] p2p add client : sock(%d) sid(%zu chars) id(%u) udt_fd(%d)\n", c->udp_sock,
             strlen(c->sid), c->id, c->udt_sock);
    return 0;
}

// Returns the bytes taken, which can be fewer than len, so the caller resends the remainder. 0
// means nothing was asked for, -1 a UDT error, -4 any state but connected (still connecting
// included), and -5 a full buffer to retry later.
extern "C" int p2p_send(P2pUdtClient *client, const void *data, int len)
{
    if (!client || !data || len < 1)
        return 0;
    int st = 0;
    if (get_int_opt(client->udt_sock, UDT_OPT_STATE, &st) != 0) {
        P2P_LOG(3, "[HTTP]udt_getsockopt() fail！reason:%s", udt_getlasterror_desc());
        return -1;
    }
    if (st != UDT_ST_CONNECTED) {
        P2P_LOG(2, "[HTTP]p2p udt connection is broken！code(%d)", st);
        return -4;
    }
    int queued = 0;
    if (get_int_opt(client->udt_sock, UDT_OPT_SNDDATA, &queued) != 0) {
        P2P_LOG(3, "[HTTP]udt_getsockopt() fail！reason:%s", udt_getlasterror_desc());
        return -1;
    }
    if (p2p_udt_send_room(queued) <= 0)
        return -5;
    int n = udt_send(client->udt_sock, static_cast<const char *>(data), len, 0);
    if (n == 0)
        return -5;
    if (n < 0) {
        int code = udt_getlasterror_code();
        if (code == UDT_ERR_ASYNCSND)
            return -5;
        P2P_LOG(3, "[HTTP]udt_send() fail! err_code=%d reason:%s", code, udt_getlasterror_desc());
        return -1;
    }
    client->last_send_ms = now_ms();
    return n;
}

// Unlike p2p_send, this reports both a full buffer and a connection still being set up as 0,
// leaving -1 for real failures.
extern "C" int P2PUdtSendBuffer(P2pUdtClient *client, const void *data, int len)
{
    if (int ready = carries_data(client); ready < 1)
        return ready;
    if (!data || len < 1)
        return 0;
    int queued = 0;
    if (get_int_opt(client->udt_sock, UDT_OPT_SNDDATA, &queued) != 0)
        return -1;
    if (p2p_udt_send_room(queued) < 1)
        return 0;
    int n = udt_send(client->udt_sock, static_cast<const char *>(data), len, 0);
    if (n >= 0) {
        client->last_send_ms = now_ms();
        return n;
    }
    return udt_getlasterror_code() == UDT_ERR_ASYNCSND ? 0 : -1;
}

extern "C" int P2PUdtGetBuffer(P2pUdtClient *client, void *buf, int size)
{
    if (int ready = carries_data(client); ready < 1)
        return ready;
    if (!buf || size < 1)
        return 0;
    int waiting = 0;
    if (get_int_opt(client->udt_sock, UDT_OPT_RCVDATA, &waiting) != 0)
        return -1;
    // An idle connection is answered here without calling udt_recv.
    if (waiting < 1)
        return 0;
    int n = udt_recv(client->udt_sock, static_cast<char *>(buf), size, 0);
    if (n > 0)
        return n;
    if (n < 0 && udt_getlasterror_code() == UDT_ERR_ASYNCRCV)
        return 0;
    // A udt_recv result of 0 also ends up here, so the caller sees it as a failure and not as "no
    // data yet".
    return -1;
}

extern "C" void p2p_udt_mark_closed(P2pUdtClient *client)
{
    // Sets a flag only; the sockets and the memory stay until P2PFree.
    if (client)
        client->closed = 1;
}

extern "C" int P2PStop(P2pUdtClient *client)
{
    if (!client) {
        P2P_LOG(3, "[RTSP]param error");
        return -1;
    }
    P2P_LOG(1, "[HTTP]http stop p2p [client %u]", client->id);
    p2p_http_ops ops;
    {
        std::lock_guard<std::recursive_mutex> lk(g_lock);
        ops = g_ops;
    }
    // A non-zero answer means the server found the owning session and marked it for closing.
    // Without a hook or an owner the request is left on the client itself. Neither way frees the
    // client.
    if (!ops.stop_owner || ops.stop_owner(ops.server, client) == 0)
        client->stop = 1;
    return 0;
}

extern "C" int P2PFree(P2pUdtClient *client)
{
    if (!client)
        return -1;
    P2P_PLOG(4, "[HTTP][p2p dbg] p2p del client : sock(%d) sid(%zu chars) id(%u) udt_fd(%d)\n", client->udp_sock,
             strnlen(client->sid, sizeof client->sid), client->id, client->udt_sock);
    // Exactly one of the two closes runs. Closing the UDP descriptor a second time could hit an
    // unrelated file that has since received the same number.
    if (client->udt_sock >= 0)
        udt_close(client->udt_sock);   // ends the UDP socket with it
    else if (client->udp_sock >= 0)
        close(client->udp_sock);
    free(client);
    return 0;
}

extern "C" void p2p_clients_cleanup(void)
{
    // Existing clients are not touched, but a later P2PStart finds no accept hook and frees its
    // client until hooks are set again.
    std::lock_guard<std::recursive_mutex> lk(g_lock);
    g_setup = false;
    g_ops = p2p_http_ops{};
}
