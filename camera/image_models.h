// The board's read-only image models: the day/night parameters
// ("dn_params": lamp wiring, light gains, detector thresholds) and the image
// and picture-style capabilities. Filled from the default configuration,
// never saved. Records are the packed values of the sections.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Registers "dn_params", "image_capability" and "image_style_capability";
// the process aborts when one cannot be registered.
void dn_params_data_model(void);
void image_capability_data_model(void);
void image_style_capability_data_model(void);
// All of the camera's read-only models: the three above and the five image
// profiles, in this order.
void camera_models_register(void);

// The image module reads this path with sizeof(DnBasicParams) and rejects any other length, in
// which case it does not start the infrared lamp. The stored record and the struct below must
// therefore keep the same size.
#define DN_PARAMS_BASIC_PATH "/dn_params/basic_params"

// Member order and width are the stored layout, so inserting or resizing one member moves
// everything behind it. The offsets asserted at the end of the header pin the start of each group.
typedef struct DnBasicParams {
    uint32_t led_cnt;
    uint32_t with_ldr;
    uint32_t ir_cut_gpio_num;
    uint32_t ir_led_gpio_num;
    uint32_t ir_delay;
    // Five 32-bit values end at byte 20, and these four bytes carry the next double to its 8-byte
    // boundary at 24. Spelling the gap out keeps hidden padding out of the record.
    uint8_t reserved0[4];
    double natural_rate_thresh;
    uint32_t day_ae_antiflicker_enable;
    uint32_t day_ae_antiflicker_freq;
    uint32_t night_ae_compensation;
    uint32_t night_ae_antiflicker_enable;
    uint32_t night_drc_asymmetry_ctl;
    uint32_t day_auto_wdr_level;
    uint32_t night_auto_wdr_level;
    uint32_t smartir_enable;
    uint32_t smartir_level;
    // Nine 32-bit values run from byte 32 to 68, so four filler bytes are needed before the gains
    // can start at 72.
    uint8_t reserved1[4];
    double gain_I_blue;
    double gain_I_red;
    double gain_N_blue;
    double gain_N_red;
    // Six tables of eight 32-bit entries take 6 * 32 = 192 bytes, from 104 to 296. That end is
    // already a multiple of 8, so the doubles that follow need no filler.
    uint32_t ae_gain_level[8];
    uint32_t night_drc_asymmetry[8];
    uint32_t day_ae_compensation[8];
    uint32_t day_drc_asymmetry[8];
    uint32_t thresh_night_ae_gain[8];
    uint32_t thresh_no_adc[8];
    double area2illumin_factor_r;
    double area2illumin_factor_g;
    double area2illumin_factor_b;
    double Rgain_static;
    double Bgain_static;
    // Eight 16-bit limits, each minimum directly before its maximum, fill bytes 336 to 352 and
    // leave the next 32-bit value aligned.
    uint16_t irlight_rg_min;
    uint16_t irlight_rg_max;
    uint16_t irlight_bg_min;
    uint16_t irlight_bg_max;
    uint16_t base_judge_rg_min;
    uint16_t base_judge_rg_max;
    uint16_t base_judge_bg_min;
    uint16_t base_judge_bg_max;
    uint32_t day_illumin_factor;
    uint32_t night_illumin_factor;
    // Two letters and the terminator fill bytes 360 to 362, and the flag behind them sits at 363.
    // There is no room for a longer text.
    char dn_switch_version[3];   // "IR" or "WL"
    uint8_t dn_setted_before_dn_switch;
    // Rounds the record up to 368 bytes, a multiple of the 8-byte alignment that the doubles
    // impose.
    uint8_t reserved2[4];
} DnBasicParams;

// "/dn_params/day" and "/dn_params/night".
typedef struct DnThresholds {
    // The record is four groups of the same shape, eleven values and then a single one. Each group
    // takes 48 bytes, so the four make 192 and the last single value lies at 188.
    uint32_t irt_comm[11];
    uint32_t irt_ncomm;
    uint32_t hdr_irt_comm[11];
    uint32_t hdr_irt_ncomm;
    uint32_t wlt_comm[11];
    uint32_t wlt_ncomm;
    uint32_t hdr_wlt_comm[11];
    uint32_t hdr_wlt_ncomm;
} DnThresholds;

// Capability flags are one-digit texts ("1" supported).
typedef struct ImageCapCapability {
    // One digit and its terminator. Compare the character instead of testing it for truth: the
    // text "0" starts with a non-zero byte.
    char stitch[2];
    char video_format[2];
} ImageCapCapability;

typedef struct ImageCapExpose {
    char exp_type_manual_unsupported[2];
    char auto_exp_antiflicker_supported[2];
    char auto_exp_shutter_max_supported[2];
    char auto_exp_gain_max_supported[2];
    char auto_exp_level_supported[2];
    // Five two-byte flags end at byte 10; the filler puts the 32-bit range at 12.
    uint8_t reserved0[2];
    int32_t auto_exp_level_range[2];
    // Each entry holds up to seven characters and a terminator. The six entries span bytes 20 to
    // 68, the next flag ends at 70, and the slow-shutter texts can start there because characters
    // need no alignment.
    char auto_exp_shutter_max_range[6][8];
    char manual_exp_slow_shutter_supported[2];
    char manual_exp_slow_shutter_range[7][8];
    uint8_t reserved1[2];
} ImageCapExpose;

typedef struct ImageCapSupplementLamp {
    char supplement_lamp_type[2][16];
    char night_vision_mode_range[5][32];
    char full_color_people_support[2];
    char full_color_keep_time_support[2];
} ImageCapSupplementLamp;

typedef struct ImageCapClearLicence {
    char clear_licence_supported[2];
} ImageCapClearLicence;

typedef struct ImageCapSceneMode {
    // Six lists of five 16-byte names and one two-byte flag, all characters, so nothing is padded:
    // 6 * 80 + 2 = 482. The last list starts at 80 + 2 + 4 * 80 = 402.
    char image_scene_mode_range[5][16];
    char scene_para_independent[2];
    char common_scene_range[5][16];
    char shedday_scene_range[5][16];
    char shednight_scene_range[5][16];
    char autoday_scene_range[5][16];
    char autonight_scene_range[5][16];
} ImageCapSceneMode;

typedef struct ImageCapSmartWhiteLamp {
    char smart_white_lamp_supported[2];
    char smartwtl_digital_level_supported[2];
} ImageCapSmartWhiteLamp;

typedef struct ImageCapPeopleSuppression {
    char overexposure_people_suppression_supported[2];
} ImageCapPeopleSuppression;

typedef struct ImageCapFocus {
    char focus_supported[2];
    uint16_t focus_limited_range[8];
} ImageCapFocus;

typedef struct ImageCapHighLight {
    char high_light_compensation_supported[2];
} ImageCapHighLight;

typedef struct ImageCapDehaze {
    char dehaze_supported[2];
} ImageCapDehaze;

typedef struct ImageCapStitch {
    char dual_stitching[2];
    char best_view_distance_control[2];
} ImageCapStitch;

typedef struct ImageCapVideoFormat {
    char frequency_mode_range[2][8];
} ImageCapVideoFormat;

typedef struct ImageCapInfraredLamp {
    char inf_lamp_type_range[2][8];
    // These four members are plain binary bytes, unlike the digit texts used for the flags of the
    // other capability records.
    uint8_t inf_lamp_type_support;
    uint8_t intensity_support;
    uint8_t intensity_range;
    uint8_t smart_inf_lamp_support;
} ImageCapInfraredLamp;

typedef struct ImageCapWhiteLamp {
    char reverse_support[2];
    char time_limit_support[2];
    char smart_white_lamp_support[2];
    // Three two-byte flags end at byte 6; the filler aligns the 32-bit limit at 8.
    uint8_t reserved0[2];
    uint32_t time_limit_max_sec;
    uint32_t wtl_intensity_range;
} ImageCapWhiteLamp;

typedef struct ImageCapDnSwitchMode {
    char dn_switch_mode_range[2][16];
} ImageCapDnSwitchMode;

typedef struct ImageCapWtlDnSwitchMode {
    char wtl_dn_switch_mode_range[3][16];
} ImageCapWtlDnSwitchMode;

typedef struct ImageStyleCap {
    char image_style_support[2];
    char image_style_range[5][16];
    char luma_support[2];
} ImageStyleCap;

#ifdef __cplusplus
}
// These checks sit inside the C++ branch, so a C source that includes the header does not run
// them. A layout change that moves a checked member or size stops the C++ build; change the stored
// section and the numbers here together.
static_assert(sizeof(DnBasicParams) == 368 && offsetof(DnBasicParams, natural_rate_thresh) == 24 &&
                  offsetof(DnBasicParams, gain_I_blue) == 72 && offsetof(DnBasicParams, ae_gain_level) == 104 &&
                  offsetof(DnBasicParams, area2illumin_factor_r) == 296 &&
                  offsetof(DnBasicParams, irlight_rg_min) == 336 && offsetof(DnBasicParams, day_illumin_factor) == 352 &&
                  offsetof(DnBasicParams, dn_switch_version) == 360 &&
                  offsetof(DnBasicParams, dn_setted_before_dn_switch) == 363,
              "dn_params basic_params");
static_assert(sizeof(DnThresholds) == 192 && offsetof(DnThresholds, hdr_wlt_ncomm) == 188, "dn_params day/night");
static_assert(sizeof(ImageCapCapability) == 4, "capability");
static_assert(sizeof(ImageCapExpose) == 128 && offsetof(ImageCapExpose, auto_exp_shutter_max_range) == 20 &&
                  offsetof(ImageCapExpose, manual_exp_slow_shutter_range) == 70,
              "expose");
static_assert(sizeof(ImageCapSupplementLamp) == 196, "supplement_lamp");
static_assert(sizeof(ImageCapSceneMode) == 482 && offsetof(ImageCapSceneMode, autonight_scene_range) == 402,
              "image_scene_mode");
static_assert(sizeof(ImageCapFocus) == 18, "focus");
static_assert(sizeof(ImageCapVideoFormat) == 16, "video_format");
static_assert(sizeof(ImageCapInfraredLamp) == 20, "infrared_lamp");
static_assert(sizeof(ImageCapWhiteLamp) == 16 && offsetof(ImageCapWhiteLamp, time_limit_max_sec) == 8, "white_lamp");
static_assert(sizeof(ImageCapDnSwitchMode) == 32, "dn_switch_mode");
static_assert(sizeof(ImageCapWtlDnSwitchMode) == 48, "wtl_dn_switch_mode");
static_assert(sizeof(ImageStyleCap) == 84, "image_style_capability image");
#endif
