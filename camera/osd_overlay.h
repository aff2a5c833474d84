// The OSD bitmap overlays: a logo, the running date and time and a text
// label per video channel (0 main, 1 minor, 2 third), each one bitmap region
// of 16-bit pixels (layers 4 time, 5 logo, 6 text of the region bitmap layer,
// camera_cover.h). Sources are monochrome ".bin" bitmaps: u32 height, u32
// width (little-endian), then rows of ceil(width / 8) bytes, the most
// significant bit leftmost. A glyph strip holds 66 glyphs of width / 66
// pixels: "0".."9", "-", ":", blank, "_", "a".."z", "A".."Z". A thread of the
// library redraws the time about once a second.
#pragma once

#include <stdint.h>

#include "camera/camera_cover.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OSD_CHANNELS 3
#define OSD_LAYER_TIME 4
#define OSD_LAYER_LOGO 5
#define OSD_LAYER_TEXT 6
#define OSD_STRIP_GLYPHS 66
#define OSD_TIME_CHARS 19

// enable: 0 hide, 1 show, 2 blank (keep the region, clear its pixels).
typedef struct osd_request {
    uint8_t channel;
    uint32_t enable;
    uint16_t frame_width, frame_height;
    uint8_t x_percent, y_percent;   // 0..100 of the room beside the region
    char file[65];
    uint8_t pixel_format;           // 0 ARGB1555, 1 ARGB4444
} osd_request;

int osd_set_logo(const osd_request *req);
int osd_set_time(const osd_request *req);
int osd_set_text(const osd_request *req, const char *text);
int osd_lib_start(void);
int osd_lib_stop(void);

// Rows lower-case letters are set below the others, for a glyph height.
uint32_t osd_get_text_margin(uint32_t h);
// Strip index of a character, or -1.
int osd_strip_index(char c);
// The time text of a local time: "%04d-%02d-%02d %02d:%02d:%02d".
void osd_time_text(const struct tm *tm, char out[OSD_TIME_CHARS + 1]);
// Runs one time refresh (the thread's step).
void osd_refresh_time(void);
// Tests: the library's region record of a channel and layer, the pen's
// loaded name ("" when none) and a count of file loads since start-up.
const osd_region *osd_region_of(uint32_t channel, uint32_t layer);
const char *osd_pen_name(uint32_t channel, uint32_t slot);
uint32_t osd_pen_loads(void);
// Tests: forget every pen, region and applied request (no thread running).
void osd_lib_reset(void);

#ifdef __cplusplus
}
#endif
