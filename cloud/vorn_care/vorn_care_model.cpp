// The event client's data model "/vorn_care/vorn_care_info", its state
// record and the service level other modules read (see vorn_care.h).
#include "cloud/vorn_care/vorn_care.h"

#include <cstdio>
#include <cstdlib>

#include "cloud/cloud_service_models.h"
#include "core/models/model_desc.h"
#include "core/models/models_internal.h"

namespace {

vorn_care_state g_state;

const ds_option_desc k_info_opts[] = {MD_SW(VornCareInfo, enabled, 0)};
const ds_segment_desc k_info_seg[] = {
    MD_SEG("vorn_care_info", DS_LIMIT_RW, DS_ACCESS_ROOT, VornCareInfo, k_info_opts)};
const ds_section_desc k_info_secs[] = {{"vorn_care_info", 1, k_info_seg}};
const ds_table_desc k_tables[] = {{"info", DS_ATTR_CONFIG, 0, 0, 1, k_info_secs}};
const ds_module_desc k_model = MD_TABLES_ONLY("vorn_care", k_tables);

} // namespace

extern "C" vorn_care_state *vorn_care_ctx(void) { return &g_state; }

// Read on the event loop and by the streaming threads: a word.
extern "C" int vorn_care_get_service_level(void)
{
    return static_cast<int>(__atomic_load_n(&g_state.service_level, __ATOMIC_RELAXED));
}

extern "C" void vorn_care_data_model(void)
{
    if (!ds_register_module("vorn_care", &k_model)) {
        std::printf("[SYSTEM]func=%s, line=%d ASSERT %s failed.\n", "vorn_care_data_model", __LINE__,
                    "NULL != module_node");
        std::fflush(stdout);
        std::abort();
    }
}
