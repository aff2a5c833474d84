// The clip-service section's record and level (owned by the event client
// "vorn_care") and the telemetry sections (owned by the module "telemetry",
// cloud/telemetry), which the core, the media layer, the streaming servers
// and the legacy configuration conversion also read or write. The cloud
// link's own models are in cloud_models.h.
#pragma once

#include <stdint.h>

#include "cloud/cloud_models.h"
#include "cloud/cloud_msgs.h"

#ifdef __cplusplus
extern "C" {
#endif

// The cloud link's models (cloud_models_register), the event client's
// model, then the telemetry model (telemetry_data_model).
void cloud_service_models_register(void);
void telemetry_data_model(void);

#define TELEMETRY_BASIC_PATH "/telemetry/basic"
#define TELEMETRY_CLOUD_PATH "/telemetry/cloud"
#define TELEMETRY_KEY_PATH "/telemetry/key"
#define TELEMETRY_STRATEGY_PATH "/telemetry/strategy"

// The cloud clip service level: 0 none, 1 subscribed (the event client
// "vorn_care", cloud/vorn_care/vorn_care.cpp).
int vorn_care_get_service_level(void);

typedef struct __attribute__((packed)) VornCareInfo {
    uint32_t enabled;
} VornCareInfo;

typedef struct __attribute__((packed)) CloudStorageUploading {
    uint32_t is_uploading;
} CloudStorageUploading;

typedef struct __attribute__((packed)) TelemetryBasic {
    uint32_t enabled;
} TelemetryBasic;

typedef struct __attribute__((packed)) TelemetryCloud {
    char cloudUrl[129];
} TelemetryCloud;

// The data service's access key and the secret that keys the request
// signature: never exported, never logged.
typedef struct __attribute__((packed)) TelemetryKey {
    char accessKey[129];
    char accessSecret[129];
} TelemetryKey;

typedef struct __attribute__((packed)) TelemetryStrategy {
    char strategyID[129];
    uint8_t reserved[3];
    uint32_t collect_interval;
    uint32_t post_interval;
} TelemetryStrategy;

#ifdef __cplusplus
}
static_assert(sizeof(VornCareInfo) == 4, "vorn_care_info");
static_assert(sizeof(CloudStorageUploading) == 4, "is_uploading");
static_assert(sizeof(TelemetryBasic) == 4, "telemetry basic");
static_assert(sizeof(TelemetryCloud) == 129, "telemetry cloud");
static_assert(sizeof(TelemetryStrategy) == 140, "telemetry strategy");
static_assert(sizeof(TelemetryKey) == 258, "telemetry key");
#endif
