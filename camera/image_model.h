// The image model "image": every user setting of the picture and of the
// day/night behaviour (switch mode, lamp modes, the parameter sets of each
// image type, compensation and white-balance regions, mains frequency) and
// the run-time image status, above all the shared lamp record
// "/image/light_status". Records are the packed values of the sections.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Registers the model with its check; aborts the process on failure.
void image_data_model(void);

#define IMAGE_SWITCH_PATH "/image/switch"
#define IMAGE_COMMON_PATH "/image/common"
#define IMAGE_COMMON_BL_PATH "/image/common_back_light"
#define IMAGE_LIGHT_STATUS_PATH "/image/light_status"
#define IMAGE_TYPE_STATUS_PATH "/image/image_type_status"
#define IMAGE_DN_LAMP_STATE_PATH "/image/dn_lamp_state"
#define IMAGE_DN_ILLUMIN_PATH "/image/dn_switch_illumin"
#define IMAGE_DN_SWITCH_MODE_PATH "/image/dn_switch_mode"
#define IMAGE_DN_SWITCH_SENS_PATH "/image/dn_switch_sensitivity"
#define IMAGE_WTL_DN_SWITCH_MODE_PATH "/image/wtl_dn_switch_mode"
#define IMAGE_WTL_DN_SWITCH_SENS_PATH "/image/wtl_dn_switch_sensitivity"

// Error codes of the check.
#define IMAGE_ERR_SWITCH_MODE -60701
#define IMAGE_ERR_TIME -60702
#define IMAGE_ERR_FLIP -60703
#define IMAGE_ERR_ROTATE -60704
#define IMAGE_ERR_INF_TYPE -60705
#define IMAGE_ERR_INF_DELAY -60706
#define IMAGE_ERR_INF_SENS -60707
#define IMAGE_ERR_LUMA -60709
#define IMAGE_ERR_CONTRAST -60710
#define IMAGE_ERR_CHROMA -60711
#define IMAGE_ERR_SHARPNESS -60712
#define IMAGE_ERR_SATURATION -60713
#define IMAGE_ERR_EXP_TYPE -60714
#define IMAGE_ERR_SHUTTER -60715
#define IMAGE_ERR_EXP_GAIN -60716
#define IMAGE_ERR_WD_GAIN -60718
#define IMAGE_ERR_WB_TYPE -60719
#define IMAGE_ERR_WB_R -60720
#define IMAGE_ERR_WB_B -60721
#define IMAGE_ERR_WB_G -60722
#define IMAGE_ERR_D2N_MAX -60727
#define IMAGE_ERR_N2D_MAX -60728
#define IMAGE_ERR_NVM -60744
#define IMAGE_ERR_SCENE -60751
#define IMAGE_ERR_KEEP_TIME -60754
#define IMAGE_ERR_VIEW_DIST -60755
#define IMAGE_ERR_LDC -60756

// Image types of "/image/image_type_status".
enum {
    IMAGE_TYPE_COMMON = 0,
    IMAGE_TYPE_COMMON_BACK_LIGHT = 1,
    IMAGE_TYPE_DAY = 2,
    IMAGE_TYPE_NIGHT = 3,
    IMAGE_TYPE_SHED_DAY = 4,
    IMAGE_TYPE_SHED_NIGHT = 6,
    IMAGE_TYPE_AUTO_DAY = 11,
    IMAGE_TYPE_AUTO_NIGHT = 13,
    IMAGE_TYPE_COUNT = 18,
};

// Night-vision modes of "/image/switch".
enum {
    NVM_INF = 0,
    NVM_MD = 1,
    NVM_WTL = 2,
    NVM_DBL = 3,
    NVM_SHED = 4,
};

// "/image/switch" (84 bytes).
typedef struct __attribute__((packed)) ImageSwitch {
    uint32_t schedule_end_time;
    uint32_t schedule_start_time;
    uint32_t clear_licence_plate_mode;
    uint32_t switch_mode;              // "common", "auto_switch", "schedule_switch"
    uint32_t rotate_type;
    uint32_t flip_type;                // "off", "left_and_right", "up_and_down", "center"
    uint32_t ldc;
    uint32_t night_vision_mode;
    uint32_t full_color_people_enhance;
    uint32_t full_color_min_keep_time;
    uint32_t wtl_intensity_level;      // "1".."5"
    uint32_t wtl_force_time;
    uint32_t best_view_distance;
    uint32_t image_scene_mode;
    uint32_t image_scene_mode_common;
    uint32_t image_scene_mode_shedday;
    uint32_t image_scene_mode_shednight;
    uint32_t image_scene_mode_autoday;
    uint32_t image_scene_mode_autonight;
    uint32_t overexposure_people_suppression;
    uint32_t wtl_manual_start_flag;
} ImageSwitch;

// "/image/common" and "/image/common_back_light" (180 bytes).
typedef struct __attribute__((packed)) ImageCommonPara {
    uint8_t chroma;
    uint8_t luma;
    uint8_t sharpness;
    uint8_t saturation;
    uint8_t contrast;
    uint8_t inf_delay;
    uint8_t pad0[2];
    uint32_t style;
    uint8_t wd_gain;
    uint8_t exp_gain;
    uint8_t smartir_level;
    uint8_t auto_exp_gain_max;
    uint8_t wb_R_gain;
    uint8_t wb_B_gain;
    uint8_t wb_G_gain;
    uint8_t pad1;
    uint32_t wtl_sensitivity;
    uint8_t wtl_delay;
    uint8_t pad2[3];
    uint32_t wtl_sensitivity_day2night;
    uint32_t wtl_sensitivity_night2day;
    uint16_t iris_level;
    uint16_t lock_red_gain;
    uint16_t lock_gr_gain;
    uint16_t lock_gb_gain;
    uint16_t lock_blue_gain;
    uint16_t lock_red_colton;
    uint16_t lock_green_colton;
    uint16_t lock_blue_colton;
    uint16_t focus_limited;
    uint8_t pad3[2];
    uint32_t inf_start_time;
    uint32_t inf_end_time;
    uint32_t wtl_start_time;
    uint32_t wtl_end_time;
    uint32_t inf_sensitivity_day2night;
    uint32_t inf_sensitivity_night2day;
    uint32_t wide_dynamic;
    uint32_t high_light_compensation;
    uint32_t dehaze;
    uint32_t eis;
    uint32_t auto_exp_antiflicker;
    uint32_t inf_type;                 // "off", "on", "auto", "schedule"
    uint32_t inf_sensitivity;
    uint32_t wtl_type;
    uint32_t backlight;
    uint32_t area_compensation;
    uint32_t smartir;
    uint32_t exp_type;
    int32_t exp_level;
    char shutter[21];
    uint8_t pad4[3];
    uint32_t focus_type;
    uint32_t wb_type;
    uint32_t lock_source;
    uint32_t smartwtl;
    uint8_t smartwtl_level;
    uint8_t smartwtl_digital_level;
    uint8_t pad5[2];
    uint32_t light_freq_mode;          // "off", "auto", "50", "60"
} ImageCommonPara;

// The name other layers read the common layout by.
typedef ImageCommonPara ImageCommon;

// The 16 scene sections "/image/day" .. "/image/autonight_square" (164 bytes).
typedef struct __attribute__((packed)) ImageScenePara {
    uint8_t chroma;
    uint8_t luma;
    uint8_t sharpness;
    uint8_t saturation;
    uint8_t contrast;
    uint8_t inf_delay;
    uint8_t wd_gain;
    uint8_t exp_gain;
    uint8_t smartir_level;
    uint8_t auto_exp_gain_max;
    uint8_t wb_R_gain;
    uint8_t wb_B_gain;
    uint8_t wb_G_gain;
    uint8_t pad0[3];
    uint32_t wtl_sensitivity;
    uint8_t wtl_delay;
    uint8_t pad1[3];
    uint32_t wtl_sensitivity_day2night;
    uint32_t wtl_sensitivity_night2day;
    uint16_t iris_level;
    uint16_t lock_red_gain;
    uint16_t lock_gr_gain;
    uint16_t lock_gb_gain;
    uint16_t lock_blue_gain;
    uint16_t lock_red_colton;
    uint16_t lock_green_colton;
    uint16_t lock_blue_colton;
    uint16_t focus_limited;
    uint8_t pad2[2];
    uint32_t wtl_start_time;
    uint32_t wtl_end_time;
    uint32_t inf_sensitivity_day2night;
    uint32_t inf_sensitivity_night2day;
    uint32_t wide_dynamic;
    uint32_t high_light_compensation;
    uint32_t dehaze;
    uint32_t eis;
    uint32_t auto_exp_antiflicker;
    uint32_t inf_type;
    uint32_t inf_sensitivity;
    uint32_t wtl_type;
    uint32_t backlight;
    uint32_t area_compensation;
    uint32_t smartir;
    uint32_t exp_type;
    int32_t exp_level;
    char shutter[21];
    uint8_t pad3[3];
    uint32_t focus_type;
    uint32_t wb_type;
    uint32_t lock_source;
    uint32_t smartwtl;
    uint8_t smartwtl_level;
    uint8_t smartwtl_digital_level;
    uint8_t pad4[2];
} ImageScenePara;

// "/image/light_status": the shared lamp record, written whole with a change
// notice by every writer.
typedef struct __attribute__((packed)) LightStatus {
    uint8_t ir_setting_flag;
    uint8_t wl_setting_flag;
    uint8_t ir_user_bitmap;   // bit 0 lamp mode, bit 1 lens mask
    uint8_t wl_user_bitmap;   // bit 0 lamp mode or reverse, bit 1 lens mask, bit 2 test or manual start
    uint32_t ir_status;       // "off", "on"
    uint32_t wl_status;       // "off", "on", "blink"
} LightStatus;

// One entry of a region list (index 1 only).
typedef struct __attribute__((packed)) ImageRegion {
    uint8_t height;
    uint8_t width;
    uint8_t x_coor;
    uint8_t y_coor;
} ImageRegion;

typedef struct __attribute__((packed)) ImageDnSwitchSensitivity {
    uint32_t inf_sensitivity_starlight;
    uint32_t inf_sensitivity_normal;
} ImageDnSwitchSensitivity;

typedef struct __attribute__((packed)) ImageWtlDnSwitchSensitivity {
    uint32_t wtl_sensitivity_blacklight;
    uint32_t wtl_sensitivity_starlight;
    uint32_t wtl_sensitivity_normal;
} ImageWtlDnSwitchSensitivity;

// Section path of an image type (0..17), NULL for any other.
const char *image_type_section_path(uint32_t type);
// Packed size of that section (180 or 164), 0 for a wrong type.
uint32_t image_type_section_size(uint32_t type);
// Profile index (scene) of an image type: 0 outside 1..17.
uint32_t image_type_profile(int32_t type);

// The check of the model over candidate values (0 or an error code) and the
// pre-set hook that keeps the two smart white-lamp levels consistent.
struct ds_bin_area;
struct ds_request;
struct json_object;
int image_check(struct ds_bin_area *candidate);
int image_smartwtl_pre_set(struct ds_request *req, int method, const char *section, struct json_object *value,
                           int is_list);

// Section names of the 16 scene sets, in model order, and the list tables.
extern const char *const image_scene_sections[16];
// Area-compensation and white-balance lists, 16 each, in registration order.
extern const char *const *const image_ac_region_tables;
extern const char *const *const image_wb_region_tables;

#ifdef __cplusplus
}
static_assert(sizeof(ImageSwitch) == 84 && offsetof(ImageSwitch, wtl_manual_start_flag) == 80, "image switch");
static_assert(sizeof(ImageCommonPara) == 180 && offsetof(ImageCommonPara, shutter) == 132 &&
                  offsetof(ImageCommonPara, focus_type) == 156 && offsetof(ImageCommonPara, light_freq_mode) == 176,
              "image common");
static_assert(sizeof(ImageScenePara) == 164 && offsetof(ImageScenePara, shutter) == 120 &&
                  offsetof(ImageScenePara, focus_type) == 144 && offsetof(ImageScenePara, smartwtl_level) == 160,
              "image scene");
static_assert(sizeof(LightStatus) == 12, "light_status");
static_assert(sizeof(ImageRegion) == 4, "region");
#endif
