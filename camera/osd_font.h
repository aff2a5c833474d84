// The camera's two monochrome OSD fonts and the painting of one glyph into
// a 4-bit palette canvas, scaled to the OSD font size, with an outline:
// - "/usr/bin/8x16-iso8859-1.bin": the glyph of code c is the 16 row bytes
//   at offset 16 * c + 1 (most significant bit leftmost);
// - "/usr/bin/song-16-gb2312.bin": the GB2312 character of zone z and
//   position p is the 32 bytes (two a row, left byte first) at offset
//   32 * (94 * (z - 0xA1) + (p - 0xA1) - 564); the table starts with zone
//   0xA7, and zones 0xA1 to 0xA6 (before it) have no glyph. A glyph of 32
//   zero bytes counts as missing.
// Canvas pixels: a palette index of 4 bits, two a byte, the even x in the low
// nibble; index 0 is transparent. Palette (the media layer's): 1 red,
// 2 green, 3 blue, 4 white, 5 black.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OSD_FONT_ASC_PATH "/usr/bin/8x16-iso8859-1.bin"
#define OSD_FONT_HZ_PATH "/usr/bin/song-16-gb2312.bin"
#define OSD_MAX_CODES 32
// Bytes a text is converted into before its codes are walked.
#define OSD_CONVERT_BYTES 64

// Colour classes: 0 "auto", 1 "white", 2 "black", 3 "red", 4 "green", 5 "blue".
#define OSD_COLOR_CLASSES 6

// The drawing context of one stream.
typedef struct OsdDrawCtx {
    uint8_t *canvas;
    uint32_t canvas_size;     // bytes
    uint32_t canvas_width;    // pixels; a row is canvas_width / 2 bytes
    uint32_t used_width;      // right end of the last glyph drawn
    uint32_t font_size;       // glyph height: 16, 32, 48, 64, 80 or 128
    uint32_t color_class;
    uint32_t flag;            // kept for the caller
    uint32_t first;           // first character to draw
    uint32_t cur;             // character being drawn
    uint8_t wide[OSD_MAX_CODES];
    uint8_t placed[OSD_MAX_CODES];   // x start known
    uint32_t advance[OSD_MAX_CODES];
    uint32_t x_start[OSD_MAX_CODES];
} OsdDrawCtx;

// UTF-8 text to codes (at most 32 and a 0): a byte below 0x80 is one code,
// a larger one starts a two-byte code (first byte * 256 + second). 0 or -1.
int osd_utf8_to_gb2312(const char *text, uint32_t *codes);
// 0 when every character of `text` can be drawn with the fonts (an empty or
// missing text too), -1 otherwise.
int camrea_osd_str_check(const char *text);
// Draws codes from ctx->first onwards. 0 or -1.
int osd_draw_bitmap(const uint32_t *codes, OsdDrawCtx *ctx);
// Paint one glyph (16 or 32 bytes) at the context's current index.
int osd_draw_asc16(const uint8_t *glyph, OsdDrawCtx *ctx);
int osd_draw_hz16(const uint8_t *glyph, OsdDrawCtx *ctx);
int osd_get_color_val(uint32_t color_class);
int osd_get_edge_color_val(uint32_t color_class);
// Glyph lookup: 0, -1 font file not readable, -2 no glyph for the code.
int osd_font_asc_glyph(uint32_t code, uint8_t out[16]);
int osd_font_hz_glyph(uint32_t code, uint8_t out[32]);
// File offset of a GB2312 glyph, or -1 for a code before or outside the table.
long osd_font_hz_offset(uint32_t code);
// Palette index of canvas pixel (x, y); 0 outside.
uint32_t osd_canvas_pixel(const OsdDrawCtx *ctx, uint32_t x, uint32_t y);

#ifdef __cplusplus
}
#endif
