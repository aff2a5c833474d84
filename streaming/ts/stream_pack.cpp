/*
 * Carries media units from a live stream buffer or a recording to an HTTP client as multipart
 * MPEG-TS parts. StreamTrans_Process runs a state machine per connection: take a unit, pack a
 * slice of it into a part, send the part, then pack again while the unit has bytes left.
 * HttpStreamCtx keeps the state, the pack position and the send position, so a pass can stop on a
 * full socket and the next one resumes there. StreamTransStream holds the cursor and the current
 * unit. The session is reached through the hooks in g_ops, and downloads are paced by a FlowMeter.
 */
#include "streaming/ts/stream_pack.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "media/avdm/avdm.h"
#include "media/media/bytebuf.h"
#include "platform/orva_time.h"
#include "streaming/ts/media_crypt.h"
#include "streaming/ts/talk_audio.h"
#include "streaming/ts/ts_log.h"

namespace {

constexpr uint32_t SLOT_MS = 250;
constexpr uint32_t METER_IDLE_MS = 2000;
constexpr uint32_t DEFAULT_RATE_BUDGET = 1572864;

// The table is borrowed, not copied, so it must outlive its use here. The table and each hook are
// tested for null before a call.
const HttpStreamSessionOps *g_ops;
int32_t g_default_bufsize = STREAM_TRANS_MIN_BUFSIZE;
int32_t g_relay_bufsize = STREAM_TRANS_MIN_BUFSIZE;

// Muted microphone audio is replaced by this; it only grows and is used by
// the transmit thread alone.
uint8_t *g_mute_buf;
uint32_t g_mute_size;

uint64_t now_ms() { return (uint64_t)util_get_monotonic_ms(); }

const char *kind_name(const HttpStreamCtx *c)
{
    static const char *const names[] = {"preview", "playback", "talk", "unknow", "unknow", "download"};
    return c && c->kind <= HTTP_STREAM_DOWNLOAD ? names[c->kind] : "unknow";
}

uint32_t rate_budget()
{
    return g_ops && g_ops->rate_budget ? g_ops->rate_budget() : DEFAULT_RATE_BUDGET;
}

const uint8_t *mute_audio(uint32_t len)
{
    // The fill happens only on growth, because the contents never change afterwards. When realloc
    // fails the old buffer and size stay valid.
    if (len > g_mute_size) {
        auto *p = (uint8_t *)realloc(g_mute_buf, len);
        if (!p)
            return nullptr;
        memset(p, 0xFF, len);
        g_mute_buf = p;
        g_mute_size = len;
    }
    return g_mute_buf;
}

void iov_clear(IovPack *p) { memset(p, 0, sizeof(*p)); }

// Talk and the kinds without a name of their own count as live too; only the two recorded kinds
// are excluded.
bool is_live(const HttpStreamCtx *c) { return c->kind != HTTP_STREAM_PLAYBACK && c->kind != HTTP_STREAM_DOWNLOAD; }

// Puts the context in the failed state, which StreamTrans_Process does not leave: later passes
// just repeat the close request with last_error.
void fail(HttpStreamCtx *c, int code)
{
    TS_LOG(LOG_LEVEL_ERROR, "[Transmit]state(%u) error_code(%d)", c->state, code);
    c->state = STREAM_TRANS_FAILED;
    c->last_error = code;
    StreamTransWrap_ErrorHandle(c->owner, code);
}

void release_unit(StreamTransStream *s)
{
    // Only units from avdm_attach_next_unit set the flag, so recorded units are never detached
    // here. Clearing it makes a second call harmless.
    if (s->attached)
        avdm_detach_unit((int)s->stream_id, &s->cursor);
    s->attached = 0;
}

// State 1: the next unit of this endpoint. True when one is ready to pack.
bool take_unit(StreamTransStream *s, HttpStreamCtx *c)
{
    int r;
    // The kind selects the source. A missing recording hook reads as AVDM_ENOTRUN and so follows
    // the same path as an offline card.
    if (c->kind == HTTP_STREAM_PLAYBACK) {
        r = g_ops && g_ops->playback_next_unit ? g_ops->playback_next_unit((int)s->stream_id, &s->cursor, &s->desc)
                                               : AVDM_ENOTRUN;
    } else if (c->kind == HTTP_STREAM_DOWNLOAD) {
        r = g_ops && g_ops->download_next_unit ? g_ops->download_next_unit((int)s->stream_id, &s->cursor, &s->desc)
                                               : AVDM_ENOTRUN;
    } else {
        // An overwritten result still delivers an attached unit, the newest one, and is packed
        // like a normal one.
        r = avdm_attach_next_unit((int)s->stream_id, &s->cursor, &s->desc);
        if (r == AVDM_OK || r == AVDM_EOVERWRITTEN)
            s->attached = 1;
    }
    // Nothing new yet is the ordinary idle case: the state stays at TAKE and the next pass asks
    // again.
    if (r == AVDM_ENONE)
        return false;
    if (r == AVDM_EOVERWRITTEN) {
        TS_LOG(LOG_LEVEL_WARN, "[Transmit]take newest frame(%d)", r);
    } else if (r != AVDM_OK) {
        TS_LOG(LOG_LEVEL_WARN, "[Transmit]take errno(%d)", r);
        bool recorded = !is_live(c);
        // For recordings AVDM_EINVALID marks the end and AVDM_ENOTRUN a missing card. Both share
        // notice_sent, so once either was reported the session gets no second notice.
        if (r == AVDM_EINVALID && recorded) {
            if (!c->notice_sent && g_ops && g_ops->notify_finished) {
                TS_LOG(LOG_LEVEL_INFO, c->kind == HTTP_STREAM_PLAYBACK ? "[Transmit]playback is finished!"
                                                                        : "[Transmit]download is finished!");
                g_ops->notify_finished(c->owner, 1);
            }
            c->notice_sent = 1;
            if (c->rate_limited)
                flow_meter_print(&c->meter);
        } else if (r == AVDM_ENOTRUN && recorded) {
            if (!c->notice_sent && g_ops && g_ops->notify_sdcard) {
                TS_LOG(LOG_LEVEL_WARN, "[Transmit]sdcard is offline!");
                g_ops->notify_sdcard(c->owner);
            }
            c->notice_sent = 1;
        }
        return false;
    }

    AvdmUnitHeader h;
    if (avdm_unit_header_read(s->desc.data, s->desc.size, &h) != 0 || s->desc.size <= AVDM_UNIT_HEADER_LEN)
        return false;   // nothing to pack in it
    bool video = h.media == AVDM_MEDIA_VIDEO;
    bool key = video && h.frame_type == AVDC_FRAME_KEY;
    if (is_live(c)) {
        // Until a key frame arrives everything else is dropped, audio included, because the client
        // cannot decode pictures that refer to frames it never got.
        if (c->wait_key) {
            if (!key)
                return false;
            c->wait_key = 0;
        }
        // The unit time is compared with the system clock in seconds here, not with the monotonic
        // clock that serves the retries and the meter.
        int64_t now = (int64_t)orva_time(nullptr);
        if (now - s->desc.time > STREAM_TRANS_MAX_DELAY_S) {
            TS_LOG(LOG_LEVEL_WARN, "[Transmit]preview is delay! jump! stream_id(%u) delay(%ds)", s->stream_id,
                   (int)(now - s->desc.time));
            // The detach needs the cursor, so it comes before the cursor is cleared. Clearing it
            // abandons the backlog, and wait_key then holds output back until the next key frame.
            release_unit(s);
            memset(&s->cursor, 0, sizeof(s->cursor));
            c->wait_key = 1;
            if (video)
                avdm_request_idr((int)s->stream_id);
            return false;
        }
        if (key)
            TS_LOG(LOG_LEVEL_INFO, "[Transmit]frame type_I(%u) len(%uKB) time(%d) seq(%u)\n", s->stream_id,
                   (s->desc.size - AVDM_UNIT_HEADER_LEN) / 1024, (int)s->desc.time, c->seq);
    }

    // StreamTrans_UpdatePack
    c->data = s->desc.data + AVDM_UNIT_HEADER_LEN;
    // The data pointer refers into the unit itself and nothing is copied, so the unit must stay in
    // place until `packed` reaches `length`, which may take several passes.
    c->length = s->desc.size - AVDM_UNIT_HEADER_LEN;
    c->packed = 0;
    c->utc = stream_trans_unit_utc(&s->desc);
    if (h.media == AVDM_MEDIA_AUDIO) {
        c->nal_kind = TS_NAL_AUDIO;
    } else if (video) {
        c->nal_kind = key ? TS_NAL_IDR : TS_NAL_PICTURE;
    } else {
        c->nal_kind = TS_NAL_NONE;
        TS_LOG(LOG_LEVEL_WARN, "[Transmit]nalu=0, unit_len(%u) frame_len(%u)", s->desc.size, h.length);
    }
    // The packer is told about the frame once per unit; the later slices of the same unit go on
    // from this state. Any codec other than H.265 is passed as 0.
    TsFrameInfo info{.codec = s->cursor.codec == AVDC_CODEC_H265 ? 1 : 0, .nal_kind = c->nal_kind,
                     .length = c->length, .time_ms = s->desc.pts / 1000, .key_time = s->desc.time};
    ts_package_set_frame(&c->ts, &info);
    c->state = STREAM_TRANS_PACK;
    return true;
}

// State 3. True when the whole IovPack went out.
bool send_parts(HttpStreamCtx *c)
{
    uint64_t now = now_ms();
    // After a short or refused send the pass returns at once until the deadline, leaving the pack
    // and its position untouched.
    if (c->wait) {
        if (now < c->wait_deadline)
            return false;
        c->wait = 0;
    }
    if (c->rate_limited) {
        // The limit is refreshed before the test because a changed limit restarts the meter, which
        // also lifts a running hold.
        StreamTransWrap_AutoSpeedLimit(c);
        if (flow_meter_must_wait(&c->meter, now))
            return false;
    }
    int r = 0;
    while (c->iov.index < c->iov.count) {
        // Sending resumes inside an entry: if 600 of 1000 bytes went out, `sent` is 600 and the
        // next try offers the remaining 400 from that offset.
        const IovEntry &e = c->iov.iov[c->iov.index];
        uint32_t left = e.len - c->iov.sent;
        r = g_ops && g_ops->send ? g_ops->send(c->owner, e.ptr + c->iov.sent, left) : -1;
        if (r < 0)
            break;
        if ((uint32_t)r < left) {
            c->iov.sent += (uint32_t)r;
            TS_LOG(LOG_LEVEL_INFO, "[Transmit]buffer full! iov_size(%u) try_send(%u) sent(%d) left(%u)", e.len, left,
                   r, left - (uint32_t)r);
            // A short count, zero included, is treated like the hook's own retry code -3.
            r = -3;
            break;
        }
        c->iov.index++;
        c->iov.sent = 0;
    }
    if (c->iov.index < c->iov.count) {
        // Set once any byte of the pack has left. StreamTrans_Process then holds back replies,
        // which would otherwise land in the middle of a part.
        c->send_pending = c->iov.index > 0 || c->iov.sent > 0;
        if (r == -3 || r == -5) {
            c->wait = 1;
            c->wait_deadline = now_ms() + STREAM_TRANS_RETRY_MS;
        } else {
            fail(c, r);
        }
        return false;
    }
    c->send_pending = 0;
    // The meter is charged only when the whole pack is out, with part headers and line ends
    // included in the total.
    if (c->rate_limited)
        flow_meter_update(&c->meter, c->iov.total, now_ms());
    c->wait = 0;
    c->wait_deadline = 0;
    // The pack may have pointed into agg_buf, so the held bytes are given up only after the last
    // of them was sent.
    c->agg_len = 0;
    // The sequence number advances per unit, not per part. With a length of 100000 and 60000
    // packed the state returns to PACK under the same number; the part that reaches 100000 moves
    // it on.
    if (c->packed >= c->length) {
        c->seq++;
        c->state = STREAM_TRANS_TAKE;
    } else {
        c->state = STREAM_TRANS_PACK;
    }
    return true;
}

}  // namespace

extern "C" {

// ------------------------------------------------------------ flow meter

void flow_meter_init(FlowMeter *m, uint32_t limit)
{
    if (!m)
        return;
    memset(m, 0, sizeof(*m));
    m->limit = limit;
    // The limit is in bytes per second and a slot lasts 250 ms, so the default of 1572864 allows
    // 393216 bytes per slot.
    m->nominal = limit / 4;
    m->budget = m->nominal;
}

void flow_meter_update(FlowMeter *m, uint32_t bytes, uint64_t now)
{
    if (!m)
        return;
    // Measuring starts afresh on the first call, after two idle seconds or when the clock went
    // back. Unused time from a long pause therefore does not turn into a burst.
    if (m->last_slot_ms == 0 || now >= m->last_slot_ms + METER_IDLE_MS || now < m->last_slot_ms) {
        m->start_ms = m->first_ms = m->last_slot_ms = now;
        m->window = 0;
        memset(m->slots, 0, sizeof(m->slots));
        m->hold_ms = 0;
        m->budget = m->nominal;
        m->error = 0;
    }
    // Slots are counted from start_ms: with a start of 10000, a last call at 10240 and now 10510,
    // prev is 0 and cur is 2.
    uint64_t prev = (m->last_slot_ms - m->start_ms) / SLOT_MS;
    uint64_t cur = (now - m->start_ms) / SLOT_MS;
    m->last_call_ms = now;
    if (cur != prev) {
        uint32_t done = m->slots[prev % 8];
        m->window += done;
        // The surplus or shortfall carries over into the next budget. With a nominal 393216, a
        // slot of 450000 bytes leaves an error of 56784 and a budget of 336432. The correction is
        // capped at half the nominal amount either way.
        m->error += (int32_t)done - (int32_t)((cur - prev) * m->nominal);
        int32_t half = (int32_t)(m->nominal / 2);
        if (m->error >= half)
            m->budget = m->nominal - (uint32_t)half;
        else if (m->error <= -half)
            m->budget = m->nominal + (uint32_t)half;
        else
            m->budget = (uint32_t)((int32_t)m->nominal - m->error);
        // The ring has eight entries, so each slot entered since the last call is emptied before
        // reuse and its old bytes leave the window. Taking the minimum keeps the unsigned window
        // from wrapping below zero.
        for (uint64_t i = prev + 1; i <= cur && i <= prev + 8; i++) {
            uint32_t &slot = m->slots[i % 8];
            m->window -= std::min(m->window, slot);
            slot = 0;
        }
    }
    uint32_t &slot = m->slots[cur % 8];
    slot += bytes;
    // The hold ends at the next multiple of 250 ms of the clock itself: at 10510 it lasts until
    // 10750.
    if (slot >= m->budget)
        m->hold_ms = now + SLOT_MS - now % SLOT_MS;
    m->total += bytes;
    m->last_slot_ms = now;
    // The window covers finished slots only, seven at most because the eighth is being filled. A
    // changed slot means cur is at least 1, so the divisor is not zero.
    if (cur != prev)
        m->rate = (float)((m->window / 1024.0) / ((double)std::min<uint64_t>(cur, 7) * 0.25));
}

int flow_meter_must_wait(const FlowMeter *m, uint64_t now)
{
    return m && now < m->hold_ms;
}

void flow_meter_print(const FlowMeter *m)
{
    // Less than one slot of history prints nothing, which also keeps the average below from
    // dividing by zero.
    if (!m || m->last_slot_ms < m->start_ms + SLOT_MS)
        return;
    double secs = (double)(m->last_slot_ms - m->start_ms) / 1000.0;
    printf(" ********* flow control *********\n");
    printf(" total: %d KB\n", (int)(m->total / 1024));
    printf(" time cost: %.2f s\n", secs);
    printf(" limit rate: %.2f KB/s\n", m->limit / 1024.0);
    printf(" average rate : %.2f KB/s\n", (double)m->total / 1024.0 / secs);
    printf(" ********************************\n");
}

void flow_meter_set_limit(FlowMeter *m, uint32_t limit)
{
    if (!m || limit == 0 || limit == m->limit)
        return;
    // The figures of the old limit are printed first, since the restart clears the total, the
    // window and any hold.
    flow_meter_print(m);
    flow_meter_init(m, limit);
}

// ------------------------------------------------------------ iov pack

int IovPack_Add(IovPack *pack, const uint8_t *ptr, uint32_t len)
{
    if (!pack || !ptr) {
        TS_LOG(LOG_LEVEL_ERROR, "[Transmit]params error!");
        return -1;
    }
    if (pack->count >= IOV_PACK_MAX) {
        TS_LOG(LOG_LEVEL_ERROR, "[Transmit]iovs is full! iov_num(%u) len(%u)", pack->count, len);
        return -1;
    }
    // Only the pointer is stored, so the memory must stay unchanged until send_parts has finished
    // with the pack.
    pack->iov[pack->count++] = IovEntry{.ptr = ptr, .len = len};
    pack->total += len;
    return 0;
}

// ------------------------------------------------------------ set-up

void StreamTrans_SetSessionOps(const HttpStreamSessionOps *ops) { g_ops = ops; }

int StreamTrans_SetConfig(int32_t default_bufsize, int32_t relay_bufsize)
{
    // Both sizes are checked before either is stored, so a refused call changes nothing. Contexts
    // copy their size when initialised and keep it afterwards.
    if (default_bufsize < STREAM_TRANS_MIN_BUFSIZE || relay_bufsize < STREAM_TRANS_MIN_BUFSIZE) {
        TS_LOG(LOG_LEVEL_ERROR, "[Transmit]set default_bufsize(%d) relay_bufsize(%d) fail!", default_bufsize,
               relay_bufsize);
        return -1;
    }
    g_default_bufsize = default_bufsize;
    g_relay_bufsize = relay_bufsize;
    TS_PLOG(4, "[Transmit]default_bufsize(%d) relay_bufsize(%d)", default_bufsize, relay_bufsize);
    return 0;
}

void StreamTrans_GetConfig(int32_t *default_bufsize, int32_t *relay_bufsize)
{
    if (default_bufsize)
        *default_bufsize = g_default_bufsize;
    if (relay_bufsize)
        *relay_bufsize = g_relay_bufsize;
}

int HttpStreamCtx_Init(HttpStreamCtx *ctx, uint32_t kind, uint32_t session_id, uint32_t encrypt, uint32_t aggregate,
                       void *owner)
{
    if (!ctx || kind > HTTP_STREAM_DOWNLOAD || !owner) {
        TS_LOG(LOG_LEVEL_ERROR, "[Transmit]params error!");
        return -1;
    }
    // The flag is read before anything is cleared, so a new context must arrive zeroed. A second
    // call returns 0 and ignores its arguments; changing them takes HttpStreamCtx_DeInit first.
    if (ctx->initialised)
        return 0;
    bool relay = g_ops && g_ops->is_relay && g_ops->is_relay(owner);
    uint32_t size = (uint32_t)(relay ? g_relay_bufsize : g_default_bufsize);
    // The output and aggregation buffers come with the first part packed
    // and the first part held (talk and upload sessions pack nothing).
    memset(ctx, 0, sizeof(*ctx));
    ctx->owner = owner;
    ctx->session_id = session_id;
    ctx->encrypt = encrypt ? 1 : 0;
    ctx->state = STREAM_TRANS_NEW;
    ctx->kind = kind;
    // Only previews wait for a key frame from the start; the other live kinds wait only after a
    // delay jump.
    ctx->wait_key = kind == HTTP_STREAM_PREVIEW;
    ctx->out_size = size;
    ctx->agg_enabled = aggregate ? 1 : 0;
    ctx->rate_limited = kind == HTTP_STREAM_DOWNLOAD;
    flow_meter_init(&ctx->meter, rate_budget());
    // The packer gets less than the buffer size because the part header goes in front of the TS
    // data, and up to 16 bytes of padding and a line end follow it.
    ts_package_init(&ctx->ts, (int32_t)(size - STREAM_TRANS_TS_RESERVE));
    ctx->initialised = 1;
    return 0;
}

void HttpStreamCtx_DeInit(HttpStreamCtx *ctx)
{
    if (!ctx)
        return;
    ctx->state = STREAM_TRANS_NEW;
    ctx->wait = 0;
    free(ctx->out);
    free(ctx->agg_buf);
    ctx->out = nullptr;
    ctx->agg_buf = nullptr;
    ctx->out_size = ctx->agg_cap = ctx->agg_len = 0;
    ctx->agg_enabled = ctx->aggregating = 0;
    ctx->data = nullptr;
    // The entries may point into the two buffers just freed, so they are dropped with them.
    iov_clear(&ctx->iov);
    ctx->send_pending = 0;
    ctx->initialised = 0;
}

int HttpStreamCtx_IsSending(const HttpStreamCtx *ctx)
{
    return ctx && ctx->initialised ? (int)ctx->send_pending : 0;
}

int StreamTrans_Init(StreamTransStream *stream, uint32_t stream_id, HttpStreamCtx *ctx)
{
    if (!stream)
        return -1;
    // This wipes the attached flag without detaching, so a stream in use must go through
    // StreamTrans_DeInit first.
    memset(stream, 0, sizeof(*stream));
    stream->stream_id = stream_id;
    stream->ctx = ctx;
    // A preview sends nothing before a key frame, so one is requested now to shorten that wait.
    if (ctx && ctx->kind == HTTP_STREAM_PREVIEW && (stream_id == AVDM_TYPE_MAIN || stream_id == AVDM_TYPE_MINOR)) {
        TS_LOG(LOG_LEVEL_INFO, "[Transmit]stream(%s) force iframe", stream_id == AVDM_TYPE_MAIN ? "main" : "minor");
        avdm_request_idr((int)stream_id);
    }
    TS_LOG(LOG_LEVEL_INFO, "[Transmit]init stream(%s) stream_id(%u)", kind_name(ctx), stream_id);
    return 0;
}

void StreamTrans_DeInit(StreamTransStream *stream)
{
    if (!stream)
        return;
    TS_LOG(LOG_LEVEL_INFO, "[Transmit]avdm unit attached(%u). deinit stream(%s) stream_id(%u)", stream->attached,
           kind_name(stream->ctx), stream->stream_id);
    // Detaching needs the stream id and the cursor, so it precedes the wipe. The context is not
    // freed here.
    release_unit(stream);
    memset(stream, 0, sizeof(*stream));
}

void StreamTransWrap_ErrorHandle(void *session, int error_code)
{
    // The session is not closed here; its close word is set to 2 for the owner to act on. Once it
    // is 2, repeated calls neither write nor log.
    uint32_t *w = session && g_ops && g_ops->close_word ? g_ops->close_word(session) : nullptr;
    if (w && *w != 2) {
        *w = 2;
        TS_LOG(LOG_LEVEL_ERROR, "[Transmit]http client try to stop! error_code=%d", error_code);
    }
}

void StreamTransWrap_AutoSpeedLimit(HttpStreamCtx *ctx)
{
    if (!ctx)
        return;
    uint32_t budget = rate_budget();
    if (budget != ctx->meter.limit) {
        TS_PLOG(4, "[Transmit]rate limit changed: %dKB/s -> %dKB/s", (int)(ctx->meter.limit / 1024),
                (int)(budget / 1024));
        flow_meter_set_limit(&ctx->meter, budget);
    }
}

uint64_t stream_trans_unit_utc(const AvdmUnitDesc *desc)
{
    // The high half is widened before the shift: reserved[1] = 1 and reserved[0] = 5 give
    // 4294967301.
    return desc ? ((uint64_t)desc->reserved[1] << 32) | desc->reserved[0] : 0;
}

// ------------------------------------------------------------ packing

int StreamTrans_Pack(HttpStreamCtx *ctx)
{
    // Returns 0 when the pack holds something to send, 1 when the part was kept for aggregation
    // and -1 on failure.
    if (!ctx || !ctx->initialised) {
        TS_LOG(LOG_LEVEL_ERROR, "[Transmit]param error!");
        return -1;
    }
    HttpStreamCtx *c = ctx;
    if (!c->data || c->packed >= c->length)
        return -1;
    if (!c->out) {
        c->out = (uint8_t *)malloc(c->out_size);
        if (!c->out) {
            TS_LOG(LOG_LEVEL_ERROR, "[Transmit]malloc fail!");
            return -1;
        }
    }
    const uint8_t *data = c->data + c->packed;
    uint32_t len = c->length - c->packed;
    // Muting swaps the bytes at packing time and keeps the length, so the TS layout and timing do
    // not change.
    if (c->nal_kind == TS_NAL_AUDIO && talk_mute_active()) {
        const uint8_t *m = mute_audio(len);
        if (m)
            data = m;
    }
    // The header carries the final length, known only after packing and encryption, so the TS data
    // is written first with room left in front.
    uint8_t *ts = c->out + STREAM_TRANS_HEADER_ROOM;
    TsPackParams p{.nal_kind = c->nal_kind, .data = data, .length = (int32_t)len, .output = ts,
                   .out_bytes = 0, .left = 0};
    if (ts_package_pack(&c->ts, &p) != 0) {
        TS_LOG(LOG_LEVEL_ERROR, "[Transmit]make ts package fail!");
        return -1;
    }
    // `left` is what did not fit: of 100000 bytes with 40000 left, `packed` grows by 60000 and the
    // next call starts there.
    c->packed += len - (uint32_t)p.left;
    int ts_len = (int)p.out_bytes;
    if (c->encrypt) {
        // Encryption runs in place and lengthens the data: 1880 bytes become 1888. Content-Length
        // uses the new length.
        ts_len = http_media_encrypt(ts, ts_len, ts);
        if (ts_len <= 0) {
            TS_LOG(LOG_LEVEL_ERROR, "[Transmit]make ts package fail!");
            return -1;
        }
    }

    char hdr[STREAM_TRANS_HEADER_ROOM];
    int n;
    if (c->kind == HTTP_STREAM_DOWNLOAD) {
        if (c->utc == 0)
            TS_LOG(LOG_LEVEL_ERROR, "TRANSpts error happan");
        if (c->nal_kind == TS_NAL_IDR)
            TS_LOG(LOG_LEVEL_INFO, "TRANSdownload I frame,send frame utc time is %" PRIu64, c->utc);
        n = snprintf(hdr, sizeof(hdr),
                     STREAM_BOUNDARY_LINE "\r\nContent-Type: video/mp2t\r\nContent-Length: %d\r\nX-Session-Id: %u\r\n"
                                          "X-If-Encrypt: %u\r\nX-Data-Sequence: %u\r\nX-Data-PTS: %" PRIu64
                                          "\r\nX-If-IFrame: %u\r\n\r\n",
                     ts_len, c->session_id, c->encrypt, c->seq, c->utc, c->nal_kind == TS_NAL_IDR ? 1u : 0u);
    } else {
        n = snprintf(hdr, sizeof(hdr),
                     STREAM_BOUNDARY_LINE "\r\nContent-Type: video/mp2t\r\nContent-Length: %d\r\nX-Session-Id: %u\r\n"
                                          "X-If-Encrypt: %u\r\nX-Data-Sequence: %u\r\n\r\n",
                     ts_len, c->session_id, c->encrypt, c->seq);
    }
    // snprintf reports the length it needed, so a value of the buffer size or more means a
    // truncated header, which must not go out.
    if (n <= 0 || n >= (int)sizeof(hdr))
        return -1;
    // The header is placed to end exactly where the TS data begins, so header, body and line end
    // form one block and need one entry.
    uint8_t *part = ts - n;
    memcpy(part, hdr, (size_t)n);
    ts[ts_len] = '\r';
    ts[ts_len + 1] = '\n';
    uint32_t part_len = (uint32_t)n + (uint32_t)ts_len + 2;

    if (!c->agg_enabled) {
        // The entry points into the output buffer, so no further packing may happen until it is
        // sent; the SEND state ensures that.
        iov_clear(&c->iov);
        IovPack_Add(&c->iov, part, part_len);
        return 0;
    }
    uint64_t now = now_ms();
    if (!c->aggregating) {
        // Key frames and large parts do not start a collection and go out at once. A collection
        // already open takes them if they fit.
        if (c->nal_kind == TS_NAL_IDR || part_len > STREAM_TRANS_AGG_MAX_HELD) {
            iov_clear(&c->iov);
            IovPack_Add(&c->iov, part, part_len);
            return 0;
        }
        if (!c->agg_buf) {
            c->agg_buf = (uint8_t *)malloc(STREAM_TRANS_AGG_SIZE);
            if (!c->agg_buf) {
                // Without room to hold parts, this one goes alone.
                TS_LOG(LOG_LEVEL_ERROR, "[Transmit]malloc fail!");
                iov_clear(&c->iov);
                IovPack_Add(&c->iov, part, part_len);
                return 0;
            }
            c->agg_cap = STREAM_TRANS_AGG_SIZE;
        }
        c->aggregating = 1;
        c->agg_count = 0;
        c->agg_len = 0;
        c->agg_deadline = now + STREAM_TRANS_AGG_WINDOW_MS;
    }
    // When the part does not fit, the held bytes go first and the new part follows as a second
    // entry, which keeps the parts in order without copying.
    if (c->agg_len + part_len > c->agg_cap) {
        c->aggregating = 0;
        iov_clear(&c->iov);
        IovPack_Add(&c->iov, c->agg_buf, c->agg_len);
        IovPack_Add(&c->iov, part, part_len);
        return 0;
    }
    memcpy(c->agg_buf + c->agg_len, part, part_len);
    c->agg_len += part_len;
    c->agg_count++;
    // The deadline is tested only when a part is added, so a collection is released by the part
    // that exceeds the time or the size.
    if (now <= c->agg_deadline && c->agg_len <= STREAM_TRANS_AGG_MAX_HELD)
        return 1;
    iov_clear(&c->iov);
    IovPack_Add(&c->iov, c->agg_buf, c->agg_len);
    c->aggregating = 0;
    return 0;
}

int StreamTrans_Process(StreamTransStream *stream)
{
    if (!stream || !stream->ctx) {
        TS_LOG(LOG_LEVEL_ERROR, "[Transmit]params error!");
        return 0;
    }
    HttpStreamCtx *c = stream->ctx;
    if (!c->initialised) {
        TS_LOG(LOG_LEVEL_ERROR, "[Transmit]params error!");
        return 0;
    }
    if (c->state == STREAM_TRANS_FAILED) {
        TS_LOG(LOG_LEVEL_ERROR, "[Transmit]state(%u) error_code(%d)", c->state, c->last_error);
        StreamTransWrap_ErrorHandle(c->owner, c->last_error);
        return 0;
    }
    // Pending replies go out before media, but only between packs. Codes -3 and -5 mean try again
    // on a later pass; other negative codes fail the stream.
    if (!c->send_pending && g_ops && g_ops->send_reply) {
        int r = g_ops->send_reply(c->owner);
        if (r == -3 || r == -5)
            return 0;
        if (r < 0) {
            TS_LOG(LOG_LEVEL_ERROR, "[Transmit]send reply err(%d)", r);
            fail(c, r);
            return 0;
        }
    }
    if (c->state == STREAM_TRANS_NEW)
        c->state = STREAM_TRANS_TAKE;
    // The states are tested in order without returning in between, so one pass can take, pack and
    // send a unit. The result is 0 on every path, so progress shows only in the context.
    if (c->state == STREAM_TRANS_TAKE && !take_unit(stream, c))
        return 0;
    if (c->state == STREAM_TRANS_PACK) {
        int r = StreamTrans_Pack(c);
        if (r == 1) {
            // A held part does not reach send_parts, so the sequence number and the state advance
            // here instead.
            c->seq++;
            c->state = STREAM_TRANS_TAKE;
            return 0;
        }
        if (r < 0) {
            TS_LOG(LOG_LEVEL_ERROR, "[Transmit]pack frame error!");
            return 0;
        }
        c->state = STREAM_TRANS_SEND;
    }
    if (c->state == STREAM_TRANS_SEND)
        send_parts(c);
    return 0;
}

int http_trans_open_unit(void *) { return 0; }
int http_trans_pack_unit(void *) { return 0; }
void http_trans_free_shared(void *) {}
int http_trans_nothing_left(void *) { return 1; }

}  // extern "C"
