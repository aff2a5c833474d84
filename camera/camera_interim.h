// Interim form of the camera image subsystem's models and messages: the
// encoder and audio tuning profiles and the target-track section that
// the media layer, the streaming servers and the legacy configuration
// conversion read or write (the cover, lens-mask, LED and OSD models are the
// cover module's, the LED rule engine's and the osd module's: cover.h,
// led_rule.h, osd_models.h). The camera subsystem
// replaces this file (and camera_interim.cpp) in place; the day/night
// parameters and the image model are its own already (image_models.h,
// image_model.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "camera/image_model.h"
#include "camera/image_models.h"
#include "camera/cover.h"
#include "camera/led_rule.h"
#include "camera/osd_models.h"

#ifdef __cplusplus
extern "C" {
#endif

void camera_interim_register(void);

// ---- messages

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

typedef struct __attribute__((packed)) TargetTrackInfo {
    uint32_t enabled;
    uint8_t reserved[8];
} TargetTrackInfo;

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
static_assert(sizeof(TargetTrackInfo) == 12, "target_track_info");
#endif
