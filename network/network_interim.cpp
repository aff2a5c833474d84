// Interim form of the provisioning model (see network_interim.h); the wired
// and Wi-Fi models are registered from here too, so the models list stays
// one call per subsystem.
#include "network/network_interim.h"

#include "network/network_models.h"

#include "core/models/model_desc.h"
#include "core/models/models_internal.h"

namespace {

#define SEG_RW(n, S, o) MD_SEG(n, DS_LIMIT_RW, DS_ACCESS_ROOT, S, o)

// ---- ffs

const ds_option_desc k_ffs_opts[] = {MD_U32(FfsBind, ffs_status, 0)};
const ds_segment_desc k_ffs_seg[] = {SEG_RW("ffs_bind", FfsBind, k_ffs_opts)};
const ds_section_desc k_ffs_secs[] = {{"ffs_bind", 1, k_ffs_seg}};
const ds_table_desc k_ffs_tables[] = {{"ffs_bind", DS_ATTR_CONFIG, 0, 0, 1, k_ffs_secs}};

#undef SEG_RW

const ds_module_desc k_models[] = {
    MD_TABLES_ONLY("ffs", k_ffs_tables),
};

} // namespace

extern "C" void network_interim_register(void)
{
    for (const ds_module_desc &m : k_models)
        models_register_module(m.name, &m);
    network_models_register();
    wlan_models_register();
}
