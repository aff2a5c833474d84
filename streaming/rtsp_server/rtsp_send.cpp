// The RTP send path of the RTSP sessions, the ordered interleaved output of
// a session, the transmit callbacks through which an endpoint resumes a unit
// it could not take whole, and talk audio towards the speaker.
//
// Everything here runs on the transmit thread with the layer lock held.
//
// Interleaved output. A session's TCP connection carries RTP packets of two
// media, RTCP reports and RTSP replies; each must reach the socket whole and
// in order. All of them go through one queue (RtspTcpQueue): entries are
// written front to back, and a write that the socket takes only in part
// leaves the rest queued ("stalled"). Nothing new is written behind a
// stalled entry before it is finished, so a partly written packet is always
// completed first. A packet's payload is not copied: the entry points into
// the unit of the stream buffer. The send callback therefore answers "not
// sent" (-2) for every unit that still has bytes in the queue; the transmit
// layer then keeps that unit for the endpoint and offers it again, and the
// retry record says where the unit resumes: right after the last packet
// that is in the queue. (Audio that rides on video points into the audio
// ring instead, and is copied when a write stops short.)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>

#include <deque>
#include <new>
#include <vector>

#include "platform/bytes.h"
#include "platform/mi/mi_sys.h"
#include "platform/msg.h"
#include "streaming/rtsp/rtsp_common.h"
#include "streaming/rtsp_server/rtsp_server.h"
#include "streaming/ts/talk_audio.h"

namespace {

RtspRtpProtectFn g_protect;
RtspRtpUnprotectFn g_unprotect;

constexpr uint32_t kDatagramMax = 8192;
constexpr uint32_t kTalkPayloadMax = 2400;
constexpr int kTalkHighRatePt = 102;

RtpPackage *package_of(TransStream *stream)
{
    return stream ? static_cast<RtpPackage *>(stream->package) : nullptr;
}

int medium_of(const RtpPackage *pkg)
{
    return pkg->media == RTP_MEDIA_AUDIO ? RTP_STREAM_AUDIO : RTP_STREAM_VIDEO;
}

// Where the packetiser stood right after building a packet: what a retry
// record needs to resume the unit before or after that packet.
struct PackPoint {
    uint16_t seq;            // the package's next sequence number
    uint32_t nal_index;
    uint32_t prev_nal_index;
    uint32_t nal_off;        // 0 when the head NAL unit is not examined yet
    uint32_t fu_start;
    uint32_t payload_off;    // of the packet's payload in its NAL unit
};

PackPoint point_now(const RtpPackage *pkg, const RtpPacket *pk)
{
    PackPoint p;
    p.seq = pkg->seq;
    p.nal_index = pkg->nal_index;
    p.prev_nal_index = pkg->prev_nal_index;
    p.nal_off = pkg->prepared ? pkg->nal_off : 0;
    p.fu_start = pkg->fu_start;
    p.payload_off = pkg->nal_data && pk->payload >= pkg->nal_data ? (uint32_t)(pk->payload - pkg->nal_data) : 0;
    return p;
}

// A packet of the current unit kept (callback 9) so that every in-step
// session gets the unit's packets in one turn: a copy of the record with its
// own header bytes, and where the packetiser stood after building it. The
// payload still points into the unit (or into the package's converted
// audio), both alive until the next unit is prepared.
struct KeptPacket {
    RtpPacket pk;            // first: the send path gets &pk
    PackPoint after;
    uint32_t flat_off;       // of its piece in the flat copy
    uint8_t header[RTSP_TCP_INLINE_MAX];
};

// Grows to the largest unit seen; a deque, so kept packets never move.
std::deque<KeptPacket> g_kept;

// The flat copy of the unit being sent: each kept packet as room for its
// interleave and RTP headers followed by its payload, one after the other,
// as they go on the wire. A session's write of the unit then needs one
// iovec instead of two per packet: its own headers are copied into the
// room just before the write (TCP copies what it is given before sendmsg
// returns, so the next session's headers can take their place). A new
// generation begins with every unit; queue entries of an older one (a
// session whose socket stalled) are written from their own bytes as before.
std::vector<uint8_t> g_flat;
uint32_t g_flat_gen = 1;

// The packetiser's point after `pk`: its own for the packet it has just
// built, the saved one for a kept packet.
PackPoint point_of(const RtpPackage *pkg, const RtpPacket *pk)
{
    if (pk == &pkg->packet)
        return point_now(pkg, pk);
    return reinterpret_cast<const KeptPacket *>(pk)->after;
}

// Where the unit resumes when the packet `pk` is not sent at all.
void save_at_packet(RtspRetryRecord *rec, const PackPoint &pt, const RtpPacket *pk)
{
    rec->pending = 1;
    rec->seq = (uint16_t)(pt.seq - 1);
    const bool more_fragments = pk->fu && !pk->fu_end;
    rec->nal_index = more_fragments ? pt.nal_index : pt.prev_nal_index;
    rec->nal_offset = pt.payload_off;
    rec->fu_start = pk->fu_start;
    rec->prepared = 1;
}

// Where the unit resumes when the packet is queued.
void save_after_packet(RtspRetryRecord *rec, const PackPoint &pt)
{
    rec->pending = 1;
    rec->seq = pt.seq;
    rec->nal_index = pt.nal_index;
    rec->nal_offset = pt.nal_off;
    rec->fu_start = pt.fu_start;
    rec->prepared = 1;
}

// Nothing of the medium left to resume: the next unit starts at `seq`.
void retry_clear(RtspRetryRecord *rec, const PackPoint &pt)
{
    memset(rec, 0, sizeof *rec);
    rec->seq = pt.seq;
}

bool queue_holds_medium(const RtspTcpQueue *q, int medium)
{
    for (uint32_t i = 0; i < q->count; i++)
        if (q->entries[i].medium == medium)
            return true;
    return false;
}

// The interleaved RTCP writer of the session layer: reports join the queue.
int tcp_send_control(void *session, ByteBuf *frame)
{
    RTSPSession *s = static_cast<RTSPSession *>(session);
    if (!s || !frame)
        return -1;
    uint32_t n = bytebuf_remaining(frame);
    if (n == 0)
        return 0;
    if (rtsp_tcp_queue_bytes(s, frame->base + frame->pos, n, RTSP_TCP_CONTROL, 1) != 0)
        return -3;   // no room: this report is skipped, the next one follows
    if (s->tcp.defer_flush)
        return 0;    // it goes out with the batch being written
    int r = rtsp_tcp_flush(s);
    return r < 0 ? -1 : r == 1 ? 0 : -3;
}

// The RTP time of the moment a report goes out: the packet's own time moved
// on by how long ago its unit was captured. A report pairs the wall clock of
// that moment with it, so the pair stays the same whatever the packet's
// delay in the camera; clients build their timestamps (and the sync of
// audio with video) on it.
uint32_t report_time_at(uint64_t pts, uint32_t clock, uint32_t rtp_ts)
{
    uint64_t now = 0;
    if (mi_sys_get_cur_pts(&now) != 0 || now < pts)
        return rtp_ts;
    uint64_t elapsed = now - pts;
    // Recorded units (playback) are not of the live clock.
    if (elapsed > 10000000u)
        return rtp_ts;
    return rtp_ts + (uint32_t)(elapsed * clock / 1000000u);
}

uint32_t report_rtp_time(const RtpPackage *pkg, uint32_t rtp_ts)
{
    return report_time_at(pkg->last_unit.pts, pkg->clock, rtp_ts);
}

// The report's time is worked out only when one is due (a clock read).
void maybe_send_report(RTSPSession *s, int medium, const RtpPackage *pkg, uint32_t rtp_ts)
{
    if (RTP4SSenderReportDue(s->rtp, medium))
        RTP4SSendSenderReport(s->rtp, medium, report_rtp_time(pkg, rtp_ts));
}

// The rest of a unit that ended with a packet that carries nothing: what
// is still queued of it goes out now.
int finish_unit_tcp(RTSPSession *s, int medium, RtpPackage *pkg, const RtpPacket *pk, trans_endpoint_desc *desc)
{
    RtspTcpQueue *q = &s->tcp;
    if (q->count == 0)
        return 0;
    int r = rtsp_tcp_flush(s);
    if (r < 0)
        return -1;
    if (r == 0 && queue_holds_medium(q, medium)) {
        save_after_packet(&s->retry[medium], point_of(pkg, pk));
        return -2;
    }
    desc->last_packet = 0;
    return 0;
}

// This session's header of the packet into `out`: its sequence number, its
// timestamp base and SSRC.
void session_header_of(RTSPSession *s, int medium, const uint8_t *header, uint32_t header_len, uint8_t *out,
                       uint32_t rtp_ts)
{
    memcpy(out, header, header_len);
    put_be16(out + 2, RTP4SNextSeq(s->rtp, medium));
    put_be32(out + 4, rtp_ts);
    put_be32(out + 8, s->rtp->streams[medium]->ssrc);
    out[0] &= (uint8_t)~0x10;   // no header extension of ours
}

void session_header(RTSPSession *s, int medium, const RtpPacket *pk, uint8_t *out, uint32_t rtp_ts)
{
    session_header_of(s, medium, pk->header, pk->header_len, out, rtp_ts);
}

// ------------------------------------------------------------ the audio ring
//
// The live audio stream's newest packets as the ring's endpoint got them,
// for the sessions whose audio rides on their video. Packet number n (of
// g_ring_head so far, wrapping) lies in slot n % RTSP_AUDIO_RING_LEN while
// g_ring_head - n <= RTSP_AUDIO_RING_LEN. A rider that falls further behind
// than that loses the oldest (its own sequence numbers go on by one).
struct RingSlot {
    std::vector<uint8_t> bytes;   // the RTP header, then the payload
    uint32_t header_len;
    uint32_t timestamp;           // the packet's RTP time
    uint64_t pts;                 // its unit's capture time, and the clock rate: for reports
    uint32_t clock;
    uint64_t in_ms;               // rtsp_now_ms when it went in
    uint32_t riders;              // riders started then
    uint32_t taken;               // riders that took it
};

RingSlot g_ring[RTSP_AUDIO_RING_LEN];
uint32_t g_ring_head;       // packets that went in
uint32_t g_ring_checked;    // rtsp_audio_ring_due looked at those before it
uint32_t g_riders;          // sessions with audio_rides 2
trans_endpoint_desc g_ring_ep;
bool g_ring_attached;       // written under the layer lock

RingSlot &ring_slot(uint32_t n)
{
    return g_ring[n % RTSP_AUDIO_RING_LEN];
}

// The send callback of the ring's endpoint: every packet goes in.
int ring_collect(trans_endpoint_desc *desc, TransStream *stream)
{
    RtpPackage *pkg = package_of(stream);
    const RtpPacket *pk = desc ? static_cast<const RtpPacket *>(desc->send_data) : nullptr;
    if (!pkg || !pk)
        return 0;
    desc->last_packet = 0;
    if (!pk->header || !pk->payload || pk->header_len < RTP_HEADER_LEN || 4 + pk->header_len > RTSP_TCP_INLINE_MAX ||
        pk->header_len + pk->payload_len > kDatagramMax - 64)
        return 0;
    RingSlot &r = ring_slot(g_ring_head);
    try {
        r.bytes.assign(pk->header, pk->header + pk->header_len);
        r.bytes.insert(r.bytes.end(), pk->payload, pk->payload + pk->payload_len);
    } catch (const std::bad_alloc &) {
        r.bytes.clear();
        return 0;
    }
    r.header_len = pk->header_len;
    r.timestamp = pk->timestamp;
    r.pts = pkg->last_unit.pts;
    r.clock = pkg->clock;
    r.in_ms = rtsp_now_ms();
    r.riders = g_riders;
    r.taken = 0;
    g_ring_head++;
    return 0;
}

const trans_endpoint_ops k_ring_ops = {
    .send = ring_collect, .end_of_stream = nullptr, .warm = nullptr, .send_unit = nullptr};

// The rider's video went out: from now on it takes what comes in.
void ride_start(RTSPSession *s)
{
    s->audio_rides = 2;
    s->ring_next = g_ring_head;
    g_riders++;
}

// This session's interleave and RTP headers of ring packet `r` into `out`
// (its sequence number, timestamp and SSRC; the medium's counters and the
// packet's takers move on). Returns their length.
uint32_t ring_header(RTSPSession *s, RtpStream *ast, RingSlot &r, uint8_t *out)
{
    if (s->ts_base_audio == 0)
        s->ts_base_audio = r.timestamp;
    out[0] = '$';
    out[1] = (uint8_t)ast->rtp_channel;
    put_be16(out + 2, (uint16_t)r.bytes.size());
    session_header_of(s, RTP_STREAM_AUDIO, r.bytes.data(), r.header_len, out + 4, r.timestamp - s->ts_base_audio);
    RTP4SAdvanceSeq(s->rtp, RTP_STREAM_AUDIO);
    r.taken++;
    ast->packets++;
    ast->octets += (uint32_t)(r.bytes.size() - r.header_len);
    return 4 + r.header_len;
}

// A queue entry of ring packet `r` with the headers `header`.
void ring_entry(RtspTcpEntry *e, const uint8_t *header, uint32_t header_len, const RingSlot &r)
{
    if (e->inline_bytes != header)
        memcpy(e->inline_bytes, header, header_len);
    e->inline_len = header_len;
    e->payload = r.bytes.data() + r.header_len;
    e->payload_len = (uint32_t)(r.bytes.size() - r.header_len);
    e->medium = RTP_STREAM_AUDIO;
    e->flat_gen = 0;
    e->payload_src = 1;
}

// Queues the ring's packets `s` has not had, as far as its queue has room
// (two entries are left: a report, and the video packet a batch may wait
// for), with a sender report behind them when one is due. Nothing while a
// write stopped short: the audio waits in the ring rather than taking the
// room the video needs to resume, and goes once the socket takes data again.
void ride_take(RTSPSession *s)
{
    RtpStream *st = s->rtp ? s->rtp->streams[RTP_STREAM_AUDIO] : nullptr;
    if (s->audio_rides != 2 || !st || s->ring_next == g_ring_head || s->tcp.stalled)
        return;
    if (g_ring_head - s->ring_next > RTSP_AUDIO_RING_LEN)
        s->ring_next = g_ring_head - RTSP_AUDIO_RING_LEN;
    RtspTcpQueue *q = &s->tcp;
    const RingSlot *last = nullptr;
    uint32_t last_ts = 0;
    while (s->ring_next != g_ring_head && q->count + 2 < RTSP_TCP_QUEUE_MAX) {
        RingSlot &r = ring_slot(s->ring_next++);
        if (r.bytes.size() < r.header_len || r.header_len == 0)
            continue;
        RtspTcpEntry *e = &q->entries[q->count++];
        ring_entry(e, e->inline_bytes, ring_header(s, st, r, e->inline_bytes), r);
        q->packets++;
        const uint32_t rtp_ts = r.timestamp - s->ts_base_audio;
        last = &r;
        last_ts = rtp_ts;
    }
    if (last && RTP4SSenderReportDue(s->rtp, RTP_STREAM_AUDIO)) {
        const uint32_t defer = q->defer_flush;
        q->defer_flush = 1;
        RTP4SSendSenderReport(s->rtp, RTP_STREAM_AUDIO, report_time_at(last->pts, last->clock, last_ts));
        q->defer_flush = defer;
    }
}

// A write stopped short: the ring payloads still queued are copied into
// the session's own bytes, as the ring moves on without it. The copies of
// earlier stops that are still queued move to the front of a new block
// when the block is full, so it never grows past what the queue holds.
int keep_ring_payloads(RTSPSession *s)
{
    RtspTcpQueue *q = &s->tcp;
    uint32_t need = 0, live = 0;
    for (uint32_t i = 0; i < q->count; i++) {
        const RtspTcpEntry *e = &q->entries[i];
        if (e->payload_src == 1)
            need += e->payload_len;
        else if (e->payload_src == 2)
            live += e->payload_len;
    }
    if (need == 0)
        return 0;
    if (s->audio_hold_len + need > s->audio_hold_cap) {
        const uint32_t cap = 2 * (live + need) > 2048 ? 2 * (live + need) : 2048;
        uint8_t *block = static_cast<uint8_t *>(malloc(cap));
        if (!block)
            return -1;
        uint32_t len = 0;
        for (uint32_t i = 0; i < q->count; i++) {
            RtspTcpEntry *e = &q->entries[i];
            if (e->payload_src != 2)
                continue;
            memcpy(block + len, e->payload, e->payload_len);
            e->payload = block + len;
            len += e->payload_len;
        }
        free(s->audio_hold);
        s->audio_hold = block;
        s->audio_hold_len = len;
        s->audio_hold_cap = cap;
    }
    for (uint32_t i = 0; i < q->count; i++) {
        RtspTcpEntry *e = &q->entries[i];
        if (e->payload_src != 1)
            continue;
        memcpy(s->audio_hold + s->audio_hold_len, e->payload, e->payload_len);
        e->payload = s->audio_hold + s->audio_hold_len;
        e->payload_src = 2;
        s->audio_hold_len += e->payload_len;
    }
    return 0;
}

int send_tcp(RTSPSession *s, int medium, RtpPackage *pkg, RtpPacket *pk, trans_endpoint_desc *desc,
             uint32_t rtp_ts)
{
    RtspTcpQueue *q = &s->tcp;
    RtspRetryRecord *rec = &s->retry[medium];
    RtpStream *st = s->rtp->streams[medium];
    if (q->stalled && rtsp_tcp_flush(s) < 0)
        return -1;
    if (q->count >= RTSP_TCP_QUEUE_MAX || 4 + pk->header_len > RTSP_TCP_INLINE_MAX) {
        save_at_packet(rec, point_of(pkg, pk), pk);
        return -2;
    }
    // Audio that rides on this video and came in since its last packet goes
    // in front of it, in the same write.
    if (medium == RTP_STREAM_VIDEO && s->audio_rides) {
        if (s->audio_rides == 1)
            ride_start(s);
        ride_take(s);
    }
    RtspTcpEntry *e = &q->entries[q->count];
    const uint32_t rtp_len = pk->header_len + pk->payload_len;
    e->inline_bytes[0] = '$';
    e->inline_bytes[1] = (uint8_t)st->rtp_channel;
    put_be16(e->inline_bytes + 2, (uint16_t)rtp_len);
    session_header(s, medium, pk, e->inline_bytes + 4, rtp_ts);
    e->inline_len = 4 + pk->header_len;
    e->payload = pk->payload;
    e->payload_len = pk->payload_len;
    e->medium = medium;
    e->payload_src = 0;
    if (pk != &pkg->packet) {
        e->flat_off = reinterpret_cast<const KeptPacket *>(pk)->flat_off;
        e->flat_gen = g_flat_gen;
    } else {
        e->flat_gen = 0;
    }
    q->count++;
    q->packets++;
    st->packets++;
    st->octets += pk->payload_len;
    RTP4SAdvanceSeq(s->rtp, medium);
    const PackPoint pt = point_of(pkg, pk);
    if (!desc->last_packet && q->packets < RTSP_TCP_BATCH && !q->stalled) {
        retry_clear(rec, pt);
        return 0;
    }
    // A sender report that is due goes behind the batch, in the same write.
    q->defer_flush = 1;
    maybe_send_report(s, medium, pkg, rtp_ts);
    q->defer_flush = 0;
    int r = rtsp_tcp_flush(s);
    if (r < 0)
        return -1;
    if (r == 0) {
        save_after_packet(rec, pt);
        rec->partial = 1;
        return -2;
    }
    desc->last_packet = 0;
    retry_clear(rec, pt);
    return 0;
}

// A sender report of one medium as the session layer wrote it, when one
// was due: its bytes for a write of our own.
struct Report {
    uint8_t bytes[RTSP_TCP_INLINE_MAX];
    uint32_t len = 0;
};

void take_report(RTSPSession *s, int medium, uint32_t rtp_ts, Report *out)
{
    out->len = 0;
    if (!RTP4SSenderReportDue(s->rtp, medium))
        return;
    RtspTcpQueue *q = &s->tcp;
    const uint32_t before = q->count;
    q->defer_flush = 1;
    RTP4SSendSenderReport(s->rtp, medium, rtp_ts);
    q->defer_flush = 0;
    // Queued behind nothing (the queue was empty): taken out again.
    if (q->count == before + 1 && q->entries[before].medium == RTSP_TCP_CONTROL && !q->entries[before].payload) {
        out->len = q->entries[before].inline_len;
        memcpy(out->bytes, q->entries[before].inline_bytes, out->len);
    }
    q->count = before;
}

void put_report(RtspTcpQueue *q, const Report &r)
{
    if (!r.len)
        return;
    RtspTcpEntry *e = &q->entries[q->count++];
    memcpy(e->inline_bytes, r.bytes, r.len);
    e->inline_len = r.len;
    e->payload = nullptr;
    e->payload_len = 0;
    e->medium = RTSP_TCP_CONTROL;
    e->flat_gen = 0;
    e->payload_src = 0;
}

// Audio packets a rider's unit write takes in front of the video, at most;
// a rider further behind goes the packet-by-packet way.
constexpr uint32_t kUnitAudioMax = 8;

bool in_reply_buffer(const RTSPSession *s, const uint8_t *p)
{
    return s->reply.base && p >= s->reply.base && p < s->reply.base + RTSP_BUF_SIZE;
}

// `n` bytes of the queue went out: what went out whole leaves it, and how
// far the first rest went is kept.
void queue_consume(RTSPSession *s, uint32_t n)
{
    RtspTcpQueue *q = &s->tcp;
    uint32_t left = n, done = 0, written = q->written;
    while (done < q->count) {
        const RtspTcpEntry *e = &q->entries[done];
        uint32_t rest = e->inline_len + e->payload_len - written;
        if (left < rest) {
            written += left;
            break;
        }
        left -= rest;
        written = 0;
        if (e->medium >= 0)
            q->packets--;
        if (e->payload && in_reply_buffer(s, e->payload))
            q->reply_queued = 0;
        done++;
    }
    if (done > 0) {
        memmove(q->entries, q->entries + done, (q->count - done) * sizeof q->entries[0]);
        q->count -= done;
    }
    q->written = written;
}

// A whole kept video unit to a session in step, playing over its
// interleaved connection with nothing queued: its headers go into the
// unit's flat copy and the unit, behind the audio that rides on it, leaves
// in one write, without a queue entry per packet. Only when the socket takes
// less are the entries made, as the packet-by-packet way would have queued
// them, and the rest waits in the queue. TRANS_UNIT_BY_PACKET when anything
// is out of the ordinary (the first unit, a resumed unit, audio far behind ...).
int send_unit_tcp(RTSPSession *s, RtpPackage *pkg, void *const *packets, int n, trans_endpoint_desc *desc)
{
    RtpSession *rtp = s->rtp;
    if (s->close_seen || !rtp || !rtp->playing || !rtp->rtp_over_tcp || rtp->multicast || rtp->loopback ||
        !s->first_sent || s->ts_base_video == 0 || n <= 0 || n > RTSP_TCP_BATCH)
        return TRANS_UNIT_BY_PACKET;
    if (pkg->media == RTP_MEDIA_AUDIO || (pkg->codec != RTP_CODEC_H264 && pkg->codec != RTP_CODEC_H265))
        return TRANS_UNIT_BY_PACKET;
    RtpStream *st = rtp->streams[RTP_STREAM_VIDEO];
    RtspTcpQueue *q = &s->tcp;
    if (!st || q->count || q->stalled || s->retry[RTP_STREAM_VIDEO].pending)
        return TRANS_UNIT_BY_PACKET;
    RtpStream *ast = rtp->streams[RTP_STREAM_AUDIO];
    uint32_t audio = 0;
    if (s->audio_rides) {
        if (s->audio_rides != 2 || !ast)
            return TRANS_UNIT_BY_PACKET;
        audio = g_ring_head - s->ring_next;
        if (audio > kUnitAudioMax)
            return TRANS_UNIT_BY_PACKET;
    }
    const KeptPacket *first = reinterpret_cast<const KeptPacket *>(packets[0]);
    const KeptPacket *last = reinterpret_cast<const KeptPacket *>(packets[n - 1]);
    // Every packet kept, with its piece right behind the one before it.
    uint32_t end = first->flat_off;
    for (int i = 0; i < n; i++) {
        const RtpPacket *pk = static_cast<const RtpPacket *>(packets[i]);
        const KeptPacket *k = reinterpret_cast<const KeptPacket *>(pk);
        if (pk == &pkg->packet || !pk->header || !pk->payload || pk->header_len < RTP_HEADER_LEN ||
            4 + pk->header_len > RTSP_TCP_INLINE_MAX || pk->header_len + pk->payload_len > kDatagramMax - 64 ||
            k->flat_off != end)
            return TRANS_UNIT_BY_PACKET;
        end += 4 + pk->header_len + pk->payload_len;
    }
    if ((size_t)end > g_flat.size())
        return TRANS_UNIT_BY_PACKET;
    if (!s->codec_checked || s->codec_checked_ts != first->pk.timestamp) {
        const char *name = pkg->codec == RTP_CODEC_H265 ? "H265" : "H264";
        if (strcmp(s->sdp.media.video_codec, name) != 0)
            snprintf(s->sdp.media.video_codec, sizeof s->sdp.media.video_codec, "%s", name);
        s->codec_checked = 1;
        s->codec_checked_ts = first->pk.timestamp;
    }

    // The audio in front: a header of this session's own per packet, then
    // the payload in the ring.
    uint8_t aheader[kUnitAudioMax][4 + RTSP_TCP_INLINE_MAX];
    uint32_t aheader_len[kUnitAudioMax];
    const RingSlot *aslot[kUnitAudioMax];
    struct iovec iov[2 * kUnitAudioMax + 3];
    int niov = 0;
    size_t total = 0;
    for (uint32_t j = 0; j < audio; j++) {
        RingSlot &r = ring_slot(s->ring_next + j);
        aslot[j] = &r;
        aheader_len[j] = ring_header(s, ast, r, aheader[j]);
        iov[niov++] = {aheader[j], aheader_len[j]};
        iov[niov++] = {const_cast<uint8_t *>(r.bytes.data() + r.header_len), r.bytes.size() - r.header_len};
        total += r.bytes.size() + 4;
    }
    s->ring_next += audio;
    // A sender report that is due goes behind the packets of its medium.
    Report areport, vreport;
    if (audio)
        take_report(s, RTP_STREAM_AUDIO,
                    report_time_at(aslot[audio - 1]->pts, aslot[audio - 1]->clock,
                                   aslot[audio - 1]->timestamp - s->ts_base_audio),
                    &areport);
    if (areport.len) {
        iov[niov++] = {areport.bytes, areport.len};
        total += areport.len;
    }
    // The video: each packet's headers into its room in the flat copy.
    uint8_t *flat = g_flat.data();
    const uint32_t base = s->ts_base_video;
    uint32_t octets = 0;
    for (int i = 0; i < n; i++) {
        const KeptPacket *k = reinterpret_cast<const KeptPacket *>(packets[i]);
        uint8_t *piece = flat + k->flat_off;
        piece[0] = '$';
        piece[1] = (uint8_t)st->rtp_channel;
        put_be16(piece + 2, (uint16_t)(k->pk.header_len + k->pk.payload_len));
        session_header(s, RTP_STREAM_VIDEO, &k->pk, piece + 4, k->pk.timestamp - base);
        RTP4SAdvanceSeq(rtp, RTP_STREAM_VIDEO);
        octets += k->pk.payload_len;
    }
    const size_t vlen = end - first->flat_off;
    iov[niov++] = {flat + first->flat_off, vlen};
    total += vlen;
    st->packets += (uint32_t)n;
    st->octets += octets;
    take_report(s, RTP_STREAM_VIDEO, report_rtp_time(pkg, last->pk.timestamp - base), &vreport);
    if (vreport.len) {
        iov[niov++] = {vreport.bytes, vreport.len};
        total += vreport.len;
    }
    const int r = RTSPSessionSendV(s, iov, niov);
    if (r < 0 && r != -3)
        return -1;
    desc->last_packet = 0;
    if (r >= 0 && (size_t)r == total) {
        retry_clear(&s->retry[RTP_STREAM_VIDEO], last->after);
        return 0;
    }
    // Short: the whole write as entries, less what went out.
    for (uint32_t j = 0; j < audio; j++) {
        ring_entry(&q->entries[q->count++], aheader[j], aheader_len[j], *aslot[j]);
        q->packets++;
    }
    put_report(q, areport);
    for (int i = 0; i < n; i++) {
        const KeptPacket *k = reinterpret_cast<const KeptPacket *>(packets[i]);
        RtspTcpEntry *e = &q->entries[q->count++];
        e->inline_len = 4 + k->pk.header_len;
        memcpy(e->inline_bytes, flat + k->flat_off, e->inline_len);
        e->payload = k->pk.payload;
        e->payload_len = k->pk.payload_len;
        e->medium = RTP_STREAM_VIDEO;
        e->flat_off = k->flat_off;
        e->flat_gen = g_flat_gen;
        e->payload_src = 0;
        q->packets++;
    }
    put_report(q, vreport);
    queue_consume(s, r > 0 ? (uint32_t)r : 0);
    q->stalled = 1;
    if (keep_ring_payloads(s) < 0)
        return -1;
    RtspRetryRecord *rec = &s->retry[RTP_STREAM_VIDEO];
    save_after_packet(rec, last->after);
    rec->partial = 1;
    return -2;
}

int send_udp(RTSPSession *s, int medium, RtpPackage *pkg, RtpPacket *pk, uint8_t *dgram, uint32_t rtp_ts)
{
    RtpSession *ctx = s->rtp;
    RtpStream *st = ctx->streams[medium];
    if (!st->rtp_peer)
        return 0;
    uint32_t len = pk->header_len + pk->payload_len;
    memcpy(dgram + pk->header_len, pk->payload, pk->payload_len);
    if (ctx->key_len) {
        int n = g_protect ? g_protect(ctx, medium, dgram, len, kDatagramMax) : -1;
        if (n < 0)
            return 0;   // no protection available: nothing leaves in the clear
        len = (uint32_t)n;
    }
    if (medium == RTP_STREAM_VIDEO)
        save_rtppackge_2_retrans_queue(ctx, dgram, len, pkg->unit_has_key ? 1 : 0);
    ZTUdpSend(st->rtp_peer, dgram, len);
    RTP4SOnPacketSent(ctx, medium, pk->payload_len, report_rtp_time(pkg, rtp_ts));
    RTP4SAdvanceSeq(ctx, medium);
    retry_clear(&s->retry[medium], point_of(pkg, pk));
    return 0;
}

}  // namespace

extern "C" {

void rtsp_set_srtp_hooks(RtspRtpProtectFn protect, RtspRtpUnprotectFn unprotect)
{
    g_protect = protect;
    g_unprotect = unprotect;
}

// ------------------------------------------------------------ TCP queue

void rtsp_tcp_queue_clear(RTSPSession *s)
{
    if (!s)
        return;
    s->tcp.count = s->tcp.packets = s->tcp.written = s->tcp.stalled = s->tcp.reply_queued = 0;
    s->audio_hold_len = 0;
}

int rtsp_tcp_queue_bytes(RTSPSession *s, const uint8_t *data, uint32_t len, int32_t medium, int copy)
{
    if (!s || !data)
        return -1;
    RtspTcpQueue *q = &s->tcp;
    if (q->count >= RTSP_TCP_QUEUE_MAX || (copy && len > RTSP_TCP_INLINE_MAX))
        return -1;
    RtspTcpEntry *e = &q->entries[q->count];
    if (copy) {
        memcpy(e->inline_bytes, data, len);
        e->inline_len = len;
        e->payload = nullptr;
        e->payload_len = 0;
    } else {
        e->inline_len = 0;
        e->payload = data;
        e->payload_len = len;
        if (in_reply_buffer(s, data))
            q->reply_queued = 1;
    }
    e->medium = medium;
    e->flat_gen = 0;
    e->payload_src = 0;
    q->count++;
    if (medium >= 0)
        q->packets++;
    return 0;
}

int rtsp_tcp_flush(RTSPSession *s)
{
    if (!s)
        return -1;
    RtspTcpQueue *q = &s->tcp;
    while (q->count > 0) {
        struct iovec iov[2 * RTSP_TCP_QUEUE_MAX];
        int n = 0;
        for (uint32_t i = 0; i < q->count; i++) {
            const RtspTcpEntry *e = &q->entries[i];
            uint32_t skip = i == 0 ? q->written : 0;
            if (e->flat_gen == g_flat_gen && skip == 0 && (size_t)e->flat_off + e->inline_len + e->payload_len <= g_flat.size()) {
                // The packet's piece of the flat copy, with this session's
                // headers; joined to the piece before it where they touch.
                uint8_t *piece = g_flat.data() + e->flat_off;
                memcpy(piece, e->inline_bytes, e->inline_len);
                const size_t len = (size_t)e->inline_len + e->payload_len;
                if (n > 0 && static_cast<uint8_t *>(iov[n - 1].iov_base) + iov[n - 1].iov_len == piece) {
                    iov[n - 1].iov_len += len;
                } else {
                    iov[n].iov_base = piece;
                    iov[n].iov_len = len;
                    n++;
                }
                continue;
            }
            if (skip < e->inline_len) {
                iov[n].iov_base = const_cast<uint8_t *>(e->inline_bytes + skip);
                iov[n].iov_len = e->inline_len - skip;
                n++;
                skip = 0;
            } else {
                skip -= e->inline_len;
            }
            if (e->payload_len > skip) {
                iov[n].iov_base = const_cast<uint8_t *>(e->payload + skip);
                iov[n].iov_len = e->payload_len - skip;
                n++;
            }
        }
        if (n == 0)
            break;
        int r = RTSPSessionSendV(s, iov, n);
        if (r == -3) {
            q->stalled = 1;
            return keep_ring_payloads(s) < 0 ? -1 : 0;
        }
        if (r < 0)
            return -1;
        queue_consume(s, (uint32_t)r);
        if (q->count > 0) {
            q->stalled = 1;
            return keep_ring_payloads(s) < 0 ? -1 : 0;
        }
    }
    q->count = q->packets = q->written = 0;
    q->stalled = 0;
    s->audio_hold_len = 0;
    return 1;
}

// ------------------------------------------------------------ audio that rides

int rtsp_audio_ring_attach(int stream_id)
{
    rtsp_audio_ring_detach();
    if (stream_id < 0)
        return -1;
    trans_lock();
    memset(&g_ring_ep, 0, sizeof g_ring_ep);
    g_ring_ep.stream_id = (uint32_t)stream_id;
    g_ring_attached = trans_attach_to_stream(&g_ring_ep, &k_ring_ops) >= 0;
    const bool ok = g_ring_attached;
    trans_unlock();
    return ok ? 0 : -1;
}

void rtsp_audio_ring_detach(void)
{
    trans_lock();
    if (g_ring_attached)
        trans_deteach_from_stream(&g_ring_ep);
    g_ring_attached = false;
    trans_unlock();
}

void rtsp_ride_audio_begin(RTSPSession *s)
{
    if (!s || s->audio_rides || !s->audio_attached || !s->video_attached || s->timestamp != -1 || s->multicast ||
        !s->rtp || !s->rtp->rtp_over_tcp || s->rtp->multicast || !s->rtp->streams[RTP_STREAM_VIDEO] ||
        !s->rtp->streams[RTP_STREAM_AUDIO])
        return;
    trans_lock();
    if (g_ring_attached && g_ring_ep.stream_id == s->audio_ep.stream_id) {
        trans_deteach_from_stream(&s->audio_ep);
        s->audio_attached = 0;
        s->audio_rides = 1;
    }
    trans_unlock();
}

void rtsp_ride_audio_stop(RTSPSession *s)
{
    if (!s)
        return;
    trans_lock();
    if (s->audio_rides == 2) {
        s->audio_rides = 1;
        g_riders--;
    }
    trans_unlock();
}

int rtsp_ride_audio_overdue(const RTSPSession *s, uint64_t now)
{
    if (!s || s->audio_rides != 2 || s->ring_next == g_ring_head)
        return 0;
    return g_ring_head - s->ring_next > RTSP_AUDIO_RING_LEN || now - ring_slot(s->ring_next).in_ms >= RTSP_AUDIO_HOLD_MS;
}

int rtsp_ride_audio_write(RTSPSession *s)
{
    if (!s)
        return -1;
    ride_take(s);
    return s->tcp.count > 0 && rtsp_tcp_flush(s) < 0 ? -1 : 0;
}

int rtsp_audio_ring_due(uint64_t now)
{
    int due = 0;
    if (g_ring_head - g_ring_checked > RTSP_AUDIO_RING_LEN)
        g_ring_checked = g_ring_head - RTSP_AUDIO_RING_LEN;
    while (g_ring_checked != g_ring_head) {
        const RingSlot &r = ring_slot(g_ring_checked);
        if (now - r.in_ms < RTSP_AUDIO_HOLD_MS)
            break;
        if (r.taken < r.riders)
            due = 1;
        g_ring_checked++;
    }
    return due;
}

// ------------------------------------------------------------ send callback

int ZTSendRtpQueueCb(trans_endpoint_desc *desc, TransStream *stream)
{
    RtpPackage *pkg = package_of(stream);
    if (!desc || !desc->send_data || !desc->priv || !pkg) {
        RTSP_LOG(0, "[warning] !desc || !desc->send_data || !desc->priv || !stream->package, return 0.");
        return 0;
    }
    RTSPSession *s = static_cast<RTSPSession *>(desc->priv);
    RtpPacket *pk = static_cast<RtpPacket *>(desc->send_data);
    // A close request being set finishes first.
    if (s->close_seen || !s->rtp || !s->rtp->playing)
        return 0;
    const int medium = medium_of(pkg);
    RtpStream *st = s->rtp->streams[medium];
    if (!st)
        return 0;
    RtspRetryRecord *rec = &s->retry[medium];
    if (!pk->header || !pk->payload) {
        RTSP_LOG(0, "[warning] !p_frame->rtp_head_pos || !p_frame->rtp_payload_pos, return 0.");
        return s->rtp->rtp_over_tcp ? finish_unit_tcp(s, medium, pkg, pk, desc) : 0;
    }
    if (!s->first_sent) {
        // The first thing a session sends is the start of a key unit; audio
        // waits for it when the session has video.
        bool go = medium == RTP_STREAM_VIDEO ? pkg->unit_has_key && pk->may_start && !rec->pending
                                             : s->rtp->streams[RTP_STREAM_VIDEO] == nullptr;
        if (!go) {
            rec->pending = 0;
            rec->partial = 0;
            return 0;
        }
    }
    // The SRTP loopback client gets no SEI.
    if (s->rtp->loopback && medium == RTP_STREAM_VIDEO && pk->header_len == RTP_HEADER_LEN && pk->payload_len > 0 &&
        pkg->codec == RTP_CODEC_H264 && (pk->payload[0] & 0x1F) == 6)
        return 0;
    if (medium == RTP_STREAM_VIDEO && pkg->codec != RTP_CODEC_H264 && pkg->codec != RTP_CODEC_H265)
        return 0;
    if (medium == RTP_STREAM_VIDEO) {
        if (s->ts_base_video == 0)
            s->ts_base_video = pk->timestamp;
        if (!s->codec_checked || s->codec_checked_ts != pk->timestamp) {
            const char *name = pkg->codec == RTP_CODEC_H265 ? "H265" : "H264";
            if (strcmp(s->sdp.media.video_codec, name) != 0)
                snprintf(s->sdp.media.video_codec, sizeof s->sdp.media.video_codec, "%s", name);
            s->codec_checked = 1;
            s->codec_checked_ts = pk->timestamp;
        }
    } else if (s->ts_base_audio == 0) {
        s->ts_base_audio = pk->timestamp;
    }
    s->first_sent = 1;
    if (s->rtp->multicast) {
        if (pk->multicast_sent)
            return 0;
        pk->multicast_sent = 1;
    }
    if (pk->header_len < RTP_HEADER_LEN || pk->header_len + pk->payload_len > kDatagramMax - 64)
        return 0;
    const uint32_t base = medium == RTP_STREAM_VIDEO ? s->ts_base_video : s->ts_base_audio;
    const uint32_t rtp_ts = pk->timestamp - base;
    if (s->rtp->rtp_over_tcp)
        return send_tcp(s, medium, pkg, pk, desc, rtp_ts);
    static uint8_t dgram[kDatagramMax];
    session_header(s, medium, pk, dgram, rtp_ts);
    return send_udp(s, medium, pkg, pk, dgram, rtp_ts);
}

// ------------------------------------------------------------ retry records

void rtp_retry_reset(RtspRetryRecord *record, const RtpPackage *package)
{
    if (!record || !package) {
        RTSP_LOG(2, "[warning] !retry_info || !rtp_pack return.");
        return;
    }
    memset(record, 0, sizeof *record);
    record->seq = package->seq;
}

int rtp_resume_endpoint(trans_endpoint_desc *desc, TransStream *stream)
{
    RtpPackage *pkg = package_of(stream);
    if (!desc || !stream || !pkg || !desc->priv) {
        RTSP_LOG(2, "[warning] !desc || !stream || !stream->package, return ERROR.");
        return -1;
    }
    RTSPSession *s = static_cast<RTSPSession *>(desc->priv);
    RtspRetryRecord *rec = &s->retry[medium_of(pkg)];
    pkg->saved_seq = pkg->seq;
    if (rec->pending)
        return rtp_pack_reposition(pkg, (uint16_t)rec->seq, rec->nal_index, rec->nal_offset, rec->fu_start);
    return rtp_pack_reposition(pkg, (uint16_t)rec->seq, 0, 0, 1);
}

int rtp_restore_stream(TransStream *stream)
{
    RtpPackage *pkg = package_of(stream);
    if (!pkg) {
        RTSP_LOG(2, "[warning] !stream || !stream->package, return ERROR.");
        return -1;
    }
    pkg->seq = (uint16_t)pkg->saved_seq;
    return 0;
}

int rtp_retry_reset_video(trans_endpoint_desc *desc, TransStream *stream)
{
    RtpPackage *pkg = package_of(stream);
    if (!desc || !desc->priv || !pkg)
        return -1;
    RTSPSession *s = static_cast<RTSPSession *>(desc->priv);
    // The record of the stream's own medium: an audio discontinuity must not
    // leave the audio record pending.
    rtp_retry_reset(&s->retry[medium_of(pkg)], pkg);
    return 0;
}

uint32_t rtp_unit_tag(trans_endpoint_desc *, TransStream *stream)
{
    RtpPackage *pkg = package_of(stream);
    return pkg ? pkg->seq : 0;
}

int rtp_retry_resync(trans_endpoint_desc *desc, TransStream *stream, uint32_t tag)
{
    RtpPackage *pkg = package_of(stream);
    if (!desc || !desc->priv || !stream || !pkg) {
        RTSP_LOG(2, "[warning] !desc || !desc->priv || !stream || !stream->package, return ERROR.");
        return -1;
    }
    RTSPSession *s = static_cast<RTSPSession *>(desc->priv);
    RtspRetryRecord *rec = &s->retry[medium_of(pkg)];
    rtp_retry_reset(rec, pkg);
    rec->seq = tag;
    return 0;
}

// ------------------------------------------------------------ packing callbacks

int rtsp_pack_prepare_video(TransStream *stream)
{
    if (!stream || !stream->unit) {
        RTSP_LOG(2, "[warning] !stream || !stream->raw_data, return ERROR.");
        return -1;
    }
    return rtp_pack_prepare_unit(reinterpret_cast<RtpPackage **>(&stream->package), stream->id, stream->unit,
                                 stream->codec, 0);
}

int rtsp_pack_prepare_audio(TransStream *stream)
{
    if (!stream || !stream->unit) {
        RTSP_LOG(2, "[warning] !stream || !stream->raw_data, return ERROR.");
        return -1;
    }
    return rtp_pack_prepare_unit(reinterpret_cast<RtpPackage **>(&stream->package), stream->id, stream->unit,
                                 stream->codec, 1);
}

int rtsp_pack_next_packet(TransStream *stream)
{
    RtpPackage *pkg = package_of(stream);
    if (!pkg) {
        RTSP_LOG(2, "[warning] !stream || !stream->package, return ERROR.");
        return -1;
    }
    RtpPacket *p = nullptr;
    int r = rtp_pack_next(pkg, &p);
    stream->packet = p;
    return r == -2 ? TRANS_PACKET_MORE : 0;
}

int rtsp_pack_is_key_unit(const AvdmUnitDesc *unit, uint32_t codec)
{
    return rtp_pack_unit_has_param_sets(unit, codec);
}

void *rtsp_pack_keep_packet(TransStream *stream, int index)
{
    RtpPackage *pkg = package_of(stream);
    if (!pkg || index < 0)
        return nullptr;
    const RtpPacket &pk = pkg->packet;
    if (pk.header && pk.header_len > sizeof(KeptPacket::header))
        return nullptr;   // sent as it is built
    if ((size_t)index >= g_kept.size()) {
        try {
            g_kept.emplace_back();
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
        if ((size_t)index >= g_kept.size())
            return nullptr;
    }
    if (index == 0) {
        g_flat.clear();
        if (++g_flat_gen == 0)
            g_flat_gen = 1;
    }
    KeptPacket &k = g_kept[(size_t)index];
    k.flat_off = (uint32_t)g_flat.size();
    if (pk.header && pk.payload) {
        try {
            g_flat.resize(g_flat.size() + 4 + pk.header_len);
            g_flat.insert(g_flat.end(), pk.payload, pk.payload + pk.payload_len);
        } catch (const std::bad_alloc &) {
            g_flat.resize(k.flat_off);
            return nullptr;
        }
    }
    k.pk = pk;
    k.after = point_now(pkg, &pk);
    if (pk.header) {
        memcpy(k.header, pk.header, pk.header_len);
        k.pk.header = k.header;
    }
    return &k.pk;
}

const trans_stream_cbs rtsp_live_video_cbs = {
    .prepare = rtsp_pack_prepare_video,
    .next_packet = rtsp_pack_next_packet,
    .begin_endpoint = rtp_resume_endpoint,
    .end_turn = rtp_restore_stream,
    .discontinuity = rtp_retry_reset_video,
    .unit_tag = rtp_unit_tag,
    .resync = rtp_retry_resync,
    .send_failed = trans_hold_unit,
    .is_key_unit = rtsp_pack_is_key_unit,
    .keep_packet = rtsp_pack_keep_packet,
};

const trans_stream_cbs rtsp_live_audio_cbs = {
    .prepare = rtsp_pack_prepare_audio,
    .next_packet = rtsp_pack_next_packet,
    .begin_endpoint = rtp_resume_endpoint,
    .end_turn = rtp_restore_stream,
    .discontinuity = rtp_retry_reset_video,
    .unit_tag = rtp_unit_tag,
    .resync = rtp_retry_resync,
    .send_failed = trans_hold_unit,
    .is_key_unit = rtsp_pack_is_key_unit,
    .keep_packet = rtsp_pack_keep_packet,
};

const trans_stream_cbs rtsp_playback_cbs = {
    .prepare = rtsp_pack_prepare_video,
    .next_packet = rtsp_pack_next_packet,
    .begin_endpoint = rtp_resume_endpoint,
    .end_turn = rtp_restore_stream,
    .discontinuity = nullptr,
    .unit_tag = nullptr,
    .resync = nullptr,
    .send_failed = trans_set_stream_pending,
    .is_key_unit = rtsp_pack_is_key_unit,
    .keep_packet = rtsp_pack_keep_packet,
};

// The session is sent to next: what its send path reads and writes first
// is fetched while the session before it is written.
static void rtsp_endpoint_warm(trans_endpoint_desc *desc)
{
    const RTSPSession *s = static_cast<const RTSPSession *>(desc->priv);
    if (!s)
        return;
    __builtin_prefetch(&s->close_seen);
    __builtin_prefetch(&s->rtp);
    __builtin_prefetch(&s->ts_base_video);
    __builtin_prefetch(&s->codec_checked);
    __builtin_prefetch(&s->first_sent);
    __builtin_prefetch(&s->retry[0], 1);
    __builtin_prefetch(&s->tcp.count, 1);
    __builtin_prefetch(&s->audio_rides, 1);
    __builtin_prefetch(&s->sdp.media.video_codec);
    // A unit goes out without queue entries unless the socket stops short.
}

static int rtsp_send_unit(trans_endpoint_desc *desc, TransStream *stream, void *const *packets, int n)
{
    RtpPackage *pkg = package_of(stream);
    RTSPSession *s = desc ? static_cast<RTSPSession *>(desc->priv) : nullptr;
    if (!pkg || !s || !packets)
        return TRANS_UNIT_BY_PACKET;
    return send_unit_tcp(s, pkg, packets, n, desc);
}

const trans_endpoint_ops rtsp_endpoint_ops = {
    .send = ZTSendRtpQueueCb, .end_of_stream = nullptr, .warm = rtsp_endpoint_warm, .send_unit = rtsp_send_unit};

// ------------------------------------------------------------ talk audio

int RTPWriteAudio(const uint8_t *packet, uint32_t length, int full_duplex)
{
    if (!packet || length < RTP_HEADER_LEN)
        return -1;
    uint32_t payload = length - RTP_HEADER_LEN;
    if (payload > kTalkPayloadMax) {
        RTSP_LOG(3, "[RTSP]RTPWriteAudio data size = %u, data = %p", payload, static_cast<const void *>(packet));
        return -1;
    }
    uint8_t req[SPEAKER_PLAY_REQUEST_SIZE] = {};
    const bool high_rate = (packet[1] & 0x7F) == kTalkHighRatePt;
    put_le32(req + 0, SPEAKER_KIND_STREAM);
    put_le32(req + 4, TALK_PRIORITY);
    put_le16(req + 8, 100);
    req[16] = (uint8_t)(full_duplex ? 1 : 0);
    req[17] = high_rate ? 1 : 0;
    put_le32(req + 20, high_rate ? 16000 : 8000);
    put_le32(req + 24, payload);
    memcpy(req + 28, packet + RTP_HEADER_LEN, payload);
    return msg_send(MSG_AUDIO_PLAY, req, sizeof req) == 0 ? 0 : -1;
}

void rtp_talk_receive(RTSPSession *s)
{
    if (!s || !s->rtp || (s->rtp->talk_mode != 1 && s->rtp->talk_mode != 2))
        return;
    RtpSession *ctx = s->rtp;
    static uint8_t buf[kDatagramMax];
    for (int k = 0; k < 2; k++) {
        RtpStream *st = ctx->streams[k];
        if (!st || !st->rtp_peer)
            continue;
        // The peer takes datagrams only from the client's own address.
        int n = ZTUdpRecv(st->rtp_peer, buf, sizeof buf);
        if (n <= RTP_HEADER_LEN)
            continue;
        uint32_t len = (uint32_t)n;
        if (ctx->key_len) {
            int m = g_unprotect ? g_unprotect(ctx, k, buf, len) : -1;
            if (get_be16(buf + 2) == 65535)
                st->roc_in++;
            if (m <= RTP_HEADER_LEN)
                continue;
            len = (uint32_t)m;
        }
        RTPWriteAudio(buf, len, ctx->talk_mode == 2 ? 1 : 0);
    }
}

}  // extern "C"

// The session layer's writer for interleaved reports, for the SETUP code.
extern "C" int rtsp_tcp_send_control(void *session, ByteBuf *frame)
{
    return tcp_send_control(session, frame);
}
