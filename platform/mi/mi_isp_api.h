// The ISP, 3A and sensor-orientation calls of the chip's interface as the
// camera's image layer makes them, under the chip's own call names, over the
// simulated ISP of mi_isp.h. Records have the chip's sizes and keep the fields
// the image layer reads and writes at the chip's offsets; the other bytes are
// kept as set. Every Get returns what the last Set stored (the defaults of
// docs/media-interface.md before any Set). Channel 0 is the pipeline of
// sensor pad 0. What the records change in the picture: see
// docs/media-interface.md, "ISP records".
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/mi/mi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MI_ISP_AUTO_LEVELS 16

enum { MI_ISP_OP_AUTO = 0, MI_ISP_OP_MANUAL = 1 };

// Brightness: 76 bytes; the manual level is the last word (0..100, 50 neutral).
typedef struct {
    uint32_t enable;
    uint32_t op_type;
    uint32_t auto_level[MI_ISP_AUTO_LEVELS];
    uint32_t manual_level;
} mi_isp_brightness_t;

// Contrast: 76 bytes; one value per automatic level (0..100, 50 neutral).
typedef struct {
    uint32_t enable;
    uint32_t op_type;
    uint32_t auto_value[MI_ISP_AUTO_LEVELS];
    uint32_t manual_value;
} mi_isp_contrast_t;

// One saturation entry: byte 0 the strength (0..100, 50 neutral).
typedef struct {
    uint8_t strength;
    uint8_t rest[23];
} mi_isp_saturation_entry_t;

// Saturation: 416 bytes.
typedef struct {
    uint32_t enable;
    uint32_t op_type;
    mi_isp_saturation_entry_t auto_entry[MI_ISP_AUTO_LEVELS];
    mi_isp_saturation_entry_t manual_entry;
} mi_isp_saturation_t;

// One extended sharpness entry (74 bytes).
typedef struct {
    uint8_t edge_overshoot;
    uint8_t edge_undershoot;
    uint8_t rest0[6];
    uint8_t scale_lut[6];       // bytes 8..13
    uint8_t rest1[33];
    uint8_t detail_by_y[6];     // bytes 47..52
    uint8_t rest2[21];
} mi_isp_sharpness_entry_t;

// Extended sharpness: 1268 bytes.
typedef struct {
    uint32_t enable;
    uint32_t op_type;
    mi_isp_sharpness_entry_t auto_entry[MI_ISP_AUTO_LEVELS];
    mi_isp_sharpness_entry_t manual_entry;
    uint8_t pad[2];
} mi_isp_sharpness_ex_t;

// One WDR entry (52 bytes).
typedef struct {
    uint8_t rest0[8];
    uint8_t detail_enhance;     // byte 8
    uint8_t rest1[34];
    uint8_t strength;           // byte 43
    uint8_t rest2[8];
} mi_isp_wdr_entry_t;

// WDR: 892 bytes.
typedef struct {
    uint32_t enable;
    uint32_t op_type;
    mi_isp_wdr_entry_t auto_entry[MI_ISP_AUTO_LEVELS];
    mi_isp_wdr_entry_t manual_entry;
} mi_isp_wdr_t;

// AWB attributes: 1464 bytes. Gains in 1/1024 (1024 = 1x); cast gains 128
// neutral (above 128 more of that colour).
typedef struct {
    uint32_t enable;
    uint32_t op_type;           // auto: the light's colour is corrected; manual: the gains below
    uint16_t manual_r, manual_gr, manual_gb, manual_b;   // bytes 8..15
    uint8_t speed;              // byte 16: convergence speed (kept)
    uint8_t rest0[3];
    uint32_t alg_type;          // byte 20 (kept)
    uint8_t rest1[4];
    uint8_t red_cast;           // byte 28
    uint8_t blue_cast;          // byte 29
    uint8_t rest2[1434];
} mi_isp_awb_attr_ex_t;

// AWB information: 24 bytes, read only.
typedef struct {
    uint16_t stable;
    uint16_t rest0;
    uint16_t r_gain, gr_gain, gb_gain, b_gain;   // bytes 4..11, 1/1024
    uint16_t color_temp;        // byte 12, kelvin
    uint8_t rest1[10];
} mi_isp_awb_info_t;

// Exposure limits: 32 bytes. Gains in 1/1024.
typedef struct {
    uint32_t min_shutter_us;
    uint32_t max_shutter_us;    // word 1
    uint32_t min_fno, max_fno;
    uint32_t min_sensor_gain, min_isp_gain;
    uint32_t max_sensor_gain;   // word 6
    uint32_t max_isp_gain;      // word 7
} mi_isp_exposure_limit_t;

// AE window weights: 3076 bytes. The AE measures the picture's brightness
// with the 32 x 32 weights of `table` (row by row).
typedef struct {
    uint32_t mode_id;
    uint8_t table[32 * 32];     // bytes 4..1027
    uint8_t rest[2048];
} mi_isp_ae_winwgt_t;

// AE strategy: 296 bytes (kept, not modelled).
typedef struct {
    uint8_t rest0[140];
    uint16_t point_count;       // byte 140
    uint16_t rest1;
    uint32_t y[7];              // byte 144
    uint8_t rest2[36];
    uint32_t x[7];              // byte 208
    uint8_t rest3[52];
    uint32_t strength;          // byte 288
    uint32_t sensitivity;       // byte 292
} mi_isp_ae_strategy_t;

// AE converge speeds: 40 bytes (kept, not modelled). Words 0 and 1 are
// the thresholds at which the AE starts and stops converging.
typedef struct {
    uint32_t in_thd;
    uint32_t out_thd;
    uint8_t rest[16];
    uint32_t speed_y[4];        // bytes 24..39
} mi_isp_ae_converge_t;

// AE target curve: 132 bytes (kept, not modelled).
typedef struct {
    uint16_t point_count;
    uint16_t rest;
    uint32_t y[16];             // byte 4
    uint32_t x[16];             // byte 68
} mi_isp_ae_target_t;

// Anti-flicker: 16 bytes. With enable 1 and op_type 1 the shutter steps by
// the mains period: type 1 50 Hz, 0 60 Hz; op_type 0 (auto): the simulated
// light does not flicker, so nothing is stepped.
typedef struct {
    uint32_t enable;
    uint32_t op_type;
    uint8_t amplitude, min_frames, step_a, step_b;   // kept
    uint32_t type;
} mi_isp_ae_flicker_ex_t;

// EV compensation: 8 bytes, value / base stops (default 0 / 10).
typedef struct {
    int32_t value;
    uint32_t base;
} mi_isp_ae_ev_comp_t;

enum { MI_ISP_EXPO_MODE_AUTO = 0 };

// Exposure information of the last picture: 44 bytes.
typedef struct {
    uint32_t stable;
    uint32_t reach_boundary;
    uint32_t exposure_us;
    uint32_t aperture_gain;     // 1024
    uint32_t sensor_gain;       // 1/1024
    uint32_t isp_gain;          // 1/1024
    uint32_t lum_y;             // mean luminance of the picture as measured by the AE (weighted)
    uint32_t avg_y;             // plain mean luminance
    int32_t bv;                 // brightness value: log2 of the scene's light in 1/16 stops of 1 lux
    uint32_t scene_target;
    uint32_t frame_count;
} mi_isp_query_expo_info_t;

// IQ parameters: bFlag 1 once the ISP can take a tuning file.
typedef struct {
    uint32_t flag;
} mi_isp_iq_init_status_t;

// 3A algorithms: 1 while running.
typedef struct {
    uint32_t ae;
    uint32_t awb;
    uint32_t af;
} mi_isp_algo_status_t;

enum { MI_ISP_IQ_MODE_DAY = 0, MI_ISP_IQ_MODE_NIGHT = 1 };

// AE state: 0 running, 1 paused (a paused AE holds shutter and gain).
enum { MI_ISP_AE_STATE_RUN = 0, MI_ISP_AE_STATE_PAUSE = 1 };

// One IQ cross-talk entry (20 bytes): byte 16 the threshold.
typedef struct {
    uint8_t rest0[16];
    uint8_t threshold;          // byte 16
    uint8_t rest1[3];
} mi_isp_crosstalk_entry_t;

// IQ cross-talk: 348 bytes (kept, not modelled).
typedef struct {
    uint32_t enable;
    uint32_t op_type;           // MI_ISP_OP_AUTO: the automatic entries apply
    mi_isp_crosstalk_entry_t auto_entry[MI_ISP_AUTO_LEVELS];
    mi_isp_crosstalk_entry_t manual_entry;
} mi_isp_crosstalk_t;

// ---- autofocus statistics (the 3A host's AF client)

#define MI_ISP_AF_WINDOWS 16
#define MI_ISP_AF_STATS_BYTES 6912
// Offsets in the statistics block of window k's values, each a 40-bit
// little-endian unsigned number: the vertical filter at 224 + 5k, the
// horizontal one at 304 + 5k. The other bytes are zero here.
#define MI_ISP_AF_STATS_V_OFFSET 224
#define MI_ISP_AF_STATS_H_OFFSET 304

// One AF window: number (low byte), corners in AF coordinates 0..1023 on
// both axes over the whole picture.
typedef struct {
    uint32_t index;
    uint32_t x1, y1, x2, y2;
} mi_isp_af_win_t;

// AF configuration (two words, kept as set: the statistics do not depend
// on them).
typedef struct {
    uint32_t param[2];
} mi_isp_af_config_t;

typedef struct {
    uint8_t bytes[MI_ISP_AF_STATS_BYTES];
} mi_isp_af_stats_t;

// What an AF client hands back for each block (8 bytes; not used here).
typedef struct {
    uint8_t bytes[8];
} mi_isp_af_result_t;

// An AF client of the 3A host. `run` is called on the host's thread
// ("mi_3a") with each new statistics block, once a picture; `release` when
// the host ends (CUS3A_Release) with the client registered. Any callback may
// be NULL.
typedef struct {
    void *pdata;
    int (*init)(void *pdata, void *param);
    void (*release)(void *pdata);
    void (*run)(void *pdata, const mi_isp_af_stats_t *stats, mi_isp_af_result_t *result, uint32_t state);
    int (*ctrl)(void *pdata, uint32_t cmd, void *param);
} mi_isp_af_interface_t;

int MI_ISP_SetBrightness(uint32_t chn, mi_isp_brightness_t *rec);
int MI_ISP_GetBrightness(uint32_t chn, mi_isp_brightness_t *rec);
int MI_ISP_IQ_SetContrast(uint32_t chn, mi_isp_contrast_t *rec);
int MI_ISP_IQ_GetContrast(uint32_t chn, mi_isp_contrast_t *rec);
int MI_ISP_SetSaturation(uint32_t chn, mi_isp_saturation_t *rec);
int MI_ISP_IQ_GetSaturation(uint32_t chn, mi_isp_saturation_t *rec);
int MI_ISP_SetSharpness_EX(uint32_t chn, mi_isp_sharpness_ex_t *rec);
int MI_ISP_GetSharpness_EX(uint32_t chn, mi_isp_sharpness_ex_t *rec);
int MI_ISP_SetWDR(uint32_t chn, mi_isp_wdr_t *rec);
int MI_ISP_GetWDR(uint32_t chn, mi_isp_wdr_t *rec);
int MI_ISP_AWB_SetAttr(uint32_t chn, mi_isp_awb_attr_ex_t *rec);
int MI_ISP_AWB_GetAttr(uint32_t chn, mi_isp_awb_attr_ex_t *rec);
int MI_ISP_AWB_QueryInfo(uint32_t chn, mi_isp_awb_info_t *rec);
int MI_ISP_AE_SetExpoMode(uint32_t chn, uint32_t *mode);
int MI_ISP_AE_GetExpoMode(uint32_t chn, uint32_t *mode);
int MI_ISP_AE_SetEVComp(uint32_t chn, mi_isp_ae_ev_comp_t *rec);
int MI_ISP_AE_GetEVComp(uint32_t chn, mi_isp_ae_ev_comp_t *rec);
int MI_ISP_AE_SetExposureLimit(uint32_t chn, mi_isp_exposure_limit_t *rec);
int MI_ISP_AE_GetExposureLimit(uint32_t chn, mi_isp_exposure_limit_t *rec);
int MI_ISP_AE_SetWinWgt(uint32_t chn, mi_isp_ae_winwgt_t *rec);
int MI_ISP_AE_GetWinWgt(uint32_t chn, mi_isp_ae_winwgt_t *rec);
int MI_ISP_AE_SetStrategy(uint32_t chn, mi_isp_ae_strategy_t *rec);
int MI_ISP_AE_GetStrategy(uint32_t chn, mi_isp_ae_strategy_t *rec);
int MI_ISP_AE_SetConverge(uint32_t chn, mi_isp_ae_converge_t *rec);
int MI_ISP_AE_GetConverge(uint32_t chn, mi_isp_ae_converge_t *rec);
int MI_ISP_AE_SetTarget(uint32_t chn, mi_isp_ae_target_t *rec);
int MI_ISP_AE_GetTarget(uint32_t chn, mi_isp_ae_target_t *rec);
int MI_ISP_AE_SetFlickerEX(uint32_t chn, mi_isp_ae_flicker_ex_t *rec);
int MI_ISP_AE_GetFlickerEX(uint32_t chn, mi_isp_ae_flicker_ex_t *rec);
int MI_ISP_QueryExposureInfo(uint32_t chn, mi_isp_query_expo_info_t *rec);
// Night (1): black-and-white picture; day (0): colour.
int MI_ISP_IQ_SetIQMode(uint32_t chn, uint32_t *mode);
int MI_ISP_IQ_GetIQMode(uint32_t chn, uint32_t *mode);
// flag 1 once the sensor has delivered the set number of pictures since it
// started (mi_sim_set_isp_ready_frames).
int MI_ISP_IQ_GetParaInitStatus(uint32_t chn, mi_isp_iq_init_status_t *rec);
// ae 1 while the sensor runs.
int CUS3A_GetAlgoStatus(uint32_t chn, mi_isp_algo_status_t *rec);
// AE state (MI_ISP_AE_STATE_*): paused, the exposure stays where it is.
int MI_ISP_AE_SetState(uint32_t chn, uint32_t *state);
int MI_ISP_AE_GetState(uint32_t chn, uint32_t *state);
int MI_ISP_IQ_SetCrossTalk(uint32_t chn, mi_isp_crosstalk_t *rec);
int MI_ISP_IQ_GetCrossTalk(uint32_t chn, mi_isp_crosstalk_t *rec);
// Starts the 3A host and its thread "mi_3a" (0 also when it runs already);
// CUS3A_Release ends it, calling the AF client's release.
int CUS3A_Init(void);
int CUS3A_Release(void);
// Registers the AF client of channel 0 (copied; NULL unregisters). The host
// calls its `run` with every new picture's statistics. Returns at once when
// called from the client's own callback.
int MI_ISP_AFRegInterface(uint32_t chn, mi_isp_af_interface_t *client);
int MI_ISP_CUS3A_SetAFConfig(uint32_t chn, mi_isp_af_config_t *config);
int MI_ISP_CUS3A_GetAFConfig(uint32_t chn, mi_isp_af_config_t *config);
// Window `win->index & 0xff` (0..15): corners 0..1023, x1 < x2, y1 < y2.
int MI_ISP_SetAFWindow(uint32_t chn, mi_isp_af_win_t *win);
// The windows' statistics of the last picture (MI_E_NO_DATA before one).
int MI_ISP_CUS3A_GetAFStats(uint32_t chn, mi_isp_af_stats_t *stats);
// Loads a tuning file: `path` is a device path, mapped under the camera root.
int MI_ISP_API_CmdLoadBinFile(uint32_t chn, char *path, uint32_t key);
// Sensor orientation of pad `chn`: mirror (left-right) and flip (up-down) of
// the whole picture, the sensor's clock included.
int MI_SENSOR_SetOrien(uint32_t chn, uint8_t mirror, uint8_t flip);
int MI_SENSOR_GetOrien(uint32_t chn, uint8_t *mirror, uint8_t *flip);

#ifdef __cplusplus
}
static_assert(sizeof(mi_isp_brightness_t) == 76 && offsetof(mi_isp_brightness_t, manual_level) == 72, "brightness");
static_assert(sizeof(mi_isp_contrast_t) == 76 && offsetof(mi_isp_contrast_t, auto_value) == 8, "contrast");
static_assert(sizeof(mi_isp_saturation_entry_t) == 24, "saturation entry");
static_assert(sizeof(mi_isp_saturation_t) == 416 && offsetof(mi_isp_saturation_t, auto_entry) == 8, "saturation");
static_assert(sizeof(mi_isp_sharpness_entry_t) == 74 && offsetof(mi_isp_sharpness_entry_t, scale_lut) == 8 &&
                  offsetof(mi_isp_sharpness_entry_t, detail_by_y) == 47,
              "sharpness entry");
static_assert(sizeof(mi_isp_sharpness_ex_t) == 1268 && offsetof(mi_isp_sharpness_ex_t, auto_entry) == 8, "sharpness");
static_assert(sizeof(mi_isp_wdr_entry_t) == 52 && offsetof(mi_isp_wdr_entry_t, detail_enhance) == 8 &&
                  offsetof(mi_isp_wdr_entry_t, strength) == 43,
              "wdr entry");
static_assert(sizeof(mi_isp_wdr_t) == 892 && offsetof(mi_isp_wdr_t, auto_entry) == 8, "wdr");
static_assert(sizeof(mi_isp_awb_attr_ex_t) == 1464 && offsetof(mi_isp_awb_attr_ex_t, manual_r) == 8 &&
                  offsetof(mi_isp_awb_attr_ex_t, manual_b) == 14 && offsetof(mi_isp_awb_attr_ex_t, speed) == 16 &&
                  offsetof(mi_isp_awb_attr_ex_t, alg_type) == 20 && offsetof(mi_isp_awb_attr_ex_t, red_cast) == 28 &&
                  offsetof(mi_isp_awb_attr_ex_t, blue_cast) == 29,
              "awb attributes");
static_assert(sizeof(mi_isp_awb_info_t) == 24 && offsetof(mi_isp_awb_info_t, r_gain) == 4 &&
                  offsetof(mi_isp_awb_info_t, b_gain) == 10,
              "awb info");
static_assert(sizeof(mi_isp_exposure_limit_t) == 32 && offsetof(mi_isp_exposure_limit_t, max_shutter_us) == 4 &&
                  offsetof(mi_isp_exposure_limit_t, max_sensor_gain) == 24 &&
                  offsetof(mi_isp_exposure_limit_t, max_isp_gain) == 28,
              "exposure limit");
static_assert(sizeof(mi_isp_ae_winwgt_t) == 3076 && offsetof(mi_isp_ae_winwgt_t, table) == 4, "window weights");
static_assert(sizeof(mi_isp_ae_strategy_t) == 296 && offsetof(mi_isp_ae_strategy_t, point_count) == 140 &&
                  offsetof(mi_isp_ae_strategy_t, y) == 144 && offsetof(mi_isp_ae_strategy_t, x) == 208 &&
                  offsetof(mi_isp_ae_strategy_t, strength) == 288 &&
                  offsetof(mi_isp_ae_strategy_t, sensitivity) == 292,
              "strategy");
static_assert(sizeof(mi_isp_ae_converge_t) == 40 && offsetof(mi_isp_ae_converge_t, speed_y) == 24, "converge");
static_assert(sizeof(mi_isp_ae_target_t) == 132 && offsetof(mi_isp_ae_target_t, y) == 4 &&
                  offsetof(mi_isp_ae_target_t, x) == 68,
              "target");
static_assert(sizeof(mi_isp_crosstalk_entry_t) == 20 && offsetof(mi_isp_crosstalk_entry_t, threshold) == 16,
              "cross-talk entry");
static_assert(sizeof(mi_isp_crosstalk_t) == 348 && offsetof(mi_isp_crosstalk_t, auto_entry) == 8, "cross-talk");
static_assert(sizeof(mi_isp_af_win_t) == 20 && sizeof(mi_isp_af_stats_t) == 6912 && sizeof(mi_isp_af_result_t) == 8,
              "af records");
static_assert(sizeof(mi_isp_ae_flicker_ex_t) == 16 && offsetof(mi_isp_ae_flicker_ex_t, type) == 12, "flicker");
#endif
