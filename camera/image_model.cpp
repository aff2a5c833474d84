// The image model "image": one static registration with the check over
// candidate values, 36 tables and 20 watched paths. Defaults come from the
// default configuration of the root file system; the check keeps what a
// JSON "set" or "add" may store within the board's capabilities.
#include "camera/image_model.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camera/libimage.h"
#include "core/datastore/ds_errors.h"
#include "core/models/model_desc.h"
#include "platform/jso.h"

namespace {

#define SEG(n, S, o) MD_SEG(n, DS_LIMIT_RW, DS_ACCESS_ROOT, S, o)

MD_NAMES(k_switch_mode, "common", "auto_switch", "schedule_switch");
MD_NAMES(k_rotate, "clockwise_90", "anticlockwise_90", "anticlockwise_180", "off");
MD_NAMES(k_flip, "off", "left_and_right", "up_and_down", "center");
MD_NAMES(k_off_on, "off", "on");
MD_NAMES(k_night_vision, "inf_night_vision", "md_night_vision", "wtl_night_vision", "dbl_night_vision",
         "shed_night_vision");
MD_NAMES(k_wtl_level, "1", "2", "3", "4", "5");
MD_NAMES(k_scene, "normal", "back_light", "portrait", "clear_licence", "square");
MD_NAMES(k_inf_lamp, "far", "near");
MD_NAMES(k_dn_mode, "starlight", "normal");
MD_NAMES(k_wtl_dn_mode, "blacklight", "starlight", "normal");
MD_NAMES(k_sensitivity, "0", "1", "2", "3", "4", "5", "6", "7", "-1", "low", "medium", "high");
MD_NAMES(k_lamp_type, "off", "on", "auto", "schedule");
MD_NAMES(k_backlight, "off", "regions", "wide_dynamic");
MD_NAMES(k_area_comp, "default", "top", "bottom", "left", "right", "middle", "custom");
MD_NAMES(k_smartir, "off", "auto", "manual", "auto_ir", "auto_ir_ae");
MD_NAMES(k_exp_type, "manual", "auto", "iris_first");
MD_NAMES(k_style, "standard", "original", "soft", "vibrant", "warm", "cool");
MD_NAMES(k_focus_type, "semi_auto", "auto", "manual");
MD_NAMES(k_wb_type, "auto", "locked", "day_light", "nature", "incandescent", "warm", "manual", "custom");
MD_NAMES(k_lock_source, "remote", "local");
MD_NAMES(k_smartwtl, "auto_wtl", "auto_wtl_ae", "manual");
MD_NAMES(k_light_freq, "off", "auto", "50", "60");
MD_NAMES(k_image_type, "common", "common_back_light", "day", "night", "shed_day", "shed_day_back_light",
         "shed_night", "shed_night_back_light", "shed_night_portrait", "shed_night_clear_licence",
         "shed_night_square", "auto_day", "auto_day_back_light", "auto_night", "auto_night_back_light",
         "auto_night_portrait", "auto_night_clear_licence", "auto_night_square");
MD_NAMES(k_wl_status, "off", "on", "blink");
MD_NAMES(k_freq_mode, "50Hz", "60Hz");

using SW = ImageSwitch;
const ds_option_desc k_switch_opts[] = {
    MD_U32(SW, schedule_end_time, 0),
    MD_U32(SW, schedule_start_time, 4),
    MD_SW(SW, clear_licence_plate_mode, 8),
    MD_ENUM(SW, switch_mode, 12, k_switch_mode),
    MD_ENUM(SW, rotate_type, 16, k_rotate),
    MD_ENUM(SW, flip_type, 20, k_flip),
    MD_ENUM(SW, ldc, 24, k_off_on),
    MD_ENUM(SW, night_vision_mode, 28, k_night_vision),
    MD_SW(SW, full_color_people_enhance, 32),
    MD_U32(SW, full_color_min_keep_time, 36),
    MD_ENUM(SW, wtl_intensity_level, 40, k_wtl_level),
    MD_U32(SW, wtl_force_time, 44),
    MD_SW(SW, overexposure_people_suppression, 76),
    MD_U32(SW, best_view_distance, 48),
    MD_ENUM(SW, image_scene_mode, 52, k_scene),
    MD_ENUM(SW, image_scene_mode_common, 56, k_scene),
    MD_ENUM(SW, image_scene_mode_shedday, 60, k_scene),
    MD_ENUM(SW, image_scene_mode_shednight, 64, k_scene),
    MD_ENUM(SW, image_scene_mode_autoday, 68, k_scene),
    MD_ENUM(SW, image_scene_mode_autonight, 72, k_scene),
    MD_SW(SW, wtl_manual_start_flag, 80),
};

struct OneWord {
    uint32_t v;
};
struct InfLamp {
    uint32_t inf_lamp_type;
};
struct DnMode {
    uint32_t mode;
};
const ds_option_desc k_inf_lamp_opts[] = {MD_ENUM(InfLamp, inf_lamp_type, 0, k_inf_lamp)};
const ds_option_desc k_dn_mode_opts[] = {MD_ENUM(DnMode, mode, 0, k_dn_mode)};
const ds_option_desc k_wtl_dn_mode_opts[] = {MD_ENUM(DnMode, mode, 0, k_wtl_dn_mode)};
const ds_option_desc k_dn_sens_opts[] = {
    MD_U32(ImageDnSwitchSensitivity, inf_sensitivity_starlight, 0),
    MD_U32(ImageDnSwitchSensitivity, inf_sensitivity_normal, 4),
};
const ds_option_desc k_wtl_dn_sens_opts[] = {
    MD_U32(ImageWtlDnSwitchSensitivity, wtl_sensitivity_blacklight, 0),
    MD_U32(ImageWtlDnSwitchSensitivity, wtl_sensitivity_starlight, 4),
    MD_U32(ImageWtlDnSwitchSensitivity, wtl_sensitivity_normal, 8),
};

// Both parameter layouts, option by option in descriptor order.
#define PARA_OPTS_HEAD(S, o)                                                                                         \
    MD_U8(S, chroma, 0), MD_U8(S, luma, 1), MD_U8(S, sharpness, 2), MD_U8(S, saturation, 3), MD_U8(S, contrast, 4), \
        MD_U8(S, inf_delay, 5), MD_U8(S, wd_gain, o[0]), MD_U8(S, exp_gain, o[1]), MD_U8(S, smartir_level, o[2]),   \
        MD_U8(S, auto_exp_gain_max, o[3]), MD_U8(S, wb_R_gain, o[4]), MD_U8(S, wb_B_gain, o[5]),                    \
        MD_U8(S, wb_G_gain, o[6]), MD_ENUM(S, wtl_sensitivity, o[7], k_sensitivity), MD_U8(S, wtl_delay, o[8]),     \
        MD_U32(S, wtl_sensitivity_day2night, o[9]), MD_U32(S, wtl_sensitivity_night2day, o[10]),                     \
        MD_U16(S, iris_level, o[11]), MD_U16(S, lock_red_gain, o[11] + 2), MD_U16(S, lock_gr_gain, o[11] + 4),       \
        MD_U16(S, lock_gb_gain, o[11] + 6), MD_U16(S, lock_blue_gain, o[11] + 8),                                   \
        MD_U16(S, lock_red_colton, o[11] + 10), MD_U16(S, lock_green_colton, o[11] + 12),                           \
        MD_U16(S, lock_blue_colton, o[11] + 14), MD_U16(S, focus_limited, o[11] + 16)
#define PARA_OPTS_TAIL(S, b)                                                                                         \
    MD_U32(S, inf_sensitivity_day2night, b), MD_U32(S, inf_sensitivity_night2day, b + 4),                           \
        MD_SW(S, wide_dynamic, b + 8), MD_SW(S, high_light_compensation, b + 12), MD_SW(S, dehaze, b + 16),          \
        MD_SW(S, eis, b + 20), MD_SW(S, auto_exp_antiflicker, b + 24), MD_ENUM(S, inf_type, b + 28, k_lamp_type),    \
        MD_ENUM(S, inf_sensitivity, b + 32, k_sensitivity), MD_ENUM(S, wtl_type, b + 36, k_lamp_type),              \
        MD_ENUM(S, backlight, b + 40, k_backlight), MD_ENUM(S, area_compensation, b + 44, k_area_comp),             \
        MD_ENUM(S, smartir, b + 48, k_smartir), MD_ENUM(S, exp_type, b + 52, k_exp_type),                           \
        MD_I32(S, exp_level, b + 56), MD_STR(S, shutter, b + 60, 20)

constexpr uint32_t k_common_off[] = {12, 13, 14, 15, 16, 17, 18, 20, 24, 28, 32, 36};
constexpr uint32_t k_scene_off[] = {6, 7, 8, 9, 10, 11, 12, 16, 20, 24, 28, 32};

using CP = ImageCommonPara;
const ds_option_desc k_common_opts[] = {
    PARA_OPTS_HEAD(CP, k_common_off),
    MD_U32(CP, inf_start_time, 56),
    MD_U32(CP, inf_end_time, 60),
    MD_U32(CP, wtl_start_time, 64),
    MD_U32(CP, wtl_end_time, 68),
    PARA_OPTS_TAIL(CP, 72),
    MD_ENUM(CP, style, 8, k_style),
    MD_ENUM(CP, focus_type, 156, k_focus_type),
    MD_ENUM(CP, wb_type, 160, k_wb_type),
    MD_ENUM(CP, lock_source, 164, k_lock_source),
    MD_ENUM(CP, smartwtl, 168, k_smartwtl),
    MD_U8(CP, smartwtl_level, 172),
    MD_U8(CP, smartwtl_digital_level, 173),
    MD_ENUM(CP, light_freq_mode, 176, k_light_freq),
};
static_assert(sizeof(k_common_opts) / sizeof(k_common_opts[0]) == 54, "common layout options");

using SP = ImageScenePara;
const ds_option_desc k_scene_opts[] = {
    PARA_OPTS_HEAD(SP, k_scene_off),
    MD_U32(SP, wtl_start_time, 52),
    MD_U32(SP, wtl_end_time, 56),
    PARA_OPTS_TAIL(SP, 60),
    MD_ENUM(SP, focus_type, 144, k_focus_type),
    MD_ENUM(SP, wb_type, 148, k_wb_type),
    MD_ENUM(SP, lock_source, 152, k_lock_source),
    MD_ENUM(SP, smartwtl, 156, k_smartwtl),
    MD_U8(SP, smartwtl_level, 160),
    MD_U8(SP, smartwtl_digital_level, 161),
};
static_assert(sizeof(k_scene_opts) / sizeof(k_scene_opts[0]) == 50, "scene layout options");

struct TypeStatus {
    uint32_t name;
};
struct Illumin {
    uint32_t illumin;
};
struct LampState {
    uint32_t lamp_state;
};
struct VideoFormat {
    uint32_t frequency_mode;
};
const ds_option_desc k_type_status_opts[] = {MD_ENUM(TypeStatus, name, 0, k_image_type)};
const ds_option_desc k_illumin_opts[] = {MD_U32(Illumin, illumin, 0)};
const ds_option_desc k_lamp_state_opts[] = {MD_U32(LampState, lamp_state, 0)};
const ds_option_desc k_light_status_opts[] = {
    MD_U8(LightStatus, ir_setting_flag, 0),
    MD_U8(LightStatus, wl_setting_flag, 1),
    MD_U8(LightStatus, ir_user_bitmap, 2),
    MD_U8(LightStatus, wl_user_bitmap, 3),
    MD_ENUM(LightStatus, ir_status, 4, k_off_on),
    MD_ENUM(LightStatus, wl_status, 8, k_wl_status),
};
const ds_option_desc k_region_opts[] = {
    MD_U8(ImageRegion, height, 0),
    MD_U8(ImageRegion, width, 1),
    MD_U8(ImageRegion, x_coor, 2),
    MD_U8(ImageRegion, y_coor, 3),
};
const ds_option_desc k_video_format_opts[] = {MD_ENUM(VideoFormat, frequency_mode, 0, k_freq_mode)};

#define SEGS(var, name, S, opts) const ds_segment_desc var[] = {SEG(name, S, opts)}
SEGS(k_seg_switch, "switch", SW, k_switch_opts);
SEGS(k_seg_inf_lamp, "inf_lamp", InfLamp, k_inf_lamp_opts);
SEGS(k_seg_dn_mode, "dn_switch_mode", DnMode, k_dn_mode_opts);
SEGS(k_seg_dn_sens, "dn_switch_sensitivity", ImageDnSwitchSensitivity, k_dn_sens_opts);
SEGS(k_seg_wtl_dn_mode, "wtl_dn_switch_mode", DnMode, k_wtl_dn_mode_opts);
SEGS(k_seg_wtl_dn_sens, "wtl_dn_switch_sensitivity", ImageWtlDnSwitchSensitivity, k_wtl_dn_sens_opts);
SEGS(k_seg_common, "common", CP, k_common_opts);
SEGS(k_seg_common_bl, "common_back_light", CP, k_common_opts);
SEGS(k_seg_day, "day", SP, k_scene_opts);
SEGS(k_seg_night, "night", SP, k_scene_opts);
SEGS(k_seg_shedday, "shedday", SP, k_scene_opts);
SEGS(k_seg_shedday_bl, "shedday_back_light", SP, k_scene_opts);
SEGS(k_seg_shednight, "shednight", SP, k_scene_opts);
SEGS(k_seg_shednight_bl, "shednight_back_light", SP, k_scene_opts);
SEGS(k_seg_shednight_por, "shednight_portrait", SP, k_scene_opts);
SEGS(k_seg_shednight_cll, "shednight_clear_licence", SP, k_scene_opts);
SEGS(k_seg_shednight_squ, "shednight_square", SP, k_scene_opts);
SEGS(k_seg_autoday, "autoday", SP, k_scene_opts);
SEGS(k_seg_autoday_bl, "autoday_back_light", SP, k_scene_opts);
SEGS(k_seg_autonight, "autonight", SP, k_scene_opts);
SEGS(k_seg_autonight_bl, "autonight_back_light", SP, k_scene_opts);
SEGS(k_seg_autonight_por, "autonight_portrait", SP, k_scene_opts);
SEGS(k_seg_autonight_cll, "autonight_clear_licence", SP, k_scene_opts);
// The square scene's segment carries this name; paths use the section's.
SEGS(k_seg_autonight_squ, "autonight_aquare", SP, k_scene_opts);
SEGS(k_seg_type_status, "image_type_status", TypeStatus, k_type_status_opts);
SEGS(k_seg_illumin, "dn_switch_illumin", Illumin, k_illumin_opts);
SEGS(k_seg_lamp_state, "dn_lamp_state", LampState, k_lamp_state_opts);
SEGS(k_seg_light_status, "light_status", LightStatus, k_light_status_opts);
SEGS(k_seg_video_format, "video_format", VideoFormat, k_video_format_opts);
#undef SEGS

#define SEC(n, s) {n, 1, s}
const ds_section_desc k_switch_secs[] = {
    SEC("switch", k_seg_switch),
    SEC("inf_lamp", k_seg_inf_lamp),
    SEC("dn_switch_mode", k_seg_dn_mode),
    SEC("dn_switch_sensitivity", k_seg_dn_sens),
    SEC("wtl_dn_switch_mode", k_seg_wtl_dn_mode),
    SEC("wtl_dn_switch_sensitivity", k_seg_wtl_dn_sens),
};
const ds_section_desc k_para_secs[] = {
    SEC("common", k_seg_common),
    SEC("common_back_light", k_seg_common_bl),
    SEC("day", k_seg_day),
    SEC("night", k_seg_night),
    SEC("shedday", k_seg_shedday),
    SEC("shedday_back_light", k_seg_shedday_bl),
    SEC("shednight", k_seg_shednight),
    SEC("shednight_back_light", k_seg_shednight_bl),
    SEC("shednight_portrait", k_seg_shednight_por),
    SEC("shednight_clear_licence", k_seg_shednight_cll),
    SEC("shednight_square", k_seg_shednight_squ),
    SEC("autoday", k_seg_autoday),
    SEC("autoday_back_light", k_seg_autoday_bl),
    SEC("autonight", k_seg_autonight),
    SEC("autonight_back_light", k_seg_autonight_bl),
    SEC("autonight_portrait", k_seg_autonight_por),
    SEC("autonight_clear_licence", k_seg_autonight_cll),
    SEC("autonight_square", k_seg_autonight_squ),
};
const ds_section_desc k_status_secs[] = {
    SEC("image_type_status", k_seg_type_status),
    SEC("dn_switch_illumin", k_seg_illumin),
    SEC("dn_lamp_state", k_seg_lamp_state),
    SEC("light_status", k_seg_light_status),
};
const ds_section_desc k_video_format_secs[] = {SEC("video_format", k_seg_video_format)};
#undef SEC

// Region lists: one template segment each, named like its table.
#define X(n) const ds_segment_desc k_tmpl_##n[] = {SEG(#n, ImageRegion, k_region_opts)};
#define LISTS(F)                                                                                                     \
    F(common_area_compensation_region_info)                                                                          \
    F(common_bal_area_compensation_region_info)                                                                      \
    F(shedday_area_compensation_region_info)                                                                         \
    F(shedday_bal_area_compensation_region_info)                                                                     \
    F(autoday_area_compensation_region_info)                                                                         \
    F(autoday_bal_area_compensation_region_info)                                                                     \
    F(shednight_area_compensation_region_info)                                                                       \
    F(shednight_bal_area_compensation_region_info)                                                                   \
    F(shednight_por_area_compensation_region_info)                                                                   \
    F(shednight_cll_area_compensation_region_info)                                                                   \
    F(shednight_squ_area_compensation_region_info)                                                                   \
    F(autonight_area_compensation_region_info)                                                                       \
    F(autonight_bal_area_compensation_region_info)                                                                   \
    F(autonight_por_area_compensation_region_info)                                                                   \
    F(autonight_cll_area_compensation_region_info)                                                                   \
    F(autonight_squ_area_compensation_region_info)                                                                   \
    F(common_white_balance_region_info)                                                                              \
    F(common_bal_white_balance_region_info)                                                                          \
    F(shedday_white_balance_region_info)                                                                             \
    F(shedday_bal_white_balance_region_info)                                                                         \
    F(autoday_white_balance_region_info)                                                                             \
    F(autoday_bal_white_balance_region_info)                                                                         \
    F(shednight_white_balance_region_info)                                                                           \
    F(shednight_bal_white_balance_region_info)                                                                       \
    F(shednight_por_white_balance_region_info)                                                                       \
    F(shednight_cll_white_balance_region_info)                                                                       \
    F(shednight_squ_white_balance_region_info)                                                                       \
    F(autonight_white_balance_region_info)                                                                           \
    F(autonight_bal_white_balance_region_info)                                                                       \
    F(autonight_por_white_balance_region_info)                                                                       \
    F(autonight_cll_white_balance_region_info)                                                                       \
    F(autonight_squ_white_balance_region_info)
LISTS(X)
#undef X
#define X(n) #n,
const char *const k_region_tables[32] = {LISTS(X)};
#undef X

// A list entry is made only by an "add", so a list is empty until then.
#define X(n) {#n, DS_ATTR_LIST_CONFIG, 0, 1, 1, k_tmpl_##n},
const ds_table_desc k_tables[] = {
    {"switch_type", DS_ATTR_CONFIG, 0, 0, md::count(k_switch_secs), k_switch_secs},
    {"para", DS_ATTR_CONFIG, 0, 0, md::count(k_para_secs), k_para_secs},
    {"image_status", DS_ATTR_DYNAMIC, 0, 0, md::count(k_status_secs), k_status_secs},
    LISTS(X){"video_format", DS_ATTR_CONFIG, 0, 0, 1, k_video_format_secs},
};
#undef X
#undef LISTS
static_assert(sizeof(k_tables) / sizeof(k_tables[0]) == 36, "36 tables");
#undef SEG

const ds_watch k_watches[] = {
    {"/image/switch", 1},
    {"/image/common", 1},
    {"/image/common_back_light", 1},
    {"/image/day", 1},
    {"/image/night", 1},
    {"/image/shedday", 1},
    {"/image/shedday_back_light", 1},
    {"/image/shednight", 1},
    {"/image/shednight_back_light", 1},
    {"/image/shednight_portrait", 1},
    {"/image/shednight_clear_licence", 1},
    {"/image/shednight_square", 1},
    {"/image/autoday", 1},
    {"/image/autoday_back_light", 1},
    {"/image/autonight", 1},
    {"/image/autonight_back_light", 1},
    {"/image/autonight_portrait", 1},
    {"/image/autonight_clear_licence", 1},
    {"/image/autonight_square", 1},
    {"/image/video_format", 1},
};

const ds_module_desc k_image_model = {
    .name = "image",
    .init = nullptr,
    .check = image_check,
    .reload = nullptr,
    .start = nullptr,
    .stop = nullptr,
    .table_count = md::count(k_tables),
    .tables = k_tables,
    .watch_count = md::count(k_watches),
    .watches = k_watches,
};

// ---------------------------------------------------------------- check

struct CheckCtx {
    ds_bin_area *cand;
    const ImageCap *cap;
    uint32_t sens_max;
};

// Reads a section of the candidate into a zeroed buffer; false when absent.
template <typename T>
bool cand_read(const CheckCtx &c, const char *path, T *out)
{
    std::memset(out, 0, sizeof *out);
    return ds_read_from_blob(c.cand, path, out, sizeof *out) > 0;
}

template <typename T>
int picture_tests(const T &p)
{
    if (p.contrast > 100)
        return IMAGE_ERR_CONTRAST;
    if (p.luma > 100)
        return IMAGE_ERR_LUMA;
    if (p.chroma > 100)
        return IMAGE_ERR_CHROMA;
    if (p.sharpness > 100)
        return IMAGE_ERR_SHARPNESS;
    if (p.saturation > 100)
        return IMAGE_ERR_SATURATION;
    if (p.exp_type > 2)
        return IMAGE_ERR_EXP_TYPE;
    if (strnlen(p.shutter, sizeof p.shutter) > 20)
        return IMAGE_ERR_SHUTTER;
    if (p.exp_gain > 100)
        return IMAGE_ERR_EXP_GAIN;
    if (p.wb_type > 7)
        return IMAGE_ERR_WB_TYPE;
    if (p.wb_R_gain > 100)
        return IMAGE_ERR_WB_R;
    if (p.wd_gain > 100)
        return IMAGE_ERR_WD_GAIN;
    if (p.wb_B_gain > 100)
        return IMAGE_ERR_WB_B;
    if (p.wb_G_gain > 100)
        return IMAGE_ERR_WB_G;
    return 0;
}

template <typename T>
int sensitivity_tests(const CheckCtx &c, const T &p)
{
    if (p.inf_sensitivity_day2night > c.sens_max)
        return IMAGE_ERR_D2N_MAX;
    if (p.inf_sensitivity_night2day > c.sens_max)
        return IMAGE_ERR_N2D_MAX;
    if (p.inf_sensitivity_day2night >= p.inf_sensitivity_night2day)
        return IMAGE_ERR_INF_SENS;
    return 0;
}

int scene_tests(const CheckCtx &c, const ImageScenePara &p, bool sens)
{
    int r = picture_tests(p);
    if (r)
        return r;
    if (sens && (r = sensitivity_tests(c, p)) != 0)
        return r;
    if (p.inf_delay < 5 || p.inf_delay > 60)
        return IMAGE_ERR_INF_DELAY;
    if (p.inf_type == 3)
        return IMAGE_ERR_INF_TYPE;
    return 0;
}

int check_switch(const CheckCtx &c)
{
    ImageSwitch s;
    if (!cand_read(c, IMAGE_SWITCH_PATH, &s))
        return 0;
    const ImageCap *cap = c.cap;
    if (s.switch_mode > 2)
        return IMAGE_ERR_SWITCH_MODE;
    if (s.schedule_start_time > 86400 || s.schedule_end_time > 86400 || s.schedule_start_time > s.schedule_end_time)
        return IMAGE_ERR_TIME;
    if (s.flip_type > 3)
        return IMAGE_ERR_FLIP;
    if (s.ldc > 1)
        return IMAGE_ERR_LDC;
    if (s.rotate_type > 3)
        return IMAGE_ERR_ROTATE;
    if (s.night_vision_mode >= 32 || !(cap->night_vision_modes & (1u << s.night_vision_mode)))
        return IMAGE_ERR_NVM;
    if ((cap->night_vision_modes & 0x02) && (s.full_color_min_keep_time < 5 || s.full_color_min_keep_time > 300))
        return IMAGE_ERR_KEEP_TIME;
    if (cap->best_view_distance_control && (s.best_view_distance < 2 || s.best_view_distance > 200))
        return IMAGE_ERR_VIEW_DIST;
    if (cap->scene_para_independent) {
        const uint32_t modes[5] = {s.image_scene_mode_common, s.image_scene_mode_shedday,
                                   s.image_scene_mode_shednight, s.image_scene_mode_autoday,
                                   s.image_scene_mode_autonight};
        for (int i = 0; i < 5; i++)
            if (modes[i] >= 8 || !(cap->scene_sets[i] & (1u << modes[i])))
                return IMAGE_ERR_SCENE;
    }
    return 0;
}

int check_day_night(const CheckCtx &c, const char *path)
{
    ImageScenePara p;
    if (!cand_read(c, path, &p))
        return 0;
    if (c.cap->daynight_subdivision)
        return DS_ERR_INTERNAL;
    return scene_tests(c, p, true);
}

int check_common(const CheckCtx &c, int k)
{
    ImageCommonPara p;
    if (!cand_read(c, k ? IMAGE_COMMON_BL_PATH : IMAGE_COMMON_PATH, &p))
        return 0;
    if (!(c.cap->scene_sets[IMAGE_SCENE_SET_COMMON] & (1u << k)))
        return IMAGE_ERR_SCENE;
    int r = picture_tests(p);
    if (r)
        return r;
    if (p.inf_start_time > 86400 || p.inf_end_time > 86400)
        return IMAGE_ERR_TIME;
    if (p.inf_sensitivity > 11)
        return IMAGE_ERR_INF_SENS;
    if ((r = sensitivity_tests(c, p)) != 0)
        return r;
    if (p.inf_delay < 5 || p.inf_delay > 60)
        return IMAGE_ERR_INF_DELAY;
    if (p.inf_type > 3)
        return IMAGE_ERR_INF_TYPE;
    return 0;
}

int check_scene_section(const CheckCtx &c, const char *path, int set, int k, bool sens)
{
    ImageScenePara p;
    if (!cand_read(c, path, &p))
        return 0;
    if (!(c.cap->scene_sets[set] & (1u << k)))
        return IMAGE_ERR_SCENE;
    if (!c.cap->daynight_subdivision)
        return DS_ERR_INTERNAL;
    return scene_tests(c, p, sens);
}

} // namespace

extern "C" const char *const image_scene_sections[16] = {
    "day",
    "night",
    "shedday",
    "shedday_back_light",
    "shednight",
    "shednight_back_light",
    "shednight_portrait",
    "shednight_clear_licence",
    "shednight_square",
    "autoday",
    "autoday_back_light",
    "autonight",
    "autonight_back_light",
    "autonight_portrait",
    "autonight_clear_licence",
    "autonight_square",
};

extern "C" const char *const *const image_ac_region_tables = k_region_tables;
extern "C" const char *const *const image_wb_region_tables = k_region_tables + 16;

extern "C" int image_check(ds_bin_area *cand)
{
    const ImageCap *cap = _image_get_mpp_cap(0);
    if (!cap)
        return DS_ERR_INTERNAL;
    CheckCtx c{cand, cap, cap->wide_range_inf_sensitivity ? 999999u : 9999u};
    int r = check_switch(c);
    if (r)
        return r;
    if ((r = check_day_night(c, "/image/day")) != 0 || (r = check_day_night(c, "/image/night")) != 0)
        return r;
    static const char *const shedday[2] = {"/image/shedday", "/image/shedday_back_light"};
    static const char *const autoday[2] = {"/image/autoday", "/image/autoday_back_light"};
    for (int k = 0; k < 2; k++) {
        if ((r = check_common(c, k)) != 0)
            return r;
        if ((r = check_scene_section(c, shedday[k], IMAGE_SCENE_SET_SHEDDAY, k, false)) != 0)
            return r;
        if ((r = check_scene_section(c, autoday[k], IMAGE_SCENE_SET_AUTODAY, k, true)) != 0)
            return r;
    }
    static const char *const suffix[5] = {"", "_back_light", "_portrait", "_clear_licence", "_square"};
    for (int k = 0; k < 5; k++) {
        char path[64];
        std::snprintf(path, sizeof path, "/image/shednight%s", suffix[k]);
        if ((r = check_scene_section(c, path, IMAGE_SCENE_SET_SHEDNIGHT, k, false)) != 0)
            return r;
        std::snprintf(path, sizeof path, "/image/autonight%s", suffix[k]);
        if ((r = check_scene_section(c, path, IMAGE_SCENE_SET_AUTONIGHT, k, true)) != 0)
            return r;
    }
    return 0;
}

extern "C" int image_smartwtl_pre_set(ds_request *, int, const char *, json_object *value, int)
{
    if (!value)
        return 0;
    int64_t d = 0;
    json_object *dv = jso_get(value, "smartwtl_digital_level");
    if (dv && jso_get_int(dv, &d) == 0) {
        int64_t level = (d - 1) / 20 + 1;
        jso_obj_del(value, "smartwtl_level");
        jso_add_string_from_int(value, "smartwtl_level", level);
        return 0;
    }
    int64_t l = 0;
    json_object *lv = jso_get(value, "smartwtl_level");
    if (lv && jso_get_int(lv, &l) == 0) {
        jso_obj_del(value, "smartwtl_digital_level");
        jso_add_string_from_int(value, "smartwtl_digital_level", 20 * l);
    }
    return 0;
}

extern "C" const char *image_type_section_path(uint32_t type)
{
    static char paths[IMAGE_TYPE_COUNT][48];
    static const bool filled = [] {
        std::snprintf(paths[0], sizeof paths[0], "%s", IMAGE_COMMON_PATH);
        std::snprintf(paths[1], sizeof paths[1], "%s", IMAGE_COMMON_BL_PATH);
        for (int i = 0; i < 16; i++)
            std::snprintf(paths[i + 2], sizeof paths[i + 2], "/image/%s", image_scene_sections[i]);
        return true;
    }();
    (void)filled;
    return type < IMAGE_TYPE_COUNT ? paths[type] : nullptr;
}

extern "C" uint32_t image_type_section_size(uint32_t type)
{
    if (type < 2)
        return sizeof(ImageCommonPara);
    return type < IMAGE_TYPE_COUNT ? sizeof(ImageScenePara) : 0;
}

extern "C" uint32_t image_type_profile(int32_t type)
{
    static const uint8_t k_profile[IMAGE_TYPE_COUNT] = {0, 1, 0, 0, 0, 1, 0, 1, 2, 3, 4, 0, 1, 0, 1, 2, 3, 4};
    return type >= 1 && type < IMAGE_TYPE_COUNT ? k_profile[type] : 0;
}

extern "C" void image_data_model(void)
{
    ds_module_node *module_node = ds_register_module("image", &k_image_model);
    if (NULL == module_node) {
        std::printf("[SYSTEM]func=%s, line=%d ASSERT %s failed.\n", "image_data_model", __LINE__,
                    "NULL != module_node");
        std::fflush(stdout);
        std::abort();
    }
}
