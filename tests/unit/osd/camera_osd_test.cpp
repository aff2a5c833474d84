// The camera OSD text layer over the region stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "camera/camera_cover.h"
#include "camera/camera_osd.h"
#include "camera_fixture.h"
#include "media/mpp/mpp.h"
#include "media/mpp/mpp_internal.h"
#include "media/video_models/video_models.h"
#include "platform/mi/mi_rgn.h"

namespace {

class CameraOsd : public CameraTest {
protected:
    void register_extra_models() override { video_models_register(); }
    void SetUp() override
    {
        CameraTest::SetUp();
        namespace fs = std::filesystem;
        fs::copy(ORVA_TEST_BUILD_DIR "/osd", root_,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        mpp_streams_reset();
        // An all-zero palette is enough, because these tests compare palette indices and never
        // look at colours.
        mi_rgn_palette_t pal{};
        ASSERT_EQ(mi_rgn_init(&pal), 0);
        // Every stream on VPE channel 0 and encoder 0 (1920x1080 H.264).
        mi_vpe_chn_attr_t va{};
        va.max_width = 1920;
        va.max_height = 1080;
        va.pixel_format = MI_PIXEL_YUV420SP;
        ASSERT_EQ(mi_vpe_create_channel(0, &va), 0);
        mi_venc_dev_attr_t dev{1920, 1080};
        ASSERT_EQ(mi_venc_create_dev(0, &dev), 0);
        mi_venc_chn_attr_t ea{};
        ea.type = MI_VENC_TYPE_H264;
        ea.width = 1920;
        ea.height = 1080;
        ea.rc = {MI_VENC_RC_H264_FIXQP, 10, 20, 1, 0, 0, 0, 30, 30};
        ASSERT_EQ(mi_venc_create_chn(0, &ea), 0);
        ASSERT_EQ(camera_osd_init(), 0);
        // Drops the calls logged during set-up, so that counts in a test cover only its own calls.
        mi_debug_log_clear();
    }
    void TearDown() override
    {
        camera_osd_stop(0);
        camera_osd_stop(1);
        CameraTest::TearDown();
    }
    // Builds a set with one block at position 0, 0. Since p starts zeroed and strncpy stops one
    // byte short, both strings stay terminated, and a text that is too long is cut silently.
    static CameraOsdParam param(const char *text, uint32_t flags = 0, const char *color = "auto")
    {
        CameraOsdParam p{};
        p.flags = flags;
        std::strncpy(p.color, color, sizeof p.color - 1);
        p.count = 1;
        std::strncpy(p.block[0].text, text, sizeof p.block[0].text - 1);
        return p;
    }
    // Palette index of region pixel (x, y).
    static uint32_t px(uint32_t handle, uint32_t x, uint32_t y)
    {
        mi_rgn_canvas_t c{};
        // 99 lies outside the 0 to 15 range of a 4-bit index, so a failed lookup cannot pass for a
        // pixel value.
        if (mi_rgn_get_canvas_info(handle, &c) != 0 || x >= c.width || y >= c.height)
            return 99;
        // Two pixels share a byte, the even one in the low half. Pixel x = 5 is therefore the high
        // half of byte 2.
        uint8_t b = c.data[(size_t)y * c.stride + x / 2];
        return x & 1 ? b >> 4 : b & 15;
    }
};

TEST_F(CameraOsd, SizeClasses)
{
    // Requested size (0 for automatic), stream size, expected font size and expected class.
    // Automatic means 64 at 1920x1080, scaled separately on each axis: 640 wide gives 64 * 640 /
    // 1920 = 21, and 1440x1080 gives 48 by 64. A requested size scales too, with 16 as the floor:
    // 32 at 640 wide would be 10 and becomes 16.
    struct {
        uint32_t pw, ph, w, h, fw, fh, cls;
    } cases[] = {
        {0, 0, 1920, 1080, 64, 64, 64}, {0, 0, 640, 360, 21, 21, 32}, {0, 0, 320, 180, 16, 16, 16},
        {0, 0, 2560, 1440, 85, 85, 80}, {0, 0, 3840, 2160, 128, 128, 128}, {0, 0, 1440, 1080, 48, 64, 48},
        {32, 32, 640, 360, 16, 16, 16}, {48, 48, 1920, 1080, 48, 48, 48},
    };
    for (auto &c : cases) {
        uint32_t fw = 0, fh = 0;
        camera_osd_font_size(c.pw, c.ph, 1920, 1080, c.w, c.h, &fw, &fh);
        EXPECT_EQ(fw, c.fw) << c.w;
        EXPECT_EQ(fh, c.fh) << c.w;
        // The class follows the width alone and is not a plain rounding up or down: 21 goes up to
        // 32, while 85 goes down to 80.
        EXPECT_EQ(camera_osd_size_class(fw), c.cls) << c.w;
    }
}

TEST_F(CameraOsd, TimeTexts)
{
    struct tm t{};
    // tm_year counts from 1900 and tm_mon from 0, so these fields mean 29 February 2024; tm_wday 4
    // is Thursday.
    t.tm_year = 124;
    t.tm_mon = 1;
    t.tm_mday = 29;
    t.tm_hour = 7;
    t.tm_min = 5;
    t.tm_sec = 9;
    t.tm_wday = 4;
    wchar_t b[33];
    ASSERT_EQ(osd_format_time_str(b, 0, &t), 0);
    EXPECT_EQ(std::wstring(b), L"2024-02-29 07:05:09");
    ASSERT_EQ(osd_format_time_str(b, 1, &t), 0);
    EXPECT_EQ(std::wstring(b), L"2024-02-29 Thu. 07:05:09");
    // The text is 24 characters long and b starts uninitialised, so this expects the formatter to
    // clear the buffer well past the end of the text.
    EXPECT_EQ(b[31], 0);
    EXPECT_EQ(osd_get_time_str(nullptr, 0), -1);
    ASSERT_EQ(osd_get_time_str(b, 0), 0);
    // The current time is not predictable, so only the length is checked: 10 for the date, a space
    // and 8 for the time.
    EXPECT_EQ(wcslen(b), 19u);
}

TEST_F(CameraOsd, MainStreamBlockShowsBothFonts)
{
    CameraOsdParam p = param("ORVA \xe4\xb8\xad\xe6\x96\x87 2024");
    ASSERT_EQ(camera_osd_start(0, &p), 0);
    const uint32_t h = CAMERA_OSD_HANDLE_BASE;
    mi_rgn_attr_t a{};
    ASSERT_EQ(mi_rgn_get_attr(h, &a), 0);
    // 1920x1080 automatic: size class 64; 10 narrow and 2 wide characters.
    EXPECT_EQ(a.pixel_format, (uint32_t)MI_RGN_FMT_I4);
    EXPECT_EQ(a.height, 64u);
    EXPECT_EQ(a.width, 10u * 32 + 2 * 64);
    const OsdDrawCtx *c = camera_osd_ctx(0);
    ASSERT_NE(c, nullptr);
    // x_start is indexed by character, not by byte: "ORVA " takes 0 to 4, so the first wide
    // character is number 5 and starts at column 160.
    EXPECT_EQ(c->x_start[5], 5u * 32);
    EXPECT_EQ(c->x_start[6], 5u * 32 + 64);
    EXPECT_EQ(c->x_start[7], 5u * 32 + 128);
    // White bodies and black outlines in both fonts, nothing else.
    int counts[16] = {};
    // Tallies the palette indices over all 64 rows of columns x0 up to but not including x1,
    // starting from zero on each call.
    auto count_in = [&](uint32_t x0, uint32_t x1) {
        std::fill(std::begin(counts), std::end(counts), 0);
        for (uint32_t y = 0; y < 64; y++)
            for (uint32_t x = x0; x < x1; x++)
                counts[px(h, x, y)]++;
    };
    count_in(0, 32);   // "O"
    EXPECT_GT(counts[4], 100);
    EXPECT_GT(counts[5], 50);
    // The three counts adding up to the whole cell, 2048 pixels, proves that no other index occurs
    // in it.
    EXPECT_EQ(counts[4] + counts[5] + counts[0], 64 * 32);
    count_in(160, 288);   // 中文
    EXPECT_GT(counts[4], 400);
    EXPECT_GT(counts[5], 200);
    EXPECT_EQ(counts[4] + counts[5] + counts[0], 64 * 128);
    // A second start draws into the region it has.
    mi_debug_log_clear();
    ASSERT_EQ(camera_osd_start(0, &p), 0);
    EXPECT_EQ(count("MI_RGN_Create"), 0);
    EXPECT_EQ(count("MI_RGN_UpdateCanvas"), 1);
}

TEST_F(CameraOsd, BlockPositions)
{
    // Positions are ten-thousandths of the picture size. The pixel is truncated, made even, and
    // limited so that the 64x64 block stays inside the picture.
    struct {
        uint32_t x, y;
        uint8_t align;
        uint32_t want_x, want_y;
    } cases[] = {
        {10000, 0, 2, 1920 - 64, 0},    // right-aligned at the right edge: 2 characters of 32
        {5000, 5000, 0, 960, 540},
        {10000, 10000, 0, 1920 - 64, 1080 - 64},   // moved back inside
        {3, 3, 0, 0, 0},
        {1001, 1001, 0, 192, 108},       // 192.19 and 108.1, truncated
        {6, 10, 0, 2, 2},                // 1.15 and 1.08: 1, rounded up to even
    };
    for (auto &c : cases) {
        CameraOsdParam p = param("AB");
        p.block[0].x = c.x;
        p.block[0].y = c.y;
        p.block[0].align = c.align;
        ASSERT_EQ(camera_osd_start(0, &p), 0);
        // The log keeps growing across the cases, so the last attach is the one belonging to this
        // case.
        std::vector<std::string> at = calls("MI_RGN_AttachToChn");
        ASSERT_FALSE(at.empty());
        char want[64];
        // The trailing space stops a short number from matching the start of a longer one, such as
        // y=2 in y=20.
        snprintf(want, sizeof want, "x=%u y=%u ", c.want_x, c.want_y);
        EXPECT_NE(at.back().find(want), std::string::npos) << at.back() << " want " << want;
        // Without the stop, the next start would reuse the existing region instead of creating one
        // at the new position.
        ASSERT_EQ(camera_osd_stop(0), 0);
    }
}

TEST_F(CameraOsd, TimeBlockRedrawsOnlyWhatChanged)
{
    CameraOsdParam p = param("", CAMERA_OSD_FLAG_TIME, "red");
    ASSERT_EQ(camera_osd_start(1, &p), 0);
    mi_rgn_attr_t a{};
    // Handles are numbered by stream and then block, so stream 1 begins CAMERA_OSD_BLOCKS after
    // the base.
    const uint32_t h = CAMERA_OSD_HANDLE_BASE + CAMERA_OSD_BLOCKS;
    ASSERT_EQ(mi_rgn_get_attr(h, &a), 0);
    // The block's own text is empty; the width comes from the 19 characters of the time, each half
    // of 32 wide.
    EXPECT_EQ(a.width, 19u * 16);   // 640x360: class 32
    EXPECT_EQ(a.height, 32u);
    mi_debug_log_clear();
    // Within the same second nothing is drawn (unless the second turned).
    time_t t0 = time(nullptr);
    ASSERT_EQ(camera_osd_update_time(1, &p), 0);
    // If the second changed during the update, a redraw is legitimate and the count is not
    // checked.
    if (time(nullptr) == t0) {
        EXPECT_EQ(count("MI_RGN_UpdateCanvas"), 0);
    }
    EXPECT_EQ(camera_osd_update_time(0, &p), -1);   // stream 0 not started
    EXPECT_EQ(camera_osd_update_time(2, &p), -1);
    CameraOsdParam plain = param("x");
    // A set without the time flag has nothing to update, which counts as success.
    EXPECT_EQ(camera_osd_update_time(1, &plain), 0);
}

TEST_F(CameraOsd, PauseResumeStopAndRefusals)
{
    CameraOsdParam p = param("A");
    // With two blocks, the checks on handle base + 1 show that pause and resume reach beyond the
    // first block.
    p.count = 2;
    std::strcpy(p.block[1].text, "B");
    ASSERT_EQ(camera_osd_start(0, &p), 0);
    mi_chn_port_t port{};
    mi_rgn_kit_port_t kp = camera_region_port(0);
    // The layer's port uses its own module number, 0 for VPE and otherwise DIVP, which is
    // translated to the MI module ids for the query.
    port = {kp.module == 0 ? (uint32_t)MI_MOD_VPE : (uint32_t)MI_MOD_DIVP, kp.dev, kp.chn, kp.port};
    mi_rgn_chn_param_t dp{};
    ASSERT_EQ(mi_rgn_get_display_attr(CAMERA_OSD_HANDLE_BASE + 1, &port, &dp), 0);
    EXPECT_EQ(dp.show, 1u);
    ASSERT_EQ(camera_osd_pause(0, &p), 0);
    ASSERT_EQ(mi_rgn_get_display_attr(CAMERA_OSD_HANDLE_BASE + 1, &port, &dp), 0);
    // Pausing only hides the region: it can still be queried, whereas after the stop below the
    // lookup fails.
    EXPECT_EQ(dp.show, 0u);
    ASSERT_EQ(camera_osd_resume(0, &p), 0);
    ASSERT_EQ(mi_rgn_get_display_attr(CAMERA_OSD_HANDLE_BASE + 1, &port, &dp), 0);
    EXPECT_EQ(dp.show, 1u);
    ASSERT_EQ(camera_osd_stop(0), 0);
    mi_rgn_attr_t a{};
    EXPECT_NE(mi_rgn_get_attr(CAMERA_OSD_HANDLE_BASE, &a), 0);
    EXPECT_EQ(camera_osd_ctx(0), nullptr);
    EXPECT_EQ(camera_osd_stop(2), -1);

    CameraOsdParam many = param("x");
    many.count = 11;
    EXPECT_EQ(camera_osd_start(0, &many), -1);
    CameraOsdParam bad = param("x", 0, "purple");
    EXPECT_EQ(camera_osd_start(0, &bad), -1);
    // U+3001 does exist in GB2312, but in zone 0xA1, for which the font has no glyphs, so the
    // start is refused.
    CameraOsdParam gap = param("\xe3\x80\x81");
    EXPECT_EQ(camera_osd_start(0, &gap), -1);
    EXPECT_EQ(camera_osd_start(2, &gap), -1);
    const CameraOsdOps *ops = nullptr;
    ASSERT_EQ(camera_osd_get_ops(&ops), 0);
    // Slot 5 takes the text as its first argument and refuses the same character that made the
    // start fail.
    EXPECT_EQ(ops->slot[5]((void *)"\xe3\x80\x81", nullptr, nullptr), -1);
    EXPECT_EQ(ops->slot[5]((void *)"ok", nullptr, nullptr), 0);
}

} // namespace
