// Sysfs GPIO access: the kernel's behaviour stood in for by the platform's
// sysfs write, GPIO 999, the extra LED lists and the re-initialisation of a
// line that was never set up.
#include <filesystem>

#include "camera_fixture.h"

namespace {

using CameraGpio = CameraTest;

// Success returns the number of bytes taken, newline included, and failure a negative errno. The
// steps build on each other: a line must be exported before its files exist, and be an output
// before it takes a value.
TEST_F(CameraGpio, SysfsWritesBehaveAsTheKernel)
{
    EXPECT_EQ(mi_gpio_sysfs_write("/sys/class/gpio/export", "40\n"), 3);
    EXPECT_EQ(gpio_direction(40), "in");
    EXPECT_EQ(gpio_value(40), "0");
    EXPECT_EQ(mi_gpio_sysfs_write("/sys/class/gpio/export", "40\n"), -EBUSY);
    EXPECT_EQ(mi_gpio_sysfs_write("/sys/class/gpio/gpio40/value", "1\n"), -EPERM) << "an input takes no value";
    // The word high sets direction and level in one write, so no separate value write is needed.
    EXPECT_GT(mi_gpio_sysfs_write("/sys/class/gpio/gpio40/direction", "high\n"), 0);
    EXPECT_EQ(gpio_direction(40), "out");
    EXPECT_EQ(gpio_value(40), "1");
    EXPECT_GT(mi_gpio_sysfs_write("/sys/class/gpio/gpio40/direction", "low"), 0);
    EXPECT_EQ(gpio_value(40), "0");
    // 7 is not zero and so reads back as 1.
    EXPECT_GT(mi_gpio_sysfs_write("/sys/class/gpio/gpio40/value", "7\n"), 0);
    EXPECT_EQ(gpio_value(40), "1");
    EXPECT_EQ(mi_gpio_sysfs_write("/sys/class/gpio/gpio40/direction", "sideways\n"), -EINVAL);
    EXPECT_GT(mi_gpio_sysfs_write("/sys/class/gpio/unexport", "40\n"), 0);
    EXPECT_FALSE(std::filesystem::exists(root_ + "/sys/class/gpio/gpio40"));
    EXPECT_EQ(mi_gpio_sysfs_write("/sys/class/gpio/unexport", "40\n"), -EINVAL);
    EXPECT_EQ(mi_gpio_sysfs_write("/sys/class/gpio/gpio40/value", "1\n"), -ENOENT);
    EXPECT_EQ(mi_gpio_sysfs_write("/sys/class/gpio/export", "x\n"), -EINVAL);
    EXPECT_EQ(mi_gpio_sysfs_write("/etc/passwd", "x"), -ENOENT);
    // The media interface's own calls see the same lines.
    ASSERT_EQ(camera_init_gpio_out_device(41), 0);
    ASSERT_EQ(camera_set_gpio_output_value(41, 1), 0);
    uint32_t v = 0;
    EXPECT_EQ(mi_gpio_get_value(41, &v), 0);
    EXPECT_EQ(v, 1u);
}

// Success without effect lets callers pass a board's unused line through the same calls as a real
// one.
TEST_F(CameraGpio, Gpio999TouchesNothing)
{
    EXPECT_EQ(camera_init_gpio_out_device(999), 0);
    EXPECT_EQ(camera_init_switch_gpio_out_device(999), 0);
    EXPECT_EQ(camera_uninit_gpio_out_device(999), 0);
    EXPECT_EQ(camera_set_gpio_output_value(999, 1), 0);
    EXPECT_TRUE(gpio_writes().empty());
    EXPECT_FALSE(std::filesystem::exists(root_ + "/sys/class/gpio/gpio999"));
}

TEST_F(CameraGpio, AnOutputLineIsAcceptedAsItIs)
{
    ASSERT_EQ(camera_init_gpio_out_device(50), 0);
    EXPECT_EQ(gpio_writes(), (std::vector<std::string>{"path=/sys/class/gpio/export text=50",
                                                       "path=/sys/class/gpio/gpio50/direction text=out"}));
    mi_debug_log_clear();
    EXPECT_EQ(camera_init_gpio_out_device(50), 0);
    EXPECT_TRUE(gpio_writes().empty()) << "an output line is not exported again";
    EXPECT_EQ(count_logs("[CAMERA]gpio50 is inited."), 1);
    // The switch form drives an existing output high without an export.
    EXPECT_EQ(camera_init_switch_gpio_out_device(50), 0);
    // The log was last cleared before the repeated init, so this single entry covers both calls.
    EXPECT_EQ(gpio_writes(), (std::vector<std::string>{"path=/sys/class/gpio/gpio50/direction text=high"}));
    EXPECT_EQ(gpio_value(50), "1");
}

TEST_F(CameraGpio, ExportedInputIsRefusedByTheKernel)
{
    // Exported but still an input, so the shortcut for lines that are already outputs does not
    // apply, and the init fails instead of turning the line round.
    ASSERT_EQ(mi_gpio_export(51), 0);
    EXPECT_EQ(camera_init_gpio_out_device(51), -1);
    EXPECT_EQ(count_logs("[CAMERA]camera_init_gpio_device failed."), 1);
}

TEST_F(CameraGpio, MissingGpioClassFailsToOpen)
{
    std::filesystem::remove_all(root_ + "/sys/class/gpio");
    EXPECT_EQ(camera_init_gpio_out_device(52), -1);
    EXPECT_EQ(count_logs("[CAMERA]open export failed."), 1);
    EXPECT_EQ(camera_uninit_gpio_out_device(52), -1);
    EXPECT_EQ(count_logs("[CAMERA]open unexport failed."), 1);
}

// extra holds the optional LED lines of the board, set_up the lines expected to be prepared, in
// order.
struct ExtraCase {
    int32_t extra[3];
    std::vector<int> set_up;
};

// CameraTest already brings the test base class, so only WithParamInterface is added;
// TestWithParam would bring that base in a second time.
class CameraGpioExtra : public CameraTest, public ::testing::WithParamInterface<ExtraCase> {};

TEST_P(CameraGpioExtra, LedsFirstThenTheFilter200msLater)
{
    IrGpioAttr a = gpio_attr();
    a.ir_led_gpio_port = 11;
    a.ir_cut_gpio_port = 10;
    memcpy(a.ir_led_gpio_port_extra, GetParam().extra, sizeof a.ir_led_gpio_port_extra);
    ASSERT_EQ(camera_init_gpio(&a), 0);
    std::vector<std::string> want;
    for (int g : GetParam().set_up) {
        want.push_back("path=/sys/class/gpio/export text=" + std::to_string(g));
        want.push_back("path=/sys/class/gpio/gpio" + std::to_string(g) + "/direction text=out");
    }
    EXPECT_EQ(gpio_writes(), want);
    // There is one wait, however many LEDs were set up.
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{200}));
}

// The main LED 11 comes first and the filter 10 last. A 0 or -1 ends the extra list: {12, 0, 13}
// sets up 12 but not 13. 999 is passed over without ending it, so {999, 13, 0} still reaches 13.
INSTANTIATE_TEST_SUITE_P(Camera, CameraGpioExtra,
                         ::testing::Values(ExtraCase{{12, 0, 13}, {11, 12, 10}}, ExtraCase{{0, 0, 0}, {11, 10}},
                                           ExtraCase{{12, 13, 14}, {11, 12, 13, 14, 10}},
                                           ExtraCase{{12, -1, 14}, {11, 12, 10}},
                                           // 999 is "no line": nothing is written for it
                                           ExtraCase{{999, 13, 0}, {11, 13, 10}}));

TEST_F(CameraGpio, ValueOnALineNeverSetUpPreparesTheBoardsLines)
{
    IrGpioAttr a = gpio_attr();
    // The call fails because the line has no value file yet, and it repairs that by preparing the
    // board's filter and LED lines. It does not retry the write, so the caller has to repeat the
    // request.
    EXPECT_EQ(camera_set_gpio_output_value(a.ir_cut_gpio_port, 1), -1);
    EXPECT_EQ(count_logs("[CAMERA]open value failed, init output device again."), 1);
    EXPECT_EQ(gpio_direction(a.ir_cut_gpio_port), "out");
    EXPECT_EQ(gpio_direction(a.ir_led_gpio_port), "out");
    EXPECT_EQ(gpio_value(a.ir_cut_gpio_port), "0") << "the value of the failed call is not written";
    EXPECT_EQ(camera_set_gpio_output_value(a.ir_cut_gpio_port, 1), 0);
    EXPECT_EQ(gpio_value(a.ir_cut_gpio_port), "1");
}

TEST_F(CameraGpio, FaceGridExpandsIntoTheTopLeftQuarter)
{
    uint8_t src[256], dst[1024];
    memset(src, 5, sizeof src);
    memset(dst, 9, sizeof dst);
    src[17] = 0;   // a zero cell keeps the target's byte
    ASSERT_EQ(image_fss_winwgt_expand(src, dst), 0);
    // src is 16 by 16 and dst 32 by 32. Index 17 is row 1, column 1, which in dst is 1 * 32 + 1 =
    // 33 and must stay 9; outside the first 16 rows and columns nothing may change.
    for (int r = 0; r < 32; r++)
        for (int c = 0; c < 32; c++) {
            int want = r < 16 && c < 16 && !(r == 1 && c == 1) ? 5 : 9;
            ASSERT_EQ(dst[r * 32 + c], want) << r << "," << c;
        }
    EXPECT_EQ(image_fss_winwgt_expand(nullptr, dst), -1);
    EXPECT_EQ(image_fss_winwgt_expand(src, nullptr), -1);
}

} // namespace
