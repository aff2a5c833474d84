/*
 * Exchanges datagrams with one remote IPv4 address over a UDP socket, with the state of both ends
 * kept in a UdpPeer. udp_peer_init comes first, then the remote address and, if wanted, the
 * accepted source are set, and ZTUdpStart creates and binds the socket. Sends go to the remote
 * address; receives filter on the source, may replace the remote port with the one the client
 * really uses, and time how long the client has been silent. ZTUdpStop closes the socket and
 * leaves the addresses in place.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "streaming/rtp/rtp_session.h"
#include "streaming/rtsp/rtsp_common.h"

namespace {

// Foreign datagrams passed over in one receive call, so that a flood from
// elsewhere cannot hide the client's own.
constexpr int kMaxSkipped = 16;

}  // namespace

extern "C" {

// The peer must not hold an open socket: the memset overwrites the descriptor without closing it.
int udp_peer_init(UdpPeer *peer, uint16_t port)
{
    if (!peer)
        return -1;
    memset(peer, 0, sizeof *peer);
    // 0 is a valid descriptor, so -1 marks a peer without a socket; the receive, send and stop
    // calls test for it.
    peer->sock = -1;
    peer->local.sin_family = AF_INET;
    peer->local.sin_addr.s_addr = htonl(INADDR_ANY);
    peer->local.sin_port = htons(port);
    peer->remote.sin_family = AF_INET;
    peer->timeout_ms = 60000;
    return 0;
}

int udp_peer_set_addr(UdpPeer *peer, uint16_t port, const char *ip)
{
    if (!peer || !ip)
        return -1;
    struct in_addr a;
    // Parsed into a local first, so a bad address leaves the remote end as it was.
    if (inet_pton(AF_INET, ip, &a) != 1)
        return -1;
    peer->remote.sin_family = AF_INET;
    peer->remote.sin_addr = a;
    peer->remote.sin_port = htons(port);
    return 0;
}

int udp_peer_set_source(UdpPeer *peer, const char *ip, int follow)
{
    if (!peer)
        return -1;
    // Zero means no source filter, which is what a null or empty ip asks for. Clearing
    // port_learned lets the next accepted datagram teach the port again.
    peer->allowed_addr = 0;
    peer->follow_sender = 0;
    peer->port_learned = 0;
    if (!ip || !ip[0])
        return 0;
    struct in_addr a;
    if (inet_pton(AF_INET, ip, &a) != 1)
        return -1;
    peer->allowed_addr = a.s_addr;
    peer->follow_sender = follow ? 1 : 0;
    return 0;
}

// The descriptor reaches the peer once every step has succeeded; a failing step closes it and
// leaves peer->sock alone.
int ZTUdpStart(UdpPeer *peer, int blocking)
{
    if (!peer)
        return -1;
    // Datagram sends never raise SIGPIPE; the process's handling of it is
    // left alone.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        RTSP_LOG(3, "[RTSP]udp set dgram socket failed!\n");
        return -1;
    }
    if (blocking) {
        // 100000 microseconds bound a blocking send to 100 ms. Receives do not wait in either
        // mode, because ZTUdpRecv passes MSG_DONTWAIT.
        struct timeval tv = {0, 100000};
        if (setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
            RTSP_LOG(3, "[RTSP]udp set block socket failed!");
            close(s);
            return -1;
        }
    } else {
        int fl = fcntl(s, F_GETFL, 0);
        if (fl < 0 || fcntl(s, F_SETFL, fl | O_NONBLOCK) != 0) {
            RTSP_LOG(3, "[RTSP]udp set nonblock socket failed!\n");
            close(s);
            return -1;
        }
    }
    if (bind(s, reinterpret_cast<struct sockaddr *>(&peer->local), sizeof peer->local) != 0) {
        RTSP_LOG(3, "[RTSP]udp set bind socket failed!\n");
        close(s);
        return -1;
    }
    // With local port 0 the kernel picks the port at bind; reading it back puts the real number in
    // peer->local. A later restart then binds that same port.
    socklen_t len = sizeof peer->local;
    if (getsockname(s, reinterpret_cast<struct sockaddr *>(&peer->local), &len) != 0) {
        close(s);
        return -1;
    }
    peer->sock = s;
    return 0;
}

// Returns the datagram's length, -1 on error, -3 when nothing acceptable is waiting, and -2 when
// the silence has outlasted timeout_ms.
int ZTUdpRecv(UdpPeer *peer, uint8_t *buf, uint32_t size)
{
    if (!peer || peer->sock < 0 || !buf || size == 0)
        return -1;
    for (int i = 0; i < kMaxSkipped; i++) {
        struct sockaddr_in from;
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(peer->sock, buf, size, MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&from), &flen);
        if (n >= 0) {
            if (peer->allowed_addr) {
                if (from.sin_addr.s_addr != peer->allowed_addr) {
                    peer->foreign_dropped++;
                    char text[INET_ADDRSTRLEN];
                    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
                    RTSP_LOG(1, "[RTSP]udp datagram from %s ignored", text);
                    continue;
                }
                if (peer->follow_sender) {
                    // The first datagram from the allowed address fixes the port. If remote was
                    // set to port 5000 and that datagram comes from 40312, sends go to 40312 from
                    // then on and a later one from 5000 is dropped and counted.
                    if (!peer->port_learned) {
                        peer->port_learned = 1;
                        peer->remote.sin_port = from.sin_port;
                    } else if (from.sin_port != peer->remote.sin_port) {
                        peer->foreign_dropped++;
                        continue;
                    }
                }
            }
            // Reached by accepted datagrams alone, so foreign traffic cannot keep a silent client
            // alive.
            peer->last_rx_ms = rtp_now_ms();
            peer->rx_packets++;
            return (int)n;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            break;
        RTSP_LOG(3, "[RTSP]UDP Recv() failed with error (%d)", errno);
        return -1;
    }
    uint64_t now = rtp_now_ms();
    // Zero means nothing has been timed yet, so the first empty call starts the period.
    if (peer->last_rx_ms == 0)
        peer->last_rx_ms = now;
    if (now - peer->last_rx_ms <= peer->timeout_ms)
        return -3;
    // Restarting the period makes -2 come once per timeout instead of on each further call.
    peer->last_rx_ms = now;
    return -2;
}

int ZTUdpRecvBuffer(UdpPeer *peer, ByteBuf *b)
{
    if (!b || !b->base)
        return -1;
    bytebuf_reset(b);
    int n = ZTUdpRecv(peer, b->base, b->cap);
    // Error codes and empty datagrams leave the buffer in its reset state.
    if (n > 0)
        bytebuf_advance((uint32_t)n, b);
    return n;
}

int ZTUdpSend(UdpPeer *peer, const uint8_t *buf, uint32_t len)
{
    if (!peer || peer->sock < 0 || !buf)
        return -1;
    ssize_t n = sendto(peer->sock, buf, len, 0, reinterpret_cast<const struct sockaddr *>(&peer->remote),
                       sizeof peer->remote);
    if (n < 0)
        RTSP_LOG(3, "[RTSP]udp send error[%d]", errno);
    else
        peer->tx_packets++;
    return (int)n;
}

int ZTUdpSendBuffer(UdpPeer *peer, ByteBuf *b)
{
    if (!peer || peer->sock < 0 || !b || !b->base)
        return -1;
    uint32_t n = bytebuf_remaining(b);
    // The position is not moved here, so a second call sends the same bytes again.
    ssize_t r = sendto(peer->sock, b->base + b->pos, n, 0, reinterpret_cast<const struct sockaddr *>(&peer->remote),
                       sizeof peer->remote);
    if (r >= 0)
        peer->tx_packets++;
    return (int)r;
}

int ZTUdpStop(UdpPeer *peer)
{
    if (!peer)
        return -1;
    if (peer->sock >= 0)
        close(peer->sock);
    peer->sock = -1;
    return 0;
}

}  // extern "C"
