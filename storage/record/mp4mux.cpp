// MP4Mux: the store's data files as written (layout in mp4mux.h).
//
// Index writes keep one promise at every cut: the sample data goes out
// first, then every table's new entries behind the entries already counted,
// then the headers and counts that cover them, the movie box header last at
// a file's first write, and one sync at the end. A cut between those writes
// leaves the previous counts, which describe only entries already on the
// card.
#include "storage/record/mp4mux.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "media/media/nal_parse.h"
#include "storage/card/stm_log.h"

namespace {

// One NAL unit of an Annex B access unit.
struct Nal {
    // Points into the access unit, just behind the start code, so the first byte is the NAL
    // header. for_each_nal passes no empty units, which lets nal_type read that byte unchecked.
    const uint8_t *p;
    uint32_t len;
};

// Offset of the next start code at or after i (n when none); its length in
// *sc. Looks for the 0x01 byte with memchr and checks the zeros before it.
uint32_t next_start_code(const uint8_t *d, uint32_t n, uint32_t i, uint32_t *sc)
{
    // The 0x01 byte needs two zeros at or after i, so the search starts two bytes on. That also
    // keeps the reads at one - 1 and one - 2 inside the buffer.
    uint32_t from = i + 2;
    while (from < n) {
        const void *hit = memchr(d + from, 1, n - from);
        if (!hit)
            break;
        uint32_t one = (uint32_t)(static_cast<const uint8_t *>(hit) - d);
        if (d[one - 1] == 0 && d[one - 2] == 0) {
            // A third zero belongs to the start code only if it lies at or after i. From i = 0,
            // the bytes 00 00 00 01 give offset 0 and length 4, while 00 00 01 gives offset 0 and
            // length 3.
            if (one >= i + 3 && d[one - 3] == 0) {
                *sc = 4;
                return one - 3;
            }
            *sc = 3;
            return one - 2;
        }
        from = one + 1;
    }
    *sc = 0;
    return n;
}

// Calls fn(nal) for every NAL unit (start codes and trailing zero bytes left
// out). A payload without a start code is one NAL unit.
template <typename Fn> void for_each_nal(const uint8_t *d, uint32_t n, Fn fn)
{
    uint32_t sc = 0;
    // Fewer than three bytes cannot hold a start code, so such a payload is passed on whole, or
    // not at all when empty.
    uint32_t i = n >= 3 ? next_start_code(d, n, 0, &sc) : n;
    if (i >= n) {
        if (n)
            fn(Nal{d, n});
        return;
    }
    while (i < n) {
        uint32_t begin = i + sc;
        uint32_t next_sc = 0;
        uint32_t j = begin < n ? next_start_code(d, n, begin, &next_sc) : n;
        uint32_t end = j;
        // A NAL unit cannot end in a zero byte, so these zeros are padding. In 00 00 00 01 67 AA
        // 00 00 01 68 the units are 67 AA and 68.
        while (end > begin && d[end - 1] == 0)
            end--;
        if (end > begin)
            fn(Nal{d + begin, end - begin});
        i = j;
        sc = next_sc;
    }
}

int nal_type(const Nal &u, uint32_t codec)
{
    // H.265 keeps the type in six bits above the lowest one, so 0x40 is type 32. H.264 uses the
    // low five bits, so 0x67 is type 7.
    if (codec == MP4MUX_CODEC_H265)
        return (u.p[0] >> 1) & 0x3f;
    return u.p[0] & 0x1f;
}

void keep_param(uint8_t *dst, uint32_t *dst_len, const Nal &u)
{
    // The first set seen is kept and later ones are ignored, so a stored set never changes its
    // length. stsd_size, and with it the table positions, depend on that length. A set above the
    // limit is skipped.
    if (*dst_len == 0 && u.len <= MP4MUX_PARAM_MAX) {
        memcpy(dst, u.p, u.len);
        *dst_len = u.len;
    }
}

void keep_params(MP4MuxContext *c, const uint8_t *d, uint32_t n)
{
    for_each_nal(d, n, [&](const Nal &u) {
        int t = nal_type(u, c->video_codec);
        if (c->video_codec == MP4MUX_CODEC_H265) {
            // Types 32, 33 and 34 are the video, sequence and picture parameter sets of H.265;
            // types 7 and 8 below are the last two for H.264.
            if (t == 32)
                keep_param(c->vps, &c->vps_len, u);
            else if (t == 33)
                keep_param(c->sps, &c->sps_len, u);
            else if (t == 34)
                keep_param(c->pps, &c->pps_len, u);
        } else {
            if (t == 7)
                keep_param(c->sps, &c->sps_len, u);
            else if (t == 8)
                keep_param(c->pps, &c->pps_len, u);
        }
    });
}

// Whole pwrite; 0 or -1 with errno.
int pwrite_all(int fd, const void *buf, size_t len, uint64_t off)
{
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    while (len) {
        ssize_t w = pwrite(fd, p, len, (off_t)off);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // A write of 0 bytes would loop forever, so it becomes an error, with errno set for the
        // callers that log it.
        if (w == 0) {
            errno = EIO;
            return -1;
        }
        p += w;
        len -= (size_t)w;
        off += (uint64_t)w;
    }
    return 0;
}

// A header or table write (see MP4MuxSetPath).
int index_pwrite(MP4MuxContext *c, const void *buf, size_t len, uint64_t off)
{
    if (!c->path[0])
        return pwrite_all(c->fd, buf, len, off);
    // The index descriptor is used for writes that move forward. After a write ending at 1000, one
    // at 400 closes and reopens it. If the open fails, index_fd is -1 and the next write tries
    // again.
    if (c->index_fd < 0 || off < c->index_last_end) {
        if (c->index_fd >= 0)
            close(c->index_fd);
        c->index_fd = open(c->path, O_WRONLY | O_CLOEXEC);
        if (c->index_fd < 0)
            return -1;
    }
    if (pwrite_all(c->index_fd, buf, len, off) != 0)
        return -1;
    c->index_last_end = off + len;
    return 0;
}

// Writes what the box buffer holds at `off`, then empties it.
int flush_box(MP4MuxContext *c, uint64_t off)
{
    // The buffer is emptied even when the write fails, so stale bytes cannot end up in the next
    // box.
    int rc = c->box.pos ? index_pwrite(c, c->box.base, c->box.pos, off) : 0;
    bytebuf_reset(&c->box);
    return rc;
}

// Appends u32 entries to a table on the card through the box buffer.
struct EntryWriter {
    MP4MuxContext *c;
    // File offset of the first byte held in the box buffer, not of the next entry.
    uint64_t pos;
    // Sticky: after the first failed write, put does nothing and done reports the error, so
    // callers check just once. The box buffer is shared, so one writer must be finished with done
    // before the buffer is used for anything else.
    int err = 0;
    void put(uint32_t v)
    {
        if (err)
            return;
        if (bytebuf_free_space(&c->box) < 4) {
            // The fill level is read before flush_box resets it, since it is the distance `pos`
            // has to advance.
            uint32_t n = c->box.pos;
            if (flush_box(c, pos) != 0) {
                err = -1;
                return;
            }
            pos += n;
        }
        bytebuf_put_be32(v, &c->box);
    }
    int done()
    {
        if (err)
            return -1;
        return flush_box(c, pos);
    }
};

uint32_t ms_of(uint64_t ticks) { return (uint32_t)(ticks / 90); }

uint32_t duration_between(uint64_t a, uint64_t b)
{
    // Covers equal times, a step backwards and a gap above the limit; each of them gets the
    // fallback duration.
    if (b <= a || b - a > MP4MUX_MAX_STEP)
        return MP4MUX_FALLBACK_TICKS;
    return (uint32_t)(b - a);
}

uint32_t stsd_size(const MP4MuxContext *c, int track)
{
    // The 16 bytes are the box header and entry count; 36 and 86 are the fixed audio and video
    // entries, 46 and 19 the fixed parts of the codec boxes. H.264 with a 20-byte and a 4-byte set
    // needs 145. The sum must match what put_sample_entry writes, because the table positions rest
    // on it.
    if (track == MP4MUX_TRACK_AUDIO)
        return 16 + 36;
    if (c->video_codec == MP4MUX_CODEC_H265)
        return 16 + 86 + 46 + c->vps_len + c->sps_len + c->pps_len;
    return 16 + 86 + 19 + c->sps_len + c->pps_len;
}

uint32_t track_ms(const MP4MuxTrack &t) { return t.samples ? ms_of(t.sum + MP4MUX_FALLBACK_TICKS) : 0; }

void put_matrix(ByteBuf *b)
{
    // The identity matrix. Its last element is in 2.30 fixed point, where 0x40000000 is 1.0; the
    // other ones are 16.16.
    static const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (uint32_t v : m)
        bytebuf_put_be32_2(v, b);
}

void put_full_box(ByteBuf *b, uint32_t size, const char *type, uint32_t version_flags)
{
    // `size` counts the 12 bytes written here as well as the contents that follow.
    bytebuf_put_be32_2(size, b);
    bytebuf_put_fourcc(type, b);
    bytebuf_put_be32_2(version_flags, b);
}

void put_sample_entry(MP4MuxContext *c, int track, ByteBuf *b)
{
    put_full_box(b, stsd_size(c, track), "stsd", 0);
    bytebuf_put_be32_2(1, b);
    if (track == MP4MUX_TRACK_AUDIO) {
        bytebuf_put_be32_2(36, b);
        bytebuf_put_fourcc(c->audio_codec == MP4MUX_CODEC_ULAW ? "ulaw" : "alaw", b);
        bytebuf_fill(0, 6, b);
        bytebuf_put_be16_3(1, b);
        bytebuf_fill(0, 8, b);
        bytebuf_put_be16_3((uint16_t)c->audio_channels, b);
        bytebuf_put_be16_3(16, b);
        bytebuf_put_be32_2(0, b);
        // The rate is 16.16 fixed point, so it has to stay below 65536. 8000 becomes 0x1F400000.
        bytebuf_put_be32_2(c->audio_rate << 16, b);
        return;
    }
    const bool hevc = c->video_codec == MP4MUX_CODEC_H265;
    uint32_t cfg = hevc ? 46 + c->vps_len + c->sps_len + c->pps_len : 19 + c->sps_len + c->pps_len;
    bytebuf_put_be32_2(86 + cfg, b);
    bytebuf_put_fourcc(hevc ? "hev1" : "avc1", b);
    bytebuf_fill(0, 6, b);
    bytebuf_put_be16_3(1, b);
    bytebuf_fill(0, 16, b);
    bytebuf_put_be16_3((uint16_t)c->width, b);
    bytebuf_put_be16_3((uint16_t)c->height, b);
    bytebuf_put_be32_2(0x00480000, b);
    bytebuf_put_be32_2(0x00480000, b);
    bytebuf_put_be32_2(0, b);
    bytebuf_put_be16_3(1, b);
    bytebuf_fill(0, 32, b);
    bytebuf_put_be16_3(24, b);
    bytebuf_put_be16_3(0xFFFF, b);
    bytebuf_put_be32_2(cfg, b);
    if (!hevc) {
        bytebuf_put_fourcc("avcC", b);
        bytebuf_put_u8(1, b);
        uint8_t pcl[3] = {};
        // Profile, compatibility and level are bytes 1 to 3 of the sequence set, right after its
        // NAL header. A shorter set leaves them 0.
        if (c->sps_len >= 4)
            memcpy(pcl, c->sps + 1, 3);
        bytebuf_put_bytes(pcl, 3, b);
        // The low two bits, 3, announce 4-byte NAL lengths, which is what queue_prefix writes. The
        // next byte, 0xE1, announces one sequence set.
        bytebuf_put_u8(0xFF, b);
        bytebuf_put_u8(0xE1, b);
        bytebuf_put_be16_3((uint16_t)c->sps_len, b);
        bytebuf_put_bytes(c->sps, c->sps_len, b);
        bytebuf_put_u8(1, b);
        bytebuf_put_be16_3((uint16_t)c->pps_len, b);
        bytebuf_put_bytes(c->pps, c->pps_len, b);
        return;
    }
    bytebuf_put_fourcc("hvcC", b);
    bytebuf_put_u8(1, b);
    uint8_t ptl[12] = {};
    if (c->sps_len >= 15)
        memcpy(ptl, c->sps + 3, 12);
    bytebuf_put_bytes(ptl, 12, b);
    bytebuf_put_be16_3((uint16_t)(0xF000 | c->hvcc_min_spatial), b);
    bytebuf_put_u8(0xFC, b);
    bytebuf_put_u8((uint8_t)(0xFC | c->hvcc_chroma), b);
    bytebuf_put_u8((uint8_t)(0xF8 | c->hvcc_luma_depth), b);
    bytebuf_put_u8((uint8_t)(0xF8 | c->hvcc_chroma_depth), b);
    bytebuf_put_be16_3(0, b);
    // One temporal layer, nested, and again 4-byte NAL lengths in the low two bits.
    bytebuf_put_u8(0x0F, b);
    bytebuf_put_u8(3, b);
    const struct {
        uint8_t type;
        const uint8_t *p;
        uint32_t len;
    } arrays[3] = {{32, c->vps, c->vps_len}, {33, c->sps, c->sps_len}, {34, c->pps, c->pps_len}};
    for (const auto &a : arrays) {
        // The completeness bit stays 0, which suits "hev1", where parameter sets may also appear
        // in the samples.
        bytebuf_put_u8(a.type, b);
        bytebuf_put_be16_3(1, b);
        bytebuf_put_be16_3((uint16_t)a.len, b);
        bytebuf_put_bytes(a.p, a.len, b);
    }
}

// The track's boxes from "trak" to the end of "stsd", then the "stts"
// header, into the box buffer.
void build_track_header(MP4MuxContext *c, int track)
{
    const MP4MuxTrack &t = c->track[track];
    ByteBuf *b = &c->box;
    const bool video = track == MP4MUX_TRACK_VIDEO;
    const uint32_t edts = c->edts_size[track];
    // The sizes are worked out from the outside in, each box taking what its parent has left. A
    // video region of 8000800 with a 36-byte edit box leaves 8000664 for "mdia", 8000579 for
    // "minf" and 8000515 for "stbl". A box added or resized below must be reflected in these
    // constants and in header_len.
    const uint32_t mdia = t.region_size - 100 - edts;
    const uint32_t minf = mdia - 85;
    const uint32_t stbl = minf - (video ? 64 : 60);
    const uint32_t ms = track_ms(t);
    bytebuf_put_be32_2(t.region_size, b);
    bytebuf_put_fourcc("trak", b);
    put_full_box(b, 92, "tkhd", 3);
    bytebuf_put_be32_2(c->creation_time, b);
    bytebuf_put_be32_2(c->creation_time, b);
    bytebuf_put_be32_2((uint32_t)track + 1, b);
    bytebuf_put_be32_2(0, b);
    bytebuf_put_be32_2(ms, b);
    bytebuf_fill(0, 8, b);
    bytebuf_put_be16_3(0, b);
    bytebuf_put_be16_3(0, b);
    bytebuf_put_be16_3(video ? 0 : 0x0100, b);
    bytebuf_put_be16_3(0, b);
    put_matrix(b);
    bytebuf_put_be32_2(video ? c->width << 16 : 0, b);
    bytebuf_put_be32_2(video ? c->height << 16 : 0, b);
    bytebuf_put_be32_2(edts, b);
    bytebuf_put_fourcc("edts", b);
    // 48 bytes hold two edits and 36 hold one. The first of two is empty, with media time -1, and
    // delays the track by delay_ms before the second one plays it.
    const bool empty_edit = edts == 48;
    put_full_box(b, edts - 8, "elst", 0);
    bytebuf_put_be32_2(empty_edit ? 2 : 1, b);
    if (empty_edit) {
        bytebuf_put_be32_2(c->delay_ms[track], b);
        bytebuf_put_be32_2(0xFFFFFFFFu, b);
        bytebuf_put_be32_2(0x00010000, b);
    }
    bytebuf_put_be32_2(ms, b);
    bytebuf_put_be32_2(0, b);
    bytebuf_put_be32_2(0x00010000, b);
    bytebuf_put_be32_2(mdia, b);
    bytebuf_put_fourcc("mdia", b);
    put_full_box(b, 32, "mdhd", 0);
    bytebuf_put_be32_2(c->creation_time, b);
    bytebuf_put_be32_2(c->creation_time, b);
    bytebuf_put_be32_2(MP4MUX_TIMESCALE, b);
    bytebuf_put_be32_2(t.samples ? (uint32_t)t.sum : 0, b);
    bytebuf_put_be16_3(0x55C4, b);
    bytebuf_put_be16_3(0, b);
    put_full_box(b, 45, "hdlr", 0);
    bytebuf_put_be32_2(0, b);
    bytebuf_put_fourcc(video ? "vide" : "soun", b);
    bytebuf_fill(0, 12, b);
    // Both names are exactly 12 characters; together with the final zero they make up the 45 bytes
    // given as the box size.
    bytebuf_put_bytes(video ? "VideoHandler" : "AudioHandler", 12, b);
    bytebuf_put_u8(0, b);
    bytebuf_put_be32_2(minf, b);
    bytebuf_put_fourcc("minf", b);
    if (video) {
        put_full_box(b, 20, "vmhd", 1);
        bytebuf_fill(0, 8, b);
    } else {
        put_full_box(b, 16, "smhd", 0);
        bytebuf_put_be32_2(0, b);
    }
    bytebuf_put_be32_2(36, b);
    bytebuf_put_fourcc("dinf", b);
    put_full_box(b, 28, "dref", 0);
    bytebuf_put_be32_2(1, b);
    // Flag 1 says that the samples are in this same file.
    put_full_box(b, 12, "url ", 1);
    bytebuf_put_be32_2(stbl, b);
    bytebuf_put_fourcc("stbl", b);
    put_sample_entry(c, track, b);
    // The size covers room for n entries from the start, while the count below tells how many are
    // in use. The box therefore never has to grow or move.
    put_full_box(b, 8 * c->n + 16, "stts", 0);
    bytebuf_put_be32_2(t.samples, b);
}

void parse_sps(MP4MuxContext *c)
{
    if (!c->sps_len)
        return;
    if (c->video_codec == MP4MUX_CODEC_H265) {
        HevcSpsInfo info;
        memset(&info, 0, sizeof info);
        if (hevc_parse_sps_nal(c->sps, c->sps_len, &info) == 0) {
            // Crop offsets count chroma samples, so they are doubled where chroma is halved. With
            // 4:2:0, a coded height of 1088 and a bottom offset of 4, the height is 1088 - 8 =
            // 1080.
            uint32_t sub_w = info.chroma_format_idc == 1 || info.chroma_format_idc == 2 ? 2 : 1;
            uint32_t sub_h = info.chroma_format_idc == 1 ? 2 : 1;
            uint32_t cw = sub_w * (info.conf_win_left_offset + info.conf_win_right_offset);
            uint32_t ch = sub_h * (info.conf_win_top_offset + info.conf_win_bottom_offset);
            // A crop as large as the picture gives 0 and does not wrap.
            c->width = info.pic_width_in_luma_samples > cw ? info.pic_width_in_luma_samples - cw : 0;
            c->height = info.pic_height_in_luma_samples > ch ? info.pic_height_in_luma_samples - ch : 0;
            c->hvcc_min_spatial = info.min_spatial_segmentation_idc & 0x0FFF;
            c->hvcc_chroma = info.chroma_format_idc & 3;
            c->hvcc_luma_depth = info.bit_depth_luma_minus8 & 7;
            c->hvcc_chroma_depth = info.bit_depth_chroma_minus8 & 7;
        }
    } else {
        H264SpsInfo info;
        memset(&info, 0, sizeof info);
        if (h264_parse_sps_nal(c->sps, c->sps_len, &info) == 0) {
            c->width = info.width;
            c->height = info.height;
        }
    }
}

// Positions, edit lists and the fixed boxes at a file's first index write.
int first_index_setup(MP4MuxContext *c)
{
    parse_sps(c);
    MP4MuxTrack &v = c->track[0], &a = c->track[1];
    c->delay_ms[0] = c->delay_ms[1] = 0;
    // The track that starts later gets the difference as a delay. Video at 90000 and audio at
    // 91800 ticks delay the audio by 20 ms.
    if (v.samples && a.samples) {
        if (v.first_raw > a.first_raw)
            c->delay_ms[0] = ms_of(v.first_raw - a.first_raw);
        else if (a.first_raw > v.first_raw)
            c->delay_ms[1] = ms_of(a.first_raw - v.first_raw);
    }
    // Also reached when the difference is under 90 ticks, which rounds to 0. As a result exactly
    // one of the two tracks gets the longer, two-entry edit list.
    if (!c->delay_ms[0] && !c->delay_ms[1])
        c->delay_ms[1] = 1;
    for (int k = 0; k < 2; k++) {
        MP4MuxTrack &t = c->track[k];
        c->edts_size[k] = c->delay_ms[k] ? 48 : 36;
        // Must equal the bytes build_track_header emits before its "stts" header, since the table
        // positions are derived from it here and stay fixed for the life of the file.
        t.header_len = 8 + 92 + c->edts_size[k] + 8 + 32 + 45 + 8 + (k == 0 ? 20 : 16) + 36 + 8 + stsd_size(c, k);
        t.pos_stts = t.region + t.header_len;
        uint64_t p = t.pos_stts + 8ull * c->n + 16;
        if (k == 0) {
            t.pos_stss = p;
            p += 4ull * c->n + 16;
        }
        t.pos_stsc = p;
        p += 12ull * c->n + 16;
        t.pos_stsz = p;
        p += 4ull * c->n + 20;
        t.pos_stco = p;
        uint64_t end = t.region + t.region_size;
        if (end < p + 16)
            return -1;
        // "stco" is last and takes what is left. For video the region has 800 bytes beside the
        // entries and the table headers use 84, so a track header above 716 bytes lowers the
        // capacity below n.
        uint64_t room = (end - p - 16) / 4;
        t.capacity = (uint32_t)std::min<uint64_t>(c->n, room);
    }
    // Box buffer room for a header region and its entries.
    uint32_t need = c->track[0].header_len + 16;
    // A track header is built in the buffer in one piece, without the flushing EntryWriter does,
    // so it has to fit.
    if (need > c->box.cap)
        return -1;
    // The data box is sized up to the mark area whatever amount is really used, so this one write
    // stays right as samples are added.
    uint8_t word[4] = {(uint8_t)((c->pos_d - c->ftyp_size) >> 24), (uint8_t)((c->pos_d - c->ftyp_size) >> 16),
                       (uint8_t)((c->pos_d - c->ftyp_size) >> 8), (uint8_t)(c->pos_d - c->ftyp_size)};
    if (index_pwrite(c, word, 4, c->ftyp_size) != 0)
        return -1;
    bytebuf_reset(&c->box);
    // The mark table sits inside a "free" box, which ordinary players skip. The 24 bytes are this
    // 8-byte header and the table's own 16.
    bytebuf_put_be32_2(4 * c->m + 24, &c->box);
    bytebuf_put_fourcc("free", &c->box);
    if (flush_box(c, c->pos_d) != 0)
        return -1;
    return 0;
}

// Per-batch values of one track.
struct Batch {
    uint32_t new_chunks = 0;
    uint32_t new_syncs = 0;
};

int write_track_entries(MP4MuxContext *c, int k, Batch *out)
{
    MP4MuxTrack &t = c->track[k];
    const uint32_t p = t.pending;
    if (!p)
        return 0;
    // Tables in file order: stss, stsc, stsz, stco.
    if (k == MP4MUX_TRACK_VIDEO) {
        // New entries land behind the ones the card's count covers, so a cut here leaves the old
        // index readable.
        EntryWriter stss{c, t.pos_stss + 16 + 4ull * t.syncs};
        for (uint32_t i = 0; i < p; i++) {
            if (t.info[i].sync) {
                // Sample numbers start at 1: with 600 samples already indexed, the first pending
                // one is 601.
                stss.put(t.indexed + i + 1);
                out->new_syncs++;
            }
        }
        if (stss.done() != 0)
            return -1;
    }
    // Chunks: one sample per video chunk; up to 20 back-to-back audio samples.
    auto chunk_len = [&](uint32_t i) {
        uint32_t n = 1;
        if (k == MP4MUX_TRACK_AUDIO) {
            // Audio samples share a chunk while no video lies between them in the file. The bound
            // on p ends a chunk with its batch, so an indexed chunk is never extended.
            while (i + n < p && n < MP4MUX_AUDIO_CHUNK &&
                   t.info[i + n].offset == t.info[i + n - 1].offset + t.info[i + n - 1].size)
                n++;
        }
        return n;
    };
    EntryWriter stsc{c, t.pos_stsc + 16 + 12ull * t.chunks};
    uint32_t chunks = 0;
    for (uint32_t i = 0; i < p;) {
        uint32_t n = chunk_len(i);
        // One entry per chunk: its number from 1, its sample count and sample description 1. Five
        // adjoining audio samples in the first chunk give 1, 5, 1.
        stsc.put(t.chunks + chunks + 1);
        stsc.put(n);
        stsc.put(1);
        chunks++;
        i += n;
    }
    if (stsc.done() != 0)
        return -1;
    EntryWriter stsz{c, t.pos_stsz + 20 + 4ull * t.indexed};
    for (uint32_t i = 0; i < p; i++)
        stsz.put(t.info[i].size);
    if (stsz.done() != 0)
        return -1;
    EntryWriter stco{c, t.pos_stco + 16 + 4ull * t.chunks};
    for (uint32_t i = 0; i < p;) {
        // Offsets are stored in 32 bits, so samples must lie below 4 GiB. The loop steps by the
        // same chunk_len as the "stsc" loop, which keeps both tables at the same number of chunks.
        stco.put((uint32_t)t.info[i].offset);
        i += chunk_len(i);
    }
    if (stco.done() != 0)
        return -1;
    out->new_chunks = chunks;
    return 0;
}

// The "stts" entries of a batch (the previous batch's last entry rewritten
// with its true duration) and the start time of each pending sample.
int write_track_stts(MP4MuxContext *c, int k, uint64_t *sum_out)
{
    MP4MuxTrack &t = c->track[k];
    const uint32_t p = t.pending;
    uint64_t sum = t.sum;
    if (!p) {
        *sum_out = sum;
        return 0;
    }
    // Each sample has its own entry, so the entry index equals the sample index. Starting one
    // earlier overwrites the previous batch's last entry, whose duration had to be assumed.
    uint32_t first_entry = t.indexed - (t.have_prev ? 1 : 0);
    EntryWriter w{c, t.pos_stts + 16 + 8ull * first_entry};
    uint64_t start;
    if (t.have_prev) {
        uint32_t d = duration_between(t.prev_pts, t.info[0].pts);
        w.put(1);
        w.put(d);
        // Takes the assumed duration of that last sample out of the total and puts the real one
        // in.
        sum = sum - MP4MUX_FALLBACK_TICKS + d;
        start = t.committed + d;
    } else {
        start = 0;
    }
    for (uint32_t i = 0; i < p; i++) {
        t.info[i].mark_time = start + 1;
        // The last sample of the batch has no successor yet, so it gets the fallback until the
        // next batch corrects it.
        uint32_t d = i + 1 < p ? duration_between(t.info[i].pts, t.info[i + 1].pts) : (uint32_t)MP4MUX_FALLBACK_TICKS;
        w.put(1);
        w.put(d);
        sum += d;
        // `start` stops at the last sample and does not go past it, because the next batch adds
        // that sample's true duration to `committed`.
        if (i + 1 < p)
            start += d;
    }
    if (w.done() != 0)
        return -1;
    t.committed = start;
    *sum_out = sum;
    return 0;
}

int write_table_header(MP4MuxContext *c, uint64_t pos, uint32_t size, const char *type, uint32_t count,
                       int with_sample_size)
{
    // Touches just the header and the count; the entries behind it stay as they are. For "stsz" a
    // sample size of 0 says that the sizes are listed one by one.
    bytebuf_reset(&c->box);
    put_full_box(&c->box, size, type, 0);
    if (with_sample_size)
        bytebuf_put_be32_2(0, &c->box);
    bytebuf_put_be32_2(count, &c->box);
    return flush_box(c, pos);
}

int write_index(MP4MuxContext *c)
{
    // Sample bytes go out before any table entry refers to them.
    if (MP4MuxFlush(c) != 0)
        return -1;
    if (!c->index_started) {
        if (first_index_setup(c) != 0)
            return -1;
    }
    Batch batch[2];
    for (int k = 0; k < 2; k++) {
        if (write_track_entries(c, k, &batch[k]) != 0)
            return -1;
    }
    // Event marks of the pending video samples; their times need the
    // durations, so they are computed with the "stts" entries below, but
    // written before any count.
    MP4MuxTrack &v = c->track[0];
    uint64_t sums[2];
    // Compute the start times without writing yet: the "stts" entries go
    // out after the marks so that the rewrite of the previous last entry
    // sits right before the counts.
    {
        // Uses the same steps as write_track_stts, so the marks agree with the durations written
        // later. With nothing pending the value is not used.
        uint64_t start = v.have_prev ? v.committed + duration_between(v.prev_pts, v.pending ? v.info[0].pts : 0) : 0;
        for (uint32_t i = 0; i < v.pending; i++) {
            v.info[i].mark_time = start + 1;
            if (i + 1 < v.pending)
                start += duration_between(v.info[i].pts, v.info[i + 1].pts);
        }
    }
    uint32_t marks = c->marks_indexed;
    EntryWriter stte{c, c->pos_d + 24 + 4ull * marks};
    for (uint32_t i = 0; i < v.pending; i++) {
        // A frame that starts three events gets three entries with the same time. The second
        // condition keeps the table within its m slots.
        for (uint32_t j = 0; j < v.info[i].mark_count && marks < c->m; j++) {
            stte.put((uint32_t)v.info[i].mark_time);
            marks++;
        }
    }
    if (stte.done() != 0)
        return -1;
    for (int k = 0; k < 2; k++) {
        if (write_track_stts(c, k, &sums[k]) != 0)
            return -1;
    }
    // Counts and headers, in file order; the movie box header last.
    if (write_table_header(c, c->pos_d + 8, 4 * c->m + 16, "stte", marks, 0) != 0)
        return -1;
    for (int k = 0; k < 2; k++) {
        MP4MuxTrack &t = c->track[k];
        // Has to be set before the header is built, which takes the track's durations from it.
        t.sum = sums[k];
        uint32_t chunks = t.chunks + batch[k].new_chunks;
        uint32_t syncs = t.syncs + batch[k].new_syncs;
        bytebuf_reset(&c->box);
        build_track_header(c, k);
        if (flush_box(c, t.region) != 0)
            return -1;
        if (k == 0 && write_table_header(c, t.pos_stss, 4 * c->n + 16, "stss", syncs, 0) != 0)
            return -1;
        if (write_table_header(c, t.pos_stsc, 12 * c->n + 16, "stsc", chunks, 0) != 0 ||
            write_table_header(c, t.pos_stsz, 4 * c->n + 20, "stsz", t.samples, 1) != 0 ||
            write_table_header(c, t.pos_stco, (uint32_t)(t.region + t.region_size - t.pos_stco), "stco", chunks,
                               0) != 0)
            return -1;
        t.chunks = chunks;
        t.syncs = syncs;
    }
    bytebuf_reset(&c->box);
    ByteBuf *b = &c->box;
    // The movie box reaches to the end of the file, so its size is the same at each index write.
    bytebuf_put_be32_2((uint32_t)(c->file_size - c->pos_r), b);
    bytebuf_put_fourcc("moov", b);
    put_full_box(b, 108, "mvhd", 0);
    bytebuf_put_be32_2(c->creation_time, b);
    bytebuf_put_be32_2(c->creation_time, b);
    bytebuf_put_be32_2(MP4MUX_MOVIE_TIMESCALE, b);
    bytebuf_put_be32_2(std::max(track_ms(c->track[0]), track_ms(c->track[1])), b);
    bytebuf_put_be32_2(0x00010000, b);
    bytebuf_put_be16_3(0x0100, b);
    bytebuf_fill(0, 10, b);
    put_matrix(b);
    bytebuf_fill(0, 24, b);
    bytebuf_put_be32_2(2, b);
    if (flush_box(c, c->pos_r) != 0)
        return -1;
    c->marks_indexed = marks;
    for (int k = 0; k < 2; k++) {
        MP4MuxTrack &t = c->track[k];
        if (t.pending) {
            // Kept so that the next batch can work out the true duration of this last sample. It
            // must be read before `pending` is cleared.
            t.prev_pts = t.info[t.pending - 1].pts;
            t.have_prev = 1;
        }
        t.indexed = t.samples;
        t.pending = 0;
    }
    c->index_started = 1;
    // The sync applies to the file and not to the descriptor, so it also covers what was written
    // through index_fd.
    if (fdatasync(c->fd) != 0)
        return -1;
    lseek(c->fd, (off_t)c->data_end, SEEK_SET);
    return 0;
}

} // namespace

extern "C" int MP4MuxInit(uint32_t n, uint32_t batch, uint32_t mode, MP4MuxContext *c)
{
    if (!c || !n || !batch)
        return -1;
    // Earlier buffers are forgotten, not freed, so a used context has to go through MP4MuxDeinit
    // first.
    memset(c, 0, sizeof *c);
    c->n = n;
    c->batch = batch;
    c->mode = mode;
    c->fd = -1;
    c->index_fd = -1;
    c->video_codec = MP4MUX_CODEC_H264;
    c->audio_codec = MP4MUX_CODEC_AUDIO_NONE;
    c->audio_rate = 8000;
    c->audio_channels = 1;
    c->audio_bits = 16;
    for (auto &t : c->track) {
        // One record per sample waiting for the index, so `batch` sets how much memory is used and
        // how many samples a power cut can leave unlisted.
        t.info = static_cast<MP4MuxFrameInfo *>(calloc(batch, sizeof(MP4MuxFrameInfo)));
        t.capacity = n;
        if (!t.info) {
            MP4MuxDeinit(c);
            return -1;
        }
    }
    // A batch of 600 gives 7800 bytes, enough for 600 "stsc" entries of 12 bytes in one write. The
    // lower bound of 1500 leaves room for the track headers when batches are small.
    if (bytebuf_init(nullptr, 0, 0, std::max<uint32_t>(1500, 13 * batch), &c->box) != 0) {
        MP4MuxDeinit(c);
        return -1;
    }
    return 0;
}

extern "C" void MP4MuxDeinit(MP4MuxContext *c)
{
    if (!c)
        return;
    for (auto &t : c->track)
        free(t.info);
    free(c->ff_buf);
    // A cleared context has index_fd 0 and an empty path. The path test keeps a second call from
    // closing descriptor 0. Queued data is not flushed here, and c->fd stays open for its owner.
    if (c->index_fd >= 0 && c->path[0])
        close(c->index_fd);
    if (c->box.base)
        bytebuf_deinit(1, &c->box);
    memset(c, 0, sizeof *c);
    c->fd = -1;
}

extern "C" int MP4MuxSetAudioCodec(uint32_t codec, MP4MuxContext *c)
{
    if (!c || (codec != MP4MUX_CODEC_ALAW && codec != MP4MUX_CODEC_ULAW && codec != MP4MUX_CODEC_AUDIO_NONE))
        return -1;
    c->audio_codec = codec;
    return 0;
}

extern "C" int MP4MuxSetVideoCodec(uint32_t codec, MP4MuxContext *c)
{
    if (!c || (codec != MP4MUX_CODEC_H264 && codec != MP4MUX_CODEC_H265))
        return -1;
    c->video_codec = codec;
    return 0;
}

extern "C" int MP4MuxSetEventMarkCapacity(uint32_t m, MP4MuxContext *c)
{
    if (!c)
        return -1;
    c->m = m;
    return 0;
}

extern "C" int MP4MuxSetCreationTime(uint32_t t, MP4MuxContext *c)
{
    if (!c)
        return -1;
    c->creation_time = t;
    return 0;
}

extern "C" int MP4MuxSetQueues(FrameQueue *video, FrameQueue *audio, MP4MuxContext *c)
{
    if (!c)
        return -1;
    c->queues[0] = video;
    c->queues[1] = audio;
    return 0;
}

extern "C" int MP4MuxSetFile(int fd, uint64_t size, MP4MuxContext *c)
{
    if (!c || size == 0)
        return -1;
    c->fd = fd;
    c->file_size = size;
    return 0;
}

extern "C" int MP4MuxSetPath(const char *path, MP4MuxContext *c)
{
    // A path that does not fit is refused and the stored one stays as it was. While it is empty,
    // index writes go through c->fd.
    if (!c || !path || strlen(path) >= sizeof c->path)
        return -1;
    strcpy(c->path, path);
    return 0;
}

extern "C" void MP4MuxSetAudioOff(int off, MP4MuxContext *c)
{
    if (c)
        c->audio_off = off ? 1 : 0;
}

extern "C" int MP4MuxComputeLayout(MP4MuxContext *c)
{
    if (!c || c->mode != MP4MUX_MODE_RESERVED_INDEX)
        return MP4MUX_ERR_LAYOUT;
    // Eight 4-byte words with the "avc1" brand, seven without it, matching MP4MuxBuildHeader.
    c->ftyp_size = c->video_codec == MP4MUX_CODEC_H265 ? 28 : 32;
    uint64_t moov = 60ull * c->n + 1500, free_box = 4ull * c->m + 24;
    // The sum includes the 8-byte header of the data box. The second test is there because the
    // movie box size is a 32-bit field.
    if (c->file_size < moov + free_box + c->ftyp_size + 8 || moov > 0xFFFFFFFFull)
        return MP4MUX_ERR_LAYOUT;
    // Space is assigned from the end of the file: movie box last, mark area before it, samples in
    // front. With n = 250000 and 268435456 bytes, the movie box takes 15001500 and starts at
    // 253433956.
    c->pos_r = c->file_size - moov;
    c->pos_d = c->pos_r - free_box;
    // Skips the 8-byte movie box header and the 108-byte "mvhd".
    c->track[0].region = c->pos_r + 116;
    c->track[0].region_size = 32 * c->n + 800;
    c->track[1].region = c->track[0].region + c->track[0].region_size;
    c->track[1].region_size = (uint32_t)(c->file_size - c->track[1].region);
    c->write_pos = c->data_end = c->ftyp_size + 8;
    c->layout_done = 1;
    return 0;
}

extern "C" int MP4MuxBuildHeader(MP4MuxContext *c)
{
    if (!c || !c->layout_done)
        return -1;
    // The header is left in the box buffer for MP4MuxWriteInfoByteArray, so nothing else may use
    // that buffer in between.
    ByteBuf *b = &c->box;
    bytebuf_reset(b);
    bytebuf_put_be32_2(c->ftyp_size, b);
    bytebuf_put_fourcc("ftyp", b);
    bytebuf_put_fourcc("isom", b);
    bytebuf_put_be32_2(512, b);
    bytebuf_put_fourcc("isom", b);
    bytebuf_put_fourcc("iso2", b);
    if (c->video_codec != MP4MUX_CODEC_H265)
        bytebuf_put_fourcc("avc1", b);
    bytebuf_put_fourcc("mp41", b);
    // The data area's size is written at the first index write.
    bytebuf_put_be32_2(8, b);
    bytebuf_put_fourcc("mdat", b);
    return 0;
}

extern "C" int MP4MuxWriteInfoByteArray(MP4MuxContext *c)
{
    if (!c || c->fd < 0 || !c->layout_done)
        return -1;
    // A file used before still holds the movie box of its earlier recording,
    // which would describe the new samples with the old tables until the
    // first index write; blank its header first.
    static const uint8_t zero[8] = {};
    if (index_pwrite(c, zero, sizeof zero, c->pos_r) != 0 || index_pwrite(c, c->box.base, c->box.pos, 0) != 0 ||
        fdatasync(c->fd) != 0) {
        STM_ERR("[STM]%s", strerror(errno));
        bytebuf_reset(&c->box);
        return -1;
    }
    bytebuf_reset(&c->box);
    lseek(c->fd, (off_t)c->data_end, SEEK_SET);
    return 0;
}

extern "C" int MP4MuxFlush(MP4MuxContext *c)
{
    if (!c)
        return -1;
    struct iovec *iov = c->iov;
    int cnt = (int)c->iov_count;
    uint64_t off = c->write_pos;
    while (cnt > 0) {
        ssize_t w = pwritev(c->fd, iov, cnt, (off_t)off);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (w == 0) {
            errno = EIO;
            return -1;
        }
        off += (uint64_t)w;
        size_t left = (size_t)w;
        // A short write is resumed where it stopped. With pieces of 4 and 1000 bytes and 504
        // written, the first is skipped and the second continues 500 bytes in.
        while (cnt > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            iov++;
            cnt--;
        }
        if (cnt > 0) {
            iov->iov_base = static_cast<uint8_t *>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    // Moves on only after all pieces are out; until then write_pos marks the end of the last
    // complete flush.
    c->write_pos = off;
    c->iov_count = 0;
    c->iov_bytes = 0;
    return 0;
}

extern "C" int put_data_into_iovec(const void *data, uint32_t length, MP4MuxContext *c)
{
    if (!c)
        return -1;
    if (c->iov_count >= MP4MUX_IOV_MAX) {
        STM_WARN("[STM]IOV_MAX_NUM is too small\n");
        if (MP4MuxFlush(c) != 0)
            return -1;
    }
    // Keeps the pointer, so the bytes must stay valid and unchanged until the next flush.
    c->iov[c->iov_count].iov_base = const_cast<void *>(data);
    c->iov[c->iov_count].iov_len = length;
    c->iov_count++;
    c->iov_bytes += length;
    // Flushing as soon as the array is full means that a successful call leaves a free slot.
    if (c->iov_count >= MP4MUX_IOV_MAX)
        return MP4MuxFlush(c);
    return 0;
}

namespace {

int queue_prefix(uint32_t len, MP4MuxContext *c)
{
    // The prefix is stored at the same index as its iovec entry. Making room first keeps that
    // index in range and stops the later call from flushing before the entry is added.
    if (c->iov_count >= MP4MUX_IOV_MAX && MP4MuxFlush(c) != 0)
        return -1;
    uint8_t *p = c->iov_len_prefix[c->iov_count];
    // Big-endian length in place of the start code: 500 is written as 00 00 01 F4.
    p[0] = (uint8_t)(len >> 24);
    p[1] = (uint8_t)(len >> 16);
    p[2] = (uint8_t)(len >> 8);
    p[3] = (uint8_t)len;
    return put_data_into_iovec(p, 4, c);
}

const uint8_t *audio_bytes(const uint8_t *data, uint32_t len, MP4MuxContext *c)
{
    if (!c->audio_off)
        return data;
    // The buffer grows to the longest sample seen and is then reused. The filler has the sample's
    // own length, so sizes, offsets and times do not change when audio is off.
    if (c->ff_len < len) {
        // Pending pieces may point into the old buffer.
        if (MP4MuxFlush(c) != 0)
            return nullptr;
        uint8_t *nb = static_cast<uint8_t *>(realloc(c->ff_buf, len));
        if (!nb) {
            STM_ERR("[STM]donot record audio malloc fail");
            return data;
        }
        memset(nb, 0xFF, len);
        c->ff_buf = nb;
        c->ff_len = len;
    }
    return c->ff_buf;
}

} // namespace

extern "C" int MP4MuxPutData(int track, MP4MuxContext *c)
{
    if (!c || !c->queues[0] || !c->queues[1])
        return MP4MUX_ERR_NO_QUEUE;
    if (track < 0) {
        FrameRecord *rv = framebuf_head_entry(c->queues[0]);
        FrameRecord *ra = framebuf_head_entry(c->queues[1]);
        if (!rv && !ra)
            return MP4MUX_ERR_NO_TRACK;
        // The earlier head goes first and video wins a tie. If one queue is empty, the other is
        // taken.
        track = !ra ? 0 : !rv ? 1 : (uint64_t)ra->time1 < (uint64_t)rv->time1 ? 1 : 0;
    }
    if (track > 1)
        return MP4MUX_ERR_NO_TRACK;
    FrameQueue *q = c->queues[track];
    FrameRecord *rec = framebuf_head_entry(q);
    if (!rec)
        return 0;
    const uint8_t *data = framebuf_head_data(q);
    uint32_t len = framebuf_head_size(q);
    uint32_t kind = frameinfo_get_kind(rec);
    if (kind == MP4MUX_KIND_DROP) {
        framebuf_pop(q);
        return 0;
    }
    if (track == MP4MUX_TRACK_AUDIO && kind == MP4MUX_KIND_CONFIG) {
        if (data && len >= 12) {
            uint32_t w[3];
            // Copied because the queued bytes may not be aligned for 32-bit access. An unknown
            // rate index gives 8000 Hz, and zero channels or bits give the defaults.
            memcpy(w, data, sizeof w);
            int rate = aac_sample_rate_from_index(w[0]);
            c->audio_rate = rate > 0 ? (uint32_t)rate : 8000;
            c->audio_channels = w[1] ? w[1] : 1;
            c->audio_bits = w[2] ? w[2] : 16;
        }
        framebuf_pop(q);
        return MP4MUX_PUT_CONFIG;
    }
    if (track == MP4MUX_TRACK_VIDEO && (kind == MP4MUX_KIND_CONFIG || !len || !data)) {
        // A video configuration record supplies parameter sets and adds no sample.
        if (data && len)
            keep_params(c, data, len);
        framebuf_pop(q);
        return 0;
    }
    if (!data || !len) {
        framebuf_pop(q);
        return 0;
    }
    MP4MuxTrack &t = c->track[track];
    // Returns before the pop, so the sample stays at the head of its queue and can be taken once
    // the index has been written.
    if (t.pending >= c->batch)
        return MP4MUX_ERR_BATCH;
    const bool marked = track == MP4MUX_TRACK_VIDEO && (rec->flags & MP4MUX_FLAG_MARK);
    uint32_t mark_count = marked ? std::max<uint32_t>(1, (uint32_t)rec->value) : 0;
    if (t.samples >= t.capacity || (marked && c->marks >= c->m)) {
        framebuf_pop(q);
        return MP4MUX_ERR_FULL;
    }
    uint64_t size = 0;
    // Start codes of 3 or 4 bytes are replaced by 4-byte lengths, so the stored size differs from
    // `len`. Units of 20 and 500 bytes take 24 + 504 = 528.
    if (track == MP4MUX_TRACK_VIDEO)
        for_each_nal(data, len, [&](const Nal &u) { size += 4 + u.len; });
    else
        size = len;
    // Checked before anything is queued, so a refused sample leaves no partial data and cannot
    // reach the mark area.
    if (c->data_end + size >= c->pos_d) {
        framebuf_pop(q);
        return MP4MUX_ERR_FULL;
    }
    uint64_t raw = (uint64_t)rec->time1;
    if (!t.have_base) {
        t.base = raw;
        t.first_raw = raw;
        t.have_base = 1;
    } else if ((rec->flags & MP4MUX_FLAG_DISCONT) || raw < t.base) {
        // Continue from the previous unit's time.
        t.base = raw - (t.last_rel + MP4MUX_FALLBACK_TICKS);
    }
    // The first sample is at 0. After a jump the new base makes this last_rel plus the fallback,
    // and unsigned wrap in the base cancels out in the subtraction.
    uint64_t rel = raw - t.base;
    uint64_t dts = (uint64_t)rec->time2 == MP4MUX_DTS_SAME ? rel : (uint64_t)rec->time2 - t.base;
    if (track == MP4MUX_TRACK_VIDEO) {
        keep_params(c, data, len);
        int err = 0;
        for_each_nal(data, len, [&](const Nal &u) {
            // The walk cannot be stopped from inside the callback, so the flag turns the remaining
            // units into no-ops.
            if (!err && (queue_prefix(u.len, c) != 0 || put_data_into_iovec(u.p, u.len, c) != 0))
                err = 1;
        });
        if (err)
            return -1;
    } else {
        const uint8_t *bytes = audio_bytes(data, len, c);
        if (!bytes || put_data_into_iovec(bytes, len, c) != 0)
            return -1;
    }
    MP4MuxFrameInfo &fi = t.info[t.pending];
    fi.size = (uint32_t)size;
    fi.sync = track == MP4MUX_TRACK_AUDIO || (rec->flags & MP4MUX_FLAG_SYNC) ? 1 : 0;
    fi.pts = rel;
    fi.dts = dts;
    // The position at which the queued pieces will land. data_end runs ahead of write_pos until
    // the flush.
    fi.offset = c->data_end;
    // Holds the total at m: with m = 10, 8 marks used and 5 asked for, 2 are recorded.
    fi.mark_count = std::min(mark_count, c->m - c->marks);
    fi.mark_time = 0;
    c->marks += fi.mark_count;
    c->data_end += size;
    t.pending++;
    t.samples++;
    t.last_rel = rel;
    framebuf_pop(q);
    // Here the sample has been stored, unlike at the earlier returns of the same codes. Full is
    // tested before batch, so the caller learns that the file is finished even when both apply.
    if (t.samples >= t.capacity || (c->m && c->marks >= c->m))
        return MP4MUX_ERR_FULL;
    if (t.pending >= c->batch)
        return MP4MUX_ERR_BATCH;
    return track;
}

extern "C" int MP4MuxWriteIndex(MP4MuxContext *c)
{
    if (!c || c->fd < 0)
        return -1;
    // Nothing new to list is a success without a write, so repeated calls cost no card access.
    if (!c->track[0].pending && !c->track[1].pending)
        return 0;
    if (write_index(c) != 0) {
        STM_ERR("[STM]%s", strerror(errno));
        return -1;
    }
    return 0;
}

extern "C" uint64_t MP4MuxGetDataEnd(const MP4MuxContext *c) { return c ? c->data_end : 0; }

extern "C" uint64_t MP4MuxGetDataLimit(const MP4MuxContext *c) { return c ? c->pos_d : 0; }

extern "C" int MP4MuxIsFrameCountFull(uint32_t units, const MP4MuxContext *c)
{
    if (!c)
        return 1;
    if (c->m && c->marks >= c->m)
        return 1;
    // Each track must have room for all the units, whichever track they belong to. The sum is
    // 64-bit so it cannot wrap. The capacity is n until the first index write, which may lower it.
    for (const auto &t : c->track)
        if ((uint64_t)t.samples + units > t.capacity)
            return 1;
    return 0;
}
