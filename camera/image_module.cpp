// The image module: applies the image settings to the camera through one
// handle of the image library, keeps the day/night behaviour configured (the
// mirror, the lens-mask hold, the switch mode with its lamp modes and
// schedules, who holds each lamp, anti-flicker), executes the day/night
// decisions that arrive on message 0x7017, and tells the day/night detector
// (0x812c) and the analytics framework (0x800c) when settings change.
// Everything runs on the event loop.
#include "camera/image_module.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "camera/camera_shared_models.h"
#include "camera/image_extras.h"
#include "camera/image_console.h"
#include "camera/image_model.h"
#include "camera/image_models.h"
#include "camera/libimage.h"
#include "core/datastore/ds.h"
#include "core/datastore/ds_errors.h"
#include "core/models/models.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"

#define IMAGE_LOG_MODULE 3
#define IMAGE_LOG_SUBMODULE 20
// Both log helpers have to stay macros: __func__ and __LINE__ must expand at the place that logs,
// not inside a shared function.
#define IMG_LOG(level, ...) msg_debug(IMAGE_LOG_MODULE, IMAGE_LOG_SUBMODULE, (level), __func__, __LINE__, __VA_ARGS__)
#define IMG_PLOG(...) msg_push_log(4, __func__, __LINE__, __VA_ARGS__)

namespace {

constexpr const char *k_isp_config = "/tmp/base-files/etc/isp.config";
constexpr const char *k_lens_mask_path = "/lens_mask/lens_mask_info";
constexpr const char *k_factory_mode_path = "/zt_manage/factory_mode";

// All state of the module. The copies of the settings (sw, common, scene, the modes) exist so that
// image_reload() can tell what changed; dn_switch_reconfig() reads the store again instead of
// using them. Nothing here is locked, so access has to stay on the event loop.
struct Module {
    LibImageHandle *handle = nullptr;
    const ImageCap *cap = nullptr;
    ImageSwitch sw{};
    ImageCommonPara common[2]{};
    // Entry i belongs to section number i + 2, so the array covers sections 2 to 17. fill_caches()
    // and image_reload() both depend on that offset.
    ImageScenePara scene[16]{};
    // nvm and flip are kept apart from sw because they record what was actually applied. When
    // applying fails they keep the old value, and the next change of the switch section tries
    // again.
    uint32_t dn_mode = 0, wtl_dn_mode = 0, nvm = 0, flip = 0;
    int restart_timer = -1;
    // Day/night reconfiguration.
    int lens_hold = 0;
    // Schedules.
    uint32_t sched_flags = 0;
    // A daily time range in seconds since midnight with lo <= hi. inside tells whether the lamp is
    // on within the range (1) or outside it (0), which is how a range across midnight is stored.
    struct Window {
        uint32_t lo = 0, hi = 0, inside = 0;
    } ir_win, wl_win;
    // The last state the schedule acted on, or -1 for none yet. In schedule mode 2, last_ir holds
    // day (1) or night (0) instead of a lamp state.
    int32_t last_ir = -1, last_wl = -1;
    int sched_timer = -1;
    int sched_mode = 0;
};
Module g;

const ImageLampTypeTexts k_texts = {"[IMAGE]", IMAGE_LOG_MODULE, IMAGE_LOG_SUBMODULE};

const ImageCap *cap()
{
    // The capability record is looked up once and then reused. Before a handle exists the library
    // function is asked directly; a null result is not kept, so the next call asks again.
    if (!g.cap)
        g.cap = g.handle && g.handle->ops ? g.handle->ops->get_mpp_cap(0) : _image_get_mpp_cap(0);
    return g.cap;
}

bool read(const char *path, void *buf, uint32_t size)
{
    // Only a full-length read counts as success, so a section whose stored size differs from the
    // struct is treated like a failed read.
    return ds_read(path, buf, size) == static_cast<int>(size);
}

bool in_notice(const ds_change_notice *n, const char *path)
{
    return ds_path_in_changed_list(n->ids, n->count, path) != 0;
}

void write_lamp_state(uint32_t nvm)
{
    uint32_t v = nvm == NVM_WTL ? 1 : 0;
    ds_advanced_write(IMAGE_DN_LAMP_STATE_PATH, &v, sizeof v, DS_FLAG_NOTIFY);
}

LightCenterPara nvm_para(uint32_t nvm)
{
    // Everything but the night vision mode is zero, so the record is meant to be passed with
    // LIGHT_PARA_NVM, as both callers do.
    LightCenterPara p;
    std::memset(&p, 0, sizeof p);
    p.night_vision_mode = nvm;
    return p;
}

// ---------------------------------------------------------------- schedules

void sched_tick(void *arg);

// Having no timer counts as success, so callers need not check first. When deletion fails the id
// is kept, because the timer may still exist and a later call can try again.
int dn_switch_stop_timer()
{
    if (g.sched_timer == -1)
        return 0;
    if (inet_del_timer(g.sched_timer) != 0) {
        IMG_LOG(3, "[IMAGE]delete timer wrong.");
        return -1;
    }
    g.sched_timer = -1;
    return 0;
}

void window(uint32_t s, uint32_t e, Module::Window &w)
{
    // A start before the end is kept as it is. Otherwise the two are swapped and the meaning
    // inverted: 18:00 to 06:00 gives lo 21600, hi 64800, inside 0, so 23:00 (82800) lies outside
    // and is on, while noon (43200) is off. Equal times give an empty inverted range, which is on
    // all day.
    if (s < e)
        w = {s, e, 1};
    else
        w = {e, s, 0};
}

// Mode 0 takes the lamp times from the common section, or from its back-light variant for scene 1,
// and fills just the windows whose bit is set in g.sched_flags, so the flags must be final before
// the call. Mode 2 takes the day span from the switch section. A failed read returns -1 with the
// windows as they were.
int dn_switch_load_sched(int mode, uint32_t scene)
{
    if (mode == 0) {
        ImageCommonPara p;
        const char *path = scene == 1 ? IMAGE_COMMON_BL_PATH : IMAGE_COMMON_PATH;
        if (!read(path, &p, sizeof p)) {
            IMG_LOG(3, scene == 1 ? "[IMAGE]read image common_back_light error when load schedule"
                                  : "[IMAGE]read image common error when load schedule");
            return -1;
        }
        if (g.sched_flags & 1)
            window(p.inf_start_time, p.inf_end_time, g.ir_win);
        if (g.sched_flags & 2)
            window(p.wtl_start_time, p.wtl_end_time, g.wl_win);
    } else if (mode == 2) {
        ImageSwitch s;
        if (!read(IMAGE_SWITCH_PATH, &s, sizeof s)) {
            IMG_LOG(3, "[IMAGE]read image switch error when load schedule");
            return -1;
        }
        // Here the infrared window is reused for the day span: start and end are stored unswapped,
        // and inside is not consulted in this mode.
        g.ir_win.lo = s.schedule_start_time;
        g.ir_win.hi = s.schedule_end_time;
    }
    IMG_LOG(1, "[IMAGE]load ir schedule: [%d,%d]\nwl schedule: [%d,%d]", (int)g.ir_win.lo, (int)g.ir_win.hi,
            (int)g.wl_win.lo, (int)g.wl_win.hi);
    return 0;
}

int32_t window_state(const Module::Window &w, uint32_t t)
{
    // The start belongs to the range and the end does not, so at the exact end second the state
    // has already changed.
    bool in = w.lo <= t && t < w.hi;
    return (w.inside == 1 ? in : !in) ? 1 : 0;
}

} // namespace

// One schedule check, called directly when a schedule starts and then from the timer. It compares
// the state wanted now with the last one and calls the library on a difference, so ticks between
// two edges do nothing.
extern "C" int dn_switch_sched_timer_handle(int mode)
{
    if (!g.handle || !g.handle->ops) {
        IMG_LOG(3, "[IMAGE]Handler not init.");
        return -1;
    }
    time_t now = orva_time(nullptr);
    struct tm tm;
    if (!orva_localtime_r(&now, &tm)) {
        IMG_LOG(3, "[IMAGE]get local time failed");
        // Without a local time no state can be worked out. The remembered states stay untouched,
        // so the next tick decides again.
        return 0;
    }
    // Seconds since local midnight, the unit the windows are compared in: 18:30:05 becomes 64800 +
    // 1800 + 5 = 66605.
    uint32_t t = static_cast<uint32_t>(3600 * tm.tm_hour + 60 * tm.tm_min + tm.tm_sec);
    const LibImageOps *ops = g.handle->ops;
    if (mode == 0) {
        int result = 0;
        if (g.sched_flags & 1) {
            int32_t st = window_state(g.ir_win, t);
            if (st != g.last_ir) {
                IMG_LOG(3, "[IMAGE]schedule set ir: [%s]", st ? "on" : "off");
                if (ops->ir_request_set(static_cast<uint32_t>(st)) < 0) {
                    IMG_LOG(3, "[IMAGE]Day night switch error.");
                    result = -1;
                }
                g.last_ir = st;
            }
        }
        if (g.sched_flags & 2) {
            int32_t st = window_state(g.wl_win, t);
            if (st != g.last_wl) {
                IMG_LOG(1, "[IMAGE]schedule set wl: [%s]", st ? "on" : "off");
                if (ops->wl_request_set(static_cast<uint32_t>(st)) < 0) {
                    IMG_LOG(3, "[IMAGE]Day night switch error.");
                    result = -1;
                }
                g.last_wl = st;
            }
        }
        return result;
    }
    if (mode == 2) {
        int32_t day = g.ir_win.lo <= t && t < g.ir_win.hi ? 1 : 0;
        if (day != g.last_ir) {
            IMG_LOG(1, "[IMAGE]schedule switch to [%s]", day ? "day" : "night");
            // The new state is remembered only when the switch did not fail, so a failed switch is
            // tried again on the next tick.
            if (ops->switch_day_night(static_cast<uint32_t>(day)) != -1)
                g.last_ir = day;
        }
        return 0;
    }
    return -1;
}

namespace {

void sched_tick(void *) { dn_switch_sched_timer_handle(g.sched_mode); }

} // namespace

// Starts a schedule: clears both windows, loads them, applies the current state at once and then
// arms the timer. The caller must have stopped the previous timer, since its id is overwritten
// here, and for mode 0 must have set g.sched_flags.
extern "C" int dn_switch_sched_mode(int mode, uint32_t scene)
{
    g.ir_win = {};
    g.wl_win = {};
    if (dn_switch_load_sched(mode, scene) == -1) {
        IMG_LOG(3, "[IMAGE]load ir switch schedule failed");
        return -1;
    }
    // -1 equals neither on nor off, so the direct check below always sees a difference and brings
    // the camera to the scheduled state without waiting for the first tick.
    g.last_ir = g.last_wl = -1;
    g.sched_mode = mode;
    dn_switch_sched_timer_handle(mode);
    g.sched_timer = inet_add_timer(sched_tick, nullptr, 5, -1);
    if (g.sched_timer < 0) {
        g.sched_timer = -1;
        IMG_LOG(3, "[IMAGE]create schedule thread failed: %s", std::strerror(errno));
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- day/night reconfiguration

extern "C" int image_init_ir_and_wl(void)
{
    const ImageCap *c = cap();
    if (!c)
        return -1;
    if (!g.handle || !g.handle->ops || !g.handle->ops->ir_init || !g.handle->ops->wl_init) {
        IMG_LOG(3, "[IMAGE]Create image handler error.");
        return -1;
    }
    if (c->lamp_types & IMAGE_LAMP_IR) {
        DnBasicParams dn;
        if (!read(DN_PARAMS_BASIC_PATH, &dn, sizeof dn)) {
            IMG_LOG(3, "[IMAGE]read dn params error.");
            return -1;
        }
        if (g.handle->ops->ir_init() != 0) {
            IMG_LOG(3, "[IMAGE]init ir failed.");
            return -1;
        }
    }
    if ((c->lamp_types & IMAGE_LAMP_WL) && g.handle->ops->wl_init() != 0) {
        IMG_LOG(3, "[IMAGE]init wl failed.");
        return -1;
    }
    return 0;
}

namespace {

// Bits of the lamp-control bitmap.
constexpr uint8_t k_wl_set = 0x01, k_wl_clear = 0x02, k_ir_set = 0x04, k_ir_clear = 0x08;

// Handles switch mode 0, where each lamp has its own type: 0 off, 1 on, 2 released, 3 by schedule.
// Lamp states are requested here, but holds are only collected in bitmap; dn_switch_reconfig()
// writes them to the light status afterwards.
int common_mode_steps(const ImageCap &c, uint8_t &bitmap)
{
    const LibImageOps *ops = g.handle->ops;
    ImageSwitch s;
    uint32_t scene;
    if (!read(IMAGE_SWITCH_PATH, &s, sizeof s)) {
        IMG_LOG(3, "[IMAGE]load switch mode in get_scene_mode failed");
        // Scene 5 fails the "scene <= 1" tests below, so after a failed read neither lamp is
        // touched. On a camera without separate scene parameters the next step turns it into scene
        // 0 and the lamps are handled after all.
        scene = 5;
    } else {
        scene = s.image_scene_mode_common;
    }
    if (!c.scene_para_independent)
        scene = 0;
    ops->scene_type_set(scene);
    // Both lamps start without a schedule on every pass; otherwise a lamp that has left type 3
    // would still be driven by the old flag.
    g.sched_flags = 0;
    // Turns true when a lamp request reports that it took effect; the isp_reconfig call at the end
    // is then left out.
    bool applied = false;
    if ((c.lamp_types & IMAGE_LAMP_IR) && scene <= 1) {
        int t = image_get_inf_type(scene, &k_texts);
        if (t == 0 || t == 1) {
            if (ops->ir_request_set(static_cast<uint32_t>(t)) == 1)
                applied = true;
            bitmap |= k_ir_set;
        } else if (t == 2) {
            if (c.scene_para_independent)
                ops->default_isp_para_reload();
            bitmap |= k_ir_clear;
        } else if (t == 3) {
            g.sched_flags |= 1;
            bitmap |= k_ir_set;
        }
    }
    if ((c.lamp_types & IMAGE_LAMP_WL) && scene <= 1) {
        int t = image_get_wtl_type(scene, &k_texts);
        // A white-lamp reverse holds the lamp against the configured mode
        // until it ends; requesting the mode's state now would undo it.
        if (image_wtl_reverse_running() && (t == 0 || t == 1)) {
            bitmap |= k_wl_set;
        } else if (t == 1) {
            bitmap |= k_wl_set;
            if (ops->wl_request_set(1) == 1)
                applied = true;
        } else if (t == 0) {
            bitmap |= k_wl_set;
            if (ops->wl_request_set(0) != 0)
                applied = true;
        } else if (t == 2) {
            bitmap |= k_wl_clear;
            if (c.scene_para_independent)
                ops->default_isp_para_reload();
        } else if (t == 3) {
            bitmap |= k_wl_set;
            g.sched_flags |= 2;
        }
    }
    // Started after both lamps were examined, because one timer serves both windows and loads them
    // according to the complete flags.
    if (g.sched_flags)
        dn_switch_sched_mode(0, scene);
    uint32_t type = scene == 0 ? 0 : 1;
    ds_write(IMAGE_TYPE_STATUS_PATH, &type, sizeof type);
    if (!applied)
        ops->isp_reconfig(static_cast<int32_t>(type));
    return 0;
}

} // namespace

// Brings the camera in line with the stored settings: mirror first, then the lens-mask hold, the
// switch mode with its lamps, the holder bits and anti-flicker. It runs at start and from the
// restart timer after a change, and it can be repeated because it works from the store each time.
extern "C" int dn_switch_reconfig(void)
{
    if (!g.handle || !g.handle->ops || !g.handle->ops->mirror_set) {
        IMG_LOG(3, "[IMAGE]global image handler is not init.");
        IMG_LOG(3, "[IMAGE]set mirror failed");
        return -1;
    }
    const LibImageOps *ops = g.handle->ops;
    ImageSwitch s;
    if (!read(IMAGE_SWITCH_PATH, &s, sizeof s)) {
        IMG_LOG(3, "[IMAGE]Read image switch error");
        IMG_LOG(3, "[IMAGE]load mirror config failed");
        IMG_LOG(3, "[IMAGE]set mirror failed");
        return -1;
    }
    if (ops->mirror_set(s.flip_type) != 0) {
        IMG_LOG(3, "[IMAGE]set mirror type failed");
        IMG_LOG(3, "[IMAGE]set mirror failed");
        return -1;
    }
    if (stain_test_needed("[IMAGE]get mac addr failed", IMAGE_LOG_MODULE, IMAGE_LOG_SUBMODULE, 3)) {
        IMG_PLOG("[IMAGE]We're in factory mode.");
        return 0;
    }
    // A mask setting that cannot be read counts as "not masked", so a failed read cannot start a
    // hold, but it does end one that is running.
    uint32_t mask = 0;
    if (!read(k_lens_mask_path, &mask, sizeof mask))
        mask = 0;
    const ImageCap *c = cap();
    if (!c)
        return -1;
    if (!ops->isp_reconfig || !ops->ir_request_set || !ops->wl_request_set) {
        IMG_LOG(3, "[IMAGE]Create image handler error.");
        return -1;
    }
    bool has_ir = (c->lamp_types & IMAGE_LAMP_IR) != 0, has_wl = (c->lamp_types & IMAGE_LAMP_WL) != 0;
    // The hold is already in place. Returning here keeps the mode steps from switching a lamp back
    // on behind the mask; changes made meanwhile take effect when the mask goes away, since the
    // settings are then read again.
    if (g.lens_hold && mask)
        return 0;
    if (!g.lens_hold && mask) {
        // The schedule must stop before the lamps are turned off, or a later tick could request
        // them on again during the hold.
        dn_switch_stop_timer();
        LightStatus ls{};
        read(IMAGE_LIGHT_STATUS_PATH, &ls, sizeof ls);
        if (has_ir) {
            ops->ir_request_set(0);
            // The user bitmaps have one bit per holder: 0x01 for the configured mode, 0x02 for the
            // lens mask and, on the white lamp, 0x04 for the lamp test. Change just your own bit
            // so that the other holders survive.
            ls.ir_user_bitmap |= 0x02;
        }
        if (has_wl) {
            ops->wl_request_set(0);
            ls.wl_user_bitmap |= 0x02;
        }
        g.lens_hold = 1;
        // The lamps' own change (their flags and statuses) may have been
        // written in between: take them from a fresh read.
        LightStatus now{};
        read(IMAGE_LIGHT_STATUS_PATH, &now, sizeof now);
        now.ir_user_bitmap = ls.ir_user_bitmap;
        now.wl_user_bitmap = ls.wl_user_bitmap;
        ds_advanced_write(IMAGE_LIGHT_STATUS_PATH, &now, sizeof now, DS_FLAG_NOTIFY);
        return 0;
    }
    // Ending the hold merely drops the mask's bit. Control then falls through to the mode steps
    // below, which set up the lamps and the schedule again.
    if (g.lens_hold && !mask) {
        LightStatus ls{};
        read(IMAGE_LIGHT_STATUS_PATH, &ls, sizeof ls);
        if (has_ir)
            ls.ir_user_bitmap &= static_cast<uint8_t>(~0x02);
        if (has_wl)
            ls.wl_user_bitmap &= static_cast<uint8_t>(~0x02);
        g.lens_hold = 0;
        ds_advanced_write(IMAGE_LIGHT_STATUS_PATH, &ls, sizeof ls, DS_FLAG_NOTIFY);
    }
    // Every mode starts without a timer. Mode 2, or mode 0 with a scheduled lamp, creates a new
    // one; the other cases leave the schedule off.
    dn_switch_stop_timer();
    // 3 is not a handled mode, so a failed read ends in the default branch and returns -1 before
    // the holder bits and anti-flicker are touched.
    uint32_t mode = 3;
    if (!read(IMAGE_SWITCH_PATH, &s, sizeof s))
        IMG_LOG(3, "[IMAGE]load switch mode failed");
    else
        mode = s.switch_mode;
    uint8_t bitmap = 0;
    int result = 0;
    switch (mode) {
    // Mode 1 gives up the configured hold on both lamps and requests no lamp state itself.
    case 1:
        if (has_ir)
            bitmap |= k_ir_clear;
        if (has_wl)
            bitmap |= k_wl_clear;
        break;
    // Mode 2 holds both lamps and switches between day and night by the clock. A schedule that
    // fails to start is reported in result, but the holder bits and anti-flicker are still
    // applied.
    case 2:
        if (has_ir)
            bitmap |= k_ir_set;
        if (has_wl)
            bitmap |= k_wl_set;
        result = dn_switch_sched_mode(2, 0);
        break;
    case 0:
        common_mode_steps(*c, bitmap);
        break;
    default:
        IMG_LOG(3, "[IMAGE]unrecognized mode (%d) failed", (int)mode);
        return -1;
    }
    // A running reverse keeps the white lamp held even when the mode has just asked for its
    // release. This works because the set bit is tested before the clear bit below.
    if (has_wl && image_wtl_reverse_running())
        bitmap |= k_wl_set;
    if (bitmap) {
        IMG_LOG(1, "[IMAGE]light_op_bitmap is 0x%02x.", bitmap);
        LightStatus ls{};
        read(IMAGE_LIGHT_STATUS_PATH, &ls, sizeof ls);
        // Example: infrared on a schedule and white lamp released give 0x04 | 0x02 = 0x06, so bit
        // 0x01 is set for infrared and cleared for the white lamp. With a reverse running the
        // value is 0x07 and the white lamp stays held.
        if (bitmap & k_wl_set)
            ls.wl_user_bitmap |= 0x01;
        else if (bitmap & k_wl_clear)
            ls.wl_user_bitmap &= static_cast<uint8_t>(~0x01);
        if (bitmap & k_ir_set)
            ls.ir_user_bitmap |= 0x01;
        else if (bitmap & k_ir_clear)
            ls.ir_user_bitmap &= static_cast<uint8_t>(~0x01);
        ds_advanced_write(IMAGE_LIGHT_STATUS_PATH, &ls, sizeof ls, DS_FLAG_NOTIFY);
    }
    ImageCommonPara cp;
    // The value used for anti-flicker when the common section cannot be read.
    uint32_t freq = 1;
    if (!read(IMAGE_COMMON_PATH, &cp, sizeof cp))
        IMG_LOG(3, "[IMAGE]load common mode failed");
    else
        freq = cp.light_freq_mode;
    ops->flicker_set(freq);
    return result;
}

// ---------------------------------------------------------------- module callbacks

namespace {

void restart_cb(void *)
{
    // The timer has fired, so its id is dropped first. Otherwise the next image_reload() would
    // delete an id that is no longer its own.
    g.restart_timer = -1;
    dn_switch_reconfig();
}

} // namespace

extern "C" LibImageHandle *image_module_handle(void) { return g.handle; }

// Executes the commands of the day/night detector. The message must have exactly the size of
// ImageMppCmdMsg; a command that is unknown, or whose library call is missing, is ignored and
// still returns 0.
extern "C" int image_mpp_cmd_handle(uint32_t, const void *data, uint32_t len)
{
    IMG_LOG(1, "[IMAGE]image_mpp_cmd_handle received");
    if (!data || len != sizeof(ImageMppCmdMsg)) {
        std::printf("[warning] !mbuf || mlen != sizeof(IMAGE_MPP_CMD_MSG), return ERROR.\n");
        std::fflush(stdout);
        return -1;
    }
    if (!g.handle || !g.handle->ops)
        return -1;
    ImageMppCmdMsg m;
    std::memcpy(&m, data, sizeof m);
    // Only the low byte counts, so an argument of 0x100 is taken as 0, meaning night or off.
    uint8_t arg = static_cast<uint8_t>(m.arg & 0xff);
    const LibImageOps *ops = g.handle->ops;
    if (m.cmd == 1 && ops->switch_day_night) {
        IMG_LOG(1, "[IMAGE]auto switch to %s", arg ? "day" : "night");
        // The white-lamp reverse hears of the decision before the library carries it out.
        image_wtl_reverse_decision(arg);
        ops->switch_day_night(arg);
    } else if (m.cmd == 2 && ops->factory_wl_set) {
        IMG_LOG(1, "[IMAGE]wl test %s", arg ? "on" : "off");
        LightStatus ls{};
        read(IMAGE_LIGHT_STATUS_PATH, &ls, sizeof ls);
        // The test hold has its own bit, so ending the test leaves the holds of the mode and the
        // lens mask in place.
        if (arg)
            ls.wl_user_bitmap |= 0x04;
        else
            ls.wl_user_bitmap &= static_cast<uint8_t>(~0x04);
        ds_advanced_write(IMAGE_LIGHT_STATUS_PATH, &ls, sizeof ls, DS_FLAG_NOTIFY);
        ops->factory_wl_set(arg);
    }
    return 0;
}

namespace {

// Sets the baseline for image_reload(), which finds changes by comparing against these copies. It
// must run before the first change arrives, or unchanged settings would look new. Failed reads are
// not reported.
void fill_caches(const ImageCap &c)
{
    read(IMAGE_COMMON_PATH, &g.common[0], sizeof g.common[0]);
    read(IMAGE_COMMON_BL_PATH, &g.common[1], sizeof g.common[1]);
    read(IMAGE_SWITCH_PATH, &g.sw, sizeof g.sw);
    read(IMAGE_DN_SWITCH_MODE_PATH, &g.dn_mode, sizeof g.dn_mode);
    read(IMAGE_WTL_DN_SWITCH_MODE_PATH, &g.wtl_dn_mode, sizeof g.wtl_dn_mode);
    (void)c;
    for (int i = 0; i < 16; i++)
        read(image_type_section_path(static_cast<uint32_t>(i + 2)), &g.scene[i], sizeof g.scene[i]);
}

// Selects the image configuration for the installed lens and commits it to the store. Each failure
// just ends the function, so the camera then starts with the settings already stored.
void load_isp_config()
{
    ZtManageInfo info;
    if (!read(ZT_MANAGE_INFO_PATH, &info, sizeof info))
        return;
    // The name comes from a fixed-width record that may be filled to the last byte, so it is
    // terminated before it is used as a string.
    info.lens_name[sizeof info.lens_name - 1] = '\0';
    if (!info.lens_name[0])
        return;
    static const IspLensTexts k_lens_texts = {"[IMAGE]unlink %s failed\n", "[IMAGE]symlink %s failed\n",
                                              "[IMAGE]%s is replaced\n"};
    if (isp_lens_substitute(k_isp_config, info.lens_name, &k_lens_texts, IMAGE_LOG_MODULE, IMAGE_LOG_SUBMODULE) !=
        0)
        return;
    std::string file = orva_path(std::string(k_isp_config));
    json_object *obj = jso_from_file(file.c_str());
    if (!obj) {
        IMG_LOG(3, "[IMAGE]Parsing %s failed: [from json] %s : [from sys] %s", k_isp_config, "parse error",
                std::strerror(errno));
        return;
    }
    ds_bin_area *area = nullptr;
    if (ds_to_multi_bin(obj, &area, 1) != 0 || !area) {
        IMG_LOG(3, "[IMAGE]ds_to_multi_bin failed");
    } else {
        // Committing does not release the area, so it is freed here, and the parsed object is
        // freed below whether or not the conversion worked.
        ds_commit_bin(area);
        ds_free_bin(area);
    }
    jso_free_obj(obj);
}

// Prepares the library and connects the module to the rest of the process; lamps and image
// settings wait for image_start(). The handle has to exist before the capability lookup, which
// goes through it, and before the white-lamp reverse receives it.
int image_init()
{
    if (libimage_init() != 0) {
        IMG_LOG(3, "[IMAGE]Lib Image init failed.");
        return -1;
    }
    g.handle = libimage_create();
    if (!g.handle) {
        IMG_LOG(3, "[IMAGE]Create image handler error.");
        return -1;
    }
    if (!cap())
        return -1;
    // Writes to "para" in these five sections pass through image_smartwtl_pre_set first. The other
    // sections have no such hook here.
    static const char *const k_hook_sections[] = {"common", "shedday", "shednight", "autoday", "autonight"};
    for (const char *s : k_hook_sections)
        ds_register_pre_set_json_ex("image", "para", s, image_smartwtl_pre_set, DS_ALLOW_ROOT);
    msg_attach_handler(MSG_IMAGE_MPP_CMD, image_mpp_cmd_handle);
    image_wtl_reverse_set_handle(g.handle);
    image_wtl_reverse_register();
    image_regions_register(cap());
    if (image_register_actions() != 0)
        IMG_LOG(3, "[IMAGE]register action get_illumin failed.");
    IMG_PLOG("[IMAGE]Image init over.");
    return 0;
}

// Applies the stored settings for the first time. The lens configuration is loaded first so that
// the lamp setup and the caches read the store after its commit. A failure in a required step
// returns -1 before the module is marked ready; a failed camera callback is just logged.
int image_start()
{
    load_isp_config();
    if (image_init_ir_and_wl() != 0) {
        IMG_LOG(3, "[IMAGE]init ir and wl error.");
        return -1;
    }
    const ImageCap *c = cap();
    if (!c || !g.handle || !g.handle->ops || !g.handle->ops->light_center_para_reload) {
        if (c)
            IMG_LOG(3, "[IMAGE]g_image_handler is not inited.");
        IMG_LOG(3, "[IMAGE]check_start_cfg error.");
        return -1;
    }
    const LibImageOps *ops = g.handle->ops;
    fill_caches(*c);
    g.nvm = g.sw.night_vision_mode;
    // The range is tested before the shift, so an odd stored value cannot shift too far. The
    // capability holds one bit per mode: mode 3 needs bit 0x08.
    if (g.nvm >= 8 || !(c->night_vision_modes & (1u << g.nvm))) {
        IMG_LOG(3, "[IMAGE]night vision mode [%d] is not supported", (int)g.nvm);
        IMG_LOG(3, "[IMAGE]check_start_cfg error.");
        return -1;
    }
    LightCenterPara p = nvm_para(g.nvm);
    if (ops->light_center_para_reload(&p, LIGHT_PARA_NVM) != 0) {
        IMG_LOG(3, "[IMAGE]init night vision mode error, nvm:[%d]", (int)g.nvm);
        IMG_LOG(3, "[IMAGE]check_start_cfg error.");
        return -1;
    }
    write_lamp_state(g.nvm);
    if (!ops->camera_callback_init || ops->camera_callback_init() != 0)
        IMG_LOG(3, "[IMAGE]image camera init error.");
    ImageSwitch s;
    if (!read(IMAGE_SWITCH_PATH, &s, sizeof s)) {
        IMG_LOG(3, "[IMAGE]ds read error");
        return -1;
    }
    g.flip = s.flip_type;
    if (dn_switch_reconfig() != 0) {
        IMG_LOG(3, "[IMAGE]dn start error when start.");
        return -1;
    }
    image_console_attach();
    IMG_PLOG("[IMAGE]Image start over.");
    ds_set_module_ready("image");
    return 0;
}

// Names the switch fields whose change is reported to the analytics framework. The night vision
// mode and people suppression are absent because image_reload() handles them separately, and a
// change of the schedule times alone does not count.
bool scene_changed(const ImageSwitch &a, const ImageSwitch &b)
{
    return a.switch_mode != b.switch_mode || a.rotate_type != b.rotate_type || a.flip_type != b.flip_type ||
           a.best_view_distance != b.best_view_distance || a.image_scene_mode_common != b.image_scene_mode_common ||
           a.image_scene_mode_shedday != b.image_scene_mode_shedday ||
           a.image_scene_mode_shednight != b.image_scene_mode_shednight ||
           a.image_scene_mode_autoday != b.image_scene_mode_autoday ||
           a.image_scene_mode_autonight != b.image_scene_mode_autonight;
}

// Copies the fields only the detector and the schedules use; true when the
// rest differs too.
template <typename T>
bool merge_detector_fields(T &cache, const T &now)
{
    // With these fields made equal first, the comparison sees only the rest. If just inf_delay
    // went from 5 to 10, the cache takes the 10, the records match and the result is false.
    cache.inf_sensitivity = now.inf_sensitivity;
    cache.inf_sensitivity_day2night = now.inf_sensitivity_day2night;
    cache.inf_sensitivity_night2day = now.inf_sensitivity_night2day;
    cache.inf_delay = now.inf_delay;
    return std::memcmp(&cache, &now, sizeof cache) != 0;
}

// Handles changes for all three registrations made in image_main(). It updates the caches and
// applies what can be done directly, while the lamp and mode work is left to dn_switch_reconfig()
// on a timer. A failed read returns early, without the closing messages, but the timer is already
// armed.
int image_reload(ds_change_notice *notice)
{
    const ImageCap *c = cap();
    if (!c) {
        IMG_LOG(3, "[IMAGE]cfg init failed.");
        return -1;
    }
    if (!notice)
        return -1;
    // A pending restart is replaced, not added to, so several changes in quick succession lead to
    // one reconfiguration after the last of them.
    if (g.restart_timer != -1)
        inet_del_timer(g.restart_timer);
    g.restart_timer = inet_add_high_precision_timer(restart_cb, nullptr, 1, 1);
    if (g.restart_timer < 0) {
        g.restart_timer = -1;
        IMG_LOG(3, "[IMAGE]add dn restart timer");
        return -1;
    }
    const LibImageOps *ops = g.handle ? g.handle->ops : nullptr;
    bool scene = false;
    if (in_notice(notice, IMAGE_SWITCH_PATH)) {
        ImageSwitch s;
        if (!read(IMAGE_SWITCH_PATH, &s, sizeof s)) {
            IMG_LOG(3, "[IMAGE]ds read error");
            return DS_ERR_INTERNAL;
        }
        // The regions are mirrored from the flip they currently have to the new one. g.flip moves
        // on only when that succeeded, so it keeps describing the regions as they are.
        if (s.flip_type != g.flip && image_regions_mirror(c, g.flip, s.flip_type) == 0)
            g.flip = s.flip_type;
        // This and the comparisons below need the old record, so they must come before g.sw is
        // overwritten.
        const bool nvm_only_remembered = image_wtl_reverse_switch_changed(&g.sw, &s) != 0;
        if (scene_changed(s, g.sw))
            scene = true;
        if (s.overexposure_people_suppression != g.sw.overexposure_people_suppression) {
            uint32_t one = 1;
            msg_send(MSG_PEOPLE_SUPPRESSION_CHANGED, &one, sizeof one);
        }
        g.sw = s;
        if (s.night_vision_mode != g.nvm && nvm_only_remembered) {
            g.nvm = s.night_vision_mode;   // a reverse runs: its lamp stays as it is
        } else if (s.night_vision_mode != g.nvm && ops) {
            // The lamp state is published only after the library accepted the mode. On failure
            // g.nvm keeps the old mode and the step is repeated at the next change of the switch
            // section.
            LightCenterPara p = nvm_para(s.night_vision_mode);
            if (ops->light_center_para_reload(&p, LIGHT_PARA_NVM) == 0) {
                g.nvm = s.night_vision_mode;
                write_lamp_state(g.nvm);
            } else {
                IMG_LOG(3, "[IMAGE]reload light center para:night_vision_mode[%d] failed", (int)s.night_vision_mode);
            }
        }
    }
    if (in_notice(notice, k_lens_mask_path)) {
        uint32_t m;
        if (!read(k_lens_mask_path, &m, sizeof m)) {
            IMG_LOG(3, "[IMAGE]ds read error");
            return DS_ERR_INTERNAL;
        }
        // This informs the white-lamp reverse alone. The lamps are turned off and held later, when
        // the timer runs dn_switch_reconfig().
        if (m)
            image_wtl_reverse_lens_mask_on();
    }
    if (in_notice(notice, IMAGE_DN_SWITCH_MODE_PATH)) {
        uint32_t mode;
        ImageDnSwitchSensitivity sens;
        if (!read(IMAGE_DN_SWITCH_MODE_PATH, &mode, sizeof mode) || !read(IMAGE_DN_SWITCH_SENS_PATH, &sens, sizeof sens)) {
            IMG_LOG(3, "[IMAGE]ds read error");
            return DS_ERR_INTERNAL;
        }
        // The preset sensitivity is copied only when the mode really changes, so a notice with the
        // same mode does not overwrite a sensitivity set by hand.
        if (mode != g.dn_mode) {
            ImageCommonPara cp;
            if (read(IMAGE_COMMON_PATH, &cp, sizeof cp)) {
                cp.inf_sensitivity = mode == 1 ? sens.inf_sensitivity_normal : sens.inf_sensitivity_starlight;
                ds_write(IMAGE_COMMON_PATH, &cp, sizeof cp);
            }
            g.dn_mode = mode;
        }
    }
    if (in_notice(notice, IMAGE_WTL_DN_SWITCH_MODE_PATH)) {
        uint32_t mode;
        ImageWtlDnSwitchSensitivity sens;
        if (!read(IMAGE_WTL_DN_SWITCH_MODE_PATH, &mode, sizeof mode) ||
            !read(IMAGE_WTL_DN_SWITCH_SENS_PATH, &sens, sizeof sens)) {
            IMG_LOG(3, "[IMAGE]ds read error");
            return DS_ERR_INTERNAL;
        }
        if (mode != g.wtl_dn_mode) {
            ImageCommonPara cp;
            if (read(IMAGE_COMMON_PATH, &cp, sizeof cp)) {
                // The numbering differs from the infrared mode above: there 1 means normal, here 2
                // is normal, 1 is starlight and any other value is blacklight.
                cp.wtl_sensitivity = mode == 2   ? sens.wtl_sensitivity_normal
                                     : mode == 1 ? sens.wtl_sensitivity_starlight
                                                 : sens.wtl_sensitivity_blacklight;
                ds_write(IMAGE_COMMON_PATH, &cp, sizeof cp);
            }
            g.wtl_dn_mode = mode;
        }
    }
    const char *const common_paths[2] = {IMAGE_COMMON_PATH, IMAGE_COMMON_BL_PATH};
    for (int k = 0; k < 2; k++) {
        if (!in_notice(notice, common_paths[k]))
            continue;
        ImageCommonPara now;
        if (!read(common_paths[k], &now, sizeof now)) {
            IMG_LOG(3, "[IMAGE]ds read error");
            return DS_ERR_INTERNAL;
        }
        ImageCommonPara &cache = g.common[k];
        // The infrared times go into the cache before the comparison, so moving just the schedule
        // is no scene change. The restart timer still picks the new times up from the store.
        cache.inf_start_time = now.inf_start_time;
        cache.inf_end_time = now.inf_end_time;
        if (!merge_detector_fields(cache, now))
            continue;
        // Must run while the cache still has the old type. Type 1 stores a white-lamp request of
        // 1, other types store 0, and in NVM_SHED the stored request is left alone.
        if (cache.inf_type != now.inf_type && ops) {
            if (now.inf_type == 1)
                ops->wl_request_store(1);
            else if (g.nvm != NVM_SHED)
                ops->wl_request_store(0);
        }
        cache = now;
        scene = true;
        image_wtl_reverse_common_changed();
    }
    for (int i = 0; i < 16; i++) {
        const char *path = image_type_section_path(static_cast<uint32_t>(i + 2));
        if (!in_notice(notice, path))
            continue;
        ImageScenePara now;
        if (!read(path, &now, sizeof now)) {
            IMG_LOG(3, "[IMAGE]ds read error");
            return DS_ERR_INTERNAL;
        }
        if (merge_detector_fields(g.scene[i], now)) {
            g.scene[i] = now;
            scene = true;
        }
    }
    // The detector is told after every change that was processed, since the fields merged above
    // matter to it even without a scene change. The analytics framework is told only about the
    // latter.
    msg_send(MSG_DN_PARAMS_RELOAD, nullptr, 0);
    if (scene)
        msg_send(MSG_IMAGE_RELOAD_AMS, nullptr, 0);
    return 0;
}

// Takes things down in reverse: first the message handler and the timers, whose callbacks use the
// handle, then the reverse's copy of the handle, then the handle itself and last the library.
int image_stop()
{
    msg_detach_handler(MSG_IMAGE_MPP_CMD, image_mpp_cmd_handle);
    image_console_detach();
    if (g.restart_timer != -1) {
        inet_del_timer(g.restart_timer);
        g.restart_timer = -1;
    }
    dn_switch_stop_timer();
    image_wtl_reverse_set_handle(nullptr);
    libimage_destroy(g.handle);
    g.handle = nullptr;
    libimage_deinit();
    IMG_PLOG("[IMAGE]Image stop over.");
    return 0;
}

#define W(p) {p, DS_WATCH_RELOAD}
// The number of entries is repeated as watch_count in k_main and must be changed with the list.
// The factory-mode entry has no branch in image_reload(), but its change still arms the timer and
// so leads to a reconfiguration.
const ds_watch k_main_watches[] = {
    W("/image/switch"),
    W("/image/common"),
    W("/image/common_back_light"),
    W("/image/day"),
    W("/image/night"),
    W("/image/shedday"),
    W("/image/shedday_back_light"),
    W("/image/shednight"),
    W("/image/shednight_back_light"),
    W("/image/shednight_portrait"),
    W("/image/shednight_clear_licence"),
    W("/image/shednight_square"),
    W("/image/autoday"),
    W("/image/autoday_back_light"),
    W("/image/autonight"),
    W("/image/autonight_back_light"),
    W("/image/autonight_portrait"),
    W("/image/autonight_clear_licence"),
    W("/image/autonight_square"),
    W("/lens_mask/lens_mask_info"),
    W("/zt_manage/factory_mode"),
    W("/image/dn_switch_mode"),
    W("/image/wtl_dn_switch_mode"),
};
#undef W
ds_watch g_ac_watches[16];
ds_watch g_wb_watches[16];
// The watch entries point into these buffers, so they need static storage. Paths 0 to 15 belong to
// the ac tables and 16 to 31 to the wb tables; a path longer than 71 characters would be cut.
char g_region_paths[32][72];

const ds_module_desc k_main = {
    .name = "image",
    .init = image_init,
    .check = nullptr,
    .reload = image_reload,
    .start = image_start,
    .stop = image_stop,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = 23,
    .watches = k_main_watches,
};

// A failed registration ends the process, so the module cannot run without its change notices. The
// output is flushed first because abort() need not write out buffered text.
void register_or_abort(const ds_module_desc *d, const char *what)
{
    if (NULL == ds_register_module("image", d)) {
        std::printf("[SYSTEM]func=%s, line=%d ASSERT %s failed.\n", "image_main", __LINE__, what);
        std::fflush(stdout);
        std::abort();
    }
}

} // namespace

extern "C" void image_main(void)
{
    register_or_abort(&k_main, "NULL != module_node");
    // The paths and watches are filled in before the two descriptors that refer to them are
    // registered.
    for (int i = 0; i < 16; i++) {
        std::snprintf(g_region_paths[i], sizeof g_region_paths[i], "/image/%s", image_ac_region_tables[i]);
        std::snprintf(g_region_paths[16 + i], sizeof g_region_paths[16 + i], "/image/%s", image_wb_region_tables[i]);
        g_ac_watches[i] = {g_region_paths[i], DS_WATCH_RELOAD};
        g_wb_watches[i] = {g_region_paths[16 + i], DS_WATCH_RELOAD};
    }
    // The region tables share the reload function but have no init, start or stop, so those steps
    // run just once, through k_main. The descriptors are static and so outlive this function.
    static ds_module_desc ac = {"image", nullptr, nullptr, image_reload, nullptr, nullptr, 0, nullptr, 16,
                                g_ac_watches};
    static ds_module_desc wb = {"image", nullptr, nullptr, image_reload, nullptr, nullptr, 0, nullptr, 16,
                                g_wb_watches};
    register_or_abort(&ac, "NULL != module_node_ac");
    register_or_abort(&wb, "NULL != module_node_wb");
}

