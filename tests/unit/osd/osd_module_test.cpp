// The osd module's checks, file choice and handlers on a fresh store.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "camera/osd.h"
#include "camera/osd_models.h"
#include "camera/osd_overlay.h"
#include "camera_fixture.h"
#include "media/mpp/mpp_internal.h"
#include "media/video_models/video_models.h"
#include "platform/mi/mi_rgn.h"

namespace {

// Rounds up to the next multiple of 4 by adding 3 and clearing the two low bits: 35 becomes 38,
// then 36, while 288 stays 288.
uint32_t r4(uint32_t v)
{
    return (v + 3) & ~3u;
}

class OsdModule : public CameraTest {
protected:
    void register_extra_models() override { video_models_register(); }
    void SetUp() override
    {
        CameraTest::SetUp();
        namespace fs = std::filesystem;
        // Puts the built OSD files into the test's root; overwrite_existing lets them replace
        // files already there instead of failing the copy.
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
    }
    void TearDown() override
    {
        // The library is reset here and again in SetUp, so that what one test drew or loaded does
        // not reach the next.
        osd_lib_reset();
        CameraTest::TearDown();
    }
    // The body is the whole JSON value of "OSD", braces included; only the outer object is closed
    // here. The 7 is the rights argument of the request.
    static std::string set(const std::string &body) { return ds_run_text(7, R"({"method":"set","OSD":)" + body + "}"); }
    static bool ok(const std::string &answer) { return answer.find("\"error_code\":0") != std::string::npos; }
    // A plain substring search, so a shortened code would match too: -6210 is found inside -62106.
    // Callers pass the full code.
    static bool code(const std::string &answer, int c)
    {
        return answer.find("\"error_code\":" + std::to_string(c)) != std::string::npos;
    }
};

TEST(OsdFiles, ByFrameHeight)
{
    // Several heights share a file, 960 with 1080 for one, but there is no nearest match: 1200
    // lies between two listed heights and still gets null.
    struct {
        uint32_t h;
        const char *time, *logo;
    } cases[] = {
        {180, "/etc/OSD/time360P.bin", "/etc/OSD/logo360P.bin"},
        {240, "/etc/OSD/time360P.bin", "/etc/OSD/logo360P.bin"},
        {480, "/etc/OSD/time360P.bin", "/etc/OSD/logo360P.bin"},
        {720, "/etc/OSD/time720P.bin", "/etc/OSD/logo720P.bin"},
        {960, "/etc/OSD/time1080P.bin", "/etc/OSD/logo1080P.bin"},
        {1080, "/etc/OSD/time1080P.bin", "/etc/OSD/logo1080P.bin"},
        {1296, "/etc/OSD/time2304x1296.bin", "/etc/OSD/logo2304x1296.bin"},
        {1520, "/etc/OSD/time2560x1440.bin", "/etc/OSD/logo2560x1440.bin"},
        {1200, nullptr, nullptr},
        {0, nullptr, nullptr},
    };
    for (auto &c : cases) {
        // EXPECT_STREQ takes two null pointers as equal and null against a string as different, so
        // the last two rows demand a null result, not an empty name.
        EXPECT_STREQ(osd_time_file(c.h), c.time) << c.h;
        EXPECT_STREQ(osd_logo_file(c.h), c.logo) << c.h;
    }
}

TEST_F(OsdModule, ChecksOfCoordinatesFontAndLabels)
{
    // The limit sits at 10000: that value passes and 10001 is refused with -62106, for the date,
    // the week, the logo and a label alike. Coordinates travel as strings.
    struct {
        const char *body;
        int code;
    } cases[] = {
        {R"({"date":{"x_coor":"10000"}})", 0},
        {R"({"date":{"x_coor":"10001"}})", -62106},
        {R"({"week":{"y_coor":"10001"}})", -62106},
        {R"({"logo":{"y_coor":"10001"}})", -62106},
        {R"({"label_info_1":{"x_coor":"10001"}})", -62106},
        {R"({"label_info_1":{"text":"abc","y_coor":"10000"}})", 0},
        {R"({"font":{"display":"tb","size":"64*64","color_type":"user_defined","color":"red"}})", 0},
    };
    for (auto &c : cases) {
        std::string a = set(c.body);
        EXPECT_TRUE(code(a, c.code)) << c.body << " -> " << a;
    }
    // A label beyond the device's count (3 without the module's init) is only logged.
    logs.clear();
    // The log names index 4 because the label names count from 1 and the index from 0. The request
    // itself still answers 0.
    std::string a = set(R"({"label_info_5":{"x_coor":"9000"}})");
    EXPECT_TRUE(ok(a)) << a;
    EXPECT_GE(count_logs("should n't set label info 4"), 1);
}

TEST_F(OsdModule, LabelLengthIsTheOsdsOwnRefusal)
{
    // The module's start registers its label hooks; its init makes the
    // handle whose string check they run.
    ASSERT_EQ(osd_init(), 0);
    ASSERT_EQ(osd_start(), 0);
    const std::string get = R"({"method":"get","OSD":{"name":["label_info_1"]}})";
    // 96 characters is the longest text accepted and 97 the shortest refused. The different
    // letters make a partly stored text show up in the read-back.
    const std::string first(96, 'a'), longer(97, 'b');
    std::string a = set(R"({"label_info_1":{"text":")" + first + R"("}})");
    ASSERT_TRUE(ok(a)) << a;
    EXPECT_NE(ds_run_text(7, get).find("\"text\":\"" + first + "\""), std::string::npos);
    // One character more: the label's error code, not the store's, and the
    // label stays as it was; so does an over-long text given beside others.
    for (const std::string &body : {R"({"label_info_1":{"text":")" + longer + R"("}})",
                                   R"({"label_info_1":{"enabled":"on","text":")" + longer + R"("}})"}) {
        a = set(body);
        EXPECT_TRUE(code(a, -62107)) << a;
        std::string g = ds_run_text(7, get);
        EXPECT_NE(g.find("\"text\":\"" + first + "\""), std::string::npos) << g;
    }
    osd_stop();
}

TEST_F(OsdModule, StreamsSetAndClearedWithTheirFiles)
{
    ASSERT_TRUE(ok(set(R"({"label_info_1":{"enabled":"on","text":"Gate"},"logo":{"enabled":"on"}})")));
    ASSERT_EQ(osd_lib_start(), 0);
    // Clearing before anything was drawn fails at the logo: no file name yet.
    EXPECT_EQ(osd_clean_single_stream(1), -1);
    EXPECT_EQ(osd_set_single_stream(0), 0);
    EXPECT_EQ(camera_region_created(0, OSD_LAYER_TEXT), 1);
    EXPECT_EQ(camera_region_created(0, OSD_LAYER_LOGO), 1);
    // A 32-pixel glyph plus 3 rows of descent makes 35, rounded up to 36; stream 1 below has 16 +
    // 1 = 17, rounded up to 20.
    EXPECT_EQ(osd_region_of(0, OSD_LAYER_TEXT)->height, r4(32 + 3));
    EXPECT_EQ(osd_set_single_stream(1), 0);   // 640*360: the 360P strip
    EXPECT_EQ(osd_region_of(1, OSD_LAYER_TEXT)->height, r4(16 + 1));
    EXPECT_EQ(osd_set_single_stream(3), 0);
    EXPECT_EQ(osd_set_single_stream(4), -1);
    EXPECT_EQ(osd_clean_single_stream(0), 0);
    EXPECT_EQ(camera_region_created(0, OSD_LAYER_TEXT), 0);
    EXPECT_EQ(camera_region_created(0, OSD_LAYER_LOGO), 0);
    EXPECT_EQ(camera_region_created(1, OSD_LAYER_TEXT), 1);
    // The lens mask: the label becomes the privacy text at 45 %, 48 %.
    ASSERT_NE(ds_run_text(7, R"({"method":"set","lens_mask":{"lens_mask_info":{"enabled":"on"}}})").find(
                  "\"error_code\":0"),
              std::string::npos);
    EXPECT_EQ(osd_reconfig(), 0);
    const osd_region *t = osd_region_of(0, OSD_LAYER_TEXT);
    // Eighteen glyphs of 16 pixels make 288, already a multiple of 4. The position is a share of
    // the free width: (1920 - 288) * 45 / 100 gives 734.
    EXPECT_EQ(t->width, r4(18 * 16));
    EXPECT_EQ(t->x, (int32_t)((1920 - t->width) * 45 / 100));
    EXPECT_EQ(camera_region_created(0, OSD_LAYER_LOGO), 0);
    // Emptied so that the count below covers the second osd_reconfig alone.
    mi_debug_log_clear();
    EXPECT_EQ(osd_reconfig(), 0);   // the mask still on: nothing drawn
    EXPECT_EQ(count("MI_RGN_SetBitMap"), 0);
}

} // namespace
