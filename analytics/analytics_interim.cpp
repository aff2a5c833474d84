// Interim form of the analytics and alarm models and messages still to come
// (see analytics_interim.h). Replaced in place by the analytics subsystem.
#include "analytics/analytics_interim.h"

#include "core/datastore/ds.h"
#include "core/models/model_desc.h"
#include "core/models/models_internal.h"

namespace {

#define SEG_RW(n, S, o) MD_SEG(n, DS_LIMIT_RW, DS_ACCESS_ROOT, S, o)
#define ONE_SECTION(var, n, seg) const ds_section_desc var[] = {{n, 1, seg}}

// ---- detection_region

const ds_option_desc k_map_flag_opts[] = {MD_U16(DetectionRegionMapFlag, map_status, 0)};
const ds_option_desc k_mode_opts[] = {MD_OPT(DetectionRegionMode, status, OPT_TYPE_UINT16, 0, 4)};
#define DR_PT(f, off) MD_OPT(DetectionRegion, f, OPT_TYPE_UINT16, off, 4)
#define DR_POINTS                                                                                                    \
    DR_PT(point_num, 0), DR_PT(pt1_x, 4), DR_PT(pt1_y, 8), DR_PT(pt2_x, 12), DR_PT(pt2_y, 16), DR_PT(pt3_x, 20),    \
        DR_PT(pt3_y, 24), DR_PT(pt4_x, 28), DR_PT(pt4_y, 32), DR_PT(pt5_x, 36), DR_PT(pt5_y, 40), DR_PT(pt6_x, 44), \
        DR_PT(pt6_y, 48), DR_PT(pt7_x, 52), DR_PT(pt7_y, 56), DR_PT(pt8_x, 60), DR_PT(pt8_y, 64)
const ds_option_desc k_region_opts[] = {DR_POINTS, MD_U32(DetectionRegion, activeZone_bitmap, 68)};
const ds_option_desc k_global_region_opts[] = {DR_POINTS};
#undef DR_POINTS
#undef DR_PT
const ds_segment_desc k_map_flag_seg[] = {SEG_RW("map_flag", DetectionRegionMapFlag, k_map_flag_opts)};
const ds_segment_desc k_mode_seg[] = {SEG_RW("mode_status", DetectionRegionMode, k_mode_opts)};
const ds_segment_desc k_region_tmpl[] = {SEG_RW("region_info", DetectionRegion, k_region_opts)};
const ds_segment_desc k_global_region_tmpl[] = {SEG_RW("global_region_info", DetectionRegion, k_global_region_opts)};
ONE_SECTION(k_map_flag_sec, "map_flag", k_map_flag_seg);
ONE_SECTION(k_mode_sec, "mode_status", k_mode_seg);
const ds_table_desc k_detection_region_tables[] = {
    {"map_flag", DS_ATTR_CONFIG, 0, 0, 1, k_map_flag_sec},
    {"mode_status", DS_ATTR_CONFIG, 0, 0, 1, k_mode_sec},
    {"region_info", DS_ATTR_LIST_CONFIG, 0, 64, 1, k_region_tmpl},
    {"global_region_info", DS_ATTR_LIST_CONFIG, 0, 16, 1, k_global_region_tmpl},
};

// ---- sound_detection

using N32 = DetectorNotifyList32;
const ds_option_desc k_sound_notify_opts[] = {MD_SW(N32, msg_push_enabled, 8)};
const ds_segment_desc k_sound_notify_seg[] = {SEG_RW("notify_list", N32, k_sound_notify_opts)};
ONE_SECTION(k_sound_notify_sec, "notify_list", k_sound_notify_seg);
const ds_table_desc k_sound_tables[] = {{"notify_list", DS_ATTR_CONFIG, 0, 0, 1, k_sound_notify_sec}};

#undef SEG_RW
#undef ONE_SECTION

const ds_module_desc k_models[] = {
    MD_TABLES_ONLY("detection_region", k_detection_region_tables),
    MD_TABLES_ONLY("sound_detection", k_sound_tables),
};

} // namespace

extern "C" void analytics_interim_register(void)
{
    for (const ds_module_desc &m : k_models)
        models_register_module(m.name, &m);
}
