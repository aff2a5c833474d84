// Interim form of what the device-management side uses of the cloud
// client's firmware discovery: the firmware-list and download requests, the
// flag that a list answer has been processed, and the layouts of
// "/cloud_status/client_info" and "/cloud_config/upgrade_info". No cloud
// client runs yet: both requests fail and no answer is ever processed; no
// module registers the two sections, so they read as 0 bytes. The cloud
// subsystem replaces this file (and cloud_fw_interim.cpp) in place.
#pragma once

#include <stdint.h>

#include "cloud/cloud_interim.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CLOUD_UPGRADE_FORCED 4

// 0 when the firmware-list request was issued (the answer lands in
// "/cloud_config/upgrade_info").
int cloud_iot_request_fw_list(int a, int b);
// 0 when the download started (the image comes by message 0x5012).
int cloud_iot_request_download_fw(int a, int b);
// Non-zero once a firmware-list answer has been processed (never cleared).
int cloud_iot_fw_list_processed(void);

// The two records, until the cloud models declare them.
#ifndef CLOUD_CLIENT_INFO_PATH
#define CLOUD_CLIENT_INFO_PATH "/cloud_status/client_info"
#define CLOUD_UPGRADE_INFO_PATH "/cloud_config/upgrade_info"

typedef struct __attribute__((packed)) CloudClientInfo {
    uint32_t connect_status;        // 1 connected
    uint32_t reconnect_time;
    uint32_t disconnect_reason;
    uint32_t fw_download_progress;
    int32_t fw_download_status;     // 1 downloading, 2 downloaded
    int32_t fw_download_error_code;
    int32_t fw_verify_status;       // 1 accepted, 2 refused
} CloudClientInfo;

typedef struct __attribute__((packed)) CloudUpgradeInfo {
    uint32_t type;                  // CLOUD_UPGRADE_FORCED: forced upgrade
    char version[65];
    char release_date[11];
    char download_url[513];
    uint8_t reserved0[3];
    uint32_t location;
    char release_log[1025];
    char release_log_url[513];
    char last_version[65];
    uint8_t reserved1[1];
} CloudUpgradeInfo;
#endif

#ifdef __cplusplus
}
static_assert(sizeof(CloudClientInfo) == 28, "cloud_status client_info");
static_assert(sizeof(CloudUpgradeInfo) == 2204, "cloud_config upgrade_info");
#endif
