// Interim form of the device-management models (see devmgmt_interim.h); the
// two schedule models are the system module's own (system_schedule.cpp),
// registered here in their place of the model order.
#include "devmgmt/devmgmt_interim.h"
#include "devmgmt/app_component.h"
#include "devmgmt/system.h"

#include "core/models/model_desc.h"
#include "core/models/models.h"
#include "core/models/models_internal.h"

namespace {

#define SEG_RW(n, S, o) MD_SEG(n, DS_LIMIT_RW, DS_ACCESS_ROOT, S, o)

const ds_option_desc k_upgrade_status_opts[] = {
    MD_SW(UpgradeStatus, status, 0),
    MD_I32(UpgradeStatus, lastUpgradingSuccess, 4),
};
const ds_segment_desc k_upgrade_status_seg[] = {SEG_RW("status", UpgradeStatus, k_upgrade_status_opts)};
const ds_section_desc k_upgrade_status_secs[] = {{"status", 1, k_upgrade_status_seg}};
// Interim: the upgrade module marks "/upgrade/is_upgrading" while it writes
// an image; nothing writes it yet.
const ds_option_desc k_upgrade_process_opts[] = {MD_SW(UpgradeProcess, state, 0)};
const ds_segment_desc k_upgrade_process_seg[] = {SEG_RW("is_upgrading", UpgradeProcess, k_upgrade_process_opts)};
const ds_section_desc k_upgrade_process_secs[] = {{"is_upgrading", 1, k_upgrade_process_seg}};
const ds_table_desc k_upgrade_tables[] = {
    {"upgrade_status", DS_ATTR_CONFIG, 0, 0, 1, k_upgrade_status_secs},
    {"upgrade_process", DS_ATTR_DYNAMIC, 0, 0, 1, k_upgrade_process_secs},
};

#undef SEG_RW

const ds_module_desc k_models[] = {
    MD_TABLES_ONLY("upgrade", k_upgrade_tables),
};

} // namespace

extern "C" void devmgmt_interim_register(void)
{
    for (const ds_module_desc &m : k_models)
        models_register_module(m.name, &m);
    app_component_register();
    // The two schedules of the system module, with their checks and hooks.
    auto_upgrade_register();
    timing_reboot_register();
}
