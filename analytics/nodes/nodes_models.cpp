// Sections of "ams_vdr" owned by the object, trajectory and motion nodes
// (static: their values come from the default configuration only; root
// only). The motion settings may be written by root at run time ("rw").
#include "analytics/nodes/md.h"
#include "analytics/nodes/object.h"
#include "core/models/model_desc.h"
#include "core/models/models_internal.h"

namespace {

// Describes the layout of the configuration structures as constant data, so that generic model
// code can find each setting by name, type and byte offset. Options are grouped into segments,
// segments into sections, sections into tables and tables into one module for each node. The
// levels are linked by pointers, so all of them have static storage and each is defined before the
// one that refers to it. The three functions at the end hand the finished modules to the registry
// under the same module name.
#define SEG(n, lim, S, o) MD_SEG(n, lim, DS_ACCESS_ROOT, S, o)
// The section count comes from std::size, so secs must be a real array and not a pointer.
#define TABLE(n, secs) {n, DS_ATTR_STATIC, 0, 0, static_cast<uint32_t>(std::size(secs)), secs}

// The last number of each entry is the field's byte offset in the structure and must follow any
// change to its layout.
const ds_option_desc k_object_opts[] = {
    MD_U8(ObjectSysConfig, trigger_type, 0),
    MD_U8(ObjectSysConfig, object_freq, 1),
    MD_U8(ObjectSysConfig, dust_filter_flag, 2),
};
const ds_segment_desc k_object_seg[] = {SEG("object_sys_config", DS_LIMIT_RO, ObjectSysConfig, k_object_opts)};
const ds_section_desc k_object_secs[] = {{"object_sys_config", 1, k_object_seg}};
const ds_table_desc k_object_tables[] = {TABLE("object_sys_config", k_object_secs)};

const ds_option_desc k_traj_opts[] = {
    MD_U8(TrajSysConfig, multi_flag, 0),    MD_U8(TrajSysConfig, max_fake_num, 1),
    MD_U8(TrajSysConfig, search_rect_w, 2), MD_U8(TrajSysConfig, search_rect_h, 3),
    MD_U8(TrajSysConfig, traj_freq, 4),
};
const ds_segment_desc k_traj_seg[] = {SEG("traj_sys_config", DS_LIMIT_RO, TrajSysConfig, k_traj_opts)};
const ds_section_desc k_traj_secs[] = {{"traj_sys_config", 1, k_traj_seg}};
const ds_table_desc k_traj_tables[] = {TABLE("traj_sys_config", k_traj_secs)};

// Element count, type and element size. Ten doubles of 8 bytes make the 80 bytes given for
// sad_overlap_fg_ratio below, and five make the 40 of md_area_speed.
const ds_array_extra k_dbl10 = MD_INT_ARRAY(10, OPT_TYPE_DOUBLE, 8);
const ds_array_extra k_dbl5 = MD_INT_ARRAY(5, OPT_TYPE_DOUBLE, 8);
// The bytes from 12 to 15 are left unused so that the first array of doubles starts at a multiple
// of 8. The second follows directly at 16 + 80 = 96.
const ds_option_desc k_md_opts[] = {
    MD_U8(MdSysConfig, md_freq, 0),
    MD_U8(MdSysConfig, md_dust_flag, 1),
    MD_U16(MdSysConfig, md_width, 2),
    MD_U16(MdSysConfig, md_height, 4),
    MD_U8(MdSysConfig, multi_flag, 6),
    MD_U8(MdSysConfig, max_fake_num, 7),
    MD_U8(MdSysConfig, search_rect_w, 8),
    MD_U8(MdSysConfig, search_rect_h, 9),
    MD_U8(MdSysConfig, md_min_object_on_trajectory, 10),
    MD_U8(MdSysConfig, need_bbox_filter, 11),
    MD_ARR(MdSysConfig, sad_overlap_fg_ratio, 16, 80, k_dbl10),
    MD_ARR(MdSysConfig, md_area_speed, 96, 40, k_dbl5),
};
const ds_segment_desc k_md_seg[] = {SEG("md_sys_config", DS_LIMIT_RW, MdSysConfig, k_md_opts)};
const ds_section_desc k_md_secs[] = {{"md_sys_config", 1, k_md_seg}};

using ML = MdSensitivityLevel;
// One layout serves all thirty sensitivity levels. md_blob_area_thresh is a single byte, so it
// cannot exceed 255 pixels, and the next double starts at 40 to stay aligned.
const ds_option_desc k_level_opts[] = {
    MD_DBL(ML, pd_fg_area_ratio, 0),     MD_DBL(ML, ve_fg_area_ratio, 8),   MD_DBL(ML, other_fg_area_ratio, 16),
    MD_DBL(ML, md_area_thresh, 24),      MD_U8(ML, md_blob_area_thresh, 32), MD_DBL(ML, md_edge_area_thresh, 40),
    MD_DBL(ML, learning_rate, 48),       MD_U8(ML, var_thresh, 56),         MD_U8(ML, noise_sigma, 57),
};
#define LVL(name) SEG(name, DS_LIMIT_RW, ML, k_level_opts)
// The names are built by joining adjacent string literals, so kind has to be a literal and not a
// variable.
#define LVLS(kind)                                                                                                  \
    LVL("md_sensitivity_level_" kind "_1"), LVL("md_sensitivity_level_" kind "_2"),                                \
        LVL("md_sensitivity_level_" kind "_3"), LVL("md_sensitivity_level_" kind "_4"),                            \
        LVL("md_sensitivity_level_" kind "_5"), LVL("md_sensitivity_level_" kind "_6"),                            \
        LVL("md_sensitivity_level_" kind "_7"), LVL("md_sensitivity_level_" kind "_8"),                            \
        LVL("md_sensitivity_level_" kind "_9"), LVL("md_sensitivity_level_" kind "_10")
// The order fixes the indices: day takes 0 to 9, night_ir 10 to 19 and night_wl 20 to 29, with
// level n at position n - 1 of its group.
const ds_segment_desc k_level_segs[] = {LVLS("day"), LVLS("night_ir"), LVLS("night_wl")};
#undef LVLS
#undef LVL
// Gives each level a section of its own, named after its single segment, so the two names cannot
// drift apart.
#define S1(k) {k_level_segs[k].name, 1, &k_level_segs[k]}
#define S10(b) S1(b), S1(b + 1), S1(b + 2), S1(b + 3), S1(b + 4), S1(b + 5), S1(b + 6), S1(b + 7), S1(b + 8), S1(b + 9)
// The three bases must cover k_level_segs exactly; adding a group there needs another S10 here, or
// its levels stay out of the table.
const ds_section_desc k_level_secs[] = {S10(0), S10(10), S10(20)};
#undef S10
#undef S1

const ds_array_extra k_u8x10 = MD_INT_ARRAY(10, OPT_TYPE_UINT8, 1);
// Describes ten one-byte steps for one level. #n turns the number into part of the name, so n must
// be written as a plain number.
#define PIR(n, off)                                                                                                 \
    ds_option_desc                                                                                                 \
    {                                                                                                              \
        .name = "md_sensitivity_step_pir_level_" #n, .type = OPT_TYPE_ARRAY, .flags = 0, .offset = (off),          \
        .size = 10, .extra = &k_u8x10                                                                              \
    }
// Level n starts at (n - 1) * 10: level 6 covers bytes 50 to 59, and the ten rows fill 100 bytes
// without gaps.
const ds_option_desc k_pir_opts[] = {
    PIR(1, 0), PIR(2, 10), PIR(3, 20), PIR(4, 30), PIR(5, 40), PIR(6, 50), PIR(7, 60), PIR(8, 70), PIR(9, 80), PIR(10, 90),
};
#undef PIR
const ds_segment_desc k_pir_seg[] = {SEG("pir_sys_config", DS_LIMIT_RW, PirSysConfig, k_pir_opts)};
const ds_section_desc k_pir_secs[] = {{"pir_sys_config", 1, k_pir_seg}};

// The motion node owns three tables, and all of them are registered together through k_md_models.
const ds_table_desc k_md_tables[] = {
    TABLE("md_sys_config", k_md_secs),
    TABLE("md_sensitivity_level", k_level_secs),
    TABLE("pir_sys_config", k_pir_secs),
};

#undef SEG
#undef TABLE

// The three modules share the name "ams_vdr" but hold different tables, so each node can register
// its own part separately.
const ds_module_desc k_object_models = MD_TABLES_ONLY("ams_vdr", k_object_tables);
const ds_module_desc k_traj_models = MD_TABLES_ONLY("ams_vdr", k_traj_tables);
const ds_module_desc k_md_models = MD_TABLES_ONLY("ams_vdr", k_md_tables);

} // namespace

extern "C" void object_models_register(void) { models_register_module("ams_vdr", &k_object_models); }
extern "C" void traj_models_register(void) { models_register_module("ams_vdr", &k_traj_models); }
extern "C" void md_models_register(void) { models_register_module("ams_vdr", &k_md_models); }
