// Sections of "ams_vdr" (see ams_models.h).
#include "analytics/ams/ams_models.h"

#include "core/models/model_desc.h"
#include "core/models/models_internal.h"

namespace {

// Describes the analytics' configuration records as constant tables and adds them to the
// data-model store under the one module name "ams_vdr". Each section is a chain: an option list
// with field offsets, a segment bound to the record type, a section, a table and at last a module
// description, each level built on the one before. The register functions hand over one module
// description per owner, so an owner that does not register leaves its sections out.
#define SEG_RO(n, S, o) MD_SEG(n, DS_LIMIT_RO, DS_ACCESS_ROOT, S, o)
// The segment array is found by pasting the section name onto k_seg_, so the array must carry that
// exact name and be defined above.
#define SEC(n) {#n, 1, k_seg_##n}
// Pastes onto k_secs_ in the same way, so renaming a section means renaming both arrays.
#define TABLE(n) {#n, DS_ATTR_STATIC, 0, 0, 1, k_secs_##n}

MD_NAMES(k_perception, "outdoor", "indoor", "fisheye");
// The last number is the field's byte offset in the packed record; the reserved bytes 5 to 7 get
// no entry.
const ds_option_desc k_ams_opts[] = {
    MD_ENUM(AmsSysConfig, perception_type, 0, k_perception),
    MD_U8(AmsSysConfig, reset_delay_time, 4),
};
const ds_segment_desc k_seg_ams_sys_config[] = {SEG_RO("ams_sys_config", AmsSysConfig, k_ams_opts)};
const ds_section_desc k_secs_ams_sys_config[] = {SEC(ams_sys_config)};
const ds_table_desc k_ams_tables[] = {TABLE(ams_sys_config)};

// The order follows the FC_ constants in the header, 0 to 4, so a new layout goes at the same
// position in both.
MD_NAMES(k_support, "fc_y", "fc_yuv420_i420", "fc_yuv420_nv12", "fc_yuv444", "fc_y_uv420_seperated_nv12");
const ds_option_desc k_vframe_opts[] = {
    MD_ENUM(VframeSysConfig, support_type, 0, k_support),
    MD_U16(VframeSysConfig, frame_width, 4),
    MD_U16(VframeSysConfig, frame_height, 6),
    MD_U32(VframeSysConfig, frame_rate, 8),
};
const ds_segment_desc k_seg_vframe_sys_config[] = {SEG_RO("vframe_sys_config", VframeSysConfig, k_vframe_opts)};
const ds_section_desc k_secs_vframe_sys_config[] = {SEC(vframe_sys_config)};
const ds_table_desc k_vframe_tables[] = {TABLE(vframe_sys_config)};

const ds_option_desc k_sub_opts[] = {
    MD_U16(SubVframeSysConfig, width, 0),
    MD_U16(SubVframeSysConfig, height, 2),
};
const ds_segment_desc k_seg_sub_vframe_sys_config[] = {
    SEG_RO("sub_vframe_sys_config", SubVframeSysConfig, k_sub_opts)};
const ds_section_desc k_secs_sub_vframe_sys_config[] = {SEC(sub_vframe_sys_config)};
const ds_table_desc k_sub_tables[] = {TABLE(sub_vframe_sys_config)};

const ds_option_desc k_bgm_opts[] = {
    MD_U8(BgmSysConfig, bgm_freq, 0),
    MD_U8(BgmSysConfig, fast_bgm_support, 1),
    MD_U8(BgmSysConfig, reset_event_fast_bgm_support, 2),
    MD_U8(BgmSysConfig, dla_fast_bgm_support, 3),
};
// The two doubles fill bytes 0 to 15, so the single-byte fields start at 16; the reserved bytes 22
// and 23 are left out.
const ds_option_desc k_gmm_opts[] = {
    MD_DBL(GmmSysConfig, learning_rate, 0),
    MD_DBL(GmmSysConfig, background_ratio, 8),
    MD_U8(GmmSysConfig, weight_init, 16),
    MD_U8(GmmSysConfig, noise_sigma, 17),
    MD_U8(GmmSysConfig, var_thresh, 18),
    MD_U8(GmmSysConfig, history, 19),
    MD_U8(GmmSysConfig, need_bg, 20),
    MD_U8(GmmSysConfig, attach_delay, 21),
};
const ds_segment_desc k_seg_bgm_sys_config[] = {SEG_RO("bgm_sys_config", BgmSysConfig, k_bgm_opts)};
const ds_segment_desc k_seg_gmm_sys_config[] = {SEG_RO("gmm_sys_config", GmmSysConfig, k_gmm_opts)};
const ds_section_desc k_secs_bgm_sys_config[] = {SEC(bgm_sys_config)};
const ds_section_desc k_secs_gmm_sys_config[] = {SEC(gmm_sys_config)};
// One owner brings two sections here, so bgm_models_register adds both at once.
const ds_table_desc k_bgm_tables[] = {TABLE(bgm_sys_config), TABLE(gmm_sys_config)};

const ds_option_desc k_fg_opts[] = {
    MD_U8(FgSysConfig, fg_type, 0),
    MD_U8(FgSysConfig, fg_refine_enable, 1),
    MD_U16(FgSysConfig, fg_width, 2),
    MD_U16(FgSysConfig, fg_height, 4),
    MD_U16(FgSysConfig, fg_rate, 6),
};
const ds_segment_desc k_seg_fg_sys_config[] = {SEG_RO("fg_sys_config", FgSysConfig, k_fg_opts)};
const ds_section_desc k_secs_fg_sys_config[] = {SEC(fg_sys_config)};
const ds_table_desc k_fg_tables[] = {TABLE(fg_sys_config)};

#undef SEG_RO
#undef SEC
#undef TABLE

const ds_module_desc k_ams_models = MD_TABLES_ONLY("ams_vdr", k_ams_tables);
const ds_module_desc k_vframe_models = MD_TABLES_ONLY("ams_vdr", k_vframe_tables);
const ds_module_desc k_sub_models = MD_TABLES_ONLY("ams_vdr", k_sub_tables);
const ds_module_desc k_bgm_models = MD_TABLES_ONLY("ams_vdr", k_bgm_tables);
const ds_module_desc k_fg_models = MD_TABLES_ONLY("ams_vdr", k_fg_tables);

} // namespace

// The description has static storage, so the pointer handed over stays valid while the process
// runs.
extern "C" void ams_models_register(void) { models_register_module("ams_vdr", &k_ams_models); }
extern "C" void vframe_models_register(void) { models_register_module("ams_vdr", &k_vframe_models); }
extern "C" void sub_vframe_models_register(void) { models_register_module("ams_vdr", &k_sub_models); }
extern "C" void bgm_models_register(void) { models_register_module("ams_vdr", &k_bgm_models); }
extern "C" void fg_models_register(void) { models_register_module("ams_vdr", &k_fg_models); }
