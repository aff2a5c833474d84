/*
 * Cuts MPEG-TS packets out of a ring buffer and collects their PES payloads as frames in the
 * caller's queues, at most one packet per ts_demux_step. The PAT fills the program table, a PMT
 * supplies the PIDs and claims a slot, and packets matching a slot grow the newest entry of its
 * queue until collect finds the PES complete. Programs hold the PES and continuity state, slots
 * hold the bound queues. Ring and queues are borrowed and must be set after ts_demux_init, which
 * clears them. A full queue leaves its packet in the ring, so the caller must make room before
 * stepping again.
 */
#include "streaming/ts/ts_demux.h"

#include <string.h>

#include "media/media/nal_parse.h"
#include "platform/bytes.h"

namespace {

constexpr uint32_t PKT = 188;
// These index TsProgram::pes. The talk decoder reads pes[0] directly as the audio stream, so the
// two values cannot be swapped here alone.
constexpr int AUDIO = 0;
constexpr int VIDEO = 1;
// The next packet must be there as well: its sync byte confirms this one's.
constexpr int MIN_BUFFERED = 2 * PKT + 1;
// A queue with more entries than this, or less room than one packet, is full.
constexpr uint32_t QUEUE_MAX_ENTRIES = 9;
constexpr uint32_t QUEUE_MIN_ROOM = PKT + 1;

// Zero is a valid counter and a valid time, so -1 marks the unknown. A stream_id of -1 also lets
// find_pes_start accept whatever id comes first.
void reset_pes(TsPesAssembly *p)
{
    *p = TsPesAssembly{.stream_id = -1, .pes_len = 0, .payload_off = 0, .pts = -1, .dts = -1,
                       .search_off = 0, .collecting = 0, .last_cc = -1};
}

void reset_program_pes(TsProgram *p)
{
    reset_pes(&p->pes[AUDIO]);
    reset_pes(&p->pes[VIDEO]);
}

bool is_video_type(uint32_t t) { return t == 1 || t == 2 || t == 0x1B || t == 0x24 || t == 0xEA; }
bool is_audio_type(uint32_t t) { return t == 3 || t == 4 || t == 0x0F || t == 0x11 || t == 0x90 || t == 0x91; }

TsProgram *program_by_number(TsDemux *d, uint32_t number)
{
    for (uint32_t i = 0; i < d->program_count; i++)
        if (d->programs[i].number == number)
            return &d->programs[i];
    return nullptr;
}

TsProgram *program_by_pmt_pid(TsDemux *d, uint32_t pid)
{
    for (uint32_t i = 0; i < d->program_count; i++)
        if (d->programs[i].pmt_pid == pid)
            return &d->programs[i];
    return nullptr;
}

// Slots refer to their program by number because parse_pat rewrites the program table, and an
// entry may end up at another index.
TsActiveSlot *slot_by_number(TsDemux *d, uint32_t number)
{
    for (auto &s : d->slots)
        if (s.used && s.number == number)
            return &s;
    return nullptr;
}

// Empties the entry being collected (the newest) of a queue.
void drop_open(FrameQueue *q)
{
    if (q && framebuf_count(q) > 0)
        framebuf_advance_last_start(framebuf_last_size(q), q);
}

// Bytes and state go together: if collecting stayed set, collect would apply the old header's
// length and payload offset to unrelated data.
void drop_partial(FrameQueue *q, TsPesAssembly *pes)
{
    drop_open(q);
    if (pes)
        pes->collecting = 0;
}

// Where packets of `pid` go: the slot, its program and the stream.
bool route(TsDemux *d, uint32_t pid, TsActiveSlot **slot, TsProgram **prog, int *stream)
{
    for (auto &s : d->slots) {
        if (!s.used || !s.enabled)
            continue;
        TsProgram *p = program_by_number(d, s.number);
        if (!p)
            continue;
        if (p->has_audio && pid == s.audio_pid) {
            *slot = &s, *prog = p, *stream = AUDIO;
            return true;
        }
        if (p->has_video && pid == s.video_pid) {
            *slot = &s, *prog = p, *stream = VIDEO;
            return true;
        }
    }
    return false;
}

FrameQueue *queue_of(const TsActiveSlot *s, int stream) { return stream == AUDIO ? s->audio_q : s->video_q; }

bool queue_full(const FrameQueue *q)
{
    uint32_t n = framebuf_count(q);
    // The first argument matches what read_pes will ask of framebuf_reserve: 1 when the queue has
    // no entry yet, 0 when the newest one grows. Nine entries still pass, ten count as full.
    return n > QUEUE_MAX_ENTRIES || framebuf_free_space(n == 0, q) < QUEUE_MIN_ROOM;
}

// Offset of 00 00 01 followed by `sid` (any id when sid < 0) in data[from..n).
int64_t find_pes_start(const uint8_t *data, uint32_t n, uint32_t from, int32_t sid)
{
    // The id byte must be present too, so the last offset tried is n - 4 and a later search can
    // resume at n - 3.
    for (uint32_t i = from; i + 4 <= n; i++)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (sid < 0 || data[i + 3] == (uint32_t)sid))
            return i;
    return -1;
}

// The 33 bits are spread as 3, 15 and 15 with a marker bit after each group. Bytes 21 00 05 BF 21
// give 65536 + 24448 + 16 = 90000, one second at 90 kHz.
int64_t read_pts(const uint8_t *p)
{
    return (int64_t)((((uint64_t)p[0] >> 1) & 7) << 30 | (uint64_t)p[1] << 22 | ((uint64_t)p[2] >> 1) << 15 |
                     (uint64_t)p[3] << 7 | (uint64_t)p[4] >> 1);
}

enum { HDR_OK = 0, HDR_WAIT = 1, HDR_BAD = -1 };

// Parses the PES header at the start of `data`: the payload offset, the
// stream id, the length and the times.
int parse_pes_header(const uint8_t *data, uint32_t n, TsPesAssembly *out)
{
    // The result struct is written only on HDR_OK, so a caller told to wait can parse again from
    // the first byte once more data has arrived.
    if (n < 10)
        return HDR_WAIT;
    uint32_t sid = data[3];
    uint32_t len = get_be16(data + 4);
    int64_t pts = -1, dts = -1;
    uint32_t payload_off;
    if (sid == 0xBF || sid == 0xBE) {
        payload_off = 6;   // private stream 2 and padding have no header extension
    } else {
        uint32_t flags = data[7];
        uint32_t hdl = data[8];
        if (n < 9 + hdl)
            return HDR_WAIT;
        const uint8_t *f = data + 9;
        // Adds up the optional fields the flags announce. The sum is compared with hdl before a
        // byte at that offset is read, which keeps the reads inside the header. Flags 0x80 with
        // hdl 5 need 5 bytes and put the payload at 14.
        uint32_t need = 0;
        uint32_t ptsdts = flags >> 6;
        if (ptsdts == 1)
            return HDR_BAD;   // forbidden value
        need += ptsdts == 2 ? 5 : ptsdts == 3 ? 10 : 0;
        if (flags & 0x20) need += 6;   // ESCR
        if (flags & 0x10) need += 3;   // ES rate
        if (flags & 0x08) need += 1;   // DSM trick mode
        if (flags & 0x04) need += 1;   // additional copy info
        if (flags & 0x02) need += 2;   // previous PES CRC
        if (need > hdl)
            return HDR_BAD;
        if (flags & 0x01) {            // PES extension
            if (need + 1 > hdl)
                return HDR_BAD;
            uint32_t ext = f[need];
            need += 1;
            if (ext & 0x80) need += 16;   // private data
            if (ext & 0x40) {             // pack header field
                if (need + 1 > hdl)
                    return HDR_BAD;
                need += 1 + f[need];
            }
            if (ext & 0x20) need += 2;    // sequence counter
            if (ext & 0x10) need += 2;    // P-STD buffer
            if (ext & 0x01) {             // extension 2
                if (need + 1 > hdl)
                    return HDR_BAD;
                need += 1 + (f[need] & 0x7F);
            }
            if (need > hdl)
                return HDR_BAD;
        }
        if (ptsdts >= 2)
            pts = read_pts(f);
        // Without a DTS field the PTS serves as both times; with neither field both stay -1.
        dts = ptsdts == 3 ? read_pts(f + 5) : pts;
        payload_off = 9 + hdl;
    }
    // Collect subtracts payload_off from the total length in unsigned arithmetic, so a header
    // longer than its own PES must be refused here.
    if (len != 0 && payload_off > len + 6)
        return HDR_BAD;
    out->stream_id = (int32_t)sid;
    out->pes_len = len;
    out->payload_off = payload_off;
    out->pts = pts;
    out->dts = dts;
    return HDR_OK;
}

// Closes the collected PES: its payload becomes a frame (split by codec);
// what follows stays as the new entry being collected.
int complete_pes(TsDemux *d, FrameQueue *q, TsPesAssembly *pes, int stream, uint32_t type, uint32_t payload_len)
{
    pes->collecting = 0;
    framebuf_advance_last_start(pes->payload_off, q);
    FrameRecord *rec = framebuf_last_entry(q);
    if (rec)
        rec->size = payload_len;
    int codec = ts_demux_codec_of(type);
    if (stream == VIDEO) {
        // The key-frame test comes before the split, while the newest entry still begins with this
        // whole payload.
        if (rec && frame_is_keyframe(framebuf_last_index(q), payload_len, codec, q))
            frameinfo_set_flag24(1, rec);
        if (nal_split_access_unit((int)d->nal_split_option, payload_len, codec, q) < 0)
            return TS_DEMUX_CONSUMED;
        return TS_DEMUX_VIDEO_FRAME;
    }
    if (aac_adts_split(payload_len, codec, q) < 0)
        return TS_DEMUX_CONSUMED;
    return TS_DEMUX_AUDIO_FRAME;
}

// Works through the entry being collected after a payload was appended.
int collect(TsDemux *d, FrameQueue *q, TsPesAssembly *pes, int stream, uint32_t type)
{
    // One packet can end a PES and begin the next, so the loop runs until the remaining bytes need
    // another packet. The result remembers a frame completed on the way.
    int result = TS_DEMUX_CONSUMED;
    for (;;) {
        const uint8_t *data = framebuf_last_data(q);
        uint32_t n = framebuf_last_size(q);
        if (!data || n == 0)
            return result;
        if (!pes->collecting) {
            if (n < 3)
                return result;
            if (!(data[0] == 0 && data[1] == 0 && data[2] == 1)) {
                // The search insists on the id of the last accepted header, since a video payload
                // contains 00 00 01 start codes of its own that would otherwise pass for a PES
                // after a loss.
                int64_t at = find_pes_start(data, n, 1, pes->stream_id);
                if (at < 0) {
                    // A start code may straddle this packet and the next.
                    framebuf_advance_last_start(n - 3, q);
                    return result;
                }
                framebuf_advance_last_start((uint32_t)at, q);
                continue;
            }
            // Parsing into a copy keeps last_cc and leaves the state unchanged until the header
            // has been accepted.
            TsPesAssembly h = *pes;
            int r = parse_pes_header(data, n, &h);
            if (r == HDR_WAIT)
                return result;
            // A PES the queue can never hold is refused like a broken header.
            if (r == HDR_BAD || (h.pes_len != 0 && h.pes_len + 6u + QUEUE_MIN_ROOM >= q->buf_size)) {
                drop_partial(q, pes);
                return TS_DEMUX_NEED_DATA;
            }
            h.collecting = 1;
            h.search_off = h.payload_off;
            *pes = h;
            FrameRecord rec{.size = 0, .flags = 0, .time1 = h.pts, .time2 = h.dts, .value = -1};
            frameinfo_set_kind(0, &rec);
            frameinfo_set_flag28(1, &rec);
            // A marker's value goes to the first PES header accepted after it, audio or video, and
            // is used once.
            if (d->key_pending) {
                rec.value = d->key_time;
                frameinfo_set_flag25(1, &rec);
                d->key_pending = 0;
            }
            framebuf_set_last_info(&rec, q);
            continue;
        }
        if (pes->pes_len != 0) {
            // The length field counts from the byte after itself, hence the 6. A pes_len of 100
            // with payload_off 14 ends at 106 and leaves 92 payload bytes.
            uint32_t total = pes->pes_len + 6;
            if (n < total)
                return result;
            result = complete_pes(d, q, pes, stream, type, total - pes->payload_off);
            continue;
        }
        // A length of 0 means the PES runs until the next start code with the same id, so its
        // frame is delivered only when the following PES begins or finish_stream closes it.
        uint32_t from = pes->search_off > pes->payload_off ? pes->search_off : pes->payload_off;
        int64_t at = find_pes_start(data, n, from, pes->stream_id);
        if (at < 0) {
            // Earlier offsets have been tested and need no second look. With 184 bytes, 180 was
            // the last one tried and the next search starts at 181.
            pes->search_off = n > 3 ? n - 3 : 0;
            return result;
        }
        result = complete_pes(d, q, pes, stream, type, (uint32_t)at - pes->payload_off);
    }
}

int read_pes(TsDemux *d, uint32_t off, TsActiveSlot *slot, TsProgram *prog, int stream)
{
    FrameQueue *q = queue_of(slot, stream);
    if (!q)
        return TS_DEMUX_CONSUMED;   // nobody wants this stream
    TsPesAssembly *pes = &prog->pes[stream];
    uint32_t cc = d->cc;
    // The counter has 4 bits, so 15 is followed by 0. A packet flagged as a discontinuity may
    // carry a different value without costing the collected data.
    if (pes->last_cc >= 0 && !d->discontinuity) {
        if ((int32_t)cc == pes->last_cc)
            return TS_DEMUX_CONSUMED;   // a repeated packet
        if (cc != (((uint32_t)pes->last_cc + 1) & 0x0F)) {
            // Packets were lost: the frame being collected would mix two PES.
            drop_partial(q, pes);
        }
    }
    pes->last_cc = (int32_t)cc;
    if (off >= PKT)
        return TS_DEMUX_CONSUMED;
    uint32_t n = PKT - off;
    int r = framebuf_count(q) == 0 ? framebuf_reserve(d->pkt + off, n, 1, q)
                                   : framebuf_reserve(d->pkt + off, n, 0, q);
    if (r < 0) {
        // The packet could not be stored, so the PES has a hole and is given up, while the packet
        // itself still counts as consumed.
        drop_partial(q, pes);
        return TS_DEMUX_CONSUMED;
    }
    uint32_t type = stream == AUDIO ? slot->audio_type : slot->video_type;
    return collect(d, q, pes, stream, type);
}

int parse_pat(TsDemux *d, uint32_t off, uint32_t section_length)
{
    if (section_length < 9)
        return TS_DEMUX_NEED_DATA;
    // Five header bytes and the 4-byte CRC make up the 9; each program takes 4 more. A
    // section_length of 13 therefore holds one program.
    uint32_t count = (section_length - 9) / 4;
    if (count > TS_DEMUX_MAX_PROGRAMS)
        return TS_DEMUX_CONSUMED;
    // The new table is built aside because the loop still looks up old entries in d->programs.
    // Programs that own a slot keep their PES state, so a repeated PAT does not interrupt a frame.
    TsProgram next[TS_DEMUX_MAX_PROGRAMS];
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *e = d->pkt + off + 8 + 4 * i;
        uint32_t number = get_be16(e);
        uint32_t pmt_pid = get_be16(e + 2) & 0x1FFF;
        if (number == 0)
            continue;   // network PID
        TsProgram *old = program_by_number(d, number);
        TsProgram p{};
        if (old && slot_by_number(d, number)) {
            p = *old;
        } else {
            p.number = number;
            reset_program_pes(&p);
        }
        p.pmt_pid = pmt_pid;
        next[n++] = p;
    }
    memcpy(d->programs, next, n * sizeof(TsProgram));
    d->program_count = n;
    int result = TS_DEMUX_CONSUMED;
    for (auto &s : d->slots) {
        // A slot whose program has vanished loses its unfinished data and becomes free. Its queue
        // bindings stay, so the next program that claims it delivers to the same queues.
        if (s.used && !program_by_number(d, s.number)) {
            drop_open(s.audio_q);
            drop_open(s.video_q);
            s.used = 0;
            s.number = s.audio_pid = s.audio_type = s.video_pid = s.video_type = 0;
            result = TS_DEMUX_TABLES_CHANGED;
        }
    }
    return result;
}

// The frame collected so far of one stream ends here (its PID or type changed).
void finish_stream(TsDemux *d, TsActiveSlot *s, TsProgram *p, int stream, uint32_t type)
{
    FrameQueue *q = queue_of(s, stream);
    TsPesAssembly *pes = &p->pes[stream];
    uint32_t n = q ? framebuf_last_size(q) : 0;
    // A PES with a declared length is also closed here, with the payload received so far. If only
    // header bytes have arrived there is nothing to deliver and they are dropped.
    if (q && pes->collecting && n > pes->payload_off)
        complete_pes(d, q, pes, stream, type, n - pes->payload_off);
    else
        drop_partial(q, pes);
    pes->last_cc = -1;   // the new PID counts afresh
}

int parse_pmt(TsDemux *d, TsProgram *prog, uint32_t off, uint32_t section_length)
{
    if (section_length < 13)
        return TS_DEMUX_NEED_DATA;
    const uint8_t *s = d->pkt + off;
    if (get_be16(s + 3) != prog->number)
        return TS_DEMUX_CONSUMED;
    uint32_t info_len = get_be16(s + 10) & 0x0FFF;
    uint32_t p = 12 + info_len;
    // With section_length 18 and no program info, p is 12 and end is 17, which leaves room for
    // exactly one 5-byte stream entry.
    uint32_t end = 3 + section_length - 4;   // the CRC follows
    if (p > end)
        return TS_DEMUX_NEED_DATA;
    // Findings are kept in locals until the whole loop has passed, so a malformed table leaves the
    // program untouched. The first video and the first audio stream win.
    uint32_t apid = 0, atype = 0, vpid = 0, vtype = 0;
    bool have_a = false, have_v = false;
    while (p + 5 <= end) {
        uint32_t type = s[p];
        uint32_t pid = get_be16(s + p + 1) & 0x1FFF;
        uint32_t es_info = get_be16(s + p + 3) & 0x0FFF;
        if (p + 5 + es_info > end)
            return TS_DEMUX_NEED_DATA;
        if (!have_v && is_video_type(type)) {
            vtype = type, vpid = pid, have_v = true;
        } else if (!have_a && is_audio_type(type)) {
            atype = type, apid = pid, have_a = true;
        }
        p += 5 + es_info;
    }
    if (!prog->pmt_seen) {
        prog->has_audio = have_a;
        prog->has_video = have_v;
    }
    prog->pmt_seen = 1;
    // A stream missing from this PMT keeps its former PID and type, and so does not register as a
    // change below.
    if (have_a)
        prog->audio_pid = apid, prog->audio_type = atype;
    if (have_v)
        prog->video_pid = vpid, prog->video_type = vtype;

    TsActiveSlot *slot = slot_by_number(d, prog->number);
    bool fresh = false;
    if (!slot) {
        // The lowest free slot is taken, so a caller that bound its queues to slot 0 gets the
        // first program announced.
        for (auto &c : d->slots) {
            if (!c.used) {
                slot = &c;
                break;
            }
        }
        if (!slot)
            return TS_DEMUX_CONSUMED;
        fresh = true;
        slot->used = 1;
        slot->number = prog->number;
    }
    bool changed = fresh;
    // The slot still holds the old type here while the program already has the new one. The old
    // frame must be closed with the old type before the slot is overwritten.
    if (!fresh && (slot->audio_pid != prog->audio_pid || slot->audio_type != prog->audio_type)) {
        finish_stream(d, slot, prog, AUDIO, slot->audio_type);
        changed = true;
    }
    if (!fresh && (slot->video_pid != prog->video_pid || slot->video_type != prog->video_type)) {
        finish_stream(d, slot, prog, VIDEO, slot->video_type);
        changed = true;
    }
    slot->audio_pid = prog->audio_pid;
    slot->audio_type = prog->audio_type;
    slot->video_pid = prog->video_pid;
    slot->video_type = prog->video_type;
    return changed ? TS_DEMUX_TABLES_CHANGED : TS_DEMUX_CONSUMED;
}

int read_section(TsDemux *d, uint32_t off, TsProgram *pmt_of)
{
    if (!d->unit_start)
        return TS_DEMUX_CONSUMED;   // our tables always fit in one packet
    if (off >= PKT)
        return TS_DEMUX_NEED_DATA;
    // A pointer field of 0 at offset 4 puts the section at 5, where section_length may be at most
    // 180. The check that follows also keeps PKT - 3 - off from wrapping below zero.
    off += 1 + d->pkt[off];   // pointer field
    if (off + 3 > PKT)
        return TS_DEMUX_NEED_DATA;
    uint32_t table_id = d->pkt[off];
    uint32_t section_length = get_be16(d->pkt + off + 1) & 0x0FFF;
    if (section_length > PKT - 3 - off)
        return TS_DEMUX_NEED_DATA;
    if (!pmt_of)
        return table_id == 0 ? parse_pat(d, off, section_length) : TS_DEMUX_CONSUMED;
    return table_id == 2 ? parse_pmt(d, pmt_of, off, section_length) : TS_DEMUX_CONSUMED;
}

int read_marker(TsDemux *d, uint32_t off)
{
    // A marker is a null packet whose payload starts with byte 1 and carries a big-endian 64-bit
    // value from its fourth byte on. Other null packets return TS_DEMUX_MARKER as well but set
    // nothing.
    if (off + 11 <= PKT && d->pkt[off] == 1) {
        d->key_time = (int64_t)get_be64(d->pkt + off + 3);
        d->key_pending = 1;
    }
    return TS_DEMUX_MARKER;
}

}  // namespace

extern "C" {

// Forgets PES and continuity state and enables the slots, but leaves the tables, the bindings and
// the bytes already in the queues alone.
void ts_demux_reset(TsDemux *d)
{
    if (!d)
        return;
    for (auto &p : d->programs)
        reset_program_pes(&p);
    for (auto &s : d->slots)
        s.enabled = 1;
}

void ts_demux_init(TsDemux *d)
{
    if (!d)
        return;
    memset(d, 0, sizeof(*d));
    // Zeroed memory is not yet a valid start state: unknown PES fields are -1 and a slot has to be
    // enabled before route considers it.
    ts_demux_reset(d);
}

void ts_demux_set_input(RingBuf *in, TsDemux *d)
{
    if (d)
        d->in = in;
}

int ts_demux_bind_queues(FrameQueue *video_q, FrameQueue *audio_q, uint32_t slot, TsDemux *d)
{
    if (!d || slot >= TS_DEMUX_MAX_PROGRAMS)
        return -1;
    // Frames are collected by growing the newest entry: copy mode only.
    if ((video_q && video_q->record_only) || (audio_q && audio_q->record_only))
        return -1;
    d->slots[slot].video_q = video_q;
    d->slots[slot].audio_q = audio_q;
    return 0;
}

// Nothing to free, because the demuxer allocates nothing and its ring and queues belong to the
// caller.
void ts_demux_deinit(TsDemux *) {}

DemuxResult ts_demux_step(TsDemux *d)
{
    if (!d || !d->in)
        return TS_DEMUX_NEED_DATA;
    RingBuf *in = d->in;
    if (ringbuf_used(in) < MIN_BUFFERED)
        return TS_DEMUX_NEED_DATA;
    if (ringbuf_linearize(2 * PKT, in) < 0)
        return TS_DEMUX_NEED_DATA;
    const uint8_t *b = in->linear;
    int64_t sync = -1;
    for (uint32_t o = 0; o < PKT; o++) {
        if (b[o] == 0x47 && b[o + PKT] == 0x47) {
            sync = o;
            break;
        }
    }
    if (sync < 0) {
        // No packet start was confirmed at offsets 0 to 187, so exactly these bytes can go; a
        // start at 188 is still found by the next call.
        ringbuf_consume(PKT, in);
        return TS_DEMUX_NEED_DATA;
    }
    if (sync > 0)
        ringbuf_consume((uint32_t)sync, in);
    // At most 187 of at least 377 bytes were skipped, so a whole packet is still buffered.
    if (ringbuf_peek_at(d->pkt, PKT, 0, in) < 0)
        return TS_DEMUX_NEED_DATA;

    const uint8_t *p = d->pkt;
    d->transport_error = p[1] >> 7;
    d->unit_start = (p[1] >> 6) & 1;
    d->priority = (p[1] >> 5) & 1;
    d->pid = get_be16(p + 1) & 0x1FFF;
    d->scrambling = p[3] >> 6;
    d->af_control = (p[3] >> 4) & 3;
    d->cc = p[3] & 0x0F;
    d->discontinuity = 0;
    d->blocked_q = nullptr;
    d->blocked_pes = nullptr;

    TsActiveSlot *slot = nullptr;
    TsProgram *prog = nullptr;
    int stream = AUDIO;
    bool pes = d->pid > 15 && d->pid != 0x1FFF && !program_by_pmt_pid(d, d->pid) &&
               route(d, d->pid, &slot, &prog, &stream);
    if (pes) {
        FrameQueue *q = queue_of(slot, stream);
        if (q && queue_full(q)) {
            // Returning before the counter or the ring is touched lets the next call read the same
            // packet again. The blocked pair tells ts_demux_drop_partial what to give up.
            d->blocked_q = q;
            d->blocked_pes = &prog->pes[stream];
            return TS_DEMUX_QUEUE_FULL;
        }
    }

    int result;
    uint32_t off = 4;
    if (d->af_control == 2 || d->af_control == 3) {
        // The length byte does not count itself. A length of 183 gives 188, which is accepted
        // without payload but refused when af_control 3 promises at least one payload byte.
        off = 5 + p[4];
        // Without payload the adaptation field may fill the packet.
        if (off > (d->af_control == 2 ? PKT : PKT - 1)) {
            ringbuf_consume(1, in);
            return TS_DEMUX_NEED_DATA;
        }
        if (p[4] > 0)
            d->discontinuity = p[5] >> 7;
    }
    // The continuity counter does not advance on packets without payload, so they must not reach
    // the check in read_pes.
    if (d->af_control == 0 || d->af_control == 2) {
        result = TS_DEMUX_CONSUMED;
    } else if (d->pid == 0) {
        result = read_section(d, off, nullptr);
    } else if (TsProgram *owner = program_by_pmt_pid(d, d->pid)) {
        result = read_section(d, off, owner);
    } else if (d->pid <= 15) {
        result = TS_DEMUX_CONSUMED;
    } else if (d->pid == 0x1FFF) {
        result = read_marker(d, off);
    } else if (pes) {
        result = read_pes(d, off, slot, prog, stream);
    } else {
        result = TS_DEMUX_UNKNOWN_PID;
    }
    // TS_DEMUX_NEED_DATA also reports a malformed packet, not just a short ring. Dropping a single
    // byte then makes the next call search for a new sync position instead of relying on this one.
    if (result >= 0)
        ringbuf_consume(PKT, in);
    else if (result == TS_DEMUX_NEED_DATA)
        ringbuf_consume(1, in);
    return (DemuxResult)result;
}

// Works only directly after TS_DEMUX_QUEUE_FULL, since the next packet read clears the blocked
// pair; otherwise it returns -1. Complete frames in the queue are not touched.
int ts_demux_drop_partial(TsDemux *d)
{
    if (!d || !d->blocked_q)
        return -1;
    drop_partial(d->blocked_q, d->blocked_pes);
    d->blocked_q = nullptr;
    d->blocked_pes = nullptr;
    return 0;
}

// Covers fewer types than the PMT parser accepts: 1, 2, 3, 4 and 0xEA are routed like the others
// but get -1 here.
int ts_demux_codec_of(uint32_t stream_type)
{
    switch (stream_type) {
    case 15: return 200;
    case 17: return 201;
    case 27: return 100;
    case 36: return 101;
    case 0x90: return 210;
    case 0x91: return 211;
    default: return -1;
    }
}

// Returns 0 for an unused slot and also for a program in which no audio stream has been seen.
uint32_t ts_demux_audio_type(uint32_t slot, const TsDemux *d)
{
    if (!d || slot >= TS_DEMUX_MAX_PROGRAMS || !d->slots[slot].used)
        return 0;
    return d->slots[slot].audio_type;
}

}  // extern "C"
