// uhttpd: the device's own HTTP/1.0-1.1 and HTTPS server for the local JSON
// API, the web pages under "/www" and file transfers.
//
// Everything here runs on the event-loop thread: listeners, the 20 request
// contexts, the one-second housekeeping tick and the reload. No locks.
// One request per connection ("Connection: close").
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "core/datastore/ds_request.h"

struct ztssl_client_ctx;

#ifdef __cplusplus
extern "C" {
#endif

#define LOG_HTTPD 4

enum {
    HTTP_MAX_CONTEXTS = 20,
    HTTP_HEADER_BUF = 4096,
    HTTP_PATH_MAX = 80,           // a path must be shorter than this
    HTTP_QUERY_MAX = 10,
    HTTP_FILE_PATH_MAX = 160,
    HTTP_TOKEN_TEXT_MAX = 35,
    HTTP_TOKEN_RAW_MAX = 95,      // a longer "stok" value is a bad request
    HTTP_KEYWORD_MAX = 20,
    HTTP_KEYWORD_NAME_MAX = 31,
    HTTP_LISTEN_GROUPS = 4,
    // JSON bodies above this are refused before anything is allocated; only
    // the upload URLs take more, and only from an authorised client.
    HTTP_JSON_BODY_MAX = 65536,
    HTTP_IDLE_EVENT = 10,         // seconds of idle time after each event
    HTTP_IDLE_INCOMPLETE = 100,   // while a request is incomplete
    HTTP_LINGER_SECONDS = 2,      // reading what a refused client still sends
    HTTP_REQUEST_SECONDS = 10,    // the whole request (head and body) must arrive within this from the accept
    HTTP_PER_ADDRESS = HTTP_MAX_CONTEXTS / 4,   // contexts one client address keeps against others
    HTTP_OWN_NAMES = 4,
};

enum http_method_code { HTTP_METHOD_GET = 1, HTTP_METHOD_POST = 2 };
enum http_version_code { HTTP_VERSION_10 = 1, HTTP_VERSION_11 = 2 };

// Content-type indexes of the answer.
enum http_content_type {
    HTTP_CT_HTML = 0,
    HTTP_CT_BIN = 1,
    HTTP_CT_TEXT = 2,
    HTTP_CT_ROOT = 3,
    HTTP_CT_DIAG = 4,
    HTTP_CT_HTM = 5,
    HTTP_CT_XML = 6,
    HTTP_CT_GIF = 7,
    HTTP_CT_IMAGE = 8,
    HTTP_CT_CSS = 9,
    HTTP_CT_JS = 10,
    HTTP_CT_ZIP = 11,
    HTTP_CT_JSON = 12,
    HTTP_CT_COUNT = 13,
};

struct http_context;

typedef int (*http_match_cb)(uint16_t port);
typedef int (*http_auth_cb)(struct http_context *ctx);
typedef int (*http_data_srv_cb)(struct http_context *ctx);
typedef void (*http_make_rsp_cb)(struct http_context *ctx);
typedef int (*http_key_handler)(struct http_context *ctx, const char *value);
typedef int (*http_method_handler)(struct http_context *ctx);
typedef int (*http_special_handler)(struct http_context *ctx);

typedef struct http_listen_group {
    http_match_cb match;
    http_auth_cb authenticate;
    http_data_srv_cb data_service;
    http_make_rsp_cb make_response;
} http_listen_group;

typedef struct http_query_pair {
    const char *name;    // into the header buffer
    const char *value;   // URL-decoded in place
} http_query_pair;

struct http_login_ctx;

// One connection and its request. Pointers to header values point into the
// header buffer and live as long as the request.
typedef struct http_context {
    int sock;                       // -1 when closed
    uint16_t local_port;
    int idle;                       // seconds before the tick closes it
    const char *host;
    const char *if_none_match;
    const char *if_modified_since;
    size_t async_remaining;         // bytes of a file answer still to send
    int reserve_count;
    int status;                     // HTTP status; -1 fatal connection error
    int content_type;
    int attachment;
    int auth_code;                  // refusal code of the authorisation answer
    struct sockaddr_in peer;
    int (*handler)(struct http_context *ctx);
    http_listen_group *group;
    char *header_buf;               // HTTP_HEADER_BUF bytes, per request
    size_t header_len;              // bytes received into header_buf
    size_t head_end;                // end of the head (after the empty line), 0 until seen
    char *content_buf;              // the body's own buffer, or NULL (body in header_buf)
    size_t body_have;               // body bytes received so far
    const char *boundary;
    const char *user_agent;
    char path[HTTP_PATH_MAX];
    http_query_pair query[HTTP_QUERY_MAX];
    int query_count;
    size_t rsp_header_len;
    int64_t content_length;         // the request's Content-Length
    size_t precheck_len;
    int upgrade_started;
    int keep_reading;
    int serve_file;
    char file_path[HTTP_FILE_PATH_MAX + 1];
    struct stat file_st;
    int method;
    int version;
    int keep;
    int chunked;
    int cors;
    int all_read;
    int json;
    int soap;
    int multipart_parsed;
    struct http_login_ctx *login;
    const char *token;              // token_text when the URL carried one
    char etag[32];
    char last_modified[64];
    char client_key[32];
    char token_text[HTTP_TOKEN_TEXT_MAX + 1];
    int state;                      // 1 free, 0 in use
    ds_request req;
    int tls;
    struct ztssl_client_ctx *ssl;   // owns the socket while set
    int held;
    int handshake_done;
    int handshake_count;
    int resume;
    int32_t seq;
    int out_of_order;
    // The answer body built for this request (malloc'd), sent by the writer.
    char *rsp_body;
    size_t rsp_body_len;
    int linger;                     // answered; discarding what the client still sends
    int watch_id;                   // event-loop registration of the socket, -1 none
    int special_allowed;            // the special URL's rights were checked
    int login_counted;              // the login's refusal is a failed password (counted)
    int upload_stage;               // firmware upload: which part of the image is being read
    uint64_t accepted_us;           // monotonic time of the accept (the request head's deadline)
    int file_fd;                    // the file answer's open file, -1 none
    int content_length_seen;        // a Content-Length header was read
    const char *origin;             // the "Origin" header value, or NULL
    void *group_user;               // the listen group's own data of this request
    const char *authorization;      // the "Authorization" header value, or NULL
    int self_answered;              // a GET route wrote (or will write) the whole answer
} http_context;

// ---- module

// Registers the "uhttpd" module with "/uhttpd/main", and the "abnormal_events"
// module of the login-failure settings.
void uhttpd_register(void);
int uhttpd_init(void);
int uhttpd_start(void);
int uhttpd_reload(ds_change_notice *notice);
// Tests only: closes every listener and connection and stops the tick.
void uhttpd_shutdown(void);

// ---- listeners and groups

int http_listen_group_set(int index, http_match_cb match, http_auth_cb auth, http_data_srv_cb data_service,
                          http_make_rsp_cb make_response);
// A listening socket on `port` for group `index`: the event-loop id (>= 0) or
// -1; the socket (or -1) through `out_sock`.
int http_create_sock(int index, uint16_t port, int *out_sock);
// Closes a listener that http_create_sock opened (for the other groups; the
// server's own listeners close with its port changes and upgrades).
void http_close_sock(int sock);
// A name this camera is known by besides its DHCP host name (a service that
// reports one to its clients): requests whose "Host" names it are served.
// Up to HTTP_OWN_NAMES names of fewer than 64 characters; 0 or -1.
int http_own_name_add(const char *name);
// The received body of the request (its content_length bytes), or NULL.
char *http_body(http_context *ctx);
// Keeps the context (and its connection) for an answer sent later, closed
// by the tick after `idle_seconds` unless released first; release frees it.
void http_context_hold(http_context *ctx, int idle_seconds);
void http_context_release(http_context *ctx);

int http_key_parser_add(const char *name, http_key_handler handler);
int http_method_add(int method, const char *name, http_method_handler handler);
int http_key_parser_init(void);

// ---- answers

void http_admin_make_rsp(http_context *ctx);
void http_make_response(http_context *ctx);
// The answer body: a JSON text (chunked when ctx->chunked), replacing any.
int http_set_json_body(http_context *ctx, const char *text, size_t len);
// {"error_code": code}\r\n as the body, content type JSON.
void http_set_error_rsp(http_context *ctx, int code);
int http_send_block(http_context *ctx, const void *data, size_t len, int tries);
// Status text of a code, or NULL when it has none.
const char *http_status_text(int status);

// ---- reading

// One receive into buf: bytes, 0 never (the peer's close is -1), -2 would
// block, -1 error.
int http_recv_block(http_context *ctx, void *buf, size_t len);

// ---- state of the server (for the other parts of the server)

int http_factory_mode(void);
int http_listen_http_port(void);
// The context serving a socket, or NULL.
http_context *http_context_of(int index);
// Frees a context (unless held): socket or TLS closed, state free.
void http_free_context(http_context *ctx);

// ---- GET routes
//
// A path whose handler answers the request itself, with its own
// authentication: it writes the whole answer on the connection (or holds
// the context with http_context_hold and answers later), and the server
// sends nothing of its own for it. The handler returns 0, or -1 to close
// the connection. Up to HTTP_GET_ROUTES paths; 0 or -1.
enum { HTTP_GET_ROUTES = 4 };
int http_get_route_register(const char *path, http_method_handler handler);
http_method_handler http_get_route(const char *path);

// ---- special URLs

// `allow` is the rights mask a caller needs (DS_ACCESS_* bits; 0 means admin
// or root). 0 or -1.
int http_special_url_register(const char *url, int method, http_special_handler handler);
int http_special_url_register_ex(const char *url, int method, http_special_handler handler, uint16_t allow);
http_special_handler http_special_handle(http_context *ctx);
// The rights that the special URL of the context's path and method needs.
uint16_t http_special_allow(http_context *ctx);
http_special_handler http_upgrade_special_handle(const char *url);
int special_request_init(void);
// Tests only: forget every special URL.
void http_special_reset(void);

#ifdef __cplusplus
}
#endif
