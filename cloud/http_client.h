// A one-shot HTTPS client of the cloud link: a managed TLS connection to a
// host and port, one complete request sent when the connection is up, the
// answer collected into a fixed 2048-byte buffer, its head and body read
// with the shared bounded head reader, and one event to the owner: 4 a
// complete answer, 5 the connection closed or failed, 6 a receive or parse
// error. The owner destroys the client after the event (also from inside
// its callback). The URL encoder of the proxied requests lives here too.
//
// Threads: the event loop only (connection callbacks and the owner's calls).
#pragma once

#include <stdint.h>

#include "cloud/http_head.h"
#include "core/conn/tcp_connection.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    HTTP_RECV_BUF_SIZE = 2048,
    HTTP_EVENT_RESPONSE = 4,
    HTTP_EVENT_CLOSED = 5,
    HTTP_EVENT_ERROR = 6,
    HTTP_REQ_AUTH = 0,
    HTTP_REQ_ALARM_PUSH = 1,
};

#define HTTP_CLIENT_CA_FILE "/www/cert/cloud.crt"

struct http_client_ctx;
typedef void (*http_event_cb)(struct http_client_ctx *client, int event, void *data);

typedef struct http_client_config {
    http_event_cb event_cb;
    uint8_t request_type;   // HTTP_REQ_*
    uint32_t port;
    const char *host;
    const char *path;
    const char *request;    // head and body
    void *user;
} http_client_config;

typedef struct http_response {
    uint32_t chunked;
    int32_t content_length;     // or the chunk size
    int32_t status_code;
    int32_t expected_len;       // -1 for chunked or another transfer encoding
    char *body;                 // into the receive buffer, NUL-terminated
} http_response;

typedef struct http_client_ctx {
    http_event_cb event_cb;
    uint8_t request_type;
    uint32_t port;
    char *host;
    char *path;
    char *request;
    tcp_connection *conn;
    void *user;
    http_response response;
    char recv_buf[HTTP_RECV_BUF_SIZE + 1];
    uint32_t recv_len;
    http_head_scan scan;
    uint32_t head_complete;
} http_client_ctx;

http_client_ctx *http_client_create(const http_client_config *config);
void http_client_destroy(http_client_ctx *client, int free_dns);
int http_url_encode(const char *input, char *output, int output_size);

// Connection callbacks (the connection's user pointer is the client).
int http_client_connect(tcp_connection *conn);
int http_client_dataHandler(tcp_connection *conn);
int http_client_connect_close(tcp_connection *conn);

// Tests and fuzzing: a client without a connection, and bytes taken as one
// read (read_error: the read that followed failed). The result of the
// answer reader: 1 an event was delivered, 0 more bytes are wanted.
http_client_ctx *http_client_new_unconnected(const http_client_config *config);
int http_client_feed(http_client_ctx *client, const uint8_t *data, uint32_t len, int read_error);

// The owner's record of why connections fail (the cloud module).
void cloud_iot_set_connect_error(int code);

#ifdef __cplusplus
}
#endif
