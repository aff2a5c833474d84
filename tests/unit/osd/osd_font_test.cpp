// Glyph lookup and painting of the OSD fonts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "camera/osd_font.h"
#include "platform/orva_root.h"

namespace {

class OsdFont : public ::testing::Test {
protected:
    void SetUp() override
    {
        orva_set_root(ORVA_TEST_BUILD_DIR "/osd");
        canvas_.assign(64 * 64 * 32, 0xEE);
        ctx_ = OsdDrawCtx{};
        ctx_.canvas = canvas_.data();
        ctx_.canvas_size = (uint32_t)canvas_.size();
    }
    void TearDown() override { orva_set_root(nullptr); }
    void size(uint32_t s, uint32_t cls, uint32_t chars)
    {
        ctx_.font_size = s;
        ctx_.color_class = cls;
        ctx_.canvas_width = s * chars;
    }
    // The cell as text: '.' 0, digits the palette index.
    std::string cell(uint32_t x0, uint32_t w, uint32_t h) const
    {
        std::string out;
        for (uint32_t y = 0; y < h; y++) {
            for (uint32_t x = x0; x < x0 + w; x++) {
                uint32_t v = osd_canvas_pixel(&ctx_, x, y);
                out += v ? (char)('0' + v) : '.';
            }
            out += '\n';
        }
        return out;
    }
    std::vector<uint8_t> canvas_;
    OsdDrawCtx ctx_{};
};

TEST_F(OsdFont, GbOffsetsAndZonesBeforeTheTable)
{
    struct {
        uint32_t code;
        long off;
    } cases[] = {
        {0xB0A1, 27072}, {0xA7A1, 0}, {0xA7A2, 32}, {0xF7FE, 243648 - 32},
        {0xA1A2, -1},    {0xA6FE, -1}, {0xF8A1, -1}, {0xB0A0, -1}, {0xB0FF, -1},
    };
    for (auto &c : cases)
        EXPECT_EQ(osd_font_hz_offset(c.code), c.off) << std::hex << c.code;
    uint8_t g[32];
    EXPECT_EQ(osd_font_hz_glyph(0xB0A1, g), 0);
    EXPECT_EQ(osd_font_hz_glyph(0xA1A2, g), -2);   // "、": zone 0xA1, no glyph
    EXPECT_EQ(osd_font_hz_glyph(0xAAA1, g), -2);   // a code without a character
    uint8_t a[16];
    ASSERT_EQ(osd_font_asc_glyph(0x41, a), 0);
    EXPECT_EQ(a[0] | a[15], 0);
    EXPECT_NE(a[8], 0);
}

TEST_F(OsdFont, StringCheck)
{
    struct {
        const char *text;
        int want;
    } cases[] = {
        {"", 0},
        {"Front Door 7", 0},
        {"\xe4\xb8\xad\xe6\x96\x87", 0},          // 中文
        {"\xe3\x80\x81", -1},                     // 、 (zone 0xA1)
        {"\xe2\x80\x94", -1},                     // — (zone 0xA1)
        {"\xef\xbc\x81", -1},                     // ！ (zone 0xA3)
        {"\xd0\x90", 0},                          // Cyrillic A, zone 0xA7
        {"\xed\x95\x9c", -1},                     // Hangul: not GB2312
        {"\xff", -1},                             // bad UTF-8
        {"abc\xe3\x80\x81", -1},
    };
    for (auto &c : cases)
        EXPECT_EQ(camrea_osd_str_check(c.text), c.want) << c.text;
    EXPECT_EQ(camrea_osd_str_check(nullptr), 0);
    // 96 ASCII characters pass through the 64-byte conversion buffer.
    EXPECT_EQ(camrea_osd_str_check(std::string(96, 'x').c_str()), 0);
    orva_set_root("/nonexistent");
    EXPECT_EQ(camrea_osd_str_check("\xe4\xb8\xad"), -1);
    EXPECT_EQ(camrea_osd_str_check("abc"), 0);   // single bytes are not looked up
}

TEST_F(OsdFont, CodesAreCutAfter32)
{
    uint32_t codes[OSD_MAX_CODES + 1];
    ASSERT_EQ(osd_utf8_to_gb2312("a\xe4\xb8\xad" "b", codes), 0);
    EXPECT_EQ(codes[0], 0x61u);
    EXPECT_EQ(codes[1], 0xD6D0u);
    EXPECT_EQ(codes[2], 0x62u);
    EXPECT_EQ(codes[3], 0u);
    ASSERT_EQ(osd_utf8_to_gb2312(std::string(40, 'z').c_str(), codes), 0);
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(codes[i], (uint32_t)'z');
    EXPECT_EQ(codes[32], 0u);
    EXPECT_EQ(osd_utf8_to_gb2312(nullptr, codes), -1);
    EXPECT_EQ(osd_utf8_to_gb2312("", codes), -1);
}

TEST_F(OsdFont, Colours)
{
    const int body[] = {4, 4, 5, 1, 2, 3}, edge[] = {5, 5, 4, 5, 5, 5};
    for (uint32_t c = 0; c < 6; c++) {
        EXPECT_EQ(osd_get_color_val(c), body[c]);
        EXPECT_EQ(osd_get_edge_color_val(c), edge[c]);
    }
    EXPECT_EQ(osd_get_color_val(6), 4);
    EXPECT_EQ(osd_get_edge_color_val(99), 5);
}

// One source pixel, column 3 row 5, scaled at each size and class.
TEST_F(OsdFont, ScaledCellsWithOutline)
{
    uint8_t g[16] = {};
    g[5] = 0x10;   // column 3
    struct Case {
        uint32_t s, cls;
        const char *row_above, *row_in;   // the rows just above and at the block, cells 0..s/2-1
    };
    // Size 32, white: the block is columns 6,7 rows 10,11; edges around.
    size(32, 1, 1);
    ASSERT_EQ(osd_draw_asc16(g, &ctx_), 0);
    EXPECT_EQ(cell(0, 16, 14).substr(17 * 9, 17 * 4),
              "......55........\n"
              ".....5445.......\n"
              ".....5445.......\n"
              "......55........\n");
    EXPECT_EQ(ctx_.used_width, 16u);
    int edges = 0, bodies = 0;
    for (uint32_t y = 0; y < 32; y++)
        for (uint32_t x = 0; x < 16; x++) {
            edges += osd_canvas_pixel(&ctx_, x, y) == 5;
            bodies += osd_canvas_pixel(&ctx_, x, y) == 4;
        }
    EXPECT_EQ(bodies, 4);
    EXPECT_EQ(edges, 8);

    // Size 16 black: black body, white outline.
    size(16, 2, 1);
    std::fill(canvas_.begin(), canvas_.end(), 0);
    ASSERT_EQ(osd_draw_asc16(g, &ctx_), 0);
    EXPECT_EQ(cell(0, 8, 7).substr(9 * 4, 9 * 3), "...4....\n..454...\n...4....\n");

    // Size 16 red: no outline, widened one pixel left and one row up.
    size(16, 3, 1);
    ASSERT_EQ(osd_draw_asc16(g, &ctx_), 0);
    EXPECT_EQ(cell(0, 8, 7).substr(9 * 4, 9 * 3), "...1....\n..11....\n........\n");

    // Size 48 green: 3x3 block at columns 9..11, rows 15..17.
    size(48, 4, 1);
    ASSERT_EQ(osd_draw_asc16(g, &ctx_), 0);
    EXPECT_EQ(cell(8, 5, 19).substr(6 * 14, 6 * 5), ".555.\n52225\n52225\n52225\n.555.\n");

    // A size outside the list paints nothing but still advances.
    size(24, 1, 1);
    std::fill(canvas_.begin(), canvas_.end(), 0);
    ASSERT_EQ(osd_draw_asc16(g, &ctx_), 0);
    EXPECT_EQ(cell(0, 12, 24).find_first_not_of(".\n"), std::string::npos);
}

TEST_F(OsdFont, WideGlyphBorderPixelsTakeTheEdge)
{
    uint8_t g[32] = {};
    g[0] = 0x80;   // top-left pixel
    g[15] = 0x01;  // row 7, column 15 (the last)
    size(16, 0, 2);
    ASSERT_EQ(osd_draw_hz16(g, &ctx_), 0);
    EXPECT_EQ(osd_canvas_pixel(&ctx_, 0, 0), 5u);
    EXPECT_EQ(osd_canvas_pixel(&ctx_, 15, 7), 5u);
    EXPECT_EQ(osd_canvas_pixel(&ctx_, 14, 7), 5u);   // outline beside it
    EXPECT_EQ(ctx_.used_width, 16u);
    // Red at 16 keeps its body on the border.
    size(16, 3, 2);
    ASSERT_EQ(osd_draw_hz16(g, &ctx_), 0);
    EXPECT_EQ(osd_canvas_pixel(&ctx_, 15, 7), 1u);
}

TEST_F(OsdFont, PlacementFollowsWidths)
{
    uint32_t codes[OSD_MAX_CODES + 1];
    ASSERT_EQ(osd_utf8_to_gb2312("A\xe4\xb8\xad" "B", codes), 0);
    size(32, 0, 3);
    std::fill(canvas_.begin(), canvas_.end(), 0);
    ASSERT_EQ(osd_draw_bitmap(codes, &ctx_), 0);
    EXPECT_EQ(ctx_.x_start[0], 0u);
    EXPECT_EQ(ctx_.x_start[1], 16u);
    EXPECT_EQ(ctx_.x_start[2], 48u);
    EXPECT_EQ(ctx_.wide[1], 1);
    EXPECT_EQ(ctx_.used_width, 64u);
    // Nothing is written past the canvas width (96 here) nor outside its rows.
    int outside = 0;
    for (uint32_t y = 0; y < 32; y++)
        for (uint32_t x = 64; x < 96; x++)
            outside += osd_canvas_pixel(&ctx_, x, y) != 0;
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(osd_draw_bitmap(nullptr, &ctx_), -1);
    OsdDrawCtx none{};
    none.font_size = 16;
    EXPECT_EQ(osd_draw_bitmap(codes, &none), -1);
    orva_set_root("/nonexistent");
    ctx_.first = 0;
    EXPECT_EQ(osd_draw_bitmap(codes, &ctx_), -1);
}

} // namespace
