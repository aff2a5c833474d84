// Interim form of the device-management subsystem: the upgrade and
// app-component sections that the core, the streaming servers and the legacy
// configuration conversion read or write. The records of the timed-reboot
// and automatic-upgrade models (whose module is the system module's,
// system_schedule.cpp) are declared here too, as the legacy conversion
// reads them. The upgrade work replaces the interim rest in place.
#pragma once

#include <stdint.h>

#include "devmgmt/app_component.h"

#ifdef __cplusplus
extern "C" {
#endif

void devmgmt_interim_register(void);


typedef struct __attribute__((packed)) UpgradeStatus {
    uint32_t status;   // 1 while a firmware image is being written
    int32_t lastUpgradingSuccess;
} UpgradeStatus;

// "/upgrade/is_upgrading" (interim).
typedef struct __attribute__((packed)) UpgradeProcess {
    uint32_t state;   // 1 while an image is being processed
} UpgradeProcess;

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
static_assert(sizeof(UpgradeStatus) == 8, "upgrade status");
static_assert(sizeof(UpgradeProcess) == 4, "upgrade is_upgrading");
static_assert(sizeof(AutoUpgradeCommon) == 28, "auto_upgrade common");
static_assert(sizeof(TimingReboot) == 32, "timing_reboot reboot");
#endif
