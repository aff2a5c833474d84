// The RTSP server: its listening socket, the table of RTSP sessions, the
// request handling of each session, the RTP send path, and the
// `rtsp_server` module that configures all of it.
//
// Threads and locking
// -------------------
// Every session runs on the transmit thread "rtsp" (streaming/trans): the
// layer calls rtsp_fill_fdset and rtsp_poll_sessions on every pass with the
// layer lock held, and the packing and send callbacks of the RTSP streams
// run inside those passes too. So everything a session owns is touched by
// the transmit thread only, with the layer lock held.
//
// One recursive mutex, the session-table lock, guards the slots of the
// table (which slot holds which session, `count`) and the `status` word of
// every session. The event loop takes it alone to ask for closes and to
// count sessions; whatever else the event loop changes on the server (its
// listening socket on a port change, the account, the media sources, the
// server address) it changes with the layer lock held first (trans_lock),
// so that no pass runs meanwhile. Lock order: layer lock -> session-table
// lock -> the AuthManager's lock / the session-limits lock. Code holding
// only the session-table lock never calls into the transmit layer.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/select.h>
#include <sys/uio.h>

#include "core/datastore/ds.h"
#include "media/media/bytebuf.h"
#include "streaming/rtp/rtp_pack.h"
#include "streaming/rtp/rtp_session.h"
#include "streaming/rtsp/rtsp_auth.h"
#include "streaming/rtsp/rtsp_sdp.h"
#include "streaming/rtsp_server/rtsp_request.h"
#include "streaming/trans/trans.h"

#ifdef __cplusplus
extern "C" {
#endif

// A measurement build may hold more (the benchmark's 50 readers).
#ifndef ZTRTSPSERVER_MAX_SESSION
#define ZTRTSPSERVER_MAX_SESSION 24
#endif
#define RTSP_LISTEN_BACKLOG 24
#define RTSP_IDLE_TIMEOUT_MS 20000
// A client that must authenticate and has not done so this long after its
// connection was accepted is closed, however busy it keeps the connection.
#define RTSP_AUTH_TIMEOUT_MS 20000
// Connections of one address that have not authenticated yet: a further one
// takes the place of the oldest of them.
#define RTSP_UNAUTH_PER_ADDRESS 4
// Persistent-log records of connections that must authenticate: each address
// may bring this many connects in a burst, then one per interval; the others
// go to the debug log only and are counted in the next record let through.
#define RTSP_CONNECT_LOG_BURST 10
#define RTSP_CONNECT_LOG_INTERVAL_MS 6000
#define RTSP_CONNECT_LOG_ADDRESSES 32
// And all addresses together at most this many records a minute; one line
// then says how many the minute left out.
#define RTSP_CONNECT_LOG_TOTAL 30
#define RTSP_CONNECT_LOG_WINDOW_MS 60000
#define RTSP_SEND_TIMEOUT_MS 30000
// The request and reply buffers: RTSP_BUF_USABLE bytes each at most. Neither
// is held while unused: the reply buffer exists from the start of an answer
// until the socket took it, the request buffer only while part of a request
// waits for the rest (whole requests are handled from the thread's receive
// area).
#define RTSP_BUF_SIZE 8192
#define RTSP_BUF_USABLE 8188
#define RTSP_RECV_BUF_BYTES 32768
#define RTSP_DEFAULT_SEND_BUF 262144
#define RTSP_LOOPBACK_IP "127.0.0.1"
#define RTSP_WEB_CLIENT_IP "localhost"

// Sockets of a session that a pass found readable (RTSPSession.rx_ready).
#define RTSP_RX_SOCK 0x1u
#define RTSP_RX_RTCP_VIDEO 0x2u
#define RTSP_RX_RTCP_AUDIO 0x4u
#define RTSP_RX_RTP_VIDEO 0x8u
#define RTSP_RX_RTP_AUDIO 0x10u
#define RTSP_RX_ALL 0x1fu
// A playing session's RTSP connection joins the transmit thread's wait at
// least this often (and on every wait while it is not playing): what a
// playing client sends there (interleaved reports, keep-alives, TEARDOWN) is
// never urgent, while each socket in a wait costs the thread on every wake
// for a new unit. RTCP over UDP (NACKs) is waited for on every wait.
#define RTSP_PLAYING_POLL_MS 200

// Session status words.
enum { RTSP_STATUS_OPEN = 1, RTSP_STATUS_CLOSE = 2 };

// StreamSessionState.
enum {
    RTSP_STATE_IDLE = 0,
    RTSP_STATE_INIT = 1,
    RTSP_STATE_READY = 2,
    RTSP_STATE_PLAYING = 3,
    RTSP_STATE_PAUSE = 4,
};

// Stream types a DESCRIBE resolves to.
enum {
    RTSP_STREAM_MAIN = 0,
    RTSP_STREAM_MINOR = 1,
    RTSP_STREAM_AUDIO = 3,
    RTSP_STREAM_NOT_FOUND = -1,
    RTSP_STREAM_NOT_READY = -2,
};

// Results of RTSPSessionExecute besides 0 and 1.
enum {
    RTSP_EXEC_FAILURE = -1,
    RTSP_EXEC_GONE = -4,
    RTSP_EXEC_TEARDOWN = -5,
};

// Transport mask bits.
#define RTSP_TRANSPORT_AUDIO 0x1u
#define RTSP_TRANSPORT_VIDEO 0x2u

// The retry record of one medium: where the medium's unit resumes for this
// session after a send that could not complete.
typedef struct RtspRetryRecord {
    uint32_t pending;       // the unit resumes at the saved position
    uint32_t seq;           // the package's sequence number there
    uint32_t nal_offset;
    uint32_t nal_index;
    uint32_t prepared;
    uint32_t partial;       // bytes of the medium's packets still queued unwritten
    uint32_t fu_start;
} RtspRetryRecord;

// The interleaved output of a session: RTP packets, RTCP reports and RTSP
// replies, in the order they must reach the socket. A packet's payload is
// not copied: it points into the stream buffer's unit, which the transmit
// layer keeps for the endpoint as long as its send returns "not sent" (-2).
#define RTSP_TCP_BATCH 30
// An interleaved session that takes video and audio of the live streams
// rides its audio on its video: it has no endpoint of its own on the audio
// stream. One endpoint of the server keeps the audio stream's newest packets
// (the audio ring, rtsp_send.cpp), and each video write of such a session
// takes the ring's packets it has not had yet, with its own sequence
// numbers, timestamps and SSRC, into the same write. Audio units are small
// and frequent and every write costs about the same, so the audio costs the
// session no write and no visit of its own. Audio that no video write took
// within RTSP_AUDIO_HOLD_MS goes alone. Ring payloads still queued when a
// write stops short are copied into the session's audio_hold bytes, as the
// ring moves on.
#define RTSP_AUDIO_HOLD_MS 80
#define RTSP_AUDIO_RING_LEN 64
#define RTSP_TCP_QUEUE_MAX 40
#define RTSP_TCP_INLINE_MAX 64
enum { RTSP_TCP_CONTROL = -1 };
typedef struct RtspTcpEntry {
    uint8_t inline_bytes[RTSP_TCP_INLINE_MAX];
    uint32_t inline_len;
    const uint8_t *payload;
    uint32_t payload_len;
    int32_t medium;         // RTP_STREAM_VIDEO / _AUDIO, or RTSP_TCP_CONTROL
    // A packet of the unit being sent also lies, header room and payload in
    // one piece, in the unit's flat copy (rtsp_send.cpp) at flat_off while
    // that copy is of generation flat_gen (0: not there).
    uint32_t flat_off;
    uint32_t flat_gen;
    // Where the payload lies: elsewhere (0), in the audio ring (1), in the
    // session's audio_hold bytes (2).
    uint32_t payload_src;
} RtspTcpEntry;

typedef struct RtspTcpQueue {
    RtspTcpEntry entries[RTSP_TCP_QUEUE_MAX];
    uint32_t count;
    uint32_t packets;       // RTP entries among them
    uint32_t written;       // bytes of the first entry already written
    uint32_t stalled;       // the last write did not take everything
    uint32_t reply_queued;  // an entry still refers to the reply buffer
    uint32_t defer_flush;   // control frames are queued only: a write follows
} RtspTcpQueue;

struct ZTRtspServer;

typedef struct RTSPSession {
    uint32_t status;                  // RTSP_STATUS_*; under the session-table lock
    int sock;
    uint64_t recv_wait_start_ms;
    uint64_t send_wait_start_ms;
    uint64_t idle_timeout;
    uint64_t send_timeout;
    int32_t iSessionID;               // slot number
    uint32_t active;
    uint32_t state;                   // RTSP_STATE_*
    uint32_t ts_base_video;
    uint32_t ts_base_audio;
    // The unit (by its RTP time) whose codec name the SDP record was last
    // checked against: once per video unit, not per packet.
    uint32_t codec_checked_ts;
    uint32_t codec_checked;
    // The CSeq of the request being answered, as the client sent it (empty:
    // the answer carries no CSeq line).
    char cseq[RTSP_CSEQ_TEXT_MAX + 1];
    int32_t content_length;
    const char *server_ip;            // the server's, or the session's own below
    uint16_t server_port;
    uint64_t last_activity;
    const char *multicast_addr;
    uint32_t multicast_port;
    uint32_t multicast;               // the URL named "/multicastStream"
    uint32_t has_session_id;
    const char *port_keyword;         // "client_port", or "port"
    ByteBuf reply;
    ByteBuf request;
    int32_t method;
    SdpContext sdp;
    RtpSession *rtp;
    uint32_t transport_mask;
    int32_t track;
    int32_t url_kind;
    char session_id[30];
    char recv_session[31];
    int32_t server_port_video[2];
    int32_t server_port_audio[2];
    int32_t client_port_video[2];
    int32_t client_port_audio[2];
    int32_t channel_video[2];
    int32_t channel_audio[2];
    uint32_t rtp_over_tcp;
    char client_ip[32];
    char nonce[RTSP_NONCE_LEN + 1];
    uint32_t auth_needed;
    AuthManager *auth_manager;
    int32_t stream_type;
    int32_t npt;
    float scale;
    int32_t timestamp;                // -1 live
    trans_endpoint_desc video_ep;
    trans_endpoint_desc audio_ep;
    uint32_t video_attached;
    uint32_t audio_attached;
    int32_t playback_stream_id;       // -1 none
    void *tls;                        // cloud web session (not used yet)
    void *web_connection;
    uint32_t first_sent;
    int32_t client_id;
    StgAttachArg playback_arg;  // kind 1: points to client_id (the playback attach argument)
    char client_model[65];
    char client_uuid[65];
    RtspRetryRecord retry[2];         // RTP_STREAM_VIDEO, RTP_STREAM_AUDIO
    RtspTcpQueue tcp;
    uint64_t play_start_us;
    // When the connection was accepted, and how long it may stay without
    // authenticating (RTSP_AUTH_TIMEOUT_MS).
    uint64_t accept_ms;
    // The order of acceptance (ZTRtspServer.accepts when it came): which
    // session is the oldest, also among those of one millisecond.
    uint64_t accept_seq;
    uint64_t auth_timeout;
    // The address was over its share of persistent-log records when this
    // connection came: its records go to the debug log while it has not
    // authenticated.
    uint32_t log_quiet;
    // Counted in the shared stream limits while playing.
    uint32_t limit_counted;
    // The address the client reached us at, used when the device has no
    // other address to announce.
    char own_ip[64];
    // Which of the session's sockets the pass found readable (RTSP_RX_*):
    // nothing is received from the others.
    uint32_t rx_ready;
    // When the session's sockets last went into the read set of a wait.
    uint64_t read_polled_ms;
    // The transmit thread's own view of `status` == RTSP_STATUS_CLOSE: taken
    // at the start of each pass (when writers on the event loop finished)
    // and set when this thread itself asks for the close; the send path
    // looks at it for every packet.
    uint32_t close_seen;
    // Its audio rides on its video (RTSP_AUDIO_RING_LEN): 0 no, 1 yes, 2 yes
    // and started (its video went out since the last PLAY; counted among
    // the ring's riders); the ring's number of the next packet it takes.
    uint32_t audio_rides;
    uint32_t ring_next;
    // Copies of ring payloads still queued (payload_src 2): used, allocated.
    uint8_t *audio_hold;
    uint32_t audio_hold_len;
    uint32_t audio_hold_cap;
    char date[64];
} RTSPSession;

typedef struct ZTRtspServer {
    int listen_sock;
    struct sockaddr_in bind_addr;
    int32_t count;
    RTSPSession *sessions[ZTRTSPSERVER_MAX_SESSION];
    uint32_t started;
    uint32_t nonblock;
    uint16_t port;
    char server_ip[64];
    uint32_t auth_required;           // mirrors auth.auth_required
    AuthManager *auth_manager;
    RtspAuth auth;                    // the account (user, Basic text, realm)
    uint32_t ready;
    uint32_t first_client_seen;
    uint64_t accepts;                 // connections accepted; under the session-table lock
} ZTRtspServer;

// ---- clock (milliseconds) of idle and send time-outs; tests set their own
typedef uint64_t (*RtspClockFn)(void);
void rtsp_set_clock(RtspClockFn fn);
uint64_t rtsp_now_ms(void);

// ---- the session-table lock (recursive)
void rtsp_session_table_lock(void);
void rtsp_session_table_unlock(void);

// ---- server (the module's one instance unless a test makes its own)
int ZTRtspInit(ZTRtspServer *server, uint16_t port, uint32_t nonblock);
int ZTRtspStart(ZTRtspServer *server);
int ZTRtspStop(ZTRtspServer *server);
int ZTRtspDeInit(ZTRtspServer *server);
int ZTRtspUpdateServerIP(ZTRtspServer *server);
int ZTRtspAccept(ZTRtspServer *server);
int ZTRtspOnAccept(ZTRtspServer *server, int sock, const char *client_ip, void *tls, int need_auth);
// Callers hold the session-table lock (and, off the transmit thread, the
// layer lock).
int ZTRtspCloseSession(ZTRtspServer *server, int index);
int ZTRtspSetMediaInfo(ZTRtspServer *server, int index, const RtspMediaInfo *info);
// Closes every session at once; for the event loop with the layer lock held
// (restarts, module stop). 0.
int ZTRtspCloseAllSessions(ZTRtspServer *server);

// The server the hooks and callbacks below work on (the module's, or the one
// a test installed).
ZTRtspServer *rtsp_get_server(void);
void rtsp_set_server(ZTRtspServer *server);

int rtsp_close_session(int index);
// Asks the serve hook for a walk of every session by `at_ms` (rtsp_now_ms;
// 0: on the next pass). Passes may otherwise leave the sessions alone while
// every one of them plays with nothing to do. Any thread.
void rtsp_serve_due(uint64_t at_ms);

// ---- the audio ring (see RTSP_AUDIO_RING_LEN); transmit thread
// Attaches the ring's endpoint to the live audio stream `stream_id` / lets
// it go (module start and stop, or a test).
int rtsp_audio_ring_attach(int stream_id);
void rtsp_audio_ring_detach(void);
// A session set up for video and audio over its interleaved connection
// starts to play: its audio endpoint is let go and its audio rides.
void rtsp_ride_audio_begin(RTSPSession *s);
// It stops playing (PAUSE, close): it takes no audio until its video goes
// out again.
void rtsp_ride_audio_stop(RTSPSession *s);
// The ring holds audio for `s` that no video write took within
// RTSP_AUDIO_HOLD_MS; rtsp_ride_audio_write queues it and writes.
int rtsp_ride_audio_overdue(const RTSPSession *s, uint64_t now);
int rtsp_ride_audio_write(RTSPSession *s);
// Non-zero when a ring packet that went in RTSP_AUDIO_HOLD_MS ago or more
// was not taken by every rider that was playing then: a walk of the
// sessions is due. Each packet is looked at once.
int rtsp_audio_ring_due(uint64_t now);
int rtsp_fill_fdset(int max_fd, fd_set *read_set, fd_set *write_set);
int rtsp_poll_sessions(fd_set *read_set);
void rtsp_request_close_all_sessions(void);
void rtsp_request_close_all_sessions_locked(void);
void rtsp_close_all_session_by_type(int type);
int rtsp_count_sessions(uint32_t connect_mask, uint32_t kind_mask, int remote);
int rtsp_session_set_multicast(ZTRtspServer *server, int index, const char *addr, uint32_t video_port,
                               uint32_t audio_port);

// ---- session
int RTSPSessionInit(RTSPSession *s);
int RTSPSessionDeinit(RTSPSession *s);
int RTSPSessionSetNonBlock(RTSPSession *s, int on);
int RTSPSessionSetKeepalive(RTSPSession *s, int idle_s, int interval_s, int count);
int RTSPSessionSetSendBuf(RTSPSession *s, int bytes);
int RTSPSessionSetRecvBuf(RTSPSession *s, int bytes);
void RTSPSessionGenerateSessionID(RTSPSession *s);
void RTSPSession_SetState(RTSPSession *s, uint32_t state);
int RTSPSessionSetMultiCastConfig(RTSPSession *s, const char *addr, uint32_t port);
// Writes the unread bytes of `buf` (through the session's ordered output):
// 0 all sent, -3 part pending, -1 failure (-2 time-out counts as failure).
int RTSPSessionSendBuffer(RTSPSession *s, ByteBuf *buf);
// writev: bytes sent, -2 time-out, -3 would block, -1 failure.
int RTSPSessionSendV(RTSPSession *s, const struct iovec *iov, int count);
// Receives into the request buffer (or, when no part of a request is kept,
// into the thread's receive area); RTSPSessionKeepRequest then keeps what is
// left unhandled. Results as described for the server.
int RTSPSessionRecvByBuffer(RTSPSession *s);
// After the request bytes were handled: whatever is left moves into a buffer
// of the session's own, allocated then; with nothing left it is released.
// 0, -1 when no memory is left (the bytes are dropped).
int RTSPSessionKeepRequest(RTSPSession *s);
// The reply buffer is released once no queued output refers to it.
void RTSPSessionReleaseReply(RTSPSession *s);
// The third account's state for this pass: 1 enabled, 0 switched off, -1 it
// cannot be read. Read once per pass of the serve hook (not per session);
// outside a pass it is read when asked.
int rtsp_pass_account_state(void);
// Starts an answer in the reply buffer: the status line, the CSeq line (when
// there is one to echo) and the Date line. 0 / -1.
int RTSPSessionReplyStart(RTSPSession *s, const char *status);
void RTSPSessionReplyBadRequest(RTSPSession *s);
// The reply date text.
const char *RTSPSessionDate(RTSPSession *s);
int RTSPSessionExecute(RTSPSession *s);

// ---- the ordered interleaved output (rtsp_send.cpp)
// Writes as much of the queue as the socket takes: 1 everything written,
// 0 some left (the queue is stalled), -1 failure (status set to close).
int rtsp_tcp_flush(RTSPSession *s);
// Appends bytes owned by the caller's storage for this queue (copied inline
// when they fit, else referenced: replies). 0, -1 when the queue is full.
int rtsp_tcp_queue_bytes(RTSPSession *s, const uint8_t *data, uint32_t len, int32_t medium, int copy);
void rtsp_tcp_queue_clear(RTSPSession *s);
// The session layer's writer of interleaved RTCP (RtpTcpSendFn).
int rtsp_tcp_send_control(void *session, ByteBuf *frame);

// ---- send path (rtsp_send.cpp)
int ZTSendRtpQueueCb(trans_endpoint_desc *desc, TransStream *stream);
int RTPWriteAudio(const uint8_t *packet, uint32_t length, int full_duplex);
void rtp_talk_receive(RTSPSession *s);
void rtp_retry_reset(RtspRetryRecord *record, const RtpPackage *package);
int rtp_resume_endpoint(trans_endpoint_desc *desc, TransStream *stream);
int rtp_restore_stream(TransStream *stream);
int rtp_retry_reset_video(trans_endpoint_desc *desc, TransStream *stream);
uint32_t rtp_unit_tag(trans_endpoint_desc *desc, TransStream *stream);
int rtp_retry_resync(trans_endpoint_desc *desc, TransStream *stream, uint32_t tag);
// Packing callbacks of the live streams.
int rtsp_pack_prepare_video(TransStream *stream);
int rtsp_pack_prepare_audio(TransStream *stream);
int rtsp_pack_next_packet(TransStream *stream);
int rtsp_pack_is_key_unit(const AvdmUnitDesc *unit, uint32_t codec);
// Callback 9: keeps the packet just built for the in-step sessions of the unit.
void *rtsp_pack_keep_packet(TransStream *stream, int index);
// The callback tables of the live video, live audio and playback streams.
extern const trans_stream_cbs rtsp_live_video_cbs;
extern const trans_stream_cbs rtsp_live_audio_cbs;
extern const trans_stream_cbs rtsp_playback_cbs;
extern const trans_endpoint_ops rtsp_endpoint_ops;

// Optional protection of outgoing RTP (SRTP) and of incoming talk RTP. Set by
// the SRTP sessions once they exist; without them a session that asks for
// SRTP sends nothing and plays no talk audio.
// protect: `len` bytes at `buf` (room for `cap`), returns the new length or -1.
typedef int (*RtspRtpProtectFn)(RtpSession *ctx, int index, uint8_t *buf, uint32_t len, uint32_t cap);
typedef int (*RtspRtpUnprotectFn)(RtpSession *ctx, int index, uint8_t *buf, uint32_t len);
void rtsp_set_srtp_hooks(RtspRtpProtectFn protect, RtspRtpUnprotectFn unprotect);

// Cloud sessions. Message 0x600f (event loop): connect to the node, POST,
// and on 200 serve RTSP over that connection. 0 / -1.
int rtsp_web_connect(uint32_t id, const void *data, uint32_t len);
// The session closes (transmit thread, session-table lock held): the TLS
// context is released and rtspd is told (0x6010).
void rtsp_web_session_closed(RTSPSession *s);

// ---- the module (rtsp_module.cpp)
void rtsp_server_register(void);
int rtsp_server_start(void);
int rtsp_server_stop(void);
int rtsp_reload(ds_change_notice *notice);
int rtsp_restart(void);
int rtsp_query_mediainfo(int index, int multicast);
int rtsp_get_main_send_buf_size(void);
int rtsp_get_minor_send_buf_size(void);
int rtsp_get_stream_id(int type);   // packing stream of RTSP_STREAM_* type, -1
int rtsp_codec_from_text(const char *text);
uint32_t rtsp_sample_rate_from_index(uint32_t index);
int rtsp_check_authorization_session(RTSPSession *s, const char *value, int len);

// Module data model.
#define RTSP_CLIENT_LIMIT_PATH "/rtsp/client_limit"
#define RTSP_NET_CONFIG_PATH "/rtsp/net_config"
#define RTSP_MAIN_PATH "/rtsp/main"
#define RTSP_ERR_CLIENT_LIMIT (-60305)
typedef struct __attribute__((packed)) RtspClientLimit {
    int32_t max_main_num;
    int32_t max_sub_num;
} RtspClientLimit;
typedef struct __attribute__((packed)) RtspNetConfig {
    int32_t main_send_buf_size;
    int32_t minor_send_buf_size;
    int32_t p2p_send_buf_size;
} RtspNetConfig;
typedef struct __attribute__((packed)) RtspMain {
    uint32_t enabled;
} RtspMain;

#ifdef __cplusplus
}
#endif
