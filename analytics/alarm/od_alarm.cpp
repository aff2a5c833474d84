// od_alarm: the tamper alarm. The tamper node's start (0x8004) and end
// (0x8005) bound the alarm: the ONVIF state {3, 1} goes out at the start
// and every 30 s, the sound and alarm output when switched on, a push; after
// five minutes of tamper the node is told to take a new background (0x80e9)
// and a second push goes out. Pan/tilt movement and the lens mask end the
// outputs while they last. It also keeps the sensitivity name and number in
// step on every "set" of tamper_det.
//
// Threads: event loop only (handlers, timers, reload, hook); no locks.
#include <cstdio>
#include <cstring>

#include "analytics/alarm/alarm_common.h"
#include "analytics/alarm/alarm_models.h"
#include "analytics/alarm/msg_alarm.h"
#include "core/datastore/ds.h"
#include "core/datastore/ds_errors.h"
#include "core/datastore/ds_request.h"
#include "platform/bytes.h"
#include "platform/inet.h"
#include "platform/msg.h"
#include "platform/notify_list.h"
#include "platform/orva_time.h"

#define OD_LOG(level, ...) msg_debug(18, 64, (level), __func__, __LINE__, __VA_ARGS__)
#define OD_PLOG(...) msg_push_log(LOG_LEVEL_INFO, __func__, __LINE__, __VA_ARGS__)

namespace {

// Both times are in seconds, the unit inet_add_timer takes here. The repeat timer is armed with a
// count of -1 and keeps firing until end_outputs deletes it; the background request is armed with
// 1 and fires once per arming.
enum { REPEAT_S = 30, BG_REQUEST_S = 300, PUSH_SUB_TYPE = 3 };

// Everything the module remembers, in one object so that od_init can reset it by assignment. The
// outputs may run only while det.enabled is 1, active is set, lens is 0 and ptz_moving is 0;
// start_outputs tests all four. A timer field holds -1 when nothing is armed, and that value is
// what stops a second timer from being added.
struct Od {
    TamperDet det{};
    TamperNotifList notify{}, old_notify{};
    uint32_t active = 0;
    uint32_t lens = 0;
    uint32_t ptz_moving = 0;
    uint32_t level = 0, push_interval = 60;
    // Uptime in seconds of the last push. It has a meaning only once pushed is set; without that
    // flag the first push could be held back when the uptime is still shorter than the interval.
    uint32_t last_push = 0;
    bool pushed = false;
    int32_t retry_timer = -1, bg_timer = -1, ptz_timer = -1, repeat_timer = -1;
};
Od g;

const uint32_t k_code = ALARM_CODE_TAMPER;

void read_det()
{
    // A read of another size leaves the record zeroed, so enabled reads 0 and start_outputs does
    // nothing, instead of working on half a record.
    if (ds_read(TAMPER_DET_PATH, &g.det, sizeof g.det) != static_cast<int>(sizeof g.det))
        std::memset(&g.det, 0, sizeof g.det);
}

void read_notify()
{
    // The same fallback as read_det: after a failed read every switch is off and the push goes out
    // with its last argument 0.
    if (ds_read(TAMPER_NOTIFY_PATH, &g.notify, sizeof g.notify) != static_cast<int>(sizeof g.notify))
        std::memset(&g.notify, 0, sizeof g.notify);
}

// ---- pushes

void retry_cb(void *);

// Sends at most one push per push_interval. A push that comes too early is put off to the end of
// the interval, not dropped. With an interval of 60 and the last push at 100, a call at 130 arms
// the retry for 100 + 60 - 130 = 30 s; at 160 the difference is 60 and the push goes out.
void push()
{
    const uint32_t up = get_sys_uptime();
    if (!g.pushed || up - g.last_push >= g.push_interval) {
        g.last_push = up;
        g.pushed = true;
        alarm_send_push(g.level ? MSG_ALARM_EVENT_NOTIFY : MSG_PUSH_ALARM, PUSH_SUB_TYPE,
                        g.notify.msg_push_enabled ? 1 : 0);
        return;
    }
    // One retry covers all pushes held back in the same interval, so several early calls still end
    // in a single push.
    if (g.retry_timer == -1)
        g.retry_timer = inet_add_timer(retry_cb, nullptr, g.last_push + g.push_interval - up, 1);
    OD_LOG(1, "[OD_ALARM]od alarm failed.");
}

void retry_cb(void *)
{
    // The one-shot timer has fired, so its id is dropped first; otherwise push() would believe a
    // retry is still armed and could not arm another. The alarm may have ended or been switched
    // off meanwhile, hence the second look at the state.
    g.retry_timer = -1;
    if (g.active && g.det.enabled == 1)
        push();
}

// ---- outputs

void repeat_cb(void *) { alarm_send_state(MSG_ALARM_ONVIF_EVENT, k_code, ALARM_STATE_START); }

// Five minutes of tamper: the node takes a new background (a camera turned
// for good stops being a tamper), and the owner hears once more.
void bg_request_cb(void *)
{
    // Forgetting the fired timer lets a later start_outputs arm the five minutes again. The repeat
    // timer and the outputs are left as they are; they end when end_outputs runs.
    g.bg_timer = -1;
    OD_PLOG("[OD_ALARM]has reached 5min, stop and push_msg");
    msg_send(MSG_OD_BG_UPDATE, nullptr, 0);
    push();
}

// The one way to switch the outputs on, used at the start of tamper, after pan/tilt has settled
// and when the lens mask goes. The gate is here, so callers need not repeat all of it. A second
// call sends the start states again but arms no second timer.
void start_outputs()
{
    if (g.det.enabled != 1 || !g.active || g.lens != 0 || g.ptz_moving)
        return;
    alarm_send_state(MSG_ALARM_ONVIF_EVENT, k_code, ALARM_STATE_START);
    if (g.notify.sound_alarm_enabled)
        alarm_send_state(MSG_ALARM_SOUND, k_code, ALARM_STATE_START);
    if (g.notify.AO1_enabled)
        alarm_send_state(MSG_ALARM_OUTPUT, k_code, ALARM_STATE_START);
    push();
    if (g.repeat_timer == -1)
        g.repeat_timer = inet_add_timer(repeat_cb, nullptr, REPEAT_S, -1);
    if (g.bg_timer == -1)
        g.bg_timer = inet_add_timer(bg_request_cb, nullptr, BG_REQUEST_S, 1);
}

// Sends the three end states whether or not the outputs were on, so callers need not know. It
// leaves g.active alone: when tamper is interrupted by movement or the lens mask, that flag lets
// start_outputs resume. A push waiting for its retry is dropped with the rest.
void end_outputs()
{
    alarm_del_timer(&g.repeat_timer);
    alarm_del_timer(&g.bg_timer);
    alarm_send_state(MSG_ALARM_ONVIF_EVENT, k_code, ALARM_STATE_END);
    alarm_send_state(MSG_ALARM_SOUND, k_code, ALARM_STATE_END);
    alarm_send_state(MSG_ALARM_OUTPUT, k_code, ALARM_STATE_END);
    alarm_del_timer(&g.retry_timer);
}

// ---- handlers

int on_start(const void *, uint32_t)
{
    g.active = 1;
    OD_LOG(1, "[OD_ALARM]OD start");
    start_outputs();
    return 0;
}

int on_end(const void *, uint32_t)
{
    g.active = 0;
    OD_LOG(1, "[OD_ALARM]OD end");
    end_outputs();
    return 0;
}

// Runs five seconds after pan/tilt stopped. Only now is ptz_moving cleared, so a tamper start that
// arrives during the wait sets g.active but gets no outputs until this point.
void ptz_settle_cb(void *)
{
    g.ptz_timer = -1;
    g.ptz_moving = 0;
    if (g.active && g.lens == 0)
        start_outputs();
}

// The first little-endian word of the 36-byte message is nonzero while moving. Movement ends the
// outputs at once, its end only starts the settling wait. If it stops at 0 s, moves at 3 s and
// stops again at 4 s, the first wait is cancelled and the outputs resume at 9 s.
int on_ptz(const void *data, uint32_t len)
{
    if (!data || len != 36)
        return -1;
    if (get_le32(static_cast<const uint8_t *>(data)) != 0) {
        g.ptz_moving = 1;
        if (g.active)
            end_outputs();
        alarm_del_timer(&g.ptz_timer);
    } else if (g.ptz_timer == -1) {
        // A repeated "stopped" message finds the timer armed and does not lengthen the wait.
        g.ptz_timer = inet_add_timer(ptz_settle_cb, nullptr, 5, 1);
    }
    return 0;
}

int on_lens(const void *data, uint32_t len)
{
    if (!data || len != 4)
        return -1;
    g.lens = get_le32(static_cast<const uint8_t *>(data));
    // A cleared mask resumes the outputs only when tamper is still active and nothing moves. Every
    // other case takes the end branch, also when no tamper is active.
    if (g.active && g.lens == 0 && !g.ptz_moving)
        start_outputs();
    else
        end_outputs();
    return 0;
}

int on_care(const void *data, uint32_t len)
{
    if (!data || len < 1)
        return -1;
    // The first byte picks both the message push() sends and the spacing: 1 s for a nonzero level,
    // 60 s for 0. A retry that is already armed keeps the delay it was given.
    g.level = static_cast<const uint8_t *>(data)[0];
    g.push_interval = g.level ? 1 : 60;
    return 0;
}

int on_notify_changed(const void *data, uint32_t len)
{
    return alarm_follow_global_switches(data, len, g.notify, TAMPER_NOTIFY_PATH);
}

// Dispatches for both the message loop and od_alarm_handle. Each id handled here must also stand
// in k_ids, or it is never attached.
int handler(uint32_t id, const void *data, uint32_t len)
{
    switch (id) {
    case MSG_OD_START: return on_start(data, len);
    case MSG_OD_END: return on_end(data, len);
    case MSG_OD_ALARM_PTZ: return on_ptz(data, len);
    case MSG_OD_ALARM_LENS: return on_lens(data, len);
    case MSG_NOTIFY_LIST_CHANGED: return on_notify_changed(data, len);
    case MSG_OD_ALARM_CARE: return on_care(data, len);
    default: return -1;
    }
}

const uint32_t k_ids[] = {MSG_OD_START,      MSG_OD_END,          MSG_OD_ALARM_PTZ,
                          MSG_OD_ALARM_LENS, MSG_NOTIFY_LIST_CHANGED, MSG_OD_ALARM_CARE};

// ---- sensitivity hook

int od_pre_set(ds_request *, int, const char *, json_object *value, int)
{
    OD_LOG(1, "[OD_ALARM]OD check and save data.");
    OdSensitivity s;
    // The limits are read on every set, so a changed sensitivity record counts at once. If they
    // cannot be read the set is refused with an error.
    if (ds_read(TAMPER_SENSITIVITY_PATH, &s, sizeof s) != static_cast<int>(sizeof s))
        return DS_ERR_INTERNAL;
    // alarm_sensitivity_pre_set receives these by position, so the order must stay: maximum,
    // minimum, the two cutoffs, then the low, medium and high values.
    const uint32_t sens[7] = {s.max_od_sensitivity,       s.min_od_sensitivity, s.od_sensitivity_cutoff_lm,
                              s.od_sensitivity_cutoff_mh, s.od_sensitivity_low, s.od_sensitivity_medium,
                              s.od_sensitivity_high};
    return alarm_sensitivity_pre_set(value, sens, ALARM_ERR_OD_SENSITIVITY);
}

// ---- reload

int od_reload(ds_change_notice *notice)
{
    if (!notice)
        return -1;
    if (alarm_in_notice(notice, TAMPER_DET_PATH)) {
        read_det();
        const uint8_t one = 1;
        msg_send(MSG_OD_RELOAD, &one, 1);
    }
    if (alarm_in_notice(notice, TAMPER_NOTIFY_PATH)) {
        // The old switches are kept so that the code below can act on the differences; this copy
        // must come before read_notify overwrites them.
        g.old_notify = g.notify;
        read_notify();
        const TamperNotifList &o = g.old_notify, &n = g.notify;
        // Marks only switches that went from off to on. Sound going from 0 to 1 while light stays
        // 1 gives {1, 0}; switching something off gives {0, 0} and no message.
        uint8_t on[2] = {static_cast<uint8_t>(!o.sound_alarm_enabled && n.sound_alarm_enabled),
                         static_cast<uint8_t>(!o.light_alarm_enabled && n.light_alarm_enabled)};
        if (on[0] || on[1])
            msg_send(MSG_ALARM_SOUND_INFO, on, sizeof on);
        if (g.active) {
            // The negations reduce each switch to on or off, so a change from one nonzero value to
            // another does not count. During tamper the output then follows the switch without
            // waiting for the next start.
            if (!o.sound_alarm_enabled != !n.sound_alarm_enabled)
                alarm_send_state(MSG_ALARM_SOUND, k_code, n.sound_alarm_enabled ? ALARM_STATE_START : ALARM_STATE_END);
            if (!o.AO1_enabled != !n.AO1_enabled)
                alarm_send_state(MSG_ALARM_OUTPUT, k_code, n.AO1_enabled ? ALARM_STATE_START : ALARM_STATE_END);
        }
    }
    return 0;
}

int od_init()
{
    // Resets the state before any handler is attached. This also forgets timer ids, so no timer of
    // the module may be armed here; od_stop deletes them all.
    g = Od{};
    if (ds_register_pre_set_json_ex("tamper_detection", "on_off", "tamper_det", od_pre_set, DS_ALLOW_ROOT) != 0)
        OD_LOG(3, "[OD_ALARM]register pre set failed");
    for (uint32_t id : k_ids)
        msg_attach_handler(id, handler);
    if (register_notify_list_path(TAMPER_NOTIFY_PATH) != 0)
        OD_LOG(3, "[OD_ALARM]register notify list path failed");
    OD_LOG(1, "[OD_ALARM]od alarm init over.");
    return 0;
}

int od_start()
{
    // Messages and reload notices report only later changes, so the present mask, detection record
    // and switches are read once here.
    g.lens = alarm_read_lens_mask();
    read_det();
    read_notify();
    g.push_interval = g.level ? 1 : 60;
    OD_LOG(1, "[OD_ALARM]od alarm start over.");
    return 0;
}

int od_stop()
{
    // The handlers go first, so no message can arm a timer again once the timers are deleted. No
    // end states are sent from here.
    for (uint32_t id : k_ids)
        msg_detach_handler(id, handler);
    alarm_del_timer(&g.retry_timer);
    alarm_del_timer(&g.bg_timer);
    alarm_del_timer(&g.ptz_timer);
    alarm_del_timer(&g.repeat_timer);
    return 0;
}

// od_reload tests for exactly these two paths; a path added here needs its own branch there.
const ds_watch k_watches[] = {
    {TAMPER_DET_PATH, DS_WATCH_RELOAD},
    {TAMPER_NOTIFY_PATH, DS_WATCH_RELOAD},
};
const ds_module_desc k_module = {.name = "od_alarm",
                                 .init = od_init,
                                 .check = nullptr,
                                 .reload = od_reload,
                                 .start = od_start,
                                 .stop = od_stop,
                                 .table_count = 0,
                                 .tables = nullptr,
                                 .watch_count = 2,
                                 .watches = k_watches};

} // namespace

extern "C" int od_alarm_register(void) { return ds_register_module("od_alarm", &k_module) ? 0 : -1; }
extern "C" int od_alarm_handle(uint32_t id, const void *data, uint32_t len) { return handler(id, data, len); }
// The five-minute background request's timer (-1 when none), and its run as
// the loop makes it (the one-shot timer is gone before its callback), for
// tests.
extern "C" int od_alarm_bg_timer(void) { return g.bg_timer; }
extern "C" void od_alarm_run_bg_request(void)
{
    // bg_request_cb only overwrites the id with -1. Without this delete the real timer would stay
    // armed and fire a second time later.
    alarm_del_timer(&g.bg_timer);
    bg_request_cb(nullptr);
}
