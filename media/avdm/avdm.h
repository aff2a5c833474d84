// AVDM: the stream buffers.
//
// The most recent encoded media of each live stream, kept in memory so that
// any number of readers (the RTSP and HTTP streaming servers, the recorder,
// the clip uploader) follow it at their own pace. Four buffers: 0 main video,
// 1 minor video, 2 third video, 3 audio. Each owns one pool; frames are stored
// once, behind a 24-byte header, as units; video units are grouped one block
// per GOP (a block starts with a key frame); audio blocks follow the GOPs of
// the main video. Readers hold references on blocks instead of copying; a
// referenced block is not overwritten while space can be found elsewhere.
//
// Threads: frames are stored on the capture thread of their stream (one
// writer per buffer); readers run on any thread; the life-cycle calls run on
// the event loop.
#pragma once

#include <stdint.h>

#include "media/avdc/avdc_types.h"
#include "media/avdm/avdm_reader.h"
#include "platform/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

// Pool and default GOP reservation of each buffer, bytes.
#define AVDM_MAIN_POOL_SIZE 0x4CCCCC
#define AVDM_MAIN_POOL_SIZE_FACTORY 0x3E6664
#define AVDM_MINOR_POOL_SIZE 0x120000
#define AVDM_AUDIO_POOL_SIZE 0x30000
#define AVDM_MAIN_GOP_SIZE 0xCCCCC
#define AVDM_MAIN_GOP_SIZE_FACTORY 0x14CCCC
#define AVDM_MINOR_GOP_SIZE 0x30000
#define AVDM_AUDIO_GOP_SIZE 23520

// What a buffer's source is: the stream handle of its stream. The handle
// layer installs these; without them a buffer has no source and is fed only
// through its frame callbacks (the callback and the context are put into the
// attributes' callback words, as for a real source).
typedef struct AvdmSourceOps {
    void *(*video_create)(const AvdcVideoAttr *attr);   // initialised, not started; NULL on failure
    void *(*audio_create)(const AvdcAudioAttr *attr);
    int (*video_start)(void *handle);
    int (*video_stop)(void *handle);
    int (*video_exit)(void *handle);
    int (*video_reconfig)(void *handle, const AvdcVideoAttr *attr);
    int (*video_request_idr)(void *handle);
    int (*audio_start)(void *handle);
    int (*audio_stop)(void *handle);
    int (*audio_exit)(void *handle);
    int (*audio_set_attr)(void *handle, const AvdcAudioAttr *attr);
    int (*handler_free)(void *handle);
} AvdmSourceOps;

// Installs the source operations used by contexts created from now on
// (NULL: none). Event loop.
void avdm_set_source_ops(const AvdmSourceOps *ops);

// ---- life cycle (event loop) ----

// `attr` is an AvdcVideoAttr for indexes 0 to 2, an AvdcAudioAttr for 3.
// 0, or -1 for a bad index or attributes, a filled slot, or a failure.
int avdm_create_context(int index, const void *attr);
// Allocates the pool and starts the source: 0 or -1 (then de-initialised).
int avdm_start_context(int index);
// Stops the source and frees the pool: 0, -1 for a bad index or empty slot.
int avdm_stop_context(int index);
// Frees a de-initialised context and clears its slot: 0, else -1.
int avdm_destroy_context(int index);
// New attributes: the source's reconfiguration result; 1 for a bad index,
// an empty slot or null attributes.
int avdm_set_context_attr(int index, const void *attr);
// Asks the video source for a key frame: its result, -1 when impossible.
int avdm_request_idr(int index);

// ---- frame callbacks (capture threads) ----
int avdm_video_recv_cb(void *context, const AvdcVideoFrame *frame);
int avdm_audio_recv_cb(void *context, const AvdcAudioFrame *frame);

// ---- console object "avdm" on message 36 ----
int avdm_debug_start(void);
int avdm_debug_stop(void);

#ifdef __cplusplus
}
#endif
