/*
 * Turns captured audio and video units into RTP packets, one packet per call.
 * rtp_pack_prepare_unit finds or creates the package of a stream and codec and splits the unit
 * into that package's queue: one entry per NAL unit, or one entry for a whole audio unit.
 * rtp_pack_next then builds a packet from the queue's head, fragmenting large NAL units, and is
 * called until it reports the last one. rtp_pack_reposition rebuilds the queue of the same unit to
 * resume at a given place. The package list and the audio rate are globals used without a lock
 * here, so callers must not enter from several threads at once.
 */
#include "streaming/rtp/rtp_pack.h"

#include <stdlib.h>
#include <string.h>

#include "core/sslapi/sslapi.h"
#include "media/media/nal_parse.h"
#include "streaming/rtsp/rtsp_common.h"
#include "media/audio/g711.h"
#include "platform/hevc_nal.h"

namespace {

// The list owns both the node and its package. Packages stay in it until rtp_pack_release_all, so
// a stream keeps its SSRC and sequence numbers from one unit to the next.
struct PackageNode {
    int stream_id;
    RtpPackage *pkg;
    PackageNode *next;
};

PackageNode *g_packages;
uint32_t g_audio_rate = 16000;
uint32_t g_audio_codec = RTP_CODEC_G711A;

// Audio above this many captured bytes per unit is not converted.
constexpr uint32_t kAudioConvertMax = 65536;

// Whatever is not named as video here counts as audio, including codecs that audio_plan later
// refuses.
uint32_t media_of(uint32_t codec)
{
    if (codec == RTP_CODEC_H264 || codec == RTP_CODEC_H265)
        return RTP_MEDIA_VIDEO;
    if (codec == RTP_CODEC_OTHER_VIDEO)
        return RTP_MEDIA_OTHER;
    return RTP_MEDIA_AUDIO;
}

uint32_t random_u32()
{
    uint32_t v = 0;
    if (ztssl_random_u32(&v) != 0) {
        // The generator failing leaves the stream usable; a clock-derived
        // value still differs between packages.
        v = (uint32_t)util_get_monotonic_ms() * 2654435761u;
    }
    return v;
}

// How the audio of one capture goes out at the configured rate.
struct AudioPlan {
    uint32_t factor;   // captured samples per sent sample; 1: bytes as captured
    uint32_t clock;
    uint8_t pt;
};

// Rates of 16000 to 48000 that are multiples of 8000 are brought down to 8000 and sent as A-law,
// even from mu-law input: 16000 gives factor 2, 48000 factor 6. Other rates, such as 44100, go out
// as captured with the rate as clock, and 0 counts as 8000. Codecs other than G.711 are refused.
bool audio_plan(uint32_t codec, AudioPlan *plan)
{
    if (codec != RTP_CODEC_G711A && codec != RTP_CODEC_G711U)
        return false;
    uint32_t rate = g_audio_rate;
    if (rate > 8000 && rate % 8000 == 0 && rate / 8000 <= 6) {
        *plan = {rate / 8000, 8000, RTP_PT_PCMA};
    } else {
        *plan = {1, rate ? rate : 8000, (uint8_t)(codec == RTP_CODEC_G711A ? RTP_PT_PCMA : RTP_PT_PCMU)};
    }
    return true;
}

// Decodes `n` captured bytes, averages each `factor` samples into one and
// encodes A-law into the package's buffer. The encoded length, or -1.
int64_t convert_audio(RtpPackage *pkg, const uint8_t *in, uint32_t n, uint32_t codec, uint32_t factor)
{
    if (n > kAudioConvertMax)
        return -1;
    // One captured byte is one sample, so 640 bytes at factor 2 give 320. Bytes left over after
    // the last full group are dropped, and fewer bytes than `factor` give 0, which queue_audio
    // treats as a failure.
    uint32_t out_len = n / factor;
    if (out_len > pkg->audio_cap) {
        // The result goes into `p` first: when realloc fails the old buffer is still valid, and
        // the package must keep its pointer to free it later. The buffer only grows and is reused
        // for later units.
        uint8_t *p = (uint8_t *)realloc(pkg->audio_buf, out_len);
        if (!p)
            return -1;
        pkg->audio_buf = p;
        pkg->audio_cap = out_len;
    }
    for (uint32_t i = 0; i < out_len; i++) {
        int32_t sum = 0;
        for (uint32_t k = 0; k < factor; k++) {
            uint8_t b = in[i * factor + k];
            sum += codec == RTP_CODEC_G711A ? alaw2linear(b) : ulaw2linear(b);
        }
        // The sum of at most six 16-bit samples fits easily in 32 bits, and their average is back
        // in the 16-bit range, so the cast loses nothing.
        pkg->audio_buf[i] = linear2alaw((int16_t)(sum / (int32_t)factor));
    }
    return out_len;
}

// ------------------------------------------------------------ NAL lists

// Every NAL unit of a unit. The packetiser lists them itself rather than
// through the container splitters, which pass over NAL types they do not
// store (suffix SEI, RADL and RASL pictures among them) and refuse units of
// more than eight NAL units: a live stream must not lose either.
constexpr int kMaxListed = 64;

struct NalList {
    uint32_t off[kMaxListed];   // header byte, from the payload start
    uint32_t len[kMaxListed];   // without start code and trailing zero bytes
    int type[kMaxListed];
    int count;
    bool truncated;             // more NAL units than the list holds
};

// A unit holding only its header is refused, so after true the payload has at least one byte and
// `p` has the unit header in front of it, which queue_video relies on.
bool payload_of(const AvdmUnitDesc *unit, const uint8_t **p, uint32_t *n)
{
    if (!unit || !unit->data || unit->size <= AVDM_UNIT_HEADER_LEN)
        return false;
    *p = unit->data + AVDM_UNIT_HEADER_LEN;
    *n = unit->size - AVDM_UNIT_HEADER_LEN;
    return true;
}

int find_nal(const uint8_t *p, uint32_t n, uint32_t from, uint32_t codec, uint32_t *header)
{
    return codec == RTP_CODEC_H264 ? h264_find_nal(p, n, from, header) : hevc_find_nal(p, n, from, header);
}

int split(const uint8_t *p, uint32_t n, uint32_t codec, NalList *l)
{
    l->count = 0;
    l->truncated = false;
    if (codec != RTP_CODEC_H264 && codec != RTP_CODEC_H265)
        return -1;
    uint32_t h;
    int type = find_nal(p, n, 0, codec, &h);
    if (type < 0)
        return -1;
    while (type >= 0) {
        uint32_t next_h = 0;
        int next_type = h + 1 < n ? find_nal(p, n, h + 1, codec, &next_h) : -1;
        // next_h is the next NAL header, and the three bytes before it are its 00 00 01. With
        // headers at 4 and 20 the end is first 17; if a four-byte start code was used, byte 16 is
        // zero and the loop below moves the end to 16, giving a length of 12. The loop stops at h
        // + 1, so the header byte itself always stays.
        uint32_t end = next_type >= 0 ? next_h - 3 : n;
        while (end > h + 1 && p[end - 1] == 0)
            end--;
        if (l->count == kMaxListed) {
            // Reached only when a further NAL unit was found with the list already full. The first
            // kMaxListed entries stay usable and the call still succeeds; the flag tells the
            // caller that the rest is missing.
            l->truncated = true;
            break;
        }
        l->off[l->count] = h;
        l->len[l->count] = end - h;
        l->type[l->count] = type;
        l->count++;
        type = next_type;
        h = next_h;
    }
    return 0;
}

// H.264 types 7 and 8 are SPS and PPS; H.265 types 32 to 34 are VPS, SPS and PPS.
bool is_param_set(uint32_t codec, int type)
{
    if (codec == RTP_CODEC_H264)
        return type == 7 || type == 8;
    return type >= 32 && type <= 34;
}

// IDR slices and parameter sets; for H.265 every random-access picture.
bool is_key_nal(uint32_t codec, int type)
{
    if (codec == RTP_CODEC_H264)
        return type == 5 || type == 7 || type == 8;
    return hevc_nal_is_key(type) || (type >= HEVC_NAL_VPS && type <= HEVC_NAL_PPS);
}

// Run before each build: a header that is still null afterwards is how rtp_pack_next knows that no
// packet was made.
void clear_packet_output(RtpPackage *pkg)
{
    pkg->packet.header = nullptr;
    pkg->packet.header_len = 0;
    pkg->packet.payload = nullptr;
    pkg->packet.payload_len = 0;
}

// prev_nal_index keeps the index of the entry just removed, while nal_index moves on to the new
// head. Clearing `prepared` makes the next build read that head's type and length afresh.
void drop_head(RtpPackage *pkg)
{
    pkg->prev_nal_index = pkg->nal_index;
    framebuf_pop(&pkg->es);
    pkg->nal_index++;
    pkg->prepared = 0;
}

// Queues the NAL units of a video payload. Each entry is seen as starting
// four bytes before its NAL header (where a four-byte start code is): those
// bytes are never sent, and the unit header in front of the payload keeps
// them inside the unit even for a three-byte start code at its start.
int queue_video(RtpPackage *pkg, const uint8_t *p, uint32_t n, uint32_t codec, uint64_t ts)
{
    NalList l;
    // split sets the count to 0 before it can fail, so the log below prints a defined number.
    if (split(p, n, codec, &l) != 0 || l.count == 0) {
        RTSP_LOG(3, "parse frame error av_codec:%u len:%u count:%d addr:%p \n", codec, n, l.count,
                 static_cast<const void *>(p));
        return -1;
    }
    if (l.truncated)
        RTSP_LOG(3, "[AVDM][Media Source]: Video ESBuffer full\n");
    for (int i = 0; i < l.count; i++) {
        if (framebuf_is_full(&pkg->es)) {
            RTSP_LOG(3, "[AVDM][Media Source]: Video ESBuffer full\n");
            break;
        }
        // Offsets here count from the payload start. With a three-byte start code at the very
        // beginning the NAL header is at 3, so the entry begins at p - 1, the last byte of the
        // unit header.
        framebuf_push(p + l.off[i] - 4, l.len[i] + 4, &pkg->es);
        FrameRecord *r = framebuf_last_entry(&pkg->es);
        r->time1 = r->time2 = (int64_t)ts;
        r->value = l.type[i];
        if (is_key_nal(codec, l.type[i])) {
            frameinfo_set_flag24(1, r);
            // Set while queuing, so it already covers the whole unit when the first packet is
            // built; build_video needs it for may_start.
            pkg->unit_has_key = 1;
        }
    }
    return 0;
}

int queue_audio(RtpPackage *pkg, const uint8_t *p, uint32_t n, uint32_t codec, uint64_t ts, uint32_t factor)
{
    const uint8_t *data = p;
    uint32_t len = n;
    if (factor > 1) {
        int64_t m = convert_audio(pkg, p, n, codec, factor);
        if (m <= 0) {
            RTSP_LOG(3, "[RTSP]audio unit of %u bytes not converted", n);
            return -1;
        }
        data = pkg->audio_buf;
        len = (uint32_t)m;
    }
    // A full queue loses this audio unit but is not an error, so the caller does not discard its
    // record of the unit.
    if (framebuf_is_full(&pkg->es)) {
        RTSP_LOG(3, "[AVDM][Media Source]: Audio ESBuffer full ");
        return 0;
    }
    framebuf_push(data, len, &pkg->es);
    FrameRecord *r = framebuf_last_entry(&pkg->es);
    r->time1 = r->time2 = (int64_t)ts;
    return 0;
}

// Splits (or converts) the package's current unit into its queue.
int fill_queue(RtpPackage *pkg, const AvdmUnitDesc *unit, uint32_t codec)
{
    const uint8_t *p;
    uint32_t n;
    if (!payload_of(unit, &p, &n))
        return -1;
    // Entries still waiting from the previous unit are dropped here, and the NAL index starts
    // again at 0, so indexes count within one unit.
    framebuf_reset(&pkg->es);
    pkg->unit_has_key = 0;
    pkg->prepared = 0;
    pkg->nal_index = 0;
    pkg->prev_nal_index = 0;
    if (pkg->media == RTP_MEDIA_AUDIO) {
        AudioPlan plan;
        // The plan is made anew for each unit, so a rate set by rtp_pack_set_audio_config applies
        // from the next unit on. The clock must be stored before queuing because the timestamp is
        // computed with it.
        if (!audio_plan(codec, &plan))
            return -1;
        pkg->clock = plan.clock;
        pkg->marker_pt = plan.pt;
        framebuf_set_clock(plan.clock, &pkg->es);
        return queue_audio(pkg, p, n, codec, rtp_pack_timestamp(unit->pts, plan.clock), plan.factor);
    }
    if (pkg->media == RTP_MEDIA_VIDEO)
        return queue_video(pkg, p, n, codec, rtp_pack_timestamp(unit->pts, pkg->clock));
    return 0;
}

// One packet of the head NAL unit; the queue entry stays. 0 the NAL unit is
// complete, 2 more fragments follow, -1 it cannot be sent.
int build_video(RtpPackage *pkg)
{
    const bool h264 = pkg->codec == RTP_CODEC_H264;
    const bool frag = pkg->fragmenting != 0;
    uint32_t limit = frag ? (h264 ? RTP_PACK_H264_FU_MAX : RTP_PACK_H265_FU_MAX) : RTP_PACK_SINGLE_MAX;
    // nal_off starts behind the four lead bytes, and behind the NAL header too when fragmenting.
    // If 2 * limit + 10 bytes remain, three packets carry limit, limit and 10 bytes: fu_start is
    // set on the first only, fu_end and the marker on the last.
    uint32_t left = pkg->nal_len - pkg->nal_off;
    uint32_t payload = left < limit ? left : limit;
    uint32_t next = left > limit ? pkg->nal_off + limit : pkg->nal_len;
    const uint8_t start_type = h264 ? 7 : 32;

    // Offsets 4 to 6 are the possible starting offsets, so the first test means the first packet
    // of a NAL unit. A unit with a key NAL may only be started at its SPS (H.264) or VPS (H.265);
    // in any other unit each NAL unit's first packet qualifies.
    pkg->packet.may_start = ((pkg->nal_off <= 6 && !pkg->unit_has_key) || pkg->nal_type == start_type) ? 1 : 0;
    uint32_t marker;
    int result;
    if (is_param_set(pkg->codec, pkg->nal_type)) {
        if (frag) {
            if (h264)
                RTSP_LOG(3, "[AVDM]Error SPS/PPS, NAL type %d\n", pkg->nal_type);
            else
                RTSP_LOG(3, "[AVDM]Error VPS/SPS/PPS, NAL type %d\n", pkg->nal_type);
            return -1;
        }
        // No marker on a parameter set: the picture it belongs to is still to come.
        marker = 0;
        result = 0;
    } else {
        marker = 1;
        if (frag) {
            if (next < pkg->nal_len)
                marker = 0;
            else
                pkg->fu_end = 1;
        }
        // The 2 must equal RTP_PACK_MORE, because rtp_pack_data_build_frame keeps the entry at the
        // queue's head only for that value.
        result = marker ? 0 : 2;
    }

    RtpPacket *pk = &pkg->packet;
    // The marker takes bit 7 and the payload type the low seven bits, as in the second byte of an
    // RTP header. Masking removes the previous packet's marker.
    pkg->marker_pt = (uint8_t)((marker << 7) | (pkg->marker_pt & 0x7F));
    rtp_set_extension(pk, 0);
    rtp_set_marker(pk, marker);
    rtp_set_payload_type(pk, pkg->marker_pt & 0x7F);
    rtp_set_seq(pk, pkg->seq++);
    rtp_set_timestamp(pk, pkg->rtp_ts);
    rtp_set_ssrc(pk, pkg->ssrc);
    rtp_set_csrc_count(pk, pkg->csrc_count);
    rtp_set_fu_flags(pk, pkg->fu_start, pkg->fu_end);
    rtp_set_fu(pk, frag);
    if (frag) {
        // Start is bit 7, end is bit 6, and the NAL type sits below. For an IDR slice of type 5
        // the first fragment has 0x85, a middle one 0x05 and the last 0x45.
        uint8_t fu_header = (uint8_t)(pkg->nal_type | (pkg->fu_end << 6) | (pkg->fu_start << 7));
        if (h264) {
            // Keeps the top three bits of the original header and puts in type 28, FU-A: header
            // 0x65 gives 0x7C. The real type travels in the FU header, from which the receiver
            // rebuilds the NAL header.
            rtp_set_fu_indicator(pk, (uint8_t)((pkg->nal_hdr0 & 0xE0) | 28));
            rtp_set_payload_header(pk, 0);
        } else {
            rtp_set_fu_indicator(pk, 0);
            // The H.265 type occupies bits 9 to 14; it is replaced by 49, the fragmentation type,
            // as 49 << 9 is 0x6200. Header 0x2601, type 19, becomes 0x6201 with layer and temporal
            // id kept.
            rtp_set_payload_header(pk, (uint16_t)((pkg->nal_hdr & ~0x7E00) | 0x6200));
        }
        rtp_set_fu_header(pk, fu_header);
        pkg->last_start = pkg->fu_start;
        pkg->fu_start = 0;
    } else {
        rtp_set_fu_indicator(pk, 0);
        rtp_set_payload_header(pk, 0);
        rtp_set_fu_header(pk, 0);
    }
    if (rtp_write_header(&pk->header_buf, pkg->nal_data + pkg->nal_off, payload, pk) < 0)
        return -1;
    pk->multicast_sent = 0;
    // Moves on only after the header was written. For a fragment this is where the next call
    // continues, since the queue entry is still the head.
    pkg->nal_off = next;
    if (result == 0)
        pkg->prepared = 0;
    return result;
}

// An audio entry always goes out whole as one packet with the marker set. It has no lead bytes, so
// the payload starts at offset 0.
int build_audio(RtpPackage *pkg)
{
    RtpPacket *pk = &pkg->packet;
    pkg->prepared = 0;
    pkg->marker_pt = (uint8_t)(0x80 | (pkg->marker_pt & 0x7F));
    rtp_set_extension(pk, 0);
    rtp_set_marker(pk, 1);
    rtp_set_payload_type(pk, pkg->marker_pt & 0x7F);
    rtp_set_seq(pk, pkg->seq++);
    rtp_set_timestamp(pk, pkg->rtp_ts);
    rtp_set_ssrc(pk, pkg->ssrc);
    rtp_set_csrc_count(pk, pkg->csrc_count);
    rtp_set_fu_flags(pk, 1, 1);
    rtp_set_fu(pk, 0);
    rtp_set_fu_indicator(pk, 0);
    rtp_set_payload_header(pk, 0);
    rtp_set_fu_header(pk, 0);
    if (rtp_write_header(&pk->header_buf, pkg->nal_data, pkg->nal_len, pk) < 0)
        return -1;
    pk->multicast_sent = 0;
    pkg->nal_off = pkg->nal_len;
    return 0;
}

}  // namespace

extern "C" {

// Converts microseconds to clock ticks, handling whole seconds and remaining milliseconds apart.
// At clock 90000 a pts of 1234567 is 1234 ms, so 1 * 90000 + 234 * 90 = 111060. Fractions of a
// millisecond are dropped.
uint64_t rtp_pack_timestamp(uint64_t pts_us, uint32_t clock)
{
    uint64_t ms = pts_us / 1000;
    return (ms / 1000) * clock + (ms % 1000) * (clock / 1000);
}

int rtp_pack_init_package(RtpPackage *pkg, uint32_t codec, uint32_t clock)
{
    if (!pkg) {
        RTSP_LOG(2, "[warning] !ptr_rtp_package, return RTP_EC_FAILURE.");
        return -1;
    }
    // The two buffers are saved over the memset, so a package can be initialised again without
    // losing them. This also means the memory must be zeroed before the first call, or stray
    // pointers would be taken for buffers.
    uint8_t *hdr = pkg->packet.header_buf.base;
    uint8_t *abuf = pkg->audio_buf;
    uint32_t acap = pkg->audio_cap;
    memset(pkg, 0, sizeof *pkg);
    pkg->audio_buf = abuf;
    pkg->audio_cap = acap;
    if (hdr) {
        bytebuf_init(hdr, 0, RTP_HEADER_BUF_LEN, RTP_HEADER_BUF_LEN, &pkg->packet.header_buf);
    } else if (bytebuf_init(nullptr, 0, 0, RTP_HEADER_BUF_LEN, &pkg->packet.header_buf) != 0) {
        return -1;
    }
    pkg->media = media_of(codec);
    pkg->codec = codec;
    pkg->ssrc = random_u32();
    // Gives a random start from 0 to 65534. seq0 keeps it while seq moves on with each packet.
    pkg->seq0 = (uint16_t)(random_u32() % 65535);
    pkg->seq = pkg->seq0;
    if (pkg->media == RTP_MEDIA_VIDEO)
        pkg->marker_pt = RTP_PT_DYNAMIC_VIDEO;
    else if (codec == RTP_CODEC_G711A)
        pkg->marker_pt = RTP_PT_PCMA;
    else if (codec == RTP_CODEC_G711U)
        pkg->marker_pt = RTP_PT_PCMU;
    framebuf_init(nullptr, 0, &pkg->es);
    pkg->clock = pkg->media == RTP_MEDIA_AUDIO && clock ? clock : FRAMEBUF_DEFAULT_CLOCK;
    framebuf_set_clock(pkg->clock, &pkg->es);
    pkg->state = 1;
    RTSP_LOG(1, "av_codec = %u\n", codec);
    return 0;
}

RtpPackage *rtp_pack_find_package(int stream_id, uint32_t codec, int audio)
{
    // A stream has one package per codec, so its audio and video number their packets
    // independently.
    for (PackageNode *n = g_packages; n; n = n->next)
        if (n->stream_id == stream_id && n->pkg->codec == codec)
            return n->pkg;
    PackageNode *node = (PackageNode *)calloc(1, sizeof *node);
    RtpPackage *pkg = (RtpPackage *)calloc(1, sizeof *pkg);
    if (!node || !pkg) {
        free(node);
        free(pkg);
        return nullptr;
    }
    RTSP_LOG(1, "add package code_type %u\n", codec);
    // Audio packages are all set up as G.711 A-law at 8000, which makes their media kind audio
    // whatever the codec. fill_queue sets the real clock and payload type with each unit.
    int rc = audio ? rtp_pack_init_package(pkg, RTP_CODEC_G711A, 8000) : rtp_pack_init_package(pkg, codec, 0);
    if (rc != 0) {
        free(node);
        free(pkg);
        return nullptr;
    }
    // Puts the requested codec back after the audio set-up above; without it the search at the top
    // would miss this package and add another one on every call.
    pkg->codec = codec;
    node->stream_id = stream_id;
    node->pkg = pkg;
    node->next = g_packages;
    g_packages = node;
    return pkg;
}

// Frees each package with its header and audio buffers. Pointers handed out by
// rtp_pack_find_package, rtp_pack_prepare_unit or rtp_pack_next are invalid afterwards, and the
// callers must drop them.
void rtp_pack_release_all(void)
{
    while (g_packages) {
        PackageNode *n = g_packages;
        g_packages = n->next;
        bytebuf_deinit(1, &n->pkg->packet.header_buf);
        free(n->pkg->audio_buf);
        free(n->pkg);
        free(n);
    }
}

int rtp_pack_set_package_params(RtpPackage *pkg, const AvdmUnitDesc *unit, uint32_t codec, int audio)
{
    (void)audio;   // the package's media kind decides; the flag only chose its creation
    if (!pkg || !unit || unit->size == 0) {
        RTSP_LOG(2, "[warning] !ptr_rtp_package || !ptr_avdm_unit || ptr_avdm_unit->len == 0, return "
                    "RTP_EC_FAILURE.");
        return -1;
    }
    // A repeated call for the unit in progress must not refill the queue, or its packets would
    // start again from the first. The same address, pts and size count as the same unit. A zeroed
    // last_unit matches nothing, since size 0 was refused above.
    if (unit->data == pkg->last_unit.data && unit->pts == pkg->last_unit.pts && unit->size == pkg->last_unit.size)
        return 0;
    // The codec is also the search key of rtp_pack_find_package, so a direct caller passing
    // another codec changes where this package is found.
    pkg->codec = codec;
    pkg->saved_seq = 0;
    pkg->last_unit = *unit;
    int rc = fill_queue(pkg, unit, codec);
    if (rc != 0) {
        // Nothing of a unit that cannot be split is sent; a later unit at the
        // same place in the buffer is a new unit.
        memset(&pkg->last_unit, 0, sizeof pkg->last_unit);
        framebuf_reset(&pkg->es);
    }
    return rc;
}

int rtp_pack_prepare_unit(RtpPackage **slot, int stream_id, const AvdmUnitDesc *unit, uint32_t codec, int audio)
{
    if (!slot || !unit || !unit->data) {
        RTSP_LOG(2, "[warning] !stream || !stream->raw_data, return ERROR.");
        return -1;
    }
    RtpPackage *pkg = rtp_pack_find_package(stream_id, codec, audio);
    if (!pkg) {
        RTSP_LOG(3, "[RTSP]prepare rtp package info failed");
        return -1;
    }
    *slot = pkg;
    // The slot is set before the unit is split, so it points to the package even when this call
    // fails.
    return rtp_pack_set_package_params(pkg, unit, codec, audio);
}

int rtp_pack_prepare_nalu(RtpPackage *pkg)
{
    if (!pkg || framebuf_count(&pkg->es) == 0)
        return -1;
    // Keeps the offset and the start flag of a NAL unit whose fragments are partly sent; preparing
    // it again would begin it anew.
    if (pkg->prepared)
        return 0;
    FrameRecord *r = framebuf_head_entry(&pkg->es);
    pkg->nal_data = framebuf_head_data(&pkg->es);
    pkg->nal_len = framebuf_head_size(&pkg->es);
    pkg->nal_ts = (uint64_t)r->time1;
    // Keeps the low 32 bits, so the value wraps around as RTP timestamps do.
    pkg->rtp_ts = (uint32_t)pkg->nal_ts;
    pkg->nal_off = 0;
    if (pkg->media == RTP_MEDIA_VIDEO && pkg->codec == RTP_CODEC_H264) {
        // Four lead bytes and the one-byte H.264 header are the minimum; H.265 needs six because
        // its header has two bytes.
        if (pkg->nal_len < 5)
            return -1;
        pkg->nal_hdr0 = pkg->nal_data[4];
        pkg->nal_type = pkg->nal_hdr0 & 31;
        if (pkg->nal_type < 1 || pkg->nal_type > 12)
            return -1;
        pkg->fragmenting = pkg->nal_len > RTP_PACK_NAL_SINGLE_LIMIT;
        pkg->fu_start = 1;
        pkg->fu_end = pkg->fragmenting ? 0 : 1;
        // A fragmented NAL unit skips its own header byte, which the FU indicator and FU header
        // replace. A single packet starts at 4 and carries the header. For H.265 the fragmented
        // start is 6, behind two header bytes.
        pkg->nal_off = pkg->fragmenting ? 5 : 4;
    } else if (pkg->media == RTP_MEDIA_VIDEO && pkg->codec == RTP_CODEC_H265) {
        if (pkg->nal_len < 6)
            return -1;
        pkg->nal_hdr = (uint16_t)((pkg->nal_data[4] << 8) | pkg->nal_data[5]);
        pkg->nal_type = (pkg->nal_data[4] >> 1) & 63;
        // 0 (TRAIL_N) is a slice like any other; 41 and above are reserved,
        // unspecified, or the packet types of the payload format itself.
        if (pkg->nal_type > 40)
            return -1;
        pkg->fragmenting = pkg->nal_len > RTP_PACK_NAL_SINGLE_LIMIT;
        pkg->fu_start = 1;
        pkg->fu_end = pkg->fragmenting ? 0 : 1;
        pkg->nal_off = pkg->fragmenting ? 6 : 4;
    } else if (pkg->media == RTP_MEDIA_AUDIO) {
        if (pkg->nal_len == 0)
            return -1;
        pkg->fragmenting = 0;
        pkg->fu_start = 1;
        pkg->fu_end = 1;
        pkg->nal_off = 0;
    } else {
        return -1;
    }
    pkg->prepared = 1;
    return 0;
}

// Builds one packet. RTP_PACK_MORE means further packets follow, either fragments of the same
// entry or other entries; RTP_PACK_LAST means the queue is now empty. An entry that cannot be sent
// is dropped and the next one tried, so one bad NAL unit does not stop the rest.
int rtp_pack_data_build_frame(RtpPackage *pkg)
{
    if (!pkg)
        return -1;
    clear_packet_output(pkg);
    bool failed = false;
    while (framebuf_count(&pkg->es) > 0) {
        int r;
        if (!pkg->prepared && rtp_pack_prepare_nalu(pkg) != 0)
            r = -1;
        else
            r = pkg->media == RTP_MEDIA_AUDIO ? build_audio(pkg) : build_video(pkg);
        if (r == RTP_PACK_MORE)
            return RTP_PACK_MORE;
        drop_head(pkg);
        if (r < 0) {
            clear_packet_output(pkg);
            failed = true;
            continue;
        }
        return framebuf_count(&pkg->es) > 0 ? RTP_PACK_MORE : RTP_PACK_LAST;
    }
    // Reached with an empty queue and no packet: -1 if entries were dropped in this call,
    // otherwise there was nothing left to build.
    return failed ? -1 : RTP_PACK_LAST;
}

// Returns -2 for a packet with more to follow, 0 for the last packet and -1 for none. *packet
// points to the package's own packet, which the next call overwrites, so it must be sent or copied
// before that.
int rtp_pack_next(RtpPackage *pkg, RtpPacket **packet)
{
    if (!pkg) {
        RTSP_LOG(2, "[warning] !stream || !stream->package, return ERROR.");
        return -1;
    }
    int r = rtp_pack_data_build_frame(pkg);
    if (packet)
        *packet = &pkg->packet;
    if (r == RTP_PACK_MORE)
        return -2;
    if (r < 0 || !pkg->packet.header)
        return -1;
    return 0;
}

// Splits the last unit again, so that unit's memory must still be valid. With nal_index 2 the
// entries 0 and 1 are dropped and the next packet comes from entry 2, numbered `seq`. It cannot
// work after a unit failed to split, as last_unit is then cleared.
int rtp_pack_reposition(RtpPackage *pkg, uint16_t seq, uint32_t nal_index, uint32_t nal_off, uint32_t fu_start)
{
    if (!pkg || !pkg->last_unit.data)
        return -1;
    AvdmUnitDesc unit = pkg->last_unit;
    if (fill_queue(pkg, &unit, pkg->codec) != 0)
        return -1;
    while (pkg->nal_index < nal_index && framebuf_count(&pkg->es) > 0)
        drop_head(pkg);
    pkg->seq = seq;
    if (framebuf_count(&pkg->es) == 0)
        return 0;
    if (rtp_pack_prepare_nalu(pkg) != 0)
        return 0;   // built (and dropped) by the next packet call
    // Resumes inside the NAL unit only when the offset lies past its normal start and before its
    // end; otherwise the values just set by rtp_pack_prepare_nalu stand and it is sent from its
    // beginning.
    if (nal_off > pkg->nal_off && nal_off < pkg->nal_len) {
        pkg->nal_off = nal_off;
        pkg->fu_start = fu_start ? 1 : 0;
    }
    return 0;
}

// A unit that cannot be split, or whose codec is not H.264 or H.265, counts as having none.
int rtp_pack_unit_has_param_sets(const AvdmUnitDesc *unit, uint32_t codec)
{
    const uint8_t *p;
    uint32_t n;
    NalList l;
    if (!payload_of(unit, &p, &n) || split(p, n, codec, &l) != 0)
        return 0;
    for (int i = 0; i < l.count; i++)
        if (is_param_set(codec, l.type[i]))
            return 1;
    return 0;
}

int rtp_pack_get_param_sets(const AvdmUnitDesc *unit, ByteBuf *out, uint32_t codec)
{
    const uint8_t *p;
    uint32_t n;
    NalList l;
    if (!out || !payload_of(unit, &p, &n) || split(p, n, codec, &l) != 0)
        return -1;
    bool any = false;
    // Each set is stored from its NAL header on, without start code or trailing zeros. One that
    // cannot be stored is passed over, and 0 means at least one was stored.
    for (int i = 0; i < l.count; i++)
        if (is_param_set(codec, l.type[i]) && bytebuf_put_sized(p + l.off[i], l.len[i], out) == 0)
            any = true;
    return any ? 0 : -1;
}

int rtp_pack_set_audio_config(uint32_t rate, uint32_t codec)
{
    g_audio_rate = rate;
    g_audio_codec = codec;
    return 0;
}

int rtp_pack_get_audio_format(uint32_t codec, const char **name, uint32_t *clock, uint8_t *payload_type)
{
    AudioPlan plan;
    // Uses the same plan as fill_queue, so the format reported here matches the packets: mu-law
    // captured at 16000 is reported as PCMA at 8000, because it is converted. Each output pointer
    // may be null.
    if (!audio_plan(codec, &plan))
        return -1;
    if (name)
        *name = plan.pt == RTP_PT_PCMA ? "PCMA" : "PCMU";
    if (clock)
        *clock = plan.clock;
    if (payload_type)
        *payload_type = plan.pt;
    return 0;
}

}  // extern "C"
