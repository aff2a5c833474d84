// The camera OSD text layer: text blocks (block 0 optionally the running
// date and time) drawn with the OSD fonts (osd_font.h) into 4-bit palette
// regions on the main and the minor stream (the minor stream's regions also
// show on the JPEG stream). Offered as the table CameraOsdOps that the image
// library's OSD handle reaches (libimage.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "camera/libimage.h"
#include "camera/osd_font.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CAMERA_OSD_STREAMS 2
#define CAMERA_OSD_BLOCKS 10
// Region handles of the layer: base + stream * 10 + block (the bitmap
// overlays use 0..20, the covers 40 and up).
#define CAMERA_OSD_HANDLE_BASE 100

// Flags of the parameter record.
#define CAMERA_OSD_FLAG_KEEP 0x1
#define CAMERA_OSD_FLAG_TIME 0x4      // block 0 shows the date and time
#define CAMERA_OSD_FLAG_WEEKDAY 0x8   // ... with the weekday

typedef struct CameraOsdBlock {
    uint32_t x, y;      // 0..10000 of the picture width and height
    char text[97];      // UTF-8
    uint8_t align;      // 2: x is the block's right edge
    uint8_t reserved[2];
} CameraOsdBlock;

typedef struct CameraOsdParam {
    uint32_t flags;
    uint32_t font_width, font_height;   // of the main stream; both 0: automatic
    char color[12];                     // "auto", "white", "black", "red", "green", "blue"
    uint32_t count;                     // blocks, up to 10
    CameraOsdBlock block[CAMERA_OSD_BLOCKS];
} CameraOsdParam;

int camera_osd_start(uint32_t stream, const CameraOsdParam *param);
int camera_osd_stop(uint32_t stream);
int camera_osd_pause(uint32_t stream, const CameraOsdParam *param);
int camera_osd_resume(uint32_t stream, const CameraOsdParam *param);
int camera_osd_update_time(uint32_t stream, const CameraOsdParam *param);
int camera_osd_init(void);
int camera_osd_deinit(void);
// The date and time text (wide characters, at most 30 and a 0; element 31
// is set to 0): "%04d-%02d-%02d %02d:%02d:%02d", or with the weekday
// "%04d-%02d-%02d %ls %02d:%02d:%02d".
int osd_get_time_str(wchar_t *buf, int weekday);
// The same for a given local time (tests).
int osd_format_time_str(wchar_t *buf, int weekday, const struct tm *tm);
// Stores the table's address into *out; 0.
int camera_osd_get_ops(const CameraOsdOps **out);
// Size class of a font width: 16, 32, 48, 64, 80 or 128.
uint32_t camera_osd_size_class(uint32_t width);
// Font width and height of a stream: automatic (both parameter sizes 0) or
// scaled from the main stream's.
void camera_osd_font_size(uint32_t pw, uint32_t ph, uint32_t main_w, uint32_t main_h, uint32_t w, uint32_t h,
                          uint32_t *fw, uint32_t *fh);
// Read-only view of a stream's drawing context (NULL before start).
const OsdDrawCtx *camera_osd_ctx(uint32_t stream);

#ifdef __cplusplus
}
static_assert(sizeof(CameraOsdBlock) == 108, "OSD block");
#endif
