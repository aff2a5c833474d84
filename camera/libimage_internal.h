// Shared state of the image library's source files.
#pragma once

#include <mutex>

#include "camera/image_model.h"
#include "camera/libimage.h"
#include "platform/msg.h"
#include "platform/zt_timer.h"

#define LIBIMAGE_LOG_MODULE 10
#define LIBIMAGE_LOG_SUBMODULE 999
#define LIB_LOG(level, ...)                                                                                          \
    msg_debug(LIBIMAGE_LOG_MODULE, LIBIMAGE_LOG_SUBMODULE, (level), __func__, __LINE__, __VA_ARGS__)
#define LIB_PLOG(...) msg_push_log(4, __func__, __LINE__, __VA_ARGS__)

namespace libimage {

// The process's light-control state; every field behind `mu` (the light
// lock), held only while fields are copied.
struct LightState {
    std::mutex mu;
    uint8_t light_ops = 0;
    uint8_t factory_mode_wl_on = 0;
    uint8_t cmd_set_ir_on = 0;
    uint8_t blink_lamp_on = 0;
    uint8_t blink_state = 0;
    uint8_t wtl_manual_start_flag = 0;
    uint8_t ir_setting_flag = 0;
    uint8_t wl_setting_flag = 0;
    uint32_t cur_ir_status = 2;   // 2: not switched yet
    // Where the infrared switch of a delayed setting under way is heading
    // (2: none). The lamp status moves only when that setting ends, hundreds
    // of milliseconds later; a request meanwhile is compared with both, so
    // the last one wins.
    uint32_t ir_in_flight = 2;
    uint32_t cur_wl_status = 3;   // 3: not switched yet
    uint32_t last_scene_type = 0;
    uint32_t cur_scene_type = 0;
    uint32_t night_vision_mode = 0;
    uint32_t ir_request = 0;
    uint32_t wl_request = 0;
    uint32_t auto_alarm = 0;
    uint32_t manual_alarm = 0;
    uint32_t motion_event = 0;
    uint32_t doorbell_night_event = 0;
};
extern LightState g_light_state;

extern zt_timer_t g_delay_setting_light_timer;
extern zt_timer_t g_blink_timer;
extern int g_wl_keepalive_timer;

// The bound camera table (NULL while unbound).
const CameraImageOps *cam();

bool read_section(const char *path, void *buf, uint32_t size);
bool write_notice(const char *path, const void *buf, uint32_t size);
bool stain_test_needed();

} // namespace libimage
