// The camera ISP layer's parsers of outside text: the exposure shutter text
// (a user setting), the IR LED lock message's payload (any process on the
// bus), and the per-lens tuning-file path built from a lens name (factory
// data). The first byte picks the parser; the rest is its input.
#include <stdint.h>
#include <string.h>

#include <string>

#include "camera/camera_isp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t which = data[0] % 3;
    data++;
    size--;
    if (which == 0) {
        std::string text(reinterpret_cast<const char *>(data), size);
        uint32_t us = 0xdeadbeef;
        int r = camera_image_shutter_us(text.c_str(), &us);
        if (r != 0 && r != -1)
            __builtin_trap();
        // A refused text leaves the output alone.
        if (r == -1 && us != 0xdeadbeef)
            __builtin_trap();
    } else if (which == 1) {
        uint32_t before = camera_image_ir_led_lock();
        camera_image_ir_led_lock_callback(MSG_IR_LED_LOCK, size ? data : nullptr, static_cast<uint32_t>(size));
        uint32_t want = before;
        if (size >= 4)
            memcpy(&want, data, 4);
        if (camera_image_ir_led_lock() != want)
            __builtin_trap();
    } else {
        // "path\0lens": both texts from the input.
        std::string in(reinterpret_cast<const char *>(data), size);
        size_t z = in.find('\0');
        std::string path = in.substr(0, z), lens = z == std::string::npos ? "" : in.substr(z + 1);
        lens = lens.c_str();
        char out[256];
        memset(out, 'x', sizeof out);
        int r = isp_lens_file_path(path.c_str(), lens.c_str(), out, sizeof out);
        if (r == 0) {
            size_t n = strnlen(out, sizeof out);
            // Always inside the per-lens folder, never longer than 127, and
            // the lens name never leads out of it.
            if (n > 127 || strncmp(out, "/config/isp_extra/", 18) != 0 || strchr(out + 18, '/'))
                __builtin_trap();
        } else if (r != 1 && r != -1) {
            __builtin_trap();
        }
        // A small output area is refused, not overrun.
        char small[8];
        memset(small, 'y', sizeof small);
        if (isp_lens_file_path(path.c_str(), lens.c_str(), small, 4) == 0)
            __builtin_trap();
        for (size_t i = 4; i < sizeof small; i++)
            if (small[i] != 'y')
                __builtin_trap();
    }
    return 0;
}
