// Managed outgoing connections: a TCP connection to a named server, with an
// optional TLS session over it, opened without ever blocking the event loop.
//
// The name is resolved asynchronously, the socket connects in non-blocking
// mode, a periodic check timer (100 ms until the connection is usable, then
// 1000 ms) watches the kernel's TCP state and the time-outs, and the TLS
// handshake advances one library call per tick or socket event. The owner
// learns the outcome through on_connected and on_failed, and is told of
// incoming data through on_readable.
//
// Threads: all event work (name answers, ticks, socket events) runs on the
// event loop. Owners may send and receive from their own threads. One
// process-wide recursive mutex guards the list and every record; callbacks
// run with it held, so a callback may call any operation here. on_failed,
// on_readable and the on_connected of a TLS connection may free the
// connection; the on_connected of a plain connection must not (the same tick
// goes on to look at the socket).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/sslapi/sslapi.h"
#include "platform/list.h"

enum {
    TCP_CONN_HOST_MAX = 127,        // characters of the host name
    TCP_CONN_CA_MAX = 127,          // characters of the CA path
    TCP_CONN_TIMEOUT_MS = 15000,    // TCP connect and TLS handshake, each
    TCP_CONN_TICK_CONNECTING_MS = 100,
    TCP_CONN_TICK_CONNECTED_MS = 1000,
};

// CA path of a TLS connection that accepts any server certificate.
#define SSL_CERT_NO_CHECK_SERVER "SSL_CERT_NO_CHECK_SERVER"

// Connection states.
enum {
    TCP_CONN_FAILED = -1,
    TCP_CONN_IDLE = 0,
    TCP_CONN_DNS_QUERY = 1,
    TCP_CONN_TCP_CONNECTING = 2,
    TCP_CONN_TCP_CONNECTED = 3,
    TCP_CONN_SSL_CONNECTING = 4,
    TCP_CONN_SSL_CONNECTED = 5,
};

// Error types of on_failed (besides the name resolver's own codes).
enum {
    TCP_CONN_ERR_SOCKET = 1200,        // socket creation failed
    TCP_CONN_ERR_ADDR_ZERO = 1202,     // the name resolved to address 0
    TCP_CONN_ERR_SOCKOPT = 1203,       // SO_REUSEPORT / SO_REUSEADDR refused
    TCP_CONN_ERR_CONNECT = 1205,       // connect failed at once
    TCP_CONN_ERR_TCP_TIMEOUT = 1206,   // no answer to the SYN within 15 s
    TCP_CONN_ERR_CLOSED = 1207,        // the socket closed or broke
    TCP_CONN_ERR_WATCH = 1208,         // the socket watch could not be added
    TCP_CONN_ERR_TIMER = 1209,         // the check timer could not be added
    TCP_CONN_ERR_SSL_INIT = 1300,      // TLS client could not be made or bound
    TCP_CONN_ERR_SSL_BROKEN = 1301,    // TCP left ESTABLISHED during the handshake
    TCP_CONN_ERR_SSL_TIMEOUT = 1302,   // TLS handshake not done within 15 s
    TCP_CONN_ERR_SSL_CERT = 1303,      // the server's certificate was refused (chain, name, or
                                       // dates by the camera's clock)
};

struct tcp_connection;
// The result is ignored.
typedef int (*tcp_connection_cb)(struct tcp_connection *connection);

struct tcp_connection {
    list_head link;                        // the manager's list
    char host[TCP_CONN_HOST_MAX + 1];      // also the key of the name query
    char ca_path[TCP_CONN_CA_MAX + 1];     // zero-filled for plain TCP
    uint32_t tls;                          // 1: TLS over the TCP connection
    uint32_t addr;                         // network order, 0 when not resolved
    uint32_t port;                         // host order
    int32_t socket;                        // -1 when none
    int32_t socket_watch;                  // event-loop watch id, -1 when none
    int32_t check_timer;                   // event-loop timer id, -1 when none
    int32_t tcp_timeout_left;              // ms
    int32_t tls_timeout_left;              // ms
    mbedtls_ssl_context *session;          // of tls_ctx, null when none
    ztssl_client_ctx *tls_ctx;             // null when none
    int32_t state;
    int32_t close_wait_budget;             // ticks in CLOSE-WAIT still tolerated
    int32_t error_type;                    // of the last failure
    uint32_t tolerate_cert_time;           // accept certificates outside their dates
    tcp_connection_cb on_connected;
    tcp_connection_cb on_failed;
    tcp_connection_cb on_readable;         // optional
    void *user;                            // the owner's, never touched here
    char addr_text[16];                    // first resolved address, kept across restarts

    // Bookkeeping of the manager, not for owners.
    int32_t watched_fd;                    // descriptor the watch is on (the socket may be gone)
    uint32_t query_by_addr;                // the pending query was started for addr_text
};

// Once per process (later calls do nothing). 0.
int ztssl_conn_module_init(void);

// A new record in state idle, linked into the manager's list. `ca` is a
// system path (mapped under the root when the TLS client is made) or
// SSL_CERT_NO_CHECK_SERVER; it is ignored for plain TCP. Null for a null
// host, on_connected or on_failed, a TLS connection without CA path, a host
// or CA path longer than 127 characters, or short memory.
tcp_connection *tcp_connection_new(const char *host, uint32_t port, uint32_t tls, const char *ca,
                                   tcp_connection_cb on_connected, tcp_connection_cb on_readable,
                                   tcp_connection_cb on_failed, void *user);

// Replaces the three callbacks and the user pointer. 0, -1 for null.
int tcp_connection_set_callbacks(tcp_connection *c, tcp_connection_cb on_connected, tcp_connection_cb on_readable,
                                 tcp_connection_cb on_failed, void *user);

// The next TLS start accepts certificates that are only expired or not yet
// valid. 0, -1 for null.
int ztssl_conn_tolerate_cert_time(tcp_connection *c);

// (Re)starts the connection from any state: closes it, then resolves the
// host name, or, once a first resolution has given an address, that address
// again. The result of starting the name query (0 or -1); -1 for null.
int tcp_connection_start(tcp_connection *c);

// Sends: TLS writes the whole buffer (the length, or -1); plain TCP tries up
// to 100 times 1 ms apart and gives the first positive count, which may be
// short, or the last result. -1 for bad arguments or no socket. Does not
// take the lock.
int ztssl_conn_send(tcp_connection *c, const void *buf, int len);
// Receives under the lock, up to 30 tries 1 ms apart: the byte count or the
// last result (0 at the end of the stream, negative on error). -1 for bad
// arguments or no socket.
int ztssl_conn_recv(tcp_connection *c, void *buf, int len);
// One TLS read or one recv, without the lock.
int ztssl_conn_recv_once(tcp_connection *c, void *buf, int len);

// Back to idle: query stopped, TLS released, socket closed, watch and timer
// removed; the first resolved address is kept. 0, -1 for null.
int ztssl_conn_close(tcp_connection *c);
// Close, release what the resolver holds for the host, unlink and free.
int ztssl_conn_free(tcp_connection *c);
// Close, unlink and free, leaving the resolver's state of the host alone.
int ztssl_conn_release(tcp_connection *c);
// Hand-over: the socket (and the TLS context, when the caller cleared the
// record's reference to it before the call) now belongs to the caller, whose
// user pointer is left alone; the record is freed as by ztssl_conn_free.
int ztssl_conn_detach_free(tcp_connection *c);

// The kernel's TCP state of a socket (Linux numbering: 1 ESTABLISHED,
// 2 SYN-SENT, 3 SYN-RECV, 7 CLOSE, 8 CLOSE-WAIT, 10 LISTEN), -1 when it
// cannot be read.
int sock_get_tcp_state(int fd);
