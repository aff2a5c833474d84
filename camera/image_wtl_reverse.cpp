// The white-lamp reverse of the image module (image_extras.h). While it runs
// the day/night reconfiguration keeps bit 0 of the white lamp's holders, so
// the lamp stays held against the automatic decision.
#include <cstring>

#include "camera/image_extras.h"
#include "camera/image_module.h"
#include "core/datastore/ds.h"
#include "core/datastore/ds_request.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"

// A request flips the white lamp and arms a timer for wtl_force_time seconds; a second request,
// the timer or certain setting changes end the reverse. The timer number doubles as the running
// state, so it must be -1 whenever no reverse runs. Each start or end finishes with
// dn_switch_reconfig, after the timer state is settled. All state sits in one unlocked static
// record.
#define REV_LOG(level, ...) msg_debug(3, 20, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

struct Reverse {
    LibImageHandle *handle = nullptr;
    int timer = -1;
    uint32_t state = 0;          // the reversed lamp state: 0 off, 1 on
    uint32_t last_decision = 1;  // 1 day, 0 night
};
Reverse r;

// Checks the handle down to the functions needed; get_wtl_status passes false because it never
// switches the lamp.
bool ops_ok(bool need19 = true)
{
    return r.handle && r.handle->ops && r.handle->ops->get_wl_status && (!need19 || r.handle->ops->wl_manual_switch);
}

// The day flag of the lamp decision.
uint32_t day_flag()
{
    ImageCommonPara cp;
    std::memset(&cp, 0, sizeof cp);
    // Without readable settings the last reported decision stands, which is day until
    // image_wtl_reverse_decision is first called.
    if (ds_read(IMAGE_COMMON_PATH, &cp, sizeof cp) != (int)sizeof cp)
        return r.last_decision;
    switch (cp.inf_type) {
    case 2: return r.last_decision;   // "auto"
    case 0: return 1;                 // "off"
    default: return 0;                // "on", "schedule"
    }
}

ImageSwitch read_switch()
{
    ImageSwitch s;
    std::memset(&s, 0, sizeof s);
    ds_read(IMAGE_SWITCH_PATH, &s, sizeof s);
    return s;
}

void timer_cb(void *)
{
    reverse_wtl_timer_handle();
}

void arm(int64_t ms)
{
    if (r.timer != -1)
        inet_del_timer(r.timer);
    // Raises the delay to at least 1 ms. If no timer can be created, the number returns to -1 and
    // the reverse counts as not running.
    r.timer = inet_add_high_precision_timer(timer_cb, nullptr, (uint64_t)(ms > 0 ? ms : 1), 1);
    if (r.timer < 0)
        r.timer = -1;
}

void stop_timer()
{
    if (r.timer != -1) {
        inet_del_timer(r.timer);
        r.timer = -1;
    }
}

int64_t remaining_ms()
{
    if (r.timer == -1)
        return 0;
    int64_t ms = inet_get_timeout_remaining(r.timer);
    return ms > 0 ? ms : 0;
}

// Ends early along the same path as expiry, once the pending timer is removed so that it cannot
// fire a second time.
void end_now()
{
    stop_timer();
    reverse_wtl_timer_handle();
}

} // namespace

extern "C" void image_wtl_reverse_set_handle(LibImageHandle *handle)
{
    r.handle = handle;
}

extern "C" int image_wtl_reverse_running(void)
{
    return r.timer != -1 ? 1 : 0;
}

extern "C" void image_wtl_reverse_decision(uint32_t day)
{
    r.last_decision = day ? 1 : 0;
}

extern "C" void reverse_wtl_timer_handle(void)
{
    // Cleared before anything else, so image_wtl_reverse_running already answers 0 during the
    // reconfiguration below.
    r.timer = -1;
    if (!ops_ok()) {
        REV_LOG(3, "[IMAGE]g_image_handler error");
        return;
    }
    const uint32_t d = day_flag();
    r.handle->ops->wl_manual_switch(d, r.handle->ops->get_wl_status() == 0 ? 1 : 0);
    dn_switch_reconfig();
}

extern "C" int reverse_wtl_status(ds_request *req, json_object *)
{
    if (!ops_ok()) {
        REV_LOG(3, "[IMAGE]g_image_handler error");
        return -1;
    }
    LightStatus ls;
    std::memset(&ls, 0, sizeof ls);
    ds_read(IMAGE_LIGHT_STATUS_PATH, &ls, sizeof ls);
    if (ls.wl_setting_flag) {
        REV_LOG(3, "[IMAGE]wtl reverse status failed: operation is too frequent.\n");
        return IMAGE_ERR_TOO_FREQUENT;
    }
    // Anything but a steady 1 turns the lamp on, so a blinking lamp (2) becomes 1.
    const uint32_t reversed = r.handle->ops->get_wl_status() != 1 ? 1 : 0;
    const uint32_t d = day_flag();
    r.handle->ops->wl_manual_switch(d, reversed);
    const ImageSwitch s = read_switch();
    uint32_t status, rest;
    if (r.timer != -1) {
        // A request during a running reverse ends it. At night the answer gives the state that
        // belongs to the mode, 0 for NVM_INF and 1 for NVM_WTL, otherwise the state just switched
        // to.
        stop_timer();
        rest = 0;
        status = d == 0 && s.night_vision_mode == NVM_INF ? 0 : d == 0 && s.night_vision_mode == NVM_WTL ? 1 : reversed;
    } else {
        arm((int64_t)s.wtl_force_time * 1000);
        rest = s.wtl_force_time;
        status = reversed;
    }
    r.state = reversed;
    if (req && req->answer) {
        jso_add_int(req->answer, "status", status);
        jso_add_int(req->answer, "rest_time", rest);
    }
    if (dn_switch_reconfig() != 0) {
        REV_LOG(3, "[IMAGE]dn start error when start.");
        return -1;
    }
    return 0;
}

extern "C" int get_wtl_status(ds_request *req, json_object *)
{
    if (!req || !req->answer)
        return -1;
    if (!ops_ok(false)) {
        REV_LOG(3, "[IMAGE]g_image_handler error");
        return -1;
    }
    int64_t status = r.handle->ops->get_wl_status(), rest = 0;
    if (r.timer != -1) {
        status = r.state;
        // Rounds to the nearest second: 1499 ms left gives 1, 1500 ms gives 2.
        rest = (remaining_ms() + 500) / 1000;
    }
    jso_add_int(req->answer, "status", status);
    jso_add_int(req->answer, "rest_time", rest);
    return 0;
}

// Returns 1 only if a reverse was running on entry and the night vision mode differs; otherwise 0.
extern "C" int image_wtl_reverse_switch_changed(const ImageSwitch *old, const ImageSwitch *now)
{
    if (!old || !now || r.timer == -1)
        return 0;
    if (now->wtl_force_time > old->wtl_force_time) {
        // Extends what is left rather than starting over: from 30 to 60 seconds with 10 left, 40
        // remain.
        arm(remaining_ms() + (int64_t)(now->wtl_force_time - old->wtl_force_time) * 1000);
    } else if (now->wtl_force_time < old->wtl_force_time) {
        // Shortens by the difference: from 60 to 30 seconds with 40 left, 10 remain; with 30 or
        // fewer left the reverse ends at once.
        const int64_t d = (int64_t)(old->wtl_force_time - now->wtl_force_time) * 1000;
        const int64_t left = remaining_ms();
        if (left > d)
            arm(left - d);
        else
            end_now();
    }
    return now->night_vision_mode != old->night_vision_mode ? 1 : 0;
}

extern "C" void image_wtl_reverse_lens_mask_on(void)
{
    if (r.timer != -1)
        end_now();
}

extern "C" void image_wtl_reverse_common_changed(void)
{
    if (r.timer == -1)
        return;
    // The timer goes in either case, so the reverse counts as ended even when the lamp is not
    // switched back.
    stop_timer();
    // With the lamp schedule as night vision the lamp keeps its reversed
    // state until the next lamp decision.
    if (read_switch().night_vision_mode != NVM_SHED)
        reverse_wtl_timer_handle();
}

extern "C" void image_wtl_reverse_register(void)
{
    ds_register_action_ex("image", "reverse_wtl_status", reverse_wtl_status, DS_ALLOW_ROOT);
    ds_register_action_ex("image", "get_wtl_status", get_wtl_status, DS_ALLOW_ROOT);
}
