/*
 * Keeps the per-client RTP state: up to two streams (video and audio), each with its sockets or
 * interleaved channels, sequence counters, RTCP buffers and sender report timing. RTP4SInit (UDP)
 * or RTP4SInitByClient (interleaved) creates a stream after rtp_session_init, and RTP4SDeInit
 * frees them. For UDP video, sent datagrams are saved in a ring, and NACKs arriving through
 * RTP4SRecvControl are answered from it. The ring position and the sequence counter have to
 * advance together, since a NACKed number is turned into a slot by its distance from the next one.
 * RTP4SOnPacketSent counts packets and sends a report when one is due.
 */
#include "streaming/rtp/rtp_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "core/sslapi/sslapi.h"
#include "platform/bytes.h"
#include "platform/orva_time.h"
#include "streaming/rtsp/rtsp_common.h"

namespace {

// Null selects the monotonic clock in rtp_now_ms.
RtpClockFn g_clock;

uint32_t random_u32()
{
    uint32_t v = 0;
    // When the generator fails, the clock stands in. The multiplier is odd, so two different
    // 32-bit millisecond values cannot give the same result.
    if (ztssl_random_u32(&v) != 0)
        v = (uint32_t)util_get_monotonic_ms() * 2654435761u;
    return v;
}

RtpStream *stream_of(const RtpSession *ctx, int index)
{
    // Null covers a missing session, a bad index and a stream that was not set up, so callers need
    // one test.
    if (!ctx || index < 0 || index > 1)
        return nullptr;
    return ctx->streams[index];
}

int stream_index_of_media(int media)
{
    if (media == RTP_SETUP_MEDIA_VIDEO)
        return RTP_STREAM_VIDEO;
    if (media == RTP_SETUP_MEDIA_AUDIO)
        return RTP_STREAM_AUDIO;
    return -1;
}

void free_peer(UdpPeer **peer)
{
    // The pointer is cleared after the free, which makes a second call do nothing.
    if (*peer) {
        ZTUdpStop(*peer);
        free(*peer);
        *peer = nullptr;
    }
}

// Also works on a half-built stream: the record starts zeroed and each part is tested or may be
// null. The slot in ctx->streams is left to the caller to clear.
void free_stream(RtpSession *ctx, RtpStream *s)
{
    free_peer(&s->rtp_peer);
    free_peer(&s->rtcp_peer);
    RTP4SControlFrameDeInit(ctx, &s->rtcp_out);
    RTP4SControlFrameDeInit(ctx, &s->rtcp_in);
    if (s->retrans.nodes) {
        for (uint32_t i = 0; i < s->retrans.size; i++)
            free(s->retrans.nodes[i].buf);
        free(s->retrans.nodes);
    }
    free(s);
}

// Allocates stream `index` and runs its initialisation.
RtpStream *create_stream(RtpSession *ctx, int index, const char *destination)
{
    // A stream that already exists is refused rather than replaced, which would leak its sockets
    // and queue.
    if (ctx->streams[index])
        return nullptr;
    RtpStream *s = (RtpStream *)calloc(1, sizeof *s);
    if (!s) {
        RTSP_LOG(3, "[RTSP]no memory!");
        return nullptr;
    }
    InitZTRTPSessionContext(s);
    // The slot must be filled before RTP4SInitSession, which finds the stream through it. A failed
    // initialisation empties it again before the free.
    ctx->streams[index] = s;
    if (RTP4SInitSession(ctx, index, destination) != 0) {
        ctx->streams[index] = nullptr;
        free_stream(ctx, s);
        return nullptr;
    }
    return s;
}

bool set_multicast_ttl(UdpPeer *peer)
{
    unsigned char ttl = RTP_MULTICAST_TTL;
    return setsockopt(peer->sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0;
}

// One attempt at a UDP port pair: 0, or -1 with both peers freed.
int open_port_pair(RtpSession *ctx, RtpStream *s, const char *source)
{
    UdpPeer *rtp = (UdpPeer *)calloc(1, sizeof *rtp);
    UdpPeer *rtcp = (UdpPeer *)calloc(1, sizeof *rtcp);
    if (!rtp || !rtcp) {
        free(rtp);
        free(rtcp);
        RTSP_LOG(3, "[RTSP]no memory!");
        return -1;
    }
    // Port 0 leaves the choice to the system; the port obtained is read back from `local` once the
    // socket is started.
    udp_peer_init(rtp, 0);
    udp_peer_set_addr(rtp, s->client_rtp_port, s->dest_ip);
    // A talk session also receives the client's audio on its RTP socket.
    if (ZTUdpStart(rtp, ctx->talk_mode == 1 || ctx->talk_mode == 2 ? 0 : 1) != 0) {
        RTSP_LOG(3, "[RTSP]Failed to init UDP Data server_port!");
        free(rtp);
        free(rtcp);
        return -1;
    }
    uint16_t port = ntohs(rtp->local.sin_port);
    // RTP conventionally uses an even port and RTCP the next one up. Port 50000 pairs with 50001;
    // an odd 50001 is given up and RTP4SInit tries again. The largest even port is 65534, so
    // adding 1 cannot overflow.
    if (port & 1) {
        RTSP_LOG(1, "[RTSP]UDP Data port is odd number and try to apply a port of even number!");
        free_peer(&rtp);
        free(rtcp);
        return -1;
    }
    udp_peer_init(rtcp, (uint16_t)(port + 1));
    udp_peer_set_addr(rtcp, s->client_rtcp_port, s->dest_ip);
    if (ZTUdpStart(rtcp, 0) != 0) {
        RTSP_LOG(3, "[RTSP]Failed to init UDP Control server_port!");
        // From here on the RTP peer is running and has to be stopped as well as freed, while the
        // RTCP peer that did not start is just freed.
        free_peer(&rtp);
        free(rtcp);
        return -1;
    }
    const int follow = ctx->multicast ? 0 : 1;
    if (udp_peer_set_source(rtp, source, follow) != 0 || udp_peer_set_source(rtcp, source, follow) != 0 ||
        (ctx->multicast && (!set_multicast_ttl(rtp) || !set_multicast_ttl(rtcp)))) {
        free_peer(&rtp);
        free_peer(&rtcp);
        return -1;
    }
    // The stream takes ownership only after every step has succeeded, so a failed attempt leaves
    // it without peers and the next attempt starts afresh.
    s->rtp_peer = rtp;
    s->rtcp_peer = rtcp;
    RTSP_LOG(1, "[RTSP]In UDP Mode, server_port = %d:%d", port, port + 1);
    return 0;
}

const char *rtcp_type_name(uint8_t type)
{
    switch (type) {
    case RTCP_TYPE_SR: return "SR";
    case RTCP_TYPE_SDES: return "SDES";
    case RTCP_TYPE_BYE: return "BYE!";
    case RTCP_TYPE_APP: return "APP!";
    default: return "";
    }
}

// One NACKed packet: `delta` is its distance (negative) from the next
// sequence number the stream sends.
// The counters are read by the console on the event loop.
void count_resent(RtpSession *ctx, uint32_t len)
{
    // Relaxed order is enough, as each counter stands alone and no other data is published through
    // it.
    __atomic_fetch_add(&ctx->resent.packets, 1u, __ATOMIC_RELAXED);
    __atomic_fetch_add(&ctx->resent.bytes, (uint64_t)len, __ATOMIC_RELAXED);
}

void resend_one(RtpSession *ctx, RtpStream *s, uint16_t seq, int delta, uint64_t now, int *refused)
{
    RtpRetransQueue *q = &s->retrans;
    // `written` counts saved packets, so the last one sent has delta -1 and sits at written - 1.
    // With 200 saved, delta -3 selects position 197, masked to a slot. The signed sum covers a
    // distance larger than the number saved; the check below then rejects an empty or different
    // slot.
    RtpRetransNode *node = &q->nodes[(uint32_t)((int64_t)q->written + delta) & q->mask];
    // The saved datagram's own header says which packet it is.
    if (!node->buf || node->len < RTP_HEADER_LEN || get_be16(node->buf + 2) != seq) {
        RTSP_LOG(2, "[RTSP]Error pid or qindex!");
        return;
    }
    uint64_t age = now - node->sent_ms;
    // A packet not yet sent again counts as 300 ms old here, which just passes the wait below.
    uint64_t since = node->retransmitted_ms ? now - node->retransmitted_ms : 300;
    // A packet goes out again when it is 50 to 8000 ms old, at least 300 ms after its last repeat
    // and repeated fewer than 3 times. Sent at 1000, it is refused at 1040, resent at 1060,
    // refused at 1200 and resent at 1360. A refusal sets *refused, which holds back the remaining
    // packets of the same NACK; a slot mismatch above does not.
    if (age > 8000) {
        RTSP_LOG(2, "[RTSP](%d ms)The transmission time limit exceeds 8000 ms!(%d)", (int)age, seq);
        *refused = -1;
    } else if (age < 50) {
        RTSP_LOG(2, "[RTSP](%d ms)Wait 50 ms after send!(%d)", (int)age, seq);
        *refused = -1;
    } else if (since < 300) {
        RTSP_LOG(2, "[RTSP](%d ms)Wait 300 ms after retransmission!(%d)", (int)since, seq);
        *refused = -1;
    } else if (node->retransmissions >= 3) {
        RTSP_LOG(2, "[RTSP](%d)Retransmitted more than 4 times!(%d)", (int)node->retransmissions, seq);
        *refused = -1;
    } else if (*refused == 0) {
        // The attempt is counted before the send, so a failed send also uses up one of the three.
        node->retransmissions++;
        node->retransmitted_ms = now;
        RTSP_LOG(1, "[RTSP]resend data len = %d, pid = %u", (int)node->len, seq);
        if (ZTUdpSend(s->rtp_peer, node->buf, node->len) > 0)
            count_resent(ctx, node->len);
    }
}

}  // namespace

extern "C" {

void rtp_set_clock(RtpClockFn fn)
{
    g_clock = fn;
}

uint64_t rtp_now_ms(void)
{
    // The stamps kept in streams and queue nodes come from here and are compared by unsigned
    // subtraction. A clock that falls below a stored stamp would make the age look enormous, so a
    // replacement belongs before any stream is created.
    return g_clock ? g_clock() : (uint64_t)util_get_monotonic_ms();
}

int rtp_session_init(RtpSession *ctx, int32_t session_index, void *rtsp_session, RtpTcpSendFn tcp_send)
{
    if (!ctx) {
        RTSP_LOG(2, "[warning] !pServer return.");
        return -1;
    }
    // Clears the stream pointers without freeing them, so a session in use must go through
    // RTP4SDeInit first.
    memset(ctx, 0, sizeof *ctx);
    ctx->session_index = session_index;
    ctx->rtsp_session = rtsp_session;
    ctx->tcp_send = tcp_send;
    return 0;
}

int InitZTRTPSessionContext(RtpStream *stream)
{
    if (!stream) {
        RTSP_LOG(3, "[RTSP]param error");
        return -1;
    }
    stream->rtp_peer = nullptr;
    stream->rtcp_peer = nullptr;
    return 0;
}

int RTP4SControlFrameInit(RtpSession *ctx, ByteBuf *frame)
{
    if (!ctx || !frame) {
        RTSP_LOG(3, "[RTSP]param error");
        return -1;
    }
    return bytebuf_init(nullptr, 0, 0, RTP_CONTROL_FRAME_LEN, frame);
}

int RTP4SControlFrameDeInit(RtpSession *ctx, ByteBuf *frame)
{
    if (!ctx || !frame) {
        RTSP_LOG(3, "[RTSP]param error");
        return -1;
    }
    // The test admits a buffer that was not initialised, such as rtcp_in of an interleaved stream.
    if (frame->base)
        bytebuf_deinit(1, frame);
    return 0;
}

// Expects the stream in its slot and rtp_over_tcp already decided. On failure it frees nothing:
// create_stream releases whatever was allocated.
int RTP4SInitSession(RtpSession *ctx, int index, const char *destination)
{
    RtpStream *s = stream_of(ctx, index);
    if (!s) {
        RTSP_LOG(3, "[RTSP]param error");
        return -1;
    }
    s->index = (uint32_t)index;
    if (destination) {
        strncpy(s->dest_ip, destination, sizeof s->dest_ip - 1);
        s->dest_ip[sizeof s->dest_ip - 1] = '\0';
    }
    // An interleaved stream gets no receive buffer; its RTCP bytes can be handed straight to
    // RTP4SOnRecvControlData.
    if (RTP4SControlFrameInit(ctx, &s->rtcp_out) != 0 ||
        (!ctx->rtp_over_tcp && RTP4SControlFrameInit(ctx, &s->rtcp_in) != 0)) {
        RTSP_LOG(3, "[RTSP]no memory!");
        return -1;
    }
    // Drawn from the generator rather than a clock-seeded rand(): sessions
    // set up within the same millisecond must still differ.
    s->ssrc = random_u32();
    if (s->ssrc == 0xFFFFFFFFu)
        s->ssrc = 0;
    s->roc_out = s->roc_in = s->srtcp_index = 0;
    // Gives 2 to 65534: remainder 0 becomes 2 and 65532 becomes 65534. This counter and `seq`
    // below are drawn separately, and RTP4SNextSeq picks the one in use.
    s->srtp_seq = (uint16_t)(random_u32() % 65533 + 2);
    RtpRetransQueue *q = &s->retrans;
    q->size = RTP_RETRANS_QUEUE_SIZE;
    // Masking works as a modulo only while the queue size is a power of two.
    q->mask = RTP_RETRANS_QUEUE_SIZE - 1;
    q->written = q->latest_key_index = q->key_count = q->key_run = 0;
    // Only UDP video is ever sent again: an interleaved session keeps no
    // queue (TCP retransmits by itself and NACKs over it are refused).
    if (index == RTP_STREAM_VIDEO && !ctx->rtp_over_tcp) {
        q->nodes = (RtpRetransNode *)calloc(q->size, sizeof *q->nodes);
        if (!q->nodes) {
            RTSP_LOG(3, "[RTSP]no memory!");
            return -1;
        }
    }
    s->sdes.type = 1;
    memcpy(s->sdes.text, "QEL", 3);
    // The length delimits the text; rtcp_write_sdes looks for no terminator. Three characters make
    // a 16-byte SDES packet.
    s->sdes.len = 3;
    uint64_t now = rtp_now_ms();
    s->last_sr_ms = now;
    s->sr_slow = 0;
    s->sr_sent = 0;   // the first packet brings the first report
    s->last_rtcp_ms = now;
    s->packets = s->octets = 0;
    s->seq = (uint16_t)(random_u32() % 65533 + 2);
    s->in_use = 1;
    return 0;
}

int RTP4SInit(RtpSession *ctx, const char *destination, int media, uint16_t client_rtp_port,
              uint16_t client_rtcp_port, uint32_t multicast, const char *source)
{
    int index = stream_index_of_media(media);
    if (!ctx || !destination || index < 0) {
        RTSP_LOG(3, "[RTSP]param error");
        return -1;
    }
    ctx->playing = 0;
    // Must be set before the ports are opened, because open_port_pair reads it for the source
    // setting and the TTL.
    ctx->multicast = multicast ? 1 : 0;
    RtpStream *s = create_stream(ctx, index, destination);
    if (!s)
        return -1;
    s->client_rtp_port = client_rtp_port;
    s->client_rtcp_port = client_rtcp_port;
    const char *from = source ? source : destination;
    // The system may hand out an odd port, or the port above may be taken, so several pairs are
    // tried. When all attempts fail the stream stays in its slot without peers until RTP4SDeInit,
    // and a repeated setup of the same media is refused until then.
    for (int attempt = 0; attempt < RTP_UDP_PORT_ATTEMPTS; attempt++)
        if (open_port_pair(ctx, s, from) == 0)
            return 0;
    return -1;
}

int RTP4SInitByClient(RtpSession *ctx, void *rtsp_session, int media, uint32_t rtp_channel, uint32_t rtcp_channel)
{
    int index = stream_index_of_media(media);
    if (!ctx || index < 0) {
        RTSP_LOG(3, "[RTSP]param error");
        return -1;
    }
    // Set before create_stream, since the initialisation reads it to leave out the receive buffer
    // and the retransmission queue.
    ctx->rtp_over_tcp = 1;
    ctx->multicast = 0;
    ctx->rtsp_session = rtsp_session;
    RtpStream *s = create_stream(ctx, index, nullptr);
    if (!s)
        return -1;
    s->rtp_channel = rtp_channel;
    s->rtcp_channel = rtcp_channel;
    return 0;
}

int RTP4SDeInit(RtpSession *ctx)
{
    if (!ctx) {
        RTSP_LOG(3, "[RTSP]param error");
        return -1;
    }
    ctx->playing = 0;
    // Iterates by reference so that the slots themselves become null; a second call then finds
    // nothing to free.
    for (auto &s : ctx->streams) {
        if (s)
            free_stream(ctx, s);
        s = nullptr;
    }
    return 0;
}

int RTP4SGetServerPorts(const RtpSession *ctx, int index, int *rtp_port, int *rtcp_port)
{
    // Both results start at -1, so an interleaved stream, which has no peers, reports -1 for each.
    // Either pointer may be null.
    if (rtp_port)
        *rtp_port = -1;
    if (rtcp_port)
        *rtcp_port = -1;
    const RtpStream *s = stream_of(ctx, index);
    if (!s || !s->rtp_peer || !s->rtcp_peer)
        return -1;
    if (rtp_port)
        *rtp_port = ntohs(s->rtp_peer->local.sin_port);
    if (rtcp_port)
        *rtcp_port = ntohs(s->rtcp_peer->local.sin_port);
    return 0;
}

int RTP4SIsMulticast(const RtpSession *ctx)
{
    if (!ctx) {
        RTSP_LOG(3, "[RTSP]param error");
        return -1;
    }
    // The error value -1 is also non-zero, so a caller has to compare with 1 rather than test for
    // truth.
    return (int)ctx->multicast;
}

int RTP4SOnRecvControlData(RtpSession *ctx, int index, const uint8_t *data, uint32_t len)
{
    RtpStream *s = stream_of(ctx, index);
    if (!s || !data)
        return 0;
    uint32_t pos = 0;
    // One datagram may carry several RTCP packets back to back. `pos` never passes `len`, because
    // a packet longer than the rest ends the loop, so the unsigned difference cannot wrap.
    while (len - pos >= 4) {
        const uint8_t *p = data + pos;
        uint32_t left = len - pos;
        // The length field counts words less one: 3 means 16 bytes. The result is at least 4, so
        // each round advances.
        uint32_t plen = ((uint32_t)get_be16(p + 2) + 1) * 4;
        RTSP_LOG(0, "[RTSP]rtcp package_len len = %u, remaining size = %d", plen, (int)left);
        if (plen > left)
            break;
        uint8_t type = p[1];
        switch (type) {
        case RTCP_TYPE_NACK:
            RTSP_LOG(1, "[RTSP]RTCP:recv RTP_CONTROL_TYPE_NACK");
            // The NACK entries start after the 4-byte header and two SSRCs, at byte 12. A packet
            // of 12 bytes or less has a length field of at most 2, which RTP4OnRecvRTPNACK refuses
            // before reading any entry.
            RTP4OnRecvRTPNACK(ctx, index, plen > 12 ? p + 12 : p, get_be16(p + 2));
            break;
        case RTCP_TYPE_SR:
        case RTCP_TYPE_SDES:
        case RTCP_TYPE_BYE:
        case RTCP_TYPE_APP:
            RTSP_LOG(0, "[RTSP]RTCP:recv RTP_CONTROL_TYPE_%s", rtcp_type_name(type));
            break;
        case RTCP_TYPE_RR:
            RTSP_LOG(0, "[RTSP]RTCP:recv RTP_CONTROL_TYPE_RR");
            // A receiver report shows that the client answers, and from then on sender reports use
            // the slow interval. RTP4SInitSession starts the flag at 0.
            s->sr_slow = 1;
            break;
        case RTCP_TYPE_RTPFB:
            RTSP_LOG(1, "[RTSP]RTCP:recv RTP_CONTROL_TYPE_RTPFB!");
            // Format 1 is the generic NACK; other transport feedback is just logged.
            if ((p[0] & 0x1F) == 1)
                RTP4OnRecvRTPNACK(ctx, index, plen > 12 ? p + 12 : p, get_be16(p + 2));
            break;
        case RTCP_TYPE_PSFB:
            RTSP_LOG(1, "[RTSP]RTCP:recv RTP_CONTROL_TYPE_PSFB msg, fmt = %d!", p[0] & 0x1F);
            break;
        default:
            RTSP_LOG(1, "[RTSP]RTCP:recv unknown rtcp payload_type:%d", type);
            break;
        }
        pos += plen;
    }
    return 0;
}

int RTP4SOnRecvControl(RtpSession *ctx, int index)
{
    RtpStream *s = stream_of(ctx, index);
    if (!s || !s->rtcp_in.base)
        return 0;
    RTP4SOnRecvControlData(ctx, index, s->rtcp_in.base, bytebuf_get_pos(&s->rtcp_in));
    // Empties the buffer so that the next datagram is parsed on its own.
    bytebuf_reset(&s->rtcp_in);
    return 0;
}

int RTP4SRecvControl(RtpSession *ctx, int index)
{
    RtpStream *s = stream_of(ctx, index);
    if (!s || !s->rtcp_peer || !s->rtcp_in.base)
        return -1;
    int n = ZTUdpRecvBuffer(s->rtcp_peer, &s->rtcp_in);
    // These two codes count as nothing received: the result is 0 and last_rtcp_ms keeps its value.
    if (n == -2 || n == -3)
        return 0;
    if (n < 0)
        return -1;
    // Stamped before parsing, so a datagram with unknown content also counts as a sign of life.
    s->last_rtcp_ms = rtp_now_ms();
    RTP4SOnRecvControl(ctx, index);
    return 1;
}

int reset_rtp_retrans_node(RtpRetransNode *node)
{
    if (!node)
        return -1;
    // The buffer pointer is carried over the clearing, so a slot allocates once and reuses its
    // memory on every lap of the ring.
    uint8_t *buf = node->buf;
    memset(node, 0, sizeof *node);
    node->buf = buf;
    if (buf)
        memset(buf, 0, RTP_RETRANS_BUF_LEN);
    return 0;
}

// Stores one whole datagram, header included, because resend_one reads the sequence number from
// it. It has to be called once for every sequence number used: with 500 as the next number and 200
// saved, packet 499 is looked up at position 199. A skipped save shifts older packets away from
// their slots, and the number check then rejects them.
int save_rtppackge_2_retrans_queue(RtpSession *ctx, const uint8_t *data, uint32_t len, int is_key)
{
    RtpStream *s = stream_of(ctx, RTP_STREAM_VIDEO);
    if (!s || !s->retrans.nodes || !data) {
        RTSP_LOG(3, "[RTSP]param error");
        return -1;
    }
    if (len > RTP_RETRANS_BUF_LEN) {
        RTSP_LOG(3, "[RTSP]RTP:rtp size exceed max buf size, max_size = %d!", RTP_RETRANS_BUF_LEN);
        return -1;
    }
    RtpRetransQueue *q = &s->retrans;
    RtpRetransNode *node = &q->nodes[q->written & q->mask];
    // For the very first packet this is the last slot, which is still zeroed and therefore not a
    // key packet, so a leading key packet starts a new run.
    const RtpRetransNode *prev = &q->nodes[(q->written - 1) & q->mask];
    bool key = is_key != 0;
    bool changed = key != (prev->is_key != 0);
    if (!node->buf) {
        node->buf = (uint8_t *)calloc(1, RTP_RETRANS_BUF_LEN);
        if (!node->buf) {
            RTSP_LOG(3, "[RTSP]malloc memory failed!");
            return -1;
        }
    } else {
        reset_rtp_retrans_node(node);
    }
    // The first non-key packet closes a run. With key packets at positions 40 to 45, `written` is
    // 46 and key_run 6, which gives start 40 and count 6. Until a run closes, RTP4RetransIFrame
    // keeps using the previous one.
    if (!key && changed) {
        q->latest_key_index = q->written - q->key_run;
        q->key_count = q->key_run < q->size ? q->key_run : q->size;
        RTSP_LOG(1, "[RTSP]RTP:latest_key_frame_qindex = %d, count = %d!", (int)q->latest_key_index,
                 (int)q->key_count);
    }
    if (key) {
        // A run restarts only after a non-key packet, so key frames sent back to back count as
        // one.
        if (changed)
            q->key_run = 0;
        node->is_key = 1;
        q->key_run++;
    }
    memcpy(node->buf, data, len);
    node->len = len;
    node->sent_ms = rtp_now_ms();
    // Advanced last, so a failed allocation leaves the position unchanged.
    q->written++;
    return 0;
}

// Sends the last completed run of key packets again. The per-packet limits of resend_one are not
// applied here; the interval below bounds it instead.
int RTP4RetransIFrame(RtpSession *ctx, int index)
{
    RtpStream *s = stream_of(ctx, index);
    if (!s || !s->retrans.nodes || !s->rtp_peer) {
        RTSP_LOG(3, "[RTSP]param error");
        return -1;
    }
    RtpRetransQueue *q = &s->retrans;
    uint64_t now = rtp_now_ms();
    // One NACK costs the client a few bytes and the key frame is the
    // stream's largest unit: without a bound, NACKs would multiply the
    // stream towards wherever the client points it.
    if (s->key_resent && now - s->key_resent_ms < RTP_KEY_RESEND_INTERVAL_MS) {
        __atomic_fetch_add(&ctx->resent.key_frames_refused, 1u, __ATOMIC_RELAXED);
        RTSP_LOG(1, "[RTSP]key frame sent again %d ms ago, not again yet", (int)(now - s->key_resent_ms));
        return -1;
    }
    RTSP_LOG(2, "[RTSP]Too many frames lost, Retransmit the keyframe! latest_key_frame_qindex = %u, count = %d!",
             q->latest_key_index, (int)q->key_count);
    // Tested before the interval is started, so a request made before any key frame has completed
    // does not delay the next one.
    if (q->key_count == 0) {
        RTSP_LOG(2, "[RTSP]no i frame data!");
        return -1;
    }
    s->key_resent = 1;
    s->key_resent_ms = now;
    __atomic_fetch_add(&ctx->resent.key_frames, 1u, __ATOMIC_RELAXED);
    for (uint32_t i = 0; i < q->key_count; i++) {
        uint32_t qi = (q->latest_key_index + i) & q->mask;
        RtpRetransNode *node = &q->nodes[qi];
        // These marks also count in resend_one: a NACK for one of these packets now waits 300 ms
        // and has one repeat fewer left.
        node->retransmissions++;
        node->retransmitted_ms = now;
        // A slot reused by a later non-key packet ends the resend; the packets before it have
        // already gone out.
        if (!node->buf || !node->is_key) {
            RTSP_LOG(2, "[RTSP]qindex[%d] buf == null or is not i frame, buf = %p, is_key_frame = %d!", (int)qi,
                     static_cast<void *>(node->buf), (int)node->is_key);
            return -1;
        }
        RTSP_LOG(0, "[RTSP]retrans data[%d] len = %d, qindex = %d!", (int)i, (int)node->len, (int)qi);
        if (ZTUdpSend(s->rtp_peer, node->buf, node->len) > 0)
            count_resent(ctx, node->len);
    }
    return 0;
}

int RTP4OnRecvRTPNACK(RtpSession *ctx, int index, const uint8_t *fci, uint32_t length)
{
    RtpStream *s = stream_of(ctx, index);
    if (!s || !fci || ctx->rtp_over_tcp || !s->retrans.nodes || !s->rtp_peer) {
        RTSP_LOG(3, "[RTSP]param error");
        return -1;
    }
    // `length` is the RTCP length field, not a byte count. Without the two SSRC words it leaves
    // one 4-byte entry per word, so 4 means two entries.
    int n = (int)length - 2;
    if (n < 1) {
        RTSP_LOG(2, "[RTSP]payloadLen =  %d, fci_package_count = %d!", (int)length, n);
        return -1;
    }
    if (n > RTP_NACK_MAX_ENTRIES)
        return RTP4RetransIFrame(ctx, index);
    uint64_t now = rtp_now_ms();
    // Positions count back from the counter this session's packets really
    // carry, so they land on the packets the client names.
    const uint16_t next = RTP4SNextSeq(ctx, index);
    // Shared by all entries of this message, so one refused packet stops the sends that follow it.
    int refused = 0;
    for (int i = 0; i < n; i++) {
        uint16_t pid = get_be16(fci + 4 * i);
        uint16_t blp = get_be16(fci + 4 * i + 2);
        // The 16-bit signed difference survives the wrap: with next = 2, packet 65534 gives -4,
        // since 65534, 65535, 0 and 1 were sent after that point. Zero or more means a number not
        // sent yet.
        int delta = (int16_t)(uint16_t)(pid - next);
        if (delta >= 0) {
            RTSP_LOG(2, "[RTSP]Error pid or qindex!");
            continue;
        }
        // Anything a full queue length back or further is skipped, as its slot is the next to be
        // overwritten or already has been.
        if (delta <= -(int)RTP_RETRANS_QUEUE_SIZE) {
            RTSP_LOG(2, "[RTSP]Over window");
            continue;
        }
        resend_one(ctx, s, pid, delta, now, &refused);
        for (int k = 0; k < 16; k++) {
            // Bit k stands for packet pid + k + 1. With pid 100, mask 0x0005 and next 103, bit 0
            // asks for 101 (distance -2), while bit 2 names 103 at distance 0 and ends the loop.
            if (!(blp & (1u << k)))
                continue;
            int d = delta + k + 1;
            if (d >= 0)
                break;   // not sent yet
            resend_one(ctx, s, (uint16_t)(pid + k + 1), d, now, &refused);
        }
    }
    return 0;
}

int rtp_send_control(RtpSession *ctx, int index)
{
    RtpStream *s = stream_of(ctx, index);
    if (!s || !s->rtcp_out.base) {
        RTSP_LOG(3, "[RTSP]param error");
        return -1;
    }
    ByteBuf *f = &s->rtcp_out;
    bytebuf_mark(f);
    int rc = 0;
    if (ctx->rtp_over_tcp) {
        // Only -1 from the callback is a failure; a session without a callback fails too.
        rc = ctx->tcp_send ? ctx->tcp_send(ctx->rtsp_session, f) : -1;
        rc = rc == -1 ? -1 : 0;
    } else if (s->rtcp_peer) {
        rc = ZTUdpSendBuffer(s->rtcp_peer, f) < 0 ? -1 : 0;
    } else {
        rc = -1;
    }
    // The buffer is emptied whether or not the send worked, so a lost report is not retried but
    // replaced by the next one.
    bytebuf_reset(f);
    bytebuf_mark(f);
    return rc;
}

uint16_t RTP4SNextSeq(const RtpSession *ctx, int index)
{
    const RtpStream *s = stream_of(ctx, index);
    if (!s)
        return 0;
    // Numbering for a packet, and for matching a NACK to it, must come from the same counter, so
    // both should ask here.
    return ctx->loopback ? s->srtp_seq : s->seq;
}

void RTP4SAdvanceSeq(RtpSession *ctx, int index)
{
    RtpStream *s = stream_of(ctx, index);
    if (!s)
        return;
    if (ctx->loopback) {
        s->srtp_seq++;
        // The rollover count goes up when the number passes from 65535 to 0. It belongs to
        // srtp_seq; the plain counter below wraps without touching it.
        if (s->srtp_seq == 0)
            s->roc_out++;
    } else {
        s->seq++;
    }
}

uint32_t RTP4SSenderReportInterval(const RtpSession *ctx, int index)
{
    // The video stream's flag sets the pace for both streams; an audio stream goes by its own flag
    // just when there is no video.
    const RtpStream *v = stream_of(ctx, RTP_STREAM_VIDEO);
    if (!v)
        v = stream_of(ctx, index);
    return v && v->sr_slow ? RTP_SR_SLOW_MS : RTP_SR_FAST_MS;
}

int RTP4SSenderReportDue(const RtpSession *ctx, int index)
{
    const RtpStream *s = stream_of(ctx, index);
    if (!s)
        return 0;
    if (!s->sr_sent)
        return 1;
    // Asked for every unit of every session: no trace here.
    return rtp_now_ms() - s->last_sr_ms >= RTP4SSenderReportInterval(ctx, index);
}

int RTP4SSendSenderReport(RtpSession *ctx, int index, uint32_t rtp_ts)
{
    RtpStream *s = stream_of(ctx, index);
    if (!s || !s->rtcp_out.base) {
        RTSP_LOG(3, "[RTSP]param error");
        return -1;
    }
    ByteBuf *f = &s->rtcp_out;
    bytebuf_reset(f);
    const bool tcp = ctx->rtp_over_tcp != 0;
    // Holds four bytes for the interleaved header, which is filled in at the end when the length
    // is known.
    if (tcp && bytebuf_put_be32(0, f) != 0)
        return -1;
    struct timespec now;
    orva_clock_gettime(&now);
    RtcpSenderInfo info;
    info.ssrc = s->ssrc;
    // NTP seconds count from 1900, which is 2208988800 seconds before the Unix epoch.
    info.ntp_sec = (uint32_t)((uint64_t)now.tv_sec + 2208988800ull);
    // Scales nanoseconds to units of 1/2^32 second: 500000000 becomes 2147483648. The shifted
    // value stays below 2^62, so 64 bits are enough.
    info.ntp_frac = (uint32_t)(((uint64_t)now.tv_nsec << 32) / 1000000000ull);
    info.rtp_ts = rtp_ts;
    info.packets = s->packets;
    info.octets = s->octets;
    if (rtcp_write_sr(&info, 0, nullptr, f) != 0)
        return -1;
    // Stamped as soon as the report is written. A failure after this point waits a full interval,
    // while one before it leaves the report due.
    s->last_sr_ms = rtp_now_ms();
    s->sr_sent = 1;
    s->sdes.ssrc = s->ssrc;
    if (rtcp_write_sdes(&s->sdes, f) != 0)
        return -1;
    // Runs after both packets are in the buffer and gets offset 4 over TCP, so that the
    // interleaved header stays outside the protection.
    if (ctx->key_len && ctx->protect_rtcp && ctx->protect_rtcp(ctx, index, f, tcp ? 4 : 0) != 0)
        return -1;
    if (tcp) {
        // Read after the protection step, so bytes it appended are included. Without any, a
        // 28-byte report and a 16-byte SDES end at 48 and the header says 44.
        uint32_t end = bytebuf_get_pos(f);
        f->base[0] = '$';
        f->base[1] = (uint8_t)s->rtcp_channel;
        put_be16(f->base + 2, (uint16_t)(end - 4));
    }
    // Moves on before the send, so a failed send does not leave the same index for the next
    // report.
    s->srtcp_index++;
    return rtp_send_control(ctx, index);
}

int RTP4SOnPacketSent(RtpSession *ctx, int index, uint32_t payload_len, uint32_t rtp_ts)
{
    RtpStream *s = stream_of(ctx, index);
    if (!s)
        return -1;
    // Counted before the report is considered, so a report sent here includes this packet. The
    // octets are payload bytes only, as a sender report defines them. Returns 1 when a report went
    // out, 0 when none was due and -1 on failure.
    s->packets++;
    s->octets += payload_len;
    if (!RTP4SSenderReportDue(ctx, index))
        return 0;
    return RTP4SSendSenderReport(ctx, index, rtp_ts) == 0 ? 1 : -1;
}

}  // extern "C"
