// The camera's static tuning models that come with the ISP data: `isp_config`,
// the encoder rate-control parameter sets of the main and minor streams, and
// `audio_profile`, the microphone, speaker and audio-processing parameters.
// Their values come from the default configuration and are never saved in
// the user configuration. The media code reads them: the video pipeline the
// `venc_params_` sections and `basic_venc_params` (the `venc_params_avbr_`
// sections are held without a reader), audio input `ai_param`,
// `linein_ai_param`, `anr_param` and `aec_param`, audio output `ao_param` and
// `sys_ao_param`, the speaker mute `ptz_mute_param`.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/models/shared_sections.h"

#ifdef __cplusplus
extern "C" {
#endif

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

// Registers `isp_config`, then the image profiles and `audio_profile`;
// returns 0. A failed registration ends the process ("ASSERT NULL !=
// module_node failed."). Called once while the process is constructed,
// after the ISP data is in place, before the store builds its model.
int isp_config_register_models(void);
// Registers `audio_profile` (a failure ends the process the same way).
void audio_profile_register_model(void);

#ifdef __cplusplus
}
static_assert(sizeof(VencBasicParams) == 4, "basic_venc_params");
static_assert(sizeof(VencCbrParams) == 36, "cbr params");
static_assert(sizeof(VencVbrParams) == 40, "vbr params");
static_assert(sizeof(AudioAiParam) == 32, "ai_param");
static_assert(sizeof(AudioAnrParam) == 16, "anr_param");
static_assert(sizeof(AudioAecParam) == 60, "aec_param");
static_assert(sizeof(AudioAoParam) == 16, "ao_param");
#endif
