// The board's read-only image models: "dn_params", "image_capability" and
// "image_style_capability", one static table each, every section a
// read-only segment for root only. Values come from the default
// configuration of the root file system.
#include "camera/image_models.h"

#include "camera/image_profile.h"

#include <cstdio>
#include <cstdlib>

#include "core/models/model_desc.h"

namespace {

// Describes three read-only modules to the data store and registers them, aborting the process if
// one is refused. Option tables give the fields of a struct by name, type and offset; a segment
// binds such a table to the struct's size, and sections, tables and module descriptors wrap the
// segments in turn. The descriptors refer to each other by address, so they are defined bottom-up
// and have static storage. Control enters through the extern "C" functions at the end, which pass
// a finished module descriptor to one shared helper.
const ds_array_extra k_i32_2 = MD_INT_ARRAY(2, OPT_TYPE_INT32, 4);
// The second number counts characters without the terminator, so an element takes one byte more.
// Two strings of 15 need 2 * 16 = 32 bytes, the size that the MD_ARR entries using this descriptor
// must state. Integer arrays have no such extra byte: eight uint32 values take 8 * 4 = 32.
const ds_array_extra k_str_2_15 = MD_STR_ARRAY(2, 15);
const ds_array_extra k_str_2_7 = MD_STR_ARRAY(2, 7);
const ds_array_extra k_str_3_15 = MD_STR_ARRAY(3, 15);
const ds_array_extra k_str_5_15 = MD_STR_ARRAY(5, 15);
const ds_array_extra k_str_5_31 = MD_STR_ARRAY(5, 31);
const ds_array_extra k_str_6_7 = MD_STR_ARRAY(6, 7);
const ds_array_extra k_str_7_7 = MD_STR_ARRAY(7, 7);
const ds_array_extra k_u16_8 = MD_INT_ARRAY(8, OPT_TYPE_UINT16, 2);
const ds_array_extra k_u32_11 = MD_INT_ARRAY(11, OPT_TYPE_UINT32, 4);
const ds_array_extra k_u32_8 = MD_INT_ARRAY(8, OPT_TYPE_UINT32, 4);

// Offsets are written out by hand and must follow the struct layout, including its alignment gaps.
// ir_delay ends at byte 20, yet natural_rate_thresh starts at 24 because a double is placed on a
// multiple of 8; the same gap follows smartir_level, from 68 to 72. At the end, dn_switch_version
// holds two characters plus terminator in bytes 360 to 362, which puts the next field at 363.
const ds_option_desc k_opts_DnBasicParams[] = {
    MD_U32(DnBasicParams, led_cnt, 0),
    MD_U32(DnBasicParams, with_ldr, 4),
    MD_U32(DnBasicParams, ir_cut_gpio_num, 8),
    MD_U32(DnBasicParams, ir_led_gpio_num, 12),
    MD_U32(DnBasicParams, ir_delay, 16),
    MD_DBL(DnBasicParams, natural_rate_thresh, 24),
    MD_U32(DnBasicParams, day_ae_antiflicker_enable, 32),
    MD_U32(DnBasicParams, day_ae_antiflicker_freq, 36),
    MD_U32(DnBasicParams, night_ae_compensation, 40),
    MD_U32(DnBasicParams, night_ae_antiflicker_enable, 44),
    MD_U32(DnBasicParams, night_drc_asymmetry_ctl, 48),
    MD_U32(DnBasicParams, day_auto_wdr_level, 52),
    MD_U32(DnBasicParams, night_auto_wdr_level, 56),
    MD_U32(DnBasicParams, smartir_enable, 60),
    MD_U32(DnBasicParams, smartir_level, 64),
    MD_DBL(DnBasicParams, gain_I_blue, 72),
    MD_DBL(DnBasicParams, gain_I_red, 80),
    MD_DBL(DnBasicParams, gain_N_blue, 88),
    MD_DBL(DnBasicParams, gain_N_red, 96),
    MD_ARR(DnBasicParams, ae_gain_level, 104, 32, k_u32_8),
    MD_ARR(DnBasicParams, night_drc_asymmetry, 136, 32, k_u32_8),
    MD_ARR(DnBasicParams, day_ae_compensation, 168, 32, k_u32_8),
    MD_ARR(DnBasicParams, day_drc_asymmetry, 200, 32, k_u32_8),
    MD_ARR(DnBasicParams, thresh_night_ae_gain, 232, 32, k_u32_8),
    MD_ARR(DnBasicParams, thresh_no_adc, 264, 32, k_u32_8),
    MD_DBL(DnBasicParams, area2illumin_factor_r, 296),
    MD_DBL(DnBasicParams, area2illumin_factor_g, 304),
    MD_DBL(DnBasicParams, area2illumin_factor_b, 312),
    MD_DBL(DnBasicParams, Rgain_static, 320),
    MD_DBL(DnBasicParams, Bgain_static, 328),
    MD_U16(DnBasicParams, irlight_rg_min, 336),
    MD_U16(DnBasicParams, irlight_rg_max, 338),
    MD_U16(DnBasicParams, irlight_bg_min, 340),
    MD_U16(DnBasicParams, irlight_bg_max, 342),
    MD_U16(DnBasicParams, base_judge_rg_min, 344),
    MD_U16(DnBasicParams, base_judge_rg_max, 346),
    MD_U16(DnBasicParams, base_judge_bg_min, 348),
    MD_U16(DnBasicParams, base_judge_bg_max, 350),
    MD_U32(DnBasicParams, day_illumin_factor, 352),
    MD_U32(DnBasicParams, night_illumin_factor, 356),
    MD_STR(DnBasicParams, dn_switch_version, 360, 2),
    MD_U8(DnBasicParams, dn_setted_before_dn_switch, 363),
};

// Four groups of the same shape, 48 bytes apart: eleven uint32 values (44 bytes) and then one
// single uint32. A change of the array length therefore moves every later offset as well as the
// size in k_u32_11.
const ds_option_desc k_opts_DnThresholds[] = {
    MD_ARR(DnThresholds, irt_comm, 0, 44, k_u32_11),
    MD_U32(DnThresholds, irt_ncomm, 44),
    MD_ARR(DnThresholds, hdr_irt_comm, 48, 44, k_u32_11),
    MD_U32(DnThresholds, hdr_irt_ncomm, 92),
    MD_ARR(DnThresholds, wlt_comm, 96, 44, k_u32_11),
    MD_U32(DnThresholds, wlt_ncomm, 140),
    MD_ARR(DnThresholds, hdr_wlt_comm, 144, 44, k_u32_11),
    MD_U32(DnThresholds, hdr_wlt_ncomm, 188),
};

const ds_option_desc k_opts_ImageCapCapability[] = {
    MD_STR(ImageCapCapability, stitch, 0, 1),
    MD_STR(ImageCapCapability, video_format, 2, 1),
};

// A one-character string occupies two bytes, hence the steps of 2. The fifth one ends at byte 10,
// but the int32 range after it starts at 12 to stay aligned. The string arrays need no alignment:
// 20 + 6 * 8 = 68 for the next flag, and 70 directly after it for the seven shutter strings.
const ds_option_desc k_opts_ImageCapExpose[] = {
    MD_STR(ImageCapExpose, exp_type_manual_unsupported, 0, 1),
    MD_STR(ImageCapExpose, auto_exp_antiflicker_supported, 2, 1),
    MD_STR(ImageCapExpose, auto_exp_shutter_max_supported, 4, 1),
    MD_STR(ImageCapExpose, auto_exp_gain_max_supported, 6, 1),
    MD_STR(ImageCapExpose, auto_exp_level_supported, 8, 1),
    MD_ARR(ImageCapExpose, auto_exp_level_range, 12, 8, k_i32_2),
    MD_ARR(ImageCapExpose, auto_exp_shutter_max_range, 20, 48, k_str_6_7),
    MD_STR(ImageCapExpose, manual_exp_slow_shutter_supported, 68, 1),
    MD_ARR(ImageCapExpose, manual_exp_slow_shutter_range, 70, 56, k_str_7_7),
};

// The two arrays use different string lengths: 2 * 16 = 32 bytes, then 5 * 32 = 160, which puts
// the first flag at 192.
const ds_option_desc k_opts_ImageCapSupplementLamp[] = {
    MD_ARR(ImageCapSupplementLamp, supplement_lamp_type, 0, 32, k_str_2_15),
    MD_ARR(ImageCapSupplementLamp, night_vision_mode_range, 32, 160, k_str_5_31),
    MD_STR(ImageCapSupplementLamp, full_color_people_support, 192, 1),
    MD_STR(ImageCapSupplementLamp, full_color_keep_time_support, 194, 1),
};

const ds_option_desc k_opts_ImageCapClearLicence[] = {
    MD_STR(ImageCapClearLicence, clear_licence_supported, 0, 1),
};

// Everything here is character data, so the fields follow without gaps: the two-byte flag at 80
// moves the next range to 82, and the others follow in steps of 80.
const ds_option_desc k_opts_ImageCapSceneMode[] = {
    MD_ARR(ImageCapSceneMode, image_scene_mode_range, 0, 80, k_str_5_15),
    MD_STR(ImageCapSceneMode, scene_para_independent, 80, 1),
    MD_ARR(ImageCapSceneMode, common_scene_range, 82, 80, k_str_5_15),
    MD_ARR(ImageCapSceneMode, shedday_scene_range, 162, 80, k_str_5_15),
    MD_ARR(ImageCapSceneMode, shednight_scene_range, 242, 80, k_str_5_15),
    MD_ARR(ImageCapSceneMode, autoday_scene_range, 322, 80, k_str_5_15),
    MD_ARR(ImageCapSceneMode, autonight_scene_range, 402, 80, k_str_5_15),
};

const ds_option_desc k_opts_ImageCapSmartWhiteLamp[] = {
    MD_STR(ImageCapSmartWhiteLamp, smart_white_lamp_supported, 0, 1),
    MD_STR(ImageCapSmartWhiteLamp, smartwtl_digital_level_supported, 2, 1),
};

const ds_option_desc k_opts_ImageCapPeopleSuppression[] = {
    MD_STR(ImageCapPeopleSuppression, overexposure_people_suppression_supported, 0, 1),
};

// The flag fills bytes 0 and 1, so the uint16 array can start at 2 without padding.
const ds_option_desc k_opts_ImageCapFocus[] = {
    MD_STR(ImageCapFocus, focus_supported, 0, 1),
    MD_ARR(ImageCapFocus, focus_limited_range, 2, 16, k_u16_8),
};

const ds_option_desc k_opts_ImageCapHighLight[] = {
    MD_STR(ImageCapHighLight, high_light_compensation_supported, 0, 1),
};

const ds_option_desc k_opts_ImageCapDehaze[] = {
    MD_STR(ImageCapDehaze, dehaze_supported, 0, 1),
};

const ds_option_desc k_opts_ImageCapStitch[] = {
    MD_STR(ImageCapStitch, dual_stitching, 0, 1),
    MD_STR(ImageCapStitch, best_view_distance_control, 2, 1),
};

const ds_option_desc k_opts_ImageCapVideoFormat[] = {
    MD_ARR(ImageCapVideoFormat, frequency_mode_range, 0, 16, k_str_2_7),
};

const ds_option_desc k_opts_ImageCapInfraredLamp[] = {
    MD_ARR(ImageCapInfraredLamp, inf_lamp_type_range, 0, 16, k_str_2_7),
    MD_U8(ImageCapInfraredLamp, inf_lamp_type_support, 16),
    MD_U8(ImageCapInfraredLamp, intensity_support, 17),
    MD_U8(ImageCapInfraredLamp, intensity_range, 18),
    MD_U8(ImageCapInfraredLamp, smart_inf_lamp_support, 19),
};

// Three two-byte flags end at byte 6; the uint32 fields begin at 8 for alignment.
const ds_option_desc k_opts_ImageCapWhiteLamp[] = {
    MD_STR(ImageCapWhiteLamp, reverse_support, 0, 1),
    MD_STR(ImageCapWhiteLamp, time_limit_support, 2, 1),
    MD_STR(ImageCapWhiteLamp, smart_white_lamp_support, 4, 1),
    MD_U32(ImageCapWhiteLamp, time_limit_max_sec, 8),
    MD_U32(ImageCapWhiteLamp, wtl_intensity_range, 12),
};

const ds_option_desc k_opts_ImageCapDnSwitchMode[] = {
    MD_ARR(ImageCapDnSwitchMode, dn_switch_mode_range, 0, 32, k_str_2_15),
};

const ds_option_desc k_opts_ImageCapWtlDnSwitchMode[] = {
    MD_ARR(ImageCapWtlDnSwitchMode, wtl_dn_switch_mode_range, 0, 48, k_str_3_15),
};

// The entries are not in offset order: the range at 2 is listed before the flag at 0. Each entry
// carries its own offset, so position in this list says nothing about position in the struct.
const ds_option_desc k_opts_ImageStyleCapSection[] = {
    MD_ARR(ImageStyleCapSection, image_style_range, 2, 80, k_str_5_15),
    MD_STR(ImageStyleCapSection, image_style_support, 0, 1),
    MD_STR(ImageStyleCapSection, luma_support, 82, 1),
};


// S serves twice, for the size and, pasted onto k_opts_, for the option table. A new struct
// therefore needs a table named exactly k_opts_ plus its type name, defined above the use.
#define SEG(name, S) {name, 1, 0, DS_LIMIT_RO, DS_ACCESS_ROOT, static_cast<uint32_t>(sizeof(S)), k_opts_##S, md::count(k_opts_##S)}

const ds_segment_desc k_seg_basic_params = SEG("basic_params", DnBasicParams);
// Day and night share one option table and one layout but are separate segments, so a field added
// to DnThresholds appears in both.
const ds_segment_desc k_seg_day = SEG("day", DnThresholds);
const ds_segment_desc k_seg_night = SEG("night", DnThresholds);
const ds_section_desc k_dn_secs[] = {
    {"basic_params", 1, &k_seg_basic_params}, {"day", 1, &k_seg_day}, {"night", 1, &k_seg_night}};
const ds_table_desc k_dn_tables[] = {{"dn_params", DS_ATTR_STATIC, 0, 0, md::count(k_dn_secs), k_dn_secs}};

const ds_segment_desc k_cap_segs[] = {
    SEG("capability", ImageCapCapability),
    SEG("expose", ImageCapExpose),
    SEG("supplement_lamp", ImageCapSupplementLamp),
    SEG("clear_licence", ImageCapClearLicence),
    SEG("image_scene_mode", ImageCapSceneMode),
    SEG("smart_white_lamp", ImageCapSmartWhiteLamp),
    SEG("overexposure_people_suppression", ImageCapPeopleSuppression),
    SEG("focus", ImageCapFocus),
    SEG("high_light_compensation", ImageCapHighLight),
    SEG("dehaze", ImageCapDehaze),
    SEG("stitch", ImageCapStitch),
    SEG("video_format", ImageCapVideoFormat),
    SEG("infrared_lamp", ImageCapInfraredLamp),
    SEG("white_lamp", ImageCapWhiteLamp),
    SEG("dn_switch_mode", ImageCapDnSwitchMode),
    SEG("wtl_dn_switch_mode", ImageCapWtlDnSwitchMode),
};
// Takes the section name from the segment itself, so the two cannot drift apart. The name is read
// out of k_cap_segs, which must therefore stay defined before the section list.
#define CAP(i) {k_cap_segs[i].name, 1, &k_cap_segs[i]}
const ds_section_desc k_cap_secs[] = {
    CAP(0), CAP(1), CAP(2), CAP(3), CAP(4), CAP(5), CAP(6), CAP(7),
    CAP(8), CAP(9), CAP(10), CAP(11), CAP(12), CAP(13), CAP(14), CAP(15),
};
#undef CAP
// Stops the build when a segment is added without its CAP entry: 17 segments against 16 sections
// fails. The literal 16 has to be raised along with both lists. Only the counts are compared, so
// an index used twice in place of another would pass.
static_assert(md::count(k_cap_secs) == md::count(k_cap_segs) && md::count(k_cap_secs) == 16, "capability sections");
const ds_table_desc k_cap_tables[] = {{"capability", DS_ATTR_STATIC, 0, 0, md::count(k_cap_secs), k_cap_secs}};

const ds_segment_desc k_seg_image = SEG("image", ImageStyleCapSection);
const ds_section_desc k_style_secs[] = {{"image", 1, &k_seg_image}};
// This table has the same name as the one in k_cap_tables; the module name is what tells them
// apart.
const ds_table_desc k_style_tables[] = {{"capability", DS_ATTR_STATIC, 0, 0, 1, k_style_secs}};
#undef SEG

const ds_module_desc k_dn_desc = MD_TABLES_ONLY("dn_params", k_dn_tables);
const ds_module_desc k_cap_desc = MD_TABLES_ONLY("image_capability", k_cap_tables);
const ds_module_desc k_style_desc = MD_TABLES_ONLY("image_style_capability", k_style_tables);

// func and line come from the caller because __func__ and __LINE__ expanded in here would name
// this helper for every model.
void register_or_abort(const ds_module_desc &d, const char *func, int line)
{
    // The name under which the module is registered is read from the descriptor, so both always
    // agree.
    if (ds_register_module(d.name, &d) == nullptr) {
        std::printf("[SYSTEM]func=%s, line=%d ASSERT %s failed.\n", func, line, "NULL != module_node");
        // abort() does not have to flush stdio buffers, so without this call the message could be
        // lost when stdout is a pipe or a file.
        std::fflush(stdout);
        std::abort();
    }
}

} // namespace

extern "C" void dn_params_data_model(void)
{
    register_or_abort(k_dn_desc, __func__, __LINE__);
}

extern "C" void image_capability_data_model(void)
{
    register_or_abort(k_cap_desc, __func__, __LINE__);
}

extern "C" void image_style_capability_data_model(void)
{
    register_or_abort(k_style_desc, __func__, __LINE__);
}

extern "C" void camera_models_register(void)
{
    // Nothing is returned to check: a failed registration ends the process inside the call, so the
    // later models are reached only if the earlier ones succeeded.
    dn_params_data_model();
    image_capability_data_model();
    image_style_capability_data_model();
    // The image profiles come with isp_config_register_models.
}
