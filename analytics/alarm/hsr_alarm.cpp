// hsr: the people alarm. The person node's start (0x8024) and end (0x8025)
// bound the alarm; its outputs go out at the start and again every 30 s
// while it lasts, pushes repeat at the push interval. Camera movement marks
// the outputs as such (states 4 and 5, no push); the lens mask ends them
// while the detector's alarm stays. The console object "hsr" starts and
// ends the alarm without a detector.
//
// Threads: event loop only (handlers, timers, reload); no locks.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "analytics/alarm/alarm_common.h"
#include "analytics/alarm/alarm_models.h"
#include "analytics/alarm/msg_alarm.h"
#include "core/datastore/ds.h"
#include "platform/alarm_utils.h"
#include "platform/bytes.h"
#include "platform/dms_cmd.h"
#include "platform/inet.h"
#include "platform/msg.h"
#include "platform/notify_list.h"
#include "platform/orva_time.h"

#define HSR_LOG(level, ...) msg_debug(18, 63, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

enum { REPEAT_S = 30, PUSH_SUB_TYPE = 21 };

// State of the one people alarm, shared by handlers, timers and reload. active follows the start
// and end messages; held says whether outputs have gone out since the last end. The two differ
// while the lens is masked or the schedule is closed.
struct Hsr {
    uint32_t active = 0;
    uint8_t held = 0;
    uint8_t moving = 0;
    // -1 means that no timer is running. The code that arms a timer relies on this value to avoid
    // arming it twice.
    int32_t repeat_timer = -1, push_timer = -1, ptz_timer = -1, motor_timer = -1;
    uint32_t last_push = 0;
    // Tells "not pushed yet" apart from a push at uptime 0, so the first alarm pushes without
    // waiting.
    bool pushed = false;
    uint32_t lens = 0;
    uint32_t enabled = 0;
    DetectorNotifyList32 notify{}, old_notify{};
    ArmingScheduleRecord sched{};
    // The mirror type the stored regions are in; mirror_changed needs it to undo the old flip.
    uint32_t mirror = 0;
    uint32_t level = 0, push_interval = 60;
};
Hsr g;

const uint32_t k_code = ALARM_CODE_PEOPLE;

bool in_force() { return check_arming_schedule(&g.sched) != 0; }

// held chooses between first and repeated, moving between the normal and the movement states: held
// 1 and moving 0 give ALARM_STATE_AGAIN. A pass sets held at its end, so the first pass after an
// end goes out as a start.
uint32_t out_state()
{
    return g.held ? (g.moving ? ALARM_STATE_TARGET_AGAIN : ALARM_STATE_AGAIN)
                  : (g.moving ? ALARM_STATE_TARGET_START : ALARM_STATE_START);
}

int read_enabled()
{
    // A failed read counts as disabled, so no outputs are sent on a stale setting.
    PeopleDetection d;
    if (ds_read(PEOPLE_DETECTION_PATH, &d, sizeof d) != static_cast<int>(sizeof d)) {
        g.enabled = 0;
        return -1;
    }
    g.enabled = d.enabled;
    return 0;
}

int read_notify()
{
    // A failed read clears the whole list, and hsr_reload then treats each switch that was on as
    // turned off.
    if (ds_read(PEOPLE_NOTIFY_PATH, &g.notify, sizeof g.notify) != static_cast<int>(sizeof g.notify)) {
        std::memset(&g.notify, 0, sizeof g.notify);
        return -1;
    }
    return 0;
}

int read_schedule()
{
    // When ds_read fails, the schedule in use is kept, unlike the two readers above, which fall
    // back to off.
    ArmingSchedule s;
    if (ds_read(PEOPLE_SCHEDULE_PATH, &s, sizeof s) != static_cast<int>(sizeof s))
        return -1;
    return transform_arming_schedule(s.monday, ARMING_DAY_STRIDE, &g.sched) != 0 ? -1 : 0;
}

// ---- pushes

void push_cb(void *);

// Pushes when the push interval has passed (0); else the seconds left.
uint32_t push()
{
    const uint32_t up = get_sys_uptime();
    // The unsigned difference stays right when the uptime counter wraps. With an interval of 60, a
    // push at 100 and the time 120, only 20 seconds have passed and the result is 100 + 60 - 120 =
    // 40.
    if (!g.pushed || up - g.last_push >= g.push_interval) {
        g.last_push = up;
        g.pushed = true;
        alarm_send_push(g.level ? MSG_ALARM_EVENT_NOTIFY : MSG_PUSH_ALARM, PUSH_SUB_TYPE,
                        g.notify.msg_push_enabled ? 1 : 0);
        return 0;
    }
    return g.last_push + g.push_interval - up;
}

void push_cb(void *)
{
    // The timer fires once, so the field is cleared before the tests. Returning without arming
    // ends the chain until a later send_pass starts it again. Arming on each shot lets an interval
    // changed by on_care apply from the next shot on.
    g.push_timer = -1;
    if (!g.active || !g.enabled || g.moving)
        return;
    g.push_timer = inet_add_timer(push_cb, nullptr, g.push_interval, 1);
    push();
}

// ---- outputs

void send_pass()
{
    // held is not touched here. When an alarm begins outside the schedule, its repeat timer runs
    // on, and the first tick inside the schedule sends the start state if nothing has ended the
    // alarm before.
    if (!g.enabled || !in_force()) {
        HSR_LOG(1, "[HSR]people_detection is not enabled or out of arming_schedule.");
        return;
    }
    const uint32_t st = out_state();
    // This event carries a start state on repeats as well; only st, used for the outputs below,
    // tells first and repeated apart.
    alarm_send_state(MSG_ALARM_ONVIF_EVENT, k_code, g.moving ? ALARM_STATE_TARGET_START : ALARM_STATE_START);
    if (g.notify.record_enabled) {
        HSR_LOG(1, "[HSR]record_enabled");
        alarm_send_state(MSG_EVENT_CHANGE, k_code, st);
    }
    if (g.notify.sound_alarm_enabled) {
        HSR_LOG(1, "[HSR]sound_alarm_enabled");
        alarm_send_state(MSG_ALARM_SOUND, k_code, st);
    }
    if (g.notify.light_alarm_enabled) {
        HSR_LOG(1, "[HSR]light_alarm_enabled");
        alarm_send_state(MSG_ALARM_LIGHT, k_code, st);
    }
    if (g.notify.AO1_enabled) {
        HSR_LOG(1, "[HSR]AO1_enabled");
        alarm_send_state(MSG_ALARM_OUTPUT, k_code, st);
    }
    if (g.notify.capture_enabled)
        alarm_send_state(MSG_ALARM_CAPTURE, k_code, st);
    if (!g.moving) {
        HSR_LOG(1, "[HSR]push msg");
        // Starts the chain of push timers. After a push, left is 0 and the next is a full interval
        // away; a push 20 seconds ago with an interval of 60 leaves 40, so a quick new alarm waits
        // out the rest.
        const uint32_t left = push();
        if (g.push_timer == -1)
            g.push_timer = inet_add_timer(push_cb, nullptr, left ? left : g.push_interval, 1);
    }
    g.held = 1;
}

void repeat_cb(void *) { send_pass(); }

// Also called while the outputs are on, for instance by settle_start. The repeat timer is then
// left running and held is kept, so the pass goes out as a repeat.
void start_outputs()
{
    g.moving = 0;
    if (g.repeat_timer == -1)
        g.repeat_timer = inet_add_timer(repeat_cb, nullptr, REPEAT_S, -1);
    send_pass();
}

// Leaves active alone, so that on_lens can start the outputs again during the same alarm. pushed
// and last_push are kept too: a new alarm soon after still respects the push interval. The ends of
// MSG_EVENT_CHANGE and MSG_ALARM_OUTPUT go out whatever their switches say.
void end_effect()
{
    alarm_del_timer(&g.repeat_timer);
    g.held = 0;
    alarm_send_state(MSG_ALARM_ONVIF_EVENT, k_code, ALARM_STATE_END);
    alarm_send_state(MSG_EVENT_CHANGE, k_code, ALARM_STATE_END);
    if (g.notify.sound_alarm_enabled)
        alarm_send_state(MSG_ALARM_SOUND, k_code, ALARM_STATE_END);
    if (g.notify.light_alarm_enabled)
        alarm_send_state(MSG_ALARM_LIGHT, k_code, ALARM_STATE_END);
    alarm_send_state(MSG_ALARM_OUTPUT, k_code, ALARM_STATE_END);
    if (g.notify.capture_enabled)
        alarm_send_state(MSG_ALARM_CAPTURE, k_code, ALARM_STATE_END);
    alarm_del_timer(&g.push_timer);
}

// ---- handlers

int on_start(const void *, uint32_t)
{
    // Set even when the lens is masked, because on_lens needs it to start the outputs once the
    // mask is gone.
    g.active = 1;
    if (g.lens != 0) {
        HSR_LOG(1, "[HSR]NO_HSR_ALARM_CONDITION");
        end_effect();
        return 0;
    }
    HSR_LOG(1, "[HSR]HSR start");
    start_outputs();
    return 0;
}

int on_end(const void *, uint32_t)
{
    g.active = 0;
    HSR_LOG(1, "[HSR]HSR end");
    end_effect();
    return 0;
}

void settle_start()
{
    if (g.active && g.lens == 0)
        start_outputs();
}

void ptz_settle_cb(void *)
{
    g.ptz_timer = -1;
    settle_start();
}

void motor_settle_cb(void *)
{
    g.motor_timer = -1;
    g.moving = 0;
    settle_start();
}

void movement_started()
{
    g.moving = 1;
    // The start clears the flag again: the outputs go out as a new start.
    if (g.active && g.lens == 0)
        start_outputs();
    // Cancels a pending settle, so the five seconds count from the last stop. Further stop
    // messages while the timer runs do not extend it.
    alarm_del_timer(&g.ptz_timer);
}

int on_ptz(const void *data, uint32_t len)
{
    if (!data || len != 36)
        return -1;
    if (get_le32(static_cast<const uint8_t *>(data)) != 0) {
        movement_started();
    } else if (g.ptz_timer == -1) {
        g.ptz_timer = inet_add_timer(ptz_settle_cb, nullptr, 5, 1);
    }
    return 0;
}

int on_motor(const void *data, uint32_t len)
{
    if (!data || len != 8)
        return -1;
    // Only the value 1 counts as movement here, while on_ptz takes any nonzero word.
    if (get_le32(static_cast<const uint8_t *>(data)) == 1) {
        movement_started();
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
    if (g.active) {
        if (g.lens)
            end_effect();
        else
            start_outputs();
    }
    return 0;
}

int on_care(const void *data, uint32_t len)
{
    if (!data || len < 1)
        return -1;
    g.level = static_cast<const uint8_t *>(data)[0];
    read_enabled();
    g.push_interval = g.level ? 1 : 60;
    return 0;
}

// The sound alarm turned its global switches off: so do ours.
int on_notify_changed(const void *data, uint32_t len)
{
    return alarm_follow_global_switches(data, len, g.notify, PEOPLE_NOTIFY_PATH);
}

int console_start(json_object *)
{
    // Sends the detector's own message, so the enabled switch and the schedule still decide
    // whether outputs go out.
    msg_send(MSG_PD_START, nullptr, 0);
    std::printf("people alarm start sent\n");
    return 0;
}

int console_stop(json_object *)
{
    msg_send(MSG_PD_END, nullptr, 0);
    std::printf("people alarm end sent\n");
    return 0;
}

const dms_cmd_entry k_cmds[] = {{"start", console_start}, {"stop", console_stop}};
const dms_cmd_table k_cmd_tables[] = {{"hsr", k_cmds, 2}};
const dms_cmd_object k_cmd_object = {"hsr", k_cmd_tables, 1};

int handler(uint32_t id, const void *data, uint32_t len)
{
    switch (id) {
    case MSG_PD_START: return on_start(data, len);
    case MSG_PD_END: return on_end(data, len);
    case MSG_HSR_MOTOR: return on_motor(data, len);
    case MSG_HSR_LENS: return on_lens(data, len);
    case MSG_HSR_PTZ: return on_ptz(data, len);
    case MSG_NOTIFY_LIST_CHANGED: return on_notify_changed(data, len);
    case MSG_HSR_CARE: return on_care(data, len);
    case MSG_DMS_CMD: return dms_cmd_msg_parse(id, data, len, &k_cmd_object);
    default: return -1;
    }
}

// hsr_init attaches these ids and hsr_stop detaches them, so a new case in the switch must be
// listed here as well.
const uint32_t k_ids[] = {MSG_PD_START, MSG_PD_END,              MSG_HSR_MOTOR, MSG_HSR_LENS,
                          MSG_HSR_PTZ,  MSG_NOTIFY_LIST_CHANGED, MSG_HSR_CARE,  MSG_DMS_CMD};

// ---- reload

// Mirrors the stored people regions to the new mirror type and saves them
// with it.
void mirror_changed(uint32_t flip)
{
    bool wrote = false;
    for (int n = 1; n <= 8; n++) {
        const std::string path = std::string(PEOPLE_REGION_PATH "_") + std::to_string(n);
        uint8_t rec[sizeof(PeopleRegion)];
        if (ds_read(path.c_str(), rec, sizeof rec) != static_cast<int>(sizeof rec)) {
            HSR_LOG(2, "[HSR]pd detect region empty");
            continue;
        }
        for (int k = 0; k < 4; k++) {
            // Corner k has its x at 2 + 4k and its y two bytes on: 14 and 16 for the fourth
            // corner.
            uint8_t *px = rec + 2 + 4 * k;
            uint16_t x = get_le16(px), y = get_le16(px + 2);
            // The first flip undoes the old mirror type, the second applies the new one. This
            // needs region_flip to be its own inverse for a given type.
            region_flip(g.mirror, &x, &y);
            region_flip(flip, &x, &y);
            put_le16(px, x);
            put_le16(px + 2, y);
        }
        wrote |= ds_write(path.c_str(), rec, sizeof rec) != 0;
        HSR_LOG(1, "[HSR]id is %d", rec[0]);
    }
    if (wrote)
        ds_save_usr_cfg();
    // Set only after the loop, since each region still needs the old type.
    g.mirror = flip;
    region_update_send(MSG_HSR_REGION_RESTART, REGION_UPDATE_REGIONS);
}

int hsr_reload(ds_change_notice *notice)
{
    if (!notice)
        return -1;
    bool update = false;
    if (alarm_in_notice(notice, PEOPLE_DETECTION_PATH)) {
        read_enabled();
        update = true;
    }
    if (alarm_in_notice(notice, PEOPLE_NOTIFY_PATH)) {
        g.old_notify = g.notify;
        read_notify();
        const DetectorNotifyList32 &o = g.old_notify, &n = g.notify;
        if (g.active) {
            uint8_t on[2] = {static_cast<uint8_t>(!o.sound_alarm_enabled && n.sound_alarm_enabled),
                             static_cast<uint8_t>(!o.light_alarm_enabled && n.light_alarm_enabled)};
            if (on[0] || on[1])
                msg_send(MSG_ALARM_SOUND_INFO, on, sizeof on);
            if (in_force()) {
                const struct {
                    uint32_t was, is, msg;
                } k_sw[] = {{o.sound_alarm_enabled, n.sound_alarm_enabled, MSG_ALARM_SOUND},
                            {o.light_alarm_enabled, n.light_alarm_enabled, MSG_ALARM_LIGHT},
                            {o.record_enabled, n.record_enabled, MSG_EVENT_CHANGE},
                            {o.AO1_enabled, n.AO1_enabled, MSG_ALARM_OUTPUT},
                            {o.capture_enabled, n.capture_enabled, MSG_ALARM_CAPTURE}};
                // The negations compare on and off only, so a change from 1 to 2 is none. With the
                // alarm held and no movement, a switch turned on sends ALARM_STATE_AGAIN; one
                // turned off sends its end at once, as later passes skip it.
                for (const auto &s : k_sw)
                    if (!s.was != !s.is)
                        alarm_send_state(s.msg, k_code, s.is ? out_state() : ALARM_STATE_END);
            }
        }
    }
    if (alarm_in_notice(notice, PEOPLE_SCHEDULE_PATH) || alarm_in_notice(notice, "/system/clock_status")) {
        read_schedule();
        update = true;
    }
    if (alarm_in_notice(notice, "/image/switch")) {
        uint32_t flip;
        if (alarm_read_flip_type(&flip) == 0 && flip != g.mirror)
            mirror_changed(flip);
    }
    if (update) {
        region_update_send(MSG_HSR_REGION_RESTART, REGION_UPDATE_SWITCH);
        // Disabling the detection or leaving the schedule ends the outputs, while active stays set
        // until the end message.
        if ((!g.enabled || !in_force()) && g.active)
            end_effect();
    }
    return 0;
}

int hsr_init()
{
    g = Hsr{};
    if (ds_register_action_ex("people_detection", "add_regions", add_people_regions, DS_ALLOW_ROOT) != 0)
        HSR_LOG(3, "[HSR]register add_regions failed");
    for (uint32_t id : k_ids)
        msg_attach_handler(id, handler);
    // A failure here aborts the process, while a failed action registration above is only logged.
    if (register_notify_list_path(PEOPLE_NOTIFY_PATH) != 0) {
        std::printf("ASSERT %s failed.\n", "NULL != notify_list_path_module");
        std::fflush(stdout);
        std::abort();
    }
    return 0;
}

int hsr_start()
{
    g.lens = alarm_read_lens_mask();
    uint32_t flip = 0;
    if (alarm_read_flip_type(&flip) != 0) {
        HSR_LOG(3, "[HSR]hsr_read_flip_type error");
        return -1;
    }
    // Must be set before a reload compares against it; with the default 0 a mirrored device would
    // have its regions flipped from the wrong type.
    g.mirror = flip;
    if (read_enabled() != 0) {
        HSR_LOG(3, "[HSR]hsr_update_enabled error");
        return -1;
    }
    if (read_notify() != 0) {
        HSR_LOG(3, "[HSR]hsr_update_notify_list error");
        return -1;
    }
    if (read_schedule() != 0) {
        HSR_LOG(3, "[HSR]hsr_update_arming_schedule error");
        return -1;
    }
    g.push_interval = g.level ? 1 : 60;
    HSR_LOG(1, "[HSR]hsr_alarm start over.");
    return 0;
}

int hsr_stop()
{
    for (uint32_t id : k_ids)
        msg_detach_handler(id, handler);
    // The timer callbacks work on g and would still fire after the stop, so all four timers are
    // removed.
    alarm_del_timer(&g.repeat_timer);
    alarm_del_timer(&g.push_timer);
    alarm_del_timer(&g.ptz_timer);
    alarm_del_timer(&g.motor_timer);
    return 0;
}

// The count of 6 in k_module is set by hand and must follow this list.
const ds_watch k_watches[] = {
    {PEOPLE_DETECTION_PATH, DS_WATCH_RELOAD}, {PEOPLE_NOTIFY_PATH, DS_WATCH_RELOAD},
    {PEOPLE_REGION_PATH, DS_WATCH_RELOAD},    {PEOPLE_SCHEDULE_PATH, DS_WATCH_RELOAD},
    {"/image/switch", DS_WATCH_RELOAD},       {"/system/clock_status", DS_WATCH_RELOAD},
};
const ds_module_desc k_module = {.name = "hsr",
                                 .init = hsr_init,
                                 .check = nullptr,
                                 .reload = hsr_reload,
                                 .start = hsr_start,
                                 .stop = hsr_stop,
                                 .table_count = 0,
                                 .tables = nullptr,
                                 .watch_count = 6,
                                 .watches = k_watches};

} // namespace

extern "C" int hsr_register(void) { return ds_register_module("hsr", &k_module) ? 0 : -1; }
// Leads into the same dispatcher as the attached handlers, so a direct call acts like a received
// message.
extern "C" int hsr_alarm_handle(uint32_t id, const void *data, uint32_t len) { return handler(id, data, len); }
