// Internal interfaces between the parts of the local server: request parser,
// handlers, accounts and sessions. Event-loop thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "core/webapi/uhttpd.h"
#include "platform/msg.h"

#define HTTPD_LOG(level, ...) msg_debug(LOG_HTTPD, LOG_SUBMOD_NONE, (level), __func__, __LINE__, __VA_ARGS__)
#define HTTPD_PLOG(type, ...) msg_push_log((type), __func__, __LINE__, __VA_ARGS__)

// ---- request parser (http_parser.cpp): functions over byte spans

// Offset just past the first "\r\n\r\n" of buf[0..len), or 0 when none.
size_t http_find_head_end(const char *buf, size_t len);
// Parses the request line and header lines of a head that ends with its
// empty line (buf[0..len), edited in place: values are terminated). Fills
// method, path, token, query, version and the header fields; header keyword
// handlers run. 0, or -1 with ctx->status set (400, 405, 414, 505, ...).
int http_parse_head(http_context *ctx, char *buf, size_t len);
// URL decoding of %XX (two hex digits) in place; other "%" are kept.
size_t http_url_decode(char *s);
// Content-type index chosen from a request path.
int http_content_type_of(const char *path);
// Lexical normalisation of an absolute path ("//", ".", ".."), in place.
void http_normalise_path(char *path);
// 1 when every byte of buf[0..len) is CR or LF.
int http_only_line_breaks(const char *buf, size_t len);
// The multipart part header at buf[0..len): the offset of the part's data
// (after "\r\n\r\n"), -1 when it is not well formed, 0 when more is needed.
long http_skip_part_header(const char *buf, size_t len, const char *boundary);
// Length of a multipart body without its closing boundary (searched in the
// last 512 bytes and cut at the line break before it).
size_t http_cut_last_boundary(const char *buf, size_t len, const char *boundary);
// 1 when an "Origin" value names the same host and port as the "Host" value
// of a connection (TLS or not: the default port of a Host without one); 0
// otherwise, also for "null" and a missing Host.
int http_origin_is_host(const char *origin, const char *host, int tls);
// 1 when a "Host" value (its port left aside) is an IPv4 literal, a
// bracketed IPv6 literal, "localhost" or one of `names` (case aside); 0 for
// any other name and for a value that is not a host and port.
int http_host_allowed(const char *host, const char *const *names, size_t count);
// http_host_allowed with the camera's own names: its DHCP host name and the
// names other services registered (http_own_name_add).
int http_host_is_own(const char *host);
// Resets the per-request fields of a context.
void http_reset_request(http_context *ctx);

// ---- server core (http_server.cpp)

extern const char *const http_content_type_text[HTTP_CT_COUNT];
// The copy of "/uhttpd/main".
typedef struct uhttpd_config {
    uint16_t listen_http;
    uint16_t listen_https;
    uint16_t http_recv_timeout;
    uint32_t enabled;
    uint32_t http_enabled;
    uint32_t https_enabled;
} uhttpd_config;
const uhttpd_config *uhttpd_current_config(void);
http_method_handler http_method_lookup(int method);
http_listen_group *http_group_of(int index);
http_key_handler http_key_lookup(const char *name);
// The body bytes of the request (in header_buf or content_buf).
// Sends the answer header alone (file answers); `body_len` < 0 for none. 0 or -1.
int http_send_rsp_header(http_context *ctx, long long body_len);
// The answer header's text (appended to *out); -1 for a status without text.
int http_rsp_header_text(http_context *ctx, long long body_len, std::string *out);
// Sends an answer whose first `head_len` bytes are its header, in pieces of
// at most 4096 bytes: pieces with header bytes get 10 tries, the others
// `body_tries`. Bytes sent (fewer when the socket stayed full), or -1.
int http_send_answer(http_context *ctx, const char *data, size_t len, size_t head_len, int body_tries);
// Sends the file answer's next part on a tick. 0 to go on, -1 done or failed.
int http_async_send(http_context *ctx);

// ---- handlers (http_handlers.cpp)

int http_get_handle(http_context *ctx);
int http_post_handle(http_context *ctx);
int http_proc_data_srv(http_context *ctx);
int http_read_content(http_context *ctx);
int http_drop_content(http_context *ctx);
void http_remove_last_boundary(http_context *ctx);
void http_send_file_answer(http_context *ctx);

// ---- accounts, login and sessions (http_auth.cpp)

enum { HTTP_GROUP_ROOT = 0, HTTP_GROUP_ADMIN = 1, HTTP_GROUP_GUEST = 2 };
enum { HTTP_LOGIN_CONTEXTS = 20, HTTP_SESSIONS = 20, HTTP_FAIL_ENTRIES = 64, HTTP_LOCK_SECONDS = 1800 };
// How long the second login step may follow the challenge; a login context
// whose login has not completed lives no longer.
enum { HTTP_CHALLENGE_SECONDS = 60 };

typedef struct http_login_ctx {
    int free;
    uint32_t addr;
    int lifetime;
    char token[36];
    char tmp_key[36];
    char random_text[222];
    int authorised;
    int group;
    int user_index;
    int highest_seq;
    int last_seq;
    int seq_received;        // a "seq" was received since the context was made
    int strict;
    int seq_timer;           // event-loop timer id, -1 none
    uint64_t last_use;       // order of use, for taking over a context when the table is full
} http_login_ctx;

typedef struct http_session {
    int free;
    uint32_t addr;
    char cnonce[17];
    char dnonce[17];
    char device_confirm[97];
    char app_confirm[97];
    char secret[65];
    char tag[65];
    unsigned char key[17];
    unsigned char iv[17];
    char pwd_digest[65];
    // The account the challenge was made for: its digest is what the app
    // confirm proves, so it is also the account the login gets.
    int challenge_valid;
    int challenge_group;
    int challenge_index;
    uint32_t challenge_until;   // uptime second after which the challenge is void
    int have_key;
    uint64_t last_use;       // order of use, for taking over a record when the table is full
} http_session;

int http_auth_init(void);
int http_match_user_auth(http_context *ctx);
int http_do_authorize(http_context *ctx);
void http_make_auth_error_rsp(http_context *ctx);
int http_client_locked(uint32_t addr);
void http_auth_tick(void);
void http_drop_all_sessions(void);
http_login_ctx *http_login_find(uint32_t addr);
http_login_ctx *http_login_obtain(uint32_t addr);
http_session *http_session_find(uint32_t addr);
http_session *http_session_obtain(uint32_t addr);
// The login-failure maximum changed (module "abnormal_events").
void http_fail_set_max(int max);
void http_fail_reset(void);
int http_fail_max(void);
// 1 while the soft access point is up and onboarding has not finished.
int http_onboarding_window(void);
// "/factory_status/status".
int http_factory_status(void);
// Registers the "abnormal_events" module.
void abnormal_data_model(void);
// h(): SHA-256 of a text as 64 hex digits (the product's case) into out[65].
int http_sha256_hex(const void *data, size_t len, char out[65]);
uint32_t http_peer_addr(const http_context *ctx);   // host byte order

// ---- request front end (ds_vorn.cpp)

int http_parse_seq(http_context *ctx, const char *value);
int http_parse_vorn_tag(http_context *ctx, const char *value);
int http_check_vorn_tag(http_context *ctx);
