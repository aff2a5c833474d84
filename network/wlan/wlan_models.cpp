// The `wlan` data model: one saved table of eight sections, and the check
// that keeps what reaches the daemons' files sound.
#include "network/wlan/wlan_models.h"

#include <cstring>

#include "core/datastore/ds_errors.h"
#include "core/models/model_desc.h"
#include "core/models/models_internal.h"

namespace {

// The segments share one limit and one access setting, so a row below names just its section,
// record and option list.
#define SEG(n, S, o) MD_SEG(n, DS_LIMIT_RW, DS_ACCESS_ROOT, S, o)

// In these lists the position of a name is the number kept in the record. Adding or moving a name
// anywhere but at the end changes what saved values mean.
MD_NAMES(k_band, "2g", "5g", "2g-5g");
MD_NAMES(k_hwmode, "auto", "b", "g", "n", "bg", "bgn", "an", "a", "ac", "an-ac");
MD_NAMES(k_width, "ht20", "ht40", "vht80");
// wlan_ap_key_valid counts on this order: psk is 2 and wpa-mixed is 7, and that range is the one
// that needs a key.
MD_NAMES(k_ap_security, "none", "wep", "psk", "psk2", "psk-mixed", "wpa", "wpa2", "wpa-mixed");
MD_NAMES(k_encryption, "none", "tkip", "ccmp", "auto");
MD_NAMES(k_acl, "none", "accept", "deny");
// Matches k_ap_security up to 4, but 5 is psk-sae here and wpa there, so a number cannot be
// carried from one list to the other above that point.
MD_NAMES(k_sta_security, "none", "wep", "psk", "psk2", "psk-mixed", "psk-sae");
// Must stay in step with the WLAN_DIAG codes in the header, where 2 is the password error.
MD_NAMES(k_diag, "none", "ap_not_find", "password_error", "connect_error");

const ds_option_desc k_default_ap_opts[] = {MD_STR(WlanDefaultAp, ap, 0, 64)};
const ds_option_desc k_dhcps_opts[] = {
    MD_STR(WlanDhcpsDef, dev_name, 0, 31),  MD_IP(WlanDhcpsDef, gateway, 32),
    MD_IP(WlanDhcpsDef, netmask, 36),       MD_IP(WlanDhcpsDef, pri_dns, 40),
    MD_IP(WlanDhcpsDef, snd_dns, 44),       MD_U32(WlanDhcpsDef, lease_time, 48),
    MD_IP(WlanDhcpsDef, pool_start, 52),    MD_IP(WlanDhcpsDef, pool_end, 56),
};
// The numbers are byte offsets into the packed WlanAp and must move with it. A string's length
// leaves out its terminator: ssid starts at 4, takes 33 bytes for 32 characters, and three bytes
// of padding bring broadcast_ssid to 40.
const ds_option_desc k_ap_opts[] = {
    MD_SW(WlanAp, on_boot, 0),
    MD_STR(WlanAp, ssid, 4, 32),
    MD_SW(WlanAp, broadcast_ssid, 40),
    MD_STR(WlanAp, region, 44, 2),
    MD_ENUM(WlanAp, band, 48, k_band),
    MD_U32(WlanAp, channel, 52),
    MD_ENUM(WlanAp, hwmode, 56, k_hwmode),
    MD_ENUM(WlanAp, channel_width, 60, k_width),
    MD_ENUM(WlanAp, security, 64, k_ap_security),
    MD_ENUM(WlanAp, encryption, 68, k_encryption),
    MD_PWD(WlanAp, key, 72, 64),
    MD_SW(WlanAp, wps, 140),
    MD_SW(WlanAp, isolation, 144),
    MD_U32(WlanAp, auto_disable_time, 148),
    MD_ENUM(WlanAp, acl, 152, k_acl),
};
// The strings follow each other without padding here: key takes 65 bytes from 8, so ssid starts at
// 73, and its 33 bytes put bssid at 106.
const ds_option_desc k_sta_opts[] = {
    MD_SW(WlanSta, on_boot, 0),
    MD_SW(WlanSta, connect_onboot, 4),
    MD_PWD(WlanSta, key, 8, 64),
    MD_STR(WlanSta, ssid, 73, 32),
    MD_STR(WlanSta, bssid, 106, 17),
    MD_ENUM(WlanSta, security, 124, k_sta_security),
};
// Serves both monitor0 and cascade0, so an option added here appears in both sections.
const ds_option_desc k_on_boot_opts[] = {MD_SW(WlanOnBoot, on_boot, 0)};
const ds_option_desc k_basic_opts[] = {
    MD_SW(WlanBasic, factory_flag, 0),
    MD_U32(WlanBasic, tx_capability, 4),
    MD_U32(WlanBasic, rx_capability, 8),
};
const ds_option_desc k_diag_opts[] = {MD_ENUM(WlanDiagnose, error_code, 0, k_diag)};

const ds_segment_desc k_default_ap_seg[] = {SEG("default_ap", WlanDefaultAp, k_default_ap_opts)};
const ds_segment_desc k_dhcps_seg[] = {SEG("dhcps_def", WlanDhcpsDef, k_dhcps_opts)};
const ds_segment_desc k_ap_seg[] = {SEG("ap0", WlanAp, k_ap_opts)};
const ds_segment_desc k_sta_seg[] = {SEG("sta0", WlanSta, k_sta_opts)};
const ds_segment_desc k_monitor_seg[] = {SEG("monitor0", WlanOnBoot, k_on_boot_opts)};
const ds_segment_desc k_cascade_seg[] = {SEG("cascade0", WlanOnBoot, k_on_boot_opts)};
const ds_segment_desc k_basic_seg[] = {SEG("basic", WlanBasic, k_basic_opts)};
const ds_segment_desc k_diag_seg[] = {SEG("diagnose", WlanDiagnose, k_diag_opts)};
#undef SEG

const ds_section_desc k_secs[] = {
    {"default_ap", 1, k_default_ap_seg}, {"dhcps_def", 1, k_dhcps_seg}, {"ap0", 1, k_ap_seg},
    {"sta0", 1, k_sta_seg},              {"monitor0", 1, k_monitor_seg}, {"cascade0", 1, k_cascade_seg},
    {"basic", 1, k_basic_seg},           {"diagnose", 1, k_diag_seg},
};
const ds_table_desc k_tables[] = {{"wlan", DS_ATTR_CONFIG, 0, 0, md::count(k_secs), k_secs}};

const ds_watch k_watches[] = {
    {WLAN_DEFAULT_AP_PATH, DS_WATCH_CHECK}, {WLAN_DHCPS_DEF_PATH, DS_WATCH_CHECK},
    {"/wlan/ap0", DS_WATCH_CHECK},          {"/wlan/sta0", DS_WATCH_CHECK},
    {"/wlan/monitor0", DS_WATCH_CHECK},     {"/wlan/cascade0", DS_WATCH_CHECK},
    {WLAN_BASIC_PATH, DS_WATCH_CHECK},
};

// Carries the table and its check but no code to run: init, reload, start and stop are in the
// descriptor of the same name in wlan_module.cpp.
const ds_module_desc k_wlan_data_model = {
    .name = "wlan",
    .init = nullptr,
    .check = wlan_config_check,
    .reload = nullptr,
    .start = nullptr,
    .stop = nullptr,
    .table_count = md::count(k_tables),
    .tables = k_tables,
    .watch_count = md::count(k_watches),
    .watches = k_watches,
};

bool has_control(const char *s, uint32_t size)
{
    for (uint32_t i = 0; i < size && s[i]; i++) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below
        // 0x20; as unsigned it is 195 and passes.
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

} // namespace

// SSIDs and keys end up as lines of the daemons' configuration and in their
// control commands: a control character would start a line of its own.
extern "C" int wlan_ssid_valid(const char *ssid, uint32_t size)
{
    // An empty SSID passes, since the scan ends at the first zero byte; a null pointer is refused.
    return ssid && !has_control(ssid, size) ? 0 : DS_ERR_UNSUPPORTED;
}

extern "C" int wlan_key_valid(const char *key, uint32_t size)
{
    return key && !has_control(key, size) ? 0 : DS_ERR_UNSUPPORTED;
}

extern "C" int wlan_ap_key_valid(uint32_t security, const char *key, uint32_t size)
{
    // Comes before the look at the security, so a key with a control character is refused even for
    // an open access point.
    if (wlan_key_valid(key, size) != 0)
        return DS_ERR_UNSUPPORTED;
    // none and wep leave the access point open (the WPA kinds only take a key).
    if (security < 2 || security > 7)
        return 0;
    // The result is at most size: a 65-byte field without a terminator gives 65 and is refused
    // below, with nothing read past its end.
    size_t n = strnlen(key, size);
    if (n >= 8 && n <= 63)
        return 0;
    if (n != 64)
        return DS_ERR_UNSUPPORTED;
    for (size_t i = 0; i < n; i++) {
        char c = key[i];
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            return DS_ERR_UNSUPPORTED;
    }
    return 0;
}

// The first bad field refuses the candidate as a whole. A section that cannot be read from it is
// skipped, so a candidate without ap0 or sta0 still passes.
extern "C" int wlan_config_check(ds_bin_area *candidate)
{
    WlanAp ap{};
    if (ds_read_from_blob(candidate, "/wlan/ap0", &ap, sizeof ap) > 0) {
        if (wlan_ssid_valid(ap.ssid, sizeof ap.ssid) != 0 || wlan_ap_key_valid(ap.security, ap.key, sizeof ap.key) != 0) {
            MODELS_LOG(2, "[WLAN]access point ssid or key refused");
            return DS_ERR_UNSUPPORTED;
        }
    }
    WlanSta sta{};
    if (ds_read_from_blob(candidate, "/wlan/sta0", &sta, sizeof sta) > 0) {
        // The station key gets no length test: five characters pass here, but would be refused for
        // a psk access point.
        if (wlan_ssid_valid(sta.ssid, sizeof sta.ssid) != 0 || wlan_key_valid(sta.key, sizeof sta.key) != 0) {
            MODELS_LOG(2, "[WLAN]station ssid or key refused");
            return DS_ERR_UNSUPPORTED;
        }
    }
    return 0;
}

extern "C" void wlan_models_register(void)
{
    models_register_module("wlan", &k_wlan_data_model);
}
