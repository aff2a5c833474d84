/*
 * Writes the SDP text that describes a video and an audio stream to an RTSP client. SDPInit sets
 * the defaults and must run first; the setters add addresses and ports, and the media information
 * is read from the context. SDPEncode appends the session lines and then a section for each codec
 * that has a name, storing the chosen payload types, kinds and track numbers back in the context.
 * For video it looks up the parameter sets by NAL type and puts them into the fmtp line as base64.
 */
#include "streaming/rtsp/rtsp_sdp.h"

#include <string.h>

#include "platform/base64.h"
#include "platform/bytes.h"
#include "streaming/rtsp/rtsp_common.h"

namespace {

// Points into the scanned area and owns nothing, so it is valid as long as that area is unchanged.
struct Nal {
    const uint8_t *data;
    uint32_t len;
};

// The parameter sets of the media information, by NAL type.
struct ParamSets {
    Nal vps, sps, pps;
};

// The area is a run of records, each a 4-byte big-endian length followed by that many NAL bytes. A
// zero length or one that overruns the area ends the scan, and what was found so far is kept.
void find_param_sets(const uint8_t *area, uint32_t size, bool h265, ParamSets *ps)
{
    *ps = ParamSets{};
    uint32_t pos = 0;
    // A record needs its 4 length bytes and at least one NAL byte. The difference cannot wrap,
    // since n was checked against what is left.
    while (size - pos >= 5) {
        uint32_t n = get_be32(area + pos);
        pos += 4;
        if (n == 0 || n > size - pos)
            break;
        const uint8_t *nal = area + pos;
        pos += n;
        // H.264 has the type in the low 5 bits: 0x67 gives 7, an SPS. H.265 has it in the 6 bits
        // above the lowest: 0x42 gives 33, also an SPS.
        int type = h265 ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
        Nal *slot = nullptr;
        if (h265)
            slot = type == 32 ? &ps->vps : type == 33 ? &ps->sps : type == 34 ? &ps->pps : nullptr;
        else
            slot = type == 7 ? &ps->sps : type == 8 ? &ps->pps : nullptr;
        // The first set of a type wins; later ones are passed over.
        if (slot && !slot->data)
            *slot = Nal{nal, n};
    }
}

constexpr size_t kB64Len = base64_encoded_len(SDP_PARAM_SETS_LEN) + 1;

// Base64 of a parameter set (at most SDP_PARAM_SETS_LEN bytes; a longer
// one gives the empty text).
void b64(const Nal &n, char *out)
{
    out[0] = '\0';
    if (n.data && n.len)
        base64_encode(n.data, n.len, out, kB64Len);
}

// True on success, the reverse of bytebuf_printf, whose success value is 0.
bool line(ByteBuf *out, const char *text)
{
    return bytebuf_printf(out, "%s\r\n", text) == 0;
}

}  // namespace

extern "C" {

int SDPInit(SdpContext *ctx)
{
    if (!ctx) {
        RTSP_LOG(3, "[RTSP]param error");
        return -1;
    }
    // Clears the media information too, so fill that in after this call.
    memset(ctx, 0, sizeof *ctx);
    ctx->media.video_clock = 90000;
    ctx->media.audio_clock = 48000;
    ctx->media.audio_channels = 2;
    ctx->video_pt = 96;
    // Stays in use for an audio codec other than PCMA and PCMU.
    ctx->audio_pt = 14;
    ctx->audio_track = -1;
    ctx->video_track = -1;
    return 0;
}

int SDPSetServerIP(SdpContext *ctx, const char *ip)
{
    if (!ctx) {
        RTSP_LOG(3, "[RTSP]param error");
        return -1;
    }
    // The pointer is kept, not the text, so the string must stay valid until SDPEncode has run.
    // Null prints as 0.0.0.0.
    ctx->server_ip = ip;
    return 0;
}

int SDPSetMultiCastConfig(SdpContext *ctx, const char *addr, uint32_t video_port, uint32_t audio_port)
{
    if (!ctx) {
        RTSP_LOG(3, "[RTSP]param error");
        return -1;
    }
    // Kept by pointer as well, with the same lifetime rule.
    ctx->multicast_addr = addr;
    ctx->video_multicast_port = video_port;
    ctx->audio_multicast_port = audio_port;
    return 0;
}

// Turns 00 00 03 back into 00 00, so 00 00 03 01 becomes 00 00 01 and 3 is returned. The result is
// not longer than the input, so out needs len bytes at most.
uint32_t sdp_remove_emulation_prevention(uint8_t *out, const uint8_t *in, uint32_t len)
{
    if (!out || !in)
        return 0;
    uint32_t o = 0;
    for (uint32_t i = 0; i < len; i++) {
        if (i + 2 < len && in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 3) {
            out[o++] = 0;
            out[o++] = 0;
            // Together with the loop's own increment this passes the three bytes just handled.
            i += 2;
            continue;
        }
        out[o++] = in[i];
    }
    return o;
}

// Returns the number of bytes appended, 0 when encoding fails, or -1 for a null argument. A
// failure can leave part of the text in the buffer, so the caller must discard it.
int SDPEncode(SdpContext *ctx, int multicast, ByteBuf *out)
{
    if (!ctx || !out) {
        RTSP_LOG(3, "[RTSP]param error");
        return -1;
    }
    const uint32_t start = bytebuf_get_pos(out);
    const char *server_ip = ctx->server_ip ? ctx->server_ip : "0.0.0.0";
    const char *group = ctx->multicast_addr ? ctx->multicast_addr : "0.0.0.0";
    if (!line(out, "v=0") || bytebuf_printf(out, "o=- 14665860 31787219 1 IN IP4 %s\r\n", server_ip) != 0)
        return 0;
    char maker[RTSP_MANUFACTURER_MAX + 1];
    if (rtsp_read_manufacturer(maker, sizeof maker) != 0) {
        RTSP_LOG(3, "[RTSP]ds read %s error", RTSP_DEVICE_INFO_PATH);
        return 0;
    }
    if (bytebuf_printf(out, "s=Session streamed by \"%s RTSP Server\"\r\n", maker) != 0 || !line(out, "t=0 0"))
        return 0;

    RtspMediaInfo *m = &ctx->media;
    // Forces an end on both names, as the string calls below would run on if a name filled its
    // field.
    m->video_codec[SDP_CODEC_NAME_LEN - 1] = '\0';
    m->audio_codec[SDP_CODEC_NAME_LEN - 1] = '\0';
    if (m->video_codec[0]) {
        // A name other than "H265" is described as H.264, though the rtpmap line prints it as
        // given.
        const bool h265 = strcmp(m->video_codec, "H265") == 0;
        ctx->video_kind = h265 ? SDP_VIDEO_H265 : SDP_VIDEO_H264;
        ctx->video_pt = 96;
        ParamSets ps;
        find_param_sets(m->param_sets, sizeof m->param_sets, h265, &ps);
        // Unicast writes port 0 because its ports are agreed later in SETUP; multicast has to name
        // the port and group here.
        bool ok = multicast ? bytebuf_printf(out, "m=video %u RTP/AVP %u\r\n", ctx->video_multicast_port,
                                             ctx->video_pt) == 0
                            : bytebuf_printf(out, "m=video 0 RTP/AVP %u\r\n", ctx->video_pt) == 0;
        ctx->video_track = 1;
        ok = ok && (multicast ? bytebuf_printf(out, "c=IN IP4 %s\r\n", group) == 0 : line(out, "c=IN IP4 0.0.0.0"));
        ok = ok && line(out, "b=AS:4096") && line(out, "a=range:npt=0-") &&
             bytebuf_printf(out, "a=control:track%d\r\n", 1) == 0 &&
             bytebuf_printf(out, "a=rtpmap:%u %s/%u\r\n", ctx->video_pt, m->video_codec, m->video_clock) == 0;
        if (ok && multicast)
            ok = line(out, "a=rtcp-mux");
        if (!ok)
            return 0;
        uint8_t raw[SDP_PARAM_SETS_LEN];
        char b_vps[kB64Len], b_sps[kB64Len], b_pps[kB64Len];
        b64(ps.sps, b_sps);
        b64(ps.pps, b_pps);
        if (!h265) {
            // Byte 0 is the NAL header and bytes 1 to 3 are profile, constraint flags and level,
            // hence the minimum of 4. An SPS starting 67 42 00 1F gives profile-level-id=42001F.
            // The base64 text keeps the original bytes, emulation prevention included.
            uint32_t n = ps.sps.data ? sdp_remove_emulation_prevention(raw, ps.sps.data, ps.sps.len) : 0;
            RTSP_LOG(1, "[RTSP]iH264SPSLength %u iH264PPSLength %u", ps.sps.len, ps.pps.len);
            if (n < 4) {
                RTSP_LOG(3, "[RTSP]SDP Encode: encounter bad SPS length!");
                return 0;
            }
            if (bytebuf_printf(out,
                               "a=fmtp:96 packetization-mode=1; profile-level-id=%02X%02X%02X; "
                               "sprop-parameter-sets=%s,%s\r\n",
                               raw[1], raw[2], raw[3], b_sps, b_pps) != 0)
                return 0;
        } else {
            // The inserted bytes must go first, or the fixed offsets would shift. The profile byte
            // is at 6, the constraint flags at 11 to 16 and the level at 17, so 18 bytes are
            // needed. A byte 6 of 0x01 reads as space 0, tier 0, profile 1.
            uint32_t n = ps.vps.data ? sdp_remove_emulation_prevention(raw, ps.vps.data, ps.vps.len) : 0;
            if (n < 18) {
                RTSP_LOG(3, "[RTSP]SDP Encode: encounter bad VPS length!");
                return 0;
            }
            b64(ps.vps, b_vps);
            if (bytebuf_printf(out,
                               "a=fmtp:96 profile-space=%u;profile-id=%u;tier-flag=%u;level-id=%u;"
                               "interop-constraints=%02X%02X%02X%02X%02X%02X;sprop-vps=%s;sprop-sps=%s;"
                               "sprop-pps=%s\r\n",
                               raw[6] >> 6, raw[6] & 0x1Fu, (raw[6] & 0x3Fu) >> 5, raw[17], raw[11], raw[12],
                               raw[13], raw[14], raw[15], raw[16], b_vps, b_sps, b_pps) != 0)
                return 0;
        }
    }
    if (m->audio_codec[0]) {
        // PCMA and PCMU have the fixed payload types 8 and 0; another codec keeps the number and
        // kind already in the context.
        if (strcmp(m->audio_codec, "PCMA") == 0) {
            ctx->audio_pt = 8;
            ctx->audio_kind = SDP_AUDIO_ALAW;
        } else if (strcmp(m->audio_codec, "PCMU") == 0) {
            ctx->audio_pt = 0;
            ctx->audio_kind = SDP_AUDIO_ULAW;
        }
        // Must agree with the track number in the control line below, by which the client asks for
        // this stream.
        ctx->audio_track = 2;
        bool ok = multicast ? bytebuf_printf(out, "m=audio %u RTP/AVP %u\r\n", ctx->audio_multicast_port,
                                             ctx->audio_pt) == 0
                            : bytebuf_printf(out, "m=audio 0 RTP/AVP %u\r\n", ctx->audio_pt) == 0;
        ok = ok && bytebuf_printf(out, "a=rtpmap:%u %s/%u\r\n", ctx->audio_pt, m->audio_codec, m->audio_clock) == 0;
        if (ok && multicast)
            ok = line(out, "a=rtcp-mux");
        ok = ok && bytebuf_printf(out, "a=control:track%d\r\n", 2) == 0;
        if (!ok)
            return 0;
    }
    return (int)(bytebuf_get_pos(out) - start);
}

}  // extern "C"
