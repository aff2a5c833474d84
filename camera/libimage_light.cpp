// The light centre (what the infrared and the white lamp shall do) and the
// lamp drivers that carry it out 50 ms later on the timer thread: lamp
// switching, blinking, the picture settings after a switch and the light
// status, which goes out on the event loop.
#include <cstring>
#include <ctime>

#include "camera/image_models.h"
#include "camera/libimage_internal.h"
#include "core/datastore/ds.h"
#include "platform/inet.h"

using namespace libimage;

namespace {

// Works out the wanted state of both lamps and applies it in a second, delayed step. Setters store
// their inputs under the light lock and call `light_reload_center`, which compares the wanted
// states with the current ones, leaves the difference as bits in `light_ops` and arms the delay
// timer. `delay_setting_light_timer_handle` takes those bits, drives the lamps through the camera
// table, writes the new statuses back and has them published from the event loop. Camera calls are
// made with the lock released, so the `ir_in_flight` and `blink_state` marks tell the other
// threads that one is under way.
uint32_t g_manual_start_flag = 0;   // event loop only

void keepalive_cb(void *)
{
    const CameraImageOps *c = cam();
    // Slot 28 of the camera layer is empty; the keep-alive never starts then.
    (void)c;
}

void publish_cb(void *) { set_light_parameters_timer_handle(); }

void write_lamp_state(uint32_t v)
{
    uint32_t s = v;
    write_notice(IMAGE_DN_LAMP_STATE_PATH, &s, sizeof s);
}

// The published light status says an infrared switch is being set up
// (the delayed switch clears it when it has run).
void publish_ir_setting()
{
    // The section is read, changed in one field and written back, so that the other fields keep
    // their published values.
    LightStatus fresh;
    std::memset(&fresh, 0, sizeof fresh);
    read_section(IMAGE_LIGHT_STATUS_PATH, &fresh, sizeof fresh);
    fresh.ir_setting_flag = 1;
    write_notice(IMAGE_LIGHT_STATUS_PATH, &fresh, sizeof fresh);
}

// A signal can end `nanosleep` early; the waiting loop in `set_white_lamp` tests its condition
// again, so this costs only another round.
void sleep_10ms()
{
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
}

} // namespace

// Keeps the published flag and the one in the shared state in step. It takes the light lock
// itself, and `std::mutex` is not recursive, so callers must not hold it.
extern "C" int _image_set_wl_setting_flag(uint8_t flag)
{
    LightStatus ls;
    std::memset(&ls, 0, sizeof ls);
    read_section(IMAGE_LIGHT_STATUS_PATH, &ls, sizeof ls);
    ls.wl_setting_flag = flag;
    write_notice(IMAGE_LIGHT_STATUS_PATH, &ls, sizeof ls);
    std::lock_guard<std::mutex> l(g_light_state.mu);
    g_light_state.wl_setting_flag = flag;
    return 0;
}

// Works from a snapshot of the shared state: the mode gives the wanted `ir` (0 or 1) and `wl` (0
// off, 1 on, 2 blink), these are compared with the current statuses, and a difference arms the
// timer. Returns 1 when the timer was armed, 0 when it was not and -1 for an unknown mode or a
// timer that could not be set, so callers must test for -1, not for non-zero. Call it without the
// light lock.
extern "C" int light_reload_center(void)
{
    const ImageCap &cap = *image_cap_or_zero();
    LightStateView s;
    libimage_light_state_get(&s);
    LIB_LOG(1,
            "[CAMERA]factory_mode_wl_on: %u, cmd_set_ir_on: %u, cur_ir_status: %d, cur_wl_status: %d,last_scene_type: "
            "%d, cur_scene_type: %d\n",
            s.factory_mode_wl_on, s.cmd_set_ir_on, (int)s.cur_ir_status, (int)s.cur_wl_status,
            (int)s.last_scene_type, (int)s.cur_scene_type);
    ImageSwitch sw;
    std::memset(&sw, 0, sizeof sw);
    // Cleared again after a failed read, so an unreadable section counts as night-vision mode 0
    // whatever the read left in the buffer.
    if (!read_section(IMAGE_SWITCH_PATH, &sw, sizeof sw))
        std::memset(&sw, 0, sizeof sw);
    LightStatus ls;
    std::memset(&ls, 0, sizeof ls);
    if (!read_section(IMAGE_LIGHT_STATUS_PATH, &ls, sizeof ls))
        std::memset(&ls, 0, sizeof ls);

    // An alarm can make the white lamp blink while no night light is requested; motion cannot, it
    // only helps to choose the lamp at night.
    bool alarm = s.auto_alarm == 1 || s.manual_alarm == 1;
    bool event = s.motion_event == 1 || s.manual_alarm == 1 || s.auto_alarm == 1;
    bool arm = false;
    // With id -1 the delay timer does not exist: operations are still stored in `light_ops`, but
    // nothing is armed to carry them out.
    bool timer = g_delay_setting_light_timer.id != -1;
    uint32_t ir = 0, wl = 0;
    switch (s.night_vision_mode) {
    case NVM_INF:
        ir = s.ir_request ? 1 : 0;
        wl = alarm ? 2 : 0;
        break;
    // An event swaps the lamps: with `ir_request` 1 and `motion_event` 1 the result is ir 0, wl 1,
    // and once the event is over it is ir 1, wl 0.
    case NVM_MD:
        if (!s.ir_request) {
            wl = alarm ? 2 : 0;
        } else if (event) {
            LIB_LOG(1, "[CAMERA]motion_event:[%d], manual_alarm:[%d], auto_alarm:[%d]\n", (int)s.motion_event,
                    (int)s.manual_alarm, (int)s.auto_alarm);
            wl = 1;
            if (timer) {
                _image_set_wl_setting_flag(1);
                arm = true;
            }
        } else {
            ir = 1;
        }
        break;
    // The white lamp takes the place of infrared at night. For a manual request a lamp that is not
    // yet on is lit, but one already on stays lit only while the manual start flag is set, so the
    // next manual switch turns it off.
    case NVM_WTL:
        if (s.ir_request)
            wl = 1;
        else if (s.wl_request)
            wl = s.cur_wl_status != 1 ? 1 : (s.wtl_manual_start_flag ? 1 : 0);
        else
            wl = alarm ? 2 : 0;
        break;
    // Here an event alone is not enough: without `doorbell_night_event` the night light remains
    // infrared.
    case NVM_DBL:
        if (!s.ir_request) {
            wl = alarm ? 2 : 0;
        } else if (event && s.doorbell_night_event == 1) {
            LIB_LOG(1, "[CAMERA]motion_event:[%d], manual_alarm:[%d], auto_alarm:[%d]\n", (int)s.motion_event,
                    (int)s.manual_alarm, (int)s.auto_alarm);
            wl = 1;
        } else {
            ir = 1;
        }
        break;
    case NVM_SHED:
        if (s.wtl_manual_start_flag)
            wl = s.cur_wl_status != 1 ? 1 : 0;
        else
            wl = s.wl_request == 1 ? 1 : 0;
        break;
    default:
        return -1;
    }
    // The overrides come after the mode's choice and win over it: factory mode forces the white
    // lamp on, and `cmd_set_ir_on` forces infrared on in either branch.
    if (!s.factory_mode_wl_on) {
        if (s.cmd_set_ir_on)
            ir = 1;
    } else {
        wl = 1;
        if (s.cmd_set_ir_on)
            ir = 1;
    }
    LIB_LOG(1, "[CAMERA]night_vision_mode:%d, ir_status: %d, wl_status: %d\n", (int)s.night_vision_mode, (int)ir,
            (int)wl);

    const CameraImageOps *c = cam();
    if (wl == 1 && c && c->slot28) {
        // The id doubles as the running mark, so repeated reloads keep the one timer instead of
        // adding another.
        if (g_wl_keepalive_timer == -1)
            g_wl_keepalive_timer = inet_add_high_precision_timer(keepalive_cb, nullptr, 100, -1);
    } else if (g_wl_keepalive_timer != -1) {
        inet_del_timer(g_wl_keepalive_timer);
        g_wl_keepalive_timer = -1;
    }

    // A waiting setting was worked out from older inputs and is dropped. A switch that is still
    // wanted is not lost, because the current statuses move only when a setting has run and the
    // comparisons below find the difference again.
    if (timer) {
        ls.ir_setting_flag = 0;
        ls.wl_setting_flag = 0;
        write_notice(IMAGE_LIGHT_STATUS_PATH, &ls, sizeof ls);
        zt_stop_timer(&g_delay_setting_light_timer);
    }

    // Clearing bit 1 folds modes 1 and 3 into 1 (3 & ~2 = 1), while 0 and 2 become 0 and 4 stays
    // 4; `m == 1` therefore tests for two modes at once.
    uint32_t m = s.night_vision_mode & ~2u;
    bool scene_changed = s.last_scene_type != s.cur_scene_type;
    uint8_t ops = 0;
    bool has_wl = (cap.lamp_types & IMAGE_LAMP_WL) != 0;
    bool has_ir = (cap.lamp_types & IMAGE_LAMP_IR) != 0;
    bool wl_switch = false;
    // Nothing to switch when the lamp is already as wanted, or when light is wanted from a board
    // without a white lamp outside factory mode. A changed scene type still forces the operation
    // in switch modes 1 to 3, since the picture settings are reloaded only after a lamp operation
    // has run.
    if (wl == s.cur_wl_status || (!s.factory_mode_wl_on && !has_wl && wl == 1)) {
        uint32_t nvm = sw.night_vision_mode;
        if (scene_changed && (nvm == 1 || nvm == 2 || nvm == 3))
            wl_switch = true;
        else if (m != 1 && wl == 1)
            _image_set_wl_setting_flag(0);
    } else {
        wl_switch = true;
    }
    if (wl_switch) {
        if (wl == 1) {
            if (m == 1)
                write_lamp_state(1);
            ops |= LIGHT_OP_WL_ON;
        } else {
            // Blinking is published as 0 here just like off; only steady light counts as 1.
            if (m == 1)
                write_lamp_state(0);
            ops |= wl == 0 ? LIGHT_OP_WL_OFF : LIGHT_OP_WL_BLINK;
        }
        if (timer) {
            _image_set_wl_setting_flag(1);
            arm = true;
        }
    }
    uint32_t nvm = sw.night_vision_mode;
    // Read after the pending setting was stopped above: only one already
    // under way still moves the lamp.
    uint32_t in_flight;
    {
        std::lock_guard<std::mutex> l(g_light_state.mu);
        in_flight = g_light_state.ir_in_flight;
    }
    // Example: the status is 0, a switch to 1 is under way and 0 is wanted again. The status alone
    // shows no difference, but 0 differs from the 1 in flight, so an off operation follows and the
    // lamp ends up off.
    bool ir_differs = ir != s.cur_ir_status || (in_flight != 2 && ir != in_flight);
    // A scene change repeats the infrared operation in switch modes 0, 1 and 3, not in the same
    // set as for the white lamp above.
    if ((has_ir && ir_differs) || (scene_changed && (nvm == 0 || nvm == 1 || nvm == 3))) {
        ops |= ir ? LIGHT_OP_IR_ON : LIGHT_OP_IR_OFF;
        if (timer) {
            arm = true;
            publish_ir_setting();
            std::lock_guard<std::mutex> l(g_light_state.mu);
            g_light_state.ir_setting_flag = 1;
        }
    }
    bool late = false;
    {
        std::lock_guard<std::mutex> l(g_light_state.mu);
        // A setting that started since the read above (its timer fired
        // before it was stopped) is heading elsewhere: switch back after it.
        uint32_t f = g_light_state.ir_in_flight;
        if (timer && has_ir && !(ops & (LIGHT_OP_IR_ON | LIGHT_OP_IR_OFF)) && f != 2 && f != ir) {
            ops |= ir ? LIGHT_OP_IR_ON : LIGHT_OP_IR_OFF;
            g_light_state.ir_setting_flag = 1;
            late = true;
        }
        // Replaces the bits rather than adding to them, so operations of a cancelled setting
        // cannot run along with the new ones.
        g_light_state.light_ops = ops;
    }
    // Publishing goes through the data store, so it waits until the light lock is released; `late`
    // carries the decision out of the locked block.
    if (late) {
        arm = true;
        publish_ir_setting();
    }
    if (!arm)
        return 0;
    LIB_LOG(1, "[CAMERA]Startup delay setting light timer after 50ms");
    if (zt_set_timer(&g_delay_setting_light_timer, 50000000ull, 0) != 0) {
        LIB_LOG(3, "[CAMERA]Set g_delay_setting_light_timer failed");
        return -1;
    }
    return 1;
}

// The mask says which members of `para` are taken over; the rest are ignored. Only the low six
// bits are legal. LIGHT_PARA_NONE passes the check but copies nothing, so such a call reloads the
// centre only when a stain test is needed.
extern "C" int _image_light_center_para_reload(const LightCenterPara *para, uint32_t mask)
{
    if (!para || mask == 0 || (mask & ~0x3fu)) {
        LIB_LOG(3, "[CAMERA]para wrong.");
        return -1;
    }
    bool changed = false;
    {
        std::lock_guard<std::mutex> l(g_light_state.mu);
        LightState &s = g_light_state;
        if ((mask & LIGHT_PARA_NVM) && s.night_vision_mode != para->night_vision_mode) {
            s.night_vision_mode = para->night_vision_mode;
            changed = true;
        }
        if ((mask & LIGHT_PARA_AUTO_ALARM) && s.auto_alarm != para->auto_alarm) {
            LIB_LOG(1, "[CAMERA]auto alarm event status change, [%d]->[%d].", (int)s.auto_alarm,
                    (int)para->auto_alarm);
            s.auto_alarm = para->auto_alarm;
            changed = true;
        }
        if ((mask & LIGHT_PARA_MOTION) && s.motion_event != para->motion_event) {
            LIB_LOG(1, "[CAMERA]smart full color event status change, [%d]->[%d].", (int)s.motion_event,
                    (int)para->motion_event);
            s.motion_event = para->motion_event;
            changed = true;
        }
        if ((mask & LIGHT_PARA_MANUAL_ALARM) && s.manual_alarm != para->manual_alarm) {
            s.manual_alarm = para->manual_alarm;
            changed = true;
        }
        if ((mask & LIGHT_PARA_DOORBELL) && s.doorbell_night_event != para->doorbell_night_event) {
            LIB_LOG(1, "[CAMERA]doorbell night event status change, [%d]->[%d].", (int)s.doorbell_night_event,
                    (int)para->doorbell_night_event);
            s.doorbell_night_event = para->doorbell_night_event;
            changed = true;
        }
    }
    if (!changed && !stain_test_needed())
        return 0;
    // The locked block has to be closed by now, as the light centre takes the same lock. Its 1 for
    // an armed timer is turned into 0 for the caller.
    if (light_reload_center() == -1) {
        LIB_LOG(3, "[CAMERA]reload light error, flg[%u]", mask);
        return -1;
    }
    return 0;
}

// Works as a toggle: each accepted call flips the manual start flag, stores it in the switch
// section and hands mode, flag and request to the light centre. Returns the centre's result, so 1
// means that a delayed setting was armed.
extern "C" int _image_wl_manual_switch(uint32_t day, uint32_t status)
{
    if (status == 2)
        return -1;
    ImageSwitch sw;
    if (!read_section(IMAGE_SWITCH_PATH, &sw, sizeof sw)) {
        LIB_LOG(3, "[CAMERA]Read image switch error.");
        return -1;
    }
    // Flipped only after the section was read, so a refused or failed call does not use up a
    // toggle.
    g_manual_start_flag = g_manual_start_flag ? 0 : 1;
    sw.wtl_manual_start_flag = g_manual_start_flag;
    ds_write(IMAGE_SWITCH_PATH, &sw, sizeof sw);
    LIB_LOG(1, "[CAMERA]image_switch.night_vision_mode=%d,start_flag=%d", (int)sw.night_vision_mode,
            (int)g_manual_start_flag);
    uint32_t mode = sw.night_vision_mode;
    // NVM_SHED is kept as it is. By day a request for light selects NVM_WTL. At night a flag that
    // has just gone up selects NVM_WTL for status 1 and NVM_INF for 0, and when it goes down the
    // configured mode applies again.
    if (mode != NVM_SHED) {
        if (day) {
            if (status == 1)
                mode = NVM_WTL;
        } else if (g_manual_start_flag == 1) {
            mode = status == 1 ? NVM_WTL : NVM_INF;
        }
    }
    {
        std::lock_guard<std::mutex> l(g_light_state.mu);
        if (mode != g_light_state.night_vision_mode)
            write_lamp_state(mode == NVM_WTL ? 1 : 0);
        g_light_state.wtl_manual_start_flag = static_cast<uint8_t>(g_manual_start_flag);
        g_light_state.night_vision_mode = mode;
        g_light_state.wl_request = status;
        LIB_LOG(1, "[CAMERA]cur is: [%s] night_vision_mode: [%d], wl_status: [%d], start_flag: [%d]",
                day ? "day" : "night", (int)mode, (int)status, (int)g_manual_start_flag);
    }
    return light_reload_center();
}

// ---------------------------------------------------------------- drivers

namespace {

// An unbound camera table is an error, but a table without the function counts as success: the
// delayed handler then records the switch as done, and the centre does not keep asking for it.
int switch_ir(bool on)
{
    const CameraImageOps *c = cam();
    if (!c)
        return -1;
    int (*fn)(void) = on ? c->ir_on : c->ir_off_request;
    if (!fn) {
        LIB_LOG(1, "[CAMERA]ir cut is not supported.");
        return 0;
    }
    DnBasicParams dn;
    if (!read_section(DN_PARAMS_BASIC_PATH, &dn, sizeof dn)) {
        LIB_LOG(3, "[CAMERA]Read dn params error.");
        return -1;
    }
    // The camera layer drives the lines of its GPIO record, which name the
    // same GPIOs as `ir_cut_gpio_num` and `ir_led_gpio_num`.
    if (fn() != 0)
        return -1;
    std::lock_guard<std::mutex> l(g_light_state.mu);
    g_light_state.cur_ir_status = on ? 1 : 0;
    return 0;
}

} // namespace

extern "C" int turn_ir_on(void) { return switch_ir(true); }
extern "C" int turn_ir_off(void) { return switch_ir(false); }

extern "C" int set_white_lamp(uint32_t mode)
{
    const CameraImageOps *c = cam();
    if (!c)
        return -1;
    if (!c->wl_on || !c->wl_off) {
        LIB_LOG(1, "[CAMERA]white lamp is not supported.");
        return 0;
    }
    // Blinking is ended before any mode is applied, otherwise a later tick would undo the steady
    // state just set.
    zt_stop_timer(&g_blink_timer);
    // State 2 means that a tick is inside a camera call. The loop waits for the tick to put the
    // state back to 1 and then sets 0, which makes any later tick return at once. The lock is
    // released during each sleep; held, it would keep the tick from ever finishing.
    for (;;) {
        {
            std::lock_guard<std::mutex> l(g_light_state.mu);
            if (g_light_state.blink_state != 2) {
                g_light_state.blink_state = 0;
                break;
            }
        }
        sleep_10ms();
    }
    if (mode == 0)
        return c->wl_off(0) == 0 ? 0 : -1;
    if (mode == 1)
        return c->wl_on(0) == 0 ? 0 : -1;
    if (mode == 2) {
        LIB_PLOG("[CAMERA]set white lamp blink.");
        {
            // Must be set before the timer starts, because a tick does nothing unless the state is
            // 1. With `blink_lamp_on` at 0 the first tick lights the lamp.
            std::lock_guard<std::mutex> l(g_light_state.mu);
            g_light_state.blink_lamp_on = 0;
            g_light_state.blink_state = 1;
        }
        // The times are in nanoseconds: the first tick comes almost at once and the next ones 550
        // ms apart, so a full on and off cycle takes 1.1 s.
        if (zt_set_timer(&g_blink_timer, 1, 550000000ull) != 0) {
            LIB_LOG(3, "[CAMERA]run g_blink_timer failed.");
            return -1;
        }
        return 0;
    }
    return -1;
}

extern "C" int blink_timer_handle(void)
{
    uint8_t phase;
    {
        std::lock_guard<std::mutex> l(g_light_state.mu);
        if (g_light_state.blink_state != 1)
            return 0;
        // Claims the tick before the lock is released, so `set_white_lamp` knows that a camera
        // call is under way and waits for it.
        g_light_state.blink_state = 2;
        phase = g_light_state.blink_lamp_on;
    }
    const CameraImageOps *c = cam();
    bool ok = false;
    uint8_t next = phase;
    if (c && c->wl_on && c->wl_off) {
        if (phase == 1) {
            ok = c->wl_off(1) == 0;
            next = 0;
        } else {
            ok = c->wl_on(1) == 0;
            next = 1;
        }
    }
    std::lock_guard<std::mutex> l(g_light_state.mu);
    // The phase advances only when the camera call succeeded; after a failure the next tick tries
    // the same step again.
    if (ok)
        g_light_state.blink_lamp_on = next;
    // Restored after a failure too, as `set_white_lamp` would otherwise wait for ever.
    g_light_state.blink_state = 1;
    return ok ? 0 : -1;
}

// Publishes the shared state as it is when the event loop gets here, not as it was when the timer
// was added. The section is read first to keep the fields that are not set here.
extern "C" int set_light_parameters_timer_handle(void)
{
    LightStatus ls;
    std::memset(&ls, 0, sizeof ls);
    read_section(IMAGE_LIGHT_STATUS_PATH, &ls, sizeof ls);
    {
        std::lock_guard<std::mutex> l(g_light_state.mu);
        ls.ir_setting_flag = g_light_state.ir_setting_flag;
        ls.wl_setting_flag = g_light_state.wl_setting_flag;
        ls.ir_status = g_light_state.cur_ir_status;
        ls.wl_status = g_light_state.cur_wl_status;
    }
    write_notice(IMAGE_LIGHT_STATUS_PATH, &ls, sizeof ls);
    LIB_LOG(1, "[CAMERA]light status changed, wl:[%d], ir:[%d].", (int)ls.wl_status, (int)ls.ir_status);
    return 0;
}

// Switches the white lamp first and infrared second, and writes all results back in one go.
// Returns -1 when no lamp was switched or infrared failed, otherwise the result of the picture
// reconfiguration.
extern "C" int delay_setting_light_timer_handle(void)
{
    const ImageCap &cap = *image_cap_or_zero();
    LightStateView s;
    libimage_light_state_get(&s);
    {
        // The operations and the mark of where the lamp is heading are taken
        // together, so the light centre sees either this setting under way or
        // the operations it stores after it.
        std::lock_guard<std::mutex> l(g_light_state.mu);
        s.light_ops = g_light_state.light_ops;
        if (s.light_ops & (LIGHT_OP_IR_ON | LIGHT_OP_IR_OFF))
            g_light_state.ir_in_flight = (s.light_ops & LIGHT_OP_IR_ON) ? 1 : 0;
    }
    int result = -1;
    // The results start from the snapshot, so a lamp without an operation, or whose switch failed,
    // keeps its old status.
    uint32_t wl_status = s.cur_wl_status, ir_status = s.cur_ir_status;
    uint8_t ir_flag = s.ir_setting_flag, wl_flag = s.wl_setting_flag;
    uint32_t last_scene = s.last_scene_type;
    const char *wl_text = nullptr, *ir_text = nullptr;

    if (s.light_ops & LIGHT_OP_WL_ON) {
        // In factory mode the lamp is recorded as on even if the camera call fails.
        if (set_white_lamp(1) == 0 || s.factory_mode_wl_on) {
            wl_status = 1;
            wl_text = "WTL ON";
            result = 0;
        }
        // In modes 1 and 3 the setting flag is left as it was after switching on; the other modes
        // clear it whether or not the switch worked.
        if ((s.night_vision_mode & ~2u) != 1)
            wl_flag = 0;
    } else if (s.light_ops & LIGHT_OP_WL_OFF) {
        if (set_white_lamp(0) == 0) {
            wl_status = 0;
            wl_text = "WTL OFF";
            result = 0;
        }
        wl_flag = 0;
    } else if (s.light_ops & LIGHT_OP_WL_BLINK) {
        if (set_white_lamp(2) == 0) {
            wl_status = 2;
            wl_text = "WTL BLINK";
            result = 0;
        } else {
            wl_flag = 0;
        }
    }
    // The scene type catches up only when a lamp was switched. After a failure it still differs,
    // so the next reload of the light centre can force the operation again.
    if (wl_text)
        last_scene = s.cur_scene_type;
    if (s.light_ops & (LIGHT_OP_IR_ON | LIGHT_OP_IR_OFF)) {
        bool on = (s.light_ops & LIGHT_OP_IR_ON) != 0;
        if ((on ? turn_ir_on() : turn_ir_off()) == 0) {
            ir_status = on ? 1 : 0;
            ir_text = on ? "IR ON" : "IR OFF";
            result = 0;
            last_scene = s.cur_scene_type;
        } else {
            // Overrides a white lamp success, so the picture settings are not reloaded; the white
            // lamp's new status is still written back.
            result = -1;
        }
        ir_flag = 0;
    }
    {
        // The statuses and the end of the flight mark change under one lock, so the light centre
        // cannot see a finished switch that still looks under way.
        std::lock_guard<std::mutex> l(g_light_state.mu);
        g_light_state.ir_setting_flag = ir_flag;
        g_light_state.wl_setting_flag = wl_flag;
        g_light_state.cur_wl_status = wl_status;
        g_light_state.cur_ir_status = ir_status;
        g_light_state.last_scene_type = last_scene;
        g_light_state.ir_in_flight = 2;
    }
    // The data store is written on the event loop, never from this thread.
    if (inet_add_high_precision_timer(publish_cb, nullptr, 1, 1) < 0)
        LIB_LOG(3, "[CAMERA]Add set_light_parameters_timer failed");
    // The word of the persistent-log lines follows the lamps as they are now
    // (also when one lamp's switch failed): night while either lamp is lit.
    const char *word = ir_status == 1 || wl_status == 1 ? "NIGHT" : "DAY";
    // The reconfiguration result replaces the lamp result, so a -1 from here on can also mean that
    // the lamps switched and only the picture settings failed.
    if (result == 0) {
        uint32_t type = 0;
        read_section(IMAGE_TYPE_STATUS_PATH, &type, sizeof type);
        result = _image_isp_reconfig(static_cast<int32_t>(type));
    } else {
        LIB_LOG(3, "[CAMERA]lib image delay set light ERROR.");
    }
    if (wl_text)
        LIB_PLOG("[CAMERA]Switch to %s, %s", word, wl_text);
    if (ir_text)
        LIB_PLOG("[CAMERA]Switch to %s, %s", word, ir_text);
    // The smart handlers run after a failed switch as well, and only once the new lamp state has
    // been written back.
    if (cap.smart_white_lamp_supported)
        smart_wtl_process_handle(0);
    if (cap.smart_ir_exposure_control)
        smart_ir_process_handle(0);
    return result;
}
