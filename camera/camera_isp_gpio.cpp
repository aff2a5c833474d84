// Sysfs GPIO access of the camera layer (infrared-cut filter, infrared LEDs,
// white lamp) and the face-exposure weight grid. The GPIO files are written
// through the platform's sysfs write, which the kernel's GPIO class stands
// behind on the device; GPIO 999 means the board has no such line.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "camera/camera_isp_internal.h"
#include "platform/mi/mi_gpio.h"
#include "platform/orva_root.h"

using namespace camisp;

namespace {

std::string gpio_file(int32_t gpio, const char *file)
{
    char b[64];
    snprintf(b, sizeof b, "/sys/class/gpio/gpio%d/%s", (int)gpio, file);
    return b;
}

// The first word of the direction file; false when it does not open.
bool read_direction(int32_t gpio, char *word, size_t size)
{
    FILE *fp = fopen(orva_path(gpio_file(gpio, "direction")).c_str(), "r");
    if (!fp)
        return false;
    char line[64];
    word[0] = 0;
    if (fgets(line, sizeof line, fp)) {
        size_t n = strcspn(line, " \t\n");
        n = n < size - 1 ? n : size - 1;
        memcpy(word, line, n);
        word[n] = 0;
    }
    fclose(fp);
    return true;
}

// One write as a program does it with open, write and close: -ENOENT when the
// file does not open, another negative value when the write fails.
int sysfs_write(const std::string &path, const char *text)
{
    int r = mi_gpio_sysfs_write(path.c_str(), text);
    return r == -ENOENT ? -ENOENT : r < 0 ? -EIO : 0;
}

// Steps 3 and 4 of both initialisations: export (unless skipped), then the
// direction word.
int make_output(int32_t gpio, bool do_export, const char *direction)
{
    char num[16];
    snprintf(num, sizeof num, "%d\n", (int)gpio);
    if (do_export) {
        int r = sysfs_write("/sys/class/gpio/export", num);
        if (r == -ENOENT) {
            CAM_LOG(3, "[CAMERA]open export failed.");
            return -1;
        }
        if (r < 0) {
            CAM_LOG(3, "[CAMERA]camera_init_gpio_device failed.");
            return -1;
        }
    }
    int r = sysfs_write(gpio_file(gpio, "direction"), direction);
    if (r == -ENOENT) {
        CAM_LOG(3, "[CAMERA]camera_init_gpio_device set output failed.");
        return -1;
    }
    if (r < 0) {
        CAM_LOG(3, "[CAMERA]camera_init_gpio_device set %d output failed.", (int)gpio);
        return -1;
    }
    return 0;
}

} // namespace

extern "C" int camera_init_gpio_out_device(int32_t gpio)
{
    if (gpio == IMAGE_GPIO_NONE)
        return 0;
    char word[16];
    if (read_direction(gpio, word, sizeof word) && strncmp(word, "out", 3) == 0) {
        CAM_LOG(1, "[CAMERA]gpio%d is inited.", (int)gpio);
        return 0;
    }
    return make_output(gpio, true, "out\n");
}

extern "C" int camera_init_switch_gpio_out_device(int32_t gpio)
{
    if (gpio == IMAGE_GPIO_NONE)
        return 0;
    char word[16];
    bool inited = read_direction(gpio, word, sizeof word) && strncmp(word, "out", 3) == 0;
    if (inited)
        CAM_LOG(1, "[CAMERA]gpio%d is inited.", (int)gpio);
    return make_output(gpio, !inited, "high\n");
}

extern "C" int camera_uninit_gpio_out_device(int32_t gpio)
{
    if (gpio == IMAGE_GPIO_NONE)
        return 0;
    char num[16];
    snprintf(num, sizeof num, "%d\n", (int)gpio);
    int r = sysfs_write("/sys/class/gpio/unexport", num);
    if (r == -ENOENT) {
        CAM_LOG(3, "[CAMERA]open unexport failed.");
        return -1;
    }
    if (r < 0) {
        CAM_LOG(3, "[CAMERA]camera_uninit_gpio_device failed.");
        return -1;
    }
    return 0;
}

extern "C" int camera_set_gpio_output_value(int32_t gpio, int32_t value)
{
    if (gpio == IMAGE_GPIO_NONE)
        return 0;
    char text[16];
    snprintf(text, sizeof text, "%d\n", (int)value);
    int r = sysfs_write(gpio_file(gpio, "value"), text);
    if (r == 0)
        return 0;
    if (r != -ENOENT) {
        CAM_LOG(3, "[CAMERA]set gpio value faied.");
        return -1;
    }
    // The line is not set up: prepare the board's lines for the next write.
    CAM_LOG(3, "[CAMERA]open value failed, init output device again.");
    IrGpioAttr attr;
    if (!read_gpio_attr(&attr)) {
        CAM_LOG(2, "[CAMERA]ds read IR_GPIO_ATTR_S failed.");
        return -1;
    }
    camera_init_gpio(&attr);
    return -1;
}

extern "C" int camera_init_gpio(const IrGpioAttr *attr)
{
    if (!attr)
        return -1;
    if (camera_init_gpio_out_device(attr->ir_led_gpio_port) != 0) {
        CAM_LOG(3, "[CAMERA]camera_init_gpio:%d failed.", (int)attr->ir_led_gpio_port);
        return -1;
    }
    CAM_LOG(1, "[CAMERA]===================== ir_led_gpio_port %d.", (int)attr->ir_led_gpio_port);
    for (int32_t extra : attr->ir_led_gpio_port_extra) {
        if (extra <= 0)
            break;
        if (camera_init_gpio_out_device(extra) != 0) {
            CAM_LOG(3, "[CAMERA]camera_init_gpio:%d failed.", (int)extra);
            return -1;
        }
        CAM_LOG(1, "[CAMERA]===================== ir_led_gpio_port %d.", (int)extra);
    }
    sleep_ms(200);
    if (camera_init_gpio_out_device(attr->ir_cut_gpio_port) != 0) {
        CAM_LOG(3, "[CAMERA]camera_init_gpio:%d failed.", (int)attr->ir_cut_gpio_port);
        camera_uninit_gpio_out_device(attr->ir_led_gpio_port);
        return -1;
    }
    CAM_LOG(1, "[CAMERA]===================== ir_cut_gpio_port %d.", (int)attr->ir_cut_gpio_port);
    return 0;
}

extern "C" int image_fss_winwgt_expand(const uint8_t *src, uint8_t *dst)
{
    if (!src || !dst)
        return -1;
    for (int r = 0; r < 16; r++)
        for (int c = 0; c < 16; c++)
            if (src[r * 16 + c])
                dst[r * 32 + c] = src[r * 16 + c];
    return 0;
}
