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

// What the last evaluation did (tests and the benchmark read it).
enum OdEvalKind {
    OD_EVAL_HELD = 0,       // not running: a negative decision
    OD_EVAL_BG_UPDATE = 1,  // took a new background
    OD_EVAL_WARMUP = 2,     // one of the three after a reset
    OD_EVAL_FIRST = 3,      // took the first background
    OD_EVAL_FLAT_ONLY = 4,  // start-up: flatness of the whole view alone
    OD_EVAL_FULL = 5,       // scene change and flatness against the background
};
typedef struct OdLastEval {
    uint8_t kind;
    uint8_t result;
    int8_t scene_change;       // -1 not computed
    uint32_t strong_edges;     // the busier picture's strong-edge pixels
    uint32_t changed_edges;    // pixels whose edge strength moved, in active blocks
    uint32_t valid, flat_cur, flat_bg;   // rounded block shares of the flatness test
    uint32_t quiet_refreshes;  // backgrounds taken because the scene was quiet
    uint32_t evaluations;      // since init
} OdLastEval;

struct AmsCallbackEntry;

extern "C" {
int od_init_dev(uint32_t idx);
void od_deinit_dev(uint32_t idx);
int od_control_dev(uint32_t idx, uint32_t type, uint32_t op);
// Channel 4 (BgmBackground), 3 (FgRecord) and 29 (ready byte, image).
int od_trigger_dev(uint32_t idx, void *data, uint32_t channel, struct AmsCallbackEntry *entry);
// Message handlers (event loop).
int od_change_thres_cb(uint32_t id, const void *data, uint32_t len);
int od_lens_mask_update(uint32_t id, const void *data, uint32_t len);
// 0x700a: moving holds detection back; a stop resumes it on a new
// background one second after the last stop.
int od_ptz_event(uint32_t id, const void *data, uint32_t len);
void od_switch_motor_enable(uint32_t idx);
void od_models_register(void);
// The decision window in force, in evaluations, and the alarm state.
uint32_t od_window(void);
int od_alarm_state(void);
// The pending pan/tilt timer, -1 none.
int od_ptz_timer(void);
OdLastEval od_last_eval(void);
void od_bgm_main(void);
}
