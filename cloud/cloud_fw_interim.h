// Interim form of what the device-management side uses of the cloud
// client's firmware discovery: the firmware-list and download requests, the
// flag that a list answer has been processed, and the layouts of
// "/cloud_status/client_info" and "/cloud_config/upgrade_info". No cloud
// client runs yet: both requests fail and no answer is ever processed; no
// module registers the two sections, so they read as 0 bytes. The cloud
// subsystem replaces this file (and cloud_fw_interim.cpp) in place.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CLOUD_STATUS_CLIENT_INFO_PATH "/cloud_status/client_info"
#define CLOUD_UPGRADE_INFO_PATH "/cloud_config/upgrade_info"
#define CLOUD_UPGRADE_FORCED 4

// 0 when the firmware-list request was issued (the answer lands in
// "/cloud_config/upgrade_info").
int cloud_iot_request_fw_list(int a, int b);
// 0 when the download started (the image comes by message 0x5012).
int cloud_iot_request_download_fw(int a, int b);
// Non-zero once a firmware-list answer has been processed (never cleared).
int cloud_iot_fw_list_processed(void);

typedef struct __attribute__((packed)) CloudClientInfo {
    uint32_t connect_status;       // 1 connected
    uint32_t fw_download_status;   // 1 downloading, 2 downloaded
    uint32_t fw_verify_status;     // 1 accepted, 2 refused
    uint8_t reserved[16];
} CloudClientInfo;

typedef struct __attribute__((packed)) CloudUpgradeInfo {
    uint32_t type;                 // CLOUD_UPGRADE_FORCED: forced upgrade
    char version[64];
    char release_date[32];
    char download_url[512];
    char location[512];
    char release_log[768];
    char release_log_url[256];
    char last_version[56];
} CloudUpgradeInfo;

#ifdef __cplusplus
}
static_assert(sizeof(CloudClientInfo) == 28, "cloud_status client_info");
static_assert(sizeof(CloudUpgradeInfo) == 2204, "cloud_config upgrade_info");
#endif
