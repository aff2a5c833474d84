// The day/night switch by switch mode: from "/image/switch" the image type
// of the new state, its scene and the lamp requests; then the light centre,
// the picture settings when no delayed setting was armed, and the image type
// in "/image/image_type_status".
#include <cstring>

#include "camera/libimage_internal.h"
#include "core/datastore/ds.h"

using namespace libimage;

namespace {

// Moves the camera between its day and night picture. _image_switch_day_night reads the switch
// section, picks a scene by switch_mode and publishes it, then hands over to switch_common for
// mode 0 or to image_switch_day_night_sche_auto for modes 1 and 2. Both paths leave the lamp
// requests in g_light_state before they call light_reload_center, which takes no arguments. The
// mutex is held just around those writes and is released before the call.
void store_type(uint32_t type)
{
    ds_write(IMAGE_TYPE_STATUS_PATH, &type, sizeof type);
}

int switch_common(uint32_t day, const ImageSwitch &sw)
{
    const ImageCap &cap = *image_cap_or_zero();
    LIB_LOG(1, "[CAMERA]common mode switch to [%s]", day ? "day" : "night");
    uint32_t type = sw.image_scene_mode_common;
    ImageCommonPara p;
    // The range test comes first, so no section path is asked for a type other than 0 or 1.
    if (type > 1 || !read_section(image_type_section_path(type), &p, sizeof p)) {
        LIB_LOG(3, "[CAMERA]Read image common error.");
        return -1;
    }
    // At least one lamp must be on auto (2); otherwise the requests and the stored type stay as
    // they were.
    if (p.inf_type != 2 && p.wtl_type != 2) {
        LIB_LOG(3, "[CAMERA]inf or wtl is neither auto type.");
        return -1;
    }
    {
        std::lock_guard<std::mutex> l(g_light_state.mu);
        // A lamp that is not on auto, or that the camera lacks, keeps its earlier request. With
        // inf_type 2, wtl_type 0 and day 0, ir_request becomes 1 and wl_request is left alone.
        if (p.inf_type == 2 && (cap.lamp_types & IMAGE_LAMP_IR))
            g_light_state.ir_request = day ? 0 : 1;
        if (p.wtl_type == 2 && (cap.lamp_types & IMAGE_LAMP_WL))
            g_light_state.wl_request = day ? 0 : 1;
    }
    store_type(type);
    light_reload_center();
    return 0;
}

// 0 or 1 as given, auto by day and night; false for anything else.
bool request_of(int lamp_mode, uint32_t day, uint32_t &out)
{
    if (lamp_mode == 0 || lamp_mode == 1) {
        out = static_cast<uint32_t>(lamp_mode);
        return true;
    }
    if (lamp_mode == 2) {
        out = day ? 0 : 1;
        return true;
    }
    // out is not written here, so a caller must not use it after false.
    return false;
}

} // namespace

extern "C" int image_switch_day_night_sche_auto(uint32_t day, int32_t type)
{
    const ImageCap &cap = *image_cap_or_zero();
    if (!cap.daynight_subdivision) {
        type = day ? IMAGE_TYPE_DAY : IMAGE_TYPE_NIGHT;
    } else {
        ImageSwitch sw;
        // 3 is no valid mode, so a failed read ends in the same refusal as a wrong mode.
        uint32_t mode = 3;
        if (!read_section(IMAGE_SWITCH_PATH, &sw, sizeof sw))
            LIB_LOG(3, "[CAMERA]load switch mode failed");
        else
            mode = sw.switch_mode;
        if (mode != 1 && mode != 2) {
            LIB_LOG(3, "[CAMERA]Error switch type");
            return -1;
        }
    }
    do {
        if (type < 2) {
            LIB_LOG(3, "[CAMERA]common type is not allowed now.");
            LIB_LOG(3, "[CAMERA]image_ir_reconfig failed");
            break;
        }
        if (cap.lamp_types & IMAGE_LAMP_IR) {
            uint32_t req;
            if (!request_of(get_inf_type(static_cast<uint32_t>(type)), day, req)) {
                LIB_LOG(3, "[CAMERA]inf type error.");
                LIB_LOG(3, "[CAMERA]image_ir_reconfig failed");
                break;
            }
            std::lock_guard<std::mutex> l(g_light_state.mu);
            g_light_state.ir_request = req;
        }
        if (cap.lamp_types & IMAGE_LAMP_WL) {
            uint32_t req;
            if (!request_of(get_wtl_type(static_cast<uint32_t>(type)), day, req)) {
                LIB_LOG(3, "[CAMERA]wtl type error.");
                LIB_LOG(3, "[CAMERA]image_ir_reconfig failed");
                break;
            }
            std::lock_guard<std::mutex> l(g_light_state.mu);
            g_light_state.wl_request = req;
        }
        // 0 lets the picture settings be applied now, -1 is logged, and other results skip the
        // settings silently.
        int r = light_reload_center();
        if (r == -1)
            LIB_LOG(3, "[CAMERA]image_ir_reconfig failed");
        else if (r == 0)
            _image_isp_reconfig(type);
    } while (false);
    // Reached after the breaks above too: lamp failures are logged, yet the type is recorded and 0
    // returned.
    store_type(static_cast<uint32_t>(type));
    return 0;
}

extern "C" int _image_switch_day_night(uint32_t day)
{
    // Counts as success, with scene, lamps and stored type unchanged.
    if (is_lens_mask_on() || stain_test_needed())
        return 0;
    ImageSwitch sw;
    if (!read_section(IMAGE_SWITCH_PATH, &sw, sizeof sw)) {
        LIB_LOG(3, "[CAMERA]Read image switch error.");
        return -1;
    }
    const CameraImageOps *c = cam();
    if (!c)
        return -1;
    uint32_t scene;
    switch (sw.switch_mode) {
    case 0:
        scene = sw.image_scene_mode_common;
        break;
    case 1:
        scene = day ? sw.image_scene_mode_autoday : sw.image_scene_mode_autonight;
        break;
    case 2:
        scene = day ? sw.image_scene_mode_shedday : sw.image_scene_mode_shednight;
        break;
    default:
        LIB_LOG(3, "[CAMERA]wrong switch mode.");
        return -1;
    }
    {
        std::lock_guard<std::mutex> l(g_light_state.mu);
        g_light_state.cur_scene_type = scene;
    }
    if (c->set_isp_flag)
        c->set_isp_flag(scene);
    if (sw.switch_mode == 0)
        return switch_common(day, sw);
    // The scene is an offset from the base: mode 1 by day with scene 2 gives IMAGE_TYPE_AUTO_DAY +
    // 2. Without daynight_subdivision the callee replaces this sum.
    int32_t base = sw.switch_mode == 1 ? (day ? IMAGE_TYPE_AUTO_DAY : IMAGE_TYPE_AUTO_NIGHT)
                                       : (day ? IMAGE_TYPE_SHED_DAY : IMAGE_TYPE_SHED_NIGHT);
    return image_switch_day_night_sche_auto(day, base + static_cast<int32_t>(scene));
}
