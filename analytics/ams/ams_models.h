// The analytics' system configuration: sections of the data-model module
// "ams_vdr" (static: values come from the default configuration only; one
// read-only segment each, root only). Records in the device's byte order.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AMS_SYS_CONFIG_PATH "/ams_vdr/ams_sys_config"
#define VFRAME_SYS_CONFIG_PATH "/ams_vdr/vframe_sys_config"
#define SUB_VFRAME_SYS_CONFIG_PATH "/ams_vdr/sub_vframe_sys_config"
#define BGM_SYS_CONFIG_PATH "/ams_vdr/bgm_sys_config"
#define GMM_SYS_CONFIG_PATH "/ams_vdr/gmm_sys_config"
#define FG_SYS_CONFIG_PATH "/ams_vdr/fg_sys_config"

// Pixel layouts of the analytics frames ("support_type").
enum {
    FC_Y = 0,
    FC_YUV420_I420 = 1,
    FC_YUV420_NV12 = 2,
    FC_YUV444 = 3,
    FC_Y_UV420_SEPERATED_NV12 = 4,
};

typedef struct __attribute__((packed)) AmsSysConfig {
    uint32_t perception_type;   // "outdoor", "indoor", "fisheye"
    uint8_t reset_delay_time;   // seconds
    uint8_t reserved[3];
} AmsSysConfig;

typedef struct __attribute__((packed)) VframeSysConfig {
    uint32_t support_type;
    uint16_t frame_width;
    uint16_t frame_height;
    uint32_t frame_rate;        // low 16 bits numerator, high 16 bits denominator
} VframeSysConfig;

typedef struct __attribute__((packed)) SubVframeSysConfig {
    uint16_t width;
    uint16_t height;
} SubVframeSysConfig;

typedef struct __attribute__((packed)) BgmSysConfig {
    uint8_t bgm_freq;
    uint8_t fast_bgm_support;
    uint8_t reset_event_fast_bgm_support;
    uint8_t dla_fast_bgm_support;
} BgmSysConfig;

typedef struct __attribute__((packed)) GmmSysConfig {
    double learning_rate;
    double background_ratio;
    uint8_t weight_init;
    uint8_t noise_sigma;
    uint8_t var_thresh;
    uint8_t history;
    uint8_t need_bg;
    uint8_t attach_delay;
    uint8_t reserved[2];
} GmmSysConfig;

typedef struct __attribute__((packed)) FgSysConfig {
    uint8_t fg_type;
    uint8_t fg_refine_enable;
    uint16_t fg_width;
    uint16_t fg_height;
    uint16_t fg_rate;
} FgSysConfig;

// Each owner adds its sections to "ams_vdr" (the process ends when the
// store refuses them).
void ams_models_register(void);
void vframe_models_register(void);
void sub_vframe_models_register(void);
void bgm_models_register(void);
void fg_models_register(void);

#ifdef __cplusplus
}
static_assert(sizeof(AmsSysConfig) == 8, "ams_sys_config");
static_assert(sizeof(VframeSysConfig) == 12, "vframe_sys_config");
static_assert(sizeof(SubVframeSysConfig) == 4, "sub_vframe_sys_config");
static_assert(sizeof(BgmSysConfig) == 4, "bgm_sys_config");
static_assert(sizeof(GmmSysConfig) == 24, "gmm_sys_config");
static_assert(sizeof(FgSysConfig) == 8, "fg_sys_config");
#endif
