// The motion node vdr_md: its settings and sensitivity tables (sections of
// "ams_vdr"), the per-frame motion decision on its own downscaled frame and
// Gaussian-mixture background, and the alarm state with the start and end
// messages and the motion box ring.
//
// Threads: the trigger, the decision, the loaders and the reset run on
// "ams"; the message handlers run on the event loop and only set the
// request bytes below (atomics) or send the end message.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "analytics/ams/ams_utils.h"
#include "analytics/nodes/bgm.h"
#include "analytics/nodes/object.h"
#include "camera/image_services.h"
#include "platform/mi/ringbuffer.h"
#include "platform/msg.h"

extern "C" {

#define MD_SYS_CONFIG_PATH "/ams_vdr/md_sys_config"
#define MD_SENSITIVITY_LEVEL_PATH "/ams_vdr/md_sensitivity_level"
#define PIR_SYS_CONFIG_PATH "/ams_vdr/pir_sys_config"
#define MOTION_DETECT_PATH "/motion_detection/motion_det"
#define PIR_CONFIG_PATH "/pir/config"
#define MD_NIGHT_CFG_PATH "/night_mode/md_night_config"
#define PD_DETECT_PATH "/people_detection/detection"
#define VD_DETECT_PATH "/vehicle_detection/detection"
#define PETD_DETECT_PATH "/pet_detection/detection"
#define DR_MODE_STATUS_PATH "/detection_region/mode_status"
#define DR_REGION_INFO_PATH "/detection_region/region_info"
#define DR_GLOBAL_REGION_INFO_PATH "/detection_region/global_region_info"
#define MD_REGION_INFO_PATH "/motion_detection/region_info"
#define COVER_PATH "/cover/cover"
#define COVER_REGION_PATH "/cover/region_info_"

#define MD_BOX_RING_ID 10200
#define MD_BOX_RING_UNITS 3

#define MD_BOX_RECORD_LEN 544
#define MD_MAX_BOXES 64
#define MD_MAX_REGIONS 32
#define MD_PRIVACY_MAX 4

typedef struct __attribute__((packed)) MdSysConfig {
    uint8_t md_freq;
    uint8_t md_dust_flag;
    uint16_t md_width;
    uint16_t md_height;
    uint8_t multi_flag;
    uint8_t max_fake_num;
    uint8_t search_rect_w;
    uint8_t search_rect_h;
    uint8_t md_min_object_on_trajectory;
    uint8_t need_bbox_filter;
    uint8_t reserved[4];
    double sad_overlap_fg_ratio[10];
    double md_area_speed[5];
    uint8_t reserved1[8];
} MdSysConfig;

typedef struct __attribute__((packed)) MdSensitivityLevel {
    double pd_fg_area_ratio;
    double ve_fg_area_ratio;
    double other_fg_area_ratio;
    double md_area_thresh;
    uint8_t md_blob_area_thresh;
    uint8_t reserved[7];
    double md_edge_area_thresh;
    double learning_rate;
    uint8_t var_thresh;
    uint8_t noise_sigma;
    uint8_t reserved1[6];
} MdSensitivityLevel;

typedef struct __attribute__((packed)) PirSysConfig {
    uint8_t step[10][10];   // md_sensitivity_step_pir_level_1 .. _10
} PirSysConfig;

typedef struct MdBox {
    int16_t left, top, right, bottom;
} MdBox;

// The per-frame result; its wire form (MSG_MD_START and the box ring) is
// md_box_record_pack's 544 little-endian bytes.
typedef struct MdBoxRecord {
    float motion_ratio;
    MdBox boxes[MD_MAX_BOXES];
    uint16_t box_count;
    uint32_t state;
    uint8_t frame_no;
    uint64_t timestamp;
} MdBoxRecord;

void md_box_record_pack(const MdBoxRecord *r, uint8_t out[MD_BOX_RECORD_LEN]);
int md_box_record_parse(const uint8_t *data, size_t len, MdBoxRecord *out);
// Appends a box unless the record is full; 0, or -1 when it was dropped.
int md_box_append(MdBoxRecord *r, const MdBox *b);

typedef struct MdObjects {
    ObjectInfo obj[OBJECT_MAX];
    uint8_t count;
} MdObjects;

typedef struct MdComponent {
    MdBox box;   // right and bottom one past the last pixel
    uint32_t count;
} MdComponent;

#define MD_LABELS 64

typedef struct MdDevState {
    uint16_t md_width, md_height;
    uint16_t frame_width, frame_height;
    uint8_t fg_width, fg_height;
    uint32_t motion_frames;
    uint32_t still_frames;
    uint8_t area_motion_seen;
    std::atomic<uint8_t> alarm_on;
    int8_t md_freq;
    std::atomic<uint8_t> enable_mask;
    uint8_t enhance_switches;
    std::atomic<uint8_t> reload_state;
    uint8_t skip_counter;
    std::atomic<uint8_t> reload_bits;
    uint8_t end_frames;
    uint8_t perception_type;
    uint8_t ir_on, wl_on;
    uint8_t ir_on_prev, wl_on_prev;
    uint8_t inited;
    std::atomic<uint8_t> at_preset;
    uint8_t settle_countdown;
    const uint8_t *fg_mask_bits;
    uint64_t fg_timestamp;
    uint64_t frame_timestamp;
    uint8_t inputs;
    VframeDesc *frame;
    uint8_t need_bbox_filter;
    uint8_t region_count;
    const uint8_t *fg_mask_bytes;
    std::atomic<uint8_t> box_active;
    uint32_t ring_on_frames, ring_off_frames;
    uint64_t alarm_time_us;
    uint8_t level;
    uint32_t frames_done;
    MdBoxRecord record;
    ringbuffer_t *box_ring;
    LibImageHandle *image;
    uint8_t cover_on;
    std::atomic<uint8_t> low_light_mode;
    std::atomic<uint8_t> ai_det_on;
    uint8_t lmd_fast_bgm;
    uint8_t low_light_state;
    uint32_t low_light_frames;
    MdBoxRecord low_light_record;
    uint32_t low_light_event;
    uint64_t low_light_timestamp;

    // the decision's constants, contexts and buffers
    uint8_t fast_bgm;   // fast_bgm_support of bgm_sys_config
    uint8_t block_min;
    float refine_ratio;
    TrajCommon traj_ctx, ll_traj_ctx;
    uint32_t large_min;
    float large_density;
    uint8_t large_seen, ll_large_seen;
    uint8_t large_misses, ll_large_misses;
    ObjectQueue large_queue, ll_large_queue;
    uint8_t *scaled;
    GmmContext gmm;   // model, foreground (fg) and refined masks, thresholds
    uint8_t *labels;
    MdObjects objects, ll_objects;
    MdComponent comps[MD_LABELS];
    uint32_t comp_count;
    uint16_t *block_counts;
    uint8_t ll_settle_countdown;
    uint32_t *x_map;

    // settings
    uint8_t multi_flag, max_fake_num, search_rect_w, search_rect_h, md_min_object_on_trajectory;
    double sad_overlap_fg_ratio[10];
    double md_area_speed[5];
    uint8_t sensitivity_raw;
    float fg_overlap_ratio;
    MdSensitivityLevel table;
    MdSensitivityLevel low_light_table;
    uint8_t gmm_var_thresh, gmm_noise_sigma;
    AmsPolygon polygons[MD_MAX_REGIONS];
    AmsPolygon fg_polygons[MD_MAX_REGIONS];
    uint8_t polygon_count;
    uint32_t region_area[MD_MAX_REGIONS];
    AmsRect rects[MD_MAX_REGIONS];
    uint8_t rect_count;
    AmsRect privacy[MD_PRIVACY_MAX];
    uint8_t privacy_count;
    uint8_t covered_rect[MD_MAX_REGIONS], covered_poly[MD_MAX_REGIONS];
    uint8_t global_frame;   // the last frame's tracking was skipped
} MdDevState;

MdDevState *md_state(uint32_t idx);

// ---- settings (loaders run on "ams")
uint32_t md_sensitivity_row(uint32_t v);
uint8_t md_level_of(uint32_t s);
// The sensitivity to use for s when a PIR sensitivity is set.
uint32_t md_pir_remap(const PirSysConfig *pir, uint32_t pir_sensitivity, uint32_t s);
int md_load_det(uint32_t idx);
int md_load_ai_det(uint8_t *out);
int md_load_region(uint32_t idx);
int md_load_privacy_switch(uint32_t idx);
int md_load_privacy_region(uint32_t idx);
void md_mark_covered_regions(uint32_t idx);
void md_models_register(void);

// ---- the decision
int image_ccl(uint32_t idx, const uint8_t *luma);
int md_filter_blobs(MdDevState *s, uint32_t n, const MdComponent *comps, uint32_t pass);
int md_select_moving_objects(MdDevState *s, MdBoxRecord *record, uint32_t pass);
// Share of the motion frame the record's boxes cover (tall thin boxes left
// out at night), 0 .. 1.
float md_motion_ratio(const MdDevState *s, const MdBoxRecord *r);
float md_mask_fill_ratio(const uint8_t *mask, uint32_t stride, int32_t x, int32_t y, int32_t w, int32_t h);
// The connected components of s->gmm.refined_mask into s->comps.
uint32_t md_label_components(MdDevState *s);
// Allocates the decision's buffers and contexts for the state's sizes.
int md_decision_init(MdDevState *s);
void md_decision_release(MdDevState *s);
void md_decision_reset(MdDevState *s);

// ---- the node
int md_init_dev(uint32_t idx);
void md_deinit_dev(uint32_t idx);
int md_control_dev(uint32_t idx, uint32_t type, uint32_t op);
int md_trigger_dev(uint32_t idx, void *record, uint32_t ch, struct AmsCallbackEntry *entry);
void md_send_alarm_msg(MdDevState *s);
int md_send_box(uint32_t idx);
void md_flush_box(uint32_t idx);
void md_reset(uint32_t idx);
void md_update_light_state(uint32_t idx);
// Handlers of the messages other processes send (event loop).
int md_region_reload_cb(uint32_t id, const void *data, uint32_t len);
int md_ai_det_reload_cb(uint32_t id, const void *data, uint32_t len);
int md_ptz_callback(uint32_t id, const void *data, uint32_t len);
int ptz_event_callback(uint32_t id, const void *data, uint32_t len);
int md_cover_mask_handler(uint32_t id, const void *data, uint32_t len);
int md_low_light_mode_cb(uint32_t id, const void *data, uint32_t len);
void md_main(void);
}

static_assert(sizeof(MdSysConfig) == 144, "md_sys_config");
static_assert(sizeof(MdSensitivityLevel) == 64, "md_sensitivity_level");
static_assert(sizeof(PirSysConfig) == 100, "pir_sys_config");
