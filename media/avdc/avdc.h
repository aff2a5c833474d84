// avdc: the stream handles. Every consumer of captured media (the stream
// buffers, the JPEG snapshot ring, the analytics frame source, the day/night
// switch) reaches the capture layer only through a handle made for one media
// stream. Each of a handle's 14 methods forwards to one slot of the capture
// layer's operations table MppOps with the handle's stream id.
//
// Threads: handles are created, started and freed on the event loop; frames
// come back through the callback on the stream's capture thread.
#pragma once

#include <stdint.h>

#include "media/avdc/avdc_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct MppOps;
struct AvdcHandlerOps;

// One handle, owned by the consumer that created it.
typedef struct AvdcHandler {
    uint32_t kind;          // AVDC_KIND_VIDEO or AVDC_KIND_AUDIO
    uint32_t attr0;         // word 0 of the creation attributes
    uint32_t stream_id;
    uint32_t callback_set;  // 1 between set_callback and unset_callback
    const struct AvdcHandlerOps *ops;
} AvdcHandler;

// Every method takes (handle, argument 1, argument 2) and returns 0 or -1;
// -1 as well when the operations table is not loaded or its slot is empty.
typedef int (*AvdcMethod)(AvdcHandler *handle, const void *arg1, const void *arg2);

// The methods in slot order, with their arguments.
typedef struct AvdcHandlerOps {
    AvdcMethod avdc_video_init;          // (const AvdcVideoAttr *)
    AvdcMethod avdc_video_start;
    AvdcMethod avdc_video_stop;
    AvdcMethod avdc_video_exit;
    AvdcMethod avdc_video_request_idr;
    AvdcMethod avdc_video_reconfig;      // (const AvdcVideoAttr *)
    AvdcMethod avdc_video_set_callback;  // (AvdcVideoCallback, user argument)
    AvdcMethod avdc_audio_init;          // (const AvdcAudioAttr *)
    AvdcMethod avdc_audio_start;
    AvdcMethod avdc_audio_stop;
    AvdcMethod avdc_audio_exit;
    AvdcMethod avdc_audio_set_attr;      // (const AvdcAudioAttr *)
    AvdcMethod avdc_audio_set_callback;  // (AvdcAudioCallback, user argument)
    AvdcMethod avdc_unset_callback;
} AvdcHandlerOps;

#define AVDC_HANDLER_METHODS 14

// A handle whose stream is initialised (not started) and whose callback is
// set; NULL for null attributes, a stream id above 15 (video), a null
// callback, no memory, or a failed init or set_callback.
AvdcHandler *avdc_video_handler_create(const AvdcVideoAttr *attr);
AvdcHandler *avdc_audio_handler_create(const AvdcAudioAttr *attr);
// Frees the record only: stop and exit the stream first. 0.
int avdc_handler_free(AvdcHandler *handle);

// Brings the media pipeline up: fetches MppOps once, then runs its sys_init
// (each call) and returns its result; -1 without a table or sys_init. Also
// makes the stream buffers take their sources from stream handles.
int avdc_load(void);
// Runs sys_exit; when it returns anything but -1 the table is forgotten and
// 0 returned, otherwise -1 and the table stays.
int avdc_unload(void);

// Tests: where avdc_load fetches the table from (NULL: mpp_get_ops).
void avdc_set_ops_source(int (*get_ops)(const struct MppOps **out));

// Typed shorthands for the consumers; each calls the handle's method.
int avdc_video_start(AvdcHandler *handle);
int avdc_video_stop(AvdcHandler *handle);
int avdc_video_exit(AvdcHandler *handle);
int avdc_video_request_idr(AvdcHandler *handle);
int avdc_video_reconfig(AvdcHandler *handle, const AvdcVideoAttr *attr);
int avdc_audio_start(AvdcHandler *handle);
int avdc_audio_stop(AvdcHandler *handle);
int avdc_audio_exit(AvdcHandler *handle);
int avdc_audio_set_attr(AvdcHandler *handle, const AvdcAudioAttr *attr);
int avdc_unset_callback(AvdcHandler *handle);

#ifdef __cplusplus
}
#endif
