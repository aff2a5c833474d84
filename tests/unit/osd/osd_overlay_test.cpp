// The OSD bitmap overlay library over the region bitmap layer.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "camera/osd_overlay.h"
#include "camera_fixture.h"
#include "media/mpp/mpp_internal.h"
#include "platform/mi/mi_rgn.h"

namespace {

// Gives each test the built OSD files, VPE channel 0 at 1920x1080 and a library that is reset and
// then started, so tests can call the osd_set functions directly.
class OsdOverlay : public CameraTest {
protected:
    void SetUp() override
    {
        CameraTest::SetUp();
        namespace fs = std::filesystem;
        fs::copy(ORVA_TEST_BUILD_DIR "/osd", root_,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        mpp_streams_reset();
        mi_rgn_palette_t pal{};
        ASSERT_EQ(mi_rgn_init(&pal), 0);
        mi_vpe_chn_attr_t va{};
        va.max_width = 1920;
        va.max_height = 1080;
        va.pixel_format = MI_PIXEL_YUV420SP;
        ASSERT_EQ(mi_vpe_create_channel(0, &va), 0);
        osd_lib_reset();
        ASSERT_EQ(osd_lib_start(), 0);
        // Cleared last, so that the calls counted by a test do not include those made by this
        // set-up.
        mi_debug_log_clear();
    }
    void TearDown() override
    {
        osd_lib_reset();
        CameraTest::TearDown();
    }
    // Builds a request for a 1280x720 frame. Fields not named here are zero from the initialiser,
    // and snprintf cuts an over-long file name to the field and still terminates it.
    static osd_request req(uint8_t ch, uint32_t enable, const char *file, uint8_t x = 0, uint8_t y = 0)
    {
        osd_request r{};
        r.channel = ch;
        r.enable = enable;
        r.frame_width = 1280;
        r.frame_height = 720;
        r.x_percent = x;
        r.y_percent = y;
        std::snprintf(r.file, sizeof r.file, "%s", file);
        return r;
    }
    // The buffer holds 16-bit pixels row after row with no padding, so the region's width is also
    // its stride.
    static uint16_t px(const osd_region *rg, uint32_t x, uint32_t y)
    {
        return static_cast<const uint16_t *>(rg->buffer)[(size_t)y * rg->width + x];
    }
    // Rows of the region that hold any body pixel in columns [x0, x1).
    static std::pair<int, int> body_rows(const osd_region *rg, uint32_t x0, uint32_t x1)
    {
        // Both stay -1 when the columns hold no body pixel, which is how the tests recognise a
        // blank cell. Outline pixels are 0x8000 and do not count.
        int top = -1, bottom = -1;
        for (uint32_t y = 0; y < rg->height; y++)
            for (uint32_t x = x0; x < x1; x++)
                if (px(rg, x, y) == 0xffff) {
                    // Rows are scanned downwards, so top is set once while bottom is overwritten
                    // until the last match.
                    if (top < 0)
                        top = (int)y;
                    bottom = (int)y;
                }
        return {top, bottom};
    }
};

TEST(OsdOverlayTables, DescentStripIndexAndTimeText)
{
    // Each expected descent equals the height divided by ten, rounded down: 48 gives 4 and 64
    // gives 6.
    struct {
        uint32_t h, d;
    } m[] = {{16, 1}, {32, 3}, {48, 4}, {64, 6}, {0, 0}, {12, 1}};
    for (auto &c : m)
        EXPECT_EQ(osd_get_text_margin(c.h), c.d) << c.h;
    // A character's place in this string is its expected index: '0' is 0, '-' is 10, 'a' is 14 and
    // 'A' is 40. Reordering it would point the text at other glyphs of the strip.
    const std::string order = "0123456789-: _abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (size_t i = 0; i < order.size(); i++)
        EXPECT_EQ(osd_strip_index(order[i]), (int)i) << order[i];
    // Where char is signed, \xc3 arrives as a negative number; it must come back as unknown and
    // not be used as an index.
    for (char c : std::string("!./\xc3\x7f"))
        EXPECT_EQ(osd_strip_index(c), -1);
    struct tm t{};
    // struct tm counts years from 1900 and months from 0, so 126 and 11 stand for 2026 and
    // December. Second 60 is a value struct tm allows for leap seconds and is printed as it is.
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 31;
    t.tm_hour = 23;
    t.tm_min = 59;
    t.tm_sec = 60;
    char out[OSD_TIME_CHARS + 1];
    osd_time_text(&t, out);
    EXPECT_STREQ(out, "2026-12-31 23:59:60");
}

TEST_F(OsdOverlay, LabelLayoutAndLowerCaseDescent)
{
    osd_request r = req(0, 1, "/etc/OSD/time720P.bin", 50, 50);
    ASSERT_EQ(osd_set_text(&r, "Ab1"), 0);
    const osd_region *rg = osd_region_of(0, OSD_LAYER_TEXT);
    ASSERT_TRUE(rg->buffer);
    // 720P strip: 16 x 32 glyphs, descent 3.
    EXPECT_EQ(rg->width, 48u);
    EXPECT_EQ(rg->height, 36u);   // 35 rounded up to 4
    // The percentage applies to the space left beside the region, not to the frame: 1232 * 50 /
    // 100 = 616 across and 684 * 50 / 100 = 342 down.
    EXPECT_EQ(rg->x, (1280 - 48) * 50 / 100);
    EXPECT_EQ(rg->y, (720 - 36) * 50 / 100);
    auto a = body_rows(rg, 0, 16), b = body_rows(rg, 16, 32), one = body_rows(rg, 32, 48);
    // The first set source row of each glyph in the 8x16 font, scaled twice;
    // "b" 3 rows lower.
    std::ifstream f(root_ + "/usr/bin/8x16-iso8859-1.bin", std::ios::binary);
    std::vector<char> font((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Finds the first non-empty row of a glyph in the font file: 16 bytes per glyph, one per row,
    // after a single leading byte, so 'A' (65) starts at 1041. The cast keeps the index from going
    // negative.
    auto top = [&](char c) {
        for (int y = 0; y < 16; y++)
            if (font[16 * (unsigned char)c + 1 + y])
                return y;
        return -1;
    };
    EXPECT_EQ(a.first, 2 * top('A'));
    EXPECT_EQ(one.first, 2 * top('1'));
    EXPECT_EQ(b.first, 2 * top('b') + 3);
    // Reduces to 2 * last + 1 + 3, where last is the lowest set source row: doubling makes it rows
    // 2 * last and 2 * last + 1, and the descent moves both down by 3. A last row of 11 would give
    // 26.
    EXPECT_EQ(b.second, 2 * 15 + 1 + 3 - 2 * (15 - [&] {
        for (int y = 15; y >= 0; y--)
            if (font[16 * 'b' + 1 + y])
                return y;
        return -1;
    }()));
    EXPECT_EQ(camera_region_created(0, OSD_LAYER_TEXT), 1);
    // Outline pixels beside the body.
    int edges = 0;
    for (uint32_t y = 0; y < rg->height; y++)
        for (uint32_t x = 0; x < rg->width; x++)
            edges += px(rg, x, y) == 0x8000;
    EXPECT_GT(edges, 40);
}

TEST_F(OsdOverlay, UnknownCharactersAreBlankAndEqualLengthLabelsRepaint)
{
    osd_request r = req(1, 1, "/etc/OSD/time360P.bin");
    // The message about an unknown character goes to standard output, so the capture encloses just
    // this call.
    testing::internal::CaptureStdout();
    ASSERT_EQ(osd_set_text(&r, "A!"), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("unknown char \"!\""), std::string::npos);
    const osd_region *rg = osd_region_of(1, OSD_LAYER_TEXT);
    // With 8-pixel glyphs the second character owns columns 8 to 15; it keeps its cell but has no
    // body pixels.
    EXPECT_EQ(body_rows(rg, 8, 16).first, -1);
    // "MW" then "..": every pixel of the first text goes.
    ASSERT_EQ(osd_set_text(&r, "MW"), 0);
    ASSERT_EQ(osd_set_text(&r, "__"), 0);
    auto u = body_rows(rg, 0, 16);
    // Both labels give a region of the same size, so leftovers of "MW" would show as body pixels
    // above row 12. A result of -1 fails as well, so the underscores must really be drawn.
    EXPECT_GE(u.first, 12);   // only the underscores at the bottom
}

TEST_F(OsdOverlay, LabelsDifferingLateAreRepainted)
{
    osd_request r = req(0, 1, "/etc/OSD/time360P.bin");
    // The labels have equal length and differ only at index 34, so a comparison of just the first
    // 32 characters would take them for the same text.
    std::string one(40, 'A'), two(40, 'A');
    two[34] = 'W';
    ASSERT_EQ(osd_set_text(&r, one.c_str()), 0);
    const osd_region *rg = osd_region_of(0, OSD_LAYER_TEXT);
    // Copied, since the next call may paint over the same buffer. The size is in bytes, hence half
    // as many 16-bit pixels.
    std::vector<uint16_t> before(static_cast<const uint16_t *>(rg->buffer),
                                 static_cast<const uint16_t *>(rg->buffer) + rg->size / 2);
    mi_debug_log_clear();
    ASSERT_EQ(osd_set_text(&r, two.c_str()), 0);
    std::vector<uint16_t> after(static_cast<const uint16_t *>(rg->buffer),
                                static_cast<const uint16_t *>(rg->buffer) + rg->size / 2);
    EXPECT_NE(before, after);
    EXPECT_GE(count("MI_RGN_SetBitMap"), 1);
    // The same text again pushes nothing.
    mi_debug_log_clear();
    ASSERT_EQ(osd_set_text(&r, two.c_str()), 0);
    EXPECT_EQ(count("MI_RGN_SetBitMap"), 0);
}

TEST_F(OsdOverlay, LogoLoadsCacheAndRefusals)
{
    osd_request r = req(0, 1, "/etc/OSD/logo720P.bmp", 100, 100);
    // The counter is compared with its value from before the calls, so loads made by earlier tests
    // do not matter.
    const uint32_t loads = osd_pen_loads();
    ASSERT_EQ(osd_set_logo(&r), 0);
    EXPECT_STREQ(osd_pen_name(0, 5), "OSD/logo720P.bin");   // the last 16 characters
    const osd_region *rg = osd_region_of(0, OSD_LAYER_LOGO);
    EXPECT_EQ(rg->width, 96u);
    EXPECT_EQ(rg->height, 48u);
    EXPECT_EQ(rg->alpha, 103);
    // At 100 percent the logo touches the right and bottom edges: x is 1184 and y is 672.
    EXPECT_EQ(rg->x, 1280 - 96);
    EXPECT_EQ(rg->y, 720 - 48);
    EXPECT_EQ(px(rg, 0, 0), 0xffff);   // the frame's corner
    ASSERT_EQ(osd_set_logo(&r), 0);
    EXPECT_EQ(osd_pen_loads(), loads + 1);   // read once
    // Frame width 0 keeps the position.
    osd_request z = r;
    // With a usable frame width, 0 percent would move the logo to x = 0; it has to stay at 1184.
    z.frame_width = 0;
    z.x_percent = 0;
    ASSERT_EQ(osd_set_logo(&z), 0);
    EXPECT_EQ(rg->x, 1280 - 96);
    // A missing file fails and leaves no name behind.
    osd_request miss = req(1, 1, "/etc/OSD/nothere.bin");
    EXPECT_EQ(osd_set_logo(&miss), 1);
    EXPECT_STREQ(osd_pen_name(1, 5), "");
    // A header larger than any frame is refused.
    {
        std::ofstream f(root_ + "/etc/OSD/huge.bin", std::ios::binary);
        // Only the eight header bytes are written, so the file also has no pixels behind the size
        // it claims.
        uint32_t hdr[2] = {100000, 8};
        f.write(reinterpret_cast<const char *>(hdr), sizeof hdr);
    }
    osd_request huge = req(1, 1, "/etc/OSD/huge.bin");
    EXPECT_EQ(osd_set_logo(&huge), 1);
    EXPECT_EQ(osd_set_text(&huge, "x"), 1);
    osd_request empty = req(1, 1, "");
    EXPECT_EQ(osd_set_logo(&empty), 1);
    osd_request far = req(3, 1, "/etc/OSD/logo720P.bin");
    EXPECT_EQ(osd_set_logo(&far), 1);
    EXPECT_EQ(osd_set_time(&far), 1);
    EXPECT_EQ(osd_set_text(&far, "x"), 1);
    // Hidden: the region goes.
    osd_request off = r;
    off.enable = 0;
    ASSERT_EQ(osd_set_logo(&off), 0);
    EXPECT_EQ(camera_region_created(0, OSD_LAYER_LOGO), 0);
}

TEST_F(OsdOverlay, TimeShowsTheLocalTimeAndHidesAtOnce)
{
    osd_request r = req(0, 1, "/etc/OSD/time360P.bin");
    ASSERT_EQ(osd_set_time(&r), 0);
    osd_refresh_time();
    const osd_region *rg = osd_region_of(0, OSD_LAYER_TIME);
    // Nineteen characters of 8 pixels. The height stays at 16 because, unlike a label, the time
    // gets no extra rows for a descent.
    EXPECT_EQ(rg->width, 19u * 8);
    EXPECT_EQ(rg->height, 16u);
    EXPECT_EQ(camera_region_created(0, OSD_LAYER_TIME), 1);
    // The dashes of the date sit in columns 4 and 7.
    EXPECT_NE(body_rows(rg, 4 * 8, 5 * 8).first, -1);
    EXPECT_EQ(body_rows(rg, 10 * 8, 11 * 8).first, -1);   // the blank
    osd_request off = r;
    off.enable = 0;
    ASSERT_EQ(osd_set_time(&off), 0);
    EXPECT_EQ(camera_region_created(0, OSD_LAYER_TIME), 0);
    // A refresh after hiding must not bring the region back; only another osd_set_time with enable
    // set does.
    osd_refresh_time();
    EXPECT_EQ(camera_region_created(0, OSD_LAYER_TIME), 0);
    ASSERT_EQ(osd_set_time(&r), 0);
    osd_refresh_time();
    EXPECT_EQ(camera_region_created(0, OSD_LAYER_TIME), 1);
    // Stopping the library removes the region although the time is still enabled.
    ASSERT_EQ(osd_lib_stop(), 0);
    EXPECT_EQ(camera_region_created(0, OSD_LAYER_TIME), 0);
}

} // namespace
