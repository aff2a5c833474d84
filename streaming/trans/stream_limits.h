// Stream session limits shared by every streaming server.
//
// One set of counters limits how many streams the device serves at once:
// HTTP streaming sessions, RTSP sessions, SRTP sessions and the cloud clip
// upload. A server asks SessionAllowConnection before a stream starts (it is
// counted when the answer is 1) and calls SessionDecreaseConnection when it
// ends. The counters are mirrored into "/connection_count/count" and give
// the download rate budget of the HTTP stream transmit.
//
// `video` is the session's video selector (1 or 6 main, 2 or 7 minor);
// `kind` an HTTP_STREAM_* value (streaming/ts/stream_pack.h): 0 preview,
// 1 playback, 2 talk, 3 picture download, 4 user audio upload, 5 download.
// Kinds 3 and 4 are never refused. Callers: HTTP sessions (video, stream),
// RTSP sessions (video, 0), SRTP (2, 2).
//
// Threads: the transmit thread (HTTP and RTSP sessions) and the event loop
// (SRTP set-up and release, the clip-upload message). One recursive mutex,
// the limits lock, guards every counter; a check and the increment it allows
// happen under one hold, and a refusal changes no counter. Lock order: the
// transmit layer's lock -> a server's session-table lock -> the limits lock
// -> the data store's lock (the mirror and the video sections read for the
// rate budget). So while holding the limits lock, call the transmit layer
// only on the transmit thread (which already holds the layer's lock), and
// never take a server's session-table lock.
#pragma once

#include <stdint.h>

#include "platform/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

// Error codes the servers answer with when a stream is refused.
#define STREAM_LIMIT_EC_STREAMS (-52405)   // stream limit reached
#define STREAM_LIMIT_EC_TALK (-52411)      // talk limit reached (or an upload already running)

#define STREAM_LIMIT_DEFAULT_MAX_MAIN 2
#define STREAM_LIMIT_DEFAULT_MAX_MINOR 3
// Streams of the preview, playback, download and clip kinds together.
#define STREAM_LIMIT_TOTAL 4
#define STREAM_LIMIT_MAX_PLAYBACK 1
#define STREAM_LIMIT_MAX_DOWNLOAD 1
#define STREAM_LIMIT_MAX_TALK 1

// Download rate budget, bytes per second.
#define STREAM_RATE_BUDGET_FULL 1572864u    // 1.5 MiB
#define STREAM_RATE_BUDGET_FLOOR 262144u    // 256 KiB
#define STREAM_RATE_BUDGET_USED_MAX 1310720u // 1.25 MiB

#define CONNECTION_COUNT_PATH "/connection_count/count"
// "/connection_count/count" (20 bytes, host byte order).
typedef struct __attribute__((packed)) ConnectionCount {
    uint32_t main_stream_count;
    uint32_t minor_stream_count;
    uint32_t playback_count;
    uint32_t download_count;   // no option: not shown in JSON
    uint32_t talk_count;
} ConnectionCount;

// Registers the "connection_count" data model and its module (whose start
// zeroes the mirror). Once, from the process's registration list.
void connection_count_register(void);

// 1 when a stream of (video, kind) would be refused now, else 0.
int SessionStream_IsUpToLimit(int video, int kind);
// Counts the stream and returns 1, or returns 0 (refused, nothing counted).
int SessionAllowConnection(int video, int kind);
// Uncounts a stream counted by SessionAllowConnection. Kind -2 stands for a
// preview, -1 for a playback as well.
void SessionDecreaseConnection(int video, int kind);

// The limits lock, for a caller that must change several counts as one step
// (a preview switching between main and minor). Recursive.
void http_limits_lock(void);
void http_limits_unlock(void);

// Bytes per second the downloads may use (initially STREAM_RATE_BUDGET_FULL).
uint32_t http_get_rate_budget(void);
// Recomputes the budget for n_main main-rate and n_minor minor-rate streams
// from the bit rates of "/video/main" and "/video/minor".
void http_update_rate_budget(uint32_t n_main, uint32_t n_minor);

// Maxima of main and minor previews (defaults 2 and 3); the HTTP streaming
// server sets them from "/http/client_limit" at its init. Negative values
// are ignored.
void http_set_stream_limits(int32_t max_main, int32_t max_minor);
int32_t http_get_max_main(void);
int32_t http_get_max_minor(void);

// Handler of MSG_VORNCARE_STREAM (attach it with msg_attach_handler): the
// clip counter becomes 1 when the first payload byte is non-zero, else 0.
int http_set_vorncare_stream(uint32_t id, const void *data, uint32_t len);

// Current counts (a consistent snapshot); for consoles and tests.
void stream_limits_get_counts(ConnectionCount *out, uint32_t *vorncare);
// Tests: every counter to zero, maxima and budget to their defaults.
void stream_limits_reset(void);

#ifdef __cplusplus
}
#endif
