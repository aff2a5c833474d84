// The storage services the core and the streaming servers include, in one
// header.
// Playback and download (storage/playback/), the card status and the event
// pictures (storage/record/sd_watch.h, storage/record/rec_pic.h; included
// here for the callers of this header); the models are registered by
// storage_models_register (storage/storage_api.h).
#pragma once

#include <stdint.h>

#include "storage/record/rec_pic.h"
#include "storage/record/record_plan.h"
#include "storage/record/sd_watch.h"
#include "storage/stg_play.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- records

typedef struct __attribute__((packed)) HarddiskManageHarddisk {
    uint32_t loop;
} HarddiskManageHarddisk;

#ifdef __cplusplus
}
static_assert(sizeof(HarddiskManageHarddisk) == 4, "harddisk");
#endif
