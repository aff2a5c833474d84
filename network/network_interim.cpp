// Interim form of the network models and the onboarding actions (see
// network_interim.h). Replaced in place by the network subsystem.
#include "network/network_interim.h"

#include "core/models/model_desc.h"
#include "core/models/models_internal.h"
#include "platform/jso.h"

namespace {

#define SEG_RW(n, S, o) MD_SEG(n, DS_LIMIT_RW, DS_ACCESS_ROOT, S, o)
#define SEG_RO(n, S, o) MD_SEG(n, DS_LIMIT_RO, DS_ACCESS_ROOT, S, o)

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

// ---- protocol

MD_NAMES(k_wan_proto, "dhcp", "static", "pppoe");
const ds_option_desc k_wan_opts[] = {
    MD_ENUM(ProtocolWan, wan_type, 0, k_wan_proto),
    MD_ENUM(ProtocolWan, proto, 16, k_wan_proto),
};
const ds_option_desc k_static_opts[] = {
    MD_IP(ProtocolStatic, ipaddr, 0),   MD_IP(ProtocolStatic, netmask, 4), MD_IP(ProtocolStatic, gateway, 8),
    MD_IP(ProtocolStatic, pri_dns, 16), MD_IP(ProtocolStatic, snd_dns, 20),
};
const ds_option_desc k_protocol_status_opts[] = {MD_SW(ProtocolStatus, ip_change_forbidden, 0)};
const ds_segment_desc k_wan_seg[] = {SEG_RW("wan", ProtocolWan, k_wan_opts)};
const ds_segment_desc k_static_seg[] = {SEG_RW("static", ProtocolStatic, k_static_opts)};
const ds_segment_desc k_protocol_status_seg[] = {SEG_RW("status", ProtocolStatus, k_protocol_status_opts)};
const ds_section_desc k_wan_secs[] = {{"wan", 1, k_wan_seg}};
const ds_section_desc k_static_secs[] = {{"static", 1, k_static_seg}};
const ds_section_desc k_protocol_status_secs[] = {{"status", 1, k_protocol_status_seg}};
const ds_table_desc k_protocol_tables[] = {
    {"interface", DS_ATTR_CONFIG, 0, 0, 1, k_wan_secs},
    {"proto", DS_ATTR_CONFIG, 0, 0, 1, k_static_secs},
    {"status", DS_ATTR_DYNAMIC, 0, 0, 1, k_protocol_status_secs},
};

// ---- network

const ds_option_desc k_wan_status_opts[] = {
    MD_ENUM(WanStatus, proto, 0, k_wan_proto),
    MD_U8(WanStatus, link_status, 4),
    MD_U8(WanStatus, error_code, 5),
    MD_IP(WanStatus, ipaddr, 8),
    MD_IP(WanStatus, netmask, 12),
    MD_IP(WanStatus, gateway, 16),
    MD_IP(WanStatus, pri_dns, 20),
    MD_IP(WanStatus, snd_dns, 24),
    MD_U32(WanStatus, up_time, 28),
    MD_U32(WanStatus, up_speed, 32),
    MD_U32(WanStatus, down_speed, 36),
    MD_U8(WanStatus, phy_status, 40),
    MD_U8(WanStatus, pppoe_link_status, 41),
    MD_IP(WanStatus, pppoe_ipv4, 44),
    MD_MAC(WanStatus, mac, 48),
};
const ds_option_desc k_phy_status_opts[] = {
    MD_U16(PhyStatus, ether, 0),
    MD_U16(PhyStatus, wlan, 2),
    MD_SW(PhyStatus, diag_wlan, 4),
    MD_U8(PhyStatus, diag_phy, 8),
};
const ds_option_desc k_if_config_opts[] = {
    MD_I32(IfConfig, support_bridge, 0),
    MD_STR(IfConfig, ifname, 4, 8),
    MD_STR(IfConfig, ethname, 13, 8),
};
const ds_option_desc k_stream_offerd_opts[] = {MD_U32(StreamOffered, stream_offerd, 0)};
const ds_segment_desc k_wan_status_seg[] = {SEG_RO("wan_status", WanStatus, k_wan_status_opts)};
const ds_segment_desc k_phy_status_seg[] = {SEG_RW("phy_status", PhyStatus, k_phy_status_opts)};
const ds_segment_desc k_if_config_seg[] = {SEG_RO("if_config", IfConfig, k_if_config_opts)};
const ds_segment_desc k_stream_offerd_seg[] = {SEG_RW("stream_offerd", StreamOffered, k_stream_offerd_opts)};
const ds_section_desc k_wan_status_secs[] = {{"wan_status", 1, k_wan_status_seg}};
const ds_section_desc k_phy_status_secs[] = {{"phy_status", 1, k_phy_status_seg}};
const ds_section_desc k_if_config_secs[] = {{"if_config", 1, k_if_config_seg}};
const ds_section_desc k_stream_offerd_secs[] = {{"stream_offerd", 1, k_stream_offerd_seg}};
const ds_table_desc k_network_tables[] = {
    {"wan_status", DS_ATTR_DYNAMIC, 0, 0, 1, k_wan_status_secs},
    {"phy_status", DS_ATTR_DYNAMIC, 0, 0, 1, k_phy_status_secs},
    {"if_config", DS_ATTR_STATIC, 0, 0, 1, k_if_config_secs},
    {"stream_offerd", DS_ATTR_CONFIG, 0, 0, 1, k_stream_offerd_secs},
};

// ---- cet and upnpc

const ds_option_desc k_port_opts[] = {MD_U16(CetPort, port, 0)};
const ds_option_desc k_media_encrypt_opts[] = {
    MD_OPTX(CetMediaEncrypt, enabled, OPT_TYPE_SWITCH, 0, 4, nullptr, DS_OPT_NO_EXPORT)};
const ds_segment_desc k_vhttpd_seg[] = {SEG_RW("vhttpd", CetPort, k_port_opts)};
const ds_segment_desc k_rtsp_seg[] = {SEG_RW("rtsp", CetPort, k_port_opts)};
const ds_segment_desc k_media_encrypt_seg[] = {SEG_RW("media_encrypt", CetMediaEncrypt, k_media_encrypt_opts)};
const ds_section_desc k_server_secs[] = {{"vhttpd", 1, k_vhttpd_seg}, {"rtsp", 1, k_rtsp_seg}};
const ds_section_desc k_media_encrypt_secs[] = {{"media_encrypt", 1, k_media_encrypt_seg}};
const ds_table_desc k_cet_tables[] = {
    {"server", DS_ATTR_CONFIG, 0, 0, 2, k_server_secs},
    {"media_encrypt", DS_ATTR_CONFIG, 0, 0, 1, k_media_encrypt_secs},
};

MD_NAMES(k_upnpc_mode, "auto", "manual");
const ds_option_desc k_upnpc_info_opts[] = {
    MD_SW(UpnpcInfo, enabled, 0),
    MD_ENUM(UpnpcInfo, mode, 4, k_upnpc_mode),
};
const ds_option_desc k_ext_port_opts[] = {MD_U16(UpnpcEntry, ext_port, 0)};
const ds_segment_desc k_upnpc_info_seg[] = {SEG_RW("upnpc_info", UpnpcInfo, k_upnpc_info_opts)};
const ds_segment_desc k_upnpc_vhttpd_seg[] = {SEG_RW("vhttpd", UpnpcEntry, k_ext_port_opts)};
const ds_section_desc k_upnpc_info_secs[] = {{"upnpc_info", 1, k_upnpc_info_seg}};
const ds_section_desc k_entry_secs[] = {{"vhttpd", 1, k_upnpc_vhttpd_seg}};
const ds_table_desc k_upnpc_tables[] = {
    {"on_off", DS_ATTR_CONFIG, 0, 0, 1, k_upnpc_info_secs},
    {"entry", DS_ATTR_CONFIG, 0, 0, 1, k_entry_secs},
};
#undef SEG_RW
#undef SEG_RO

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
    MD_TABLES_ONLY("protocol", k_protocol_tables),
    MD_TABLES_ONLY("network", k_network_tables),
    MD_TABLES_ONLY("cet", k_cet_tables),
    MD_TABLES_ONLY("upnpc", k_upnpc_tables),
};

} // namespace

extern "C" void network_interim_register(void)
{
    for (const ds_module_desc &m : k_models)
        models_register_module(m.name, &m);
    models_register_module("onboarding", &k_onboarding);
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
