// What system.cpp and system_schedule.cpp share: the environment in use,
// the module's cached values, and the small helpers both call.
#pragma once

#include <stdint.h>
#include <time.h>

#include "devmgmt/system.h"
#include "platform/msg.h"

// Log module and submodule of the system module (LOG_NSD, "system").
#define SYSTEM_LOG(level, ...) msg_debug(0, 15, (level), __func__, __LINE__, __VA_ARGS__)

const system_env &sys_env();

// The module's cached run-time values.
struct system_cache {
    uint32_t factory_mode;      // "/zt_manage/factory_mode"
    uint32_t cloud_status;      // first word of "/cloud_config/device_status"
    uint32_t reset_gpio = 999, reset_press;
    uint32_t privacy_gpio = 999, privacy_level;
};
system_cache &sys_cache();

bool sys_marker_exists(const char *path);
// Creates (appends to) a marker under the root. 0 or -1.
int sys_marker_create(const char *path);
void sys_send_led(uint32_t state);
// A full soft reset without parameters (reset button, cloud unbind, console).
int system_full_soft_reset(void);
// One-shot timer helpers over the environment: the old id is deleted first.
void sys_timer_del(int *id);
int sys_timer_arm(int *id, void (*cb)(void *), uint64_t ms);
// fw_download_status of "/cloud_status/client_info" is 1, or
// "/upgrade/is_upgrading" is non-zero.
bool sys_fw_upgrading(void);
