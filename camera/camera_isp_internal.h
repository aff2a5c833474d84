// Shared state and helpers of the camera ISP layer's source files.
#pragma once

#include <atomic>
#include <cstdint>

#include "camera/camera_isp.h"
#include "camera/image_profile.h"
#include "platform/msg.h"

#define LOG_SDK_CAMERA 10
#define CAM_LOG(level, ...) msg_debug(LOG_SDK_CAMERA, LOG_SUBMOD_NONE, (level), __func__, __LINE__, __VA_ARGS__)
// Runs one ISP call; a non-zero result is logged as "<call> FAILED with
// error(<hex>)." and makes the calling function return -1.
#define CAM_ISP_CALL(fn, ...)                                                                                        \
    do {                                                                                                             \
        int cam_isp_r_ = fn(__VA_ARGS__);                                                                            \
        if (cam_isp_r_) {                                                                                            \
            CAM_LOG(3, "[CAMERA]" #fn " FAILED with error(%x).", (unsigned)cam_isp_r_);                              \
            return -1;                                                                                               \
        }                                                                                                            \
    } while (0)

namespace camisp {

// Bits of the camera state word.
constexpr uint32_t kStateIrNight = 1u << 0;
constexpr uint32_t kStateIrOffByWl = 1u << 7;

// The layer's words: plain 32-bit values written by the switching
// operations and read by the tuning ones on whatever thread calls.
struct State {
    std::atomic<uint32_t> word{0};
    std::atomic<uint32_t> wl_night{0};
    std::atomic<uint32_t> isp_variant{0};
    std::atomic<int32_t> last_night{0};
    std::atomic<int32_t> last_wl{0};
    std::atomic<uint32_t> ir_led_lock{0};
    std::atomic<uint32_t> inited{0};
    std::atomic<uint32_t> mirror_first{1};
    std::atomic<int32_t> saved_speed[4]{{-1}, {-1}, {-1}, {-1}};
    std::atomic<uint32_t> stain_test{0};
};
State &state();

enum class Light { Day, Night, WhiteLamp };
// Night: infrared night; white lamp: not infrared night and the white-lamp
// night flag set; else day.
Light light();

void sleep_ms(uint32_t ms);

// "/" + model of the profile + "/" + section; false for a profile outside 0..4.
bool profile_path(uint32_t profile, const char *section, char *out, size_t size);
// ds_read of a whole section; false when fewer bytes came.
bool read_section(const char *path, void *buf, uint32_t size);
// The same for a profile's section.
bool read_profile(uint32_t profile, const char *section, void *buf, uint32_t size);
bool read_gpio_attr(IrGpioAttr *attr);

} // namespace camisp
