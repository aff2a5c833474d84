// Request handling of one RTSP session: RTCP and talk traffic of its UDP
// sockets, interleaved frames and requests from its connection, the state
// machine and the answers. Runs on the transmit thread (rtsp_poll_sessions).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mbedtls/platform_util.h>

#include "cloud/cloud_service_models.h"
#include "core/datastore/ds.h"
#include "core/datastore/ds_errors.h"
#include "core/models/models.h"
#include "storage/storage_services.h"
#include "streaming/rtsp/rtsp_common.h"
#include "streaming/rtsp_server/rtsp_request.h"
#include "streaming/rtsp_server/rtsp_server.h"
#include "streaming/srtp/srtp.h"
#include "streaming/trans/stream_limits.h"

namespace {

// Requests answered in one execution at most (pipelined clients).
constexpr int kRequestsPerPass = 8;
// Datagrams read from one RTCP socket in one execution at most.
constexpr int kRtcpPerPass = 8;
// The limit is tested with >=, so a loopback push survives 15000 ms without an accepted report and
// ends at 15001.
constexpr uint64_t kLoopbackRtcpSilenceMs = 15001;
constexpr int kMulticastTtl = RTP_MULTICAST_TTL;
// The channel is one byte of the '$' framing: a larger number could never be
// sent as asked.
constexpr int kInterleavedChannelMax = 255;

// The copy of an SRTP session holds its key texts: wiped on every way out.
struct KeyCopyWipe {
    // Not owned. The pointed-to session must outlive this object, so the wiper has to be declared
    // after it.
    SrtpSession *copy;
    ~KeyCopyWipe() { mbedtls_platform_zeroize(copy, sizeof *copy); }
};

// Exact text comparison with two addresses. do_setup tests RTSP_LOOPBACK_IP alone, because just
// that address stands for an SRTP push, so the two tests are not interchangeable.
bool is_local_client(const RTSPSession *s)
{
    return strcmp(s->client_ip, RTSP_LOOPBACK_IP) == 0 || strcmp(s->client_ip, RTSP_WEB_CLIENT_IP) == 0;
}

// Starts a reply in the reply buffer: the status line, CSeq and Date.
bool reply_begin(RTSPSession *s, const char *status)
{
    return RTSPSessionReplyStart(s, status) == 0;
}

// Folds every send result except -1 into 0, so callers can pass it on as the request result: 0
// keeps the session, -1 closes it.
int reply_send(RTSPSession *s)
{
    bytebuf_mark(&s->reply);
    return RTSPSessionSendBuffer(s, &s->reply) == -1 ? -1 : 0;
}

// A reply of only the status line, CSeq, Date and the blank line.
int reply_simple(RTSPSession *s, const char *status)
{
    if (!reply_begin(s, status) || bytebuf_printf(&s->reply, "\r\n") != 0)
        return -1;
    return reply_send(s);
}

// Sends the answer and drops its result. The callers return 0 after it or stay in their loop, so a
// refused request does not close the connection by itself.
void bad_request(RTSPSession *s)
{
    RTSPSessionReplyBadRequest(s);
}

// The state machine's table. A method outside its row is answered with 400 and changes no state.
// SETUP stays legal in READY so that the second medium can follow the first, and PLAY is refused
// in INIT because no SETUP has moved the session to READY yet.
bool method_allowed(uint32_t state, int m)
{
    switch (state) {
    case RTSP_STATE_IDLE:
        // IDLE is the one state that accepts DESCRIBE, which is why do_describe falls back to it
        // after a 401: the client can repeat the request with credentials on the same connection.
        return m == RTSP_METHOD_DESCRIBE || m == RTSP_METHOD_TEARDOWN || m == RTSP_METHOD_OPTIONS ||
               m == RTSP_METHOD_RESPONSE;
    case RTSP_STATE_INIT:
        return m == RTSP_METHOD_SETUP || m == RTSP_METHOD_TEARDOWN || m == RTSP_METHOD_OPTIONS;
    case RTSP_STATE_READY:
    case RTSP_STATE_PAUSE:
        return m == RTSP_METHOD_SETUP || m == RTSP_METHOD_PLAY || m == RTSP_METHOD_GET_PARAMETER ||
               m == RTSP_METHOD_SET_PARAMETER || m == RTSP_METHOD_TEARDOWN || m == RTSP_METHOD_OPTIONS;
    case RTSP_STATE_PLAYING:
        return m == RTSP_METHOD_PAUSE || m == RTSP_METHOD_GET_PARAMETER || m == RTSP_METHOD_SET_PARAMETER ||
               m == RTSP_METHOD_TEARDOWN || m == RTSP_METHOD_OPTIONS;
    default:
        return false;
    }
}

// Used for Content-Base in DESCRIBE and for the RTP-Info URLs in PLAY. Both must give the same
// name, or a client could not match the tracks it set up with those in the PLAY answer.
const char *url_name(const RTSPSession *s)
{
    return s->multicast ? "multicastStream" : "stream";
}

// ------------------------------------------------------------ methods

int do_options(RTSPSession *s)
{
    RTSP_LOG(1, "[RTSP]Session %d receive OPTION, current state %d", s->iSessionID, (int)s->state);
    RTSP_LOG(1, "[RTSP]Reply OPTION");
    if (!reply_begin(s, "200 OK") ||
        bytebuf_printf(&s->reply,
                       "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER\r\n\r\n") != 0)
        return -1;
    return reply_send(s);
}

// Checks run in a fixed order: table full (429), authentication (401), stream missing (404),
// stream unusable (406), then the description. The 401 leaves the connection open for a second
// try, while the other refusals return -1 and close it. Success moves the session to INIT, where
// SETUP becomes legal.
int do_describe(RTSPSession *s)
{
    RTSP_LOG(1, "[RTSP]Session %d receive DESCRIBE, current state %d", s->iSessionID, (int)s->state);
    ZTRtspServer *server = rtsp_get_server();
    // The stream is looked up after authentication has been settled, so the 401 below does not
    // reveal whether the requested stream exists.
    if (!s->auth_needed) {
        s->stream_type = rtsp_query_mediainfo(s->iSessionID, (int)s->multicast);
        RTSP_LOG(1, "[RTSP]pSession->iStreamType:%d", s->stream_type);
        if (!s->active)
            s->stream_type = RTSP_STREAM_NOT_READY;
    }
    RTSP_LOG(1, "[RTSP]Reply DESCRIBE auth %d stream type %d", (int)s->auth_needed, s->stream_type);
    // The last slot only ever says that the table is full.
    if (s->iSessionID == ZTRTSPSERVER_MAX_SESSION - 1) {
        reply_simple(s, "429 Stream Up To Limit");
        return -1;
    }
    if (s->auth_needed) {
        // The nonce is renewed with each challenge and stored in the session before the reply is
        // built from it. If none can be made, no challenge is sent and the session closes.
        if (rtsp_auth_new_nonce(s->nonce) != 0)
            return -1;
        const char *realm = server ? server->auth.realm : "";
        if (!reply_begin(s, "401 Unauthorized") ||
            bytebuf_printf(&s->reply,
                           "WWW-Authenticate: Basic realm=\"%s\"\r\nWWW-Authenticate: Digest realm=\"%s\", "
                           "nonce=\"%s\"\r\n\r\n",
                           realm, realm, s->nonce) != 0)
            return -1;
        RTSPSession_SetState(s, RTSP_STATE_IDLE);
        return reply_send(s);
    }
    // Tested ahead of the general negative case, so a missing stream gets its own status whatever
    // the sign of the constant.
    if (s->stream_type == RTSP_STREAM_NOT_FOUND) {
        reply_simple(s, "404 Stream Not Found");
        RTSPSession_SetState(s, RTSP_STATE_IDLE);
        return -1;
    }
    if (s->stream_type < 0) {
        reply_simple(s, "406 Not Acceptable");
        RTSPSession_SetState(s, RTSP_STATE_IDLE);
        return -1;
    }
    // The buffer is given one byte less than the array, 1023 of 1024, so a full description still
    // leaves sdp_mem[1023] for the terminator that the %s below needs.
    uint8_t sdp_mem[SDP_OUT_LEN];
    ByteBuf sdp;
    bytebuf_init(sdp_mem, 0, sizeof sdp_mem - 1, sizeof sdp_mem - 1, &sdp);
    bytebuf_reset(&sdp);
    int n = SDPEncode(&s->sdp, (int)s->multicast, &sdp);
    // SDPEncode returns 0 after a failure but leaves the finished lines in the buffer. Their
    // length is then taken from the write position, so Content-Length matches the bytes that are
    // sent.
    if (n <= 0)
        n = (int)bytebuf_get_pos(&sdp);
    sdp_mem[n] = '\0';
    bool ok = reply_begin(s, "200 OK");
    // Audio URLs carry no number after the name, the others do: url_kind 1 gives ".../stream1/".
    // The trailing slash matters, since a client resolves the relative controls "track1" and
    // "track2" against this base.
    if (ok && s->url_kind == RTSP_URL_KIND_AUDIO)
        ok = bytebuf_printf(&s->reply, "Content-Base: rtsp://%s:%d/%s/\r\n", s->server_ip, s->server_port,
                            url_name(s)) == 0;
    else if (ok)
        ok = bytebuf_printf(&s->reply, "Content-Base: rtsp://%s:%d/%s%d/\r\n", s->server_ip, s->server_port,
                            url_name(s), s->url_kind) == 0;
    ok = ok && bytebuf_printf(&s->reply, "Content-Type: application/sdp\r\nContent-Length: %d\r\n\r\n%s", n,
                              reinterpret_cast<const char *>(sdp_mem)) == 0;
    if (!ok)
        return -1;
    RTSPSession_SetState(s, RTSP_STATE_INIT);
    return reply_send(s);
}

// Binds an endpoint of the session to a source stream. The attached flag is set on success alone,
// and do_play and do_pause test the video flag before they touch that endpoint. The endpoint keeps
// a pointer to the session, so the session must outlive the attachment.
int attach_endpoint(RTSPSession *s, trans_endpoint_desc *ep, int stream_id, uint32_t *attached)
{
    // The lookup or registration that produced the id may have failed. Without this test a
    // negative id would turn into a huge unsigned stream number.
    if (stream_id < 0)
        return -1;
    memset(ep, 0, sizeof *ep);
    ep->stream_id = (uint32_t)stream_id;
    ep->priv = s;
    if (trans_attach_to_stream(ep, &rtsp_endpoint_ops) < 0)
        return -1;
    *attached = 1;
    return 0;
}

// Validates and takes the Transport of a SETUP of `media`. 0, or -1 (400).
int take_transport(RTSPSession *s, const RtspRequest *req, int media)
{
    const RtspTransport *t = &req->transport;
    if (!t->present)
        return -1;
    // One session carries its media one way only.
    if (s->rtp && (s->rtp->streams[0] || s->rtp->streams[1]) && (t->tcp != 0) != (s->rtp_over_tcp != 0))
        return -1;
    int32_t *pair = nullptr;
    if (t->tcp) {
        pair = media == RTP_SETUP_MEDIA_VIDEO ? s->channel_video : s->channel_audio;
        // A missing second channel becomes the next one: "interleaved=2" gives 2 and 3, while a
        // lone 255 would give 256 and is refused. Unlike the UDP ports below, an explicit pair
        // need not be adjacent.
        int64_t a = t->first, b = t->second >= 0 ? t->second : (t->first >= 0 ? t->first + 1 : -1);
        if (a < 0 || b < 0 || a > kInterleavedChannelMax || b > kInterleavedChannelMax)
            return -1;
        pair[0] = (int32_t)a;
        pair[1] = (int32_t)b;
        s->rtp_over_tcp = 1;
    } else {
        pair = media == RTP_SETUP_MEDIA_VIDEO ? s->client_port_video : s->client_port_audio;
        int64_t a = t->first, b = t->second;
        if (a < 0 && s->multicast) {
            // A multicast client that names no ports joins the group's, and
            // the answer names them as the group's ("port").
            a = media == RTP_SETUP_MEDIA_VIDEO ? s->sdp.video_multicast_port : s->sdp.audio_multicast_port;
            b = a + 1;
            s->port_keyword = "port";
        }
        if (b < 0 && a >= 0)
            b = a + 1;
        // Ports 1-65535, RTCP right above RTP.
        if (a < 1 || a > 65534 || b != a + 1)
            return -1;
        // Stored after the checks, so a refused SETUP leaves the port pair as it was. The keyword
        // may already have changed by then, which is why do_setup restores it.
        pair[0] = (int32_t)a;
        pair[1] = (int32_t)b;
        s->rtp_over_tcp = 0;
        if (t->used_port)
            s->port_keyword = "port";
    }
    return 0;
}

// Picks the medium from the track, takes the transport, prepares the RTP session, opens the
// stream, answers, and last attaches the session to its source. Returns 0 when answered (a 400
// included), 1 when nothing was sent, and -1 to close.
int do_setup(RTSPSession *s, const RtspRequest *req)
{
    RTSP_LOG(1, "[RTSP]Session %d receive SETUP, current state %d", s->iSessionID, (int)s->state);
    int media = 0, index = -1;
    // SDPInit sets both tracks to -1, meaning absent. Without the test for >= 0 a request with
    // track -1 would match a medium that the description does not offer.
    if (s->track >= 0 && s->track == s->sdp.video_track) {
        media = RTP_SETUP_MEDIA_VIDEO;
        index = RTP_STREAM_VIDEO;
    } else if (s->track >= 0 && s->track == s->sdp.audio_track) {
        media = RTP_SETUP_MEDIA_AUDIO;
        index = RTP_STREAM_AUDIO;
    } else {
        RTSP_LOG(2, "[RTSP]Session %d invalid trackID", s->iSessionID);
        bad_request(s);
        return 0;
    }
    // A medium set up twice keeps its transport; the repeat is not answered.
    if (s->rtp && s->rtp->streams[index]) {
        msg_push_log(2, __func__, __LINE__, "[RTSP]Session %d method dismatches internal state!", s->iSessionID);
        return 1;
    }
    // Saved because take_transport can change fields before it refuses. Restoring them keeps a bad
    // second SETUP from altering the medium that is already set up.
    const uint32_t old_mask = s->transport_mask;
    const uint32_t old_tcp = s->rtp_over_tcp;
    const char *old_keyword = s->port_keyword;
    if (take_transport(s, req, media) != 0) {
        s->transport_mask = old_mask;
        s->rtp_over_tcp = old_tcp;
        s->port_keyword = old_keyword;
        bad_request(s);
        return 0;
    }
    // The loopback client exists only to drive an SRTP push: it must name
    // the push by its video port. The record is copied under the SRTP lock,
    // since the event loop may end the push meanwhile.
    const bool loopback = strcmp(s->client_ip, RTSP_LOOPBACK_IP) == 0;
    SrtpSession push;
    memset(&push, 0, sizeof push);
    // Declared after push, so it is destroyed first, while push still exists. Every return below,
    // the failures included, therefore wipes the keys.
    KeyCopyWipe wipe_push{&push};
    // An audio SETUP also looks the push up by the video port, so it relies on the port that a
    // video SETUP stored before it.
    if (loopback && srtp_session_get_by_port(s->client_port_video[0], &push) != 0) {
        RTSP_LOG(2, "[RTSP]Session %d: no SRTP session for port %d", s->iSessionID, (int)s->client_port_video[0]);
        return -1;
    }
    s->transport_mask |= media == RTP_SETUP_MEDIA_VIDEO ? RTSP_TRANSPORT_VIDEO : RTSP_TRANSPORT_AUDIO;
    // One RtpSession serves both media: the first SETUP creates it and the second reuses it. If a
    // later step fails it stays with the session and is not freed here.
    if (!s->rtp) {
        s->rtp = (RtpSession *)calloc(1, sizeof(RtpSession));
        if (!s->rtp)
            return -1;
        rtp_session_init(s->rtp, s->iSessionID, s, rtsp_tcp_send_control);
    }
    // A push whose keys do not decode must not start: its media would leave
    // under a key nobody chose.
    if (loopback && srtp_rtp_session_prepare(s->rtp, &push) != 0)
        return -1;
    // The session may have begun to close during the steps above. Returning 1 sends no answer and
    // ends the request loop of this pass.
    if (!s->active) {
        msg_push_log(2, __func__, __LINE__, "[RTSP]Setup exit During CloseSession %d", s->iSessionID);
        return 1;
    }
    int32_t *ports = media == RTP_SETUP_MEDIA_VIDEO ? s->client_port_video : s->client_port_audio;
    int32_t *chans = media == RTP_SETUP_MEDIA_VIDEO ? s->channel_video : s->channel_audio;
    int32_t *sports = media == RTP_SETUP_MEDIA_VIDEO ? s->server_port_video : s->server_port_audio;
    int rc;
    // TCP is tested first, here and in the reply, so a multicast session whose client asked for
    // interleaving gets its media over the connection. The order of the two chains must stay the
    // same, or the answer would describe another transport.
    if (s->rtp_over_tcp) {
        rc = RTP4SInitByClient(s->rtp, s, media, (uint32_t)chans[0], (uint32_t)chans[1]);
    } else if (s->multicast) {
        // The description announces RTCP multiplexed on the RTP port.
        rc = s->multicast_addr ? RTP4SInit(s->rtp, s->multicast_addr, media, (uint16_t)ports[0], (uint16_t)ports[0],
                                           1, s->client_ip)
                               : -1;
    } else if (loopback) {
        // The push goes to the peer, RTCP at the port after each RTP port.
        const int32_t peer = media == RTP_SETUP_MEDIA_VIDEO ? push.peerRtpPortVideo : push.peerRtpPortAudio;
        // RTCP uses peer + 1, so 65535 is refused: the sum would wrap to port 0 in 16 bits. 65534
        // is the highest RTP port that works.
        rc = peer > 0 && peer < 65535 ? RTP4SInit(s->rtp, push.peerIp, media, (uint16_t)peer, (uint16_t)(peer + 1), 0,
                                                  push.peerIp)
                                      : -1;
        // The receiver identifies an SRTP stream by its SSRC, so the value from the push record
        // replaces the stream's own before the SRTP setup runs.
        if (rc == 0 && s->rtp->streams[index]) {
            s->rtp->streams[index]->ssrc = index == RTP_STREAM_VIDEO ? push.selfSsrcVideo : push.selfSsrcAudio;
            rc = srtp_rtp_stream_setup(s->rtp, index);
        }
    } else {
        rc = RTP4SInit(s->rtp, s->client_ip, media, (uint16_t)ports[0], (uint16_t)ports[1], 0, s->client_ip);
    }
    if (rc != 0)
        return -1;
    // Read after the streams are initialized. The unicast UDP answer is the one that prints these
    // ports.
    RTP4SGetServerPorts(s->rtp, index, &sports[0], &sports[1]);

    RTSP_LOG(1, "[RTSP]Reply SETUP bRTPOverTCP %d", (int)s->rtp_over_tcp);
    // Milliseconds to seconds, less a margin of 5, so a client that refreshes at the announced
    // moment is still ahead of the idle check in execute_session. An idle_timeout of 60000
    // announces 55. It must be at least 6000 for the result to be positive.
    const int timeout = (int)(s->idle_timeout / 1000) - 5;
    bool ok = reply_begin(s, "200 OK");
    if (ok && s->rtp_over_tcp)
        ok = bytebuf_printf(&s->reply, "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d\r\n", chans[0], chans[1]) == 0;
    else if (ok && s->multicast)
        ok = bytebuf_printf(&s->reply, "Transport: RTP/AVP;multicast;destination=%s;source=%s;%s=%d-%d;ttl=%d\r\n",
                            s->multicast_addr, s->server_ip, s->port_keyword, ports[0], ports[1], kMulticastTtl) == 0;
    else if (ok)
        ok = bytebuf_printf(&s->reply,
                            "Transport: RTP/AVP;unicast;destination=%s;source=%s;%s=%d-%d;server_port=%d-%d\r\n",
                            s->client_ip, s->server_ip, s->port_keyword, ports[0], ports[1], sports[0],
                            sports[1]) == 0;
    ok = ok && bytebuf_printf(&s->reply, "Session: %s;timeout=%d\r\n\r\n", s->session_id, timeout) == 0;
    // The answer goes out before the source is attached, so a failed attachment closes a session
    // whose client has already seen 200 OK.
    if (!ok || reply_send(s) != 0)
        return -1;

    if (media == RTP_SETUP_MEDIA_VIDEO) {
        RTSPSession_SetState(s, RTSP_STATE_READY);
        int id;
        // A timestamp of -1 means live, and the existing main or minor stream is used. Otherwise a
        // playback stream is registered for this session. Its argument points at client_id inside
        // the session, so the session must stay in place while the stream is registered.
        if (s->timestamp == -1) {
            id = rtsp_get_stream_id(s->stream_type == RTSP_STREAM_MINOR ? RTSP_STREAM_MINOR : RTSP_STREAM_MAIN);
        } else {
            s->playback_arg.kind = 1;
            s->playback_arg.ptr = &s->client_id;
            id = trans_register_rtsp_stream(TRANS_TYPE_PLAYBACK, &rtsp_playback_cbs, &s->playback_arg);
            s->playback_stream_id = id;
        }
        if (attach_endpoint(s, &s->video_ep, id, &s->video_attached) != 0) {
            RTSP_LOG(3, "[RTSP]attach stream fail");
            return -1;
        }
        if (s->stream_type == RTSP_STREAM_MINOR)
            RTSPSessionSetSendBuf(s, rtsp_get_minor_send_buf_size());
    } else {
        // With a timestamp set, no audio endpoint is attached and the state is left alone. In
        // playback it is therefore the video SETUP that moves the session to READY.
        if (s->timestamp != -1)
            return 0;
        s->state = RTSP_STATE_READY;
        if (attach_endpoint(s, &s->audio_ep, rtsp_get_stream_id(RTSP_STREAM_AUDIO), &s->audio_attached) != 0) {
            RTSP_LOG(3, "[RTSP]attach stream fail");
            return -1;
        }
    }
    return 0;
}

// Starts the video source, enters PLAYING (which counts the session in the limits), answers, and
// only then lets RTP flow. Refusals by the limits send no reply and return a code that ends the
// session.
int do_play(RTSPSession *s)
{
    if (s->state != RTSP_STATE_PLAYING && SessionStream_IsUpToLimit(s->url_kind, 0)) {
        RTSP_LOG(2, "[RTSP]stream up to limit");
        return STREAM_LIMIT_EC_STREAMS;
    }
    RTSP_LOG(1, "[RTSP]Session: %d receive PLAY, current state %d", s->iSessionID, (int)s->state);
    if (s->video_attached) {
        StgPlayRequest *pr = &s->video_ep.play_req;
        // Chooses the start time. An npt of 0 or -1 falls back to the timestamp of the DESCRIBE:
        // npt 0 with timestamp 5000 starts at 5000, npt 30 starts at 30, and a live session
        // without npt keeps -1.
        int32_t start = s->npt;
        if (start == 0 || start == -1)
            start = s->timestamp;
        // Must follow the fallback above. A PLAY without a position after PAUSE asks for -1 again,
        // so a playback continues and does not jump back to the timestamp.
        if (s->state == RTSP_STATE_PAUSE && s->npt == -1)
            start = -1;
        // Turns the float into a whole ratio, dropping fractions: 2.5 gives 2/1, 0.25 gives 1/4,
        // 0.3 gives 1/3. Zero and negative scales stay at 1/1. The bound of 1e6 keeps the inverse
        // of a tiny scale within range of the integer cast.
        uint32_t num = 1, den = 1;
        if (s->scale > 1.0f) {
            num = (uint32_t)s->scale;
        } else if (s->scale > 0.0f) {
            float inv = 1.0f / s->scale;
            den = inv >= 1.0f && inv < 1e6f ? (uint32_t)inv : 1;
        }
        // The request lives in the endpoint and is used again by each PLAY, so values of the
        // previous one are cleared before it is filled.
        memset(pr, 0, sizeof *pr);
        pr->task = 1;
        pr->stream_handle = (uint8_t)(s->video_ep.stream_id & 0xFF);
        pr->client_id = s->client_id;
        pr->event_mask = 6;
        pr->scale_num = num;
        pr->scale_den = den;
        pr->start_time = (uint32_t)start;
        trans_start_play(&s->video_ep);
        if (s->timestamp == -1)
            trans_join_iframe(&s->video_ep);
    }
    // Tested again because the session may have begun to close while the source was started. No
    // reply is sent then.
    if (!s->active) {
        msg_push_log(2, __func__, __LINE__, "[RTSP]Setup exit During CloseSession %d", s->iSessionID);
        return 1;
    }
    if (s->state != RTSP_STATE_PLAYING) {
        // Counted now, under the limits' own lock: a refusal here (another
        // server took the last place) closes the session like the check above.
        RTSPSession_SetState(s, RTSP_STATE_PLAYING);
        // RTSPSession_SetState reports no result here, so this flag is what tells whether a place
        // was granted.
        if (!s->limit_counted) {
            RTSP_LOG(2, "[RTSP]stream up to limit");
            return STREAM_LIMIT_EC_STREAMS;
        }
    }
    RTSP_LOG(1, "[RTSP]Reply PLAY");
    bool ok = reply_begin(s, "200 OK") &&
              bytebuf_printf(&s->reply, "Range: npt=0.000-\r\nSession: %s\r\nRTP-Info: ", s->session_id) == 0;
    // The URLs repeat the base of the DESCRIBE answer plus the track number, 1 for video and 2 for
    // audio. Each seq is that of the stream's next packet, which lets the client tell new packets
    // from earlier ones.
    if (ok && s->rtp && s->rtp->streams[RTP_STREAM_VIDEO])
        ok = bytebuf_printf(&s->reply, "url=rtsp://%s:%d/%s%d/track%d;seq=%d;rtptime=%ld", s->server_ip,
                            s->server_port, url_name(s), s->url_kind, 1,
                            (int)RTP4SNextSeq(s->rtp, RTP_STREAM_VIDEO), 0L) == 0;
    if (ok && s->rtp && s->rtp->streams[RTP_STREAM_AUDIO])
        ok = bytebuf_printf(&s->reply, ",url=rtsp://%s:%d/%s%d/track%d;seq=%d;rtptime=%ld", s->server_ip,
                            s->server_port, url_name(s), s->url_kind, 2,
                            (int)RTP4SNextSeq(s->rtp, RTP_STREAM_AUDIO), 0L) == 0;
    ok = ok && bytebuf_printf(&s->reply, "\r\n\r\n") == 0;
    if (!ok || reply_send(s) != 0)
        return -1;
    // Set after the reply was handed over. Set earlier, media could reach the client ahead of the
    // 200 OK.
    if (s->rtp)
        s->rtp->playing = 1;
    rtsp_ride_audio_begin(s);
    SystemDeviceStatus st{};
    // The record is read first so that its other fields survive the write, and nothing is written
    // when the read yields nothing. The flag becomes 1 when both counts are at least 1, and 0
    // otherwise.
    if (ds_read("/system/device_status", &st, sizeof st) > 0) {
        st.device_status = rtsp_count_sessions(1, 1, 1) >= 1 && rtsp_count_sessions(1, 2, 1) >= 1 ? 1 : 0;
        ds_write("/system/device_status", &st, sizeof st);
    }
    return 0;
}

// The reply is built first, so a failure there leaves the session playing state untouched. Media
// is then stopped before the reply is sent. The endpoint stays attached, so a later PLAY needs no
// new SETUP.
int do_pause(RTSPSession *s)
{
    RTSP_LOG(1, "[RTSP]Session receive PAUSE, current state %d", (int)s->state);
    RTSP_LOG(1, "[RTSP]Reply PAUSE");
    // Of the three closing line breaks the first ends the Content-Length line, the second is the
    // blank line after the headers, and the third is the two-byte body that the length announces.
    if (!reply_begin(s, "200 OK") ||
        bytebuf_printf(&s->reply, "Session: %s\r\nContent-Length: 2\r\n\r\n\r\n", s->session_id) != 0)
        return -1;
    RTSPSession_SetState(s, RTSP_STATE_PAUSE);
    // A paused session is not counted in the limits, so it sends nothing.
    if (s->rtp)
        s->rtp->playing = 0;
    rtsp_ride_audio_stop(s);
    if (s->video_attached)
        trans_pause(&s->video_ep);
    return reply_send(s);
}

// Serves as a keep-alive: handle_request has already refreshed last_activity, and no parameter is
// read or returned.
int do_get_parameter(RTSPSession *s)
{
    if (!reply_begin(s, "200 OK") ||
        bytebuf_printf(&s->reply, "Session: %s\r\nContent-Length: 2\r\n\r\n\r\n", s->session_id) != 0)
        return -1;
    return reply_send(s);
}

// The result of the reply is ignored, because the session ends whether or not the client can still
// be reached.
int do_teardown(RTSPSession *s)
{
    RTSP_LOG(1, "[RTSP]Session %d receive TEARDOWN, current state %d", s->iSessionID, (int)s->state);
    RTSP_LOG(1, "[RTSP]Reply TEARDOWN");
    reply_simple(s, "200 OK");
    RTSPSession_SetState(s, RTSP_STATE_IDLE);
    return RTSP_EXEC_TEARDOWN;
}

// The checks of a request that do not depend on the state. False: 400.
bool request_valid(RTSPSession *s, const RtspRequest *req)
{
    const int m = req->method;
    // Once a SETUP has succeeded, requests must name this session. Before that has_session_id is 0
    // and none is demanded. OPTIONS and responses are exempt, and SETUP has the same rule further
    // down.
    if (m != RTSP_METHOD_SETUP && m != RTSP_METHOD_OPTIONS && m != RTSP_METHOD_RESPONSE && s->has_session_id &&
        (!req->has_session || strncmp(req->session, s->session_id, RTSP_SESSION_TEXT_MAX) != 0))
        return false;
    if (m == RTSP_METHOD_SETUP) {
        // Refuses SETUP alone, and only when all three conditions hold: other methods still work
        // for such a client, and local clients are exempt.
        if (stm_sd_is_available() && vorn_care_get_service_level() != 0 && !is_local_client(s))
            return false;
        if (s->has_session_id &&
            (!req->has_session || strncmp(req->session, s->session_id, RTSP_SESSION_TEXT_MAX) != 0))
            return false;
    }
    return true;
}

// One parsed request. 0 answered (or ignored), 1 nothing done, < 0 close.
int handle_request(RTSPSession *s, const RtspRequest *req)
{
    uint32_t factory = 0;
    // Read anew for each request. A failed or short read counts as not in factory mode and leaves
    // auth_needed as it is.
    if (ds_read(ZT_MANAGE_FACTORY_MODE_PATH, &factory, sizeof factory) == (int)sizeof factory && factory == 1)
        s->auth_needed = 0;
    s->method = req->method;
    // Copied before any check can fail, since even a 400 echoes it. The copy takes the size of the
    // session's array, so the request's array must be at least as large.
    if (req->has_cseq)
        memcpy(s->cseq, req->cseq, sizeof s->cseq);
    if (req->client_model[0])
        snprintf(s->client_model, sizeof s->client_model, "%s", req->client_model);
    if (req->client_uuid[0])
        snprintf(s->client_uuid, sizeof s->client_uuid, "%s", req->client_uuid);
    // Must come before the dispatch, because do_describe decides between challenge and description
    // by auth_needed.
    if (req->has_auth)
        rtsp_check_authorization_session(s, req->auth, req->auth_len);

    // A TEARDOWN naming a session that is not this connection's ends
    // nothing: the named session belongs to another client, or to nobody.
    if (req->method == RTSP_METHOD_TEARDOWN && req->has_session &&
        strncmp(req->session, s->session_id, RTSP_SESSION_TEXT_MAX) != 0) {
        RTSP_LOG(2, "[RTSP]Session %d receive TEARDOWN of a session not its own", s->iSessionID);
        return reply_simple(s, "454 Session Not Found");
    }
    if (!request_valid(s, req)) {
        RTSP_LOG(2, "[RTSP]Session %d receive invalid RTSP Msg", s->iSessionID);
        bad_request(s);
        return 0;
    }
    if (!method_allowed(s->state, req->method)) {
        RTSP_LOG(2, "[RTSP]Session %d receive invalid method, current state %d method:%d", s->iSessionID,
                 (int)s->state, req->method);
        bad_request(s);
        return 0;
    }
    // Refused requests have returned above without reaching this, so a client that sends nothing
    // but bad requests still runs into the idle timeout.
    s->last_activity = rtsp_now_ms();
    // What the request line says applies once the method is accepted: a
    // refused DESCRIBE must not change the kind a playing session counts as.
    switch (req->method) {
    case RTSP_METHOD_OPTIONS:
        return do_options(s);
    case RTSP_METHOD_DESCRIBE:
        s->multicast = req->multicast;
        s->url_kind = req->url_kind;
        // A negative value means the request named none, and the session keeps the one it has. The
        // same holds for client_id.
        if (req->timestamp >= 0) {
            s->timestamp = req->timestamp;
            RTSP_LOG(1, "[RTSP]get timestamp");
        }
        if (req->client_id >= 0) {
            s->client_id = req->client_id;
            RTSP_LOG(1, "[RTSP]get client_id");
        }
        return do_describe(s);
    case RTSP_METHOD_SETUP: {
        s->track = req->track;
        int r = do_setup(s, req);
        // A result of 0 also covers a SETUP answered with 400, so the mask decides: a refused
        // first SETUP leaves it at 0 and the client is not yet required to send a session id.
        if (r == 0 && !s->has_session_id && s->transport_mask)
            s->has_session_id = 1;
        return r;
    }
    case RTSP_METHOD_PLAY:
        // The position is replaced by each PLAY, while the scale persists until a request names
        // another one.
        s->npt = req->npt;
        if (req->has_scale)
            s->scale = req->scale;
        RTSP_LOG(1, "[RTSP]pSession->npt =%d pSession->scale:%f", s->npt, (double)s->scale);
        return do_play(s);
    case RTSP_METHOD_PAUSE:
        return do_pause(s);
    case RTSP_METHOD_GET_PARAMETER:
        return do_get_parameter(s);
    case RTSP_METHOD_SET_PARAMETER:
        return reply_simple(s, "200 OK");
    case RTSP_METHOD_TEARDOWN:
        return do_teardown(s);
    // A client's response to us ends here in IDLE and needs no answer.
    default:
        return 0;
    }
}

// One RTCP datagram of an SRTP push: only reports that pass the tag and the
// replay window are parsed and count as the receiver being alive, so forged
// or replayed reports cannot keep the push running. 1 read, 0 nothing there,
// -1 error.
int recv_srtcp(RtpSession *ctx, int index)
{
    RtpStream *st = ctx->streams[index];
    if (!st || !st->rtcp_peer || !st->rtcp_in.base)
        return -1;
    // -2 and -3 mean that no datagram is waiting. Other negative results are errors.
    int n = ZTUdpRecvBuffer(st->rtcp_peer, &st->rtcp_in);
    if (n == -2 || n == -3)
        return 0;
    if (n < 0)
        return -1;
    // Returns 1, not an error, so that one rejected datagram does not keep the caller from reading
    // those behind it. last_rtcp_ms stays untouched.
    if (RTP4DecryptControl(ctx, index) != 0) {
        bytebuf_reset(&st->rtcp_in);
        return 1;
    }
    st->last_rtcp_ms = rtp_now_ms();
    RTP4SOnRecvControl(ctx, index);
    return 1;
}

// A key length of 0 means plain RTP. Both readers must return 1 for a datagram read, since the
// caller loops on that value.
int recv_control(RtpSession *ctx, int index)
{
    return ctx->key_len ? recv_srtcp(ctx, index) : RTP4SRecvControl(ctx, index);
}

// Takes the second channel of each pair, the one for RTCP. With pairs 0-1 and 2-3, channel 1 goes
// to video, 3 to audio, and frames on 0 and 2 are dropped.
void interleaved_frame(RTSPSession *s, uint8_t channel, const uint8_t *body, uint32_t len)
{
    if (!s->rtp || !s->rtp->rtp_over_tcp)
        return;
    // The test for >= 0 comes before the cast because an unset -1 would become 255, which is a
    // valid channel number.
    if (s->channel_video[1] >= 0 && channel == (uint8_t)s->channel_video[1] && s->rtp->streams[RTP_STREAM_VIDEO])
        RTP4SOnRecvControlData(s->rtp, RTP_STREAM_VIDEO, body, len);
    else if (s->channel_audio[1] >= 0 && channel == (uint8_t)s->channel_audio[1] &&
             s->rtp->streams[RTP_STREAM_AUDIO])
        RTP4SOnRecvControlData(s->rtp, RTP_STREAM_AUDIO, body, len);
}

}  // namespace

// One pass over a session: timeouts, RTCP and talk sockets, pending output, then the buffered
// input. Media control is served before requests, and unsent output before new replies. The result
// tells the caller whether to keep the session.
static int execute_session(RTSPSession *s)
{
    const uint64_t now = rtsp_now_ms();
    // A playing session is exempt, since its client may send no requests for as long as it
    // watches.
    if (s->state != RTSP_STATE_PLAYING && now - s->last_activity > s->idle_timeout) {
        RTSP_LOG(1, "[RTSP]RTSP: session timeout");
        return RTSP_EXEC_GONE;
    }
    // Requests keep a session alive only once its client has authenticated.
    if (s->auth_needed && now - s->accept_ms > s->auth_timeout) {
        RTSP_LOG(1, "[RTSP]Session %d of %s not authenticated %d s after its connect", s->iSessionID, s->client_ip,
                 (int)(s->auth_timeout / 1000));
        return RTSP_EXEC_GONE;
    }
    if (s->rtp && !s->rtp->rtp_over_tcp) {
        // Indexed like streams[], video first, so its order must follow the RTP_STREAM constants.
        static const uint32_t kRtcpReady[2] = {RTSP_RX_RTCP_VIDEO, RTSP_RX_RTCP_AUDIO};
        for (int k = 0; k < 2; k++) {
            RtpStream *st = s->rtp->streams[k];
            if (!st || !st->rtcp_peer)
                continue;
            // Tested before readiness, because a silent peer never makes the socket readable and
            // the loop would skip past it.
            if (s->rtp->loopback && rtp_now_ms() - st->last_rtcp_ms >= kLoopbackRtcpSilenceMs)
                return RTSP_EXEC_FAILURE;
            if (!(s->rx_ready & kRtcpReady[k]))
                continue;
            // Stops at the first empty read or error, or at the cap, which keeps a flooding peer
            // from holding the transmit thread. An error here does not close the session.
            for (int i = 0; i < kRtcpPerPass && recv_control(s->rtp, k) == 1; i++) {
            }
        }
        if (s->rx_ready & (RTSP_RX_RTP_VIDEO | RTSP_RX_RTP_AUDIO))
            rtp_talk_receive(s);
    }
    // Output the socket did not take before goes first; then audio that
    // rides on video which no video write took in time goes alone.
    if (s->tcp.count > 0 && rtsp_tcp_flush(s) < 0)
        return RTSP_EXEC_FAILURE;
    if (rtsp_ride_audio_overdue(s, now) && rtsp_ride_audio_write(s) < 0)
        return RTSP_EXEC_FAILURE;

    // A socket with nothing to read is not asked.
    int rr = (s->rx_ready & RTSP_RX_SOCK) ? RTSPSessionRecvByBuffer(s) : -3;
    // Checked in every pass, before buffered requests are handled, so switching the account off
    // also ends sessions that are already playing.
    const int account = rtsp_pass_account_state();
    if (account < 0)
        return DS_ERR_FORBIDDEN;
    if (account == 0) {
        RTSP_LOG(2, "[RTSP]Camera Third_account switch is not enabled!");
        return RTSP_EXEC_FAILURE;
    }
    if (rr == -1 || rr == -4 || rr == -5)
        return RTSP_EXEC_FAILURE;
    ByteBuf *b = &s->request;
    // Having read nothing new is no reason to stop while bytes remain: the request cap or a queued
    // reply may have left complete requests in the buffer.
    if (rr < 0 && b->len == 0)
        return rr == -3 ? 1 : 0;
    // A reply still on its way keeps the next request waiting.
    if (s->tcp.reply_queued)
        return 0;

    uint8_t *data = b->base;
    uint32_t len = b->len, pos = 0;
    int result = 0;
    // pos counts the bytes consumed so far. The cap applies to requests, not to interleaved
    // frames, and a nonzero result stops the loop with the rest unread.
    for (int handled = 0; pos < len && handled < kRequestsPerPass && result == 0;) {
        pos += rtsp_skip_blank_lines(data + pos, len - pos);
        if (pos >= len)
            break;
        if (data[pos] == '$') {
            uint8_t ch = 0;
            uint32_t off = 0, blen = 0;
            uint32_t frame = rtsp_parse_interleaved(data + pos, len - pos, &ch, &off, &blen);
            // An incomplete frame stays in the buffer until the rest arrives: a frame of 104 bytes
            // with 60 received consumes nothing in this pass.
            if (frame == 0)
                break;
            interleaved_frame(s, ch, data + pos + off, blen);
            pos += frame;
            s->last_activity = rtsp_now_ms();
            continue;
        }
        RtspRequest req;
        int r = rtsp_parse_request(data + pos, len - pos, &req);
        if (r == RTSP_PARSE_NEED_MORE) {
            // The buffer is hopelessly full only when the request starts at its beginning. With
            // pos above 0 the move at the end makes room and the request may still complete.
            if (pos == 0 && len >= b->cap) {
                // A request larger than the buffer can never complete.
                pos = len;
                RTSP_LOG(2, "[RTSP]Session %d receive invalid RTSP Msg", s->iSessionID);
                bad_request(s);
            } else if (req.length == 0 && len - pos > 0) {
                RTSP_LOG(1, "[RTSP]content not enough ,wait more data!");
            }
            break;
        }
        handled++;
        if (r == RTSP_PARSE_INVALID) {
            // With a known length just the bad request is skipped and the next one is parsed.
            // Without one there is no boundary to resume at, so the rest of the buffer is dropped.
            pos += req.length > 0 ? req.length : len - pos;
            if (req.has_cseq)
                memcpy(s->cseq, req.cseq, sizeof s->cseq);
            else if (req.cseq_refused)
                s->cseq[0] = '\0';   // nothing that could be echoed
            RTSP_LOG(2, "[RTSP]Session %d receive invalid RTSP Msg", s->iSessionID);
            bad_request(s);
        } else {
            // Consumed before it is handled, so the request is not run a second time whatever the
            // handler returns.
            pos += (uint32_t)r;
            result = handle_request(s, &req);
        }
        // The remaining requests wait in the buffer until this reply has left, which keeps answers
        // in order.
        if (s->tcp.reply_queued)
            break;
    }
    // Moves the unread tail to the front, where parsing starts in the next pass: with len 500 and
    // pos 320, 180 bytes remain. The ranges may overlap, hence memmove.
    if (pos > 0) {
        memmove(data, data + pos, len - pos);
        b->len = len - pos;
    }
    return result;
}

extern "C" int RTSPSessionExecute(RTSPSession *s)
{
    if (!s) {
        RTSP_LOG(3, "[RTSP]param error");
        return -1;
    }
    int r = execute_session(s);
    // Runs after every pass, failed ones included. Its own failure replaces a non-negative result
    // only, so a more specific negative code from the pass is kept.
    if (RTSPSessionKeepRequest(s) != 0 && r >= 0)
        r = RTSP_EXEC_FAILURE;
    RTSPSessionReleaseReply(s);
    return r;
}
