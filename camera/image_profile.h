// The image-profile data models: the ISP tuning ranges, exposure and window
// weight tables and lamp GPIO numbers of the board, one base profile
// ("image_profile") and four scene profiles, read-only, filled from the
// default configuration. The camera ISP layer reads them by
// "/<model>/<section>". Records are the packed values of the sections.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Each struct below is the exact byte image of one section, so member order, widths and reserved
// bytes are part of the data format, not a matter of style. Light conditions recur as name
// suffixes (day, night, ir_near, wtl), and tuning tables often come as min, middle and max rows of
// 16 values. The checks at the end pin sizes and selected offsets, but they sit inside the
// __cplusplus block, so a C build uses the same layouts without checking them. A changed member
// needs its section data and its check changed together.
#define IMAGE_PROFILE_COUNT 5
#define IMAGE_GPIO_NONE 999

// Registers the five models in their order (the process aborts when one
// cannot be registered).
void image_profile_register_models(void);
// Model name of a profile index 0..4; NULL for any other.
const char *image_profile_model_name(uint32_t index);

// Three 4-byte members, 12 bytes with no padding. The mirror names are listed in the order that
// fits the codes of image_region_flip: 1 turns x, 2 turns y, 3 turns both, and other values change
// nothing.
typedef struct MrAttr {
    int32_t mr_enable;
    uint32_t mirror_type;   // "off", "left_and_right", "up_and_down", "center"
    // The names follow the order of the ROTATE_ values in camera/image_services.h, where 0 is
    // ROTATE_CW90 and 3 is ROTATE_OFF. In that numbering a zeroed field means a clockwise turn,
    // not "off".
    uint32_t rotate_type;   // "clockwise_90", "anticlockwise_90", "anticlockwise_180", "off"
} MrAttr;

// Two 12-byte ranges are followed by 21 tables of 64 bytes: 24 + 21 * 64 = 1368. Contrast has
// separate day and night rows, while saturation has one general set plus ir_near and wtl sets, so
// the two groups cannot be indexed with the same light-condition number.
typedef struct CscRange {
    int32_t luma_range[3];
    int32_t hue_range[3];
    int32_t contrast_day_range_min[16];
    int32_t contrast_day_range_middle[16];
    int32_t contrast_day_range_max[16];
    int32_t contrast_night_range_min[16];
    int32_t contrast_night_range_middle[16];
    int32_t contrast_night_range_max[16];
    int32_t contrast_ir_near_range_min[16];
    int32_t contrast_ir_near_range_middle[16];
    int32_t contrast_ir_near_range_max[16];
    int32_t contrast_wtl_range_min[16];
    int32_t contrast_wtl_range_middle[16];
    int32_t contrast_wtl_range_max[16];
    int32_t sat_all_str_min[16];
    int32_t sat_all_str_middle[16];
    int32_t sat_all_str_max[16];
    int32_t sat_all_str_ir_near_min[16];
    int32_t sat_all_str_ir_near_middle[16];
    int32_t sat_all_str_ir_near_max[16];
    int32_t sat_all_str_wtl_min[16];
    int32_t sat_all_str_wtl_middle[16];
    int32_t sat_all_str_wtl_max[16];
} CscRange;

// Twenty tables follow the 12-byte range: 12 + 20 * 64 = 1292. Just the middle rows vary with the
// light; min and max are shared by all conditions. The texture tables have a night variant but
// none for ir_near or wtl, unlike the edge tables.
typedef struct SharpnessPara {
    int32_t sharpness_range[3];
    int32_t edgectrl_overshootlimit_min[16];
    int32_t edgectrl_overshootlimit_middle[16];
    int32_t edgectrl_overshootlimit_middle_night[16];
    int32_t edgectrl_overshootlimit_middle_ir_near[16];
    int32_t edgectrl_overshootlimit_middle_wtl[16];
    int32_t edgectrl_overshootlimit_max[16];
    int32_t edgectrl_undershootlimit_min[16];
    int32_t edgectrl_undershootlimit_middle[16];
    int32_t edgectrl_undershootlimit_middle_night[16];
    int32_t edgectrl_undershootlimit_middle_ir_near[16];
    int32_t edgectrl_undershootlimit_middle_wtl[16];
    int32_t edgectrl_undershootlimit_max[16];
    int32_t texturectrl_overshootlimit_min[16];
    int32_t texturectrl_overshootlimit_middle[16];
    int32_t texturectrl_overshootlimit_middle_night[16];
    int32_t texturectrl_overshootlimit_max[16];
    int32_t texturectrl_undershootlimit_min[16];
    int32_t texturectrl_undershootlimit_middle[16];
    int32_t texturectrl_undershootlimit_middle_night[16];
    int32_t texturectrl_undershootlimit_max[16];
} SharpnessPara;

// The eight gain pairs fill the first 64 bytes. Shutter limits and exposure tables exist twice, a
// plain set and a 60hz set with the same shape, so a change to one usually has a counterpart in
// the other.
typedef struct AeGainRange {
    int32_t sensor_gain_range_day[2];
    int32_t sensor_gain_range_night[2];
    int32_t sensor_gain_range_ir_near[2];
    int32_t sensor_gain_range_wtl[2];
    int32_t isp_gain_range_day[2];
    int32_t isp_gain_range_night[2];
    int32_t isp_gain_range_ir_near[2];
    int32_t isp_gain_range_wtl[2];
    int32_t max_shutter[3];
    int32_t max_shutter_60hz[3];
    // A flat run of 64 values at offset 88, after 64 bytes of gains and two 12-byte shutter
    // arrays. The type does not say how entries are grouped; the 60hz table follows at 88 + 256 =
    // 344.
    int32_t exptbl_entry[64];
    int32_t exptbl_entry_60hz[64];
} AeGainRange;

typedef struct AeConvergeThresh {
    int32_t conv_thresh[2];
    int32_t conv_thresh_clp[2];
} AeConvergeThresh;

// Nine byte maps of 1024 cells follow 32 bytes of eid: 32 + 9 * 1024 = 9248. One weight is a
// single byte, so it cannot exceed 255. At over 9 KB the record is a large local variable for a
// thread with a small stack.
typedef struct AeWinwgt {
    int32_t eid[8];
    uint8_t def_ae_winwgt_day[1024];
    uint8_t def_ae_winwgt_night[1024];
    uint8_t def_ae_winwgt_ir_near[1024];
    uint8_t def_ae_winwgt_wtl[1024];
    uint8_t top_ae_winwgt[1024];
    uint8_t btm_ae_winwgt[1024];
    uint8_t mid_ae_winwgt[1024];
    uint8_t left_ae_winwgt[1024];
    uint8_t right_ae_winwgt[1024];
} AeWinwgt;

typedef struct AeConvergeDefault {
    uint32_t conv_speed_y[4];
} AeConvergeDefault;

// The values in use and their _default copies are not laid out as two equal blocks: both counts
// come first, then the working curve, strength and sensitivity, then the defaults of those.
// Restoring defaults therefore has to go member by member; one block copy would miss the count.
typedef struct HlcAttr {
    // Two 16-bit counts share the first four bytes, which puts the first curve at offset 4 without
    // padding. The type admits values above the 16 slots of each curve, so the field alone does
    // not bound an index.
    uint16_t over_exp_lower_num_day;
    uint16_t over_exp_lower_num_day_default;
    int32_t over_exp_lower_y_day[16];
    int32_t over_exp_lower_x_day[16];
    uint32_t over_exp_strength;
    uint32_t over_exp_sensitivity;
    int32_t over_exp_lower_y_day_default[16];
    int32_t over_exp_lower_x_day_default[16];
    uint32_t over_exp_strength_default;
    uint32_t over_exp_sensitivity_default;
} HlcAttr;

// With byte members only, the record is 2 bytes long and is not rounded up to 4, so a buffer or
// length check must use sizeof and not assume whole words.
typedef struct DehazeAttr {
    uint8_t dehaze_enable;
    uint8_t dehaze_default;
} DehazeAttr;

// The nine strategy sections share this layout.
typedef struct StrategyAttr {
    uint32_t strategy_type;   // "brighttone", "darktone", "auto"
    int32_t strategy_strength;
    int32_t strategy_sensitivity;
    int32_t strategy_weighting;
    // Signed and not limited by the type, while each curve below has 8 slots; a loop driven by it
    // needs its own bound of 0 to 8.
    int32_t points_num;
    // Starts at offset 20 after five 4-byte values. The x and y halves of the curve are separate
    // arrays, so point i is lut_4x[i] with lut_4y[i], the latter starting at 20 + 32 = 52.
    int32_t lut_4x[8];
    int32_t lut_4y[8];
} StrategyAttr;

// The two leading 16-bit members stand in the opposite order to those of SmartIrPara. Swapping
// them would keep the size of 228 and the checked offset, so the compiler would not notice; code
// must go through the member names and not share one header layout between the two records.
typedef struct SmartWtlPara {
    uint16_t exp_level_num;
    uint16_t pwm_control_interval;
    uint32_t exp_up_thresh[16];
    uint32_t exp_down_thresh[16];
    uint16_t pwm_duty[16];
    int32_t pwm_duty_offset_zone_compensation[16];
} SmartWtlPara;

// Holds 8 threshold levels where SmartWtlPara holds 16. The four nature_rate blocks each pair a
// double with 8 offsets, taking 8 + 32 = 40 bytes, so they start at 152, 192, 232 and 272.
typedef struct SmartIrPara {
    uint16_t pwm_control_interval;
    uint16_t exp_level_num;
    uint32_t exp_up_thresh[8];
    uint32_t exp_down_thresh[8];
    // Three times as long as the 8-entry threshold arrays beside it, so a level number alone does
    // not address every element.
    uint16_t pwm_duty[24];
    int32_t pwm_duty_offset_zone_compensation[8];
    // The members before this end at 148. These four bytes bring the first double to 152, a
    // multiple of 8, and spell out the gap instead of leaving it to the alignment rules of the
    // platform.
    uint8_t reserved0[4];
    double nature_rate_thresh_0;
    int32_t nature_rate_pwm_offset_0[8];
    double nature_rate_thresh_1;
    int32_t nature_rate_pwm_offset_1[8];
    double nature_rate_thresh_2;
    int32_t nature_rate_pwm_offset_2[8];
    double nature_rate_thresh_3;
    int32_t nature_rate_pwm_offset_3[8];
    uint16_t nature_rate_threshold_num;
    // Fills 314 to 320, because a record with 8-byte aligned doubles has a size that is a multiple
    // of 8.
    uint8_t reserved1[6];
} SmartIrPara;

// Eight rows of 7 values come first, one slot per custom level. The clp tables are flat with 112 =
// 7 * 16 elements, which leaves room for 16 points for each of the 7 levels.
typedef struct CustomExposureLevelAttr {
    int32_t custom_day_ev_level[7];
    int32_t custom_day_grad_level[7];
    int32_t custom_night_ev_level[7];
    int32_t custom_night_grad_level[7];
    int32_t custom_ir_near_ev_level[7];
    int32_t custom_ir_near_grad_level[7];
    int32_t custom_wtl_ev_level[7];
    int32_t custom_wtl_grad_level[7];
    uint16_t custom_num_of_points_clp[7];
    // Seven 16-bit counts end at 224 + 14 = 238; these two bytes bring the 32-bit tables to offset
    // 240.
    uint8_t reserved0[2];
    uint32_t custom_4y_clp[112];
    uint32_t custom_4x_clp[112];
    uint32_t custom_4y_def_clp[112];
    uint32_t custom_4x_def_clp[112];
} CustomExposureLevelAttr;

// After two flags come 19 tables of 16 integers, 8 + 19 * 64 = 1224, and then 14 byte tables of
// 96, which makes 2568. Only the strength group has clp and hightemp_wtl rows, so the groups
// differ in their number of defaults.
typedef struct WdrPara {
    int32_t wdr_improved;
    int32_t wdr_enable;
    int32_t wdr_strength_min[16];
    int32_t wdr_strength_middle[16];
    int32_t wdr_strength_max[16];
    int32_t wdr_strength_def_day[16];
    int32_t wdr_strength_def_night[16];
    int32_t wdr_strength_def_ir_near[16];
    int32_t wdr_strength_def_wtl[16];
    int32_t wdr_strength_def_clp[16];
    int32_t wdr_strength_def_hightemp_wtl[16];
    int32_t hdr_strength_min[16];
    int32_t hdr_strength_middle[16];
    int32_t hdr_strength_max[16];
    int32_t detail_enhance_min[16];
    int32_t detail_enhance_middle[16];
    int32_t detail_enhance_max[16];
    int32_t detail_enhance_def_day[16];
    int32_t detail_enhance_def_night[16];
    int32_t detail_enhance_def_ir_near[16];
    int32_t detail_enhance_def_wtl[16];
    // From here the element type changes from 32-bit to 8-bit and the length from 16 to 96, so the
    // tables above and below cannot share a copy or index routine.
    uint8_t sharpeness_scl_lut_min[96];
    uint8_t sharpeness_scl_lut_middle[96];
    uint8_t sharpeness_scl_lut_max[96];
    uint8_t sharpeness_scl_lut_def_day[96];
    uint8_t sharpeness_scl_lut_def_night[96];
    uint8_t sharpeness_scl_lut_def_ir_near[96];
    uint8_t sharpeness_scl_lut_def_wtl[96];
    uint8_t sharpeness_detail_by_y_min[96];
    uint8_t sharpeness_detail_by_y_middle[96];
    uint8_t sharpeness_detail_by_y_max[96];
    uint8_t sharpeness_detail_by_y_def_day[96];
    uint8_t sharpeness_detail_by_y_def_night[96];
    uint8_t sharpeness_detail_by_y_def_ir_near[96];
    uint8_t sharpeness_detail_by_y_def_wtl[96];
} WdrPara;

typedef struct WbPara {
    int32_t rgbg_strength_range[3];
    int32_t rgb_gain_lcd[4];
    int32_t rgb_gain_nature[4];
    int32_t rgb_gain_incand[4];
    int32_t rgb_gain_warm[4];
} WbPara;

// A lamp's first pin and its three _extra pins are adjacent but are separate members: the infrared
// pins sit at 36 and at 40 to 52. Walk the extras through their own array instead of indexing past
// the first pin.
typedef struct IrGpioAttr {
    uint8_t wl_led_blink_duty_cycle;
    uint8_t reserved0[3];
    uint32_t bin_to_ir_sleep_time;
    int32_t ir_cut_gpio_port;
    int32_t ir_cut_mcu_gpio_port;
    int32_t wl_led_mcu_gpio_num;
    int32_t wl_led_mcu_gpio_ports[4];
    int32_t ir_led_gpio_port;
    int32_t ir_led_gpio_port_extra[3];
    int32_t wl_led_gpio_port;
    int32_t wl_led_gpio_port_extra[3];
    int32_t ir_led_pwm_port;
    int32_t ir_led_pwm_port_extra[3];
    // Sixteen bytes that keep wl_led_pwm_port at offset 100; removing them would shift every
    // member that follows.
    uint8_t reserved1[16];
    int32_t wl_led_pwm_port;
    int32_t wl_led_pwm_port_extra[3];
    int32_t ir_cut_double_gpio_ports[2];
    int32_t color_switch_gpio_port;
    int32_t color_switch_ir_level;
} IrGpioAttr;

typedef struct AdcAttr {
    int32_t ir_adc_voltage_gpio_port;
    int32_t voltage_thresh[2];
    int32_t sample_times;
    int32_t sample_delay;
    int32_t start_delay;
    int32_t ir_duty_cycle[3];
    int32_t ir_near_duty_cycle[3];
    int32_t wl_duty_cycle[3];
} AdcAttr;

// The maximum stands before the minimum here, unlike the min, middle, max order of CscRange, so a
// positional initializer copied from another record would swap the limits.
typedef struct WlThresh {
    int32_t wl_digital_intensity_max;
    int32_t wl_digital_intensity_min;
    int32_t wl_thresh_day[8];
    int32_t wl_thresh_night[8];
    int32_t wl_intensity[5];
} WlThresh;

// Members run from 32-bit to 16-bit to 8-bit elements, so no gaps arise: 28 + 5 * 64 + 3 * 32 =
// 444. A wider member added at the end could bring in padding.
typedef struct HntPara {
    int32_t hnt_enable;
    uint32_t temp_addr[2];
    uint32_t temp_thresh[2];
    uint32_t max_isp_gain[2];
    uint16_t blacklevel_auto_val_r[32];
    uint16_t blacklevel_auto_val_gr[32];
    uint16_t blacklevel_auto_val_gb[32];
    uint16_t blacklevel_auto_val_b[32];
    uint16_t nr3d_md_gain[32];
    uint8_t blend_ratio[32];
    uint8_t diff_gain_center_neighbor[32];
    uint8_t saturation_all_str[32];
} HntPara;

// Three weight maps and twelve 16-entry tables end at 3072 + 768 = 3840. Each light condition has
// one x table shared by its max, default and min y tables, so a changed x point affects all three.
typedef struct FssFaceExposure {
    uint8_t fss_ae_winwgt_day[1024];
    uint8_t fss_ae_winwgt_night[1024];
    uint8_t fss_ae_winwgt_wtl[1024];
    int32_t fss_ae_target_x_day[16];
    int32_t fss_ae_target_y_day_max[16];
    int32_t fss_ae_target_y_day_default[16];
    int32_t fss_ae_target_y_day_min[16];
    int32_t fss_ae_target_x_night[16];
    int32_t fss_ae_target_y_night_max[16];
    int32_t fss_ae_target_y_night_default[16];
    int32_t fss_ae_target_y_night_min[16];
    int32_t fss_ae_target_x_wtl[16];
    int32_t fss_ae_target_y_wtl_max[16];
    int32_t fss_ae_target_y_wtl_default[16];
    int32_t fss_ae_target_y_wtl_min[16];
    uint8_t num_of_ae_target_point_day;
    uint8_t num_of_ae_target_point_night;
    uint8_t num_of_ae_target_point_wtl;
    // Puts the 16-bit weight on the even offset 3844, after three single-byte counts.
    uint8_t reserved0;
    uint16_t face_ae_weight;
    uint8_t reserved1[2];
} FssFaceExposure;

// Coefficients are kept as text of up to 16 bytes each, not as numbers, so a reader has to convert
// them. One set takes (9 + 5) * 16 = 224 bytes, and the second set follows directly.
typedef struct CalibratedParams {
    char cali_params_k_0[9][16];
    char cali_params_d_0[5][16];
    char cali_params_k_1[9][16];
    char cali_params_d_1[5][16];
} CalibratedParams;

typedef struct FovInfo {
    uint32_t h_fov;
    uint32_t v_fov;
    uint32_t d_fov;
} FovInfo;

#ifdef __cplusplus
}
// A size check alone misses two equally wide members that trade places, so the larger records also
// pin offsets. The pinned members are samples; a reordering between them can still compile.
static_assert(sizeof(MrAttr) == 12, "mr_attr");
static_assert(sizeof(CscRange) == 1368 && offsetof(CscRange, sat_all_str_wtl_max) == 1304, "csc_range");
static_assert(sizeof(SharpnessPara) == 1292 && offsetof(SharpnessPara, texturectrl_undershootlimit_max) == 1228,
              "sharpness_para");
static_assert(sizeof(AeGainRange) == 600 && offsetof(AeGainRange, max_shutter) == 64 &&
                  offsetof(AeGainRange, exptbl_entry_60hz) == 344,
              "ae_gain_range");
static_assert(sizeof(AeConvergeThresh) == 16, "ae_converge_thresh");
static_assert(sizeof(AeWinwgt) == 9248 && offsetof(AeWinwgt, right_ae_winwgt) == 8224, "ae_winwgt");
static_assert(sizeof(AeConvergeDefault) == 16, "ae_converge_default");
static_assert(sizeof(HlcAttr) == 276 && offsetof(HlcAttr, over_exp_strength) == 132 &&
                  offsetof(HlcAttr, over_exp_sensitivity_default) == 272,
              "hlc");
static_assert(sizeof(DehazeAttr) == 2, "dehaze");
static_assert(sizeof(StrategyAttr) == 84 && offsetof(StrategyAttr, lut_4y) == 52, "strategy");
static_assert(sizeof(SmartWtlPara) == 228 && offsetof(SmartWtlPara, pwm_duty_offset_zone_compensation) == 164,
              "smart_wtl_para");
static_assert(sizeof(SmartIrPara) == 320 && offsetof(SmartIrPara, nature_rate_thresh_0) == 152 &&
                  offsetof(SmartIrPara, nature_rate_threshold_num) == 312,
              "smart_ir_para");
static_assert(sizeof(CustomExposureLevelAttr) == 2032 && offsetof(CustomExposureLevelAttr, custom_4y_clp) == 240 &&
                  offsetof(CustomExposureLevelAttr, custom_4x_def_clp) == 1584,
              "custom_exposure_level_attr");
static_assert(sizeof(WdrPara) == 2568 && offsetof(WdrPara, sharpeness_scl_lut_min) == 1224 &&
                  offsetof(WdrPara, sharpeness_detail_by_y_def_wtl) == 2472,
              "wdr_para");
static_assert(sizeof(WbPara) == 76, "wb_para");
static_assert(sizeof(IrGpioAttr) == 132 && offsetof(IrGpioAttr, ir_cut_gpio_port) == 8 &&
                  offsetof(IrGpioAttr, ir_led_gpio_port) == 36 && offsetof(IrGpioAttr, ir_led_gpio_port_extra) == 40 &&
                  offsetof(IrGpioAttr, wl_led_gpio_port) == 52 && offsetof(IrGpioAttr, wl_led_pwm_port) == 100 &&
                  offsetof(IrGpioAttr, ir_cut_double_gpio_ports) == 116 &&
                  offsetof(IrGpioAttr, color_switch_ir_level) == 128,
              "ir_gpio_attr");
static_assert(sizeof(AdcAttr) == 60, "adc_attr");
static_assert(sizeof(WlThresh) == 92, "wl_thresh");
static_assert(sizeof(HntPara) == 444 && offsetof(HntPara, saturation_all_str) == 412, "hnt_para");
static_assert(sizeof(FssFaceExposure) == 3848 && offsetof(FssFaceExposure, num_of_ae_target_point_day) == 3840 &&
                  offsetof(FssFaceExposure, face_ae_weight) == 3844,
              "fss_face_exposure");
static_assert(sizeof(CalibratedParams) == 448 && offsetof(CalibratedParams, cali_params_d_1) == 368,
              "calibrated_params");
static_assert(sizeof(FovInfo) == 12, "fov_info");
#endif
