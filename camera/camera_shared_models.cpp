// The camera's shared models (see camera_shared_models.h): the
// target-track section, which no camera module owns (the legacy conversion
// writes it), and the registration of the camera's models.
#include "camera/camera_shared_models.h"

#include "core/models/model_desc.h"
#include "core/models/models_internal.h"

namespace {

#define SEG_RW(n, S, o) MD_SEG(n, DS_LIMIT_RW, DS_ACCESS_ROOT, S, o)

// ---- target_track

const ds_option_desc k_target_track_opts[] = {MD_SW(TargetTrackInfo, enabled, 0)};
const ds_segment_desc k_seg_target_track_info[] = {SEG_RW("target_track_info", TargetTrackInfo, k_target_track_opts)};
#define SEC(n) {#n, 1, k_seg_##n}
const ds_section_desc k_target_track_secs[] = {SEC(target_track_info)};
const ds_table_desc k_target_track_tables[] = {{"target_track_info", DS_ATTR_CONFIG, 0, 0, 1, k_target_track_secs}};

#undef SEC
#undef SEG_RW

const ds_module_desc k_models[] = {
    MD_TABLES_ONLY("target_track", k_target_track_tables),
};

} // namespace

extern "C" void camera_shared_models_register(void)
{
    for (const ds_module_desc &m : k_models)
        models_register_module(m.name, &m);
    // The encoder, image and audio profiles, whose defaults come from the
    // tuning files device management's loader unpacks at start.
    isp_config_register_models();
    image_data_model();
    // The models of the cover module, the LED rule engine and the osd
    // module, which other subsystems read before those modules start.
    cover_data_model();
    lens_mask_data_model();
    led_data_model();
    led_capability_data_model();
    osd_data_model();
    osd_capability_data_model();
}
