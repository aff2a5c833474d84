// The tamper node's settings and entry points (the tests drive the node
// through them on their own thread).
#pragma once

#include <cstdint>

#define OD_SYS_CONFIG_PATH "/ams_vdr/od_sys_config"
#define VIEW_RADIUS_PATH "/ams_vdr/view_radius"

typedef struct __attribute__((packed)) OdSysConfig {
    uint8_t od_freq;       // frames skipped between two evaluations
    uint8_t reserved0;
    uint16_t delay_times;  // frames ignored after start-up
    uint8_t eval_time;     // decision window in seconds
    uint8_t reserved1;
} OdSysConfig;

typedef struct __attribute__((packed)) ViewRadius {
    uint16_t view_radius;  // thousandths of half the frame width; 0 the whole frame
} ViewRadius;

static_assert(sizeof(OdSysConfig) == 6, "od_sys_config");
static_assert(sizeof(ViewRadius) == 2, "view_radius");

extern "C" {
int od_init_dev(uint32_t idx);
void od_deinit_dev(uint32_t idx);
int od_control_dev(uint32_t idx, uint32_t type, uint32_t op);
int od_trigger_dev(void *data, uint32_t channel);
// Message handlers (event loop).
int od_change_thres_cb(uint32_t id, const void *data, uint32_t len);
int od_lens_mask_update(uint32_t id, const void *data, uint32_t len);
void od_models_register(void);
// The decision window in force, in evaluations, and the alarm state.
uint32_t od_window(void);
int od_alarm_state(void);
void od_bgm_main(void);
}
