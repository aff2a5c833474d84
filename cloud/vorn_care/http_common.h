// The event client's HTTP layer: the clip thread's blocking TLS connection
// (name lookup with a small address cache, connects bounded by time, TLS
// handshake steps against the cloud CA), its send functions, the reply
// parser of every request, the debug dumps and the local time text.
//
// Threads: the connect and send functions block and run on the clip thread
// only (the address cache is that thread's alone); the reply parser, the
// dumps and the time text run on the event loop. No locks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <json-c/json.h>

#include "core/sslapi/sslapi.h"

#ifdef __cplusplus
extern "C" {
#endif

// Error codes shared by the client's layers.
enum {
    VC_ERR_MISSING = -100040000,       // a required value is missing (or no socket)
    VC_ERR_ARG = -100040001,
    VC_ERR_RESOLVE = -100040002,       // name not resolved, or none of its addresses reachable
    VC_ERR_TLS_SETUP = -100040003,
    VC_ERR_TLS_HANDSHAKE = -100040004,
    VC_ERR_CONN_CREATE = -100040005,
    VC_ERR_RECV = -100040006,
    VC_ERR_BUSY = -100040007,
    VC_ERR_HTTP_STATUS = -100040008,
};

#define VORN_CARE_CA_PATH "/www/cert/cloud.crt"
enum {
    VC_XTOKEN_MAX = 64,
    VC_ADDR_CACHE_SIZE = 10,
    VC_ADDR_CACHE_FRESH_S = 1800,
    VC_CONNECT_TIMEOUT_MS = 5000,
    VC_HANDSHAKE_STEPS = 100,
    VC_HANDSHAKE_STEP_MS = 50,
    VC_SEND_BLOCK_TRIES = 6000,
    VC_LOCAL_TIME_LEN = 19,
};

int tcp_connect_server(const char *host, int port, int *sock_out);
// 0 connected; -1 connect refused at once; -2 no answer within 5 s; -3 a
// socket error (errno set to it); -4 the wait ended without the socket ready.
int connect_non_block(int sock, uint32_t addr_be, int port);
// A verified TLS client context connected to host:port (to `direct` when it
// is a non-empty address text, the certificate still checked against
// `host`), or null with *err set.
ztssl_client_ctx *http_connect_server(const char *host, int port, const char *direct, int *err);
void http_close(ztssl_client_ctx *ctx);
// 1 while the context's socket is in TCP state ESTABLISHED, else 0.
int http_conn_check(ztssl_client_ctx *ctx);
// Writes until done or until a write would block: the bytes written, or -1.
int http_send_data(ztssl_client_ctx *ctx, const void *data, int len);
// Up to 6000 writes 1 ms apart: the length, the bytes written so far, or a
// TLS error code.
int http_send_data_block(ztssl_client_ctx *ctx, const void *data, int len);

// Debug dumps (level TRACE). Token values are masked.
void http_dump_send_msg(const char *first, const char *second);
void http_dump_recv_msg(const char *text);
// The text with the values of "X-token:" lines and "deviceToken" members
// replaced by "***" (what the dumps print).
int http_mask_secrets(const char *in, char *out, size_t size);

// Parses a reply of `len` bytes (no terminator needed). 0, or
// VC_ERR_ARG, -1 (status line), -3 (no blank line), -4 (body length),
// -5 (X-token), -6 (JSON). *status is set once the status line parsed.
// xtoken (VC_XTOKEN_MAX + 1 bytes) is written only for a 200 reply.
int http_resp_header_check(const char *text, size_t len, char *xtoken, int *status, json_object **json);

// "YYYY-MM-DD hh:mm:ss" of the camera's local time; 0, -1 without a buffer.
int http_local_time_text(int64_t seconds, char *buf, size_t size);

// Tests: empties the address cache; counts lookups the cache did not answer.
void http_addr_cache_reset(void);
int http_addr_cache_lookups(void);

#ifdef __cplusplus
}
#endif
