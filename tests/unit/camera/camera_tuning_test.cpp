// Picture tuning slots: what reaches the ISP records for the user values,
// the light in force and the profile's ranges.
#include <cstddef>

#include "camera_fixture.h"

namespace {

using CameraTuning = CameraTest;

// Drives the picture setters with user values and reads the result back from the ISP or sensor
// calls, either as recorded log lines or as the struct a getter returns. A setter's output depends
// on three things: the user value, the ranges in the profile, which `patch` can change, and the
// light in force, which ir_night and the lamp calls switch. The light must therefore be set before
// the setter runs. Tests that count calls clear the log just before the call they measure.
TEST_F(CameraTuning, BrightnessMapsThroughTheLumaRange)
{
    int32_t v = 50;
    ASSERT_EQ(camera_image_luma_set(0, &v), 0);
    EXPECT_EQ(calls("MI_ISP_SetBrightness"), (std::vector<std::string>{"MI_ISP_SetBrightness(chn=0 enable=1 op=1 level=50)"}));
    int32_t range[3] = {0, 64, 128};
    // Only the bytes of luma_range are replaced. With lowest 0, middle 64 and highest 128, a user
    // value of 25 becomes 64 * 25 / 50 = 32.
    patch("/image_profile/csc_range", offsetof(CscRange, luma_range), range, sizeof range);
    for (auto [user, level] : {std::pair{50, 64u}, {25, 32u}, {100, 128u}, {0, 0u}}) {
        ASSERT_EQ(camera_image_luma_set(0, &user), 0);
        mi_isp_brightness_t b;
        ASSERT_EQ(MI_ISP_GetBrightness(0, &b), 0);
        EXPECT_EQ(b.manual_level, level) << user;
    }
    EXPECT_EQ(camera_image_luma_set(0, nullptr), -1);
    // One line in total, so the valid calls above logged no parameter error.
    EXPECT_EQ(count_logs("[CAMERA]param error when set luma."), 1);
}

TEST_F(CameraTuning, ContrastPicksTheLightsRanges)
{
    int32_t night_max[16];
    // Each entry gets its own value, so a wrong index would show: entry 3 must read 203.
    for (int i = 0; i < 16; i++)
        night_max[i] = 200 + i;
    patch("/image_profile/csc_range", offsetof(CscRange, contrast_night_range_max), night_max, sizeof night_max);
    // A user value of 100 selects the top of the range, which makes the result equal to the
    // range's maximum.
    int32_t v = 100;
    ASSERT_EQ(camera_image_contrast_set(0, &v), 0);
    mi_isp_contrast_t c;
    ASSERT_EQ(MI_ISP_IQ_GetContrast(0, &c), 0);
    EXPECT_EQ(c.auto_value[3], 100u);
    ir_night();
    ASSERT_EQ(camera_image_contrast_set(0, &v), 0);
    ASSERT_EQ(MI_ISP_IQ_GetContrast(0, &c), 0);
    EXPECT_EQ(c.auto_value[3], 203u);
    EXPECT_EQ(c.op_type, 0u);
}

TEST_F(CameraTuning, SaturationAtInfraredNightChangesNothing)
{
    ir_night();
    int32_t v = 0;
    // The setter reports success although it writes nothing, so callers cannot tell from the
    // result that the value was skipped.
    EXPECT_EQ(camera_image_saturation_set(0, &v), 0);
    EXPECT_EQ(mi_debug_log_size(), 0u);
    // Once the infrared light is off the same value does reach the ISP.
    ASSERT_EQ(camera_image_ir_off(), 0);
    ASSERT_EQ(camera_image_saturation_set(0, &v), 0);
    mi_isp_saturation_t s;
    ASSERT_EQ(MI_ISP_IQ_GetSaturation(0, &s), 0);
    EXPECT_EQ(s.auto_entry[0].strength, 0);
}

TEST_F(CameraTuning, WhiteLampSharpnessTakesTheDayMiddleWhereItsOwnIsZero)
{
    // The lamp is initialised before it is switched on, and the sharpness is set last because it
    // looks at the light in force.
    sensor_up();
    ASSERT_EQ(camera_image_wl_init(), 0);
    ASSERT_EQ(camera_image_wl_on(0), 0);
    int32_t v = 50;
    ASSERT_EQ(camera_image_sharpness_set(0, &v), 0);
    mi_isp_sharpness_ex_t s;
    ASSERT_EQ(MI_ISP_GetSharpness_EX(0, &s), 0);
    EXPECT_EQ(s.auto_entry[0].edge_overshoot, 80) << "white-lamp entry 0 is 0: day middle";
    // The fallback is decided entry by entry: entry 0 takes the day value while entry 8 has a
    // middle of its own.
    EXPECT_EQ(s.auto_entry[8].edge_overshoot, 70);
}

TEST_F(CameraTuning, WdrModeOneIgnoresTheNightAndModeZeroUsesIt)
{
    ir_night();
    CameraWdrSettings w{1, 100};
    ASSERT_EQ(camera_image_wdr_set(0, &w), 0);
    mi_isp_wdr_t r;
    ASSERT_EQ(MI_ISP_GetWDR(0, &r), 0);
    EXPECT_EQ(r.auto_entry[0].strength, 128);
    EXPECT_EQ(r.auto_entry[0].detail_enhance, 64);
    mi_isp_sharpness_ex_t s;
    ASSERT_EQ(MI_ISP_GetSharpness_EX(0, &s), 0);
    EXPECT_EQ(s.auto_entry[0].scale_lut[0], 64);
    EXPECT_EQ(s.auto_entry[15].detail_by_y[5], 72);
    w = {0, 0};
    ASSERT_EQ(camera_image_wdr_set(0, &w), 0);
    ASSERT_EQ(MI_ISP_GetWDR(0, &r), 0);
    EXPECT_EQ(r.auto_entry[0].strength, 32) << "night default";
    mi_debug_log_clear();
    // Mode 5 is neither 0 nor 1: it leaves the WDR record alone yet still returns 0 and makes the
    // sharpness write.
    w = {5, 0};
    ASSERT_EQ(camera_image_wdr_set(0, &w), 0);
    EXPECT_EQ(count("MI_ISP_SetWDR"), 0);
    EXPECT_EQ(count("MI_ISP_SetSharpness_EX"), 1) << "written back unchanged";
}

TEST_F(CameraTuning, WhiteBalanceCustomSetsCastsWithoutReset)
{
    CameraWbSettings wb{6, 50, 50};
    ASSERT_EQ(camera_image_white_balance_set(0, &wb), 0);
    // A reset would add another read of the attributes, so a single one shows that it was skipped.
    EXPECT_EQ(count("MI_ISP_AWB_GetAttr"), 1) << "no reset before mode 6";
    mi_isp_awb_attr_ex_t a;
    ASSERT_EQ(MI_ISP_AWB_GetAttr(0, &a), 0);
    EXPECT_EQ(a.red_cast, 128);
    EXPECT_EQ(a.blue_cast, 128);
    // The casts run from 64 to 192 around a neutral 128, so 100 gives 192 and 0 gives 64.
    wb = {6, 100, 0};
    ASSERT_EQ(camera_image_white_balance_set(0, &wb), 0);
    ASSERT_EQ(MI_ISP_AWB_GetAttr(0, &a), 0);
    EXPECT_EQ(a.red_cast, 192);
    EXPECT_EQ(a.blue_cast, 64);
    wb = {4, 0, 0};   // incandescent gains
    mi_debug_log_clear();
    ASSERT_EQ(camera_image_white_balance_set(0, &wb), 0);
    // The first write is the reset and the second sets the manual gains.
    EXPECT_EQ(count("MI_ISP_AWB_SetAttr"), 2) << "reset first";
    ASSERT_EQ(MI_ISP_AWB_GetAttr(0, &a), 0);
    EXPECT_EQ(a.op_type, 1u);
    EXPECT_EQ(a.manual_r, 820);
    EXPECT_EQ(a.manual_b, 1650);
    EXPECT_EQ(a.red_cast, 128) << "the reset's neutral casts";
}

TEST_F(CameraTuning, MirrorCombinesTheMountingAndWritesOnlyChanges)
{
    ASSERT_EQ(camera_image_mirror_set(1), 0);
    uint8_t m = 0, f = 0;
    ASSERT_EQ(MI_SENSOR_GetOrien(0, &m, &f), 0);
    EXPECT_EQ(m, 1);
    EXPECT_EQ(f, 0);
    mi_debug_log_clear();
    ASSERT_EQ(camera_image_mirror_set(1), 0);
    EXPECT_EQ(count("MI_SENSOR_SetOrien"), 0) << "same value: no write";
    // The argument stays 1, but the mounting 3 turns the combined value into 3 xor 1 = 2. The
    // comparison with the last write is made on that combined value, so this call writes.
    MrAttr mr{1, 3, 3};   // enabled, mounted "center"
    ASSERT_GT(ds_write("/image_profile/mr_attr", &mr, sizeof mr), 0);
    ASSERT_EQ(camera_image_mirror_set(1), 0);
    ASSERT_EQ(MI_SENSOR_GetOrien(0, &m, &f), 0);
    EXPECT_EQ(m, 0);
    EXPECT_EQ(f, 1) << "center xor mirror = flip";
    // The valid types are 0 to 3, and 4 is the first one outside.
    EXPECT_EQ(camera_image_mirror_set(4), -1);
    EXPECT_EQ(count_logs("[CAMERA]invalid mirror type."), 1);
}

TEST_F(CameraTuning, FirstMirrorCallAlwaysWrites)
{
    // Type 0 is the neutral orientation. If the remembered value simply started at zero, this call
    // would look unchanged and the sensor would keep whatever it had.
    ASSERT_EQ(camera_image_mirror_set(0), 0);
    EXPECT_EQ(count("MI_SENSOR_SetOrien"), 1);
}

} // namespace
