// Interim form of the storage subsystem's services: what the core and the
// streaming servers call and read of storage before that subsystem exists.
// The card is never available here, so every playback and download request
// fails as it does without a card. The storage subsystem replaces this file
// (and storage_interim.cpp) in place.
#pragma once

#include <stdint.h>

#include "media/avdm/avdm_reader.h"

#ifdef __cplusplus
extern "C" {
#endif

// Registers the storage models that other subsystems read.
void storage_interim_register(void);

// Non-zero while the SD card is usable (status 2 or 3).
int stm_sd_is_available(void);
// The text of the current SD status as the "disk_status" notification carries it.
const char *stm_get_sd_status_name(void);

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

// The picture of the event at `start_time`.
typedef struct RecSnapshot {
    uint8_t *data;
    uint32_t size;
    uint32_t valid;
} RecSnapshot;
int rec_get_snapshot(uint32_t start_time, RecSnapshot *out);

// ---- records

typedef struct __attribute__((packed)) HarddiskManageHarddisk {
    uint32_t loop;
} HarddiskManageHarddisk;

typedef struct __attribute__((packed)) RecordPlanChannel {
    uint32_t enabled;
} RecordPlanChannel;

// "/record_plan/week_plan_N", N = 1..168: section (N-1) mod 24 of day
// (N-1) div 24, Monday first.
typedef struct __attribute__((packed)) RecordPlanSection {
    uint8_t type;            // 0 unused, 1 continuous, 2 event clips
    uint8_t reserved;
    uint16_t start_minute;
    uint16_t end_minute;
} RecordPlanSection;

#ifdef __cplusplus
}
static_assert(sizeof(HarddiskManageHarddisk) == 4, "harddisk");
static_assert(sizeof(RecordPlanChannel) == 4, "chn1_channel");
static_assert(sizeof(RecordPlanSection) == 6, "week_plan");
#endif
