// The clip-service section's record and level (owned by the event client
// "vorn_care") and the interim form of the telemetry sections that the core,
// the media layer, the streaming servers and the legacy configuration
// conversion read or write, and the clip service level. The cloud
// subsystem's later parts replace this file (and cloud_interim.cpp) in
// place. The cloud link's own models are in cloud_models.h.
#pragma once

#include <stdint.h>

#include "cloud/cloud_models.h"
#include "cloud/cloud_msgs.h"

#ifdef __cplusplus
extern "C" {
#endif

// The cloud link's models (cloud_models_register), the event client's
// model, then the interim ones.
void cloud_interim_register(void);

// The cloud clip service level: 0 none, 1 subscribed (the event client
// "vorn_care", cloud/vorn_care/vorn_care.cpp).
int vorn_care_get_service_level(void);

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
static_assert(sizeof(VornCareInfo) == 4, "vorn_care_info");
static_assert(sizeof(TelemetryBasic) == 4, "telemetry basic");
static_assert(sizeof(TelemetryCloud) == 129, "telemetry cloud");
static_assert(sizeof(TelemetryStrategy) == 140, "telemetry strategy");
#endif
