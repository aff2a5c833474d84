// The region and encoder-attribute calls of the chip's interface as the
// camera's cover and bitmap layer makes them, under the chip's own call
// names, over the regions of mi_rgn.h. What the caller passes reaches the
// regions unchanged: ports {module 0 the VPE, 1 the scaler, device,
// channel, port}, cover rectangles in 1/8192 of the target's picture, cover
// colours as a YUV word, the alpha byte of ARGB1555 bitmaps.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/mi/mi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

// Module numbers of a region's channel port.
enum { MI_RGN_PORT_VPE = 0, MI_RGN_PORT_SCALER = 1 };

typedef struct {
    uint32_t module;   // MI_RGN_PORT_*
    uint32_t dev, chn, port;
} mi_rgn_kit_port_t;

// {type 0 bitmap, 1 cover; pixel format 0 ARGB1555, 1 ARGB4444, 3 4-bit
// palette index; canvas size}.
typedef struct {
    uint32_t type;
    uint32_t pixel_format;
    uint32_t width, height;
} mi_rgn_kit_attr_t;

// Display parameters (40 bytes). A cover's rectangle and colour follow the
// layer; a bitmap's alpha (ARGB1555) is byte 21.
typedef struct {
    uint8_t show;
    uint8_t reserved0[3];
    uint32_t x, y;         // bitmap: pixels; cover: 1/8192 of the picture
    uint32_t layer;
    union {
        struct {
            uint32_t width, height;   // 1/8192 of the picture
            uint32_t color;           // YUV word (see MI_RGN_YUV_BLACK)
        } cover;
        struct {
            uint8_t reserved[5];
            uint8_t alpha;
        } osd;
    } u;
    uint8_t reserved1[12];
} mi_rgn_kit_chn_param_t;

typedef struct {
    uint32_t pixel_format;
    uint32_t width, height;
    const void *data;
} mi_rgn_kit_bitmap_t;

// A bitmap region's own canvas: rows of `stride` bytes in the region's
// pixel format (3: 4-bit palette index, the even x in the low nibble).
typedef struct {
    uint8_t *virt_addr;
    uint32_t stride;
    uint32_t width, height;
} mi_rgn_kit_canvas_t;

// Encoder channel attributes (76 bytes): word 0 the codec (2 H.264, 3 H.265,
// 4 JPEG), the largest and the encoded picture size.
typedef struct {
    uint32_t type;
    uint32_t max_width, max_height;
    uint32_t buf_size;
    uint32_t profile;
    uint32_t by_frame;
    uint32_t width, height;
    uint8_t reserved[44];
} mi_venc_kit_chn_attr_t;

int MI_RGN_Create(uint32_t handle, const mi_rgn_kit_attr_t *attr);
int MI_RGN_Destroy(uint32_t handle);
int MI_RGN_AttachToChn(uint32_t handle, const mi_rgn_kit_port_t *port, const mi_rgn_kit_chn_param_t *param);
int MI_RGN_DetachFromChn(uint32_t handle, const mi_rgn_kit_port_t *port);
int MI_RGN_SetBitMap(uint32_t handle, const mi_rgn_kit_bitmap_t *bitmap);
int MI_RGN_GetDisplayAttr(uint32_t handle, const mi_rgn_kit_port_t *port, mi_rgn_kit_chn_param_t *param);
int MI_RGN_SetDisplayAttr(uint32_t handle, const mi_rgn_kit_port_t *port, const mi_rgn_kit_chn_param_t *param);
int MI_RGN_GetCanvasInfo(uint32_t handle, mi_rgn_kit_canvas_t *canvas);
int MI_RGN_UpdateCanvas(uint32_t handle);
int MI_VENC_GetChnAttr(uint32_t chn, mi_venc_kit_chn_attr_t *attr);

#ifdef __cplusplus
}
static_assert(sizeof(mi_rgn_kit_chn_param_t) == 40, "display parameters");
static_assert(offsetof(mi_rgn_kit_chn_param_t, u.cover.width) == 16, "cover width");
static_assert(offsetof(mi_rgn_kit_chn_param_t, u.cover.color) == 24, "cover colour");
static_assert(offsetof(mi_rgn_kit_chn_param_t, u.osd.alpha) == 21, "bitmap alpha");
static_assert(sizeof(mi_venc_kit_chn_attr_t) == 76, "encoder attributes");
#endif
