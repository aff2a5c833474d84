// Exposure slots: limits, window weights, highlight compensation, stain
// test, AE target, face exposure and anti-flicker.
#include <array>
#include <cstddef>
#include <cstring>

#include "camera_fixture.h"

namespace {

using CameraExposure = CameraTest;

// Settings with the first field 0, which selects manual exposure; 1 there means automatic, as
// ManualLimitsFromShutterAndGain shows, and 2 is refused. The shutter text is cut to the size of
// its field.
CameraExposureSettings manual(const char *shutter, int32_t gain)
{
    CameraExposureSettings s{0, gain, {}};
    snprintf(s.shutter, sizeof s.shutter, "%s", shutter);
    return s;
}

TEST_F(CameraExposure, BacklightProfileMakesNoCall)
{
    CameraExposureSettings s = manual("1/30", 50);
    EXPECT_EQ(camera_image_exposure_set(1, &s), 0);
    EXPECT_EQ(mi_debug_log_size(), 0u);
}

struct ShutterCase {
    const char *text;
    int rc;
    uint32_t us;
};

class CameraShutter : public ::testing::TestWithParam<ShutterCase> {};

TEST_P(CameraShutter, Text)
{
    // A start value no case expects, so that the 0 for "1/0" proves the function wrote its result.
    uint32_t us = 12345;
    EXPECT_EQ(camera_image_shutter_us(GetParam().text, &us), GetParam().rc);
    if (GetParam().rc == 0) {
        EXPECT_EQ(us, GetParam().us);
    }
}

// The multiplication by 1000000 comes before the division: "10/3" gives 10000000 / 3 = 3333333,
// where dividing first would give 3000000. A text without a slash counts as whole seconds, a zero
// divisor gives 0, and 5000 seconds wraps modulo 2^32 to 705032704. A minus sign, stray
// characters, an empty part on either side of the slash and a number too large for 32 bits are
// refused.
INSTANTIATE_TEST_SUITE_P(Camera, CameraShutter,
                         ::testing::Values(ShutterCase{"1/30", 0, 33333}, ShutterCase{"1/50", 0, 20000},
                                           ShutterCase{"1/0", 0, 0}, ShutterCase{"2", 0, 2000000},
                                           ShutterCase{"10/3", 0, 3333333},
                                           // unsigned 32-bit arithmetic, as the device computes it
                                           ShutterCase{"5000/1", 0, 5000u * 1000000u},
                                           ShutterCase{"", -1, 0}, ShutterCase{"abc", -1, 0}, ShutterCase{"1/", -1, 0},
                                           ShutterCase{"/30", -1, 0}, ShutterCase{"1/3x", -1, 0},
                                           ShutterCase{"-1/30", -1, 0}, ShutterCase{"99999999999/1", -1, 0}));

TEST_F(CameraExposure, ManualLimitsFromShutterAndGain)
{
    CameraExposureSettings s = manual("1/30", 50);
    ASSERT_EQ(camera_image_exposure_set(0, &s), 0);
    mi_isp_exposure_limit_t l;
    ASSERT_EQ(MI_ISP_AE_GetExposureLimit(0, &l), 0);
    EXPECT_EQ(l.max_shutter_us, 33333u);
    // 1024 + (16384 - 1024) * 50 / 100 = 8704, and for the ISP gain 1024 + 3072 * 50 / 100 = 2560.
    EXPECT_EQ(l.max_sensor_gain, 8704u);   // halfway along 1024..16384
    EXPECT_EQ(l.max_isp_gain, 2560u);      // halfway along 1024..4096
    s = manual("1/0", 50);
    ASSERT_EQ(camera_image_exposure_set(0, &s), 0);
    ASSERT_EQ(MI_ISP_AE_GetExposureLimit(0, &l), 0);
    EXPECT_EQ(l.max_shutter_us, 0u);
    s = manual("fast", 50);
    EXPECT_EQ(camera_image_exposure_set(0, &s), -1);
    // Automatic mode accepts the empty shutter text and the gain of 0, and takes its limits from
    // the profile instead.
    CameraExposureSettings a{1, 0, {}};
    ASSERT_EQ(camera_image_exposure_set(0, &a), 0);
    ASSERT_EQ(MI_ISP_AE_GetExposureLimit(0, &l), 0);
    EXPECT_EQ(l.max_shutter_us, 40000u) << "day maximum of the profile";
    EXPECT_EQ(l.max_sensor_gain, 16384u);
    CameraExposureSettings bad{2, 0, {}};
    EXPECT_EQ(camera_image_exposure_set(0, &bad), -1);
}

// The area is given in tenths of the frame and mapped onto 32 by 32 cells. For {8, 8, 5, 5} the
// start is 8 * 32 / 10 = 25 and the length 5 * 32 / 10 = 16, of which 7 cells fit before the edge
// at 32. A start of 12 maps to 38, outside the grid, so the table stays zero.
TEST_F(CameraExposure, CustomAreaAndItsClipping)
{
    struct Case {
        int32_t x, y, w, h;
        int rows, cols;   // the 255 block from the top-left corner
        int r0, c0;
    } cases[] = {{0, 0, 5, 5, 16, 16, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {8, 8, 5, 5, 7, 7, 25, 25},
                 {0, 0, 10, 10, 32, 32, 0, 0}, {12, 0, 4, 4, 0, 0, 0, 0}};
    for (const Case &c : cases) {
        CameraAreaCompSettings s{6, c.x, c.y, c.w, c.h};
        ASSERT_EQ(camera_image_area_compensation_set(0, &s), 0);
        mi_isp_ae_winwgt_t w;
        ASSERT_EQ(MI_ISP_AE_GetWinWgt(0, &w), 0);
        EXPECT_EQ(w.mode_id, 0u);
        int set = 0;
        for (int r = 0; r < 32; r++)
            for (int col = 0; col < 32; col++) {
                bool in = r >= c.r0 && r < c.r0 + c.rows && col >= c.c0 && col < c.c0 + c.cols;
                EXPECT_EQ(w.table[r * 32 + col], in ? 255 : 0) << c.x << "," << c.y << " " << r << "," << col;
                set += w.table[r * 32 + col] != 0;
            }
        EXPECT_EQ(set, c.rows * c.cols);
    }
}

// Type 9 matches no known area, so the night default is taken, with mode_id 1 and the two log
// lines. Type 1 is known and weights the top: 8 in the first row against 1 at index 31 * 32, the
// start of the last row.
TEST_F(CameraExposure, UnknownAreaTypeAtNightUsesTheNightDefault)
{
    ir_night();
    CameraAreaCompSettings s{9, 0, 0, 0, 0};
    ASSERT_EQ(camera_image_area_compensation_set(0, &s), 0);
    mi_isp_ae_winwgt_t w;
    ASSERT_EQ(MI_ISP_AE_GetWinWgt(0, &w), 0);
    EXPECT_EQ(w.mode_id, 1u);
    EXPECT_EQ(w.table[16 * 32 + 16], 8) << "centre-weighted default";
    EXPECT_EQ(count_logs("[CAMERA]No mathing. will set DEFAULT_AE_WINWGT."), 1);
    EXPECT_EQ(count_logs("[CAMERA][default]switched to default ae DEFAULT_AE_WINWGT NIGHT."), 1);
    CameraAreaCompSettings top{1, 0, 0, 0, 0};
    ASSERT_EQ(camera_image_area_compensation_set(0, &top), 0);
    ASSERT_EQ(MI_ISP_AE_GetWinWgt(0, &w), 0);
    EXPECT_EQ(w.mode_id, 3u);
    EXPECT_EQ(w.table[0], 8);
    EXPECT_EQ(w.table[31 * 32], 1);
}

TEST_F(CameraExposure, HighlightCompensation)
{
    int32_t on = 1;
    ASSERT_EQ(camera_image_hlc_set(0, &on), 0);
    mi_isp_ae_strategy_t s;
    ASSERT_EQ(MI_ISP_AE_GetStrategy(0, &s), 0);
    EXPECT_EQ(s.point_count, 4);
    EXPECT_EQ(s.y[3], 120u);
    EXPECT_EQ(s.strength, 80u);
    ir_night();
    int32_t off = 0;
    EXPECT_EQ(camera_image_hlc_set(0, &off), 0);
    EXPECT_EQ(mi_debug_log_size(), 0u) << "no call at night";
}

// Disabling before an enable does not even read the speeds. The second enable must not save again:
// it would store the test speed 128 over the original 10, and the disable would then bring back
// 128.
TEST_F(CameraExposure, StainTestSavesTheSpeedsOnce)
{
    mi_isp_ae_converge_t c{};
    for (int i = 0; i < 4; i++)
        c.speed_y[i] = 10 + i;
    ASSERT_EQ(MI_ISP_AE_SetConverge(0, &c), 0);
    EXPECT_EQ(camera_stain_test_handle(0), 0);
    EXPECT_EQ(count("MI_ISP_AE_GetConverge"), 0);
    ASSERT_EQ(camera_stain_test_handle(1), 0);
    ASSERT_EQ(camera_stain_test_handle(1), 0);
    ASSERT_EQ(MI_ISP_AE_GetConverge(0, &c), 0);
    EXPECT_EQ(c.speed_y[0], 128u);
    ASSERT_EQ(camera_stain_test_handle(0), 0);
    ASSERT_EQ(MI_ISP_AE_GetConverge(0, &c), 0);
    EXPECT_EQ(c.speed_y[0], 10u) << "the speeds before the first enable";
    EXPECT_EQ(c.speed_y[3], 13u);
}

TEST_F(CameraExposure, AeTargetRoundTripAndPointLimit)
{
    CameraAeTarget t{};
    t.point_count = 2;
    t.y[0] = 100;
    t.x[1] = 5000;
    ASSERT_EQ(camera_image_set_ae_target(&t), 0);
    CameraAeTarget back{};
    ASSERT_EQ(camera_image_get_ae_target(&back), 0);
    EXPECT_EQ(back.point_count, 2);
    EXPECT_EQ(back.x[1], 5000u);
    t.point_count = 17;
    EXPECT_EQ(camera_image_set_ae_target(&t), -1);
    EXPECT_EQ(camera_image_get_ae_target(nullptr), -1);
}

// The plain fixture registers no face_snapshot module, so its sections cannot be read; on and off
// both fail, before a target is written.
TEST_F(CameraExposure, FaceExposureWithoutTheFaceSnapshotSections)
{
    EXPECT_EQ(camera_image_fss_exposure_set(1), -1);
    EXPECT_EQ(camera_image_fss_exposure_set(0), -1);
    EXPECT_EQ(count("MI_ISP_AE_SetTarget"), 0);
}

TEST_F(CameraExposure, AntiFlickerRecords)
{
    mi_isp_ae_flicker_ex_t r[4];
    for (uint32_t mode = 0; mode < 4; mode++) {
        ASSERT_EQ(camera_image_flicker_set(mode), 0);
        ASSERT_EQ(MI_ISP_AE_GetFlickerEX(0, &r[mode]), 0);
    }
    // Modes 0 and 3 must give the same record. The comparison covers the whole struct, padding
    // included, so it relies on the getter filling r completely, which starts uninitialised.
    EXPECT_EQ(memcmp(&r[0], &r[3], sizeof r[0]), 0);
    EXPECT_EQ(r[1].op_type, 0u);
    EXPECT_EQ(r[2].type, 1u);
    EXPECT_EQ(r[2].op_type, 1u);
    EXPECT_EQ(r[0].amplitude, 100);
    EXPECT_EQ(r[0].min_frames, 80);
}

TEST_F(CameraExposure, IsoInfoPrintsAwbBeforeAFailingExposureRead)
{
    testing::internal::CaptureStdout();
    // Makes the next exposure query fail. The AWB line is then already printed, while the [AE]
    // part, which depends on that query, is not.
    mi_debug_fail_next("MI_ISP_QueryExposureInfo", MI_ERR(MI_MOD_ISP, MI_E_BUSY));
    EXPECT_EQ(camera_image_show_ISO_info(), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[AWB] redCastGain =      128, blueCastGain =      128\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("[AE]"), std::string::npos);
}

// A face-snapshot module's two sections, as such a module would register them.
const ds_option_desc k_word_opt[] = {
    {.name = "value", .type = OPT_TYPE_UINT32, .flags = 0, .offset = 0, .size = 4, .extra = nullptr},
};
const ds_segment_desc k_face_segs[] = {
    {"auto_exposure", 1, 0, DS_LIMIT_RW, 7, 8, k_word_opt, 1},
    {"face_compensation", 1, 0, DS_LIMIT_RW, 7, 320, k_word_opt, 1},
};
const ds_section_desc k_face_secs[] = {{"auto_exposure", 1, &k_face_segs[0]}, {"face_compensation", 1, &k_face_segs[1]}};
const ds_table_desc k_face_tables[] = {{"face_snapshot", DS_ATTR_DYNAMIC, 0, 0, 2, k_face_secs}};
const ds_module_desc k_face_module = {
    .name = "face_snapshot", .init = nullptr, .check = nullptr, .reload = nullptr, .start = nullptr,
    .stop = nullptr, .table_count = 1, .tables = k_face_tables, .watch_count = 0, .watches = nullptr};

// Registers the face sections, without which camera_image_fss_exposure_set fails, and fills them
// from face rectangles.
class CameraFace : public CameraTest {
protected:
    void register_extra_models() override { ds_register_module("face_snapshot", &k_face_module); }
    // Faces as {x, y, w, h} in ten-thousandths of the frame.
    void faces(const std::vector<std::array<uint16_t, 4>> &rects, uint16_t count, uint32_t level = 100)
    {
        uint8_t ae[8] = {};
        memcpy(ae + 4, &level, 4);
        ASSERT_EQ(ds_write("/face_snapshot/auto_exposure", ae, sizeof ae), 8);
        uint8_t rec[320] = {};
        // Rectangles lie 10 bytes apart with 8 bytes used, and the count is at byte 312: 31 of
        // them end at 310, a 32nd would run over the count. The count is passed apart from the
        // list so that a test can claim more faces than it wrote.
        for (size_t i = 0; i < rects.size(); i++)
            memcpy(rec + 10 * i, rects[i].data(), 8);
        memcpy(rec + 312, &count, 2);
        ASSERT_EQ(ds_write("/face_snapshot/face_compensation", rec, sizeof rec), 320);
    }
};

// An edge at 5000 falls in cell 5000 * 16 / 10000 = 8, and that cell is included, so the face
// covers 9 by 9 cells. They are weighted 255 over the day table, whose rows are 32 entries long;
// hence index 8 * 32 + 8 for the last face cell.
TEST_F(CameraFace, FaceGridAndTargetCurve)
{
    // One face over the left half of the top half: cells 0..8 of rows 0..8.
    faces({{{0, 0, 5000, 5000}}}, 1, 100);
    ASSERT_EQ(camera_image_fss_exposure_set(1), 0);
    mi_isp_ae_winwgt_t w;
    ASSERT_EQ(MI_ISP_AE_GetWinWgt(0, &w), 0);
    EXPECT_EQ(w.mode_id, 0u);
    EXPECT_EQ(w.table[0], 255);
    EXPECT_EQ(w.table[8 * 32 + 8], 255);
    EXPECT_EQ(w.table[9 * 32 + 9], 4) << "outside the face: the day table";
    EXPECT_EQ(w.table[16 * 32 + 16], 8);
    mi_isp_ae_target_t t;
    ASSERT_EQ(MI_ISP_AE_GetTarget(0, &t), 0);
    EXPECT_EQ(t.point_count, 4);
    EXPECT_EQ(t.y[0], 160u) << "level 100: the Y maximum";
    EXPECT_EQ(t.x[3], 100000u);
    ASSERT_EQ(camera_image_fss_exposure_set(0), 0);
    ASSERT_EQ(MI_ISP_AE_GetTarget(0, &t), 0);
    EXPECT_EQ(t.y[0], 120u) << "off: the default curve";
}

TEST_F(CameraFace, FacesOutsideTheGridOrTooManyAreRefused)
{
    // 10000 ten-thousandths is cell 16: beyond the 16 x 16 grid.
    faces({{{5000, 0, 5000, 1000}}}, 1);
    EXPECT_EQ(camera_image_fss_exposure_set(1), -1);
    faces({{{0, 9000, 1000, 2000}}}, 1);
    EXPECT_EQ(camera_image_fss_exposure_set(1), -1);
    faces({{{0, 0, 1000, 1000}}}, 32);
    EXPECT_EQ(camera_image_fss_exposure_set(1), -1);
    // Counted before the accepted call below, which does write: the three refusals left both
    // weights and target untouched.
    EXPECT_EQ(count("MI_ISP_AE_SetWinWgt"), 0);
    EXPECT_EQ(count("MI_ISP_AE_SetTarget"), 0);
    faces({{{0, 0, 1000, 1000}}}, 31);   // 31 rectangles fit the record
    EXPECT_EQ(camera_image_fss_exposure_set(1), 0);
}

// The limit is on the profile's point count, so it applies with no faces at all, and to switching
// off as well as on.
TEST_F(CameraFace, MorePointsThanTheTargetHoldsAreRefused)
{
    uint8_t n = 17;
    patch("/image_profile/fss_face_exposure", offsetof(FssFaceExposure, num_of_ae_target_point_day), &n, 1);
    faces({}, 0);
    EXPECT_EQ(camera_image_fss_exposure_set(1), -1);
    EXPECT_EQ(camera_image_fss_exposure_set(0), -1);
    EXPECT_EQ(count("MI_ISP_AE_SetTarget"), 0);
}

} // namespace
