// Interim form of the storage subsystem's services: what the core and the
// streaming servers call and read of storage before that subsystem exists.
// Playback and download are the storage's own now (storage/playback/); the
// storage subsystem replaces the rest of this file (and storage_interim.cpp)
// in place.
#pragma once

#include <stdint.h>

#include "storage/stg_play.h"

#ifdef __cplusplus
extern "C" {
#endif

// Registers the storage models that other subsystems read.
void storage_interim_register(void);

// Non-zero while the SD card is usable (status 2 or 3).
int stm_sd_is_available(void);
// The text of the current SD status as the "disk_status" notification carries it.
const char *stm_get_sd_status_name(void);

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
