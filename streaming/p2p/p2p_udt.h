// UDT clients over punched UDP sockets: the transport of HTTP streaming
// sessions of connection type "p2p".
//
// Road of a client: the P2P module punches a UDP path and broadcasts
// P2P_HTTP_MSG (message 0x98) with the socket; the HTTP streaming server's
// handler decodes it (p2p_http_msg_decode) and, unless its ignore flag is
// set, calls P2PStart. P2PStart makes a UDT socket over the UDP socket,
// starts a rendezvous connect to the peer and hands the client to the HTTP
// server through the accept hook the server installed
// (p2p_udt_set_http_ops). From then on the HTTP session owns the client:
// it sends with p2p_send / P2PUdtSendBuffer, receives with
// P2PUdtGetBuffer, watches p2p_udt_state and ends it with P2PFree.
//
// Threads: P2PStart, P2PStop and P2PFree run on the event loop; p2p_send,
// P2PUdtSendBuffer, P2PUdtGetBuffer and p2p_udt_state run on the transmit
// thread or the event loop, always for a client its HTTP session owns. UDT
// is non-blocking throughout, so none of them waits. The only shared state,
// the client id counter and the hook table, is under one recursive mutex.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include "platform/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define P2P_HTTP_MSG_LEN 148
#define P2P_SID_LEN 64          // characters of a sid (stored in 65 bytes)
#define P2P_SHARE_ID_LEN 40     // characters of a share id (stored in 41)

// Message 0x98 (148 bytes, integers in host byte order):
//   0 u32 UDP socket (owned by the receiver once sent)
//   4 u32 peer port
//   8 char[16] peer IPv4 address text
//  24 u32 ignore flag (the receiver does nothing when it is not 0)
//  28 char[65] sid
//  96 u32 is-video-share
// 100 char[41] share id
// 144 i32 sequence number
typedef struct P2P_HTTP_MSG {
    int32_t udp_sock;
    uint32_t peer_port;
    char peer_ip[16];
    uint32_t ignore;
    char sid[P2P_SID_LEN + 1];
    uint32_t is_video_share;
    char share_id[P2P_SHARE_ID_LEN + 1];
    int32_t seq_num;
} P2P_HTTP_MSG;

// Writes the 148-byte form. Returns P2P_HTTP_MSG_LEN.
int p2p_http_msg_encode(const P2P_HTTP_MSG *msg, uint8_t out[P2P_HTTP_MSG_LEN]);
// Reads it: 0, or -1 when `len` is not 148 (texts are terminated in `msg`
// whatever the payload holds).
int p2p_http_msg_decode(const void *data, uint32_t len, P2P_HTTP_MSG *msg);

typedef struct P2pUdtClient {
    uint32_t id;              // from 1, one more per client of the process
    int32_t reserved;         // -1
    uint32_t stop;            // 1 when a stop came before an HTTP session took the client
    char sid[P2P_SID_LEN + 1];
    uint32_t is_video_share;
    char share_id[P2P_SHARE_ID_LEN + 1];
    int32_t seq_num;
    int udp_sock;             // the punched socket (UDT owns it once bound)
    struct sockaddr_in peer;  // AF_INET, port in network order
    uint16_t peer_port;       // host order
    uint64_t last_send_ms;    // monotonic, last successful send
    int udt_sock;             // -1 none
    uint32_t closed;          // 1 once its HTTP session gave the connection up
} P2pUdtClient;

// What the HTTP streaming server lends this layer. Installed by the server
// when it starts, removed (NULL) when it stops.
typedef struct p2p_http_ops {
    // Takes the client as a new session of connection type "p2p" (the
    // server's accept with the UDP socket, the peer's IP text, no TLS
    // connection, the client, local 1). 0, or negative when refused (the
    // caller then frees the client).
    int (*on_accept)(void *server, int udp_sock, const char *peer_ip, P2pUdtClient *client);
    // Under the server's session-table lock: when a session owns `client`,
    // asks it to close (state word 2) and returns 1; 0 when none does.
    int (*stop_owner)(void *server, P2pUdtClient *client);
    void *server;
} p2p_http_ops;

// Installs the server's operations (copied); NULL removes them.
void p2p_udt_set_http_ops(const p2p_http_ops *ops);

// Opens the UDT connection for a punched socket and hands it to the HTTP
// server. 0, or -1 (the socket is then closed).
int P2PStart(const P2P_HTTP_MSG *msg);
// A UDT socket with the P2P options, bound over `udp_sock` when it is not
// -1 (its O_NONBLOCK is cleared first). The socket, or -1.
int build_udt_socket(int udp_sock, int rendezvous, int no_linger);
// Builds the client's UDT socket over its UDP socket and starts the
// non-blocking rendezvous connect. 0 or -1.
int p2p_udt_connect(P2pUdtClient *client);
// UDT state of the client's socket (4 connecting, 5 connected, others
// broken); 9 for a null client or when the state cannot be read.
int p2p_udt_state(const P2pUdtClient *client);
// The HTTP session's send: bytes sent; 0 (nothing to send); -5 (buffer
// full, try later); -4 (connection broken); -1 (failure).
int p2p_send(P2pUdtClient *client, const void *data, int len);
// Sends what fits: bytes sent (stamps the last-send time), 0 while
// connecting or when the buffer is full, -1 when broken or failed.
int P2PUdtSendBuffer(P2pUdtClient *client, const void *data, int len);
// Receives what is there: bytes read, 0 while connecting or when nothing
// is waiting, -1 when broken or failed.
int P2PUdtGetBuffer(P2pUdtClient *client, void *buf, int size);
// The HTTP session saw the connection end (a talk session whose UDT state
// is neither connecting nor connected); the client is only marked.
void p2p_udt_mark_closed(P2pUdtClient *client);
// Asks the owning HTTP session to close, or marks the client stopped. 0 or -1.
int P2PStop(P2pUdtClient *client);
// Closes the UDT socket (which ends the UDP socket too, or closes that
// alone) and frees the client. 0 or -1.
int P2PFree(P2pUdtClient *client);
// At HTTP server stop: the layer forgets its set-up (and the hooks).
void p2p_clients_cleanup(void);

// Room left in the UDT send buffer with `queued_packets` packets waiting:
// 524288 - 1420 x packets (negative when over-full).
int p2p_udt_send_room(int queued_packets);

#ifdef __cplusplus
}
#endif
