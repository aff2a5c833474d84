// Interim form of the device-management subsystem: the factory information
// copied into "/zt_manage/info" at start, and the upgrade and app-component
// sections that the core, the streaming servers and the legacy
// configuration conversion read or write. The records of the timed-reboot
// and automatic-upgrade models (whose module is the system module's,
// system_schedule.cpp) are declared here too, as the legacy conversion
// reads them. The upgrade and factory Parts replace the interim rest in
// place; the factory start-up takes over the loading.
#pragma once

#include <stdint.h>

#include "devmgmt/app_component.h"
#include "devmgmt/upgrade.h"

#ifdef __cplusplus
extern "C" {
#endif

void devmgmt_interim_register(void);

// Copies the factory record of flash partition 1 into "/zt_manage/info"
// (and the MAC into "/device_info/basic_info") when the record is valid;
// otherwise the defaults stay. Values a record lacks keep their defaults.
// 0 when the record was used, 1 when the defaults stay, -1 when the
// sections cannot be read or written.
int factory_info_load(void);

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
