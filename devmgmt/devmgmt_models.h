// The device-management models the core, the streaming servers, the cloud
// and the legacy configuration conversion read or write: the upgrade and
// app-component sections (their own headers) and the records of the
// timed-reboot and automatic-upgrade models (whose module is the system
// module's, system_schedule.cpp), which the legacy conversion reads.
#pragma once

#include <stdint.h>

#include "core/models/app_component.h"
#include "devmgmt/upgrade.h"

#ifdef __cplusplus
extern "C" {
#endif

void devmgmt_models_register(void);


typedef struct __attribute__((packed)) AutoUpgradeCommon {
    uint32_t enabled;
    char time[18];   // hours:minutes
    uint8_t reserved[2];
    uint32_t random_range;
} AutoUpgradeCommon;

typedef struct __attribute__((packed)) TimingReboot {
    uint32_t enabled;
    char day[2];     // "0" every day, "1".."7" Monday..Sunday
    char time[18];   // hours:minutes:seconds
    uint32_t random_range;
    uint32_t last_reboot_time;
} TimingReboot;

#ifdef __cplusplus
}
static_assert(sizeof(AutoUpgradeCommon) == 28, "auto_upgrade common");
static_assert(sizeof(TimingReboot) == 32, "timing_reboot reboot");
#endif
