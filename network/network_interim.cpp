// Interim form of the Wi-Fi models and the onboarding actions (see
// network_interim.h); the wired models are registered from here too, so the
// models list stays one call per subsystem. Replaced in place by the network subsystem.
#include "network/network_interim.h"

#include "network/network_models.h"

#include "core/models/model_desc.h"
#include "core/models/models_internal.h"
#include "platform/jso.h"

namespace {

#define SEG_RW(n, S, o) MD_SEG(n, DS_LIMIT_RW, DS_ACCESS_ROOT, S, o)

// ---- wlan

MD_NAMES(k_sta_security, "none", "wep", "psk", "psk2", "psk-mixed", "psk-sae");
const ds_option_desc k_ap_opts[] = {MD_SW(WlanAp, on_boot, 0)};
const ds_option_desc k_sta_opts[] = {
    MD_SW(WlanSta, on_boot, 0),
    MD_SW(WlanSta, connect_onboot, 4),
    MD_PWD(WlanSta, key, 8, 64),
    MD_STR(WlanSta, ssid, 73, 32),
    MD_ENUM(WlanSta, security, 124, k_sta_security),
};
const ds_option_desc k_wlan_basic_opts[] = {
    MD_SW(WlanBasic, factory_flag, 0),
    MD_U32(WlanBasic, tx_capability, 4),
    MD_U32(WlanBasic, rx_capability, 8),
};
const ds_segment_desc k_ap_seg[] = {SEG_RW("ap0", WlanAp, k_ap_opts)};
const ds_segment_desc k_sta_seg[] = {SEG_RW("sta0", WlanSta, k_sta_opts)};
const ds_segment_desc k_wlan_basic_seg[] = {SEG_RW("basic", WlanBasic, k_wlan_basic_opts)};
const ds_section_desc k_wlan_secs[] = {{"ap0", 1, k_ap_seg}, {"sta0", 1, k_sta_seg}, {"basic", 1, k_wlan_basic_seg}};
// The last station-connection failure: 1 no access point, 2 wrong
// password, 3 connection error.
const ds_option_desc k_wlan_diagnose_opts[] = {MD_U32(WlanDiagnose, sta_fail_reason, 0)};
const ds_segment_desc k_wlan_diagnose_seg[] = {SEG_RW("diagnose", WlanDiagnose, k_wlan_diagnose_opts)};
const ds_section_desc k_wlan_diagnose_secs[] = {{"diagnose", 1, k_wlan_diagnose_seg}};
const ds_table_desc k_wlan_tables[] = {{"wlan", DS_ATTR_CONFIG, 0, 0, 3, k_wlan_secs},
                                       {"diagnose", DS_ATTR_DYNAMIC, 0, 0, 1, k_wlan_diagnose_secs}};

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
    MD_TABLES_ONLY("wlan", k_wlan_tables),
    MD_TABLES_ONLY("ffs", k_ffs_tables),
};

} // namespace

extern "C" void network_interim_register(void)
{
    for (const ds_module_desc &m : k_models)
        models_register_module(m.name, &m);
    models_register_module("onboarding", &k_onboarding);
    network_models_register();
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
