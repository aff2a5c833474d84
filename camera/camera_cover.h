// Privacy covers and bitmap regions on the video channels, through the
// chip's region calls. Two independent halves, each with the bookkeeping of
// what it created so that a region is created once, attached to its channel
// port, and later detached and destroyed:
// - covers: up to four solid rectangles laid over the main, minor, analytics
//   and snapshot streams alike, driven by the cover module through a handle;
// - bitmap regions: 3 channels x 7 layers of overlays whose pixels the
//   on-screen display paints.
// No lock: the cover half runs on the event loop, the bitmap half in the
// OSD callers, which serialise their calls.
#pragma once

#include <stdint.h>

#include "platform/mi/mi_rgn_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define COVER_MAX_RECTS 4
#define COVER_UNITS 10000

typedef struct CoverRect {
    uint32_t x, y, w, h;   // 1/10000 of the picture
} CoverRect;

// What the cover module fills (76 bytes).
typedef struct CoverAttr {
    uint32_t width, height;   // main stream resolution (carried, not used here)
    uint32_t count;           // rectangles used, 0..4
    CoverRect rect[COVER_MAX_RECTS];
} CoverAttr;

typedef int (*cover_op_t)(const CoverAttr *attr);

// Slots: init, deinit, set_attr, start, stop.
typedef struct CameraCoverOps {
    cover_op_t init, deinit, set_attr, start, stop;
} CameraCoverOps;
typedef CameraCoverOps CoverHandleOps;

typedef struct CoverHandle {
    const CoverHandleOps *ops;
} CoverHandle;

int camera_cover_init(const CoverAttr *attr);
int camera_cover_deinit(const CoverAttr *attr);
int camera_cover_set_attr(const CoverAttr *attr);
int camera_cover_start(const CoverAttr *attr);
int camera_cover_stop(const CoverAttr *attr);
// 1 when `attr` differs from the applied attributes (count or any of the
// used rectangles; width and height are not compared).
int camera_cover_attr_changed(const CoverAttr *attr);
// The applied attributes (all zero after init or stop).
const CoverAttr *camera_cover_current(void);
// Display-parameter scaling: 1/10000 of the picture to 1/8192.
uint32_t camera_cover_scale(uint32_t v);

int cover_get_ops(const CameraCoverOps **out);
int cover_ops_bind(void);
void cover_ops_unbind(void);
CoverHandle *create_cover_handler(const CoverAttr *attr);
int cover_handle_free(CoverHandle *handle);

// ---- bitmap regions

#define CAMERA_REGION_CHANNELS 3
#define CAMERA_REGION_LAYERS 7

typedef struct osd_region {
    uint32_t enable;
    int32_t x, y;
    uint32_t width, height;
    uint32_t size;              // must be width * height * 2
    const void *buffer;
    uint32_t pixel_format;      // 0 ARGB1555, 1 ARGB4444
    uint8_t alpha;
} osd_region;

int camera_region_set_bitmap(uint32_t c, uint32_t l, const osd_region *region, int created);
int camera_region_destroy(uint32_t c, uint32_t l);
// records: CAMERA_REGION_CHANNELS x CAMERA_REGION_LAYERS, channel major.
int camera_region_restore(const osd_region *records);
int camera_region_destroy_all(void);
int camera_region_update(uint32_t c, uint32_t l, const osd_region *region);
int camera_region_alpha(void);
int camera_region_created(uint32_t c, uint32_t l);
// The channel port the regions of `stream` attach to: the scaler's channel 3
// in bind mode 1, else the stream's VPE channel and port.
mi_rgn_kit_port_t camera_region_port(int stream);

#ifdef __cplusplus
}
static_assert(sizeof(CoverAttr) == 76, "CoverAttr");
#endif
