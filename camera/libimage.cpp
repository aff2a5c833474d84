// The image library's handles, its operations table and thin dispatchers to
// the camera ISP layer, the shared timers, and the OSD table.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "camera/image_models.h"
#include "camera/libimage_internal.h"
#include "core/datastore/ds.h"
#include "core/models/models.h"
#include "platform/inet.h"

namespace libimage {

// Holds the light state shared by the image library and passes calls from its operations table on
// to the camera layer. libimage_init creates two timers and publishes the camera table in g_cam;
// before that, operations that need the table return -1. Light requests change g_light_state under
// its mutex and then, unless they only store a value, call light_reload_center to act on it. The
// OSD side has its own table, which libosd_init fetches through a binder set beforehand. Handles
// hold nothing but a pointer to a constant table, so all of them share this state.
LightState g_light_state;
// An id of -1 means that no timer exists; libimage_init and libimage_deinit decide by it what to
// create or delete.
zt_timer_t g_delay_setting_light_timer = {-1, nullptr, nullptr};
zt_timer_t g_blink_timer = {-1, nullptr, nullptr};
// A bare timer id rather than a zt_timer_t, so it is removed with inet_del_timer. libimage_init
// does not create it, but libimage_deinit deletes it if it is set.
int g_wl_keepalive_timer = -1;

namespace {

std::atomic<const CameraImageOps *> g_cam{nullptr};
std::atomic<const CameraOsdOps *> g_osd{nullptr};
// Stays null until libosd_set_binder is called, and libosd_init fails if it then has neither a
// binder nor a table.
const CameraOsdOps *(*g_osd_binder)(void) = nullptr;

void delay_timer_cb(void *) { delay_setting_light_timer_handle(); }
void blink_timer_cb(void *) { blink_timer_handle(); }

} // namespace

// The acquire load pairs with the release store in libimage_init, so a thread that sees the
// pointer also sees what was written before it was published.
const CameraImageOps *cam() { return g_cam.load(std::memory_order_acquire); }

// A short read counts as failure, so size must be the full size of the section.
bool read_section(const char *path, void *buf, uint32_t size)
{
    return ds_read(path, buf, size) == static_cast<int>(size);
}

bool write_notice(const char *path, const void *buf, uint32_t size)
{
    return ds_advanced_write(path, buf, size, DS_FLAG_NOTIFY) >= 0;
}

// The leading :: selects the global function with four arguments. Without it the name would find
// this function, which takes none.
bool stain_test_needed()
{
    return ::stain_test_needed("[CAMERA]get mac addr failed", LIBIMAGE_LOG_MODULE, LIBIMAGE_LOG_SUBMODULE, 3) != 0;
}

} // namespace libimage

using namespace libimage;

// The camera layer has no smart infrared or smart white-lamp process
// (slots 9 and 21 are empty): starting one is logged as missing.
extern "C" int smart_ir_process_handle(uint32_t)
{
    const CameraImageOps *c = cam();
    if (!c || !c->slot9) {
        LIB_LOG(3, "[CAMERA]image_smart_ir_process is NULL.");
        return -1;
    }
    return 0;
}

extern "C" int smart_wtl_process_handle(uint32_t)
{
    const CameraImageOps *c = cam();
    if (!c || !c->slot21) {
        LIB_LOG(3, "[CAMERA]image_smart_wtl_process is NULL.");
        return -1;
    }
    return 0;
}

namespace {

// ---------------------------------------------------------------- dispatchers

#define CAM_SLOT(member) (cam() && cam()->member)

// The pattern of the plain dispatchers: a missing camera table and an empty slot both give -1, and
// otherwise the camera layer's own result is passed on.
int _image_mirror_set(uint32_t flip) { return CAM_SLOT(mirror_set) ? cam()->mirror_set(flip) : -1; }
int _image_luma_set(uint32_t p, const int32_t *v) { return CAM_SLOT(luma_set) ? cam()->luma_set(p, v) : -1; }
int _image_contrast_set(uint32_t p, const int32_t *v)
{
    return CAM_SLOT(contrast_set) ? cam()->contrast_set(p, v) : -1;
}
int _image_saturation_set(uint32_t p, const int32_t *v)
{
    return CAM_SLOT(saturation_set) ? cam()->saturation_set(p, v) : -1;
}
// Takes an image type where its neighbours take a profile, so the type is converted before the
// call.
int _image_sharpness_set(int32_t type, const int32_t *v)
{
    return CAM_SLOT(sharpness_set) ? cam()->sharpness_set(image_type_profile(type), v) : -1;
}
int _image_exposure_set(uint32_t p, const CameraExposureSettings *s)
{
    return CAM_SLOT(exposure_set) ? cam()->exposure_set(p, s) : -1;
}
// Slot 6 of the camera table is empty on this chip.
int _image_backlight_set(uint32_t, const void *)
{
    const CameraImageOps *c = cam();
    return c && c->slot6 ? 0 : -1;
}
// Slot 8 of the camera table (the smart-infrared setting) is empty: nothing
// to apply is no failure.
int _image_smartir_set(uint32_t, const void *) { return 0; }
int _image_white_balance_set(uint32_t p, const CameraWbSettings *s)
{
    return CAM_SLOT(white_balance_set) ? cam()->white_balance_set(p, s) : -1;
}

// The inner block releases the mutex before light_reload_center runs. A std::mutex cannot be
// locked twice by one thread, so holding it across the call would deadlock as soon as the light
// state is locked in there.
int _image_ir_request_set(uint32_t request)
{
    {
        std::lock_guard<std::mutex> l(g_light_state.mu);
        g_light_state.ir_request = request;
    }
    return light_reload_center();
}

int _image_ir_init()
{
    DnBasicParams dn;
    // The values read are not used; the read only makes an unreadable section fail before the
    // camera layer is called.
    if (!read_section(DN_PARAMS_BASIC_PATH, &dn, sizeof dn)) {
        LIB_LOG(3, "[CAMERA]Read dn params error.");
        return -1;
    }
    // The camera layer takes the lines from its own GPIO record, the same
    // numbers as those of the day/night parameters.
    return CAM_SLOT(ir_init) ? cam()->ir_init() : -1;
}

// Returns a snapshot: the status may change as soon as the lock is released.
int _image_get_ir_status()
{
    std::lock_guard<std::mutex> l(g_light_state.mu);
    return static_cast<int>(g_light_state.cur_ir_status);
}
int _image_get_ir_setting_flag()
{
    std::lock_guard<std::mutex> l(g_light_state.mu);
    return g_light_state.ir_setting_flag;
}
int _image_get_wl_status()
{
    std::lock_guard<std::mutex> l(g_light_state.mu);
    return static_cast<int>(g_light_state.cur_wl_status);
}
int _image_wl_init() { return CAM_SLOT(wl_init) ? cam()->wl_init() : -1; }

// Request 2 is refused before the state is touched, whereas _image_ir_request_set takes any value.
int _image_wl_request_set(uint32_t request)
{
    if (request == 2)
        return -1;
    {
        std::lock_guard<std::mutex> l(g_light_state.mu);
        g_light_state.wl_request = request;
    }
    return light_reload_center();
}

// Stores the request without calling light_reload_center, so this call alone does not act on the
// lamp.
int _image_wl_request_store(uint32_t request)
{
    if (request == 2)
        return -1;
    std::lock_guard<std::mutex> l(g_light_state.mu);
    g_light_state.wl_request = request;
    return 0;
}

// The flag is kept apart from wl_request, so setting or clearing it leaves an ordinary lamp
// request in place.
int _image_factory_wl_set(uint8_t flag)
{
    {
        std::lock_guard<std::mutex> l(g_light_state.mu);
        g_light_state.factory_mode_wl_on = flag;
    }
    return light_reload_center();
}

int _image_wl_deinit() { return CAM_SLOT(wl_deinit) ? cam()->wl_deinit() : -1; }
int _image_show_ISO_info() { return CAM_SLOT(show_iso_info) ? cam()->show_iso_info() : -1; }

int _image_cmd_set_ir_on(uint8_t flag)
{
    {
        std::lock_guard<std::mutex> l(g_light_state.mu);
        g_light_state.cmd_set_ir_on = flag;
    }
    return light_reload_center();
}

int _image_hlc_set(uint32_t p, const int32_t *v) { return CAM_SLOT(hlc_set) ? cam()->hlc_set(p, v) : -1; }
// The slot takes only the profile, so the values argument is not passed on.
int _image_dehaze_set(uint32_t p, const int32_t *) { return CAM_SLOT(nop26) ? cam()->nop26(p) : -1; }

int _image_camera_callback_init()
{
    if (!CAM_SLOT(init_once)) {
        LIB_LOG(1, "[CAMERA]image_camera_callback_init is not supported.");
        return -1;
    }
    return cam()->init_once();
}

int _image_scene_type_set(uint32_t scene)
{
    const CameraImageOps *c = cam();
    // Tested before the lock so that an unsupported call leaves the scene history as it was.
    if (!c || !c->set_isp_flag)
        return -1;
    {
        std::lock_guard<std::mutex> l(g_light_state.mu);
        // Must run before the next line overwrites the current scene. With scene 1 current,
        // setting 2 leaves last 1 and current 2; setting 2 again makes both 2. The history moves
        // on even if set_isp_flag then fails.
        g_light_state.last_scene_type = g_light_state.cur_scene_type;
        g_light_state.cur_scene_type = scene;
    }
    return c->set_isp_flag(scene);
}

int _image_default_isp_para_reload()
{
    return CAM_SLOT(default_isp_para_reload) ? cam()->default_isp_para_reload() : -1;
}
int _image_flicker_set(uint32_t mode) { return CAM_SLOT(flicker_set) ? cam()->flicker_set(mode) : -1; }
// The camera layer has no operation behind this slot.
int _image_camera_op38() { return -1; }

// Copies the status under the lock and acts after releasing it. The return value is 0 whether or
// not the process handler ran or succeeded.
int _image_smart_ir_trigger(uint32_t arg)
{
    uint32_t ir;
    {
        std::lock_guard<std::mutex> l(g_light_state.mu);
        ir = g_light_state.cur_ir_status;
    }
    if (ir == 1)
        smart_ir_process_handle(arg);
    return 0;
}

int _image_smart_wtl_trigger(uint32_t arg)
{
    bool run;
    {
        std::lock_guard<std::mutex> l(g_light_state.mu);
        // The three conditions are read under one lock, so they belong to the same moment. A lamp
        // that was started by hand keeps the smart process out.
        run = g_light_state.cur_wl_status == 1 && g_light_state.night_vision_mode == NVM_WTL &&
              !g_light_state.wtl_manual_start_flag;
    }
    if (run)
        smart_wtl_process_handle(arg);
    return 0;
}

#undef CAM_SLOT

// Filled by position, so the order must follow LibImageOps. Swapping two entries of the same
// signature, such as contrast and saturation, would compile without a warning. Five entries are
// null, at index 20 and 34 to 37 counted from 0, and a caller must test those before the call.
const LibImageOps k_ops = {
    _image_mirror_set,
    _image_luma_set,
    _image_contrast_set,
    _image_saturation_set,
    _image_sharpness_set,
    _image_exposure_set,
    _image_backlight_set,
    _image_smartir_set,
    _image_white_balance_set,
    _image_ir_request_set,
    _image_ir_init,
    _image_isp_reconfig,
    _image_switch_day_night,
    _image_get_ir_status,
    _image_get_ir_setting_flag,
    _image_get_wl_status,
    _image_wl_init,
    _image_wl_request_set,
    _image_wl_request_store,
    _image_wl_manual_switch,
    nullptr,
    _image_factory_wl_set,
    _image_wl_deinit,
    _image_show_ISO_info,
    _image_stain_test_handle,
    _image_light_center_para_reload,
    _image_cmd_set_ir_on,
    _image_get_mpp_cap,
    _image_hlc_set,
    _image_dehaze_set,
    _image_camera_callback_init,
    _image_fss_face_compensation_reconfig,
    _image_scene_type_set,
    _image_default_isp_para_reload,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    _image_flicker_set,
    _image_camera_op38,
    _image_smart_ir_trigger,
    _image_smart_wtl_trigger,
};

// ---------------------------------------------------------------- OSD table

int osd_forward(int k, void *a, void *b, void *c)
{
    const CameraOsdOps *o = g_osd.load();
    if (!o || !o->slot[k])
        return k == 5 ? 0 : -1;
    return o->slot[k](a, b, c);
}
// A plain function pointer cannot carry a slot number, so the template makes one function for
// each. Only slots 0 to 5 are offered to callers; 6 and 7 are kept for libosd_init and
// libosd_deinit.
template <int K>
int osd_slot(void *a, void *b, void *c)
{
    return osd_forward(K, a, b, c);
}
const LibOsdOps k_osd_ops = {{osd_slot<0>, osd_slot<1>, osd_slot<2>, osd_slot<3>, osd_slot<4>, osd_slot<5>}};

} // namespace

extern "C" const LibImageOps *libimage_ops(void) { return &k_ops; }

// Returns null when memory runs out. The caller owns the handle and gives it back through
// libimage_destroy. Creating one does not start the timers or fetch the camera table; that is left
// to libimage_init.
extern "C" LibImageHandle *libimage_create(void)
{
    auto *h = static_cast<LibImageHandle *>(std::malloc(sizeof(LibImageHandle)));
    if (h)
        h->ops = &k_ops;
    return h;
}

// Only the handle goes: the blink and keep-alive timers are shared by every
// handle of the process and belong to libimage_init and libimage_deinit.
extern "C" int libimage_destroy(LibImageHandle *handle)
{
    // free accepts null, so a null handle is harmless here.
    std::free(handle);
    return 0;
}

// Each step is skipped if its result is already there, so repeated calls are possible. A failure
// returns at once and undoes nothing, so timers created earlier remain until libimage_deinit.
extern "C" int libimage_init(void)
{
    if (g_delay_setting_light_timer.id == -1) {
        g_delay_setting_light_timer.callback = delay_timer_cb;
        g_delay_setting_light_timer.arg = nullptr;
        if (zt_create_timer(&g_delay_setting_light_timer) != 0) {
            LIB_LOG(3, "[CAMERA]create g_delay_setting_light_timer failed");
            return -1;
        }
    }
    if (g_blink_timer.id == -1) {
        g_blink_timer.callback = blink_timer_cb;
        g_blink_timer.arg = nullptr;
        if (zt_create_timer(&g_blink_timer) != 0) {
            LIB_LOG(3, "[CAMERA]create g_blink_timer failed");
            return -1;
        }
    }
    if (!g_cam.load()) {
        const CameraImageOps *ops = nullptr;
        // The pointer is tested along with the return code, so a success that delivers no table is
        // still treated as a failure.
        if (camera_image_get_ops(&ops) != 0 || !ops)
            return -1;
        g_cam.store(ops, std::memory_order_release);
    }
    return 0;
}

// The timers are removed before the camera layer is closed, as their callbacks belong to the light
// handling that drives it.
extern "C" void libimage_deinit(void)
{
    if (g_wl_keepalive_timer != -1) {
        inet_del_timer(g_wl_keepalive_timer);
        g_wl_keepalive_timer = -1;
    }
    if (g_blink_timer.id != -1)
        zt_del_timer(&g_blink_timer);
    if (g_delay_setting_light_timer.id != -1) {
        zt_stop_timer(&g_delay_setting_light_timer);
        zt_del_timer(&g_delay_setting_light_timer);
    }
    const CameraImageOps *c = g_cam.load();
    // The camera layer's deinit is an optional slot, and without a table there is nothing to
    // close.
    if (c && c->deinit)
        c->deinit();
    // Cleared last, so that the next libimage_init fetches the table again.
    g_cam.store(nullptr);
}

// Installs a table directly. libimage_init then finds g_cam set and does not ask the camera layer
// for one; passing null undoes the binding.
extern "C" void libimage_bind_camera_ops(const CameraImageOps *ops) { g_cam.store(ops); }
extern "C" const CameraImageOps *libimage_camera_ops(void) { return g_cam.load(); }
extern "C" int libimage_delay_timer_id(void) { return g_delay_setting_light_timer.id; }
extern "C" int libimage_blink_timer_id(void) { return g_blink_timer.id; }
extern "C" int libimage_keepalive_timer_id(void) { return g_wl_keepalive_timer; }

extern "C" void libimage_light_state_get(LightStateView *o)
{
    LightState &s = g_light_state;
    // One lock covers the whole copy, so the fields fit together. The values below are assigned by
    // position and must follow the field order of LightStateView.
    std::lock_guard<std::mutex> l(s.mu);
    *o = LightStateView{s.light_ops,       s.factory_mode_wl_on, s.cmd_set_ir_on,   s.blink_lamp_on,
                        s.blink_state,     s.wtl_manual_start_flag, s.ir_setting_flag, s.wl_setting_flag,
                        s.cur_ir_status,   s.cur_wl_status,      s.last_scene_type, s.cur_scene_type,
                        s.night_vision_mode, s.ir_request,       s.wl_request,      s.auto_alarm,
                        s.manual_alarm,    s.motion_event,       s.doorbell_night_event};
}

// Replaces all the listed fields at once, so a caller who wants to change one should start from
// libimage_light_state_get. A change made between the two calls is overwritten.
// light_reload_center is not called, so the new state is not acted on here.
extern "C" void libimage_light_state_set(const LightStateView *i)
{
    LightState &s = g_light_state;
    std::lock_guard<std::mutex> l(s.mu);
    s.light_ops = i->light_ops;
    s.factory_mode_wl_on = i->factory_mode_wl_on;
    s.cmd_set_ir_on = i->cmd_set_ir_on;
    s.blink_lamp_on = i->blink_lamp_on;
    s.blink_state = i->blink_state;
    s.wtl_manual_start_flag = i->wtl_manual_start_flag;
    s.ir_setting_flag = i->ir_setting_flag;
    s.wl_setting_flag = i->wl_setting_flag;
    s.cur_ir_status = i->cur_ir_status;
    s.cur_wl_status = i->cur_wl_status;
    s.last_scene_type = i->last_scene_type;
    s.cur_scene_type = i->cur_scene_type;
    s.night_vision_mode = i->night_vision_mode;
    s.ir_request = i->ir_request;
    s.wl_request = i->wl_request;
    s.auto_alarm = i->auto_alarm;
    s.manual_alarm = i->manual_alarm;
    s.motion_event = i->motion_event;
    s.doorbell_night_event = i->doorbell_night_event;
}

extern "C" uint32_t is_lens_mask_on(void)
{
    uint32_t enabled = 0;
    // An unreadable setting counts as no mask. Otherwise the stored number is returned as it is,
    // not reduced to 0 or 1.
    if (ds_read("/lens_mask/lens_mask_info", &enabled, sizeof enabled) != static_cast<int>(sizeof enabled))
        return 0;
    return enabled;
}

extern "C" LibOsdHandle *libosd_create(void)
{
    auto *h = static_cast<LibOsdHandle *>(std::malloc(sizeof(LibOsdHandle)));
    if (h)
        h->ops = &k_osd_ops;
    return h;
}

extern "C" int libosd_destroy(LibOsdHandle *handle)
{
    std::free(handle);
    return 0;
}

// Must run before the first libosd_init. A table that is already bound stays in use, so a new
// binder takes effect only after a successful libosd_deinit.
extern "C" void libosd_set_binder(const CameraOsdOps *(*binder)(void)) { g_osd_binder = binder; }

extern "C" int libosd_init(void)
{
    if (!g_osd.load()) {
        const CameraOsdOps *o = g_osd_binder ? g_osd_binder() : nullptr;
        if (!o)
            return -1;
        // The table is stored before slot 6 runs and stays bound if that fails, so another attempt
        // goes straight to slot 6 without the binder.
        g_osd.store(o);
    }
    const CameraOsdOps *o = g_osd.load();
    // Runs on each call, also when the table was bound earlier. An empty slot 6 makes the
    // initialisation fail.
    return o->slot[6] ? o->slot[6](nullptr, nullptr, nullptr) : -1;
}

extern "C" int libosd_deinit(void)
{
    const CameraOsdOps *o = g_osd.load();
    if (!o || !o->slot[7])
        return -1;
    // Only -1 counts as failure. The table then stays bound, so the slots keep working and the
    // call can be repeated.
    if (o->slot[7](nullptr, nullptr, nullptr) == -1)
        return -1;
    g_osd.store(nullptr);
    return 0;
}
