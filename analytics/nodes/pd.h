// The person node's settings and its test entry points.
#pragma once

#include <cstdint>

#define PD_ACF_SYS_CONFIG_PATH "/ams_vdr/pd_acf_sys_config"
#define TARGET_TRACK_INFO_PATH "/target_track/target_track_info"

typedef struct __attribute__((packed)) PdAcfSysConfig {
    double pd_score_thresh_fb_day[10];   // score thresholds at the levels of pd_sensitivity_step
    double pd_score_thresh_ub_day[10];
    double pd_score_thresh_fb_ir[10];
    double pd_score_thresh_ub_ir[10];
    double pd_score_thresh_fb_wl[10];
    double pd_score_thresh_ub_wl[10];
    double pd_sensitivity_step[10];      // sensitivity levels, the curves' x points
    double pd_validity_step[10];
    uint16_t pd_acf_ctn_enabled;
    uint16_t pd_use_tracking;
    uint16_t pd_acf_detect_interval;     // frames per detection cycle
    uint16_t max_window_width;           // detection window in frame pixels
    uint16_t max_window_height;
    uint16_t image_width_scale;          // window resize factor x 1000
    uint16_t image_height_scale;
    uint16_t max_window_width_low_cost;
    uint16_t max_window_height_low_cost;
    uint16_t image_width_scale_low_cost;
    uint16_t image_height_scale_low_cost;
    uint8_t sensitivity_step;            // points used in each curve
    uint8_t low_sensitivity;
    uint8_t mid_sensitivity;
    uint8_t scale_low_sensitivity;
    uint8_t pd_enable_suppress;
    uint8_t reserved[5];
} PdAcfSysConfig;
static_assert(sizeof(PdAcfSysConfig) == 672, "pd_acf_sys_config");

// A record of post-processing list 27 for the continuous mode: windows
// where a person is expected, in frame pixels (left, top, right, bottom).
#define PD_PREDICT_MAX 20
struct PdPrediction {
    uint32_t count;
    struct {
        int16_t x0, y0, x1, y1;
    } box[PD_PREDICT_MAX];
};

// A detection window: where it lies in the frame, its shrink factor, the
// prepared image, its pyramid levels and the pixels their scan covers.
struct PdWindowInfo {
    int16_t x, y;
    uint16_t w, h;
    uint8_t f;
    uint8_t levels;
    uint16_t iw, ih;
    uint64_t cost;
};

extern "C" {
// The checks of the settings against a frame of fw x fh: 0, or -1 with the
// reason logged.
int pd_check_config(const PdAcfSysConfig *c, uint16_t fw, uint16_t fh);
// The six thresholds at `level`: full and upper body by day, white lamp,
// infrared.
void pd_thresholds(const PdAcfSysConfig *c, uint8_t level, float out[6]);
// The person regions the node would load for a frame of fw x fh.
int pd_load_region_for_test(uint16_t fw, uint16_t fh);
}
