// Interim form of the analytics and alarm models still to come: the
// detection regions and the sound detector's notify list. The detector alarm
// models are in analytics/alarm/alarm_models.h, the sound alarm's and the
// alarm clock's in analytics/alarm/msg_alarm_models.h. The analytics
// subsystem replaces this file (and analytics_interim.cpp) in place.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "analytics/alarm/alarm_models.h"

#ifdef __cplusplus
extern "C" {
#endif

void analytics_interim_register(void);

// ---- records

typedef struct __attribute__((packed)) DetectionRegionMapFlag {
    uint16_t map_status;
} DetectionRegionMapFlag;

typedef struct __attribute__((packed)) DetectionRegionMode {
    uint32_t status;   // declared uint16 over a 4-byte field: 1 custom regions
} DetectionRegionMode;

// "region_info_N" and "global_region_info_N" of detection_region: each value
// declared uint16 over a 4-byte field, coordinates 0..10000.
typedef struct __attribute__((packed)) DetectionRegion {
    uint32_t point_num;
    uint32_t pt1_x, pt1_y, pt2_x, pt2_y, pt3_x, pt3_y, pt4_x, pt4_y;
    uint32_t pt5_x, pt5_y, pt6_x, pt6_y, pt7_x, pt7_y, pt8_x, pt8_y;
    uint32_t activeZone_bitmap;   // region_info only
} DetectionRegion;

#ifdef __cplusplus
}
static_assert(sizeof(DetectionRegionMapFlag) == 2, "map_flag");
static_assert(sizeof(DetectionRegionMode) == 4, "mode_status");
static_assert(sizeof(DetectionRegion) == 72, "detection region");
#endif
