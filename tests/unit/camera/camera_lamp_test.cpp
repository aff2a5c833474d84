// Infrared cut, infrared LED and white lamp switching: the order of the
// GPIO steps and ISP calls, the waits between them and the state bits.
#include "camera_fixture.h"

namespace {

// Starts with the sensor running and both lamps initialised. On this board 70 is the infrared
// filter, 71 the main LED, 73 an extra LED and 72 the white lamp.
class CameraLamp : public CameraTest {
protected:
    void SetUp() override
    {
        CameraTest::SetUp();
        sensor_up();
        ASSERT_EQ(camera_image_ir_init(), 0);
        ASSERT_EQ(camera_image_wl_init(), 0);
        // Drops what the init calls above recorded, which leaves each test only its own steps and
        // waits.
        sleeps.clear();
        mi_debug_log_clear();
    }
    // GPIO value writes and ISP mode/file calls in order, shortened.
    std::vector<std::string> steps() const
    {
        std::vector<std::string> out;
        for (const std::string &c : calls()) {
            // Only value writes count; exports and directions have no /value in their path and are
            // left out.
            if (c.rfind("mi_gpio_sysfs_write(path=/sys/class/gpio/gpio", 0) == 0 && c.find("/value ") != std::string::npos) {
                size_t g = c.find("gpio/gpio") + 9, t = c.find("text=");
                out.push_back("gpio" + c.substr(g, c.find('/', g) - g) + "=" + c.substr(t + 5, c.size() - t - 6));
            } else if (c.rfind("MI_ISP_IQ_SetIQMode", 0) == 0) {
                out.push_back("iq" + c.substr(c.find("mode=") + 5, 1));
            } else if (c.rfind("MI_ISP_API_CmdLoadBinFile", 0) == 0) {
                size_t p = c.find("cfg/") + 4;
                out.push_back("load " + c.substr(p, c.find(' ', p) - p));
            }
        }
        return out;
    }
};

TEST_F(CameraLamp, InitLeavesEverythingDark)
{
    EXPECT_EQ(gpio_value(70), "0");
    EXPECT_EQ(gpio_value(71), "0");
    EXPECT_EQ(gpio_value(73), "0");
    EXPECT_EQ(gpio_value(72), "1") << "the white lamp is lit at 0";
}

TEST_F(CameraLamp, InfraredOnLoadsNightThenFilterThenLeds)
{
    ASSERT_EQ(camera_image_ir_on(), 0);
    EXPECT_EQ(steps(), (std::vector<std::string>{"iq1", "load isp_night.bin", "gpio70=1", "gpio71=1", "gpio73=1"}));
    // The loader's 30 ms, the board's 100 ms before the filter, 200 ms before the LEDs.
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{30, 100, 200}));
    EXPECT_EQ(camera_image_state_word() & 1u, 1u);
    EXPECT_EQ(camera_image_is_ir_night(), 1);

    sleeps.clear();
    mi_debug_log_clear();
    ASSERT_EQ(camera_image_ir_off_request(), 0);
    // Switching off runs the other way round: LEDs dark, then the filter, and the day tuning last.
    EXPECT_EQ(steps(), (std::vector<std::string>{"gpio71=0", "gpio73=0", "gpio70=0", "iq0", "load isp_day.bin"}));
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{200, 300, 30}));
    EXPECT_EQ(camera_image_state_word(), 0u);
    mi_isp_awb_attr_ex_t awb;
    ASSERT_EQ(MI_ISP_AWB_GetAttr(0, &awb), 0);
    EXPECT_EQ(awb.op_type, 0u);
    EXPECT_EQ(awb.speed, 100);
    EXPECT_EQ(awb.alg_type, 1u);
}

TEST_F(CameraLamp, LockedLedsStayOffWhileTheFilterMoves)
{
    uint32_t one = 1;
    // The lock holds only the LEDs: tuning and filter still switch and the call still returns 0,
    // so the missing light is no error for the caller.
    camera_image_ir_led_lock_callback(MSG_IR_LED_LOCK, &one, 4);
    ASSERT_EQ(camera_image_ir_on(), 0);
    EXPECT_EQ(steps(), (std::vector<std::string>{"iq1", "load isp_night.bin", "gpio70=1"}));
    EXPECT_EQ(gpio_value(71), "0");
    EXPECT_EQ(gpio_value(73), "0");
}

TEST_F(CameraLamp, SharedLineIsWrittenOnce)
{
    IrGpioAttr a = gpio_attr();
    // With the main LED on the filter's line one write serves both. The extra LED 73 is not driven
    // either, and the 200 ms wait before the LEDs falls away.
    a.ir_led_gpio_port = a.ir_cut_gpio_port;
    a.bin_to_ir_sleep_time = 0;
    set_gpio_attr(a);
    ASSERT_EQ(camera_image_ir_on(), 0);
    EXPECT_EQ(steps(), (std::vector<std::string>{"iq1", "load isp_night.bin", "gpio70=1"}));
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{30, 250})) << "0 means 250 ms, no LED wait";
    sleeps.clear();
    mi_debug_log_clear();
    ASSERT_EQ(camera_image_ir_off(), 0);
    EXPECT_EQ(steps(), (std::vector<std::string>{"gpio70=0", "iq0", "load isp_day.bin"}));
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{200, 300, 30})) << "the wait comes after the filter";
}

TEST_F(CameraLamp, ExtraListStopsAtZero)
{
    IrGpioAttr a = gpio_attr();
    a.ir_led_gpio_port_extra[0] = 17;
    a.ir_led_gpio_port_extra[1] = 0;
    a.ir_led_gpio_port_extra[2] = 23;
    set_gpio_attr(a);
    camera_init_gpio_out_device(17);
    camera_init_gpio_out_device(23);
    mi_debug_log_clear();
    ASSERT_EQ(camera_image_ir_on(), 0);
    EXPECT_EQ(steps(), (std::vector<std::string>{"iq1", "load isp_night.bin", "gpio70=1", "gpio71=1", "gpio17=1"}));
    EXPECT_EQ(gpio_value(23), "0");
}

TEST_F(CameraLamp, FailedLedWritePutsTheFilterBack)
{
    mi_debug_fail_clear();
    ASSERT_EQ(camera_image_ir_on(), 0);
    ASSERT_EQ(camera_image_ir_off(), 0);
    // The main LED line vanishes: its write fails, the filter returns to day.
    ASSERT_GT(mi_gpio_sysfs_write("/sys/class/gpio/unexport", "71\n"), 0);
    mi_debug_log_clear();
    EXPECT_EQ(camera_image_ir_on(), -1);
    // The filter is switched before the LEDs, so it was already at 1 when the LED write failed; 0
    // here is the rollback.
    EXPECT_EQ(gpio_value(70), "0");
    EXPECT_EQ(count_logs("[CAMERA]set ircut-led to night failed."), 1);
}

TEST_F(CameraLamp, WhiteLampAtInfraredNightTakesOverTheNight)
{
    ASSERT_EQ(camera_image_ir_on(), 0);
    mi_debug_log_clear();
    sleeps.clear();
    ASSERT_EQ(camera_image_wl_on(0), 0);
    // The lamp is lit first and the infrared LEDs go out after it, so the scene is not left dark
    // between the two.
    EXPECT_EQ(steps(), (std::vector<std::string>{"gpio72=0", "gpio71=0", "gpio73=0", "gpio70=0", "iq0",
                                                 "load isp_night_wl.bin"}));
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{60, 200, 300, 30}));
    // 0x80 is bit 7 alone: bit 0, infrared night, is gone and bit 7 notes the takeover. The later
    // infrared-off request can then end without loading the day file over the lamp's tuning.
    EXPECT_EQ(camera_image_state_word(), 0x80u);
    EXPECT_EQ(camera_image_wl_night_flag(), 1u);
    // Infrared off now only clears bit 7.
    mi_debug_log_clear();
    ASSERT_EQ(camera_image_ir_off_request(), 0);
    EXPECT_TRUE(steps().empty());
    EXPECT_EQ(camera_image_state_word(), 0u);
    // The lamp off after white-lamp night loads the day file.
    ASSERT_EQ(camera_image_wl_off(0), 0);
    EXPECT_EQ(steps(), (std::vector<std::string>{"gpio72=1", "load isp_day.bin"}));
    EXPECT_EQ(camera_image_wl_night_flag(), 0u);
}

TEST_F(CameraLamp, LampAsALightKeepsTheTuning)
{
    // Argument 1 uses the lamp as a light: the ISP mode is set to 0 but no file is loaded, and the
    // night flag stays 0, so switching off has no tuning to undo.
    ASSERT_EQ(camera_image_wl_on(1), 0);
    EXPECT_EQ(steps(), (std::vector<std::string>{"gpio72=0", "iq0"}));
    EXPECT_EQ(camera_image_wl_night_flag(), 0u);
    mi_debug_log_clear();
    ASSERT_EQ(camera_image_wl_off(1), 0);
    EXPECT_EQ(steps(), (std::vector<std::string>{"gpio72=1"}));
}

TEST_F(CameraLamp, BoardWithoutWhiteLamp)
{
    IrGpioAttr a = gpio_attr();
    a.wl_led_gpio_port = 999;
    set_gpio_attr(a);
    mi_debug_log_clear();
    // With 999 as the lamp's line, init, on and deinit report success and write nothing, so
    // callers need no check of their own for a board without the lamp.
    EXPECT_EQ(camera_image_wl_init(), 0);
    EXPECT_EQ(camera_image_wl_on(1), 0);
    EXPECT_EQ(camera_image_wl_deinit(), 0);
    EXPECT_TRUE(gpio_writes().empty());
}

} // namespace
