// Interim form of the cloud services: the bind, cloud, push, clip-service
// and telemetry sections that the core, the media layer, the streaming
// servers and the legacy configuration conversion read or write, and the
// clip service level. The cloud subsystem replaces this file (and
// cloud_interim.cpp) in place; the message layouts of cloud_msgs.h stay.
#pragma once

#include <stdint.h>

#include "cloud/cloud_msgs.h"

#ifdef __cplusplus
extern "C" {
#endif

void cloud_interim_register(void);

// The cloud clip service level: 0 none, non-zero subscribed. No clip
// service runs yet: always 0.
int vorn_care_get_service_level(void);

typedef struct __attribute__((packed)) CloudBind {
    char username[65];
    char password[33];      // no option here
    char account_id[33];
    char bind_code[257];
    uint32_t reset_flag;    // no option here
    int32_t unbind_authority;   // no option here
} CloudBind;

typedef struct __attribute__((packed)) CloudDeviceStatus {
    uint32_t bind_status;   // 1 bound
    uint32_t login_status;
    uint32_t account_status;
} CloudDeviceStatus;

typedef struct __attribute__((packed)) CloudBindRecord {
    uint8_t lastBindTimestamp[8];   // seconds since 1970, 64-bit
} CloudBindRecord;

typedef struct __attribute__((packed)) CloudIotCloud {
    char server_type[17];
} CloudIotCloud;

typedef struct __attribute__((packed)) MsgPushInfo {
    uint32_t notification_enabled;
    uint32_t rich_notification_enabled;
} MsgPushInfo;

typedef struct __attribute__((packed)) MsgPushPlan {
    uint32_t enabled;
    char push_plan_1[16];
} MsgPushPlan;

typedef struct __attribute__((packed)) VornCareInfo {
    uint32_t enabled;
} VornCareInfo;

typedef struct __attribute__((packed)) TelemetryBasic {
    uint32_t enabled;
} TelemetryBasic;

typedef struct __attribute__((packed)) TelemetryCloud {
    char cloudUrl[129];
} TelemetryCloud;

typedef struct __attribute__((packed)) TelemetryStrategy {
    char strategyID[129];
    uint8_t reserved[3];
    uint32_t collect_interval;
    uint32_t post_interval;
} TelemetryStrategy;

#ifdef __cplusplus
}
static_assert(sizeof(CloudBind) == 396, "cloud_config bind");
static_assert(sizeof(CloudDeviceStatus) == 12, "cloud_config device_status");
static_assert(sizeof(CloudBindRecord) == 8, "cloud_config bind_record");
static_assert(sizeof(CloudIotCloud) == 17, "cloud_iot cloud");
static_assert(sizeof(MsgPushInfo) == 8, "chn1_msg_push_info");
static_assert(sizeof(MsgPushPlan) == 20, "chn1_msg_push_plan");
static_assert(sizeof(VornCareInfo) == 4, "vorn_care_info");
static_assert(sizeof(TelemetryBasic) == 4, "telemetry basic");
static_assert(sizeof(TelemetryCloud) == 129, "telemetry cloud");
static_assert(sizeof(TelemetryStrategy) == 140, "telemetry strategy");
#endif
