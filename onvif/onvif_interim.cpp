// Interim form of the ONVIF model (see onvif_interim.h). Replaced in place
// by the ONVIF subsystem.
#include "onvif/onvif_interim.h"

#include "core/models/model_desc.h"
#include "core/models/models_internal.h"

namespace {

const ds_option_desc k_dis_mode_opts[] = {MD_I32(OnvifDisMode, mode, 0)};
const ds_segment_desc k_dis_mode_seg[] = {
    MD_SEG("dis_mode", DS_LIMIT_RW, DS_ACCESS_ROOT, OnvifDisMode, k_dis_mode_opts)};
const ds_section_desc k_dis_mode_secs[] = {{"dis_mode", 1, k_dis_mode_seg}};
const ds_table_desc k_onvif_tables[] = {{"dis_mode", DS_ATTR_DYNAMIC, 0, 0, 1, k_dis_mode_secs}};
const ds_module_desc k_onvif = MD_TABLES_ONLY("onvif", k_onvif_tables);

} // namespace

extern "C" void onvif_interim_register(void)
{
    models_register_module("onvif", &k_onvif);
}
