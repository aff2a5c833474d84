// Interim form of the camera image subsystem's models and messages: the
// encoder and audio tuning profiles, the image, OSD, cover, lens-mask, LED
// and target-track sections that the media layer, the streaming servers and
// the legacy configuration conversion read or write. The camera subsystem
// replaces this file (and camera_interim.cpp) in place; the day/night
// parameters are its own already (image_models.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "camera/image_models.h"

#ifdef __cplusplus
extern "C" {
#endif

void camera_interim_register(void);

// ---- messages

// First u32: the privacy lens mask is on (1) or off (0).
#define COVER_LENS_MASK_RELOAD 0x7000
// One byte: the stream (0, 1 or 15) whose overlays are to be redrawn.
#define MSG_VIDEO_STREAM_RESTART 0x6000

// ---- tuning profiles

typedef struct __attribute__((packed)) VencBasicParams {
    uint32_t super_frame_limit;   // 0 none
} VencBasicParams;

typedef struct __attribute__((packed)) VencCbrParams {
    uint32_t au32ThrdI;
    uint32_t au32ThrdP;
    uint32_t u32RowQpDelta;
    uint32_t u32MaxQp;
    uint32_t u32MinQp;
    int32_t s32IPQPDelta;
    uint32_t u32MaxIQp;
    uint32_t u32MinIQp;
    uint32_t u32MaxIPProp;
} VencCbrParams;

typedef struct __attribute__((packed)) VencVbrParams {
    uint32_t au32ThrdI;
    uint32_t au32ThrdP;
    uint32_t u32RowQpDelta;
    uint32_t u32MaxQp;
    uint32_t u32MinQp;
    int32_t s32IPQPDelta;
    int32_t s32ChangePos;
    uint32_t u32MaxIQp;
    uint32_t u32MinIQp;
    uint32_t u32MaxIPProp;
} VencVbrParams;

typedef struct __attribute__((packed)) AudioAiParam {
    int32_t gain;
    int32_t max_ai_volume;
    int32_t min_ai_volume;
    int32_t default_ai_volume;
    int32_t default_ai_user_volume;
    int32_t max_ai_data_threshold;
    int32_t analog_volume;
    int32_t duration;
} AudioAiParam;

typedef struct __attribute__((packed)) AudioAnrParam {
    uint32_t mode;        // "0".."3"
    int32_t anr_intensity;
    int32_t anr_smooth_level;
    uint32_t anr_speed;   // "0".."2"
} AudioAnrParam;

typedef struct __attribute__((packed)) AudioAecParam {
    uint32_t b_noise_enable;
    int32_t delay_sample;
    int32_t aec_sup_freq[6];
    int32_t aec_sup_intensity[7];
} AudioAecParam;

typedef struct __attribute__((packed)) AudioAoParam {
    int32_t max_ao_volume;
    int32_t min_ao_volume;
    int32_t default_ao_volume;        // decibels of the audio-out scale
    int32_t default_ao_user_volume;   // percent at which the default is reached
} AudioAoParam;

typedef struct __attribute__((packed)) AudioPtzMuteParam {
    uint32_t mute_type_pan;
    uint32_t mute_type_tilt;
    uint32_t mute_type_zoom;
    uint32_t mute_type_af;
} AudioPtzMuteParam;

// ---- image and board

typedef struct __attribute__((packed)) OsdCapability {
    uint8_t reserved0[424];
    uint16_t label_info_num;
    uint8_t reserved1[16];
} OsdCapability;

typedef struct __attribute__((packed)) LensMaskInfo {
    uint32_t enabled;
} LensMaskInfo;

// "/image/light_status": the shared lamp record.
typedef struct __attribute__((packed)) LightStatus {
    uint8_t ir_setting_flag;
    uint8_t wl_setting_flag;
    uint8_t ir_user_bitmap;
    uint8_t wl_user_bitmap;
    uint32_t ir_status;   // "off", "on"
    uint32_t wl_status;   // "off", "on", "blink"
} LightStatus;

typedef struct __attribute__((packed)) ImageSwitch {
    uint8_t reserved0[16];
    uint32_t rotate_type;           // "clockwise_90", "anticlockwise_90", "anticlockwise_180", "off"
    uint32_t flip_type;             // "off", "left_and_right", "up_and_down", "center"
    uint32_t ldc;                   // "off", "on"
    uint32_t night_vision_mode;
    uint8_t reserved1[8];
    uint32_t wtl_intensity_level;   // "1".."5"
    uint32_t wtl_force_time;
    uint8_t reserved2[36];
} ImageSwitch;

typedef struct __attribute__((packed)) ImageCommon {
    uint8_t chroma;
    uint8_t luma;
    uint8_t sharpness;
    uint8_t saturation;
    uint8_t contrast;
    uint8_t reserved0[95];
    uint32_t inf_type;          // "off", "on", "auto", "schedule"
    uint8_t reserved1[72];
    uint32_t light_freq_mode;   // "off", "auto", "50", "60"
} ImageCommon;

typedef struct __attribute__((packed)) CoverInfo {
    uint32_t enabled;
} CoverInfo;

typedef struct __attribute__((packed)) CoverRegion {
    uint16_t x_coor;
    uint16_t y_coor;
    uint16_t width;
    uint16_t height;
} CoverRegion;

typedef struct __attribute__((packed)) LedConfig {
    uint32_t enabled;   // "off", "on", "auto"
} LedConfig;

typedef struct __attribute__((packed)) TargetTrackInfo {
    uint32_t enabled;
    uint8_t reserved[8];
} TargetTrackInfo;

// ---- OSD

typedef struct __attribute__((packed)) OsdFont {
    uint32_t display;      // "ntnb", "tnb", "ntb", "tb"
    uint32_t size;         // "auto", "16*16", "32*32", "48*48", "64*64"
    uint32_t color_type;   // "auto", "user_defined"
    uint32_t color;        // "black", "white", "blue", "green", "red"
} OsdFont;

// "date", "week" and "logo".
typedef struct __attribute__((packed)) OsdPlace {
    uint16_t x_coor;
    uint16_t y_coor;
    uint32_t enabled;
} OsdPlace;

// "zoom", "azimuth" and "preset".
typedef struct __attribute__((packed)) OsdDisplay {
    uint16_t x_coor;
    uint16_t y_coor;
    uint32_t display;      // "2", "5", "10", "always_open", "always_close"
} OsdDisplay;

typedef struct __attribute__((packed)) OsdLabel {
    uint16_t x_coor;
    uint16_t y_coor;
    uint32_t enabled;
    uint32_t link_chn_to_dev;
    char text[97];
    uint8_t reserved0;
    uint8_t align_type;
    uint8_t reserved1;
} OsdLabel;

#ifdef __cplusplus
}
static_assert(sizeof(VencBasicParams) == 4, "basic_venc_params");
static_assert(sizeof(VencCbrParams) == 36, "cbr params");
static_assert(sizeof(VencVbrParams) == 40, "vbr params");
static_assert(sizeof(AudioAiParam) == 32, "ai_param");
static_assert(sizeof(AudioAnrParam) == 16, "anr_param");
static_assert(sizeof(AudioAecParam) == 60, "aec_param");
static_assert(sizeof(AudioAoParam) == 16, "ao_param");
static_assert(sizeof(AudioPtzMuteParam) == 16, "ptz_mute_param");
static_assert(sizeof(OsdCapability) == 442, "osd_capability");
static_assert(sizeof(LensMaskInfo) == 4, "lens_mask_info");
static_assert(sizeof(LightStatus) == 12, "light_status");
static_assert(sizeof(ImageSwitch) == 84, "image switch");
static_assert(sizeof(ImageCommon) == 180, "image common");
static_assert(sizeof(CoverInfo) == 4, "cover");
static_assert(sizeof(CoverRegion) == 8, "cover region");
static_assert(sizeof(LedConfig) == 4, "led config");
static_assert(sizeof(TargetTrackInfo) == 12, "target_track_info");
static_assert(sizeof(OsdFont) == 16, "OSD font");
static_assert(sizeof(OsdPlace) == 8, "OSD date");
static_assert(sizeof(OsdDisplay) == 8, "OSD zoom");
static_assert(sizeof(OsdLabel) == 112, "OSD label_info");
#endif
