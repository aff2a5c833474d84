// C facade over the UDT library (UDP-based reliable transport), with the
// names the P2P clients use. The library itself is C++ only; this layer
// keeps its exceptions and types out of the rest of the system.
//
// Thread safety is the library's: calls on different sockets may run on
// different threads; the last-error calls report the calling thread's error.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

// Option numbers, as the library numbers them.
enum {
    UDT_OPT_MSS = 0,
    UDT_OPT_SNDSYN = 1,
    UDT_OPT_RCVSYN = 2,
    UDT_OPT_SNDBUF = 5,
    UDT_OPT_RCVBUF = 6,
    UDT_OPT_LINGER = 7,
    UDT_OPT_UDP_SNDBUF = 8,
    UDT_OPT_UDP_RCVBUF = 9,
    UDT_OPT_RENDEZVOUS = 12,
    UDT_OPT_STATE = 17,
    UDT_OPT_SNDDATA = 19,
    UDT_OPT_RCVDATA = 20,
};

// Socket states read with UDT_OPT_STATE.
enum {
    UDT_ST_INIT = 1,
    UDT_ST_OPENED = 2,
    UDT_ST_LISTENING = 3,
    UDT_ST_CONNECTING = 4,
    UDT_ST_CONNECTED = 5,
    UDT_ST_BROKEN = 6,
    UDT_ST_CLOSING = 7,
    UDT_ST_CLOSED = 8,
    UDT_ST_NONEXIST = 9,
};

// Error codes of udt_getlasterror_code.
enum {
    UDT_ERR_ASYNCSND = 6001,   // no room in the send buffer (non-blocking)
    UDT_ERR_ASYNCRCV = 6002,   // nothing to read (non-blocking)
};

#define UDT_INVALID_SOCK (-1)

// Boolean options take an int holding 0 or 1 (the library's bool is copied
// from it). UDT_OPT_LINGER takes a struct linger.
int udt_startup(void);
int udt_socket(int af, int type, int protocol);
int udt_bind2(int u, int udp_sock);
int udt_connect(int u, const struct sockaddr *name, int namelen);
int udt_send(int u, const char *buf, int len, int flags);
int udt_recv(int u, char *buf, int len, int flags);
int udt_close(int u);
int udt_setsockopt(int u, int level, int optname, const void *optval, int optlen);
int udt_getsockopt(int u, int level, int optname, void *optval, int *optlen);
int udt_getlasterror_code(void);
const char *udt_getlasterror_desc(void);

#ifdef __cplusplus
}
#endif
