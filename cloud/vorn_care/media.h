// The event client's media layer: the clip upload thread "vorn_care" and
// the snapshot object.
//
// The clip thread reads the main video and the audio stream buffers from the
// start of the pre-record span, packs every unit into MPEG-TS and sends it
// as one chunk of the chunked body of "POST /storage/camera/video" over its
// own blocking TLS connection, while the clip is recorded, until the end
// time the event client sets (moved later while the event lasts).
//
// Threads and locks: the clip object has one state lock (state, step, the
// upload parameters, the end time and the statistics record) with the start
// condition the idle thread waits on; the sending flag has a lock of its
// own; the video and audio conditions (each with its lock) are signalled by
// the stream buffers' writer threads. The event loop calls every function
// below; only the clip thread touches the connection, the stream cursors and
// the TS package. The snapshot object is used on the event loop only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    CLIP_STATE_EXIT = 0,
    CLIP_STATE_IDLE = 1,
    CLIP_STATE_RUN = 2,
    CLIP_SEND_BUF = 188232,
    CLIP_URL_MAX = 128,
    CLIP_BLOCK_LIMIT_S = 50,
};

// End reasons ("videoStopMsg"): 2 is set by the event client when a new
// alarm finds the previous clip still uploading.
enum {
    CLIP_END_TIME = 1,
    CLIP_END_NEW_ALARM = 2,
    CLIP_END_TIMEOUT = 3,
    CLIP_END_LOST = 4,
    CLIP_END_RESTARTS = 5,
};

// The clip's statistics record: the 72-byte payload of 0x6013.
typedef struct clip_stats {
    uint32_t node_cost;         // "nodeIpCost" ms
    uint32_t node_fail;         // "nodeIpFail": 1 not resolved, 3 TLS, 2 other
    uint32_t standby_cost;      // "elbCost" ms
    uint32_t standby_fail;      // "elbFailReason"
    uint32_t duration;          // "videoDuration" s
    uint32_t size;              // "videoSize" bytes
    uint32_t stop_msg;          // "videoStopMsg": the end reason (or 4 when the head failed)
    uint32_t upload_cost;       // "uploadCostTime" ms
    uint64_t req_time;          // "reqTime" ms since the epoch
    uint64_t upload_start;      // "uploadStartTime" ms
    uint64_t video_start;       // "videoStartTime" s
    uint64_t video_end;         // "videoEndTime" s
    uint64_t tid;               // event start, s
    uint32_t head_result;
} clip_stats;
#define CLIP_STATS_WIRE_LEN 72
int clip_stats_pack(const clip_stats *s, uint8_t *out, size_t size);

// Snapshot record of the caller.
typedef struct vorn_care_snapshot {
    uint8_t *data;
    uint32_t length;
    uint32_t capacity;
    int64_t timestamp;          // presentation time, µs
} vorn_care_snapshot;

int media_init(void);
void media_deinit(void);

// -1 without node URL or token, or while a clip runs; else 0 and the thread
// starts. `node_ip` (or null) is the address the node URL resolves to.
int start_clips_upload(uint32_t head_param, int64_t start_time, const char *node_url, int node_port,
                       const char *standby_url, int standby_port, const char *xtoken, const char *node_ip);
void clip_set_end_time(int64_t utc_seconds);
void clip_stop(void);
int clip_is_uploading(void);
void clip_set_step(int step);
int clip_get_state(void);
// The first video unit's wall-clock second of the running (or last) clip,
// 0 before one was sent.
int64_t clip_get_start_time(void);
// Calls fn with the statistics record of the clip under the clip lock (the
// event client marks "videoStopMsg" 2 through it).
void clip_get_stats_record(void (*fn)(clip_stats *rec, void *arg), void *arg);
// "H264" 0, "H265" 1, else logged and 0.
void set_clips_encode_type(const char *text);

// The newest JPEG of the ring into rec: 0; -2 no picture; -3 no memory.
int snapshot_get_newest(vorn_care_snapshot *rec);
// Attaches to the JPEG ring (running the JPEG stream when nobody does), so
// that a picture is there by the first alarm. 0 when attached.
int snapshot_prepare(void);
void snapshot_free(vorn_care_snapshot *rec);

// Hooks the module installs: the statistics report (0x6013) at the end of
// each clip. Runs on the clip thread.
void clip_set_report_hook(void (*report)(const clip_stats *rec));

// Tests: counts and bytes of the last clip.
typedef struct clip_debug_info {
    uint32_t clips;             // heads sent
    uint64_t bytes;             // body bytes of the last clip
    uint32_t end_reason;
} clip_debug_info;
void clip_get_debug_info(clip_debug_info *out);

#ifdef __cplusplus
}
#endif
