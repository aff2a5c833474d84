// Regions: on-screen-display bitmaps and solid covers laid over the frames
// of a VPE port, a DIVP port or an encoder channel ({MI_MOD_VENC, dev, chn, 0}).
// What is shown is drawn into the frames that leave (or enter) the target,
// so the encoded pictures carry it.
#pragma once

#include <stdint.h>

#include "platform/mi/mi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MI_RGN_MAX_HANDLES 1024
#define MI_RGN_MAX_WIDTH 4096
#define MI_RGN_MAX_HEIGHT 4096
// Cover rectangles are given in 1/MI_RGN_COVER_UNITS of the target's picture.
#define MI_RGN_COVER_UNITS 8192
// The kit's YUV cover colours: video black (Y 16) and Y 0.
#define MI_RGN_YUV_BLACK 0xFF801080u
#define MI_RGN_YUV_ZERO 0xFF800080u

enum { MI_RGN_TYPE_OSD = 0, MI_RGN_TYPE_COVER = 1 };

// Bitmap formats of OSD regions. Indexed formats look up the palette given
// to mi_rgn_init (I2: entries 0..3, I4: 0..15, I8: 0..255; the first pixel
// of a byte is in its high bits, except I4: the pixel of even x is in the low
// nibble, the odd one in the high nibble). ARGB1555 shows pixels whose alpha bit is 1.
enum {
    MI_RGN_FMT_ARGB1555 = 0,
    MI_RGN_FMT_ARGB4444 = 1,
    MI_RGN_FMT_I2 = 2,
    MI_RGN_FMT_I4 = 3,
    MI_RGN_FMT_I8 = 4,
    MI_RGN_FMT_RGB565 = 5,
    MI_RGN_FMT_ARGB8888 = 6,
};

typedef struct {
    uint8_t alpha, red, green, blue;
} mi_rgn_palette_entry_t;

typedef struct {
    mi_rgn_palette_entry_t entry[256];
} mi_rgn_palette_t;

typedef struct {
    uint32_t type;              // MI_RGN_TYPE_*
    uint32_t pixel_format;      // OSD: MI_RGN_FMT_*
    uint32_t width, height;     // OSD: size of the bitmap
} mi_rgn_attr_t;

// How a region shows on one target.
typedef struct {
    uint32_t show;
    uint32_t layer;             // higher layers are drawn later
    uint32_t x, y;              // OSD: top-left corner in the target's picture
    mi_rect_t cover_rect;       // cover: the rectangle in 1/8192 of the target's picture (0..8192)
    uint32_t cover_color;       // cover: YUV word, Y in bits 8..15, U in bits 0..7, V in bits 16..23
    uint32_t fg_alpha;          // OSD: 0..255 scales the bitmap's own alpha (0 = as is)
} mi_rgn_chn_param_t;

typedef struct {
    uint32_t pixel_format;
    uint32_t width, height;
    const void *data;           // rows of width pixels, no padding (I2/I4 rows rounded up to a byte)
} mi_rgn_bitmap_t;

// The region's own bitmap memory: draw into it, then mi_rgn_update_canvas.
typedef struct {
    uint8_t *data;
    uint32_t stride;
    uint32_t width, height;
    uint32_t pixel_format;
} mi_rgn_canvas_t;

int mi_rgn_init(const mi_rgn_palette_t *palette);
int mi_rgn_deinit(void);
int mi_rgn_get_palette(mi_rgn_palette_t *palette);
int mi_rgn_create(uint32_t handle, const mi_rgn_attr_t *attr);
int mi_rgn_destroy(uint32_t handle);
int mi_rgn_get_attr(uint32_t handle, mi_rgn_attr_t *attr);
int mi_rgn_attach_to_chn(uint32_t handle, const mi_chn_port_t *target, const mi_rgn_chn_param_t *param);
int mi_rgn_detach_from_chn(uint32_t handle, const mi_chn_port_t *target);
int mi_rgn_set_display_attr(uint32_t handle, const mi_chn_port_t *target, const mi_rgn_chn_param_t *param);
int mi_rgn_get_display_attr(uint32_t handle, const mi_chn_port_t *target, mi_rgn_chn_param_t *param);
// Replaces the bitmap of an OSD region (sizes up to the region's; placed at
// its top-left corner, the rest cleared to transparent).
int mi_rgn_set_bitmap(uint32_t handle, const mi_rgn_bitmap_t *bitmap);
int mi_rgn_get_canvas_info(uint32_t handle, mi_rgn_canvas_t *canvas);
int mi_rgn_update_canvas(uint32_t handle);

#ifdef __cplusplus
}
#endif
