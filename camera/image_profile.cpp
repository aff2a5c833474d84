// The image-profile data models: one static table per model, one section
// per entry, each section a read-only segment for root only. Values come
// from the default configuration ("/etc/default/image_profile*").
#include "camera/image_profile.h"

#include <cstdio>
#include <cstdlib>

#include "core/models/model_desc.h"

namespace {

// Builds the five image-profile data models as constant data and registers them at start-up. The
// tables stack upwards: option lists give each struct field a type and byte offset, segments tie
// an option list to its struct's size, sections name the segments, and each model's one table
// points at a section list. The first model gets the full list and the four scene models share a
// shorter one. The model's name, table, descriptor and failure text are matched by array index
// alone, so these arrays must keep the same order. Registration walks that index, and the name
// lookup reads the same name array.
MD_NAMES(k_mirror_type, "off", "left_and_right", "up_and_down", "center");
// "off" comes last here but first in k_mirror_type, so the two lists don't share a position for
// it.
MD_NAMES(k_rotate_type, "clockwise_90", "anticlockwise_90", "anticlockwise_180", "off");
MD_NAMES(k_strategy_type, "brighttone", "darktone", "auto");

// Shape descriptors shared by the option lists below: element count, element type and bytes per
// element. The byte size given in each MD_ARR must equal count times element size, so k_i32_16
// goes with 16 * 4 = 64. A field whose length changes needs a descriptor of the new count as well
// as a new size and new offsets after it.
const ds_array_extra k_i32_16 = MD_INT_ARRAY(16, OPT_TYPE_INT32, 4);
const ds_array_extra k_i32_2 = MD_INT_ARRAY(2, OPT_TYPE_INT32, 4);
const ds_array_extra k_i32_3 = MD_INT_ARRAY(3, OPT_TYPE_INT32, 4);
const ds_array_extra k_i32_4 = MD_INT_ARRAY(4, OPT_TYPE_INT32, 4);
const ds_array_extra k_i32_5 = MD_INT_ARRAY(5, OPT_TYPE_INT32, 4);
const ds_array_extra k_i32_64 = MD_INT_ARRAY(64, OPT_TYPE_INT32, 4);
const ds_array_extra k_i32_7 = MD_INT_ARRAY(7, OPT_TYPE_INT32, 4);
const ds_array_extra k_i32_8 = MD_INT_ARRAY(8, OPT_TYPE_INT32, 4);
// Each string takes 16 bytes in the struct, one more than the 15 given here, which leaves room for
// the terminator: 5 strings fill 80 bytes and 9 fill 144, as CalibratedParams uses them.
const ds_array_extra k_str_5_15 = MD_STR_ARRAY(5, 15);
const ds_array_extra k_str_9_15 = MD_STR_ARRAY(9, 15);
// The 16-bit shapes take two bytes per element, so k_u16_32 fills the same 64 bytes as k_i32_16.
// An equal byte size therefore doesn't show that two descriptors can be swapped.
const ds_array_extra k_u16_16 = MD_INT_ARRAY(16, OPT_TYPE_UINT16, 2);
const ds_array_extra k_u16_24 = MD_INT_ARRAY(24, OPT_TYPE_UINT16, 2);
const ds_array_extra k_u16_32 = MD_INT_ARRAY(32, OPT_TYPE_UINT16, 2);
const ds_array_extra k_u16_7 = MD_INT_ARRAY(7, OPT_TYPE_UINT16, 2);
// 112 is 7 * 16. The arrays of this shape sit in CustomExposureLevelAttr beside arrays of seven
// entries, and each takes 448 bytes.
const ds_array_extra k_u32_112 = MD_INT_ARRAY(112, OPT_TYPE_UINT32, 4);
const ds_array_extra k_u32_16 = MD_INT_ARRAY(16, OPT_TYPE_UINT32, 4);
const ds_array_extra k_u32_2 = MD_INT_ARRAY(2, OPT_TYPE_UINT32, 4);
const ds_array_extra k_u32_4 = MD_INT_ARRAY(4, OPT_TYPE_UINT32, 4);
const ds_array_extra k_u32_8 = MD_INT_ARRAY(8, OPT_TYPE_UINT32, 4);
const ds_array_extra k_u8_1024 = MD_INT_ARRAY(1024, OPT_TYPE_UINT8, 1);
const ds_array_extra k_u8_32 = MD_INT_ARRAY(32, OPT_TYPE_UINT8, 1);
const ds_array_extra k_u8_96 = MD_INT_ARRAY(96, OPT_TYPE_UINT8, 1);

// In the option lists the number after the field name is its byte offset in the struct. It is
// written by hand, so inserting, removing or resizing a field means moving the offset of each
// field behind it. The enums here take four bytes each, at 4 and 8.
const ds_option_desc k_opts_MrAttr[] = {
    MD_I32(MrAttr, mr_enable, 0),
    MD_ENUM(MrAttr, mirror_type, 4, k_mirror_type),
    MD_ENUM(MrAttr, rotate_type, 8, k_rotate_type),
};

// After the two three-int ranges, which end at byte 24, 21 arrays of 64 bytes follow without gaps,
// so array n, counted from 0, starts at 24 + 64 * n. contrast_wtl_range_min is n = 9 and lands on
// 600. Each lighting condition has a min, middle and max array. The saturation group has no night
// set of its own, unlike the contrast group.
const ds_option_desc k_opts_CscRange[] = {
    MD_ARR(CscRange, luma_range, 0, 12, k_i32_3),
    MD_ARR(CscRange, hue_range, 12, 12, k_i32_3),
    MD_ARR(CscRange, contrast_day_range_min, 24, 64, k_i32_16),
    MD_ARR(CscRange, contrast_day_range_middle, 88, 64, k_i32_16),
    MD_ARR(CscRange, contrast_day_range_max, 152, 64, k_i32_16),
    MD_ARR(CscRange, contrast_night_range_min, 216, 64, k_i32_16),
    MD_ARR(CscRange, contrast_night_range_middle, 280, 64, k_i32_16),
    MD_ARR(CscRange, contrast_night_range_max, 344, 64, k_i32_16),
    MD_ARR(CscRange, contrast_ir_near_range_min, 408, 64, k_i32_16),
    MD_ARR(CscRange, contrast_ir_near_range_middle, 472, 64, k_i32_16),
    MD_ARR(CscRange, contrast_ir_near_range_max, 536, 64, k_i32_16),
    MD_ARR(CscRange, contrast_wtl_range_min, 600, 64, k_i32_16),
    MD_ARR(CscRange, contrast_wtl_range_middle, 664, 64, k_i32_16),
    MD_ARR(CscRange, contrast_wtl_range_max, 728, 64, k_i32_16),
    MD_ARR(CscRange, sat_all_str_min, 792, 64, k_i32_16),
    MD_ARR(CscRange, sat_all_str_middle, 856, 64, k_i32_16),
    MD_ARR(CscRange, sat_all_str_max, 920, 64, k_i32_16),
    MD_ARR(CscRange, sat_all_str_ir_near_min, 984, 64, k_i32_16),
    MD_ARR(CscRange, sat_all_str_ir_near_middle, 1048, 64, k_i32_16),
    MD_ARR(CscRange, sat_all_str_ir_near_max, 1112, 64, k_i32_16),
    MD_ARR(CscRange, sat_all_str_wtl_min, 1176, 64, k_i32_16),
    MD_ARR(CscRange, sat_all_str_wtl_middle, 1240, 64, k_i32_16),
    MD_ARR(CscRange, sat_all_str_wtl_max, 1304, 64, k_i32_16),
};

// The min and max curves exist once per limit, while the middle curve has variants by lighting
// condition. The edge limits have night, ir_near and wtl variants, the texture limits just a night
// one, so code that picks a middle curve can't treat both groups alike. The twelve edge arrays end
// at 12 + 12 * 64 = 780, where the texture arrays begin.
const ds_option_desc k_opts_SharpnessPara[] = {
    MD_ARR(SharpnessPara, sharpness_range, 0, 12, k_i32_3),
    MD_ARR(SharpnessPara, edgectrl_overshootlimit_min, 12, 64, k_i32_16),
    MD_ARR(SharpnessPara, edgectrl_overshootlimit_middle, 76, 64, k_i32_16),
    MD_ARR(SharpnessPara, edgectrl_overshootlimit_middle_night, 140, 64, k_i32_16),
    MD_ARR(SharpnessPara, edgectrl_overshootlimit_middle_ir_near, 204, 64, k_i32_16),
    MD_ARR(SharpnessPara, edgectrl_overshootlimit_middle_wtl, 268, 64, k_i32_16),
    MD_ARR(SharpnessPara, edgectrl_overshootlimit_max, 332, 64, k_i32_16),
    MD_ARR(SharpnessPara, edgectrl_undershootlimit_min, 396, 64, k_i32_16),
    MD_ARR(SharpnessPara, edgectrl_undershootlimit_middle, 460, 64, k_i32_16),
    MD_ARR(SharpnessPara, edgectrl_undershootlimit_middle_night, 524, 64, k_i32_16),
    MD_ARR(SharpnessPara, edgectrl_undershootlimit_middle_ir_near, 588, 64, k_i32_16),
    MD_ARR(SharpnessPara, edgectrl_undershootlimit_middle_wtl, 652, 64, k_i32_16),
    MD_ARR(SharpnessPara, edgectrl_undershootlimit_max, 716, 64, k_i32_16),
    MD_ARR(SharpnessPara, texturectrl_overshootlimit_min, 780, 64, k_i32_16),
    MD_ARR(SharpnessPara, texturectrl_overshootlimit_middle, 844, 64, k_i32_16),
    MD_ARR(SharpnessPara, texturectrl_overshootlimit_middle_night, 908, 64, k_i32_16),
    MD_ARR(SharpnessPara, texturectrl_overshootlimit_max, 972, 64, k_i32_16),
    MD_ARR(SharpnessPara, texturectrl_undershootlimit_min, 1036, 64, k_i32_16),
    MD_ARR(SharpnessPara, texturectrl_undershootlimit_middle, 1100, 64, k_i32_16),
    MD_ARR(SharpnessPara, texturectrl_undershootlimit_middle_night, 1164, 64, k_i32_16),
    MD_ARR(SharpnessPara, texturectrl_undershootlimit_max, 1228, 64, k_i32_16),
};

// The gain ranges are pairs, one per lighting condition, first for the sensor and then for the
// ISP. The shutter limits and exposure tables come in two versions, the second for 60 Hz, with the
// same shape as the first. An exposure table holds 64 ints, so the 60 Hz one starts at 88 + 256 =
// 344.
const ds_option_desc k_opts_AeGainRange[] = {
    MD_ARR(AeGainRange, sensor_gain_range_day, 0, 8, k_i32_2),
    MD_ARR(AeGainRange, sensor_gain_range_night, 8, 8, k_i32_2),
    MD_ARR(AeGainRange, sensor_gain_range_ir_near, 16, 8, k_i32_2),
    MD_ARR(AeGainRange, sensor_gain_range_wtl, 24, 8, k_i32_2),
    MD_ARR(AeGainRange, isp_gain_range_day, 32, 8, k_i32_2),
    MD_ARR(AeGainRange, isp_gain_range_night, 40, 8, k_i32_2),
    MD_ARR(AeGainRange, isp_gain_range_ir_near, 48, 8, k_i32_2),
    MD_ARR(AeGainRange, isp_gain_range_wtl, 56, 8, k_i32_2),
    MD_ARR(AeGainRange, max_shutter, 64, 12, k_i32_3),
    MD_ARR(AeGainRange, max_shutter_60hz, 76, 12, k_i32_3),
    MD_ARR(AeGainRange, exptbl_entry, 88, 256, k_i32_64),
    MD_ARR(AeGainRange, exptbl_entry_60hz, 344, 256, k_i32_64),
};

const ds_option_desc k_opts_AeConvergeThresh[] = {
    MD_ARR(AeConvergeThresh, conv_thresh, 0, 8, k_i32_2),
    MD_ARR(AeConvergeThresh, conv_thresh_clp, 8, 8, k_i32_2),
};

// Eight ints come first, then nine weight maps of 1024 one-byte cells, so map n starts at 32 +
// 1024 * n: mid_ae_winwgt is n = 6, at 6176. The first four maps go by lighting condition, the
// other five by picture area.
const ds_option_desc k_opts_AeWinwgt[] = {
    MD_ARR(AeWinwgt, eid, 0, 32, k_i32_8),
    MD_ARR(AeWinwgt, def_ae_winwgt_day, 32, 1024, k_u8_1024),
    MD_ARR(AeWinwgt, def_ae_winwgt_night, 1056, 1024, k_u8_1024),
    MD_ARR(AeWinwgt, def_ae_winwgt_ir_near, 2080, 1024, k_u8_1024),
    MD_ARR(AeWinwgt, def_ae_winwgt_wtl, 3104, 1024, k_u8_1024),
    MD_ARR(AeWinwgt, top_ae_winwgt, 4128, 1024, k_u8_1024),
    MD_ARR(AeWinwgt, btm_ae_winwgt, 5152, 1024, k_u8_1024),
    MD_ARR(AeWinwgt, mid_ae_winwgt, 6176, 1024, k_u8_1024),
    MD_ARR(AeWinwgt, left_ae_winwgt, 7200, 1024, k_u8_1024),
    MD_ARR(AeWinwgt, right_ae_winwgt, 8224, 1024, k_u8_1024),
};

const ds_option_desc k_opts_AeConvergeDefault[] = {
    MD_ARR(AeConvergeDefault, conv_speed_y, 0, 16, k_u32_4),
};

// Each working value has a _default twin. The arrays, strength and sensitivity have theirs 136
// bytes further on (4 and 140, 132 and 268), but the two 16-bit counts sit side by side at 0 and
// 2. One block copy from the default half therefore misses the count.
const ds_option_desc k_opts_HlcAttr[] = {
    MD_U16(HlcAttr, over_exp_lower_num_day, 0),
    MD_U16(HlcAttr, over_exp_lower_num_day_default, 2),
    MD_ARR(HlcAttr, over_exp_lower_y_day, 4, 64, k_i32_16),
    MD_ARR(HlcAttr, over_exp_lower_x_day, 68, 64, k_i32_16),
    MD_U32(HlcAttr, over_exp_strength, 132),
    MD_U32(HlcAttr, over_exp_sensitivity, 136),
    MD_ARR(HlcAttr, over_exp_lower_y_day_default, 140, 64, k_i32_16),
    MD_ARR(HlcAttr, over_exp_lower_x_day_default, 204, 64, k_i32_16),
    MD_U32(HlcAttr, over_exp_strength_default, 268),
    MD_U32(HlcAttr, over_exp_sensitivity_default, 272),
};

const ds_option_desc k_opts_DehazeAttr[] = {
    MD_U8(DehazeAttr, dehaze_enable, 0),
    MD_U8(DehazeAttr, dehaze_default, 1),
};

// One layout serves nine segments, so a change here alters nine sections of the first model and
// six of each scene model. lut_4x and lut_4y have room for eight values each, which bounds any use
// of points_num as a loop limit.
const ds_option_desc k_opts_StrategyAttr[] = {
    MD_ENUM(StrategyAttr, strategy_type, 0, k_strategy_type),
    MD_I32(StrategyAttr, strategy_strength, 4),
    MD_I32(StrategyAttr, strategy_sensitivity, 8),
    MD_I32(StrategyAttr, strategy_weighting, 12),
    MD_I32(StrategyAttr, points_num, 16),
    MD_ARR(StrategyAttr, lut_4x, 20, 32, k_i32_8),
    MD_ARR(StrategyAttr, lut_4y, 52, 32, k_i32_8),
};

// exp_level_num comes before pwm_control_interval here, while SmartIrPara has them the other way
// round. Both are 16-bit, so mixing up the two layouts would swap the values without any error of
// type or size.
const ds_option_desc k_opts_SmartWtlPara[] = {
    MD_U16(SmartWtlPara, exp_level_num, 0),
    MD_U16(SmartWtlPara, pwm_control_interval, 2),
    MD_ARR(SmartWtlPara, exp_up_thresh, 4, 64, k_u32_16),
    MD_ARR(SmartWtlPara, exp_down_thresh, 68, 64, k_u32_16),
    MD_ARR(SmartWtlPara, pwm_duty, 132, 32, k_u16_16),
    MD_ARR(SmartWtlPara, pwm_duty_offset_zone_compensation, 164, 64, k_i32_16),
};

// The thresholds have eight entries, but pwm_duty has 24, three times as many. The first double
// sits at 152 and not at 148, where the array before it ends, because it needs 8-byte alignment.
// From there each threshold and its eight offsets form a 40-byte step: 152, 192, 232, 272.
const ds_option_desc k_opts_SmartIrPara[] = {
    MD_U16(SmartIrPara, pwm_control_interval, 0),
    MD_U16(SmartIrPara, exp_level_num, 2),
    MD_ARR(SmartIrPara, exp_up_thresh, 4, 32, k_u32_8),
    MD_ARR(SmartIrPara, exp_down_thresh, 36, 32, k_u32_8),
    MD_ARR(SmartIrPara, pwm_duty, 68, 48, k_u16_24),
    MD_ARR(SmartIrPara, pwm_duty_offset_zone_compensation, 116, 32, k_i32_8),
    MD_DBL(SmartIrPara, nature_rate_thresh_0, 152),
    MD_ARR(SmartIrPara, nature_rate_pwm_offset_0, 160, 32, k_i32_8),
    MD_DBL(SmartIrPara, nature_rate_thresh_1, 192),
    MD_ARR(SmartIrPara, nature_rate_pwm_offset_1, 200, 32, k_i32_8),
    MD_DBL(SmartIrPara, nature_rate_thresh_2, 232),
    MD_ARR(SmartIrPara, nature_rate_pwm_offset_2, 240, 32, k_i32_8),
    MD_DBL(SmartIrPara, nature_rate_thresh_3, 272),
    MD_ARR(SmartIrPara, nature_rate_pwm_offset_3, 280, 32, k_i32_8),
    MD_U16(SmartIrPara, nature_rate_threshold_num, 312),
};

// Levels come as arrays of seven, an ev and a grad array per lighting condition. The seven 16-bit
// counts end at 224 + 14 = 238, and two bytes of padding bring the 32-bit arrays to 240. The _def_
// pair of curves has the same size as the working pair and follows it directly, 896 bytes further
// on.
const ds_option_desc k_opts_CustomExposureLevelAttr[] = {
    MD_ARR(CustomExposureLevelAttr, custom_day_ev_level, 0, 28, k_i32_7),
    MD_ARR(CustomExposureLevelAttr, custom_day_grad_level, 28, 28, k_i32_7),
    MD_ARR(CustomExposureLevelAttr, custom_night_ev_level, 56, 28, k_i32_7),
    MD_ARR(CustomExposureLevelAttr, custom_night_grad_level, 84, 28, k_i32_7),
    MD_ARR(CustomExposureLevelAttr, custom_ir_near_ev_level, 112, 28, k_i32_7),
    MD_ARR(CustomExposureLevelAttr, custom_ir_near_grad_level, 140, 28, k_i32_7),
    MD_ARR(CustomExposureLevelAttr, custom_wtl_ev_level, 168, 28, k_i32_7),
    MD_ARR(CustomExposureLevelAttr, custom_wtl_grad_level, 196, 28, k_i32_7),
    MD_ARR(CustomExposureLevelAttr, custom_num_of_points_clp, 224, 14, k_u16_7),
    MD_ARR(CustomExposureLevelAttr, custom_4y_clp, 240, 448, k_u32_112),
    MD_ARR(CustomExposureLevelAttr, custom_4x_clp, 688, 448, k_u32_112),
    MD_ARR(CustomExposureLevelAttr, custom_4y_def_clp, 1136, 448, k_u32_112),
    MD_ARR(CustomExposureLevelAttr, custom_4x_def_clp, 1584, 448, k_u32_112),
};

// Two ints are followed by 19 arrays of 64 bytes, up to 1224, and then 14 byte tables of 96. The
// _def_ arrays go by lighting condition, but the groups differ: wdr_strength has extra clp and
// hightemp_wtl versions, and hdr_strength has no _def_ arrays at all. The "sharpeness" spelling is
// part of the field names, so correcting it in one place breaks the match.
const ds_option_desc k_opts_WdrPara[] = {
    MD_I32(WdrPara, wdr_improved, 0),
    MD_I32(WdrPara, wdr_enable, 4),
    MD_ARR(WdrPara, wdr_strength_min, 8, 64, k_i32_16),
    MD_ARR(WdrPara, wdr_strength_middle, 72, 64, k_i32_16),
    MD_ARR(WdrPara, wdr_strength_max, 136, 64, k_i32_16),
    MD_ARR(WdrPara, wdr_strength_def_day, 200, 64, k_i32_16),
    MD_ARR(WdrPara, wdr_strength_def_night, 264, 64, k_i32_16),
    MD_ARR(WdrPara, wdr_strength_def_ir_near, 328, 64, k_i32_16),
    MD_ARR(WdrPara, wdr_strength_def_wtl, 392, 64, k_i32_16),
    MD_ARR(WdrPara, wdr_strength_def_clp, 456, 64, k_i32_16),
    MD_ARR(WdrPara, wdr_strength_def_hightemp_wtl, 520, 64, k_i32_16),
    MD_ARR(WdrPara, hdr_strength_min, 584, 64, k_i32_16),
    MD_ARR(WdrPara, hdr_strength_middle, 648, 64, k_i32_16),
    MD_ARR(WdrPara, hdr_strength_max, 712, 64, k_i32_16),
    MD_ARR(WdrPara, detail_enhance_min, 776, 64, k_i32_16),
    MD_ARR(WdrPara, detail_enhance_middle, 840, 64, k_i32_16),
    MD_ARR(WdrPara, detail_enhance_max, 904, 64, k_i32_16),
    MD_ARR(WdrPara, detail_enhance_def_day, 968, 64, k_i32_16),
    MD_ARR(WdrPara, detail_enhance_def_night, 1032, 64, k_i32_16),
    MD_ARR(WdrPara, detail_enhance_def_ir_near, 1096, 64, k_i32_16),
    MD_ARR(WdrPara, detail_enhance_def_wtl, 1160, 64, k_i32_16),
    MD_ARR(WdrPara, sharpeness_scl_lut_min, 1224, 96, k_u8_96),
    MD_ARR(WdrPara, sharpeness_scl_lut_middle, 1320, 96, k_u8_96),
    MD_ARR(WdrPara, sharpeness_scl_lut_max, 1416, 96, k_u8_96),
    MD_ARR(WdrPara, sharpeness_scl_lut_def_day, 1512, 96, k_u8_96),
    MD_ARR(WdrPara, sharpeness_scl_lut_def_night, 1608, 96, k_u8_96),
    MD_ARR(WdrPara, sharpeness_scl_lut_def_ir_near, 1704, 96, k_u8_96),
    MD_ARR(WdrPara, sharpeness_scl_lut_def_wtl, 1800, 96, k_u8_96),
    MD_ARR(WdrPara, sharpeness_detail_by_y_min, 1896, 96, k_u8_96),
    MD_ARR(WdrPara, sharpeness_detail_by_y_middle, 1992, 96, k_u8_96),
    MD_ARR(WdrPara, sharpeness_detail_by_y_max, 2088, 96, k_u8_96),
    MD_ARR(WdrPara, sharpeness_detail_by_y_def_day, 2184, 96, k_u8_96),
    MD_ARR(WdrPara, sharpeness_detail_by_y_def_night, 2280, 96, k_u8_96),
    MD_ARR(WdrPara, sharpeness_detail_by_y_def_ir_near, 2376, 96, k_u8_96),
    MD_ARR(WdrPara, sharpeness_detail_by_y_def_wtl, 2472, 96, k_u8_96),
};

const ds_option_desc k_opts_WbPara[] = {
    MD_ARR(WbPara, rgbg_strength_range, 0, 12, k_i32_3),
    MD_ARR(WbPara, rgb_gain_lcd, 12, 16, k_i32_4),
    MD_ARR(WbPara, rgb_gain_nature, 28, 16, k_i32_4),
    MD_ARR(WbPara, rgb_gain_incand, 44, 16, k_i32_4),
    MD_ARR(WbPara, rgb_gain_warm, 60, 16, k_i32_4),
};

// In the struct each single port is followed at once by its _extra array, so the main port and the
// three extras are four ints in a row: ir_led_gpio_port at 36 and its extras at 40 to 51. Since
// the list isn't sorted, work out a new offset from the highest end, 128 + 4 = 132, and not from
// the last entry.
const ds_option_desc k_opts_IrGpioAttr[] = {
    // In the order the board files list them, not by offset.
    MD_U8(IrGpioAttr, wl_led_blink_duty_cycle, 0),
    MD_U32(IrGpioAttr, bin_to_ir_sleep_time, 4),
    MD_I32(IrGpioAttr, ir_cut_gpio_port, 8),
    MD_I32(IrGpioAttr, ir_led_gpio_port, 36),
    MD_I32(IrGpioAttr, wl_led_gpio_port, 52),
    MD_I32(IrGpioAttr, ir_led_pwm_port, 68),
    MD_I32(IrGpioAttr, wl_led_pwm_port, 100),
    MD_I32(IrGpioAttr, color_switch_gpio_port, 124),
    MD_I32(IrGpioAttr, color_switch_ir_level, 128),
    MD_ARR(IrGpioAttr, ir_cut_double_gpio_ports, 116, 8, k_i32_2),
    MD_ARR(IrGpioAttr, ir_led_gpio_port_extra, 40, 12, k_i32_3),
    MD_ARR(IrGpioAttr, wl_led_gpio_port_extra, 56, 12, k_i32_3),
    MD_ARR(IrGpioAttr, ir_led_pwm_port_extra, 72, 12, k_i32_3),
    MD_ARR(IrGpioAttr, wl_led_pwm_port_extra, 104, 12, k_i32_3),
    MD_I32(IrGpioAttr, ir_cut_mcu_gpio_port, 12),
    MD_I32(IrGpioAttr, wl_led_mcu_gpio_num, 16),
    MD_ARR(IrGpioAttr, wl_led_mcu_gpio_ports, 20, 16, k_i32_4),
};

// The three duty-cycle arrays, for ir, ir_near and wl, have three ints each and run from 24 to 60
// without a gap.
const ds_option_desc k_opts_AdcAttr[] = {
    MD_I32(AdcAttr, ir_adc_voltage_gpio_port, 0),
    MD_ARR(AdcAttr, voltage_thresh, 4, 8, k_i32_2),
    MD_I32(AdcAttr, sample_times, 12),
    MD_I32(AdcAttr, sample_delay, 16),
    MD_I32(AdcAttr, start_delay, 20),
    MD_ARR(AdcAttr, ir_duty_cycle, 24, 12, k_i32_3),
    MD_ARR(AdcAttr, ir_near_duty_cycle, 36, 12, k_i32_3),
    MD_ARR(AdcAttr, wl_duty_cycle, 48, 12, k_i32_3),
};

// The day and night thresholds have eight ints each, but wl_intensity has five, so one index
// doesn't fit both kinds of array.
const ds_option_desc k_opts_WlThresh[] = {
    MD_I32(WlThresh, wl_digital_intensity_max, 0),
    MD_I32(WlThresh, wl_digital_intensity_min, 4),
    MD_ARR(WlThresh, wl_thresh_day, 8, 32, k_i32_8),
    MD_ARR(WlThresh, wl_thresh_night, 40, 32, k_i32_8),
    MD_ARR(WlThresh, wl_intensity, 72, 20, k_i32_5),
};

// The black-level arrays are split by colour channel in the order r, gr, gb, b, with 32 values
// each. The last three arrays also have 32 entries but of one byte, so they step by 32 bytes and
// not by 64.
const ds_option_desc k_opts_HntPara[] = {
    MD_I32(HntPara, hnt_enable, 0),
    MD_ARR(HntPara, temp_addr, 4, 8, k_u32_2),
    MD_ARR(HntPara, temp_thresh, 12, 8, k_u32_2),
    MD_ARR(HntPara, max_isp_gain, 20, 8, k_u32_2),
    MD_ARR(HntPara, blacklevel_auto_val_r, 28, 64, k_u16_32),
    MD_ARR(HntPara, blacklevel_auto_val_gr, 92, 64, k_u16_32),
    MD_ARR(HntPara, blacklevel_auto_val_gb, 156, 64, k_u16_32),
    MD_ARR(HntPara, blacklevel_auto_val_b, 220, 64, k_u16_32),
    MD_ARR(HntPara, nr3d_md_gain, 284, 64, k_u16_32),
    MD_ARR(HntPara, blend_ratio, 348, 32, k_u8_32),
    MD_ARR(HntPara, diff_gain_center_neighbor, 380, 32, k_u8_32),
    MD_ARR(HntPara, saturation_all_str, 412, 32, k_u8_32),
};

// Day, night and wtl each have a weight map, one x array and three y arrays (max, default, min);
// there is no ir_near set as in AeWinwgt. The target arrays hold 16 entries, an upper bound for
// the one-byte point counts. After the counts byte 3843 is padding, so that the 16-bit weight
// starts at the even offset 3844.
const ds_option_desc k_opts_FssFaceExposure[] = {
    MD_ARR(FssFaceExposure, fss_ae_winwgt_day, 0, 1024, k_u8_1024),
    MD_ARR(FssFaceExposure, fss_ae_winwgt_night, 1024, 1024, k_u8_1024),
    MD_ARR(FssFaceExposure, fss_ae_winwgt_wtl, 2048, 1024, k_u8_1024),
    MD_ARR(FssFaceExposure, fss_ae_target_x_day, 3072, 64, k_i32_16),
    MD_ARR(FssFaceExposure, fss_ae_target_y_day_max, 3136, 64, k_i32_16),
    MD_ARR(FssFaceExposure, fss_ae_target_y_day_default, 3200, 64, k_i32_16),
    MD_ARR(FssFaceExposure, fss_ae_target_y_day_min, 3264, 64, k_i32_16),
    MD_ARR(FssFaceExposure, fss_ae_target_x_night, 3328, 64, k_i32_16),
    MD_ARR(FssFaceExposure, fss_ae_target_y_night_max, 3392, 64, k_i32_16),
    MD_ARR(FssFaceExposure, fss_ae_target_y_night_default, 3456, 64, k_i32_16),
    MD_ARR(FssFaceExposure, fss_ae_target_y_night_min, 3520, 64, k_i32_16),
    MD_ARR(FssFaceExposure, fss_ae_target_x_wtl, 3584, 64, k_i32_16),
    MD_ARR(FssFaceExposure, fss_ae_target_y_wtl_max, 3648, 64, k_i32_16),
    MD_ARR(FssFaceExposure, fss_ae_target_y_wtl_default, 3712, 64, k_i32_16),
    MD_ARR(FssFaceExposure, fss_ae_target_y_wtl_min, 3776, 64, k_i32_16),
    MD_U8(FssFaceExposure, num_of_ae_target_point_day, 3840),
    MD_U8(FssFaceExposure, num_of_ae_target_point_night, 3841),
    MD_U8(FssFaceExposure, num_of_ae_target_point_wtl, 3842),
    MD_U16(FssFaceExposure, face_ae_weight, 3844),
};

// The values are kept as text, nine strings for each k set and five for each d set, so a reader
// must convert them to numbers. The second pair repeats the first 224 bytes further on.
const ds_option_desc k_opts_CalibratedParams[] = {
    MD_ARR(CalibratedParams, cali_params_k_0, 0, 144, k_str_9_15),
    MD_ARR(CalibratedParams, cali_params_d_0, 144, 80, k_str_5_15),
    MD_ARR(CalibratedParams, cali_params_k_1, 224, 144, k_str_9_15),
    MD_ARR(CalibratedParams, cali_params_d_1, 368, 80, k_str_5_15),
};

const ds_option_desc k_opts_FovInfo[] = {
    MD_U32(FovInfo, h_fov, 0),
    MD_U32(FovInfo, v_fov, 4),
    MD_U32(FovInfo, d_fov, 8),
};


// SEG takes the struct name and pastes it into k_opts_<struct>, so an option list must follow that
// naming. Struct size and option count are computed, which means that a new option needs no number
// changed here.
#define SEG(name, S) {name, 1, 0, DS_LIMIT_RO, DS_ACCESS_ROOT, static_cast<uint32_t>(sizeof(S)), k_opts_##S, md::count(k_opts_##S)}
// SEC turns the bare name into the section's text and into k_seg_<name>, so the segment constant
// must be named after its section. The layout comes from that segment.
#define SEC(name, S) {#name, 1, &k_seg_##name}

// Each segment is defined once, and the base and scene lists point at the same object. A change to
// one of these therefore reaches every model that lists the section.
const ds_segment_desc k_seg_mr_attr = SEG("mr_attr", MrAttr);
const ds_segment_desc k_seg_csc_range = SEG("csc_range", CscRange);
const ds_segment_desc k_seg_sharpness_para = SEG("sharpness_para", SharpnessPara);
const ds_segment_desc k_seg_ae_gain_range = SEG("ae_gain_range", AeGainRange);
const ds_segment_desc k_seg_ae_converge_thresh = SEG("ae_converge_thresh", AeConvergeThresh);
const ds_segment_desc k_seg_ae_winwgt = SEG("ae_winwgt", AeWinwgt);
const ds_segment_desc k_seg_ae_converge_default = SEG("ae_converge_default", AeConvergeDefault);
const ds_segment_desc k_seg_hlc = SEG("hlc", HlcAttr);
const ds_segment_desc k_seg_dehaze = SEG("dehaze", DehazeAttr);
// The nine strategy segments differ just in name and share the StrategyAttr option list.
const ds_segment_desc k_seg_smart_ir_auto_mode_strategy = SEG("smart_ir_auto_mode_strategy", StrategyAttr);
const ds_segment_desc k_seg_smart_ir_manual_mode_strategy = SEG("smart_ir_manual_mode_strategy", StrategyAttr);
const ds_segment_desc k_seg_smart_ir_auto_mode_ae_strategy = SEG("smart_ir_auto_mode_ae_strategy", StrategyAttr);
const ds_segment_desc k_seg_ir_off_mode_strategy = SEG("ir_off_mode_strategy", StrategyAttr);
const ds_segment_desc k_seg_ir_manual_mode_strategy = SEG("ir_manual_mode_strategy", StrategyAttr);
const ds_segment_desc k_seg_ir_auto_mode_strategy = SEG("ir_auto_mode_strategy", StrategyAttr);
const ds_segment_desc k_seg_smart_wtl_auto_mode_strategy = SEG("smart_wtl_auto_mode_strategy", StrategyAttr);
const ds_segment_desc k_seg_smart_wtl_manual_mode_strategy = SEG("smart_wtl_manual_mode_strategy", StrategyAttr);
const ds_segment_desc k_seg_smart_wtl_auto_mode_ae_strategy = SEG("smart_wtl_auto_mode_ae_strategy", StrategyAttr);
const ds_segment_desc k_seg_smart_wtl_para = SEG("smart_wtl_para", SmartWtlPara);
const ds_segment_desc k_seg_smart_ir_para = SEG("smart_ir_para", SmartIrPara);
const ds_segment_desc k_seg_custom_exposure_level_attr = SEG("custom_exposure_level_attr", CustomExposureLevelAttr);
const ds_segment_desc k_seg_wdr_para = SEG("wdr_para", WdrPara);
const ds_segment_desc k_seg_wb_para = SEG("wb_para", WbPara);
const ds_segment_desc k_seg_ir_gpio_attr = SEG("ir_gpio_attr", IrGpioAttr);
const ds_segment_desc k_seg_adc_attr = SEG("adc_attr", AdcAttr);
const ds_segment_desc k_seg_wl_thresh = SEG("wl_thresh", WlThresh);
const ds_segment_desc k_seg_hnt_para = SEG("hnt_para", HntPara);
const ds_segment_desc k_seg_fss_face_exposure = SEG("fss_face_exposure", FssFaceExposure);
const ds_segment_desc k_seg_calibrated_params = SEG("calibrated_params", CalibratedParams);
const ds_segment_desc k_seg_fov_info = SEG("fov_info", FovInfo);

// The full list for "image_profile". A new section needs its segment above, its entry here, an
// entry in k_scene_secs if the scenes are to have it, and new counts in the static_assert below.
const ds_section_desc k_base_secs[] = {
    SEC(mr_attr, MrAttr),
    SEC(csc_range, CscRange),
    SEC(sharpness_para, SharpnessPara),
    SEC(ae_gain_range, AeGainRange),
    SEC(ae_converge_thresh, AeConvergeThresh),
    SEC(ae_winwgt, AeWinwgt),
    SEC(ae_converge_default, AeConvergeDefault),
    SEC(hlc, HlcAttr),
    SEC(dehaze, DehazeAttr),
    SEC(smart_ir_auto_mode_strategy, StrategyAttr),
    SEC(smart_ir_manual_mode_strategy, StrategyAttr),
    SEC(smart_ir_auto_mode_ae_strategy, StrategyAttr),
    SEC(ir_off_mode_strategy, StrategyAttr),
    SEC(ir_manual_mode_strategy, StrategyAttr),
    SEC(ir_auto_mode_strategy, StrategyAttr),
    SEC(smart_wtl_auto_mode_strategy, StrategyAttr),
    SEC(smart_wtl_manual_mode_strategy, StrategyAttr),
    SEC(smart_wtl_auto_mode_ae_strategy, StrategyAttr),
    SEC(smart_wtl_para, SmartWtlPara),
    SEC(smart_ir_para, SmartIrPara),
    SEC(custom_exposure_level_attr, CustomExposureLevelAttr),
    SEC(wdr_para, WdrPara),
    SEC(wb_para, WbPara),
    SEC(ir_gpio_attr, IrGpioAttr),
    SEC(adc_attr, AdcAttr),
    SEC(wl_thresh, WlThresh),
    SEC(hnt_para, HntPara),
    SEC(fss_face_exposure, FssFaceExposure),
    SEC(calibrated_params, CalibratedParams),
    SEC(fov_info, FovInfo),
};

// The scene profiles: the same layouts, without the board-wide sections.
const ds_section_desc k_scene_secs[] = {
    SEC(csc_range, CscRange),
    SEC(sharpness_para, SharpnessPara),
    SEC(ae_gain_range, AeGainRange),
    SEC(ae_winwgt, AeWinwgt),
    SEC(ae_converge_default, AeConvergeDefault),
    SEC(hlc, HlcAttr),
    SEC(dehaze, DehazeAttr),
    SEC(smart_ir_auto_mode_strategy, StrategyAttr),
    SEC(smart_ir_manual_mode_strategy, StrategyAttr),
    SEC(smart_ir_auto_mode_ae_strategy, StrategyAttr),
    SEC(smart_wtl_auto_mode_strategy, StrategyAttr),
    SEC(smart_wtl_manual_mode_strategy, StrategyAttr),
    SEC(smart_wtl_auto_mode_ae_strategy, StrategyAttr),
    SEC(smart_wtl_para, SmartWtlPara),
    SEC(smart_ir_para, SmartIrPara),
    SEC(custom_exposure_level_attr, CustomExposureLevelAttr),
    SEC(wdr_para, WdrPara),
    SEC(wb_para, WbPara),
    SEC(adc_attr, AdcAttr),
    SEC(wl_thresh, WlThresh),
    SEC(hnt_para, HntPara),
    SEC(fss_face_exposure, FssFaceExposure),
};
#undef SEC
#undef SEG
// Stops the build when a section is added or dropped in one list without a decision about the
// other. The scene list lacks eight sections: mr_attr, ae_converge_thresh, the three ir_
// strategies without "smart", ir_gpio_attr, calibrated_params and fov_info, hence 30 - 8 = 22.
static_assert(md::count(k_base_secs) == 30 && md::count(k_scene_secs) == 22, "profile sections");

// The position here is the model index used by the public functions. The array has to stay above
// k_tables, which reads its entries, because objects in one file are initialised from top to
// bottom. If IMAGE_PROFILE_COUNT grows without a new name, the spare entry is a null pointer and
// not a build error.
const char *const k_models[IMAGE_PROFILE_COUNT] = {
    "image_profile", "image_profile_back_light", "image_profile_portrait", "image_profile_clear_licence",
    "image_profile_square",
};

// The failed-registration text of each model.
const char *const k_assert_texts[IMAGE_PROFILE_COUNT] = {
    "NULL != module_node", "NULL != module_node_back_light", "NULL != module_node_portrait",
    "NULL != module_node_clear_licence", "NULL != module_node_square",
};

// One row per model, each with a single table that bears the model's own name. Row 0 uses the full
// section list and rows 1 to 4 the scene list, with the section count taken from the list itself.
const ds_table_desc k_tables[IMAGE_PROFILE_COUNT][1] = {
    {{k_models[0], DS_ATTR_STATIC, 0, 0, md::count(k_base_secs), k_base_secs}},
    {{k_models[1], DS_ATTR_STATIC, 0, 0, md::count(k_scene_secs), k_scene_secs}},
    {{k_models[2], DS_ATTR_STATIC, 0, 0, md::count(k_scene_secs), k_scene_secs}},
    {{k_models[3], DS_ATTR_STATIC, 0, 0, md::count(k_scene_secs), k_scene_secs}},
    {{k_models[4], DS_ATTR_STATIC, 0, 0, md::count(k_scene_secs), k_scene_secs}},
};

// Takes name and table from the same index, so a descriptor can't pair one model's name with
// another's table. A sixth model needs MODEL(5) in the list as well as a new name, table row and
// failure text.
#define MODEL(i) MD_TABLES_ONLY(k_models[i], k_tables[i])
const ds_module_desc k_descs[IMAGE_PROFILE_COUNT] = {MODEL(0), MODEL(1), MODEL(2), MODEL(3), MODEL(4)};
#undef MODEL

} // namespace

// Lets other code find a model by index without access to the private name array. The returned
// text is a string literal, so the caller must not free it and it stays valid for the life of the
// process.
extern "C" const char *image_profile_model_name(uint32_t index)
{
    // The index is unsigned, so one comparison is enough: a -1 passed by mistake becomes a huge
    // value and gives nullptr. Index 4 gives "image_profile_square" and 5 gives nullptr, so
    // callers must check the result before using it as a string.
    return index < IMAGE_PROFILE_COUNT ? k_models[index] : nullptr;
}

// Returns nothing because there is no failure for the caller to handle: it comes back with every
// model registered or not at all.
extern "C" void image_profile_register_models(void)
{
    // Registers in index order, so "image_profile" goes before the scene models.
    for (int i = 0; i < IMAGE_PROFILE_COUNT; i++) {
        // Passes the address of a static descriptor, so the whole tree of tables below it outlives
        // the call.
        if (ds_register_module(k_models[i], &k_descs[i]) == nullptr) {
            // Prints the text with the same index as the model, which tells from the log which of
            // the five failed.
            std::printf("ASSERT %s failed.\n", k_assert_texts[i]);
            // abort() need not write out buffered output, so without this flush the message could
            // be lost when stdout goes to a file or pipe.
            std::fflush(stdout);
            // Models registered in earlier rounds are not taken back, since the process ends here.
            std::abort();
        }
    }
}
