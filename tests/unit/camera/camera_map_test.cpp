// The value mappings, the table and its empty slots, the IR LED lock
// message and the layer's start and stop.
#include <cstring>

#include "camera_fixture.h"
#include "platform/msg.h"

namespace {

// Checks the arithmetic that turns user values into register values, then the entry points that
// sit on top of it. The mapping tests are pure calls with literal expectations. The tests on the
// camera fixture look at return codes, at the calls recorded by the debug log, and at the lock
// word that the message callback stores. That word outlives a single call, so the lock tests first
// set it to 1 and then look for unwanted changes.
struct CurveCase {
    double v;
    int32_t want;
};

class CurveMap : public ::testing::TestWithParam<CurveCase> {};

TEST_P(CurveMap, ThreePoints)
{
    // The arguments are three inputs (0, 50, 100) followed by their three outputs (10, 20, 40).
    EXPECT_EQ(camera_image_curve_map(GetParam().v, 0, 50, 100, 10, 20, 40), GetParam().want);
}

// Inside the range, 75 gives 20 + 20 * 25 / 50 = 30, and 99 gives 39.6, cut to 39. Outside it, 150
// gives 10 + 10 * 150 / 50 = 40, where the second segment would have given 60.
INSTANTIATE_TEST_SUITE_P(Camera, CurveMap,
                         ::testing::Values(CurveCase{0, 10}, CurveCase{25, 15}, CurveCase{50, 20}, CurveCase{75, 30},
                                           CurveCase{100, 40}, CurveCase{99, 39},
                                           // outside 0..100 the first segment goes on
                                           CurveCase{-50, 0}, CurveCase{150, 40}));

TEST(CameraMap, CurveTruncatesTowardZeroAndKeepsAFlatSegment)
{
    EXPECT_EQ(camera_image_curve_map(33, 0, 50, 100, 0, 64, 128), 42);     // 42.24
    // A floor would give -1 here, so this case pins truncation for negative slopes.
    EXPECT_EQ(camera_image_curve_map(1, 0, 50, 100, 0, -3, -6), 0);       // -0.06
    // The first two inputs are equal, so the ratio would divide by zero; taking it as 0 returns
    // the first output, 7.
    EXPECT_EQ(camera_image_curve_map(50, 50, 50, 100, 7, 9, 11), 7);      // xb <= xa: r = 0
}

TEST(CameraMap, PercentMaps)
{
    // 1024 + 15360 * 50 / 100 = 8704.
    EXPECT_EQ(camera_image_percent_map(50, 1024, 16384), 8704);
    EXPECT_EQ(camera_image_percent_map(0, 1024, 16384), 1024);
    EXPECT_EQ(camera_image_percent_map(100, 1024, 16384), 16384);
    const struct {
        double p;
        int32_t want;
    } mid[] = {{50, 100}, {100, 120}, {0, 60}, {25, 80}, {75, 110}};
    // The outputs are passed highest first, then middle, then lowest: 25 gives 60 + 40 * 25 / 50 =
    // 80, and 75 gives 100 + 20 * 25 / 50 = 110.
    for (const auto &c : mid)
        EXPECT_EQ(camera_image_percent_map_mid(120, 100, 60, c.p), c.want) << c.p;
}

using CameraOps = CameraTest;

TEST_F(CameraOps, EmptySlotsAnswerMinusOneWithoutACall)
{
    const CameraImageOps *ops = nullptr;
    ASSERT_EQ(camera_image_get_ops(&ops), 0);
    int32_t v = 50;
    for (uint32_t slot : {6u, 8u, 9u, 20u, 21u, 22u, 27u, 28u, 29u, 38u, 1000u})
        EXPECT_EQ(camera_image_ops_call(ops, slot, 0, &v), -1) << slot;
    EXPECT_EQ(mi_debug_log_size(), 0u);
    // These two slots answer 0 even with a null argument and profile 7, which the setters below
    // refuse.
    EXPECT_EQ(camera_image_ops_call(ops, 19, 7, nullptr), 0);
    EXPECT_EQ(camera_image_ops_call(ops, 26, 7, nullptr), 0);
}

TEST_F(CameraOps, ProfileIndexOutsideTheFiveAnswersMinusOne)
{
    int32_t v = 50;
    // The last value is -1 seen as unsigned; a signed upper-bound check alone would let it
    // through.
    for (uint32_t profile : {5u, 17u, 0xffffffffu}) {
        EXPECT_EQ(camera_image_luma_set(profile, &v), -1);
        EXPECT_EQ(camera_image_contrast_set(profile, &v), -1);
        CameraWbSettings wb{0, 50, 50};
        EXPECT_EQ(camera_image_white_balance_set(profile, &wb), -1);
    }
    EXPECT_EQ(count("MI_ISP_SetBrightness"), 0);
    for (uint32_t profile = 0; profile < 5; profile++)
        EXPECT_EQ(camera_image_luma_set(profile, &v), 0) << profile;
}

TEST_F(CameraOps, LockMessageTakesAWordAndIgnoresShorterPayloads)
{
    uint32_t one = 1;
    EXPECT_EQ(camera_image_ir_led_lock_callback(MSG_IR_LED_LOCK, &one, 4), 0);
    EXPECT_EQ(camera_image_ir_led_lock(), 1u);
    // Three zero bytes would clear the lock if they were taken, so the lock still reading 1 proves
    // they were ignored, although the callback answers 0.
    uint8_t zero[3] = {};
    EXPECT_EQ(camera_image_ir_led_lock_callback(MSG_IR_LED_LOCK, zero, 3), 0);
    EXPECT_EQ(camera_image_ir_led_lock_callback(MSG_IR_LED_LOCK, nullptr, 0), 0);
    EXPECT_EQ(camera_image_ir_led_lock(), 1u);
    uint32_t off = 0;
    EXPECT_EQ(camera_image_ir_led_lock_callback(MSG_IR_LED_LOCK, &off, 4), 0);
    EXPECT_EQ(camera_image_ir_led_lock(), 0u);
}

// The handler counts its deliveries so a second attachment would show.
int g_lock_seen = 0;
int lock_counter(uint32_t, const void *, uint32_t)
{
    g_lock_seen++;
    return 0;
}

TEST_F(CameraOps, InitOnceAttachesTheLockMessageOnceAndDeinitDetachesIt)
{
    EXPECT_EQ(camera_image_init_once(), 0);
    EXPECT_EQ(camera_image_init_once(), 0);
    msg_attach_handler(MSG_IR_LED_LOCK, lock_counter);
    g_lock_seen = 0;
    uint32_t one = 1;
    ASSERT_EQ(msg_send(MSG_IR_LED_LOCK, &one, 4), 0);
    ASSERT_TRUE(run_until([] { return g_lock_seen > 0; }));
    run_for(50);
    EXPECT_EQ(camera_image_ir_led_lock(), 1u);
    EXPECT_EQ(camera_image_deinit(), 0);
    uint32_t zero = 0;
    // The counter stays attached after the deinit, so its delivery proves the zero word was sent
    // and handled before the lock is checked.
    g_lock_seen = 0;
    ASSERT_EQ(msg_send(MSG_IR_LED_LOCK, &zero, 4), 0);
    ASSERT_TRUE(run_until([] { return g_lock_seen > 0; }));
    run_for(50);
    EXPECT_EQ(camera_image_ir_led_lock(), 1u) << "a detached layer still took the message";
    msg_detach_handler(MSG_IR_LED_LOCK, lock_counter);
}

TEST_F(CameraOps, SetIspFlagTakesAnyValue)
{
    EXPECT_EQ(camera_image_set_isp_flag(3), 0);
    EXPECT_EQ(camera_image_set_isp_flag(9), 0);
    // A variant outside the table loads the standard files.
    EXPECT_EQ(image_load_ispcmd_bin_file(1, -1), 0);
    EXPECT_NE(calls("MI_ISP_API_CmdLoadBinFile").back().find("path=/tmp/base-files/cfg/isp_night.bin"),
              std::string::npos);
}

} // namespace
