// What the streaming servers' transmit layer hands the storage for playback
// and download: the attach argument, the start request of a transmit
// endpoint, and the playback and download operations. One definition for
// both sides (docs/model-conflicts.md maps its fields).
#pragma once

#include <stdint.h>

#include "media/avdm/avdm_reader.h"

#ifdef __cplusplus
extern "C" {
#endif

// What a playback or download client attaches with: kind 1 points to an
// int32 client id, kind 2 to a player id text.
typedef struct StgAttachArg {
    uint32_t kind;
    void *ptr;
} StgAttachArg;

// The storage request of a transmit endpoint.
typedef struct StgPlayRequest {
    uint8_t task;             // 1 play, 2 download
    uint8_t stream_handle;    // low 8 bits of the transmit stream's handle
    uint8_t end_of_stream;    // set once the end has been reported
    uint8_t reserved;
    int32_t client_id;
    uint64_t event_mask;
    uint32_t scale_num;
    uint32_t scale_den;
    uint32_t start_time;      // seconds; (uint32_t)-1 continues after a pause
    uint32_t end_time;        // seconds, download
    uint64_t time;            // 0
    uint32_t word;            // 0
    uint32_t vod_type;        // HTTP playback only
    uint32_t auto_seek;       // HTTP playback only
    const char *event_id;     // download of one recording by its id text; null from both servers
} StgPlayRequest;

int stg_playback_attach(int stream_type, AvdmWakeCallback cb, void *arg);
int stg_playback_dettach(int client_id);
int stg_playback_startplay(StgPlayRequest *req);
int stg_download_attach(int stream_type, AvdmWakeCallback cb, void *arg);
int stg_download_dettach(int client_id);
int stg_download_startdownload(StgPlayRequest *req);
int stg_playback_pause(int client_id);
int stg_playback_get_next_unit(int client_id, AvdmUnitCursor *cursor, AvdmUnitDesc *desc);
int stg_download_get_next_unit(int client_id, AvdmUnitCursor *cursor, AvdmUnitDesc *desc);

#ifdef __cplusplus
}
#endif
