// The HTTP streaming server: module "http_server". One listening TCP socket
// on the port of "/cet/vhttpd", a table of 24 HTTPSession slots (local
// clients and connections handed over by the relay and P2P layers), Digest
// authentication against the root account, notifications pushed to the
// sessions from bus messages and configuration changes, the actions
// "force_iframe" (module "video"), "get_aes_key" (module "cet", root only)
// and "get_client_num" / "get_client" (module "http_client_info"), the
// console object "http", the maxima of the shared stream limits, and the
// data models "http" and "http_client_info".
//
// Threads and locking
// -------------------
// The listening socket and every session are served by the transmit thread
// through three hooks of the stream transmit layer; accept, parsing, sending
// and closing all happen there, with the layer lock held. The event loop
// (start, stop, reload, actions, message handlers, console) changes
// sessions only through their close request and notification flags, under
// the session lock. Work that replaces the session table itself (stop, the
// listener restart after a port change) takes the layer lock first, so the
// transmit thread is not serving while it runs, then the session lock.
// Lock order: layer lock -> session lock -> limits lock / stream buffers.
// The session lock is recursive.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <netinet/in.h>

#include "streaming/http/http_session.h"
#include "streaming/rtsp/rtsp_auth.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HTTP_MAX_USERS 33
#define HTTP_USER_FIELD 256
#define HTTP_REALM_LEN 64
#define HTTP_DIGEST_PARAM_MAX 256
// The last slot only ever answers "429 Stream Up To Limit".
#define HTTP_LAST_SLOT (HTTP_MAX_SESSIONS - 1)
#define HTTP_LISTEN_BACKLOG 24
#define HTTP_LOCAL_SEND_BUF (512 * 1024)
#define HTTP_LOCAL_RECV_BUF 32768
// The Digest "opaque": fixed, not checked.
#define HTTP_DIGEST_OPAQUE "31415926535897932384626433"
// Plain value of the no-account media credential; the setting the server
// works with is its RSA encryption under the device's ONVIF key.
#define HTTP_NO_ACCOUNT_CREDENTIAL "orva-stream-no-account"
#define HTTP_ONVIF_PUBLIC_KEY "/www/cert/onvif/public_key.pem"

// Error codes of the JSON answers.
#define HTTP_EC_STREAM_LIMIT (-52405)
#define HTTP_EC_TALK_LIMIT (-52411)
#define HTTP_EC_NO_STORAGE (-52422)
#define HTTP_EC_AUDIO_NAME (-52423)
#define HTTP_EC_AUDIO_LIST (-52409)
#define HTTP_EC_STREAM_TYPE (-52203)
#define HTTP_EC_CLIENT_LIMIT (-60305)

typedef int (*http_accept_hook)(void *arg, int sock, const char *addr);

struct ZTHttpServer {
    int32_t listen_fd;
    struct sockaddr_in addr;
    int32_t count;               // sessions in the table
    int32_t local_count;         // sessions that did not come from the relay
    uint32_t session_seq;        // last session_id given out
    int32_t stop_word;
    HTTPSession *sessions[HTTP_MAX_SESSIONS];
    uint32_t started;
    http_accept_hook accept_hook;
    void *accept_arg;
    uint32_t nonblock;
    uint32_t port;
    char server_ip[64];
    uint32_t auth_required;
    AuthManager auth_manager;
    uint32_t auth_manager_ready;
    char users[HTTP_MAX_USERS][HTTP_USER_FIELD];
    char passwords[HTTP_MAX_USERS][HTTP_USER_FIELD];
    char third[HTTP_MAX_USERS][HTTP_USER_FIELD];
    uint8_t user_hash[HTTP_MAX_USERS][16];
    uint32_t user_count;
    uint32_t accepting;
};

// The one server of the process.
ZTHttpServer *http_server_instance(void);
// "%s IP-Camera" with the manufacturer of "/device_info/info".
const char *http_server_realm(void);
void http_server_set_realm(const char *realm);
// Stream ids of the server's live streams in the transmit layer: the
// stream type 0 main, 1 minor, 3 audio. -1 when not registered.
int http_server_stream_id(uint32_t type);
// 1 while "/cet/media_encrypt" is on.
int http_server_media_encrypt(void);
// The session lock (recursive).
void http_session_lock(void);
void http_session_unlock(void);

// ---- the server record (transmit thread, or with the layer lock held)

int ZTHttpInit(ZTHttpServer *srv, uint32_t port, uint32_t nonblock);
int ZTHttpStart(ZTHttpServer *srv);
void ZTHttpStop(ZTHttpServer *srv);
void ZTHttpDeInit(ZTHttpServer *srv);
int ZTHttpSetAuthentication(ZTHttpServer *srv, const char *const *users, const char *const *passwords,
                            const char *const *thirds, int n);
// Checks an "Authorization:" value for `method` against the session nonce.
// 0 accepted, -1 refused, -40107 the share account cannot be read.
int ZTHttpAuthenticate(ZTHttpServer *srv, const char *header, const char *method, const char *nonce);
int http_check_auth(ZTHttpServer *srv, const char *value, int len, const char *request, const char *nonce);
int ZTHttpExecute(ZTHttpServer *srv);
// Takes over a connected socket as a session. relay: the relay hand-over
// (null for others); p2p: the P2P context (null for others); local: 1 for
// clients the server accepted itself.
int ZTHttpOnAccept(ZTHttpServer *srv, int sock, const char *addr, HttpRelayConn *relay, void *p2p, int local);
int ZTHttpCloseSession(ZTHttpServer *srv, int slot);
int http_close_session(int slot);
void http_close_all_session_by_type(int32_t stream_type);
int http_count_sessions(uint32_t what, uint32_t mask, int skip);
// Next session id: (counter + 1) mod 50000.
uint32_t http_server_next_session_id(void);
// Sets `flags` on every preview session (session lock taken per slot).
void http_server_flag_previews(uint64_t flags);

// ---- transmit hooks (transmit thread)

int http_server_fill_fdset(int max_fd, fd_set *read_set, fd_set *write_set);
int http_server_serve(fd_set *read_set);
int http_server_check_bad_fd(fd_set *read_set);

// Notifications of one session (session lock taken).
int http_send_notify(HTTPSession *s);

// ---- module (event loop)

void http_server_register(void);
int http_server_start(void);
int http_server_stop(void);
int http_server_init(void);
int http_restart(void);
int update_password(void);
int http_media_source_codec(int source);   // 0 video main, 3 audio: the codec code
const char *http_media_source_name(int source);
int http_codec_from_name(const char *name);

// The no-account credential setting: the plain value enciphered with the
// device's ONVIF public key, as base64. 0, or -1 (setting cleared).
int http_make_no_account_setting(void);

#ifdef __cplusplus
}
#endif
