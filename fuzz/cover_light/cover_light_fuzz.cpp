// Outside input of the covers, the LEDs and light control: the messages any
// process on the bus may send (LED state 62, light alarm 0x7006, SD-card
// event 0x7001, light-control notice 0x9c, pan/tilt state 0x700a), the
// resolution text the covers are sized from, and the parameters of the
// three region actions (cover, area compensation, white balance). The first
// byte picks which; the rest is the input. The product's defaults are loaded
// once into a root of the target's own; light control runs over a lamp
// table of the target's own.
#include <cstdint>
#include <cstring>
#include <string>

#include "app/models.h"
#include "camera/camera_shared_models.h"
#include "camera/cover.h"
#include "camera/image_extras.h"
#include "camera/led_rule.h"
#include "camera/light_control.h"
#include "core/datastore/ds_config.h"
#include "core/models/models.h"
#include "fuzz/ds_request/ds_fuzz_root.h"
#include "media/video_models/video_models.h"

namespace {

bool g_ready = false;
LibImageOps g_ops;
LibImageHandle g_handle;

int centre(const LightCenterPara *, uint32_t mask)
{
    if (mask == 0 || mask > 0x3f)
        __builtin_trap();
    return 0;
}
int factory(uint8_t) { return 0; }

void setup()
{
    ds_fuzz::make_root("/tmp/orva-fuzz-cover-XXXXXX", ORVA_FUZZ_ROOTFS);
    ds_fuzz::start();
    msg_set_debug_level(3, 0);
    orva_models_register();
    camera_models_register();
    video_models_register();
    if (ds_modeling() != 0)
        std::abort();
    ds_load_default_config();
    ds_init_module();
    ds_fuzz::ready();
    std::memset(&g_ops, 0, sizeof g_ops);
    g_ops.light_center_para_reload = centre;
    g_ops.factory_wl_set = factory;
    g_handle.ops = &g_ops;
    light_control_test_reset(&g_handle);
    g_ready = true;
}

// Runs an action with root rights on a parameter text; the stored regions
// must pass the check afterwards, whatever the text was.
void action(int (*fn)(ds_request *, json_object *), const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    json_object *param = json_tokener_parse(text.c_str());
    ds_request req{};
    req.rights = 7;
    req.method = 5;
    JsoPtr request(jso_new_obj());
    req.request = request.get();
    req.answer = jso_new_obj();
    fn(&req, param);
    json_object_put(req.answer);
    json_object_put(param);
    for (int n = 1; n <= 4; n++) {
        CoverRegion r;
        char path[32];
        std::snprintf(path, sizeof path, "/cover/region_info_%d", n);
        if (ds_read(path, &r, sizeof r) == static_cast<int>(sizeof r) &&
            (r.width < 28 || r.height < 28 || r.x_coor + r.width > 10000 || r.y_coor + r.height > 10000))
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!g_ready)
        setup();
    if (size < 1)
        return 0;
    const uint8_t which = data[0] % 9;
    data++;
    size--;
    const void *p = size ? data : nullptr;
    const uint32_t n = static_cast<uint32_t>(size);
    switch (which) {
    case 0:
        led_rule_call_handle(MSG_LED_STATE, p, n);
        break;
    case 1:
        light_alarm_register_event(MSG_ALARM_LIGHT, p, n);
        smart_full_color_register_event(MSG_ALARM_LIGHT, p, n);
        light_control_tick();
        break;
    case 2:
        sd_card_in_callback(0x7001, p, n);
        break;
    case 3:
        light_control_notify_cb(MSG_LIGHT_CONTROL_NOTIFY, p, n);
        break;
    case 4:
        reload_ptz_status_info_callback(0x700a, p, n);
        break;
    case 5: {
        VideoMain v;
        if (ds_read(VIDEO_MAIN_PATH, &v, sizeof v) != static_cast<int>(sizeof v))
            __builtin_trap();
        std::memset(v.resolution, 0, sizeof v.resolution);
        std::memcpy(v.resolution, data, size < sizeof v.resolution ? size : sizeof v.resolution);
        ds_write(VIDEO_MAIN_PATH, &v, sizeof v);
        CoverAttr a;
        std::memset(&a, 0, sizeof a);
        if (cover_load_regions(&a) == 0 && a.count > COVER_MAX_RECTS)
            __builtin_trap();
        break;
    }
    case 6:
        action(add_cover_regions, data, size);
        break;
    case 7:
        action(add_ac_regions, data, size);
        break;
    default:
        action(add_wb_regions, data, size);
        break;
    }
    inet_run_once(0);
    return 0;
}
