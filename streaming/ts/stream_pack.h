// The media half of an HTTP streaming session: for each endpoint it takes
// the next unit from the live stream buffers (or from recorded playback or
// a download), packs it into MPEG-TS with the session's TsPackage,
// optionally encrypts it (media_crypt.h), wraps it as one "video/mp2t" part
// of the multipart reply and sends it through the session, with small parts
// aggregated and downloads paced by a flow meter.
//
// A session has one HttpStreamCtx; its video and audio endpoints each have a
// StreamTransStream pointing at it, and take turns feeding the one packing
// pipeline (take, pack, send). A unit too large for the output buffer goes
// out in several parts, which carry the same X-Data-Sequence.
//
// What belongs to the session layer (sending, its reply queue, notices, the
// close request, the stream limits and the storage units) is reached
// through the HttpStreamSessionOps table installed by the server.
//
// Threads: everything here runs on the transmit thread; StreamTrans_SetConfig
// and StreamTrans_SetSessionOps run before it serves sessions.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "media/avdm/avdm_reader.h"
#include "streaming/ts/ts_mux.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STREAM_TRANS_MIN_BUFSIZE 32768
// Part header room ahead of the TS bytes, and what the TS limit leaves
// behind them (padding and the closing CR LF).
#define STREAM_TRANS_HEADER_ROOM 256
#define STREAM_TRANS_TS_RESERVE 276
#define STREAM_TRANS_AGG_SIZE 16384
#define STREAM_TRANS_AGG_MAX_HELD 12288
#define STREAM_TRANS_AGG_WINDOW_MS 100
#define STREAM_TRANS_RETRY_MS 500
// A live reader further behind than this many seconds jumps to a key frame.
#define STREAM_TRANS_MAX_DELAY_S 4
#define IOV_PACK_MAX 10
#define STREAM_BOUNDARY_LINE "----device-stream-boundary--"

// HTTP_STREAM kinds of a session.
enum {
    HTTP_STREAM_PREVIEW = 0,
    HTTP_STREAM_PLAYBACK = 1,
    HTTP_STREAM_TALK = 2,
    HTTP_STREAM_PICTURE = 3,
    HTTP_STREAM_USR_DEF_AUDIO = 4,
    HTTP_STREAM_DOWNLOAD = 5,
};

// States of the packing pipeline.
enum {
    STREAM_TRANS_NEW = 0,
    STREAM_TRANS_TAKE = 1,
    STREAM_TRANS_PACK = 2,
    STREAM_TRANS_SEND = 3,
    STREAM_TRANS_FAILED = 4,
};

// Budget of 250 ms slots that paces a download to `limit` bytes per second.
typedef struct FlowMeter {
    uint64_t start_ms;
    uint64_t first_ms;
    uint64_t last_call_ms;
    uint64_t last_slot_ms;      // 0: never ran
    uint64_t hold_ms;           // sending waits until then
    uint32_t limit;
    uint32_t nominal;           // limit / 4
    uint32_t budget;            // of the current slot
    uint32_t window;            // bytes of the completed slots in the ring
    uint32_t slots[8];
    uint64_t total;
    int32_t error;              // accumulated budget error
    float rate;                 // measured, KiB per second
} FlowMeter;

void flow_meter_init(FlowMeter *m, uint32_t limit);
void flow_meter_update(FlowMeter *m, uint32_t bytes, uint64_t now_ms);
int flow_meter_must_wait(const FlowMeter *m, uint64_t now_ms);
void flow_meter_set_limit(FlowMeter *m, uint32_t limit);
void flow_meter_print(const FlowMeter *m);

typedef struct IovEntry {
    const uint8_t *ptr;
    uint32_t len;
} IovEntry;

typedef struct IovPack {
    uint32_t total;
    uint32_t count;
    uint32_t index;             // entry being sent
    uint32_t sent;              // bytes of it already sent
    IovEntry iov[IOV_PACK_MAX];
} IovPack;

int IovPack_Add(IovPack *pack, const uint8_t *ptr, uint32_t len);

typedef struct HttpStreamCtx {
    void *owner;                // the session
    uint32_t initialised;
    uint32_t session_id;        // X-Session-Id
    uint32_t seq;               // X-Data-Sequence
    uint32_t encrypt;           // X-If-Encrypt
    uint32_t state;             // STREAM_TRANS_*
    uint32_t kind;              // HTTP_STREAM_*
    uint32_t wait_key;          // live: skip units until a video key frame
    TsPackage ts;
    // the unit being packed
    uint32_t nal_kind;
    const uint8_t *data;        // payload, after the unit header
    uint32_t length;
    uint32_t packed;
    uint64_t utc;
    // output: header room, then the TS bytes
    uint8_t *out;
    uint32_t out_size;
    // aggregation of small parts
    uint32_t agg_enabled;
    uint64_t agg_deadline;
    uint32_t aggregating;
    uint32_t agg_count;
    uint8_t *agg_buf;
    uint32_t agg_cap;
    uint32_t agg_len;
    IovPack iov;
    uint32_t wait;              // a send would block: retry after the deadline
    uint64_t wait_deadline;
    uint32_t rate_limited;
    FlowMeter meter;
    uint32_t send_pending;      // a part is partly sent
    uint32_t notice_sent;       // finished or card-offline notice already sent
    int32_t last_error;
} HttpStreamCtx;

typedef struct StreamTransStream {
    HttpStreamCtx *ctx;
    uint32_t stream_id;         // live: 0 main, 1 minor, 3 audio; playback and download: the storage client handle
    uint32_t attached;          // the cursor holds a stream-buffer unit
    uint32_t word;
    AvdmUnitCursor cursor;
    AvdmUnitDesc desc;
} StreamTransStream;

// What the session layer provides. Send results: bytes sent (a short count
// is a full socket), -3 or -5 would block, other negative codes are
// failures. Unit sources return the stream-buffer reader codes (0, -2, -3,
// -4, -5); their descriptors carry the unit's UTC time value in the two
// reserved words (low, high).
typedef struct HttpStreamSessionOps {
    int (*send_reply)(void *session);                   // pending reply bytes: 0 when none are left
    int (*send)(void *session, const uint8_t *data, uint32_t len);
    int (*notify_finished)(void *session, int with_id);
    int (*notify_sdcard)(void *session);
    uint32_t *(*close_word)(void *session);             // 1 active, 2 close requested
    int (*is_relay)(void *session);
    uint32_t (*rate_budget)(void);                      // bytes per second for downloads
    int (*playback_next_unit)(int handle, AvdmUnitCursor *cursor, AvdmUnitDesc *desc);
    int (*download_next_unit)(int handle, AvdmUnitCursor *cursor, AvdmUnitDesc *desc);
} HttpStreamSessionOps;

void StreamTrans_SetSessionOps(const HttpStreamSessionOps *ops);
// Output buffer sizes of local and relay sessions (both at least 32,768).
// 0 or -1 (nothing changed).
int StreamTrans_SetConfig(int32_t default_bufsize, int32_t relay_bufsize);
void StreamTrans_GetConfig(int32_t *default_bufsize, int32_t *relay_bufsize);

int HttpStreamCtx_Init(HttpStreamCtx *ctx, uint32_t kind, uint32_t session_id, uint32_t encrypt, uint32_t aggregate,
                       void *owner);
void HttpStreamCtx_DeInit(HttpStreamCtx *ctx);
int HttpStreamCtx_IsSending(const HttpStreamCtx *ctx);

int StreamTrans_Init(StreamTransStream *stream, uint32_t stream_id, HttpStreamCtx *ctx);
void StreamTrans_DeInit(StreamTransStream *stream);
// One step of the endpoint's pipeline. 0.
int StreamTrans_Process(StreamTransStream *stream);
// Packs the next part of the current unit: 0 ready to send, 1 held for
// aggregation, -1 failure.
int StreamTrans_Pack(HttpStreamCtx *ctx);
void StreamTransWrap_ErrorHandle(void *session, int error_code);
void StreamTransWrap_AutoSpeedLimit(HttpStreamCtx *ctx);

// The unit's UTC time value as the unit sources give it.
uint64_t stream_trans_unit_utc(const AvdmUnitDesc *desc);

// Per-unit callbacks of HTTP streams in the transmit layer: all HTTP media
// goes through StreamTrans_Process, so they do nothing.
int http_trans_open_unit(void *stream);
int http_trans_pack_unit(void *stream);
void http_trans_free_shared(void *stream);
int http_trans_nothing_left(void *stream);

#ifdef __cplusplus
}
#endif
