// Sections whose owner sits on a floor above some of their readers: the
// layouts live here, under every floor, so a lower floor reads them without
// including its upper neighbours. The owners register them as before:
//   "/cloud_config/bind" and "/cloud_config/device_status": the cloud link
//     (cloud/cloud_models.h); read by avts, which ends the factory mode of
//     a bound camera, and by the legacy conversion.
//   "/lens_mask/lens_mask_info": the cover module (camera/cover.h); read by
//     avts, which mutes the audio under the lens mask.
//   "/audio_profile/ptz_mute_param": the audio profile (camera/isp_config.h);
//     read by avts.
//   "/network/wan_status" and "/network/phy_status": the network module
//     (network/network_models.h); read by the streaming servers and the
//     cloud.
//   "/wlan/sta" (sta0): the Wi-Fi module (network/wlan/wlan_models.h); read by the
//     cloud.
//   "/upgrade/status": the upgrade module (devmgmt/upgrade.h); read by the
//     cloud.
// Records are the packed values of the sections, as ds_read moves them.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CLOUD_BIND_PATH "/cloud_config/bind"
#define CLOUD_DEVICE_STATUS_PATH "/cloud_config/device_status"
#define LENS_MASK_PATH "/lens_mask/lens_mask_info"
#define WAN_STATUS_PATH "/network/wan_status"
#define PHY_STATUS_PATH "/network/phy_status"
#define UPGRADE_STATUS_PATH "/upgrade/status"

typedef struct __attribute__((packed)) CloudBind {
    char username[65];
    char password[33];
    char account_id[33];
    char bind_code[257];
    uint32_t reset_flag;
    int32_t unbind_authority;
} CloudBind;

typedef struct __attribute__((packed)) CloudDeviceStatus {
    uint32_t bind_status;   // 1 bound
    uint32_t login_status;
    uint32_t account_status;
} CloudDeviceStatus;

typedef struct __attribute__((packed)) LensMaskInfo {
    uint32_t enabled;
} LensMaskInfo;

typedef struct __attribute__((packed)) AudioPtzMuteParam {
    uint32_t mute_type_pan;
    uint32_t mute_type_tilt;
    uint32_t mute_type_zoom;
    uint32_t mute_type_af;
} AudioPtzMuteParam;

typedef struct __attribute__((packed)) WanStatus {
    uint32_t proto;   // dhcp, static, pppoe
    uint8_t link_status;
    uint8_t error_code;
    uint8_t reserved0[2];
    uint8_t ipaddr[4];
    uint8_t netmask[4];
    uint8_t gateway[4];
    uint8_t pri_dns[4];
    uint8_t snd_dns[4];
    uint32_t up_time;
    uint32_t up_speed;
    uint32_t down_speed;
    uint8_t phy_status;
    uint8_t pppoe_link_status;
    uint8_t reserved1[2];
    uint8_t pppoe_ipv4[4];
    uint8_t mac[6];
    uint8_t reserved2[2];
} WanStatus;

typedef struct __attribute__((packed)) PhyStatus {
    uint16_t ether;
    uint16_t wlan;
    uint32_t diag_wlan;
    uint8_t diag_phy;
    uint8_t reserved[3];
} PhyStatus;

typedef struct __attribute__((packed)) WlanSta {
    uint32_t on_boot;
    uint32_t connect_onboot;
    char key[65];
    char ssid[33];
    char bssid[18];           // XX-XX-XX-XX-XX-XX of the access point last joined
    uint32_t security;        // none wep psk psk2 psk-mixed psk-sae
} WlanSta;

typedef struct __attribute__((packed)) UpgradeStatus {
    uint32_t status;   // 1 while a firmware image is being written
    int32_t lastUpgradingSuccess;
} UpgradeStatus;

#ifdef __cplusplus
}
static_assert(sizeof(CloudBind) == 396, "cloud_config bind");
static_assert(sizeof(CloudDeviceStatus) == 12, "cloud_config device_status");
static_assert(sizeof(LensMaskInfo) == 4, "lens_mask_info");
static_assert(sizeof(AudioPtzMuteParam) == 16, "ptz_mute_param");
static_assert(sizeof(WanStatus) == 56, "wan_status");
static_assert(sizeof(PhyStatus) == 12, "phy_status");
static_assert(sizeof(WlanSta) == 128, "wlan sta0");
static_assert(sizeof(UpgradeStatus) == 8, "upgrade status");
#endif
