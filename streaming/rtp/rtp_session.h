// The RTP and RTCP session layer of the RTSP server.
//
// Every RTSP session that completes a SETUP gets one RtpSession with up to
// two media streams (0 video, 1 audio). A stream sends RTP over its own pair
// of UDP sockets (to the client, or to a multicast group) or interleaved in
// the RTSP connection, keeps its sequence counters and SSRC, sends sender
// reports with an SDES CNAME, parses the client's RTCP, and answers NACK
// feedback from a 1024-packet retransmission queue of the video stream.
//
// Datagrams on a session's sockets (RTCP, and talk RTP) are taken only from
// the address the session was set up for: anyone else could otherwise point
// the stream, and the key-frame bursts a NACK triggers, at another host. The
// port may differ from the announced one (a NAT in between): the first
// datagram from that address fixes it, and later reports go there.
//
// Everything here runs on the transmit thread and does not lock.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include "media/media/bytebuf.h"
#include "streaming/rtp/rtp_packet.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RTP_CONTROL_FRAME_LEN 256
#define RTP_RETRANS_QUEUE_SIZE 1024
#define RTP_RETRANS_BUF_LEN 1460
#define RTP_UDP_PORT_ATTEMPTS 20
#define RTP_MULTICAST_TTL 5
#define RTP_SR_FAST_MS 500
#define RTP_SR_SLOW_MS 5000
// NACK entries above which the whole latest key frame is sent again.
#define RTP_NACK_MAX_ENTRIES 16
// A session gets its key frame sent again at most once in this interval,
// however many NACKs ask for it.
#define RTP_KEY_RESEND_INTERVAL_MS 1000

// Media codes of RTP4SInit and RTP4SInitByClient.
enum { RTP_SETUP_MEDIA_AUDIO = 1, RTP_SETUP_MEDIA_VIDEO = 2 };
enum { RTP_STREAM_VIDEO = 0, RTP_STREAM_AUDIO = 1 };

// Milliseconds of the clock that stamps packets, reports and NACK ages: the
// monotonic clock unless a test sets its own (null restores it).
typedef uint64_t (*RtpClockFn)(void);
void rtp_set_clock(RtpClockFn fn);
uint64_t rtp_now_ms(void);

// One UDP socket of a stream.
typedef struct UdpPeer {
    int sock;                      // -1 closed
    struct sockaddr_in local;
    struct sockaddr_in remote;     // where sends go
    uint32_t rx_packets;
    uint32_t tx_packets;
    uint64_t timeout_ms;           // 60000
    uint64_t last_rx_ms;
    // Source filter: datagrams from other addresses are dropped (network
    // order; 0 accepts any sender and never moves `remote`).
    uint32_t allowed_addr;
    uint8_t follow_sender;         // the first accepted datagram fixes remote's port
    uint8_t port_learned;
    uint32_t foreign_dropped;
} UdpPeer;

// Local address: any, `port`; counters and time zero; time-out 60000 ms;
// no socket yet; no source filter.
int udp_peer_init(UdpPeer *peer, uint16_t port);
// Remote address from dotted text and port. 0, -1 for a text that is not an
// IPv4 address.
int udp_peer_set_addr(UdpPeer *peer, uint16_t port, const char *ip);
// Takes datagrams only from `ip` (null or "" removes the filter). With
// `follow` the first datagram from it fixes the port later sends go to.
int udp_peer_set_source(UdpPeer *peer, const char *ip, int follow);

// Socket, binding and read-back of the bound address; blocking sockets get a
// 100 ms send time-out. 0, or -1 (socket closed).
int ZTUdpStart(UdpPeer *peer, int blocking);
// One datagram from the allowed sender (never waits): its length, -1 error,
// -2 nothing within the peer's time-out, -3 nothing yet.
int ZTUdpRecv(UdpPeer *peer, uint8_t *buf, uint32_t size);
// The same into `b` after resetting it; the position moves past the data.
int ZTUdpRecvBuffer(UdpPeer *peer, ByteBuf *b);
// sendto result ("[RTSP]udp send error[%d]" on failure).
int ZTUdpSend(UdpPeer *peer, const uint8_t *buf, uint32_t len);
// Sends the unread bytes of `b` (position to length) without logging.
int ZTUdpSendBuffer(UdpPeer *peer, ByteBuf *b);
int ZTUdpStop(UdpPeer *peer);

typedef struct RtpRetransNode {
    uint8_t *buf;                  // RTP_RETRANS_BUF_LEN bytes, allocated on first use
    uint32_t len;
    uint32_t is_key;
    uint32_t retransmissions;
    uint64_t sent_ms;
    uint64_t retransmitted_ms;
} RtpRetransNode;

typedef struct RtpRetransQueue {
    RtpRetransNode *nodes;         // RTP_RETRANS_QUEUE_SIZE, video stream only
    uint32_t latest_key_index;
    uint32_t key_count;
    uint32_t key_run;
    uint32_t size;
    uint32_t mask;
    uint32_t written;              // packets saved so far
} RtpRetransQueue;

// What a session sent again on its client's NACKs (counted with relaxed
// atomic adds: the console reads them from the event loop).
typedef struct RtpResendStats {
    uint32_t key_frames;           // key frames sent again
    uint32_t key_frames_refused;   // asked for within RTP_KEY_RESEND_INTERVAL_MS of the last
    uint32_t packets;              // datagrams sent again (those of key frames included)
    uint64_t bytes;
} RtpResendStats;

typedef struct RtpStream {
    uint32_t in_use;
    uint32_t index;                // RTP_STREAM_*
    uint32_t packets;              // sender counters of the sender report
    uint32_t octets;
    char dest_ip[32];
    uint16_t client_rtp_port;
    uint16_t client_rtcp_port;
    ByteBuf rtcp_out;
    ByteBuf rtcp_in;               // UDP only
    uint32_t ssrc;
    UdpPeer *rtp_peer;             // null when interleaved
    UdpPeer *rtcp_peer;
    uint32_t rtp_channel;          // interleaved
    uint32_t rtcp_channel;
    uint64_t last_sr_ms;
    uint32_t sr_slow;              // a receiver report arrived
    uint32_t sr_sent;              // a sender report went out since the set-up
    RtcpSdesChunk sdes;
    uint16_t seq;                  // plain sequence counter
    uint32_t roc_out;
    uint32_t roc_in;
    uint16_t srtp_seq;
    uint32_t srtcp_index;
    uint64_t last_rtcp_ms;
    RtpRetransQueue retrans;
    uint32_t key_resent;           // a key frame was sent again, at key_resent_ms
    uint64_t key_resent_ms;
} RtpStream;

struct RtpSession;
// Writes the unread bytes of `frame` on the RTSP connection: 0 all sent, -3
// part pending, -1 failure.
typedef int (*RtpTcpSendFn)(void *rtsp_session, ByteBuf *frame);
// SRTCP protection of the report in `frame` from byte `start` (after an
// interleave header); may append bytes. 0 or -1.
typedef int (*RtpRtcpProtectFn)(struct RtpSession *ctx, int index, ByteBuf *frame, uint32_t start);

typedef struct RtpSession {
    RtpStream *streams[3];         // 0 video, 1 audio, 2 unused
    uint32_t playing;
    int32_t session_index;
    void *rtsp_session;
    RtpTcpSendFn tcp_send;
    uint32_t rtp_over_tcp;
    uint32_t multicast;
    uint32_t key_len;              // 16 with SRTP, 0 without
    uint32_t tag_len;
    uint8_t out_master_key[32];
    uint8_t out_master_salt[16];
    uint8_t in_master_key[32];
    uint8_t in_master_salt[16];
    uint32_t talk_mode;            // 0 none, 1 half duplex, 2 full duplex
    // The SRTP loopback client: its packets carry the SRTP counter.
    uint32_t loopback;
    RtpRtcpProtectFn protect_rtcp;
    RtpResendStats resent;
} RtpSession;

// Empties the record and remembers the RTSP slot, the owning RTSP session and
// how to write on its connection. 0 / -1.
int rtp_session_init(RtpSession *ctx, int32_t session_index, void *rtsp_session, RtpTcpSendFn tcp_send);
int InitZTRTPSessionContext(RtpStream *stream);
// Fills stream `index` (allocated by the caller into ctx->streams): control
// frames, SSRC and counters, retransmission queue (video), SDES, report clock.
int RTP4SInitSession(RtpSession *ctx, int index, const char *destination);
// UDP set-up of a medium (RTP_SETUP_MEDIA_*): a port pair with an even RTP
// port and RTCP = RTP + 1, sending to `destination` at the client's ports
// (to the group for multicast, with TTL 5). `source` is the address whose
// RTCP (and talk RTP) is taken; null means the destination. 0 / -1.
int RTP4SInit(RtpSession *ctx, const char *destination, int media, uint16_t client_rtp_port,
              uint16_t client_rtcp_port, uint32_t multicast, const char *source);
// Interleaved set-up of a medium on the RTSP connection. 0 / -1.
int RTP4SInitByClient(RtpSession *ctx, void *rtsp_session, int media, uint32_t rtp_channel, uint32_t rtcp_channel);
// Stops playing, closes the peers and frees every stream. 0 / -1.
int RTP4SDeInit(RtpSession *ctx);
// Local ports of the stream's two peers; -1 (and both ports -1) without them.
int RTP4SGetServerPorts(const RtpSession *ctx, int index, int *rtp_port, int *rtcp_port);
int RTP4SIsMulticast(const RtpSession *ctx);
int RTP4SControlFrameInit(RtpSession *ctx, ByteBuf *frame);
int RTP4SControlFrameDeInit(RtpSession *ctx, ByteBuf *frame);

// Parses a compound RTCP datagram or interleaved frame for stream `index`.
// Always 0: unknown packets are skipped, a length beyond the data ends it.
int RTP4SOnRecvControlData(RtpSession *ctx, int index, const uint8_t *data, uint32_t len);
// The same over the stream's RTCP input frame.
int RTP4SOnRecvControl(RtpSession *ctx, int index);
// Reads one datagram from the stream's RTCP socket, stamps the stream's RTCP
// time and parses it. 1 parsed, 0 nothing there, -1 error.
int RTP4SRecvControl(RtpSession *ctx, int index);

// NACK feedback: `fci` points at the entries (16-bit PID, 16-bit BLP each),
// `length` is the RTCP length field (entries + 2). 0, or -1 when refused as
// a whole.
int RTP4OnRecvRTPNACK(RtpSession *ctx, int index, const uint8_t *fci, uint32_t length);
// Sends the latest saved key frame again, unless it was sent again less
// than RTP_KEY_RESEND_INTERVAL_MS ago. 0 / -1.
int RTP4RetransIFrame(RtpSession *ctx, int index);
int reset_rtp_retrans_node(RtpRetransNode *node);
// Saves one final video datagram (as sent) for retransmission; `is_key`: its
// unit holds a key NAL unit. 0 / -1.
int save_rtppackge_2_retrans_queue(RtpSession *ctx, const uint8_t *data, uint32_t len, int is_key);

// Sends the stream's RTCP output frame (UDP or interleaved) and resets it.
int rtp_send_control(RtpSession *ctx, int index);

// The sequence number the stream's next packet carries (the SRTP counter for
// the loopback client, the plain one otherwise), and its advance.
uint16_t RTP4SNextSeq(const RtpSession *ctx, int index);
void RTP4SAdvanceSeq(RtpSession *ctx, int index);

// Sender-report interval: 5000 ms once the video stream (the stream itself
// when there is none) has had a receiver report, else 500 ms.
uint32_t RTP4SSenderReportInterval(const RtpSession *ctx, int index);
// Whether stream `index` owes a sender report now: its first packet always
// brings one (a receiver report that arrives before it, as some clients send
// at once to open their NAT, must not hold it back for the slow interval:
// clients map the stream's timestamps to the clock only from it), later
// ones follow the interval.
int RTP4SSenderReportDue(const RtpSession *ctx, int index);
// Sends a sender report (report count 0, NTP time of the camera's clock) and
// the SDES CNAME for stream `index`, `rtp_ts` being the timestamp of the
// packet just sent. 0 / -1.
int RTP4SSendSenderReport(RtpSession *ctx, int index, uint32_t rtp_ts);
// Counts one sent packet and sends a sender report when the interval has
// passed. 1 report sent, 0 none, -1 error.
int RTP4SOnPacketSent(RtpSession *ctx, int index, uint32_t payload_len, uint32_t rtp_ts);

#ifdef __cplusplus
}
#endif
