/*
 * Packs video and audio frames into 188-byte MPEG transport stream packets, spreading a frame over
 * several output buffers when one is too small. Setting a frame picks the video or audio context
 * and records its kind, time and length; the first pack call then stages the PES header and, where
 * due, the PCR, markers and tables, and later calls carry on with the remaining data. Both
 * contexts share one packet count, kept in the video context, which paces the markers. The clip
 * functions at the end drive this as a begin, pack, end sequence under the package's lock.
 */
#include "streaming/ts/ts_mux.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "core/datastore/ds.h"
#include "platform/bytes.h"
#include "platform/hevc_nal.h"
#include "streaming/ts/ts_log.h"

namespace {

constexpr uint64_t PTS_MASK = (uint64_t(1) << 33) - 1;
constexpr uint32_t PAYLOAD_ROOM = 184;
constexpr uint32_t PAYLOAD_ROOM_PCR = 176;   // adaptation field of 8 bytes: length, flags, PCR
constexpr uint16_t TRANSPORT_STREAM_ID = 0x2E66;
constexpr uint32_t PAT_VERSION = 7;
constexpr uint32_t PMT_VERSION = 24;

// MSB-first bit writer over a fixed stack buffer for the table sections.
struct BitWriter {
    uint8_t *buf;
    uint32_t cap;
    uint32_t bits;   // written so far
};

// Takes the low n bits of value, highest first: on an empty writer, n 2 and value 3 make the first
// byte 0xC0. Once the cap is reached the remaining bits are dropped and the bit count stops.
void bitwriter_put(BitWriter *w, uint32_t n, uint32_t value)
{
    for (uint32_t i = n; i-- > 0;) {
        uint32_t byte = w->bits >> 3;
        if (byte >= w->cap)
            return;   // the section buffers are sized for the largest section
        uint8_t mask = (uint8_t)(0x80u >> (w->bits & 7));
        if ((value >> i) & 1u)
            w->buf[byte] |= mask;
        else
            w->buf[byte] &= (uint8_t)~mask;
        w->bits++;
    }
}

void bitwriter_align(BitWriter *w)
{
    while (w->bits & 7)
        bitwriter_put(w, 1, 0);
}

uint32_t bitwriter_bytes(const BitWriter *w) { return w->bits >> 3; }

// A limit of 0 selects the default, so the output buffer must then hold TS_DEFAULT_OUTPUT_LIMIT
// bytes.
uint32_t limit_of(const TsProgramCtx *c)
{
    return c->out_limit > 0 ? (uint32_t)c->out_limit : TS_DEFAULT_OUTPUT_LIMIT;
}

// Both programs count in the video context.
TsProgramCtx *counter_of(TsProgramCtx *c) { return c->master ? c->master : c; }

// True when a whole packet ends at or before the limit. With a limit of 376 and 188 bytes written,
// 188 + 187 is below 376, so a second packet fits and a third does not.
bool room_for_packet(const TsProgramCtx *c) { return c->out_count + (TS_PACKET_SIZE - 1) < limit_of(c); }

// A key frame, or an H.265 key picture's own NAL type.
bool is_key_kind(uint32_t nal_kind) { return nal_kind == TS_NAL_IDR || hevc_nal_is_key((int)nal_kind); }

// Does no bounds check, so callers must ask room_for_packet first. Markers and tables pass through
// here too and count towards the marker period.
void emit(TsProgramCtx *c, uint8_t *out, const uint8_t *pkt)
{
    memcpy(out + c->out_count, pkt, TS_PACKET_SIZE);
    c->out_count += TS_PACKET_SIZE;
    counter_of(c)->packet_count++;
}

// Builds a packet on PID 0x1FFF, the null PID, which ordinary receivers discard. Byte 4 is the
// kind, bytes 5 and 6 the low 16 bits of the distance from the last key marker, and a key marker
// adds the key time in bytes 7 to 14. If the last key marker was taken at count 10 and the count
// is now 64, the distance is 54. Without room nothing is written and no counter moves.
void write_marker(TsProgramCtx *c, uint8_t *out, int kind)
{
    if (!room_for_packet(c))
        return;
    TsProgramCtx *m = counter_of(c);
    uint32_t count = m->packet_count;
    uint32_t since = count - m->entry.key_marker_count;
    uint8_t pkt[TS_PACKET_SIZE];
    memset(pkt, 0xFF, sizeof(pkt));
    pkt[0] = 0x47;
    pkt[1] = 0x1F;
    pkt[2] = 0xFF;
    pkt[3] = (uint8_t)(0x10 | (c->entry.marker_cc & 0x0F));
    pkt[4] = (uint8_t)kind;
    put_be16(pkt + 5, (uint16_t)since);
    if (kind == TS_MARKER_KEYFRAME) {
        put_be64(pkt + 7, (uint64_t)c->entry.key_time);
        // Set after the distance was taken, so a key marker still reports how far back the
        // previous one was.
        m->entry.key_marker_count = count;
    }
    c->entry.since_key = since;
    c->entry.marker_cc = (c->entry.marker_cc + 1) & 0x0F;
    emit(c, out, pkt);
}

// A count of 0 qualifies as well, so a new package opens with an interval marker. The marker is
// itself counted, which moves the count past the multiple; if it found no room the count stays put
// and the next check tries again.
void maybe_interval_marker(TsProgramCtx *c, uint8_t *out)
{
    if (counter_of(c)->packet_count % TS_MARKER_PERIOD == 0)
        write_marker(c, out, TS_MARKER_INTERVAL);
}

// What one run of the packet cutter writes: an optional prefix (the PES
// header) and the data behind it.
struct CutJob {
    uint32_t pid;
    // Points at the counter in the context, so numbering continues across jobs and calls.
    uint32_t *cc;
    bool unit_start;        // payload-unit-start on the first packet written
    const uint8_t *prefix;
    uint32_t prefix_len;
    const uint8_t *data;
    uint32_t len;
    bool use_pcr;           // PES runs may carry the staged PCR
};

// Cuts the job into packets while they fit under the output limit; the job
// is left describing what was not written.
void write_packets(TsProgramCtx *c, uint8_t *out, CutJob *j)
{
    while (j->prefix_len + j->len > 0) {
        if (!room_for_packet(c))
            return;
        maybe_interval_marker(c, out);
        // The marker may have taken the last slot under the limit.
        if (!room_for_packet(c))
            return;
        // The flag is cleared as soon as the PCR is written, so one packet of the run carries it
        // and the later ones get the full payload room.
        bool pcr = j->use_pcr && c->pcr_pending;
        uint32_t room = pcr ? PAYLOAD_ROOM_PCR : PAYLOAD_ROOM;
        uint32_t remaining = j->prefix_len + j->len;
        uint32_t pay = std::min(remaining, room);
        // Stuffing in the adaptation field is what keeps a short packet at 188 bytes: the payload
        // sits at the end and the gap before it is filled.
        bool af = pcr || pay < PAYLOAD_ROOM;

        uint8_t pkt[TS_PACKET_SIZE];
        pkt[0] = 0x47;
        pkt[1] = (uint8_t)((j->unit_start ? 0x40 : 0x00) | ((j->pid >> 8) & 0x1F));
        pkt[2] = (uint8_t)(j->pid & 0xFF);
        pkt[3] = (uint8_t)((*j->cc & 0x0F) | (af ? 0x30 : 0x10));
        if (pcr) {
            // The flags byte and PCR take 7 bytes and stuffing the rest: 100 payload bytes give 7
            // + 76 = 83, with the payload starting at byte 88.
            uint32_t af_len = 7 + (room - pay);
            pkt[4] = (uint8_t)af_len;
            pkt[5] = 0x10;
            memcpy(pkt + 6, c->pcr, 6);
            memset(pkt + 12, 0xFF, (TS_PACKET_SIZE - pay) - 12);
            c->af_flags = 0x10;
            c->af_len = af_len;
            c->pcr_pending = 0;
        } else if (af) {
            // For 100 payload bytes the length is 83: one flags byte, 82 stuffing bytes, payload
            // from byte 88. For 183 it is 0, and the length byte alone fills the gap; a flags byte
            // would then land in the payload.
            uint32_t af_len = (TS_PACKET_SIZE - 5) - pay;
            pkt[4] = (uint8_t)af_len;
            if (af_len >= 1) {
                pkt[5] = 0x00;
                memset(pkt + 6, 0xFF, af_len - 1);
            }
            c->af_flags = 0;
            c->af_len = af_len;
        }
        uint8_t *p = pkt + (TS_PACKET_SIZE - pay);
        // Header and data share a packet: a 14-byte PES header without PCR leaves room for 170
        // data bytes behind it.
        uint32_t from_prefix = std::min(pay, j->prefix_len);
        if (from_prefix) {
            memcpy(p, j->prefix, from_prefix);
            j->prefix += from_prefix;
            j->prefix_len -= from_prefix;
        }
        uint32_t from_data = pay - from_prefix;
        if (from_data) {
            memcpy(p + from_prefix, j->data, from_data);
            j->data += from_data;
            j->len -= from_data;
        }
        *j->cc = (*j->cc + 1) & 0x0F;
        j->unit_start = false;
        emit(c, out, pkt);
    }
}

// The job is dropped on return, so a section is not resumed by a later call; the output limit has
// to leave room for the tables at the start of a key frame.
void write_section(TsProgramCtx *c, uint8_t *out, uint32_t pid, uint32_t *cc, const uint8_t *sec, uint32_t len)
{
    CutJob j{.pid = pid, .cc = cc, .unit_start = true, .prefix = nullptr, .prefix_len = 0,
             .data = sec, .len = len, .use_pcr = false};
    write_packets(c, out, &j);
}

// Pointer field, then the section with its CRC; returns the byte count.
uint32_t finish_section(BitWriter *w)
{
    bitwriter_align(w);
    uint32_t n = bitwriter_bytes(w);
    // The CRC begins at table_id, because the pointer field is not part of the section. The
    // writers' cap is 4 bytes short of the buffer to leave space for it.
    uint32_t crc = ts_crc32(w->buf + 1, n - 1);
    put_be32(w->buf + n, crc);
    return n + 4;
}

void write_pat(TsProgramCtx *c, uint8_t *out)
{
    uint8_t buf[256] = {0};
    BitWriter w{.buf = buf, .cap = sizeof(buf) - 4, .bits = 0};
    uint32_t programs = (uint32_t)std::max(c->program_count, 0);
    bitwriter_put(&w, 8, 0);      // pointer field
    bitwriter_put(&w, 8, 0);      // table_id
    bitwriter_put(&w, 1, 1);      // section_syntax_indicator
    bitwriter_put(&w, 1, 0);
    bitwriter_put(&w, 2, 3);
    // Counts the bytes after this field: 5 of header, 4 per program and 4 of CRC, so one program
    // gives 13.
    bitwriter_put(&w, 12, 9 + 4 * programs);
    bitwriter_put(&w, 16, TRANSPORT_STREAM_ID);
    bitwriter_put(&w, 2, 3);
    bitwriter_put(&w, 5, PAT_VERSION);
    bitwriter_put(&w, 1, 1);      // current_next_indicator
    bitwriter_put(&w, 8, 0);      // section_number
    bitwriter_put(&w, 8, 0);      // last_section_number
    for (uint32_t i = 0; i < programs; i++) {
        // Program number 0 is reserved for the network PID, hence the + 1. Id 0 becomes program 1
        // with its PMT on TS_PID_PMT itself.
        bitwriter_put(&w, 16, c->program_ids[i] + 1);
        bitwriter_put(&w, 3, 7);
        bitwriter_put(&w, 13, c->program_ids[i] + TS_PID_PMT);
    }
    uint32_t n = finish_section(&w);
    write_section(c, out, TS_PID_PAT, &c->pat_cc, buf, n);
}

// Lists both streams even if no audio has been packed. The types are read at each call, so a codec
// change made by ts_package_set_frame shows up with the next key frame.
void write_pmt(TsPackage *pkg, TsProgramCtx *c, uint8_t *out)
{
    uint8_t buf[256] = {0};
    BitWriter w{.buf = buf, .cap = sizeof(buf) - 4, .bits = 0};
    const uint32_t types[2] = {pkg->video_type, pkg->audio_type};
    const uint32_t pids[2] = {TS_PID_VIDEO, TS_PID_AUDIO};
    bitwriter_put(&w, 8, 0);      // pointer field
    bitwriter_put(&w, 8, 2);      // table_id
    bitwriter_put(&w, 1, 1);
    bitwriter_put(&w, 1, 0);
    bitwriter_put(&w, 2, 3);
    // 5 header bytes, 2 of PCR PID, 2 of program_info_length and 4 of CRC make 13; two stream
    // entries of 5 bytes bring it to 23.
    bitwriter_put(&w, 12, 13 + 5 * 2);
    bitwriter_put(&w, 16, c->program_ids[0] + 1);
    bitwriter_put(&w, 2, 3);
    bitwriter_put(&w, 5, PMT_VERSION);
    bitwriter_put(&w, 1, 1);
    bitwriter_put(&w, 8, 0);
    bitwriter_put(&w, 8, 0);
    bitwriter_put(&w, 3, 7);
    bitwriter_put(&w, 13, TS_PID_VIDEO);   // PCR_PID
    bitwriter_put(&w, 4, 15);
    bitwriter_put(&w, 12, 0);              // program_info_length
    for (int i = 0; i < 2; i++) {
        bitwriter_put(&w, 8, types[i]);
        bitwriter_put(&w, 3, 7);
        bitwriter_put(&w, 13, pids[i]);
        bitwriter_put(&w, 4, 15);
        bitwriter_put(&w, 12, 0);          // ES_info_length
    }
    uint32_t n = finish_section(&w);
    write_section(c, out, TS_PID_PMT, &c->pmt_cc, buf, n);
}

// Spreads 33 bits over five bytes as 3, 15 and 15 bits, each group closed by a marker bit of 1.
// With prefix 2, a PTS of 90000 (one second) becomes 21 00 05 BF 21 in hex.
void put_pts(uint8_t *p, uint32_t prefix, uint64_t pts)
{
    pts &= PTS_MASK;
    p[0] = (uint8_t)((prefix << 4) | ((pts >> 29) & 0x0E) | 1);
    p[1] = (uint8_t)(pts >> 22);
    p[2] = (uint8_t)(((pts >> 14) & 0xFE) | 1);
    p[3] = (uint8_t)(pts >> 7);
    p[4] = (uint8_t)(((pts << 1) & 0xFE) | 1);
}

void stage_pes_header(TsProgramCtx *c, uint8_t stream_id)
{
    uint8_t *h = c->pes_hdr;
    h[0] = 0;
    h[1] = 0;
    h[2] = 1;
    h[3] = stream_id;
    // The 8 extra bytes are the three after the length field plus the 5-byte PTS, so a 1000-byte
    // frame gives 1008. A longer frame than the field can express gets 0, meaning unbounded.
    uint32_t len = c->pes_len_value <= TS_PES_MAX_BOUNDED ? c->pes_len_value + 8 : 0;
    put_be16(h + 4, (uint16_t)len);
    h[6] = 0x80;
    h[7] = 0x80;   // PTS only
    h[8] = 5;
    put_pts(h + 9, 2, c->frame_pts);
    c->pes_hdr_len = 14;
    c->pes_pending = 1;
}

// The clock is the frame's own PTS, cut to 33 bits. For 90000 the bytes are 00 00 AF C8 7E 00 in
// hex.
void stage_pcr(TsProgramCtx *c)
{
    uint64_t base = c->frame_pts & PTS_MASK;
    c->pcr[0] = (uint8_t)(base >> 25);
    c->pcr[1] = (uint8_t)(base >> 17);
    c->pcr[2] = (uint8_t)(base >> 9);
    c->pcr[3] = (uint8_t)(base >> 1);
    c->pcr[4] = (uint8_t)(((base & 1) << 7) | 0x7E);   // six reserved bits, extension 0
    c->pcr[5] = 0;
    c->pcr_pending = 1;
}

// One pack call on the selected program: the data bytes that did not fit.
uint32_t ts_pack_frame(TsPackage *pkg, TsProgramCtx *c, uint8_t *out)
{
    // Each call fills the output from its start, so the packets of the previous call must have
    // been taken out by then.
    c->out_count = 0;
    c->stage_data = c->frame_data;
    c->stage_len = c->frame_len;
    bool video = c->entry.kind == 0;
    // Holds 1 only between ts_package_set_frame and the first pack call. The header and PCR are
    // staged in the context rather than on the stack, so if they do not fit they are still there
    // for the next call.
    if (c->first_packet == 1) {
        if (video) {
            if (is_key_kind(c->entry.nal_kind)) {
                // Must come before the key marker, which would move the count past the multiple
                // and make this interval's marker be missed.
                maybe_interval_marker(c, out);
                write_marker(c, out, TS_MARKER_KEYFRAME);
                write_pat(c, out);
                write_pmt(pkg, c, out);
                stage_pcr(c);
            }
            stage_pes_header(c, TS_STREAM_ID_VIDEO);
        } else {
            maybe_interval_marker(c, out);
            // frame_count holds finished audio frames, so the very first one, at count 0, carries
            // a PCR.
            if (c->frame_count % TS_AUDIO_PCR_PERIOD == 0)
                stage_pcr(c);
            stage_pes_header(c, TS_STREAM_ID_AUDIO);
        }
    }
    c->pid = video ? TS_PID_VIDEO : TS_PID_AUDIO;
    c->total = (uint64_t)(c->pes_pending ? c->pes_hdr_len : 0) + c->stage_len;
    // The unit start bit follows the pending header, so a call that continues a frame does not
    // announce a new PES.
    CutJob j{.pid = c->pid, .cc = &c->entry.pes_cc, .unit_start = c->pes_pending != 0,
             .prefix = c->pes_hdr, .prefix_len = c->pes_pending ? c->pes_hdr_len : 0,
             .data = c->stage_data, .len = c->stage_len, .use_pcr = true};
    write_packets(c, out, &j);
    if (j.prefix_len == 0)
        c->pes_pending = 0;
    c->total = (uint64_t)j.prefix_len + j.len;
    // The header must go out with the first data byte: while it is pending
    // every data byte counts as left.
    return j.prefix_len ? c->stage_len : j.len;
}

// Everything except audio goes to the video context, TS_NAL_NONE included.
TsProgramCtx *program_of(TsPackage *pkg, uint32_t nal_kind)
{
    return nal_kind == TS_NAL_AUDIO ? &pkg->audio : &pkg->video;
}

// The data must be the part of the frame not yet sent: after a call that leaves 300 bytes, the
// next one passes those last 300. Leftover data is not an error; the result is 0 and p->left tells
// how much remains.
int pack_on(TsPackage *pkg, TsProgramCtx *c, TsPackParams *p, bool count_frame)
{
    if (!pkg || !p || !p->data || p->length < 1 || !p->output)
        return -1;
    c->entry.frame_len = (uint32_t)p->length;
    c->frame_data = p->data;
    c->frame_len = (uint32_t)p->length;
    uint32_t left = ts_pack_frame(pkg, c, p->output);
    p->out_bytes = c->out_count;
    p->left = (int32_t)left;
    c->first_packet = 0;
    if (left == 0 && count_frame)
        c->frame_count++;
    return 0;
}

// Clips without audio carry A-law silence; the buffer only grows and is
// used by the clip upload thread alone.
uint8_t *g_silence;
uint32_t g_silence_size;
// Stays 0 until clips_audio_load runs, so clips carry silence by default.
int g_clips_audio;

// A grown buffer is refilled completely and may have moved, so earlier pointers are invalid after
// a call with a larger length. If growing fails, the old buffer and its size are kept.
const uint8_t *silence_of(uint32_t len)
{
    if (len > g_silence_size) {
        auto *p = (uint8_t *)realloc(g_silence, len);
        if (!p)
            return nullptr;
        memset(p, 0xD5, len);
        g_silence = p;
        g_silence_size = len;
    }
    return g_silence;
}

}  // namespace

extern "C" {

// MPEG-2 CRC-32: highest bit first, starting from all ones, with no final inversion. Run over a
// section together with its stored CRC it yields 0.
uint32_t ts_crc32(const uint8_t *data, size_t len)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; i++) {
        crc ^= (uint32_t)data[i] << 24;
        for (int b = 0; b < 8; b++)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// Clears the whole package and creates its mutex, so it must not be run on one that is in use. A
// negative limit leaves the package untouched.
void ts_package_init(TsPackage *pkg, int32_t out_limit)
{
    if (!pkg || out_limit < 0)
        return;
    memset(pkg, 0, sizeof(*pkg));
    pkg->video_type = TS_STREAM_TYPE_H264;
    pkg->audio_type = TS_STREAM_TYPE_G711;
    for (TsProgramCtx *c : {&pkg->video, &pkg->audio}) {
        c->out_limit = out_limit;
        c->first_packet = -1;
        c->program_count = 1;
        c->program_ids[0] = 0;
    }
    // Points into the same package, so a package must not be copied or moved by value once
    // initialised.
    pkg->audio.master = &pkg->video;
    pkg->audio.entry.kind = 1;
    pthread_mutex_init(&pkg->lock, nullptr);
}

// Has to precede the first pack call of each frame. The length must be that of the whole frame,
// since it goes into the PES header even when the data is packed in pieces.
void ts_package_set_frame(TsPackage *pkg, const TsFrameInfo *info)
{
    if (!pkg || !info)
        return;
    // Set for audio frames too, so their info must also name the video codec in use.
    pkg->video_type = info->codec == 1 ? TS_STREAM_TYPE_H265 : TS_STREAM_TYPE_H264;
    TsProgramCtx *c = program_of(pkg, info->nal_kind);
    c->first_packet = 1;
    c->entry.nal_kind = info->nal_kind;
    // Milliseconds to the 90 kHz clock: 1000 ms becomes 90000.
    c->entry.pts = info->time_ms * 90;
    c->frame_pts = c->entry.pts;
    c->pes_len_value = info->length;
    // Discards a header or PCR still staged from a frame that was abandoned.
    c->pes_pending = 0;
    c->pcr_pending = 0;
    if (info->nal_kind == TS_NAL_IDR)
        c->entry.key_time = info->key_time;
}

// Takes no lock, unlike the begin and end calls; the frame is counted once nothing is left.
int ts_package_pack(TsPackage *pkg, TsPackParams *p)
{
    if (!pkg || !p)
        return -1;
    return pack_on(pkg, program_of(pkg, p->nal_kind), p, true);
}

// On success it returns with the package lock held, and ts_package_end_unit or ts_package_unlock
// must release it. The -1 paths come before the lock is taken. The package is created on first use
// and kept in the holder for later units.
int ts_package_begin_unit(char kind, uint32_t length, int32_t codec, int64_t time_ms, TsPackage **holder)
{
    if (!holder)
        return -1;
    if (!*holder) {
        auto *pkg = (TsPackage *)calloc(1, sizeof(TsPackage));
        if (!pkg)
            return -1;
        ts_package_init(pkg, 0);
        *holder = pkg;
    }
    TsPackage *pkg = *holder;
    pthread_mutex_lock(&pkg->lock);
    uint32_t nal = kind == 'I' ? TS_NAL_IDR : kind == 'P' ? TS_NAL_PICTURE : kind == 'A' ? TS_NAL_AUDIO : TS_NAL_NONE;
    TsFrameInfo info{.codec = codec, .nal_kind = nal, .length = length, .time_ms = (uint64_t)time_ms, .key_time = 0};
    ts_package_set_frame(pkg, &info);
    pkg->current = program_of(pkg, nal);
    return 0;
}

// Belongs between ts_package_begin_unit, which resets an 'I' unit's key time to 0, and the first
// pack call, which writes it into the key marker.
void ts_package_set_key_time(int64_t value, TsPackage **holder)
{
    if (holder && *holder && (*holder)->current)
        (*holder)->current->entry.key_time = value;
}

// Expects the lock to be held already. Returns the bytes still to be packed, 0 when the frame is
// complete, or -1.
int32_t ts_package_pack_locked(TsPackage *pkg, const uint8_t *data, int32_t length, uint8_t *output,
                               uint32_t *out_bytes)
{
    if (!pkg || !pkg->current)
        return -1;
    TsPackParams p{.nal_kind = pkg->current->entry.nal_kind, .data = data, .length = length,
                   .output = output, .out_bytes = 0, .left = 0};
    // The frame is counted once, by ts_package_end_unit.
    if (pack_on(pkg, pkg->current, &p, false) < 0)
        return -1;
    if (out_bytes)
        *out_bytes = p.out_bytes;
    return p.left;
}

// Closes the unit: counts the frame, which paces the audio PCR, and releases the lock.
void ts_package_end_unit(TsPackage *pkg)
{
    if (!pkg)
        return;
    if (pkg->current)
        pkg->current->frame_count++;
    pthread_mutex_unlock(&pkg->lock);
}

// Releases the lock in the middle of a unit without counting the frame; its staged state stays in
// the package for the next pack call.
void ts_package_unlock(TsPackage *pkg)
{
    if (pkg)
        pthread_mutex_unlock(&pkg->lock);
}

void ts_package_lock(TsPackage *pkg)
{
    if (pkg)
        pthread_mutex_lock(&pkg->lock);
}

// Overwrites the pointer without looking at it, so a package already held there must be freed
// first. The inner package is created later, by the first unit.
int ts_clips_package_init(TsClipPackage **pkg)
{
    if (!pkg)
        return -1;
    *pkg = (TsClipPackage *)calloc(1, sizeof(TsClipPackage));
    if (!*pkg) {
        TS_LOG(LOG_LEVEL_ERROR, "[HTTP]malloc mem failed");
        return -1;
    }
    return 0;
}

// The lock must not be held, as the mutex is destroyed here. Clearing the pointer makes a second
// call do nothing.
int ts_clips_package_free(TsClipPackage **pkg)
{
    if (!pkg || !*pkg)
        return 0;
    if ((*pkg)->pkg) {
        pthread_mutex_destroy(&(*pkg)->pkg->lock);
        free((*pkg)->pkg);
    }
    free(*pkg);
    *pkg = nullptr;
    return 0;
}

// Returns 1 when recording audio is on, otherwise 0; a failed or short read counts as off.
int clips_audio_load(void)
{
    uint8_t v[4] = {0};
    if (ds_read("/audio_config/record_audio", v, sizeof(v)) != (int)sizeof(v)) {
        TS_LOG(LOG_LEVEL_ERROR, "[HTTP]Read AUDIO_CONFIG_RECORD_AUDIO_PATH failed");
        g_clips_audio = 0;
        return 0;
    }
    uint32_t value;
    memcpy(&value, v, sizeof(value));   // data-store values are in host order
    g_clips_audio = value != 0;
    return g_clips_audio;
}

// Handles one output buffer per call. While pkg->left is above 0 the caller must pass the same
// unit again, and packing resumes where it stopped; at 0 the next unit may follow.
int ts_clips_get_send_data(const AvdmUnitDesc *unit, TsClipPackage *pkg, int32_t codec)
{
    if (!unit || !unit->data) {
        printf("[warning] !avdm_unit || !(avdm_unit->addr), return ERROR.\n");
        return -1;
    }
    if (!pkg)
        return -1;
    AvdmUnitHeader h;
    if (avdm_unit_header_read(unit->data, unit->size, &h) != 0)
        return -1;
    char kind;
    if (h.media == AVDM_MEDIA_VIDEO) {
        kind = h.frame_type == 1 ? 'I' : 'P';
    } else if (h.media == AVDM_MEDIA_AUDIO) {
        kind = 'A';
    } else {
        TS_PLOG(4, "[HTTP]ts unknown media_type %d", h.media);
        return -1;
    }
    const uint8_t *payload = unit->data + AVDM_UNIT_HEADER_LEN;
    uint32_t len = unit->size - AVDM_UNIT_HEADER_LEN;
    if (len == 0)
        return -1;
    // The silence has the payload's length, so the resume offset below holds for it too.
    if (kind == 'A' && !g_clips_audio) {
        const uint8_t *s = silence_of(len);
        if (s)
            payload = s;
    }
    if (pkg->left < 0 || (uint32_t)pkg->left > len) {
        // Not the unit the previous call left unfinished.
        pkg->left = 0;
        return -1;
    }
    if (pkg->left == 0) {
        // The unit's pts is divided by 1000 to get milliseconds: 2000000 becomes 2000 ms and then
        // 180000 ticks.
        if (ts_package_begin_unit(kind, len, codec, (int64_t)(unit->pts / 1000), &pkg->pkg) != 0)
            return -1;
        if (kind == 'I')
            ts_package_set_key_time(unit->time, &pkg->pkg);
        pkg->left = (int32_t)len;
    } else {
        // The unit was begun by an earlier call that let go of the lock; beginning it again would
        // stage a second PES header.
        ts_package_lock(pkg->pkg);
    }
    uint32_t out = 0;
    // The offset counts back from the end: with 1000 bytes and 300 left, packing resumes at byte
    // 700. A new unit has left equal to len and starts at 0.
    int32_t left = ts_package_pack_locked(pkg->pkg, payload + len - (uint32_t)pkg->left, pkg->left, pkg->data, &out);
    pkg->ts_len = out;
    // An error result of -1 also ends the unit, so the lock is released on both branches.
    if (left <= 0) {
        pkg->left = 0;
        ts_package_end_unit(pkg->pkg);
    } else {
        TS_PLOG(4, "[HTTP]ts unpack, left %d", left);
        pkg->left = left;
        ts_package_unlock(pkg->pkg);
    }
    return 0;
}

}  // extern "C"
