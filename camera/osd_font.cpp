// Glyph lookup in the OSD font files and glyph painting (osd_font.h).
#include "camera/osd_font.h"

#include <stdio.h>
#include <string.h>

#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/utils.h"

// Turns text into a picture: osd_utf8_to_gb2312 makes a list of codes ending in 0, osd_draw_bitmap
// fetches the glyph of each code from one of two font files, and paint scales it into the 4-bit
// canvas. The state between glyphs is in the caller's OsdDrawCtx, where the start of each
// character depends on the start and width of the one before. camrea_osd_str_check walks the same
// codes without drawing, so a text can be refused beforehand.
#define FONT_LOG(level, ...) msg_debug(10, 999, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

// GB2312 zones held by the table: 0xA7 to 0xF7.
constexpr uint32_t kHzFirstZone = 0xA7;
constexpr uint32_t kHzLastZone = 0xF7;

struct Color {
    uint8_t body, edge;
};
// Indexed by colour class, values are palette indexes. Class 2 has the dark body, so its edge is
// the light index 4; the others use edge 5.
constexpr Color kColors[OSD_COLOR_CLASSES] = {{4, 5}, {4, 5}, {5, 4}, {1, 5}, {2, 5}, {3, 5}};

// Reads `n` bytes at `off` of a font file: 0, -1 not openable, -2 short.
int read_font(const char *abs, long off, uint8_t *out, size_t n)
{
    FILE *f = fopen(orva_path(abs).c_str(), "rb");
    if (!f)
        return -1;
    // A failed seek counts as a short read. After -2 the buffer may be partly filled, so callers
    // must not use it.
    int r = fseek(f, off, SEEK_SET) == 0 && fread(out, 1, n, f) == n ? 0 : -2;
    fclose(f);
    return r;
}

bool all_zero(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

void put_px(OsdDrawCtx *c, uint32_t x, uint32_t y, uint32_t idx)
{
    // Without this test a pixel past the right edge would land at the start of the next row, where
    // the size check below would not catch it.
    if (x >= c->canvas_width)
        return;
    // With a canvas 64 pixels wide, pixel (5, 2) is in byte 2 * 32 + 2 = 66, high nibble.
    const size_t off = (size_t)y * (c->canvas_width / 2) + x / 2;
    if (off >= c->canvas_size)
        return;
    uint8_t &b = c->canvas[off];
    // Two pixels share the byte, so the neighbour's nibble is kept.
    b = x & 1 ? (uint8_t)((b & 0x0F) | (idx << 4)) : (uint8_t)((b & 0xF0) | (idx & 15));
}

// Paints one glyph of `cols` source columns (8 or 16), 16 rows, each row
// `cols` bits, the most significant leftmost.
int paint(const uint8_t *glyph, OsdDrawCtx *c, bool wide)
{
    if (!c || !c->canvas) {
        FONT_LOG(LOG_LEVEL_ERROR, "[CAMERA]parameter error when draw char\n");
        return -1;
    }
    const uint32_t s = c->font_size, i = c->cur;
    if (i >= OSD_MAX_CODES)
        return -1;
    // A start is worked out once and then kept, so redrawing a character leaves it in place even
    // if an earlier one changed width. A new layout needs placed[] cleared. At size 32 a wide, a
    // narrow and another wide character start at 0, 32 and 48.
    if (!c->placed[i]) {
        c->x_start[i] = i == 0 ? 0 : c->x_start[i - 1] + (c->wide[i - 1] ? s : s / 2);
        c->placed[i] = 1;
    }
    c->wide[i] = wide ? 1 : 0;
    const uint32_t w = wide ? s : s / 2, h = s, x0 = c->x_start[i];
    c->advance[i] = w;
    const uint32_t right = x0 + w;
    // Set before the size test, so the layout advances even when no pixels are painted.
    c->used_width = right < c->canvas_width ? right : c->canvas_width;
    // For other sizes nothing is painted, yet the result is 0 and the following characters still
    // get their places.
    if (s != 16 && s != 32 && s != 48 && s != 64 && s != 80 && s != 128)
        return 0;
    // Each source bit becomes a k by k block: at size 48, k is 3 and an 8-column glyph is 24
    // pixels wide.
    const uint32_t k = s / 16, cols = wide ? 16 : 8;
    const uint32_t cls = c->color_class;
    const uint32_t body = (uint32_t)osd_get_color_val(cls), edge = (uint32_t)osd_get_edge_color_val(cls);
    // Source bit of cell pixel (x, y).
    auto fg = [&](int32_t x, int32_t y) -> bool {
        // Pixels outside the cell read as background, so the neighbour tests below may pass -1 or
        // w without reading beyond the glyph. This is why the coordinates are signed.
        if (x < 0 || y < 0 || x >= (int32_t)w || y >= (int32_t)h)
            return false;
        const uint32_t sx = (uint32_t)x / k, sy = (uint32_t)y / k;
        uint32_t row = wide ? (uint32_t)glyph[2 * sy] << 8 | glyph[2 * sy + 1] : glyph[sy];
        return (row >> (cols - 1 - sx)) & 1;
    };
    // Size 16 in classes 3 to 5 gets no outline; its strokes are thickened instead.
    const bool outline = s >= 32 || cls <= 2;
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            const int32_t X = (int32_t)x, Y = (int32_t)y;
            uint32_t v = 0;
            if (fg(X, Y)) {
                const bool border = x == 0 || y == 0 || x == w - 1 || y == h - 1;
                // The outline is painted only inside the cell, so a wide glyph's stroke touching
                // the cell border gives up its own border pixels to the edge colour. Narrow glyphs
                // keep the body colour there.
                v = wide && outline && border ? edge : body;
            } else if (outline) {
                // Only the four direct neighbours count; a background pixel touching a stroke
                // diagonally stays transparent.
                if (fg(X - 1, Y) || fg(X + 1, Y) || fg(X, Y - 1) || fg(X, Y + 1))
                    v = edge;
            } else if (y > 0) {
                // Widened one pixel left and one row up.
                bool grow = fg(X + 1, Y) || fg(X, Y + 1);
                // In the last column or row one of the two neighbours above lies outside the cell,
                // so the left and upper ones are tried too.
                if (!grow && (x == w - 1 || y == h - 1))
                    grow = fg(X - 1, Y) || fg(X, Y - 1);
                if (grow)
                    v = body;
            }
            // Background is written as 0 too, so painting a cell again wipes what it held before.
            put_px(c, x0 + x, y, v);
        }
    return 0;
}

} // namespace

extern "C" int osd_get_color_val(uint32_t color_class)
{
    // The caller gets a usable colour, not an error, so only the log shows a bad class.
    if (color_class >= OSD_COLOR_CLASSES) {
        FONT_LOG(LOG_LEVEL_ERROR, "[CAMERA]parameter error when get color value");
        return kColors[0].body;   // as "auto"
    }
    return kColors[color_class].body;
}

extern "C" int osd_get_edge_color_val(uint32_t color_class)
{
    if (color_class >= OSD_COLOR_CLASSES) {
        FONT_LOG(LOG_LEVEL_ERROR, "[CAMERA]parameter error when get color value");
        return kColors[0].edge;
    }
    return kColors[color_class].edge;
}

extern "C" long osd_font_hz_offset(uint32_t code)
{
    const uint32_t z = (code >> 8) & 0xFF, p = code & 0xFF;
    // The whole code is tested as well because the masks above drop its higher bits. Single-byte
    // codes have zone 0 and are refused here.
    if (code > 0xFFFF || z < kHzFirstZone || z > kHzLastZone || p < 0xA1 || p > 0xFE)
        return -1;
    // 564 is 6 * 94, the six zones before the table. Code 0xB0A1 gives 94 * 15 + 0 - 564 = 846, so
    // offset 27072; 0xA7A1 gives 0.
    return 32L * (94L * (z - 0xA1) + (p - 0xA1) - 564);
}

extern "C" int osd_font_asc_glyph(uint32_t code, uint8_t out[16])
{
    if (code > 0xFF)
        return -2;
    // Code 0x41 is read from 16 * 65 + 1 = 1041.
    return read_font(OSD_FONT_ASC_PATH, 16L * code + 1, out, 16);
}

extern "C" int osd_font_hz_glyph(uint32_t code, uint8_t out[32])
{
    const long off = osd_font_hz_offset(code);
    // Opened before the offset is judged, so an unreadable font gives -1 even for a code outside
    // the table. Callers choose their log message by this difference.
    FILE *f = fopen(orva_path(OSD_FONT_HZ_PATH).c_str(), "rb");
    if (!f)
        return -1;
    int r = -2;
    if (off >= 0 && fseek(f, off, SEEK_SET) == 0 && fread(out, 1, 32, f) == 32 && !all_zero(out, 32))
        r = 0;
    fclose(f);
    return r;
}

extern "C" int osd_utf8_to_gb2312(const char *text, uint32_t *codes)
{
    if (!text || !codes) {
        FONT_LOG(LOG_LEVEL_ERROR, "[CAMERA]parameter error when do utf8-gb2312 translation");
        return -1;
    }
    char buf[OSD_CONVERT_BYTES];
    const int n = charsetUTF8ToGB2312String(buf, sizeof buf, text, strlen(text));
    // A result of zero bytes is a failure as well; camrea_osd_str_check accepts empty text before
    // it gets here.
    if (n <= 0) {
        FONT_LOG(LOG_LEVEL_ERROR, "[CAMERA]charsetUTF8ToGB2312String failed.");
        return -1;
    }
    int k = 0;
    // Codes beyond the 32nd are dropped without an error.
    for (int i = 0; i < n && k < OSD_MAX_CODES;) {
        const uint8_t b = (uint8_t)buf[i];
        // A lead byte with nothing after it is kept as a single code, so the read of buf[i + 1]
        // stays within the converted bytes. Bytes 41 B0 A1 (hex) become 0x41 and 0xB0A1.
        if (b < 0x80 || i + 1 >= n) {
            codes[k++] = b;
            i++;
        } else {
            codes[k++] = (uint32_t)b << 8 | (uint8_t)buf[i + 1];
            i += 2;
        }
    }
    // The array needs OSD_MAX_CODES + 1 entries, as this may be entry 32.
    codes[k] = 0;
    return 0;
}

extern "C" int camrea_osd_str_check(const char *text)
{
    if (!text || !*text)
        return 0;
    uint32_t codes[OSD_MAX_CODES + 1];
    if (osd_utf8_to_gb2312(text, codes) != 0) {
        FONT_LOG(LOG_LEVEL_ERROR, "[CAMERA]osd_utf8_to_gb2312 failed.");
        return -1;
    }
    for (int i = 0; codes[i]; i++) {
        // Only two-byte codes are looked up; single-byte ones pass without opening their font.
        if (codes[i] <= 0xFF)
            continue;
        uint8_t g[32];
        const int r = osd_font_hz_glyph(codes[i], g);
        if (r != 0) {
            FONT_LOG(LOG_LEVEL_ERROR, r == -1 ? "[CAMERA]open hz font file failed."
                                              : "[CAMERA]The font's dot matrix is empty.");
            FONT_LOG(LOG_LEVEL_ERROR, "[CAMERA]get_chinese_code failed.");
            return -1;
        }
    }
    return 0;
}

extern "C" int osd_draw_asc16(const uint8_t *glyph, OsdDrawCtx *ctx)
{
    return glyph ? paint(glyph, ctx, false) : -1;
}

extern "C" int osd_draw_hz16(const uint8_t *glyph, OsdDrawCtx *ctx)
{
    return glyph ? paint(glyph, ctx, true) : -1;
}

// Stops at the first glyph that fails, leaving those before it on the canvas. Starting at a first
// above 0 relies on x_start and wide of the preceding character from an earlier draw, unless the
// character is already placed.
extern "C" int osd_draw_bitmap(const uint32_t *codes, OsdDrawCtx *ctx)
{
    if (!codes || !ctx) {
        FONT_LOG(LOG_LEVEL_ERROR, "[CAMERA]parameter error when set bitmap");
        return -1;
    }
    for (uint32_t i = ctx->first; i < OSD_MAX_CODES && codes[i]; i++) {
        ctx->cur = i;
        if (codes[i] > 0xFF) {
            ctx->wide[i] = 1;
            uint8_t g[32];
            const int r = osd_font_hz_glyph(codes[i], g);
            if (r != 0) {
                FONT_LOG(LOG_LEVEL_ERROR, r == -1 ? "[CAMERA]open hz font file failed\n"
                                                  : "[CAMERA]The font's dot matrix is empty");
                FONT_LOG(LOG_LEVEL_ERROR, "[CAMERA]getHzKCode failed\n");
                FONT_LOG(LOG_LEVEL_ERROR, "[CAMERA]osd_draw_wchar16 error");
                return -1;
            }
            if (osd_draw_hz16(g, ctx) != 0)
                return -1;
        } else {
            ctx->wide[i] = 0;
            uint8_t g[16];
            if (osd_font_asc_glyph(codes[i], g) != 0) {
                FONT_LOG(LOG_LEVEL_ERROR, "[CAMERA]open char font file failed\n");
                FONT_LOG(LOG_LEVEL_ERROR, "[CAMERA]getAscCode failed\n");
                FONT_LOG(LOG_LEVEL_ERROR, "[CAMERA]osd_draw_wchar16 error");
                return -1;
            }
            if (osd_draw_asc16(g, ctx) != 0)
                return -1;
        }
    }
    return 0;
}

extern "C" uint32_t osd_canvas_pixel(const OsdDrawCtx *ctx, uint32_t x, uint32_t y)
{
    if (!ctx || !ctx->canvas || x >= ctx->canvas_width)
        return 0;
    // Must use the same offset and nibble order as put_px.
    const size_t off = (size_t)y * (ctx->canvas_width / 2) + x / 2;
    if (off >= ctx->canvas_size)
        return 0;
    return x & 1 ? ctx->canvas[off] >> 4 : ctx->canvas[off] & 15;
}
