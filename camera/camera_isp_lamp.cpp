// Day/night hardware switching: the infrared-cut filter, the infrared LEDs
// and the white lamp on their GPIO lines, with the ISP's IQ mode and the
// tuning file of the new state. The order of the steps and the waits
// between them are what the filter and the LED drivers need; the waits run
// on the caller's thread.
#include <string.h>

#include "camera/camera_isp_internal.h"

using namespace camisp;

namespace {

// Moves the hardware between day, infrared night and white lamp and keeps the ISP in step.
// Infrared on sets the IQ mode and loads the file first, then moves the filter and lights the
// LEDs; infrared off darkens the LEDs, moves the filter, restores white balance and only then
// loads the day settings. Lamp on during infrared night takes a shorter infrared off and leaves
// kStateIrOffByWl for camera_image_ir_off_request. The state word, wl_night and last_night in the
// shared State carry the result between calls.
bool leds_share_filter(const IrGpioAttr &a)
{
    // Two ports that are both 999 are equal but name no line, so they do not count as shared.
    return a.ir_led_gpio_port == a.ir_cut_gpio_port && a.ir_led_gpio_port != IMAGE_GPIO_NONE;
}

// The extra LED lines in use: up to the first 0 or 999.
int extra_count(const IrGpioAttr &a)
{
    int n = 0;
    // The entries must be packed from the front: {12, 0, 14} counts as 1.
    while (n < 3 && a.ir_led_gpio_port_extra[n] != 0 && a.ir_led_gpio_port_extra[n] != IMAGE_GPIO_NONE)
        n++;
    return n;
}

bool read_attr(IrGpioAttr *a)
{
    if (read_gpio_attr(a))
        return true;
    CAM_LOG(2, "[CAMERA]ds read IR_GPIO_ATTR_S failed.");
    return false;
}

// Steps 1 to 3 of infrared off: LEDs off, filter to day.
int leds_off_filter_day(const IrGpioAttr &a, bool wait_shared)
{
    bool shared = leds_share_filter(a);
    // On a shared line the filter write below also turns the LEDs off. With separate lines the
    // LEDs go dark 200 ms before the filter moves.
    if (!shared) {
        if (camera_set_gpio_output_value(a.ir_led_gpio_port, 0) != 0) {
            CAM_LOG(3, "[CAMERA]set ircut-led to day failed.");
            return -1;
        }
        for (int i = 0; i < extra_count(a); i++) {
            if (camera_set_gpio_output_value(a.ir_led_gpio_port_extra[i], 0) != 0) {
                CAM_LOG(3, "[CAMERA]set ircut-led to day failed.");
                camera_set_gpio_output_value(a.ir_led_gpio_port_extra[i], 1);
                return -1;
            }
        }
        sleep_ms(200);
    }
    if (camera_set_gpio_output_value(a.ir_cut_gpio_port, 0) != 0) {
        CAM_LOG(3, "[CAMERA]set ircut to day failed.");
        camera_set_gpio_output_value(a.ir_led_gpio_port, 1);
        return -1;
    }
    if (shared && wait_shared)
        sleep_ms(200);
    return 0;
}

// Step 5 of infrared off: automatic white balance again.
int awb_auto(bool detailed_texts)
{
    mi_isp_awb_attr_ex_t a;
    memset(&a, 0, sizeof a);
    // The current attributes are read first so that the fields not set below go back unchanged.
    int r = MI_ISP_AWB_GetAttr(0, &a);
    if (r) {
        if (detailed_texts)
            CAM_LOG(3, "[CAMERA]MI_ISP_AWB_GetAttr FAILED with error(%x).", (unsigned)r);
        else
            CAM_LOG(3, "[CAMERA]MI_ISP_AWB_GetAttr FAILED with error.");
        return -1;
    }
    a.op_type = MI_ISP_OP_AUTO;
    a.speed = 100;
    a.alg_type = 1;
    r = MI_ISP_AWB_SetAttr(0, &a);
    if (r) {
        if (detailed_texts)
            CAM_LOG(3, "[CAMERA]MI_ISP_AWB_SetAttr FAILED with error(%x).", (unsigned)r);
        else
            CAM_LOG(3, "[CAMERA]MI_ISP_AWB_SetAttr FAILED with error.");
        return -1;
    }
    return 0;
}

} // namespace

extern "C" int camera_image_ir_on(void)
{
    CAM_LOG(1, "[CAMERA][ISP]set ir on and ircut to night.");
    // Set before the waits, so light() already reports night while the hardware is changing.
    state().word |= kStateIrNight;
    int r = camera_image_set_iq_mode(1);
    if (r) {
        CAM_LOG(3, "[CAMERA]set iq mode failed with %#x\n", (unsigned)r);
        return -1;
    }
    r = image_load_ispcmd_bin_file(1, -1);
    if (r) {
        CAM_LOG(3, "[CAMERA]load ISPCmdBinFile failed with %#x\n", (unsigned)r);
        return -1;
    }
    IrGpioAttr a;
    if (!read_attr(&a))
        return -1;
    // A configured time of 0 means the default of 250 ms.
    sleep_ms(a.bin_to_ir_sleep_time ? a.bin_to_ir_sleep_time : 250);
    if (camera_set_gpio_output_value(a.ir_cut_gpio_port, 1) != 0) {
        CAM_LOG(3, "[CAMERA]set ircut to night failed.");
        return -1;
    }
    // The filter write has already switched the shared line, LEDs included.
    if (leds_share_filter(a))
        return 0;
    sleep_ms(200);
    // Locked: the filter is at night, the LEDs stay dark.
    if (state().ir_led_lock.load() != 0)
        return 0;
    if (camera_set_gpio_output_value(a.ir_led_gpio_port, 1) != 0) {
        CAM_LOG(3, "[CAMERA]set ircut-led to night failed.");
        camera_set_gpio_output_value(a.ir_cut_gpio_port, 0);
        return -1;
    }
    for (int i = 0; i < extra_count(a); i++) {
        if (camera_set_gpio_output_value(a.ir_led_gpio_port_extra[i], 1) != 0) {
            CAM_LOG(3, "[CAMERA]set ircut-led to night failed.");
            camera_set_gpio_output_value(a.ir_led_gpio_port_extra[i], 0);
            return -1;
        }
    }
    return 0;
}

extern "C" int camera_image_ir_off(void)
{
    IrGpioAttr a;
    if (!read_attr(&a))
        return -1;
    state().word &= ~kStateIrNight;
    if (leds_off_filter_day(a, true) != 0)
        return -1;
    if (awb_auto(true) != 0)
        return -1;
    sleep_ms(300);
    CAM_LOG(1, "[CAMERA][ISP]set ir off and ircut to day.");
    int r = camera_image_set_iq_mode(0);
    if (r) {
        CAM_LOG(3, "[CAMERA]set iq mode failed with %#x\n", (unsigned)r);
        return -1;
    }
    // With last_wl 1 this loads nothing and the white-lamp file stays; otherwise a day file is
    // loaded.
    r = image_load_ispcmd_bin_file(0, -1);
    if (r) {
        CAM_LOG(3, "[CAMERA]load ISPCmdBinFile failed with %#x\n", (unsigned)r);
        return -1;
    }
    return 0;
}

extern "C" int camera_image_ir_off_without_loading_params(void)
{
    IrGpioAttr a;
    if (!read_attr(&a))
        return -1;
    uint32_t w = state().word.load();
    // From 0x01 the word becomes 0x80: the night bit goes, and the other bit records that the lamp
    // ended infrared night.
    state().word = (w & ~kStateIrNight) | kStateIrOffByWl;
    if (leds_off_filter_day(a, false) != 0)
        return -1;
    if (awb_auto(false) != 0)
        return -1;
    sleep_ms(300);
    // No load runs here to record the change, and a later camera_image_wl_off(0) needs last_night
    // 0 to choose the day file.
    state().last_night = 0;
    CAM_LOG(1, "[CAMERA][ISP]set ir off and ircut to day.");
    return 0;
}

extern "C" int camera_image_ir_off_request(void)
{
    // After the lamp has ended infrared night, the first request only clears the bit, so the
    // lamp's tuning file stays loaded. The next request does the full switch.
    if (state().word.load() & kStateIrOffByWl) {
        state().word &= ~kStateIrOffByWl;
        return 0;
    }
    return camera_image_ir_off();
}

extern "C" int camera_image_ir_init(void)
{
    IrGpioAttr a;
    if (!read_attr(&a))
        return -1;
    return camera_init_gpio(&a);
}

extern "C" int camera_image_wl_init(void)
{
    IrGpioAttr a;
    if (!read_attr(&a))
        return -1;
    // This writes "high" as the direction, and 1 is lamp off, so the line becomes an output with
    // the lamp dark.
    if (camera_init_switch_gpio_out_device(a.wl_led_gpio_port) != 0) {
        CAM_LOG(3, "[CAMERA]camera_init_gpio :%d failed.", (int)a.wl_led_gpio_port);
        return -1;
    }
    camera_image_wl_off(0);
    return 0;
}

extern "C" int camera_image_wl_deinit(void)
{
    IrGpioAttr a;
    if (!read_attr(&a))
        return -1;
    if (camera_uninit_gpio_out_device(a.wl_led_gpio_port) != 0) {
        CAM_LOG(3, "[CAMERA]camera_uninit_gpio :%d failed.", (int)a.wl_led_gpio_port);
        return -1;
    }
    return 0;
}

extern "C" int camera_image_wl_on(uint32_t light_only)
{
    IrGpioAttr a;
    if (!read_attr(&a))
        return -1;
    sleep_ms(60);
    // The lamp line is active low: 0 lights it, and the 1 in camera_image_wl_off darkens it.
    if (camera_set_gpio_output_value(a.wl_led_gpio_port, 0) != 0) {
        CAM_LOG(3, "[CAMERA]set white lamp on failed.");
        return -1;
    }
    if (!light_only && (state().word.load() & kStateIrNight))
        camera_image_ir_off_without_loading_params();
    if (camera_image_set_iq_mode(0) != 0) {
        CAM_LOG(3, "[CAMERA]set iq mode failed.");
        return -1;
    }
    state().wl_night = light_only ? 0 : 1;
    // A full lamp night loads the white-lamp file. For light_only, the 2 matches no case of the
    // choice, so nothing is loaded and only last_wl changes.
    if (image_load_ispcmd_bin_file(-1, light_only ? 2 : 1) != 0) {
        CAM_LOG(3, "[CAMERA]load ISPCmdBinFile failed.");
        return -1;
    }
    return 0;
}

extern "C" int camera_image_wl_off(uint32_t light_only)
{
    IrGpioAttr a;
    if (!read_attr(&a))
        return -1;
    if (camera_set_gpio_output_value(a.wl_led_gpio_port, 1) != 0) {
        CAM_LOG(3, "[CAMERA]set white lamp off failed.");
        return -1;
    }
    state().wl_night = 0;
    // With last_wl 1 and last_night 0, as after a full lamp night, the 0 brings the day file back.
    // With last_wl 2 the same 0 loads nothing and is only recorded.
    if (image_load_ispcmd_bin_file(-1, light_only ? 2 : 0) != 0) {
        CAM_LOG(3, "[CAMERA]load ISPCmdBinFile failed.");
        return -1;
    }
    return 0;
}
