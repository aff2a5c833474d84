// Relay connections: a remote client that cannot reach the camera asks the
// cloud for a relay node, and the cloud passes its coordinates to the
// camera as the action "relay"."request_relay". The module then opens a TLS
// connection to the node, sends one HTTP POST whose multipart body never
// ends, and once the node answers 200 with a boundary it hands the live
// socket and its TLS context to the HTTP streaming server, which serves it
// from then on like a local client (connection type "relay", media in the
// clear). The module also keeps the affinity cookie (AWSELB) of the load
// balancer the nodes sit behind, and reports a node it could not reach to
// the cloud service.
//
// Threads: everything here runs on the event loop (actions, message
// handlers, connection callbacks, timers), without locks, except
// relay_http_session_stopped, which the HTTP streaming server calls on its
// transmit thread and which touches nothing but the record it is given.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/conn/tcp_connection.h"
#include "streaming/http/http_session.h"
#include "platform/msg.h"

struct json_object;
struct ds_request;

#ifdef __cplusplus
extern "C" {
#endif

// Log ids: the streaming group, no submodule of its own.
#define RELAY_LOG_MODULE 1
#define RELAY_LOG_SUBMODULE 999

// JSON API results.
#define RELAY_EC_INIT_FAILED (-52201)
#define RELAY_EC_NO_SESSION (-52202)
#define RELAY_EC_NO_VERSION (-52203)
#define RELAY_EC_BAD_PARAM (-52205)
#define RELAY_EC_NO_FREE_SESSION (-52208)
#define RELAY_EC_NOT_UPLOAD_H265 (-52209)
// http_web_connect: the connection record could not be made.
#define RELAY_EC_NO_CONNECTION (-100020000)

#define RELAY_VERSION_MAJOR 1
#define RELAY_VERSION_MINOR 3

#define RELAY_MAX_SESSIONS 16
#define RELAY_SID_LEN 64
#define RELAY_HOST_MAX 128            // session host: char[129]
#define RELAY_SERVER_HOST_MAX 127     // RelayServerInfo host: char[128]
#define RELAY_IP_MAX 15
#define RELAY_URL_MAX 256
#define RELAY_PARAM_URL_MAX 512
#define RELAY_TOKEN_MAX 128
#define RELAY_COOKIE_MAX 256
#define RELAY_BOUNDARY_MAX 64
#define RELAY_USER_AGENT_MAX 64
#define RELAY_HEADER_BUF 2048
#define RELAY_PENDING_MAX 1501
#define RELAY_REQUEST_MAX 1500
#define RELAY_READ_PIECE 256
#define RELAY_HEADER_VALUE_MAX 1024
#define RELAY_CHECK_REPLY_MAX 1500
#define RELAY_REPORT_BODY_MAX 64
#define RELAY_CLOUD_HOST_MAX 41
#define RELAY_DEFAULT_PORT 443
#define RELAY_SESSION_TIMEOUT_S 60
#define RELAY_COOKIE_FRESH_S 900
#define RELAY_COOKIE_MAX_FAILS 3

#define RELAY_CA_FILE "/www/cert/cloud.crt"
#define RELAY_SERVER_PATH "/relay/server"
#define RELAY_CLOUD_PATH "/cloud_iot/cloud"
// The node host asked when "/relay/server" cannot be read.
#define RELAY_DEFAULT_HOST "relay.orva-cloud.invalid"
#define RELAY_DEFAULT_USER_AGENT "Device=Q410 1.0/1.3"
#define RELAY_CONTENT_LENGTH "9223372036854775807"
#define RELAY_CONTENT_TYPE "multipart/mixed;boundary=--device-stream-boundary--"
#define RELAY_COOKIE_NONE "continue"
#define RELAY_REPORT_PATH "/v1/relay/candidate?deviceId=%s"

// Stream types of a request.
enum {
    RELAY_STREAM_PREVIEW = 0,
    RELAY_STREAM_PLAYBACK = 1,
    RELAY_STREAM_AUDIO_PLAY = 2,
    RELAY_STREAM_DOWNLOAD = 3,
    RELAY_STREAM_USR_DEF_AUDIO = 4,
};

// States of a relay connection.
enum {
    RELAY_STATE_IDLE = 0,
    RELAY_STATE_START_SSL = 1,
    RELAY_STATE_READ_HTTP = 2,
    RELAY_STATE_HTTP_BOUNDARY = 3,
};

// ---------------------------------------------------------------- data model

// "/relay/server".
typedef struct __attribute__((packed)) RelayServerCfg {
    char relay_host[129];
    char relay_port[6];
    uint8_t reserved;
    uint32_t use_https;   // not used: relay connections are always TLS
} RelayServerCfg;

typedef struct RelayServerInfo {
    char host[RELAY_SERVER_HOST_MAX + 1];
    char ip[RELAY_IP_MAX + 1];
    uint32_t port;
} RelayServerInfo;

typedef struct RelaySession {
    uint32_t in_use;
    uint32_t prepared_time;                 // get_sys_uptime when prepared
    char sid[RELAY_SID_LEN + 1];
    char host[RELAY_HOST_MAX + 1];
    char ip[RELAY_IP_MAX + 1];              // may be empty
    uint32_t port;
    uint32_t protocol;                      // 0 "http", else "rtsp" (logs only)
    char local_url[RELAY_URL_MAX + 1];
    char relay_url[RELAY_URL_MAX + 1];
    char token[RELAY_TOKEN_MAX + 1];
    char cookie[RELAY_COOKIE_MAX + 1];
    uint32_t stream_type;
    uint32_t encrypted;                     // always 0
    uint32_t need_cookie;
    uint32_t prepared;
    int32_t timer;                          // -1 none
    uint32_t connect_started;
    tcp_connection *conn;                   // null once handed over or when none
} RelaySession;

// The reply header of a relay, cookie or report connection as it comes in.
typedef struct RelayHeaderReader {
    uint8_t buf[RELAY_HEADER_BUF];
    uint32_t len;      // bytes in buf
    uint32_t scan;     // bytes the matcher has seen
    uint32_t match;    // header-end matcher state (0-4)
} RelayHeaderReader;

// The user record of a relay, cookie-check or report connection.
typedef struct RelayConnParam {
    uint32_t handed_over;
    uint32_t stream_type;
    char sid[RELAY_SID_LEN + 1];
    char relay_url[RELAY_PARAM_URL_MAX + 1];
    char cookie[RELAY_COOKIE_MAX + 1];
    char token[RELAY_TOKEN_MAX + 1];
    char host[RELAY_HOST_MAX + 1];          // relay host, or the failed relay's address (reports)
    uint8_t rest[RELAY_PENDING_MAX];        // what followed the reply header
    uint32_t rest_len;
    char boundary[RELAY_BOUNDARY_MAX + 1];
    uint32_t state;                         // RELAY_STATE_*
    RelayHeaderReader hdr;
    HttpRelayConn http;                     // what the HTTP streaming server is given
} RelayConnParam;

typedef struct RelayCookieChecker {
    tcp_connection *conn;
    char cookie[RELAY_COOKIE_MAX + 1];      // under test
    char received[RELAY_COOKIE_MAX + 1];
} RelayCookieChecker;

typedef struct RelayCookieCtx {
    char cookie[RELAY_COOKIE_MAX + 1];      // RELAY_COOKIE_NONE: none
    uint32_t stored_time;                   // uptime seconds
    char host[RELAY_HOST_MAX + 2];
    char ip[RELAY_IP_MAX + 1];
    uint32_t port;
    tcp_connection *conn;                   // the cookie request connection
    uint32_t fail_count;
    uint32_t expiry_count;
    RelayHeaderReader hdr;
    RelayCookieChecker *checker;
    int32_t timer;                          // -1 none
} RelayCookieCtx;

// ---------------------------------------------------------------- messages

#define RELAY_STREAM_MSG_LEN 864
#define RELAY_STREAM_OFF_SID 4
#define RELAY_STREAM_OFF_HOST 69
#define RELAY_STREAM_OFF_COOKIE 204
#define RELAY_STREAM_OFF_URL 461
#define RELAY_STREAM_OFF_TOKEN 718
#define RELAY_INFO_MSG_LEN 72
#define RELAY_INFO_OFF_SID 4
#define RELAY_COOKIE_MSG_LEN 264
#define RELAY_COOKIE_OFF_TEXT 4

typedef struct RelayStreamMsg {
    char sid[RELAY_SID_LEN + 1];
    char host[RELAY_HOST_MAX + 1];
    char cookie[RELAY_COOKIE_MAX + 1];
    char relay_url[RELAY_URL_MAX + 1];
    char token[RELAY_TOKEN_MAX + 1];
} RelayStreamMsg;

typedef struct RelayInfoMsg {
    uint32_t value;
    char sid[RELAY_SID_LEN + 1];
} RelayInfoMsg;

typedef struct RelayCookieMsg {
    uint32_t flag;
    char cookie[RELAY_COOKIE_MAX + 1];
} RelayCookieMsg;

// Field by field; texts are cut at their field's end and always
// terminated. decode: 0, or -1 for a null payload or another length.
void relay_stream_msg_encode(const RelayStreamMsg *m, uint8_t out[RELAY_STREAM_MSG_LEN]);
int relay_stream_msg_decode(const void *data, uint32_t len, RelayStreamMsg *m);
void relay_info_msg_encode(const RelayInfoMsg *m, uint8_t out[RELAY_INFO_MSG_LEN]);
int relay_info_msg_decode(const void *data, uint32_t len, RelayInfoMsg *m);
void relay_cookie_msg_encode(const RelayCookieMsg *m, uint8_t out[RELAY_COOKIE_MSG_LEN]);
int relay_cookie_msg_decode(const void *data, uint32_t len, RelayCookieMsg *m);

// ---------------------------------------------------------------- parsers and texts (relay_parse.cpp)

// The parameters of "request_relay", checked.
typedef struct RelayRequest {
    char token[RELAY_TOKEN_MAX + 1];
    uint32_t stream_type;
    uint32_t protocol;
    char relay_server[RELAY_HOST_MAX + 1];
    uint32_t port;
    char relay_url[RELAY_URL_MAX + 1];
    char local_url[RELAY_URL_MAX + 1];
    char relay_ip[RELAY_IP_MAX + 1];
    uint32_t need_cookie;
    uint32_t need_cookie_given;
    uint32_t has_extra;
    uint32_t is_upload_h265;
} RelayRequest;

// 0, RELAY_EC_NO_VERSION without "version", RELAY_EC_BAD_PARAM for a
// version other than 1.3 or a missing or wrong parameter (texts that do
// not fit their field, or with control characters where they go into an
// HTTP request; a port outside 1-65535; an unknown stream type). `*field`
// names the parameter that failed (null when none did).
int relay_parse_request(struct json_object *params, RelayRequest *out, const char **field);

// 1 when `version` reads as "%d.%d" with the numbers 1 and 3.
int relay_version_ok(const char *version);

// Feeds bytes to the header-end matcher. 1 when the empty line was seen,
// with *used the bytes up to and including it; 0 (all bytes used) otherwise.
int relay_header_match(uint32_t *state, const uint8_t *data, size_t len, size_t *used);

// The value of header `key` (case-insensitive name at the start of the
// text or after a CR LF, blanks, a colon, blanks, the value up to CR LF, at
// most RELAY_HEADER_VALUE_MAX bytes) into `out`. Its length, or -1 when the
// header is absent, out is too small or an argument is null.
int http_get_header_value(const char *text, size_t len, const char *key, char *out, size_t size);

// The status of "HTTP/%d.%d %d", -1 when the text does not start so.
int relay_parse_status(const char *text, size_t len);

// The "boundary=" value of the Content-Type header (to ";" or the end,
// 1-64 characters). 0, or -1.
int relay_parse_boundary(const char *text, size_t len, char out[RELAY_BOUNDARY_MAX + 1]);

// The AWSELB cookie of a Set-Cookie header: the text from "AWSELB=" up to
// the first ";". 0 found; -1 no Set-Cookie header; -2 a Set-Cookie without
// AWSELB= or one longer than `size` - 1.
int cookie_get_from_http_headers(const char *text, size_t len, char *out, size_t size);

// 1 when the text is a cookie (not empty, not RELAY_COOKIE_NONE).
int relay_cookie_valid(const char *cookie);

// "Device=" model " " hardware version (one trailing newline dropped)
// "/1.3", at most RELAY_USER_AGENT_MAX characters; the default text when a
// field is empty or null. Always 0.
int relay_build_user_agent(const char *model, const char *hw_version, char out[RELAY_USER_AGENT_MAX + 1]);

// The relay POST. Its length, or -1 when it would pass RELAY_REQUEST_MAX
// bytes or `size`.
int relay_build_post(const char *url, const char *user_agent, const char *host, uint32_t port, const char *token,
                     const char *cookie, char *out, size_t size);
// The cookie probe "GET /status", with the cookie under test or without
// (null). Its length, or -1.
int relay_build_cookie_request(const char *host, const char *cookie, char *out, size_t size);
// The unreachable-relay report. Its length, or -1.
int relay_build_report(const char *dev_id, const char *user_agent, const char *host, const char *authorization,
                       const char *relay_ip, char *out, size_t size);
// The report's host: the service URL without its 8-character scheme, at
// most RELAY_CLOUD_HOST_MAX characters, up to a "/". 0, or -1 when nothing
// is left.
int relay_cloud_host(const char *service_url, char out[RELAY_CLOUD_HOST_MAX + 1]);

// A session id: 64 characters of 0-9, A-Z, a-z from the process's CTR-DRBG.
int relay_make_sid(char out[RELAY_SID_LEN + 1]);

// ---------------------------------------------------------------- module (relay.cpp)

// The module's state, for tests.
RelaySession *relay_session_table(void);
RelayServerInfo *relay_server_info(void);
RelayCookieCtx *relay_cookie_ctx(void);

int relay_init(void);
int relay_start(void);
int relay_stop(void);

int request_relay_handle(struct ds_request *req, struct json_object *params);
int is_relay_prepared_handle(struct ds_request *req, struct json_object *params);

RelaySession *relay_find_session_by_url(const char *relay_url);
RelaySession *relay_find_session_by_sid(const char *sid);
void relay_free_session(RelaySession *s);
int http_web_connect(RelaySession *s);
// Logs the change of a connection's state and sets it.
void http_relay_set_state(RelayConnParam *param, uint32_t state);

int relay_stop_stream_handle(uint32_t id, const void *data, uint32_t len);
int relay_update_session_info_handle(uint32_t id, const void *data, uint32_t len);
int relay_cookie_msg_handle(uint32_t id, const void *data, uint32_t len);
int relay_delete_session_timer_handle(uint32_t id, const void *data, uint32_t len);
int relay_cloud_client_msg_handle(uint32_t id, const void *data, uint32_t len);

// The HTTP streaming server is done with a relay-backed session (transmit
// thread): frees the TLS client still attached, announces the end with
// RELAY_MSG_STREAM (handled on the event loop, where the relay session is
// freed) and frees the record.
void relay_http_session_stopped(HttpRelayConn *relay);

// ---------------------------------------------------------------- connections (relay_conn.cpp)

int http_tcp_connect_success(tcp_connection *c);
int http_relay_recv_callback(tcp_connection *c);
int http_tcp_connect_fail(tcp_connection *c);
int unreach_svr_reporting(tcp_connection *c);
int unreach_svr_reporting_recv(tcp_connection *c);
int unreach_svr_reporting_svr_connect_fail(tcp_connection *c);
// Starts the report of an unreachable relay (by its address text).
int relay_report_unreachable(const char *relay_ip);
// The User-Agent of every request, built from "/device_info/info" once.
const char *relay_user_agent(void);
void relay_reset_user_agent(void);
// Masks the device id in a URL for the log: 0 when `out` holds the masked
// copy, -1 when the caller logs the URL as it is.
int log_devid_filter(const char *text, char *out, size_t size);
// A copy of the last service-token notice of the cloud client: 1 when one
// is kept.
int relay_cloud_notice(char device_token[257], char cloud_host[RELAY_CLOUD_HOST_MAX + 1]);
void relay_keep_cloud_notice(const uint8_t *data, uint32_t len);
void relay_forget_cloud_notice(void);

// ---------------------------------------------------------------- cookie (relay_cookie.cpp)

int relay_cookie_init(const char *host, uint32_t port);
void relay_cookie_release(void);
// Re-creates and starts the cookie request connection from RelayServerInfo.
int cookie_update_ctx(void);
void cookie_update_timer_cb(void *arg);
int cookie_rectify(const char *cookie);
int cookie_checker_new(const char *cookie);
int cookies_init_conn_req(void);

// ---------------------------------------------------------------- hand-over

// Gives a relay connection to the HTTP streaming server: the connected
// socket, its peer address as dotted text, and the record whose `http`
// member carries the TLS client, the boundary and the bytes already read.
// 0, or a negative code (the caller keeps the connection then).
typedef int (*relay_accept_fn)(int sock, const char *addr, RelayConnParam *param);
// The HTTP streaming server's, when it is in the build; null restores it.
void relay_set_accept(relay_accept_fn fn);
// The default hand-over (relay_http.cpp).
int relay_http_accept(int sock, const char *addr, RelayConnParam *param);
// Tells the HTTP streaming server how to give relay-backed sessions back.
void relay_http_attach(void);

// Registers the module "relay" with its data model. From the process's
// registration list.
void relay_register(void);

#ifdef __cplusplus
}
#endif
