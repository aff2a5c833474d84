// Packed records of the `wlan` data model: every Wi-Fi setting of the
// device and the Wi-Fi diagnose code. IPv4 addresses are four bytes in
// network order.
#pragma once

#include <stdint.h>

#include "core/models/shared_sections.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WLAN_DEFAULT_AP_PATH "/wlan/default_ap"
#define WLAN_DHCPS_DEF_PATH "/wlan/dhcps_def"
#define WLAN_AP_PATH "/wlan/ap"             // + mode index
#define WLAN_STA_PATH "/wlan/sta"
#define WLAN_MONITOR_PATH "/wlan/monitor"
#define WLAN_CASCADE_PATH "/wlan/cascade"
#define WLAN_BASIC_PATH "/wlan/basic"
#define WLAN_DIAGNOSE_PATH "/wlan/diagnose"

// Diagnose codes of "/wlan/diagnose".
enum { WLAN_DIAG_NONE = 0, WLAN_DIAG_AP_NOT_FIND = 1, WLAN_DIAG_PASSWORD_ERROR = 2, WLAN_DIAG_CONNECT_ERROR = 3 };

typedef struct __attribute__((packed)) WlanDefaultAp {
    char ap[65];   // "ap0"
} WlanDefaultAp;

// Sent unchanged as the DHCP server's start message (0x500d).
typedef struct __attribute__((packed)) WlanDhcpsDef {
    char dev_name[32];
    uint8_t gateway[4];
    uint8_t netmask[4];
    uint8_t pri_dns[4];
    uint8_t snd_dns[4];
    uint32_t lease_time;
    uint8_t pool_start[4];
    uint8_t pool_end[4];
} WlanDhcpsDef;

typedef struct __attribute__((packed)) WlanAp {
    uint32_t on_boot;
    char ssid[33];
    uint8_t pad0[3];
    uint32_t broadcast_ssid;
    char region[3];
    uint8_t pad1;
    uint32_t band;            // 2g, 5g, 2g-5g
    uint32_t channel;         // 0 automatic
    uint32_t hwmode;          // auto b g n bg bgn an a ac an-ac
    uint32_t channel_width;   // ht20 ht40 vht80
    uint32_t security;        // none wep psk psk2 psk-mixed wpa wpa2 wpa-mixed
    uint32_t encryption;      // none tkip ccmp auto
    char key[65];
    uint8_t pad2[3];
    uint32_t wps;
    uint32_t isolation;
    uint32_t auto_disable_time;
    uint32_t acl;             // none accept deny
} WlanAp;

typedef struct __attribute__((packed)) WlanOnBoot {
    uint32_t on_boot;
} WlanOnBoot;

typedef struct __attribute__((packed)) WlanBasic {
    uint32_t factory_flag;
    uint32_t tx_capability;
    uint32_t rx_capability;
} WlanBasic;

typedef struct __attribute__((packed)) WlanDiagnose {
    uint32_t error_code;   // none, ap_not_find, password_error, connect_error
} WlanDiagnose;

// The check of the `wlan` sections (also the onboarding access-point
// password action's): 0, or -40209 for an SSID or key holding a control
// character, or an access-point key that its security cannot use.
int wlan_ssid_valid(const char *ssid, uint32_t size);
int wlan_key_valid(const char *key, uint32_t size);
// 0 when `key` suits access-point security `security` (none and wep need
// none; the WPA kinds an 8..63-character passphrase or 64 hex digits).
int wlan_ap_key_valid(uint32_t security, const char *key, uint32_t size);
struct ds_bin_area;
int wlan_config_check(struct ds_bin_area *candidate);

// Registers the data model (from the shared models list).
void wlan_models_register(void);

#ifdef __cplusplus
}
static_assert(sizeof(WlanDefaultAp) == 65, "wlan default_ap");
static_assert(sizeof(WlanDhcpsDef) == 60, "wlan dhcps_def");
static_assert(sizeof(WlanAp) == 156, "wlan ap0");
static_assert(sizeof(WlanBasic) == 12, "wlan basic");
static_assert(sizeof(WlanDiagnose) == 4, "wlan diagnose");
#endif
