// HTTP streaming sessions: one HTTPSession per client connection of the
// HTTP streaming server (a local TCP client, a TLS connection handed over
// by the relay layer, or a P2P connection over UDT).
//
// The protocol lives inside one long HTTP exchange. The client sends
// "POST /stream" with Digest authentication and a multipart/mixed body; the
// device answers "200 OK" with a multipart reply of its own (boundary
// "--device-stream-boundary--", every device part starting with the line
// "----device-stream-boundary--") and a "Key-Exchange" header carrying the
// nonce the media key is derived from. From then on both sides exchange
// parts: client JSON requests (preview, playback, download, talk, user
// audio upload, control commands) and "audio/mp2t" talk or upload audio;
// device JSON responses and notifications and "video/mp2t" media.
//
// Session states: 0 idle (not authenticated), 1 init (authenticated),
// 2 ready (a request was accepted, its stream is about to start),
// 3 playing, 4 pause (named, never entered).
//
// Threads: everything here runs on the transmit thread of the stream
// transmit layer (the server's serve hook calls HTTPSessionTryParse for each
// session on every pass), with the layer lock held. Code on the event loop
// touches a session only through its close request and its notification
// flags, under the server's session lock (http_server.h).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "streaming/trans/trans.h"
#include "streaming/ts/stream_pack.h"
#include "streaming/ts/talk_audio.h"
#include "platform/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZTHttpServer ZTHttpServer;
typedef struct AuthManager AuthManager;
typedef struct ztssl_client_ctx ztssl_client_ctx;

// Protocol constants.
#define HTTP_DEVICE_BOUNDARY "--device-stream-boundary--"
#define HTTP_DEVICE_PART_LINE "----device-stream-boundary--"
#define HTTP_P2P_CLIENT_END "----client-stream-boundary----"
#define HTTP_P2P_DEVICE_END "----device-stream-boundary----"

#define HTTP_SESSION_BUF_SIZE 8188
#define HTTP_REPLY_BUF_SIZE 8192
#define HTTP_RECV_TIMEOUT_MS 20000
// A client that must authenticate and has not done so this long after its
// first 401 is closed, however often it posts again.
#define HTTP_AUTH_TIMEOUT_MS 20000
#define HTTP_SEND_TIMEOUT_MS 30000
#define HTTP_MAX_SESSIONS 24
// A POST's Content-Length at or above this counts as none.
#define HTTP_CONTENT_LENGTH_LIMIT 8177
// Most bytes of a JSON part that are looked at.
#define HTTP_JSON_PART_MAX 1024
// Audio parts reach the demultiplexers in pieces of at most this size.
#define HTTP_AUDIO_PIECE 5120
#define HTTP_SESSION_ID_MODULUS 50000
#define HTTP_P2P_CONNECT_TIMEOUT_MS 10000

// Results of the part parser.
enum {
    HTTP_PARSE_DONE = 0,
    HTTP_PARSE_ERROR = -1,
    HTTP_PARSE_INCOMPLETE = -11,   // wait for more bytes
    HTTP_PARSE_MORE = -12,         // a further part follows
};

// Session states.
enum {
    HTTP_STATE_IDLE = 0,
    HTTP_STATE_INIT = 1,
    HTTP_STATE_READY = 2,
    HTTP_STATE_PLAYING = 3,
    HTTP_STATE_PAUSE = 4,
};

// Connection types.
enum {
    HTTP_CONN_LOCAL = 0,
    HTTP_CONN_RELAY = 1,
    HTTP_CONN_P2P = 2,
    HTTP_CONN_UPNP = 3,
};

#define HTTP_STREAM_NONE (-1)

// Results of HTTPSessionTryParse.
enum {
    HTTP_TRY_KEEP = 0,
    HTTP_TRY_TORN_DOWN = 1,
    HTTP_TRY_CLOSE = -1,
    HTTP_TRY_P2P_CLOSE = -3,
    HTTP_TRY_IDLE_TIMEOUT = -4,
};

// Results of the receive and send paths.
enum {
    HTTP_IO_ERROR = -1,
    HTTP_IO_TIMEOUT = -2,      // receive or send wait exceeded
    HTTP_IO_NOTHING = -3,      // nothing yet / would block (vectored sends)
    HTTP_IO_CLOSED = -4,       // peer gone
    HTTP_IO_FULL = -5,         // receive buffer full / socket send buffer full
};

// Notification flags (notify_flags).
#define HTTP_NOTIFY_LENS_MASK 0x1ull
#define HTTP_NOTIFY_MIME 0x8ull
#define HTTP_NOTIFY_LAMP 0x40ull
#define HTTP_NOTIFY_PATROL_ACTION 0x80ull
#define HTTP_NOTIFY_PATROL_POINT 0x100ull
#define HTTP_NOTIFY_PANORAMIC 0x200ull

// Transport of a P2P (UDT) connection, supplied by the P2P layer when it
// exists. Without it P2P sessions cannot run and are closed.
typedef struct HttpP2pOps {
    int (*state)(void *p2p);                                      // UDT state: 4 connecting, 5 connected
    int (*recv)(void *p2p, uint8_t *buf, uint32_t len);           // bytes, 0 nothing, <0 error
    int (*send)(void *p2p, const uint8_t *buf, uint32_t len);     // bytes, -5 full, <0 error
    void (*mark_closed)(void *p2p);
    void (*free)(void *p2p);                                      // ends the connection
    int (*fd)(void *p2p);                                         // descriptor for select, or -1
} HttpP2pOps;
void http_session_set_p2p_ops(const HttpP2pOps *ops);

// What the relay layer hands over with a relay-backed connection: its TLS
// client (already connected to the relay node), the client boundary the
// relay request announced and the bytes it already read past the request.
typedef struct HttpRelayConn {
    ztssl_client_ctx *tls;
    char boundary[129];
    const uint8_t *pending;
    uint32_t pending_len;
    uint32_t handed_over;      // set by the session on its first pass
    uint32_t in_use;           // a stream runs over it
    void *owner;               // the relay layer's own record
} HttpRelayConn;

// What the relay layer does with a relay-backed connection once its session
// is gone (transmit thread, or with the layer lock held): from that call on
// the HttpRelayConn and its TLS client are the relay layer's again.
typedef struct HttpRelayOps {
    void (*stopped)(HttpRelayConn *relay);
} HttpRelayOps;
// Null clears: relay connections are then simply freed.
void http_session_set_relay_ops(const HttpRelayOps *ops);

// The user audio file of an upload session (or, for talk, only the close).
typedef int (*http_audio_write_fn)(int fd, const uint8_t *data, uint32_t len);
typedef int (*http_audio_finish_fn)(int fd);
typedef int (*http_audio_close_fn)(int fd);

// Replies waiting to be sent, kept apart from media parts so that a reply
// never lands inside a half-sent media part. Each buffer holds
// HTTP_REPLY_BUF_SIZE bytes and exists only while it holds a reply.
typedef struct HttpReplyQueue {
    uint8_t *pending;
    uint32_t pending_len;
    uint8_t *inflight;
    uint32_t inflight_len;
    uint32_t inflight_sent;
} HttpReplyQueue;

typedef struct HTTPSession {
    uint32_t close_req;          // 1 active, 2 close on the next pass (session lock)
    uint32_t tx_close_req;       // the same, asked by the stream transmit (transmit thread only)
    int32_t sock;                // -1 closed
    uint64_t connect_ms;
    uint64_t recv_wait_ms;       // 0 when not waiting
    uint64_t send_wait_ms;
    uint64_t recv_timeout_ms;
    uint64_t send_timeout_ms;
    uint64_t challenged_ms;      // first 401 while unauthenticated, 0 none
    uint64_t auth_timeout_ms;    // HTTP_AUTH_TIMEOUT_MS
    int32_t error_code;          // of the next response
    int32_t slot;
    uint32_t open;               // 1 until torn down
    uint32_t state;
    int32_t stream;              // HTTP_STREAM_* or HTTP_STREAM_NONE
    int32_t seq;
    int32_t parse_status;
    uint32_t cseq;               // nothing sets it: 0 (not sent in a 400)
    uint32_t session_id;         // 0 until the first response
    uint32_t content_length;
    char content_type[129];
    char boundary[129];
    char user_agent[31];
    uint64_t last_activity_ms;
    char date[64];
    // HTTP_SESSION_BUF_SIZE bytes from the first receive until everything
    // in it was handled; null meanwhile.
    uint8_t *rx;
    uint32_t rx_len;
    // The pass found the connection readable (or cannot tell: TLS with
    // bytes of its own, P2P): only then is it received from.
    uint32_t rx_ready;
    char server_ip[64];
    uint32_t server_port;
    ZTHttpServer *server;
    int32_t request;             // 1 after a valid POST line, -1 otherwise
    int32_t video;               // 1 main, 2 minor, -1 none
    char token[31];
    char client_ip[32];
    char nonce[33];
    uint32_t need_auth;
    AuthManager *auth_manager;
    int32_t stream_type;         // 0 main, 1 minor; -1 404, -2 406
    float scale;
    uint32_t scale_num;          // speed as integers (numerator, denominator)
    uint32_t scale_den;
    uint32_t start_time;         // (uint32_t)-1 none
    uint32_t end_time;
    uint64_t event_mask;
    int32_t audio_fd;            // -1 none; a talk session holds 1
    int32_t audio_open_result;   // of the last upload open (0 or negative)
    http_audio_write_fn audio_write;
    http_audio_finish_fn audio_finish;
    http_audio_close_fn audio_close;
    HttpUploadSink upload_sink;
    trans_endpoint_desc ep_video;
    trans_endpoint_desc ep_audio;
    uint32_t video_attached;
    uint32_t audio_attached;
    int32_t trans_stream;        // registered playback or download stream, -1 none
    uint32_t counted;            // counted in the shared limits
    int32_t client_id;
    int32_t vod_type;
    int32_t auto_seek;
    char player_id[65];
    uint32_t client_kind;        // 1 client id, 2 player id
    uint32_t media_started;
    uint32_t data_seq;
    uint64_t notify_flags;
    uint32_t lamp_status;
    uint32_t patrol_action;
    uint32_t patrol_point;
    int32_t pano_index;
    float pano_position;
    int64_t pano_pts;
    HttpRelayConn *relay;
    void *p2p;
    uint32_t conn_type;
    HttpStreamCtx stream_ctx;
    HttpReplyQueue reply;
    uint32_t talk_mode;          // 1 half duplex, 2 echo cancellation
    uint64_t play_start_us;
    uint32_t parsed_request;     // the item just parsed was the POST request (not a part)
    uint32_t talk_announced;     // "talk started" was sent for this talk
    StgAttachArg attach_arg;     // of the playback or download client (kept for the storage)
    int32_t usr_audio_id;        // the upload's file id as the client knows it
    uint32_t usr_audio_index;    // its list index
} HTTPSession;

// ---- sessions (one pass, parsing, replies)

// One pass over the session: receive, parse what is complete, reply, start
// the stream a request asked for. HTTP_TRY_*.
int HTTPSessionTryParse(HTTPSession *s);
// The parsing half of a pass: every complete request or part in rx is
// handled (steps after the receive). HTTP_TRY_*.
int HTTPSessionProcessBuffer(HTTPSession *s);
// Parses one client part starting at rx[*pos] (after its boundary line);
// *pos moves past what was consumed. HTTP_PARSE_*.
int HTTPSessionParseMultipart(HTTPSession *s, uint32_t *pos);
// Handles one client JSON text. 0, or -1 (a protocol error: 400).
int HTTPSessionParseJson(HTTPSession *s, const char *text, size_t len);
void HTTPSession_SetState(HTTPSession *s, uint32_t state);
int HTTPSessionReplyPOST(HTTPSession *s);
int HTTPParseChangeRes(HTTPSession *s, const char *resolution);
const char *HTTPSessionStateName(uint32_t state);

// ---- transport, device parts, stream end (http_transport.cpp)

int HTTPSessionInit(HTTPSession *s);
void HTTPSessionGenerateSessionID(HTTPSession *s);
void HTTPSessionDeinit(HTTPSession *s);
int HTTPSessionSetNonBlock(HTTPSession *s, int on);
int HTTPSessionSetKeepalive(HTTPSession *s, int idle, int interval, int count);
int HTTPSessionSetSendBuf(HTTPSession *s, int bytes);
int HTTPSessionSetRecvBuf(HTTPSession *s, int bytes);
// Receives into rx: bytes, or HTTP_IO_*.
int HTTPSessionRecvByBuffer(HTTPSession *s);
// Whether the connection has something to receive on this pass, by the
// pass's read set.
int HTTPSessionRxReady(const HTTPSession *s, const fd_set *read_set);
// Gives back the receive buffer when it holds nothing (after a pass).
void HTTPSessionReleaseIdleBuffers(HTTPSession *s);
int HTTPSessionSendBuffer(HTTPSession *s, const uint8_t *data, uint32_t len);
// Media and picture parts: the pieces in order. 0, HTTP_IO_NOTHING (nothing
// could be sent yet), -2 / -1 (the session is asked to close).
int HTTPSessionSendV(HTTPSession *s, const struct iovec *iov, int count);
// Bytes sent (a short count: the socket is full), or -5 full, -2 timed out,
// -4 peer gone, -1 error.
int HTTPSession_Send(HTTPSession *s, const uint8_t *data, uint32_t len);
// Queues `len` bytes as a reply. 0, or -1 (the reply did not fit: lost).
int HttpSession_ProcessReply(HTTPSession *s, const uint8_t *data, uint32_t len);
// Sends queued replies: 0 when none are left, -3 partly sent, or the send
// error.
int HttpSession_TrySendReplyData(HTTPSession *s);
void HTTPSessionDetachStream(HTTPSession *s);
void HTTPSessionEndStream(HTTPSession *s);
int HTTPSessionReplyStop(HTTPSession *s);
// Stops the session's stream but keeps the connection.
void http_session_close(HTTPSession *s);
int HTTPSessionNotifySDcardStatus(HTTPSession *s);
int HTTPSessionNotifyStreamFinished(HTTPSession *s, int with_id);
// Queues the response part / a notification part with the given JSON text.
int http_session_queue_response(HTTPSession *s, const char *json);
int http_session_queue_notification(HTTPSession *s, const char *json);
const char *HTTPSessionConnTypeName(uint32_t type);
void HTTPSessionDate(HTTPSession *s);
int ZTSendTsDataCb(trans_endpoint_desc *desc, TransStream *stream);
void ZTSendHttpCb(trans_endpoint_desc *desc);
int ZTSendDownloadData(HTTPSession *s);
// The descriptor to select on (TCP socket, TLS socket or the P2P one).
int http_session_fd(const HTTPSession *s);
// The session-layer table the stream transmit uses (installed by the server).
const HttpStreamSessionOps *http_session_stream_ops(void);
// The P2P connection's UDT state, -1 without a P2P transport.
int http_session_p2p_state(const HTTPSession *s);
// Stops the playback of the first session of `conn_type` with this player
// id / client id (transmit thread).
void http_session_close_by_name(const char *player_id, uint32_t conn_type);
void http_session_close_by_id(int32_t client_id, uint32_t conn_type);

#ifdef __cplusplus
}
#endif
