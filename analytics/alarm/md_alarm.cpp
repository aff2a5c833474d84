// md_alarm: the motion alarm. The motion node's start (0x8000) and end
// (0x8001) bound the alarm; its outputs go out at the start and again every
// 30 s while it lasts, pushes repeat at the push interval, and the cloud
// client hears that motion started (0x703d), and 30 s after the end that it
// stopped. Camera movement and the lens mask end the outputs while the
// detector's alarm stays; when they are over the outputs start again. It
// also keeps the sensitivity name and number in step on every "set" of
// motion_det, remembers that the user removed every motion region, and
// mirrors the regions with the image.
//
// Threads: event loop only (handlers, timers, reload, hook); no locks.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "analytics/alarm/alarm_common.h"
#include "analytics/alarm/alarm_clock.h"
#include "analytics/alarm/alarm_models.h"
#include "analytics/alarm/msg_alarm.h"
#include "core/datastore/ds.h"
#include "core/datastore/ds_errors.h"
#include "core/datastore/ds_request.h"
#include "platform/alarm_utils.h"
#include "platform/bytes.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/notify_list.h"
#include "platform/orva_time.h"

#define MD_LOG(level, ...) msg_debug(18, 62, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

// TYPES sizes both k_codes and Md::types. A further type needs its own code in k_codes and its own
// case in target_switch, where an index without a case counts as switched on.
enum { TYPES = 4, REPEAT_S = 30, CLOUD_END_S = 30 };
// Event code per type index: 0 sends 2, 1 sends 32, 2 sends 33 and 3 sends 59. The same index
// picks the detector switch in target_switch, so the two orders must change together.
const uint32_t k_codes[TYPES] = {2, 32, 33, 59};

// One alarm type with its own timers. Timer callbacks receive a pointer to the entry in g.types,
// so an entry must stay in place while one of its timers is armed.
struct TypeState {
    // Follows the detector, not the outputs: the lens mask and camera movement leave it set, which
    // is how the outputs know to start again afterwards.
    uint32_t active = 0;
    // Becomes 1 at the first 30 s repeat, which turns START into AGAIN in out_state. end_effect
    // clears it together with the repeat timer.
    uint8_t held = 0;
    // Selects the TARGET variants of the states. It also silences pushes while g.level is 0, see
    // push_blocked.
    uint8_t target = 0;
    int32_t push_timer = -1;
    int32_t repeat_timer = -1;
    // Uptime of the last push, meaningful only once pushed is true. Both survive end_effect, so an
    // alarm that ends and returns within the interval does not push a second time at once.
    uint32_t last_push = 0;
    bool pushed = false;
    int index = 0;
};

struct Md {
    MotionDet det{};
    // old_notify holds the switches from before a reload, so that md_reload can signal just the
    // ones that changed.
    MotionNotifList notify{}, old_notify{};
    uint32_t lens = 0, moving = 0, moving_allowed = 0;
    uint32_t level = 0, push_interval = 60;
    // 1 from the start sent to the cloud until the delayed stop has gone out; while it is 1 no
    // second start is sent.
    uint32_t cloud_sent = 0;
    // The flip type the stored regions are currently laid out for. mirror_changed needs it to undo
    // the old flip before it applies a new one.
    uint32_t mirror = 0;
    int32_t ptz_timer = -1, motor_timer = -1, status_timer = -1, cloud_timer = -1;
    // Value that status_cb will store. It is kept here because the write happens a second after
    // regions_changed decided on it.
    uint8_t pending_status = 0;
    TypeState types[TYPES];
};
Md g;

// Takes the field by reference: later tests against -1 decide whether a timer may be armed again,
// so the stored id has to change along with the timer.
void del_timer(int32_t &id) { alarm_del_timer(&id); }

int type_code(int t)
{
    if (t < 0 || t >= TYPES) {
        MD_LOG(2, "[MD_ALARM]wrong type.");
        return -1;
    }
    return static_cast<int>(k_codes[t]);
}

// Outputs are held back by any nonzero lens value, or by movement without permission. With moving
// = 1 and moving_allowed = 1 and the lens at 0 the result is false, so the alarm goes on, but in
// its target form.
bool blocked() { return g.lens != 0 || (g.moving && !g.moving_allowed); }
bool any_target_switch() { return g.det.people_enabled || g.det.vehicle_enabled || g.det.non_vehicle_enabled; }
// Type 0 falls to the default and counts as on, since it has no target switch of its own.
uint32_t target_switch(int t)
{
    switch (t) {
    case 1: return g.det.people_enabled;
    case 2: return g.det.vehicle_enabled;
    case 3: return g.det.non_vehicle_enabled;
    default: return 1;
    }
}

// Combines two flags into four states: held 0 and target 0 give START, held 1 and target 0 give
// AGAIN, and target 1 gives the TARGET form of each.
uint32_t out_state(const TypeState &t)
{
    return t.held ? (t.target ? ALARM_STATE_TARGET_AGAIN : ALARM_STATE_AGAIN)
                  : (t.target ? ALARM_STATE_TARGET_START : ALARM_STATE_START);
}
// Ignores held, so the ONVIF event carries a start state on each repeat too, where the other
// outputs get an AGAIN state.
uint32_t onvif_state(const TypeState &t) { return t.target ? ALARM_STATE_TARGET_START : ALARM_STATE_START; }

// A read of any other size counts as failed and clears the whole struct. enabled is then 0, so
// start_effect and movement_started do nothing until a later reload succeeds.
void read_det()
{
    if (ds_read(MOTION_DET_PATH, &g.det, sizeof g.det) != static_cast<int>(sizeof g.det)) {
        MD_LOG(3, "[MD_ALARM]ds read %s error", MOTION_DET_PATH);
        std::memset(&g.det, 0, sizeof g.det);
    }
}

// On failure every switch reads as off. send_outputs then still sends the ONVIF event, and a push
// that is due goes out with its flag at 0.
void read_notify()
{
    if (ds_read(MOTION_NOTIFY_PATH, &g.notify, sizeof g.notify) != static_cast<int>(sizeof g.notify)) {
        MD_LOG(3, "[MD_ALARM]ds read %s error", MOTION_NOTIFY_PATH);
        std::memset(&g.notify, 0, sizeof g.notify);
    }
}

// ---- pushes

void resend_cb(void *arg);

bool push_blocked(const TypeState &t) { return t.target && g.level == 0; }

// Pushes when the push interval has passed (0); else the seconds left.
uint32_t push(TypeState &t)
{
    uint32_t up = get_sys_uptime();
    // Example with an interval of 60 and the last push at uptime 100: at 130 only 30 s have
    // passed, so nothing is sent and 100 + 60 - 130 = 30 is returned. At 160 the push goes out.
    // The pushed flag lets the first one through whatever the uptime is.
    if (!t.pushed || up - t.last_push >= g.push_interval) {
        t.last_push = up;
        t.pushed = true;
        alarm_send_push(g.level ? MSG_ALARM_EVENT_NOTIFY : MSG_PUSH_ALARM, 2, g.notify.msg_push_enabled ? 1 : 0);
        return 0;
    }
    return t.last_push + g.push_interval - up;
}

// Arms the timer for the rest of the interval when the push was held back, or for a whole interval
// when it went out. A timer already running is left alone, so the 30 s output repeats cannot
// postpone the next push.
void push_and_arm(TypeState &t)
{
    uint32_t left = push(t);
    if (t.push_timer == -1)
        t.push_timer = inet_add_timer(resend_cb, &t, left ? left : g.push_interval, 1);
}

void resend_cb(void *arg)
{
    auto *t = static_cast<TypeState *>(arg);
    // The one-shot timer has run, so its id is dropped first. The early returns below then leave
    // -1 behind, and push_and_arm can arm again later.
    t->push_timer = -1;
    if (type_code(t->index) < 0)
        return;
    if (!t->active || !g.det.enabled || push_blocked(*t))
        return;
    // Armed with the current g.push_interval, so a level change made by on_care takes hold here. A
    // timer that was already running keeps its old delay.
    t->push_timer = inet_add_timer(resend_cb, t, g.push_interval, 1);
    push(*t);
}

// ---- outputs

void send_outputs(TypeState &t, bool telemetry)
{
    uint32_t code = k_codes[t.index];
    uint32_t st = out_state(t);
    alarm_send_state(MSG_ALARM_ONVIF_EVENT, code, onvif_state(t));
    // Only start_effect asks for this event; the 30 s repeats pass false, so it is sent once per
    // start and not once per repeat.
    if (telemetry) {
        uint8_t b[32] = {};
        put_le32(b, 37);
        put_le32(b + 4, 1);
        put_le32(b + 8, 1);
        msg_send(MSG_TELEMETRY_EVENT_ID, b, sizeof b);
    }
    if (g.notify.record_enabled)
        alarm_send_state(MSG_EVENT_CHANGE, code, st);
    if (g.notify.sound_alarm_enabled)
        alarm_send_state(MSG_ALARM_SOUND, code, st);
    if (g.notify.light_alarm_enabled)
        alarm_send_state(MSG_ALARM_LIGHT, code, st);
    if (g.notify.AO1_enabled)
        alarm_send_state(MSG_ALARM_OUTPUT, code, st);
    if (!push_blocked(t))
        push_and_arm(t);
    if (g.notify.capture_enabled)
        alarm_send_state(MSG_ALARM_CAPTURE, code, st);
}

// Does not test active or blocked(): it relies on end_effect deleting this timer whenever the
// outputs have to stop.
void repeat_cb(void *arg)
{
    auto *t = static_cast<TypeState *>(arg);
    t->held = 1;
    send_outputs(*t, false);
}

// Runs 30 s after the outputs ended unless a new start deleted the timer. Clearing cloud_sent lets
// the next motion be announced again.
void cloud_end_cb(void *)
{
    g.cloud_timer = -1;
    alarm_send_state(MSG_MD_ALARM_CLOUD_ID, 2, ALARM_STATE_END);
    g.cloud_sent = 0;
}

// Starts or restarts the outputs of one type. A disabled detector or an inactive type is not an
// error and returns 0; only a bad index gives -1. Callers test blocked() first, since this
// function does not.
int start_effect(int type)
{
    int code = type_code(type);
    if (code < 0)
        return -1;
    if (!g.det.enabled) {
        MD_LOG(1, "[MD_ALARM]motion det is not enabled.");
        return 0;
    }
    TypeState &t = g.types[type];
    if (!t.active)
        return 0;
    if (type == 0 && any_target_switch())
        t.target = 1;
    // Permitted movement puts the alarm in its target form, which msg_alarm plays no sound for and
    // which is pushed only when g.level is nonzero.
    if (g.moving_allowed)
        t.target = 1;
    send_outputs(t, true);
    if (type == 0 && code == 2) {
        // A start within the 30 s after an end cancels the pending stop. If motion ends at 0 s and
        // starts at 20 s, cloud_sent is still 1, so the cloud sees one unbroken motion.
        del_timer(g.cloud_timer);
        if (!g.cloud_sent) {
            alarm_send_state(MSG_MD_ALARM_CLOUD_ID, 2, t.target ? out_state(t) : ALARM_STATE_START);
            g.cloud_sent = 1;
        }
    }
    // A restart while the outputs are already running keeps the old timer, so the 30 s rhythm is
    // not reset.
    if (t.repeat_timer == -1)
        t.repeat_timer = inet_add_timer(repeat_cb, &t, REPEAT_S, -1);
    return 0;
}

// Ends the outputs without touching active. The END goes to every output whatever its switch says,
// so one that was switched off in the meantime is ended as well.
int end_effect(int type)
{
    int code = type_code(type);
    if (code < 0)
        return -1;
    TypeState &t = g.types[type];
    if (type == 0)
        t.target = 0;
    if (t.repeat_timer != -1) {
        del_timer(t.repeat_timer);
        t.held = 0;
    }
    for (uint32_t id : {MSG_ALARM_ONVIF_EVENT, MSG_EVENT_CHANGE, MSG_ALARM_SOUND, MSG_ALARM_LIGHT, MSG_ALARM_OUTPUT,
                        MSG_ALARM_CAPTURE})
        alarm_send_state(id, static_cast<uint32_t>(code), ALARM_STATE_END);
    del_timer(t.push_timer);
    // Armed only if no stop is pending, so several ends in a row do not push the cloud's stop
    // further away.
    if (type == 0 && code == 2 && g.cloud_timer == -1)
        g.cloud_timer = inet_add_timer(cloud_end_cb, nullptr, CLOUD_END_S, 1);
    return 0;
}

// ---- handlers

int on_start(const void *, uint32_t)
{
    g.types[0].active = 1;
    MD_LOG(1, "[MD_ALARM]MD start");
    return !blocked() ? start_effect(0) : end_effect(0);
}

int on_end(const void *, uint32_t)
{
    MD_LOG(1, "[MD_ALARM]MD end");
    // Cleared before the outputs end, so that nothing which tests active can start or push this
    // alarm again.
    g.types[0].active = 0;
    return end_effect(0);
}

// Shared by both movement timers. The flags are cleared before the loop because blocked() reads
// them, and target is reset so that start_effect works it out anew from the detector's switches.
void settle_cb(int32_t *timer)
{
    *timer = -1;
    g.moving = 0;
    g.moving_allowed = 0;
    for (int i = 0; i < TYPES; i++) {
        g.types[i].target = 0;
        if (g.types[i].active && !blocked())
            start_effect(i);
    }
}
void ptz_settle_cb(void *) { settle_cb(&g.ptz_timer); }
void motor_settle_cb(void *) { settle_cb(&g.motor_timer); }

// Ends running outputs in their old form, then starts them again only if this movement is
// permitted. The caller must have set moving and moving_allowed already, as blocked() and
// start_effect depend on them.
void movement_started()
{
    if (!g.det.enabled)
        return;
    for (int i = 0; i < TYPES; i++) {
        TypeState &t = g.types[i];
        t.target = 1;
        if (t.active)
            end_effect(i);
        if (t.active && !blocked())
            start_effect(i);
    }
}

int on_ptz(const void *data, uint32_t len)
{
    if (!data || len != 36)
        return -1;
    const auto *p = static_cast<const uint8_t *>(data);
    // A nonzero first word means the camera moves, and a second word of 0 or 1 permits alarms
    // meanwhile. The permission is only ever added here; settle_cb takes it back.
    if (get_le32(p) != 0) {
        g.moving = 1;
        if (get_le32(p + 4) <= 1)
            g.moving_allowed = 1;
        movement_started();
        del_timer(g.ptz_timer);
    } else if (g.ptz_timer == -1) {
        // The first stop message starts the 5 s wait and later ones do not extend it: stops at 0 s
        // and 3 s settle at 5 s. New movement cancels the wait.
        g.ptz_timer = inet_add_timer(ptz_settle_cb, nullptr, 5, 1);
    }
    return 0;
}

int on_motor(const void *data, uint32_t len)
{
    if (!data || len != 8)
        return -1;
    const auto *p = static_cast<const uint8_t *>(data);
    // Here only the value 1 means moving; any other first word is a stop, which settles after 2 s.
    if (get_le32(p) == 1) {
        g.moving = 1;
        if (get_le32(p + 4) == 1)
            g.moving_allowed = 1;
        movement_started();
        del_timer(g.ptz_timer);
    } else if (g.motor_timer == -1) {
        g.motor_timer = inet_add_timer(motor_settle_cb, nullptr, 2, 1);
    }
    return 0;
}

int on_lens(const void *data, uint32_t len)
{
    if (!data || len != 4)
        return -1;
    g.lens = get_le32(static_cast<const uint8_t *>(data));
    if (!g.det.enabled)
        return 0;
    // Without target switches only type 0 can react. With them, type 0 and each type whose switch
    // is on is started or ended according to blocked().
    if (!any_target_switch()) {
        if (g.types[0].active)
            (!blocked()) ? start_effect(0) : end_effect(0);
        return 0;
    }
    for (int i = 0; i < TYPES; i++) {
        if (i != 0 && !target_switch(i))
            continue;
        if (g.types[i].active && !blocked())
            start_effect(i);
        else
            end_effect(i);
    }
    return 0;
}

int on_care(const void *data, uint32_t len)
{
    // The level is byte 0; a message without payload is ignored.
    if (!data || len < 1)
        return -1;
    g.level = static_cast<const uint8_t *>(data)[0];
    MD_LOG(1, "[MD_ALARM]VornCare service level: %u.\n", g.level);
    // Any nonzero level shortens the interval from 60 s to 1 s. The level also picks the push
    // message and lets target alarms be pushed.
    g.push_interval = g.level ? 1 : 60;
    return 0;
}

int on_notify_changed(const void *data, uint32_t len)
{
    return alarm_follow_global_switches(data, len, g.notify, MOTION_NOTIFY_PATH);
}

int handler(uint32_t id, const void *data, uint32_t len)
{
    switch (id) {
    case MSG_MD_START_ID: return on_start(data, len);
    case MSG_MD_END_ID: return on_end(data, len);
    case MSG_MOTORD_STATUS: return on_motor(data, len);
    case MSG_PTZ_STATUS: return on_ptz(data, len);
    case MSG_COVER_LENS_MASK: return on_lens(data, len);
    case MSG_CARE_STATUS: return on_care(data, len);
    case MSG_NOTIFY_LIST_CHANGED: return on_notify_changed(data, len);
    default: return -1;
    }
}

const uint32_t k_ids[] = {MSG_MD_START_ID,   MSG_MD_END_ID,   MSG_MOTORD_STATUS,      MSG_COVER_LENS_MASK,
                          MSG_PTZ_STATUS,    MSG_CARE_STATUS, MSG_NOTIFY_LIST_CHANGED};

// ---- sensitivity hook

int md_pre_set(ds_request *, int, const char *, json_object *value, int)
{
    MdSensitivity s;
    if (ds_read(MOTION_SENSITIVITY_PATH, &s, sizeof s) != static_cast<int>(sizeof s))
        return DS_ERR_INTERNAL;
    // The helper receives bare numbers, so their order is the contract: maximum, minimum, the two
    // cutoffs, then low, medium and high.
    const uint32_t sens[7] = {s.max_md_sensitivity,       s.min_md_sensitivity, s.md_sensitivity_cutoff_lm,
                              s.md_sensitivity_cutoff_mh, s.md_sensitivity_low, s.md_sensitivity_medium,
                              s.md_sensitivity_high};
    return alarm_sensitivity_pre_set(value, sens, ALARM_ERR_MD_SENSITIVITY);
}

// ---- region table status

void status_cb(void *)
{
    g.status_timer = -1;
    RegionTableStatus st;
    // Read afresh so that the row's other fields keep their stored values; only
    // user_set_null_table is replaced before the write.
    if (ds_read(MOTION_TABLE_STATUS_PATH, &st, sizeof st) != static_cast<int>(sizeof st)) {
        MD_LOG(3, "[MD_ALARM]ds read error");
        return;
    }
    st.user_set_null_table = g.pending_status;
    if (!ds_advanced_write(MOTION_TABLE_STATUS_PATH, &st, sizeof st, DS_FLAG_SAVE))
        MD_LOG(3, "[MD_ALARM]ds advance write error");
}

int regions_changed()
{
    region_update_send(MSG_MD_REGION_RESTART_ID, REGION_UPDATE_REGIONS);
    MotionRegion r;
    // The first region section stands for the whole table: if it can't be read in full, v is 1 and
    // the table counts as emptied.
    uint8_t v = ds_read(MOTION_REGION_PATH "_1", &r, sizeof r) != static_cast<int>(sizeof r) ? 1 : 0;
    MD_LOG(1, "[MD_ALARM]user_set_null_table = %d.", v);
    RegionTableStatus st;
    if (ds_read(MOTION_TABLE_STATUS_PATH, &st, sizeof st) != static_cast<int>(sizeof st)) {
        MD_LOG(3, "[MD_ALARM]ds read status error.");
        return DS_ERR_INTERNAL;
    }
    if (st.user_set_null_table == v)
        return 0;
    del_timer(g.status_timer);
    g.pending_status = v;
    g.status_timer = inet_add_timer(status_cb, nullptr, 1, 1);
    if (g.status_timer == -1) {
        MD_LOG(3, "[MD_ALARM]inet_add_timer error.");
        return DS_ERR_INTERNAL;
    }
    return 0;
}

// Mirrors a stored rectangle: type 1 x = 10000 - x - width, 2 the same for
// y, 3 both.
void flip_rect(uint32_t type, MotionRegion &r)
{
    // Example: x 1000 and width 2000 become x 7000, and a second flip gives 1000 again. A
    // rectangle with x 9000 and width 2000 ends beyond 10000; it stays as it is, since the result
    // would be negative and wrap in the cast.
    if ((type == 1 || type == 3) && r.x_coor + r.width <= 10000)
        r.x_coor = static_cast<uint16_t>(10000 - r.x_coor - r.width);
    if ((type == 2 || type == 3) && r.y_coor + r.height <= 10000)
        r.y_coor = static_cast<uint16_t>(10000 - r.y_coor - r.height);
}

void mirror_changed()
{
    uint32_t flip;
    if (alarm_read_flip_type(&flip) != 0 || flip == g.mirror)
        return;
    // Numbers without a stored region are skipped, so gaps among the 32 do no harm.
    for (int n = 1; n <= 32; n++) {
        std::string path = std::string(MOTION_REGION_PATH "_") + std::to_string(n);
        MotionRegion r;
        if (ds_read(path.c_str(), &r, sizeof r) != static_cast<int>(sizeof r)) {
            MD_LOG(2, "[MD_ALARM]motion detect region empty");
            continue;
        }
        // Flipping twice undoes the old layout and then applies the new one. From type 1 to 3, x
        // 1000 with width 2000 goes to 7000 and back to 1000, while y 500 with height 1500 moves
        // once, to 8000.
        flip_rect(g.mirror, r);
        flip_rect(flip, r);
        ds_write(path.c_str(), &r, sizeof r);
    }
    g.mirror = flip;
    region_update_send(MSG_MD_REGION_RESTART_ID, REGION_UPDATE_REGIONS);
}

bool in_notice(const ds_change_notice *n, const char *path) { return alarm_in_notice(n, path) != 0; }

// Re-issues one output for the switch: its end, then its start when on.
void reissue(uint32_t msg, uint32_t on, TypeState &t)
{
    uint32_t code = k_codes[t.index];
    alarm_send_state(msg, code, ALARM_STATE_END);
    if (on)
        alarm_send_state(msg, code, msg == MSG_ALARM_ONVIF_EVENT ? onvif_state(t) : out_state(t));
}

int md_reload(ds_change_notice *notice)
{
    if (!notice) {
        MD_LOG(3, "[MD_ALARM]param null");
        return -1;
    }
    int rc = 0;
    if (in_notice(notice, MOTION_DET_PATH)) {
        read_det();
        region_update_send(MSG_MD_REGION_RESTART_ID, REGION_UPDATE_SWITCH);
        TypeState &t = g.types[0];
        if (t.active) {
            uint8_t target = any_target_switch() ? 1 : 0;
            // Target switches changed during an alarm, so listeners hold a state of the wrong
            // form. Each gets END and then, if its switch is on, the state in the new form. held
            // is kept, so a long alarm resumes as AGAIN.
            if (target != t.target) {
                t.target = target;
                reissue(MSG_ALARM_SOUND, g.notify.sound_alarm_enabled, t);
                reissue(MSG_ALARM_LIGHT, g.notify.light_alarm_enabled, t);
                reissue(MSG_EVENT_CHANGE, g.notify.record_enabled, t);
                reissue(MSG_ALARM_ONVIF_EVENT, 1, t);
                reissue(MSG_ALARM_OUTPUT, g.notify.AO1_enabled, t);
                reissue(MSG_ALARM_CAPTURE, g.notify.capture_enabled, t);
            }
        }
    }
    if (in_notice(notice, MOTION_NOTIFY_PATH)) {
        // Must be saved before read_notify overwrites g.notify, or no change could be seen below.
        g.old_notify = g.notify;
        read_notify();
        const MotionNotifList &o = g.old_notify, &n = g.notify;
        for (int i = 0; i < TYPES; i++) {
            // Marks switches that went from off to on: byte 0 for sound, byte 1 for light.
            // msg_alarm_sync_notify_flags reads the same two bytes and turns on the device-wide
            // alarm they need.
            uint8_t on[2] = {static_cast<uint8_t>(!o.sound_alarm_enabled && n.sound_alarm_enabled),
                             static_cast<uint8_t>(!o.light_alarm_enabled && n.light_alarm_enabled)};
            if (on[0] || on[1])
                msg_send(MSG_ALARM_SOUND_INFO, on, sizeof on);
            TypeState &t = g.types[i];
            // Blocked outputs have already been ended, and start_effect will read the new switches
            // when they return, so nothing is sent now.
            if (!t.active || blocked())
                continue;
            const struct {
                uint32_t was, is, msg;
            } k_sw[] = {{o.sound_alarm_enabled, n.sound_alarm_enabled, MSG_ALARM_SOUND},
                        {o.light_alarm_enabled, n.light_alarm_enabled, MSG_ALARM_LIGHT},
                        {o.record_enabled, n.record_enabled, MSG_EVENT_CHANGE},
                        {o.AO1_enabled, n.AO1_enabled, MSG_ALARM_OUTPUT},
                        {o.capture_enabled, n.capture_enabled, MSG_ALARM_CAPTURE}};
            for (const auto &s : k_sw)
                if (!s.was != !s.is)
                    alarm_send_state(s.msg, k_codes[i], s.is ? out_state(t) : ALARM_STATE_END);
        }
    }
    if (in_notice(notice, MOTION_REGION_PATH))
        rc = regions_changed();
    if (in_notice(notice, "/cover/region_info"))
        region_update_send(MSG_MD_REGION_RESTART_ID, 3);
    if (in_notice(notice, "/cover/cover"))
        region_update_send(MSG_MD_REGION_RESTART_ID, 4);
    if (in_notice(notice, "/image/switch"))
        mirror_changed();
    return rc;
}

int md_init()
{
    g = Md{};
    for (int i = 0; i < TYPES; i++) {
        g.types[i] = TypeState{};
        // TypeState{} sets index to 0, so each entry needs its own number here; without it every
        // callback would act under type 0's code.
        g.types[i].index = i;
    }
    g.ptz_timer = g.motor_timer = g.status_timer = g.cloud_timer = -1;
    if (ds_register_action_ex("motion_detection", "add_md_regions", add_md_regions, DS_ALLOW_ROOT) != 0)
        MD_LOG(3, "[MD_ALARM]register add_md_regions failed");
    if (ds_register_pre_set_json_ex("motion_detection", "on_off", "motion_det", md_pre_set, DS_ALLOW_ROOT) != 0)
        MD_LOG(3, "[MD_ALARM]register pre set failed");
    // Messages can arrive from here on, before md_start has read the settings. g.det.enabled is
    // still 0 then, so a start only marks the alarm active.
    for (uint32_t id : k_ids)
        msg_attach_handler(id, handler);
    if (register_notify_list_path(MOTION_NOTIFY_PATH) != 0) {
        std::printf("ASSERT %s failed.\n", "NULL != notify_list_path_module");
        std::fflush(stdout);
        std::abort();
    }
    MD_LOG(1, "[MD_ALARM]md alarm init over.");
    return 0;
}

int md_start()
{
    read_det();
    read_notify();
    uint32_t flip = 0;
    // Only remembers the flip in force and leaves the stored regions alone. A later change is
    // worked out from this value.
    if (alarm_read_flip_type(&flip) == 0)
        g.mirror = flip;
    g.lens = alarm_read_lens_mask();
    // Worked out from the level again, because a level message may have come in between md_init
    // and md_start.
    g.push_interval = g.level ? 1 : 60;
    RegionTableStatus st{};
    if (ds_read(MOTION_TABLE_STATUS_PATH, &st, sizeof st) == static_cast<int>(sizeof st) && st.user_set_null_table) {
        // The user removed every region: the default ones the store loaded
        // go again. The store refuses requests to a module that is still
        // starting, as this one is, so the sections go directly; the motion
        // node rereads its regions.
        alarm_clear_regions("motion_detection");
        region_update_send(MSG_MD_REGION_RESTART_ID, REGION_UPDATE_REGIONS);
    }
    MD_LOG(1, "[MD_ALARM]md alarm start over.");
    return 0;
}

int md_stop()
{
    for (TypeState &t : g.types) {
        del_timer(t.push_timer);
        del_timer(t.repeat_timer);
    }
    del_timer(g.ptz_timer);
    del_timer(g.motor_timer);
    del_timer(g.status_timer);
    for (uint32_t id : k_ids)
        msg_detach_handler(id, handler);
    return 0;
}

const ds_watch k_watches[] = {
    {MOTION_DET_PATH, DS_WATCH_RELOAD},      {MOTION_NOTIFY_PATH, DS_WATCH_RELOAD},
    {MOTION_REGION_PATH, DS_WATCH_RELOAD},   {"/cover/region_info", DS_WATCH_RELOAD},
    {"/cover/cover", DS_WATCH_RELOAD},       {"/image/switch", DS_WATCH_RELOAD},
};
// watch_count must equal the number of entries in k_watches, now 6.
const ds_module_desc k_module = {.name = "md_alarm",
                                 .init = md_init,
                                 .check = nullptr,
                                 .reload = md_reload,
                                 .start = md_start,
                                 .stop = md_stop,
                                 .table_count = 0,
                                 .tables = nullptr,
                                 .watch_count = 6,
                                 .watches = k_watches};

} // namespace

extern "C" int alarm_event_family_register(void);

extern "C" void alarm_register(void)
{
    // The calls run from left to right and the first failure skips the rest and aborts, so the
    // process does not go on with part of the alarms registered.
    if (msg_alarm_register() != 0 || !ds_register_module("md_alarm", &k_module) ||
        alarm_event_family_register() != 0 || alarm_clock_register() != 0 || hsr_register() != 0 ||
        od_alarm_register() != 0) {
        std::printf("ASSERT %s failed.\n", "NULL != module_node");
        std::fflush(stdout);
        std::abort();
    }
}

extern "C" int md_alarm_handle(uint32_t id, const void *data, uint32_t len) { return handler(id, data, len); }

// Tests and the fuzz target: init and start without the module list.
extern "C" int md_alarm_test_start(void) { return md_init() | md_start(); }
extern "C" int md_alarm_test_stop(void) { return md_stop(); }
