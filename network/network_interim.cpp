// Interim form of the onboarding actions and the provisioning model (see
// network_interim.h); the wired and Wi-Fi models are registered from here
// too, so the models list stays one call per subsystem.
#include "network/network_interim.h"

#include "network/network_models.h"
#include "network/wlan/wlan_manager.h"

#include "core/models/model_desc.h"
#include "core/models/models_internal.h"
#include "platform/jso.h"

namespace {

#define SEG_RW(n, S, o) MD_SEG(n, DS_LIMIT_RW, DS_ACCESS_ROOT, S, o)

// ---- ffs

const ds_option_desc k_ffs_opts[] = {MD_U32(FfsBind, ffs_status, 0)};
const ds_segment_desc k_ffs_seg[] = {SEG_RW("ffs_bind", FfsBind, k_ffs_opts)};
const ds_section_desc k_ffs_secs[] = {{"ffs_bind", 1, k_ffs_seg}};
const ds_table_desc k_ffs_tables[] = {{"ffs_bind", DS_ATTR_CONFIG, 0, 0, 1, k_ffs_secs}};

#undef SEG_RW

// ---- onboarding

// The actions exist once the data model is built; the local server reaches
// them through its onboarding methods.
int onboarding_interim_init()
{
    int failed = 0;
    failed |= ds_register_action_ex("onboarding", "scan", onboarding_scan, DS_ALLOW_DEFAULT);
    failed |= ds_register_action_ex("onboarding", "connect", onboarding_connect, DS_ALLOW_DEFAULT);
    failed |= ds_register_action_ex("onboarding", "get_connect_status", onboarding_get_connect_status,
                                    DS_ALLOW_DEFAULT);
    if (failed)
        MODELS_LOG(3, "[ONBOARDING]register actions failed.");
    return failed ? -1 : 0;
}

const ds_module_desc k_onboarding = {
    .name = "onboarding",
    .init = onboarding_interim_init,
    .check = nullptr,
    .reload = nullptr,
    .start = nullptr,
    .stop = nullptr,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = 0,
    .watches = nullptr,
};

const ds_module_desc k_models[] = {
    MD_TABLES_ONLY("ffs", k_ffs_tables),
};

} // namespace

extern "C" void network_interim_register(void)
{
    for (const ds_module_desc &m : k_models)
        models_register_module(m.name, &m);
    models_register_module("onboarding", &k_onboarding);
    network_models_register();
    wlan_models_register();
}

// No Wi-Fi driver yet: there is never a scan result.
extern "C" int onboarding_scan(ds_request *, json_object *)
{
    return DS_ERR_INTERNAL;
}

extern "C" int onboarding_connect(ds_request *, json_object *param)
{
    if (!param)
        return DS_ERR_UNSUPPORTED;
    MODELS_LOG(2, "[ONBOARDING]no station to connect.");
    return DS_ERR_INTERNAL;
}

// 0: disconnected.
extern "C" int onboarding_get_connect_status(ds_request *req, json_object *)
{
    if (!req || !req->answer)
        return DS_ERR_INTERNAL;
    return jso_add_int(req->answer, "status", 0) == 0 ? 0 : DS_ERR_INTERNAL;
}

// ---- the entry points of onboarding that the Wi-Fi manager calls
// Interim: no onboarding runs yet, so these do nothing (the onboarding
// module fills them in).

extern "C" {
uint32_t g_onboarding_cloud_bind_status = 0;
}
extern "C" void wlan_onboarding_arm(int) {}
extern "C" void onboarding_reset(void) {}
extern "C" void onboarding_restart(void) {}
extern "C" void onboarding_stop(void) {}
extern "C" void onboarding_module_start(void) {}
extern "C" void onboarding_phy_link_status_change_handle(uint16_t) {}
extern "C" void onboarding_clear_need_start(void) {}
extern "C" void onboarding_set_after_reset(int) {}
extern "C" int onboarding_module_started(void)
{
    return 0;
}
