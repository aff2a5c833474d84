// detection_region: one set of polygon regions (4 to 8 points, 0 .. 10000 on
// both axes) shared by the detectors, each region with a bitmap of the
// detectors it serves; "custom" (region_info, up to 64, with bitmaps) or
// "global" (global_region_info, up to 16) mode. After the process has
// started it converts the older motion rectangles once and adds the three
// full-frame regions of the AI detectors; regions marked for intrusion
// become intrusion regions; a mirror change mirrors the stored points; and
// every change tells the six detectors to reload their regions.
//
// Everything runs on the event loop.
#pragma once

#include <stdint.h>

#include "platform/msg.h"

struct ds_request;
struct json_object;
struct ds_bin_area;
struct ds_change_notice;

#ifdef __cplusplus
extern "C" {
#endif

// The mode and region paths are those the motion node reads
// (analytics/nodes/md.h).
#define DR_MAP_FLAG_PATH "/detection_region/map_flag"

enum {
    DR_MAP_NONE = 0,      // motion rectangles not converted yet
    DR_MAP_DONE = 4,      // converted
    DR_MAP_NEW_APP = 8,   // set by the application: derive intrusion regions
    DR_MAX_REGIONS = 64,
    DR_MAX_GLOBAL_REGIONS = 16,
    DR_BITMAP_MOTION = 1,
    DR_BITMAP_INTRUSION = 32,
    DR_BITMAP_MAX = 63,
    DR_ERR_TOO_MANY = -64905,
};

// Records of the model, in the device's byte order.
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

// Model and module (data model first, from the models list; the module
// from the module list).
void detection_region_models_register(void);
void detection_region_register(void);

// The parts, for tests and the fuzz target.
int dr_start_done_handle(uint32_t id, const void *data, uint32_t len);
int dr_check(struct ds_bin_area *candidate);
int dr_reload(struct ds_change_notice *notice);
int add_dr_regions(struct ds_request *req, struct json_object *params);
int add_global_dr_regions(struct ds_request *req, struct json_object *params);
// Runs the conversion (0 on success or nothing to do).
int dr_map_check_run(void);
// Tests: init and start without the module list, and the stop.
int dr_test_start(void);
int dr_test_stop(void);

#ifdef __cplusplus
}
static_assert(sizeof(DetectionRegionMapFlag) == 2, "map_flag");
static_assert(sizeof(DetectionRegionMode) == 4, "mode_status");
static_assert(sizeof(DetectionRegion) == 72, "detection region");
#endif
