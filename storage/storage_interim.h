// Interim form of the storage subsystem's services: what the core and the
// streaming servers call and read of storage before that subsystem exists.
// Playback and download are not built yet, so every playback and download
// request fails as it does without a card. The card status and the event
// pictures are the recorder's own now (storage/record/sd_watch.h,
// storage/record/rec_pic.h; included here for the callers of this header).
// The storage subsystem replaces this file (and storage_interim.cpp) in
// place.
#pragma once

#include <stdint.h>

#include "storage/record/rec_pic.h"
#include "storage/record/record_plan.h"
#include "storage/record/sd_watch.h"
#include "storage/stg_play.h"

#ifdef __cplusplus
extern "C" {
#endif

// Registers the storage models that other subsystems read.
void storage_interim_register(void);

// ---- records

typedef struct __attribute__((packed)) HarddiskManageHarddisk {
    uint32_t loop;
} HarddiskManageHarddisk;

#ifdef __cplusplus
}
static_assert(sizeof(HarddiskManageHarddisk) == 4, "harddisk");
#endif
