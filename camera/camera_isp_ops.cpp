// The camera ISP layer's table, state, start and stop, the IR LED lock
// message, the IQ day/night mode and the value mappings.
#include <string.h>
#include <unistd.h>

#include <cmath>

#include "camera/camera_isp_internal.h"
#include "core/datastore/ds.h"
#include "core/models/models.h"

namespace camisp {
namespace {

// Owns the one State that the other sources reach through state(), and the table through which
// callers drive the layer. A caller gets the table from camera_image_get_ops and may go by slot
// number through camera_image_ops_call, which casts untyped data to the type the operation takes.
// Start applies the lens variants before it attaches the lock handler; stop undoes only the
// handler. The mapping functions use no state and return clamped 32-bit values.
State g_state;
void (*g_sleep_hook)(uint32_t) = nullptr;

// An entry's place is its slot number in camera_image_ops_call. The slotN entries are null and
// give -1 there, while the two nop entries answer 0, so a call on them succeeds.
const CameraImageOps k_ops = {
    .mirror_set = camera_image_mirror_set,
    .luma_set = camera_image_luma_set,
    .contrast_set = camera_image_contrast_set,
    .saturation_set = camera_image_saturation_set,
    .sharpness_set = camera_image_sharpness_set,
    .exposure_set = camera_image_exposure_set,
    .slot6 = nullptr,
    .wdr_set = camera_image_wdr_set,
    .slot8 = nullptr,
    .slot9 = nullptr,
    .area_compensation_set = camera_image_area_compensation_set,
    .white_balance_set = camera_image_white_balance_set,
    .ir_on = camera_image_ir_on,
    .ir_off_request = camera_image_ir_off_request,
    .ir_init = camera_image_ir_init,
    .wl_init = camera_image_wl_init,
    .wl_deinit = camera_image_wl_deinit,
    .wl_on = camera_image_wl_on,
    .wl_off = camera_image_wl_off,
    .nop19 = camera_image_op_nop,
    .slot20 = nullptr,
    .slot21 = nullptr,
    .slot22 = nullptr,
    .show_iso_info = camera_image_show_ISO_info,
    .stain_test = camera_stain_test_handle,
    .hlc_set = camera_image_hlc_set,
    .nop26 = camera_image_op_nop,
    .slot27 = nullptr,
    .slot28 = nullptr,
    .slot29 = nullptr,
    .init_once = camera_image_init_once,
    .fss_exposure_set = camera_image_fss_exposure_set,
    .set_isp_flag = camera_image_set_isp_flag,
    .default_isp_para_reload = camera_image_default_isp_para_reload,
    .deinit = camera_image_deinit,
    .get_ae_target = camera_image_get_ae_target,
    .set_ae_target = camera_image_set_ae_target,
    .flicker_set = camera_image_flicker_set,
};

// The standard tuning files that may have per-lens variants.
const char *const k_lens_files[] = {
    "/tmp/base-files/cfg/isp_day.bin",      "/tmp/base-files/cfg/isp_night.bin",
    "/tmp/base-files/cfg/isp_night_near.bin", "/tmp/base-files/cfg/isp_night_wl.bin",
    "/tmp/base-files/cfg/hdr_day.bin",
};

} // namespace

State &state()
{
    return g_state;
}

// The night bit wins: word 0x01 with wl_night 1 is Night, word 0x80 with wl_night 1 is WhiteLamp.
Light light()
{
    if (g_state.word.load() & kStateIrNight)
        return Light::Night;
    return g_state.wl_night.load() == 1 ? Light::WhiteLamp : Light::Day;
}

void sleep_ms(uint32_t ms)
{
    if (g_sleep_hook)
        g_sleep_hook(ms);
    else
        usleep(ms * 1000u);
}

bool profile_path(uint32_t profile, const char *section, char *out, size_t size)
{
    const char *model = image_profile_model_name(profile);
    if (!model)
        return false;
    int n = snprintf(out, size, "/%s/%s", model, section);
    // snprintf returns the length it needed, so n equal to size already means a cut path.
    return n > 0 && (size_t)n < size;
}

bool read_section(const char *path, void *buf, uint32_t size)
{
    memset(buf, 0, size);
    return ds_read(path, buf, size) == (int)size;
}

bool read_profile(uint32_t profile, const char *section, void *buf, uint32_t size)
{
    char path[96];
    // For a bad profile or a path that does not fit, read_section does not run and buf is not even
    // cleared.
    return profile_path(profile, section, path, sizeof path) && read_section(path, buf, size);
}

bool read_gpio_attr(IrGpioAttr *attr)
{
    return read_section("/image_profile/ir_gpio_attr", attr, sizeof *attr);
}

} // namespace camisp

using namespace camisp;

extern "C" int camera_image_get_ops(const CameraImageOps **out)
{
    if (!out)
        return -1;
    *out = &k_ops;
    return 0;
}

// data must point to the type that the slot's case casts it to; nothing here can check it. A -1
// stands for a null table or an empty or unknown slot, but also for an operation's own failure.
extern "C" int camera_image_ops_call(const CameraImageOps *o, uint32_t slot, uint32_t arg, void *data)
{
    if (!o)
        return -1;
    auto i32 = static_cast<const int32_t *>(data);
    switch (slot) {
    case 0: return o->mirror_set ? o->mirror_set(arg) : -1;
    case 1: return o->luma_set ? o->luma_set(arg, i32) : -1;
    case 2: return o->contrast_set ? o->contrast_set(arg, i32) : -1;
    case 3: return o->saturation_set ? o->saturation_set(arg, i32) : -1;
    case 4: return o->sharpness_set ? o->sharpness_set(arg, i32) : -1;
    case 5: return o->exposure_set ? o->exposure_set(arg, static_cast<const CameraExposureSettings *>(data)) : -1;
    case 7: return o->wdr_set ? o->wdr_set(arg, static_cast<const CameraWdrSettings *>(data)) : -1;
    case 10:
        return o->area_compensation_set
                   ? o->area_compensation_set(arg, static_cast<const CameraAreaCompSettings *>(data))
                   : -1;
    case 11: return o->white_balance_set ? o->white_balance_set(arg, static_cast<const CameraWbSettings *>(data)) : -1;
    case 12: return o->ir_on ? o->ir_on() : -1;
    case 13: return o->ir_off_request ? o->ir_off_request() : -1;
    case 14: return o->ir_init ? o->ir_init() : -1;
    case 15: return o->wl_init ? o->wl_init() : -1;
    case 16: return o->wl_deinit ? o->wl_deinit() : -1;
    case 17: return o->wl_on ? o->wl_on(arg) : -1;
    case 18: return o->wl_off ? o->wl_off(arg) : -1;
    case 19: return o->nop19 ? o->nop19(arg) : -1;
    case 23: return o->show_iso_info ? o->show_iso_info() : -1;
    case 24: return o->stain_test ? o->stain_test(arg) : -1;
    case 25: return o->hlc_set ? o->hlc_set(arg, i32) : -1;
    case 26: return o->nop26 ? o->nop26(arg) : -1;
    case 30: return o->init_once ? o->init_once() : -1;
    case 31: return o->fss_exposure_set ? o->fss_exposure_set(arg) : -1;
    case 32: return o->set_isp_flag ? o->set_isp_flag(arg) : -1;
    case 33: return o->default_isp_para_reload ? o->default_isp_para_reload() : -1;
    case 34: return o->deinit ? o->deinit() : -1;
    case 35: return o->get_ae_target ? o->get_ae_target(static_cast<CameraAeTarget *>(data)) : -1;
    case 36: return o->set_ae_target ? o->set_ae_target(static_cast<const CameraAeTarget *>(data)) : -1;
    case 37: return o->flicker_set ? o->flicker_set(arg) : -1;
    default: return -1;   // the empty slots 6, 8, 9, 20..22, 27..29 and anything past 37
    }
}

// camera_image_init does not test the flag itself; going through here keeps a repeated start from
// attaching the handler again.
extern "C" int camera_image_init_once(void)
{
    if (g_state.inited.load() == 0)
        camera_image_init();
    return 0;
}

extern "C" int camera_image_init(void)
{
    ZtManageInfo info;
    if (read_section(ZT_MANAGE_INFO_PATH, &info, sizeof info)) {
        // lens_name may fill its whole field without a terminator; the extra zero byte ends it.
        char lens[sizeof info.lens_name + 1] = {};
        memcpy(lens, info.lens_name, sizeof info.lens_name);
        // An empty name means no lens files; the handler below is attached in either case.
        if (lens[0])
            for (const char *f : k_lens_files)
                isp_file_proc_for_Multiple_lens(f, lens);
    }
    msg_attach_handler(MSG_IR_LED_LOCK, camera_image_ir_led_lock_callback);
    g_state.inited = 1;
    return 0;
}

// Acts only after an init, so a second call does nothing. The other state words keep their values.
extern "C" int camera_image_deinit(void)
{
    if (g_state.inited.load() == 1) {
        msg_detach_handler(MSG_IR_LED_LOCK, camera_image_ir_led_lock_callback);
        g_state.inited = 0;
    }
    return 0;
}

extern "C" int camera_image_ir_led_lock_callback(uint32_t, const void *data, uint32_t len)
{
    // One u32; a shorter payload carries no lock value and changes nothing.
    if (!data || len < 4) {
        CAM_LOG(3, "[CAMERA]ir led lock payload of %u bytes ignored.", len);
        return 0;
    }
    uint32_t v;
    memcpy(&v, data, 4);
    // Only stored: camera_image_ir_on looks at it just before it lights separate LEDs, so a lock
    // that arrives later does not darken LEDs that are already on.
    g_state.ir_led_lock = v;
    CAM_LOG(3, "[CAMERA]set g_ir_led_lock_flag %d ...", (int)v);
    return 0;
}

// Takes effect with the next file choice. Values of 5 and up are kept as given and select row 0
// there.
extern "C" int camera_image_set_isp_flag(uint32_t variant)
{
    g_state.isp_variant = variant;
    return 0;
}

extern "C" int camera_image_op_nop(uint32_t)
{
    return 0;
}

extern "C" int camera_image_is_ir_night(void)
{
    return (g_state.word.load() & kStateIrNight) ? 1 : 0;
}

extern "C" uint32_t camera_image_state_word(void)
{
    return g_state.word.load();
}

extern "C" uint32_t camera_image_wl_night_flag(void)
{
    return g_state.wl_night.load();
}

extern "C" uint32_t camera_image_ir_led_lock(void)
{
    return g_state.ir_led_lock.load();
}

extern "C" int camera_image_set_iq_mode(uint32_t night)
{
    uint32_t mode = night ? 1 : 0;
    int r = MI_ISP_IQ_SetIQMode(0, &mode);
    // Any ISP error becomes -1, so a caller that logs the result in hex shows 0xffffffff and not
    // the ISP's code.
    return r ? -1 : 0;
}

// Follows the line through points 0 and 1, or through points 1 and 2 when x1 < v <= x2. For (0,0),
// (50,100), (100,300) and v 75, r is 25 / 50 = 0.5 and the result 100 + 0.5 * 200 = 200.
extern "C" int32_t camera_image_curve_map(double v, double x0, double x1, double x2, double y0, double y1, double y2)
{
    double xa = x0, ya = y0, xb = x1, yb = y1;
    if (v > x1 && v <= x2) {
        xa = x1;
        ya = y1;
        xb = x2;
        yb = y2;
    }
    // A segment without width gives r 0, so the result is its left y and nothing is divided by
    // zero.
    double r = xb <= xa ? 0 : (v - xa) / (xb - xa);
    double out = ya + r * (yb - ya);
    // Beyond what a 32-bit value holds the result is clamped, not undefined.
    out = std::fmax(-2147483648.0, std::fmin(2147483647.0, out));
    return (int32_t)out;
}

// With min 20 and max 220, p 25 gives 20 + 0.25 * 200 = 70. p is not limited to 0..100: 150 gives
// 320. The cast drops any fraction.
extern "C" int32_t camera_image_percent_map(double p, double min, double max)
{
    double out = min + p / 100 * (max - min);
    out = std::fmax(-2147483648.0, std::fmin(2147483647.0, out));
    return (int32_t)out;
}

// Two slopes that meet at def for p 50, so def need not lie midway. With max 200, def 100 and min
// 50, p 75 gives 100 + 2 * 25 = 150 and p 25 gives 100 - 1 * 25 = 75.
extern "C" int32_t camera_image_percent_map_mid(double max, double def, double min, double p)
{
    double out = p > 50 ? def + (max - def) / 50 * (p - 50) : def - (def - min) / 50 * (50 - p);
    out = std::fmax(-2147483648.0, std::fmin(2147483647.0, out));
    return (int32_t)out;
}

// Null brings back the real sleep. The pointer is not atomic, so set it while no other thread
// calls sleep_ms.
extern "C" void camera_isp_set_sleep_hook(void (*hook)(uint32_t ms))
{
    g_sleep_hook = hook;
}

extern "C" void camera_isp_reset_state(void)
{
    // Done first, as camera_image_deinit detaches the handler only while inited is 1; it also
    // clears that flag. The values below are State's initial ones, so a new field needs its line
    // here. The sleep hook stays.
    if (g_state.inited.load())
        camera_image_deinit();
    g_state.word = 0;
    g_state.wl_night = 0;
    g_state.isp_variant = 0;
    g_state.last_night = 0;
    g_state.last_wl = 0;
    g_state.ir_led_lock = 0;
    g_state.mirror_first = 1;
    for (auto &s : g_state.saved_speed)
        s = -1;
    g_state.stain_test = 0;
}
