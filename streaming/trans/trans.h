// The stream transmit layer: the one place where media leaves the stream
// buffers (or a recorded source) for network clients.
//
// The RTSP server and the HTTP streaming server register streams here (a
// live buffer, or a playback / download client of the storage subsystem),
// attach one endpoint per client, and let one transmit thread, named "rtsp",
// move the media. The same thread runs the socket work of both servers
// through the hooks they set (fill-set: add your sockets to the read/write
// sets; serve: handle the ready ones), so that all session handling, the
// sessions' attach/detach calls and all sending happen on that one thread.
//
// RTSP streams (kind TRANS_KIND_RTSP): the thread pulls units from the source,
// keeps a history of the newest TRANS_HISTORY_LEN - 1 of them, drives the
// packetiser through the nine trans_stream_cbs, and lets endpoints that fell
// behind catch up from the history (at most 2 units or 30 packets per
// endpoint and pass). HTTP streams (kind TRANS_KIND_HTTP): the thread only
// runs StreamTrans_Process for every endpoint on every pass; that code pulls
// and packs its own data.
//
// Threads and locking
// -------------------
// One recursive mutex, the layer lock, guards the stream list, every
// stream's endpoint list and every field of TransStream and TransEndpoint.
// Every public call below takes it. The transmit thread holds it while it
// runs the fill-set hooks, and for each whole pass (serve hooks, the HTTP
// pass and the RTSP pass); it releases it only while it waits in select. So:
//   - code run by the layer on the transmit thread (serve hooks, packing
//     callbacks, send callbacks, StreamTrans_Process) already holds the
//     lock and may call any trans_* function (register, attach, detach,
//     unregister, play, pause ...): the lock is recursive. A detach made from
//     inside a pass is completed by the thread when it is safe (the endpoint
//     is skipped from that moment on).
//   - the event loop (server start/stop, key-frame requests) may call any
//     trans_* function at any time; it waits for the current pass to end.
// Lock order: layer lock -> a server's session-table lock -> the stream
// buffers' locks (taken inside the source operations) / the storage
// subsystem's locks / the session-limits lock. A thread that holds a
// server's session-table lock must therefore not call into this layer unless
// it took trans_lock() first (the transmit thread always has). The wake
// callback (trans_notify_new_unit) takes no lock: the stream buffers call it
// with their own locks held.
//
// Life cycle: trans_init and trans_start may be called by both servers (the
// first call does the work); trans_deinit (event loop only) stops and joins
// the thread before it frees anything.
#pragma once

#include <stdint.h>
#include <sys/select.h>

#include "media/avdm/avdm_reader.h"
#include "platform/list.h"
#include "storage/stg_play.h"
#include "streaming/ts/stream_pack.h"

#ifdef __cplusplus
extern "C" {
#endif

// Result codes of the layer.
enum {
    TRANS_EC_OK = 0,
    TRANS_EC_ERROR = -1,         // bad argument or failure
    TRANS_EC_NOT_FOUND = -2,     // unknown stream id, or its ref_cnt is not positive
    TRANS_EC_CATCHING_UP = -4,   // trans_catch_up: an endpoint still has units to send
};

// Which server registered a stream.
enum { TRANS_KIND_RTSP = 0, TRANS_KIND_HTTP = 1 };

// Stream types: live buffers 0-3 (the buffer index), then recorded sources.
enum {
    TRANS_TYPE_MAIN = 0,
    TRANS_TYPE_MINOR = 1,
    TRANS_TYPE_THIRD = 2,
    TRANS_TYPE_AUDIO = 3,
    TRANS_TYPE_PLAYBACK = 4,
    TRANS_TYPE_DOWNLOAD = 5,
};

// Layer states.
enum { TRANS_STATE_NONE = 0, TRANS_STATE_INIT = 1, TRANS_STATE_STARTED = 2 };

// Slots of the history ring; it keeps at most TRANS_HISTORY_LEN - 1 units.
#define TRANS_HISTORY_LEN 100
// Catch-up budget of one lagging endpoint per pass.
#define TRANS_CATCHUP_MAX_UNITS 2
#define TRANS_CATCHUP_MAX_PACKETS 30
// Packets of one unit sent to one catching-up endpoint in one turn, at most.
#define TRANS_CATCHUP_UNIT_PACKETS 2048
// The wake socket (mapped under the root) and the transmit thread's name.
#define TRANS_WAKE_SOCK_PATH "/tmp/rtsp_sock"
#define TRANS_THREAD_NAME "rtsp"
// Callback 1 (next packet) returns this while more packets of the unit follow.
#define TRANS_PACKET_MORE (-2)
// Source result of "the stream ended" (playback / download get-next-unit).
#define TRANS_SOURCE_EOS (-5)

typedef struct TransStream TransStream;
typedef struct TransEndpoint TransEndpoint;
typedef struct trans_endpoint_desc trans_endpoint_desc;

// A source's operations as the layer calls them (an empty slot is null).
// Live instance: the stream buffers (the handle is the buffer index); the
// playback instance: the storage subsystem (the handle is the client handle
// its attach returned). Slot numbers in the comments.
typedef struct trans_stream_ops {
    // 0: live: register the wake callback (buffer, cb, arg); playback:
    //    attach a playback client (source type, cb, arg) -> handle.
    int (*attach)(int source, AvdmWakeCallback cb, void *arg);
    int (*detach)(int handle);                                  // 1: detach a playback client
    int (*start_play)(StgPlayRequest *req);                     // 2
    int (*attach_download)(int source, AvdmWakeCallback cb, void *arg); // 3 -> handle
    int (*detach_download)(int handle);                         // 4
    int (*start_download)(StgPlayRequest *req);                 // 5
    int (*pause)(int handle);                                   // 6
    // 7: next unit: 0 a new unit in *desc; TRANS_SOURCE_EOS the stream
    //    ended; any other non-zero: nothing new / not running / overwritten.
    int (*get_next_unit)(int handle, AvdmUnitCursor *cursor, AvdmUnitDesc *desc);
    int (*request_idr)(int handle);                             // 8: ask for a key frame
    int (*hold_unit)(int handle, AvdmUnitCursor *cursor);       // 9: one more reference on the cursor's unit
    int (*release_unit)(int handle, AvdmUnitCursor *cursor);    // 10: drop it again
    int (*unit_is_valid)(int handle, AvdmUnitCursor *cursor);   // 11: 0 while the unit is intact
    // 12: lets go of the stream's own cursor when the stream is freed
    //     (live: avdm_detach_unit), so its last unit does not stay held.
    int (*detach_cursor)(int handle, AvdmUnitCursor *cursor);
} trans_stream_ops;

// The packing callbacks a server passes per stream (index in the comments).
// Only RTSP streams have them called; every one may be null except where
// said. They run on the transmit thread with the layer lock held.
typedef struct trans_stream_cbs {
    // 0: prepare stream->unit (with stream->codec) for packing; 0 = ready.
    int (*prepare)(TransStream *stream);
    // 1: produce the next packet of the current unit into stream->packet;
    //    TRANS_PACKET_MORE while more packets of the unit follow, anything
    //    else for the last one.
    int (*next_packet)(TransStream *stream);
    // 2: begin the current unit for one catching-up endpoint (position the
    //    packetiser at the endpoint's saved progress).
    int (*begin_endpoint)(trans_endpoint_desc *desc, TransStream *stream);
    // 3: end of one catching-up endpoint's turn (restore the stream's shared
    //    position).
    int (*end_turn)(TransStream *stream);
    // 4: the endpoint's unit was found invalid and it was moved
    //    (discontinuity).
    int (*discontinuity)(trans_endpoint_desc *desc, TransStream *stream);
    // 5: tag of the newest unit, kept with its history slot; called with a
    //    null desc.
    uint32_t (*unit_tag)(trans_endpoint_desc *desc, TransStream *stream);
    // 6: the endpoint was moved back into the history, to a slot with `tag`.
    int (*resync)(trans_endpoint_desc *desc, TransStream *stream, uint32_t tag);
    // 7: a send to this endpoint failed (trans_hold_unit or
    //    trans_set_stream_pending for the RTSP server).
    int (*send_failed)(TransStream *stream, TransEndpoint *endpoint);
    // 8: non-zero when the unit starts a decodable sequence.
    int (*is_key_unit)(const AvdmUnitDesc *unit, uint32_t codec);
    // 9: keeps the packet callback 1 just produced as packet `index` (from 0)
    //    of the current unit, so that it can be sent after later packets of
    //    the unit were built; returns the kept packet (what the send callback
    //    then gets as send_data), or null when it cannot be kept. With it,
    //    the layer builds a unit's packets once and hands every in-step
    //    endpoint all of them in turn (one endpoint after the other), rather
    //    than walking every endpoint once per packet. A kept packet stays
    //    valid until index 0 is kept again, for any stream.
    void *(*keep_packet)(TransStream *stream, int index);
} trans_stream_cbs;

// What a client endpoint does with the layer's output.
typedef struct trans_endpoint_ops {
    // Called (desc, stream) for every packet, with desc->cur_unit,
    // desc->send_data and desc->last_packet set; 0 means sent. RTSP
    // endpoints only; the HTTP pass calls StreamTrans_Process instead.
    int (*send)(trans_endpoint_desc *desc, TransStream *stream);
    // Called once when the source reports the end of the stream (may be null).
    void (*end_of_stream)(trans_endpoint_desc *desc);
    // May be null: a hint that this endpoint is sent to next, so that its
    // records can be fetched into the cache meanwhile. It must not change
    // anything.
    void (*warm)(trans_endpoint_desc *desc);
    // May be null: the whole current unit, every packet of it kept
    // (callback 9) as packets[0..n), to an endpoint in step with it, in one
    // call (desc->send_data is the last packet, desc->last_packet 1).
    // TRANS_UNIT_BY_PACKET: not taken so, the layer hands the packets to
    // `send` one by one; anything else is `send`'s result for the unit's
    // last packet.
    int (*send_unit)(trans_endpoint_desc *desc, TransStream *stream, void *const *packets, int n);
} trans_endpoint_ops;
#define TRANS_UNIT_BY_PACKET 1

// One history entry: a unit as fetched, with its codec, a copy of the
// source cursor at it, and the tag of callback 5.
typedef struct TransHistorySlot {
    AvdmUnitDesc unit;
    uint32_t codec;
    AvdmUnitCursor cursor;
    uint32_t tag;
} TransHistorySlot;

// One registered stream. Allocated by the register call, freed by the
// transmit thread once no owner and no endpoint is left.
struct TransStream {
    list_head link;
    list_head endpoints;          // TransEndpoint.link
    uint32_t kind;                // TRANS_KIND_*
    int32_t ref_cnt;
    int32_t id;                   // smallest number not used by another stream, from 0
    uint32_t type;                // TRANS_TYPE_*
    const AvdmUnitDesc *unit;     // the unit now being packed
    void *packet;                 // the packet callback 1 produced (the packer's type)
    TransHistorySlot history[TRANS_HISTORY_LEN];
    int32_t start;                // oldest slot
    int32_t write;                // next slot to write
    int32_t count;                // entries
    int32_t pending;              // non-zero: fetch nothing new, serve the newest slot again
    trans_stream_cbs cbs;
    const trans_stream_ops *ops;  // live or playback instance
    void *package;                // packing context (the RTP package), null until the first prepare
    int32_t handle;               // buffer index (types 0-3) or the storage client handle (4, 5)
    AvdmUnitCursor cursor;        // the stream's own source cursor
    uint32_t codec;               // codec code of the current unit (0 H.264, 1 H.265, 6/7 G.711)
    void *arg;                    // the argument given at registration
    uint32_t detached_left;       // endpoints detached during a walk, not freed yet
    // Key frames forced for joining readers: while one is awaited, later
    // joins wait for it instead of forcing their own (see trans_join_iframe).
    uint64_t key_forced_ms;       // monotonic time of the last forced one
    uint32_t key_awaited;         // forced and not yet fetched
    uint32_t keys_forced;         // joins that forced one
    uint32_t keys_coalesced;      // joins that waited for one instead
    // Set at the end of a turn when every endpoint stood on the slot the next
    // unit goes to (or held a unit of its own): none can be on the oldest
    // entry when it leaves the history, so that walk is left out.
    uint8_t none_behind;
};

// One attached client. Zeroed on attach.
struct TransEndpoint {
    list_head link;
    uint8_t closing;              // its stream was unregistered
    uint8_t holding;              // holds one unit of the source (held_cursor / held_unit)
    uint8_t detached;             // detached during a pass: skipped, freed by the thread
    int32_t failed;               // a send failed during the current unit
    int32_t lagging;              // did not take part in the current unit
    int32_t units_this_pass;
    int32_t packets_this_pass;
    int32_t catching_up;
    int32_t pos;                  // history index of the next unit it is to receive
    int (*send)(trans_endpoint_desc *desc, TransStream *stream);
    void (*end_of_stream)(trans_endpoint_desc *desc);
    void (*warm)(trans_endpoint_desc *desc);
    int (*send_unit)(trans_endpoint_desc *desc, TransStream *stream, void *const *packets, int n);
    trans_endpoint_desc *desc;    // the caller's descriptor
    AvdmUnitCursor held_cursor;
    AvdmUnitDesc held_unit;
    StreamTransStream http;       // HTTP streams: the per-endpoint transmit context
};

// Owned by the server's session; the layer reads and writes these fields.
struct trans_endpoint_desc {
    uint32_t ep_id;               // written by trans_attach_to_stream
    uint32_t stream_id;           // set by the caller: the stream to attach to
    const AvdmUnitDesc *cur_unit; // written before each send
    void *send_data;              // the current packet, written before each send
    void *priv;                   // the server's own (its session)
    // Storage request of playback and download: task, then the stream handle
    // byte (set by trans_start_play / trans_start_download), then the
    // end-of-stream byte (set when end_of_stream has been called).
    StgPlayRequest play_req;
    uint32_t last_packet;         // 1 before send for the last packet of a unit; the sender clears it
    void *owner;                  // HTTP endpoints: the session's HttpStreamCtx (StreamTrans_Init)
};

// Hooks of the servers, run on the transmit thread with the layer lock held.
// Fill-set: adds the server's sockets to the sets, returns the new highest
// descriptor. Serve: handles the sockets ready in the read set; it runs on
// every loop of the thread (also after a 1 s select time-out with nothing
// ready, and after passes that skipped select), so it must check FD_ISSET.
// Bad descriptor: select failed with EBADF; the HTTP server drops the
// culprit (the read set is the one the fill-set hooks built).
typedef int (*trans_fill_set_hook)(int max_fd, fd_set *read_set, fd_set *write_set);
typedef int (*trans_serve_hook)(fd_set *read_set);
typedef int (*trans_bad_fd_hook)(fd_set *read_set);

// Each stores its hook (null clears it) and returns 0.
int trans_set_rtsp_fill_set_hook(trans_fill_set_hook hook);
int trans_set_rtsp_serve_hook(trans_serve_hook hook);
int trans_set_http_fill_set_hook(trans_fill_set_hook hook);
int trans_set_http_serve_hook(trans_serve_hook hook);
int trans_set_http_bad_fd_hook(trans_bad_fd_hook hook);

// ---- life cycle (event loop) ----
int trans_init(void);
int trans_start(void);
int trans_stop_unit_wakeups(void);
// Stops and joins the thread, then frees every endpoint and stream. Not
// from the transmit thread itself (-1 there).
int trans_deinit(void);

// The wake callback: one datagram to the wake socket. Any thread; no lock.
void trans_notify_new_unit(void *arg);

// The layer lock, for callers that must hold it around a server lock of
// their own (see the lock order above). Recursive.
void trans_lock(void);
void trans_unlock(void);

// ---- streams ----
// -> stream id, or -1. Types 0-3 with a stream of the same type (any kind)
// whose callbacks 0 and 1 equal the given ones: that stream, one more
// reference. `cbs` is copied; `arg` goes to the storage attach (types 4, 5).
int trans_register_stream_vtype(uint32_t kind, uint32_t type, const trans_stream_cbs *cbs, void *arg);
int trans_register_rtsp_stream(uint32_t type, const trans_stream_cbs *cbs, void *arg);
int trans_register_http_stream(uint32_t type, const trans_stream_cbs *cbs, void *arg);
// Drops one reference; marks every endpoint closing; detaches the storage
// client of a playback/download stream. 0 or -2.
int trans_unregister_stream(int id);

// ---- endpoints ----
// -> endpoint id (also written to desc->ep_id), -1 bad argument or no
// memory, -2 unknown stream. The endpoint starts with the next unit fetched.
int trans_attach_to_stream(trans_endpoint_desc *desc, const trans_endpoint_ops *ops);
// Removes the endpoint(s) attached with this very descriptor from desc's
// stream (ids of closing endpoints are reused, so the id alone is not
// enough). 0, -1, -2.
int trans_deteach_from_stream(trans_endpoint_desc *desc);
// Asks the stream of desc for a key frame: the source's result, -1 without one.
int trans_set_iframe_force(trans_endpoint_desc *desc);
// The same for a reader that starts to play: a key frame forced by an earlier
// join and not yet arrived (asked for less than TRANS_JOIN_KEY_WAIT_MS ago)
// serves this one too, so a crowd joining at once costs one key frame, not one
// per reader. Streams whose packing cannot tell key units force every time.
#define TRANS_JOIN_KEY_WAIT_MS 1000
int trans_join_iframe(trans_endpoint_desc *desc);
int trans_pause(trans_endpoint_desc *desc);
// Store the stream's handle in desc->play_req.stream_handle and start;
// 0 without calling when the source has no such operation (live streams).
int trans_start_play(trans_endpoint_desc *desc);
int trans_start_download(trans_endpoint_desc *desc);

// Callback 7 of the RTSP server's live streams: keeps the endpoint's current
// history unit referenced so it can be sent again later.
int trans_hold_unit(TransStream *stream, TransEndpoint *endpoint);
// Callback 7 of its playback streams: serve the newest unit again next pass.
int trans_set_stream_pending(TransStream *stream, TransEndpoint *endpoint);

// ---- network helpers ----
// Writes up to `max` IPv4 interface addresses other than 127.0.0.1 as text
// into successive 64-byte entries of `addrs`; when `names` is given, each
// interface's name goes into the one 64-byte buffer it points to (the last
// one listed remains). -> count (0 when the interfaces cannot be read).
int net_get_local_ipv4(char (*addrs)[64], char *names, int max);

#ifdef __cplusplus
}
#endif
