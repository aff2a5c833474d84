// The event-driven alarm modules id_alarm (intrusion), cd_alarm (line
// crossing) and pkd_alarm (parking). One table row per member says what
// differs; the pipeline is shared: a detector event passes the switch, the
// arming schedule and the region target types, and each output goes out at
// most once per 30 s (the rest rule) while events keep coming; the alarm ends
// 5 s after the last event, when the camera moves, or under the lens mask.
//
// Threads: every handler, timer and reload runs on the event loop; no locks.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "analytics/alarm/alarm_common.h"
#include "analytics/alarm/alarm_models.h"
#include "core/datastore/ds.h"
#include "platform/alarm_utils.h"
#include "platform/bytes.h"
#include "platform/inet.h"
#include "platform/msg.h"
#include "platform/notify_list.h"

#define ALARM_LOG_MODULE 18
#define ALARM_LOG_SUBMODULE 60
#define EV_LOG(level, ...) msg_debug(ALARM_LOG_MODULE, ALARM_LOG_SUBMODULE, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

// These values index last and remaining in TypeState, and OUT_COUNT sizes both arrays, so it must
// stay the last entry.
enum { OUT_PUSH, OUT_RECORD, OUT_LIGHT, OUT_SOUND, OUT_ONVIF, OUT_AO1, OUT_CAPTURE, OUT_COUNT };
enum { MAX_TYPES = 5, MAX_REGIONS = 8, REST_INTERVAL = 30, END_DELAY = 5 };

// Byte offsets of the switches in a member's notify list.
struct NotifyLayout {
    // Each offset counts bytes into Module::notify, where a switch is a little-endian uint32. size
    // is the exact length a read must return and the bound sw() checks; it may not exceed the 36
    // bytes of that buffer.
    uint32_t size, sound, light, push, ao1, record, capture;
};

struct Member {
    const char *name;          // module
    const char *tag;           // log tag
    const char *word;          // "intrusion", "linecrossing"
    const char *model;
    const char *det_path, *notify_path, *schedule_path, *region_path;
    uint32_t event_id, event_len, blocks, region_msg;
    int max_regions;           // region entries (and mirrored sections)
    uint32_t codes[MAX_TYPES];
    int types;
    uint8_t target_bits;       // 0: no region loop
    int sub_type;
    bool parking;              // push on 0x6003 every 60 s; no 0x5018; quieter notify reload
    NotifyLayout notify;
    uint32_t region_size, id_off;
    uint32_t people_off, vehicle_off, ebike_off, non_vehicle_off;   // 0xff: none
    uint32_t points;           // point pairs at pt_off
    uint32_t pt_off;
};

// Row order matters: 0, 1 and 2 are the K of the templates, the slot in g_mod and the member
// number of the extern "C" functions. The offsets repeat the option tables in alarm_models.cpp, so
// a layout change has to be made in both places. target_bits is the union of the bits
// update_regions can set: 0x01 + 0x04 + 0x10 + 0x20 = 0x35 for intrusion, and 0x25 for line
// crossing, which has no ebike switch.
constexpr Member k_members[] = {
    {"id_alarm", "[ID]", "intrusion", "intrusion_detection", INTRUSION_DETECTION_PATH, INTRUSION_NOTIFY_PATH,
     INTRUSION_SCHEDULE_PATH, INTRUSION_REGION_PATH, MSG_ID_EVENT, DETECTOR_RESULT_ID_LEN, DETECTOR_RESULT_ID_BLOCKS,
     MSG_ID_REGION_RESTART, 8, {5, 34, 35, 55, 61}, 5, 0x35, 5, false, {36, 0, 4, 8, 12, 20, 24},
     sizeof(IntrusionRegion), 0, 48, 52, 56, 64, 4, 4},
    {"cd_alarm", "[CD]", "linecrossing", "linecrossing_detection", LINECROSSING_DETECTION_PATH,
     LINECROSSING_NOTIFY_PATH, LINECROSSING_SCHEDULE_PATH, LINECROSSING_REGION_PATH, MSG_CD_EVENT,
     DETECTOR_RESULT_CD_LEN, DETECTOR_RESULT_CD_BLOCKS, MSG_CD_REGION_RESTART, 4, {4, 36, 37, 60, 0}, 4, 0x25, 4,
     false, {36, 0, 4, 8, 12, 20, 24}, sizeof(LinecrossingRegion), 0, 44, 48, 0xff, 52, 2, 2},
    {"pkd_alarm", "[PKD]", "intrusion", "parking_detection", PARKING_DETECTION_PATH, PARKING_NOTIFY_PATH,
     PARKING_SCHEDULE_PATH, PARKING_REGION_PATH, MSG_PKD_EVENT, DETECTOR_RESULT_CD_LEN, 0, MSG_PKD_REGION_RESTART, 4,
     {11, 0, 0, 0, 0}, 1, 0, 11, true, {32, 24, 28, 20, 16, 4, 8}, sizeof(ParkingRegion), 40, 0xff, 0xff, 0xff,
     0xff, 4, 0},
};
enum { MEMBERS = sizeof k_members / sizeof k_members[0] };

struct Module;

// last and remaining form one rest pair per output, handed to update_rest_time; the intervals used
// here (30, 60 and 1) fit the uint8_t. A timer id of -1 means that none is pending. mod and index
// let a timer callback, which receives just this struct, find its member and type.
struct TypeState {
    int8_t active = 0;
    // Set by the second and later events of a running alarm; it tells start_effect to move the end
    // timer.
    int8_t continuing = 0;
    // Nonzero when the fired regions had a wanted target type. It lifts the rest period for
    // outputs other than recording and stops pushes.
    int8_t target = 0;
    uint8_t remaining[OUT_COUNT] = {};
    int32_t push_timer = -1;
    int32_t end_timer = -1;
    uint32_t last[OUT_COUNT] = {};
    Module *mod = nullptr;
    int index = 0;
};

// Slot n - 1 caches region section n, and occur matches slots to detector blocks by position.
struct RegionEntry {
    uint8_t id;
    uint8_t mask;
};

struct Module {
    const Member *m = nullptr;
    uint32_t enabled = 0;
    uint8_t notify[36] = {};
    uint8_t old_notify[36] = {};
    ArmingScheduleRecord sched{};
    uint32_t motor = 0, ptz = 0, lens = 0;
    uint32_t level = 0;
    uint32_t push_interval = 60;
    // The mirror type the stored region points are in now; mirror_regions needs this old value to
    // undo it.
    uint32_t mirror = 0;
    RegionEntry *regions = nullptr;
    TypeState types[MAX_TYPES];
    int32_t ptz_timer = -1, motor_timer = -1;
};

// Static storage, because timers are armed with pointers to these slots and to the TypeState
// entries inside them.
Module g_mod[MEMBERS];

uint32_t sw(const Module &mod, uint32_t off) { return off + 4 <= mod.m->notify.size ? get_le32(mod.notify + off) : 0; }
uint32_t old_sw(const Module &mod, uint32_t off)
{
    return off + 4 <= mod.m->notify.size ? get_le32(mod.old_notify + off) : 0;
}
// The three causes are kept apart so that the end of one, such as a lifted lens mask, does not
// release an alarm that another still holds back.
bool suppressed(const Module &mod) { return mod.lens || mod.motor || mod.ptz; }
bool schedule_in_force(const Module &mod) { return check_arming_schedule(&mod.sched) != 0; }

void del_timer(int32_t &id) { alarm_del_timer(&id); }

uint32_t push_msg_id(const Module &mod)
{
    if (mod.m->parking)
        return MSG_PKD_PUSH;
    return mod.level ? MSG_ALARM_EVENT_NOTIFY : MSG_PUSH_ALARM;
}

// ---- settings

void read_enabled(Module &mod)
{
    DetectorSwitch s{};
    if (ds_read(mod.m->det_path, &s, sizeof s) != static_cast<int>(sizeof s)) {
        EV_LOG(3, "%sds read %s error", mod.m->tag, mod.m->det_path);
        s.enabled = 0;
    }
    mod.enabled = s.enabled;
}

void read_notify(Module &mod)
{
    if (ds_read(mod.m->notify_path, mod.notify, mod.m->notify.size) != static_cast<int>(mod.m->notify.size)) {
        EV_LOG(3, "%sds read %s error", mod.m->tag, mod.m->notify_path);
        // An unreadable list means that all switches are off. During a reload this also sends END
        // for each output of an active type that was on before.
        std::memset(mod.notify, 0, sizeof mod.notify);
    }
}

void read_schedule(Module &mod)
{
    ArmingSchedule s;
    if (ds_read(mod.m->schedule_path, &s, sizeof s) != static_cast<int>(sizeof s)) {
        EV_LOG(3, "%sds read %s error", mod.m->tag, mod.m->schedule_path);
        std::memset(&mod.sched, 0, sizeof mod.sched);
        return;
    }
    // Only monday is passed; the parser reaches the other days by the stride, so they must lie
    // equally spaced behind it. The record is wiped on failure so that no half-parsed schedule
    // stays in force.
    if (transform_arming_schedule(s.monday, ARMING_DAY_STRIDE, &mod.sched) != 0) {
        EV_LOG(3, "%stransform_arming_schedule %s error", mod.m->tag, mod.m->schedule_path);
        std::memset(&mod.sched, 0, sizeof mod.sched);
    }
}

bool region_path(const Member &m, int n, char *buf, size_t size)
{
    // snprintf returns the length it needed, so a result of size or more means the path was cut
    // off and must not be used.
    int w = std::snprintf(buf, size, "%s_%d", m.region_path, n);
    return w > 0 && static_cast<size_t>(w) < size;
}

// Turns the target switches of each stored region into a mask: people and non-vehicle on give 0x01
// | 0x20 = 0x21. The table is wiped first, so a section that is absent or short leaves id 0 and
// mask 0 in its slot instead of old data.
void update_regions(Module &mod)
{
    if (!mod.regions)
        return;
    std::memset(mod.regions, 0, sizeof(RegionEntry) * mod.m->max_regions);
    // Must hold the largest region_size in k_members, since ds_read is told to write that many
    // bytes.
    uint8_t rec[96];
    char path[96];
    for (int n = 1; n <= mod.m->max_regions; n++) {
        if (!region_path(*mod.m, n, path, sizeof path) ||
            ds_read(path, rec, mod.m->region_size) != static_cast<int>(mod.m->region_size))
            continue;
        RegionEntry &e = mod.regions[n - 1];
        e.id = rec[mod.m->id_off];
        auto bit = [&](uint32_t off, uint8_t b) {
            if (off != 0xff && get_le32(rec + off))
                e.mask |= b;
        };
        bit(mod.m->people_off, 0x01);
        bit(mod.m->vehicle_off, 0x04);
        bit(mod.m->ebike_off, 0x10);
        bit(mod.m->non_vehicle_off, 0x20);
    }
}

int region_restart(Module &mod)
{
    EV_LOG(1, "%sregion restart", mod.m->tag);
    update_regions(mod);
    return region_update_send(mod.m->region_msg, REGION_UPDATE_REGIONS) == 0 ? 0 : -1;
}

// ---- outputs

int send_action(Module &mod, TypeState &t, int out, uint32_t code, uint32_t msg_id)
{
    bool record = msg_id == MSG_EVENT_CHANGE;
    // A nonzero result means that the output is still resting and nothing is sent. Otherwise
    // remaining selects the state: nonzero gives the AGAIN form, zero the START form. In target
    // mode the pair is cleared on both paths, so the next event does not have to wait out the 30
    // s; recording is exempt and keeps its rest.
    if (update_rest_time(&t.last[out], &t.remaining[out], REST_INTERVAL) != 0) {
        if (t.target && !record)
            t.last[out] = t.remaining[out] = 0;
        return -1;
    }
    uint32_t state = t.remaining[out] ? (t.target ? ALARM_STATE_TARGET_AGAIN : ALARM_STATE_AGAIN)
                                      : (t.target ? ALARM_STATE_TARGET_START : ALARM_STATE_START);
    alarm_send_state(msg_id, code, state);
    // Comes after the state was chosen, because remaining decides between START and AGAIN.
    if (t.target && !record)
        t.last[out] = t.remaining[out] = 0;
    (void)mod;
    return 0;
}

void push_timer_cb(void *arg);

// Returns -1 while the interval still runs, which start_effect takes as the reason to arm a later
// try. With the push switch off the message still goes out, carrying 0, and the rest pair is
// cleared first so that an earlier push does not hold it back.
int push_msg(Module &mod, TypeState &t)
{
    uint32_t pushable = sw(mod, mod.m->notify.push);
    if (!pushable)
        t.last[OUT_PUSH] = t.remaining[OUT_PUSH] = 0;
    int32_t interval = mod.m->parking ? 60 : static_cast<int32_t>(mod.push_interval);
    if (update_rest_time(&t.last[OUT_PUSH], &t.remaining[OUT_PUSH], interval) != 0)
        return -1;
    alarm_send_push(push_msg_id(mod), mod.m->sub_type, pushable ? 1 : 0);
    if (mod.m->parking)
        EV_LOG(1, "[PKD]SEND MSG_PUSH: subtype %d", mod.m->sub_type);
    return 0;
}

// Repeats the push while the alarm lasts: each run arms the next one until end_effect deletes the
// timer. The chain also stops when the member is switched off or the alarm has entered target
// mode.
void push_timer_cb(void *arg)
{
    auto *t = static_cast<TypeState *>(arg);
    Module &mod = *t->mod;
    // The id of the fired timer is dropped first, so an early return leaves -1 and start_effect
    // can arm a new one.
    t->push_timer = -1;
    if (!mod.enabled || t->target)
        return;
    uint32_t interval = mod.m->parking ? 60 : mod.push_interval;
    t->push_timer = inet_add_timer(push_timer_cb, t, interval, 1);
    push_msg(mod, *t);
}

int end_effect(Module &mod, int type);

// Reached only when no further event moved the timer in time. The id is dropped before end_effect,
// which would otherwise try to delete a timer that has already fired.
void end_timer_cb(void *arg)
{
    auto *t = static_cast<TypeState *>(arg);
    t->end_timer = -1;
    end_effect(*t->mod, t->index);
}

int start_effect(Module &mod, int type)
{
    if (type < 0 || type >= mod.m->types) {
        EV_LOG(2, "%sUnsupported detect type: %d", mod.m->tag, type);
        return -1;
    }
    if (!mod.enabled) {
        EV_LOG(1, "%s%s det is not enabled.", mod.m->tag, mod.m->word);
        return 0;
    }
    TypeState &t = mod.types[type];
    // A further event moves the end: with events at 0 s and 3 s, the timer set at 0 is deleted and
    // a new one ends the alarm at 8 s. The test below arms it only if alarm_del_timer has left -1
    // in the id.
    if (t.continuing) {
        del_timer(t.end_timer);
        t.continuing = 0;
    }
    if (t.end_timer == -1)
        t.end_timer = inet_add_timer(end_timer_cb, &t, END_DELAY, 1);
    uint32_t code = mod.m->codes[type];
    const NotifyLayout &n = mod.m->notify;
    // The ONVIF event has no switch in the notify list, so it goes out whichever outputs are on.
    send_action(mod, t, OUT_ONVIF, code, MSG_ALARM_ONVIF_EVENT);
    if (sw(mod, n.record))
        send_action(mod, t, OUT_RECORD, code, MSG_EVENT_CHANGE);
    if (sw(mod, n.sound))
        send_action(mod, t, OUT_SOUND, code, MSG_ALARM_SOUND);
    if (sw(mod, n.light))
        send_action(mod, t, OUT_LIGHT, code, MSG_ALARM_LIGHT);
    if (sw(mod, n.ao1))
        send_action(mod, t, OUT_AO1, code, MSG_ALARM_OUTPUT);
    if (sw(mod, n.capture))
        send_action(mod, t, OUT_CAPTURE, code, MSG_ALARM_CAPTURE);
    // The order of the conditions matters: push_msg tries to send first, and only a refusal with
    // no timer pending arms one. The wait is the rest still left, so 57 left means a push in 57 s,
    // while 0 becomes 1 s.
    if (!t.target && push_msg(mod, t) != 0 && t.push_timer == -1) {
        uint32_t wait = t.remaining[OUT_PUSH] ? t.remaining[OUT_PUSH] : 1;
        t.push_timer = inet_add_timer(push_timer_cb, &t, wait, 1);
    }
    return 0;
}

void reset_output(TypeState &t, int out) { t.last[out] = t.remaining[out] = 0; }

// May be called for a type that is not running; then only timers and flags are cleared. An active
// type gets END on all six outputs, whether or not their switches are on. Push has no END and
// keeps its rest pair, so with the push switch on, an alarm that restarts soon still waits for the
// push interval.
int end_effect(Module &mod, int type)
{
    EV_LOG(1, "%sEvent %d ends", mod.m->tag, type);
    if (type < 0 || type >= mod.m->types) {
        EV_LOG(2, "%sUnsupported detect type: %d", mod.m->tag, type);
        return -1;
    }
    TypeState &t = mod.types[type];
    del_timer(t.push_timer);
    del_timer(t.end_timer);
    if (t.active) {
        uint32_t code = mod.m->codes[type];
        const struct {
            uint32_t msg;
            int out;
        } k_ends[] = {{MSG_ALARM_ONVIF_EVENT, OUT_ONVIF}, {MSG_ALARM_SOUND, OUT_SOUND}, {MSG_ALARM_LIGHT, OUT_LIGHT},
                      {MSG_EVENT_CHANGE, OUT_RECORD},     {MSG_ALARM_OUTPUT, OUT_AO1},  {MSG_ALARM_CAPTURE, OUT_CAPTURE}};
        for (const auto &e : k_ends) {
            alarm_send_state(e.msg, code, ALARM_STATE_END);
            reset_output(t, e.out);
        }
    }
    t.active = 0;
    t.continuing = 0;
    return 0;
}

// ---- handlers

int occur(Module &mod, const void *data, uint32_t len)
{
    if (!data || len != mod.m->event_len) {
        EV_LOG(3, "%s%s_occur_callback: param is NULL", mod.m->tag, mod.m->name);
        return -1;
    }
    if (mod.m->parking)
        msg_push_log(4, __func__, __LINE__, "[PKD]PKD occur");
    else
        EV_LOG(1, "%sEvent %d occurs", mod.m->tag, 0);
    // An event outside the switch or schedule also ends a running alarm at once instead of leaving
    // it to the end timer.
    if (!mod.enabled || !schedule_in_force(mod)) {
        end_effect(mod, 0);
        return -1;
    }
    TypeState &t = mod.types[0];
    // The result holds 8 bytes, then the blocks, whose first byte tells whether they fired, then
    // one region id byte per block. A block counts only if its id equals that of the cached region
    // in the same slot. One counted region without a wanted type sets target to 0 and stops the
    // search, so target becomes 1 only if all counted regions have one. If none counts, target
    // keeps its value. The event goes on in each case.
    if (mod.m->target_bits && mod.regions) {
        const auto *p = static_cast<const uint8_t *>(data);
        const uint8_t *ids = p + 8 + DETECTOR_RESULT_BLOCK_LEN * mod.m->blocks;
        for (uint32_t i = 0; i < mod.m->blocks && static_cast<int>(i) < mod.m->max_regions; i++) {
            const uint8_t fired = p[8 + DETECTOR_RESULT_BLOCK_LEN * i];
            if (!fired || ids[i] != mod.regions[i].id)
                continue;
            if ((mod.regions[i].mask & mod.m->target_bits) == 0) {
                t.target = 0;
                break;
            }
            t.target = 1;
        }
    }
    // active is set before the suppression test, so a suppressed event passes end_effect as a
    // running alarm: END goes out and the type is left inactive.
    if (!t.active) {
        t.active = 1;
        t.continuing = 0;
    } else {
        t.continuing = 1;
    }
    if (suppressed(mod)) {
        end_effect(mod, 0);
        return 0;
    }
    return start_effect(mod, 0);
}

// The level also selects the message id in push_msg_id. A push timer already pending keeps its old
// wait; the new interval applies from the next arming.
int care_status(Module &mod, const void *data, uint32_t len)
{
    // The level is byte 0; a message without payload says nothing and is
    // ignored.
    if (!data || len < 1)
        return -1;
    mod.level = static_cast<const uint8_t *>(data)[0];
    mod.push_interval = mod.level ? 1 : 60;
    return 0;
}

void ptz_timer_cb(void *arg)
{
    Module &mod = *static_cast<Module *>(arg);
    mod.ptz_timer = -1;
    mod.ptz = 0;
    for (int i = 0; i < mod.m->types; i++)
        if (mod.types[i].active && !suppressed(mod))
            start_effect(mod, i);
}

// motor was already cleared by motor_status, so this only gives types active by now another start.
// suppressed() is asked again because motor, PTZ or lens may have changed during the 2 s.
void motor_timer_cb(void *arg)
{
    Module &mod = *static_cast<Module *>(arg);
    mod.motor_timer = -1;
    for (int i = 0; i < mod.m->types; i++)
        if (mod.types[i].active && !suppressed(mod))
            start_effect(mod, i);
}

// A move blocks and ends alarms at once and deletes a pending release, which would otherwise lift
// the block in mid-movement. A stop only arms the release, and repeated stop messages do not
// prolong its 5 s.
int ptz_status(Module &mod, const void *data, uint32_t len)
{
    if (!data || len != 36)
        return -1;
    if (get_le32(static_cast<const uint8_t *>(data)) != 0) {
        mod.ptz = 1;
        for (int i = 0; i < mod.m->types; i++)
            if (mod.types[i].active)
                end_effect(mod, i);
        del_timer(mod.ptz_timer);
    } else if (mod.ptz_timer == -1) {
        mod.ptz_timer = inet_add_timer(ptz_timer_cb, &mod, 5, 1);
    }
    return 0;
}

int motor_status(Module &mod, const void *data, uint32_t len)
{
    if (!data || len != 8)
        return -1;
    // Only the value 1 counts as moving. A stop clears the flag at once, without the delay that
    // PTZ has.
    mod.motor = get_le32(static_cast<const uint8_t *>(data)) == 1;
    for (int i = 0; i < mod.m->types; i++)
        if (!mod.types[i].active || suppressed(mod))
            end_effect(mod, i);
    if (!mod.motor && mod.motor_timer == -1)
        mod.motor_timer = inet_add_timer(motor_timer_cb, &mod, 2, 1);
    return 0;
}

int lens_mask(Module &mod, const void *data, uint32_t len)
{
    if (!data || len != 4)
        return -1;
    mod.lens = get_le32(static_cast<const uint8_t *>(data));
    for (int i = 0; i < mod.m->types; i++) {
        if (mod.types[i].active && !suppressed(mod))
            start_effect(mod, i);
        else
            end_effect(mod, i);
    }
    return 0;
}

// The sound alarm's global switches: a switch it turned off turns the
// detector's own off; saved and announced, so the reload ends the output.
int notify_changed(Module &mod, const void *data, uint32_t len)
{
    if (!data || len != 2)
        return -1;
    const auto *p = static_cast<const uint8_t *>(data);
    uint8_t copy[36];
    // Works on a copy because mod.notify must keep the old values until reload, which compares old
    // and new to find the outputs that went off.
    std::memcpy(copy, mod.notify, sizeof copy);
    bool changed = false;
    if (p[0] == 0 && get_le32(copy + mod.m->notify.sound)) {
        put_le32(copy + mod.m->notify.sound, 0);
        changed = true;
    }
    if (p[1] == 0 && get_le32(copy + mod.m->notify.light)) {
        put_le32(copy + mod.m->notify.light, 0);
        changed = true;
    }
    if (changed && !ds_advanced_write(mod.m->notify_path, copy, mod.m->notify.size, DS_FLAG_NOTIFY | DS_FLAG_SAVE))
        return -1;
    return 0;
}

int dispatch(Module &mod, uint32_t id, const void *data, uint32_t len)
{
    if (!mod.m)
        return -1;
    // The event id comes from the member's row and is no constant, so it cannot be a case label
    // below.
    if (id == mod.m->event_id)
        return occur(mod, data, len);
    switch (id) {
    case MSG_CARE_STATUS: return mod.m->parking ? -1 : care_status(mod, data, len);
    case MSG_MOTORD_STATUS: return motor_status(mod, data, len);
    case MSG_PTZ_STATUS: return ptz_status(mod, data, len);
    case MSG_COVER_LENS_MASK: return lens_mask(mod, data, len);
    case MSG_NOTIFY_LIST_CHANGED: return notify_changed(mod, data, len);
    default: return -1;
    }
}

// A message handler gets no context argument, so the member index is built into the function, and
// attach and detach name the same instance.
template <int K> int handler(uint32_t id, const void *data, uint32_t len) { return dispatch(g_mod[K], id, data, len); }

// Shared by init_cb and stop_cb, so exactly the attached ids are detached. The array fits the
// longest case, six ids; parking leaves out the care status and returns five.
template <int K> const uint32_t *handled_ids(int *n)
{
    static uint32_t ids[6];
    int c = 0;
    ids[c++] = k_members[K].event_id;
    if (!k_members[K].parking)
        ids[c++] = MSG_CARE_STATUS;
    ids[c++] = MSG_MOTORD_STATUS;
    ids[c++] = MSG_COVER_LENS_MASK;
    ids[c++] = MSG_PTZ_STATUS;
    ids[c++] = MSG_NOTIFY_LIST_CHANGED;
    *n = c;
    return ids;
}

// ---- module callbacks

template <int K> int init_cb()
{
    Module &mod = g_mod[K];
    // Expects a stopped member: the reset below forgets timer ids without deleting the timers.
    // regions is freed first because the reset loses the pointer.
    std::free(mod.regions);
    mod = Module{};
    mod.m = &k_members[K];
    for (int i = 0; i < MAX_TYPES; i++) {
        mod.types[i] = TypeState{};
        mod.types[i].mod = &mod;
        mod.types[i].index = i;
    }
    mod.ptz_timer = mod.motor_timer = -1;
    int n;
    const uint32_t *ids = handled_ids<K>(&n);
    for (int i = 0; i < n; i++)
        msg_attach_handler(ids[i], handler<K>);
    if (register_notify_list_path(mod.m->notify_path) != 0) {
        std::printf("ASSERT %s failed.\n", "NULL != notify_list_path_module");
        std::fflush(stdout);
        std::abort();
    }
    EV_LOG(1, "%s%s init over.", mod.m->tag, mod.m->name);
    return 0;
}

// Needs init_cb first, which sets m. The array is allocated before update_regions, which does
// nothing without it. If the allocation fails, the result is -1, but the settings are still loaded
// and occur skips its region loop.
template <int K> int start_cb()
{
    Module &mod = g_mod[K];
    mod.lens = alarm_read_lens_mask();
    uint32_t flip = 0;
    if (alarm_read_flip_type(&flip) == 0)
        mod.mirror = flip;
    mod.push_interval = 60;
    std::free(mod.regions);
    mod.regions = static_cast<RegionEntry *>(std::calloc(mod.m->max_regions, sizeof(RegionEntry)));
    int rc = 0;
    if (!mod.regions) {
        EV_LOG(3, "%sregion array malloc failed, max region num is %d", mod.m->tag, mod.m->max_regions);
        rc = -1;
    }
    read_enabled(mod);
    update_regions(mod);
    read_notify(mod);
    read_schedule(mod);
    EV_LOG(1, "%s%s start over.", mod.m->tag, mod.m->name);
    return rc;
}

template <int K> int stop_cb()
{
    Module &mod = g_mod[K];
    int n;
    const uint32_t *ids = handled_ids<K>(&n);
    for (int i = 0; i < n; i++)
        msg_detach_handler(ids[i], handler<K>);
    // Timers go after the handlers, so that no message can arm a new one, and before the slot is
    // given up, since their callbacks point into it.
    for (int i = 0; i < MAX_TYPES; i++) {
        del_timer(mod.types[i].end_timer);
        del_timer(mod.types[i].push_timer);
    }
    del_timer(mod.ptz_timer);
    del_timer(mod.motor_timer);
    std::free(mod.regions);
    mod.regions = nullptr;
    return 0;
}

// Mirrors every stored region of the member from the old mirror type to the
// new one, in place without a notice, and saves the points with the new
// mirror type (a restart must not find the new type over the old points).
void mirror_regions(Module &mod, uint32_t flip)
{
    uint8_t rec[96];
    char path[96];
    bool wrote = false;
    for (int n = 1; n <= mod.m->max_regions; n++) {
        if (!region_path(*mod.m, n, path, sizeof path) ||
            ds_read(path, rec, mod.m->region_size) != static_cast<int>(mod.m->region_size)) {
            EV_LOG(2, "%s%s region empty", mod.m->tag, mod.m->word);
            continue;
        }
        for (uint32_t k = 0; k < mod.m->points; k++) {
            // A point is x then y, two bytes each. For line crossing, pt_off 2 and k = 1 give byte
            // 6, where pt2_x lies.
            uint8_t *px = rec + mod.m->pt_off + 4 * k;
            uint16_t x = get_le16(px), y = get_le16(px + 2);
            // Flipping with the old type takes the point back to the unmirrored picture, as
            // mirroring twice cancels out; the second call applies the new type.
            region_flip(mod.mirror, &x, &y);
            region_flip(flip, &x, &y);
            put_le16(px, x);
            put_le16(px + 2, y);
        }
        wrote |= ds_write(path, rec, mod.m->region_size) != 0;
    }
    if (wrote)
        ds_save_usr_cfg();
}

bool in_notice(const ds_change_notice *n, const char *path) { return alarm_in_notice(n, path) != 0; }

int reload(Module &mod, ds_change_notice *notice)
{
    if (!notice) {
        EV_LOG(3, "%sparam null", mod.m->tag);
        return -1;
    }
    bool update = false, tested = false, in_force = false;
    if (in_notice(notice, mod.m->det_path)) {
        read_enabled(mod);
        update = true;
    }
    if (in_notice(notice, mod.m->notify_path)) {
        if (!mod.m->parking)
            region_update_send(mod.m->region_msg, REGION_UPDATE_NOTIFY);
        // Must come before read_notify overwrites the list; the loop below finds changed switches
        // by comparing the two.
        std::memcpy(mod.old_notify, mod.notify, sizeof mod.notify);
        read_notify(mod);
        const NotifyLayout &nl = mod.m->notify;
        for (int i = 0; i < mod.m->types; i++) {
            TypeState &t = mod.types[i];
            if (!t.active)
                continue;
            bool sound_on = !old_sw(mod, nl.sound) && sw(mod, nl.sound);
            bool light_on = !old_sw(mod, nl.light) && sw(mod, nl.light);
            if (!mod.m->parking && (sound_on || light_on)) {
                uint8_t b[2] = {static_cast<uint8_t>(sound_on), static_cast<uint8_t>(light_on)};
                msg_send(MSG_ALARM_SOUND_INFO, b, sizeof b);
            }
            const struct {
                uint32_t off, msg;
                int out;
            } k_sw[] = {{nl.sound, MSG_ALARM_SOUND, OUT_SOUND},
                        {nl.light, MSG_ALARM_LIGHT, OUT_LIGHT},
                        {nl.record, MSG_EVENT_CHANGE, OUT_RECORD},
                        {nl.ao1, MSG_ALARM_OUTPUT, OUT_AO1},
                        {nl.capture, MSG_ALARM_CAPTURE, OUT_CAPTURE}};
            // An output switched off during an alarm gets its END here, since the alarm itself
            // goes on. One switched on is not started here; that is left to the next start_effect.
            for (const auto &s : k_sw) {
                if (old_sw(mod, s.off) && !sw(mod, s.off)) {
                    alarm_send_state(s.msg, mod.m->codes[i], ALARM_STATE_END);
                    reset_output(t, s.out);
                }
            }
        }
    }
    if (in_notice(notice, mod.m->schedule_path) || in_notice(notice, "/system/clock_status")) {
        read_schedule(mod);
        tested = true;
        in_force = schedule_in_force(mod);
        update = true;
    }
    if (in_notice(notice, mod.m->region_path))
        update_regions(mod);
    if (in_notice(notice, "/image/switch")) {
        uint32_t flip;
        // The order matters: mirror_regions reads the old type from mod.mirror, so the field is
        // updated afterwards, and region_restart comes last to cache and announce the converted
        // regions.
        if (alarm_read_flip_type(&flip) == 0 && flip != mod.mirror) {
            mirror_regions(mod, flip);
            mod.mirror = flip;
            region_restart(mod);
        }
    }
    if (update) {
        region_update_send(mod.m->region_msg, REGION_UPDATE_SWITCH);
        // Alarms go on only if the schedule was read again in this call and is in force with the
        // switch on. A notice for the switch alone leaves tested false, so it ends running alarms;
        // a later event can start them again.
        if (!mod.enabled || !tested || !in_force)
            for (int i = 0; i < mod.m->types; i++)
                end_effect(mod, i);
    }
    return 0;
}

template <int K> int reload_cb(ds_change_notice *notice) { return reload(g_mod[K], notice); }

// One static descriptor per member, so the pointers in it stay valid. watch_count must equal the
// number of entries in watches.
template <int K> struct Desc {
    static constexpr ds_watch watches[] = {
        {k_members[K].det_path, DS_WATCH_RELOAD},      {k_members[K].notify_path, DS_WATCH_RELOAD},
        {k_members[K].schedule_path, DS_WATCH_RELOAD}, {"/system/clock_status", DS_WATCH_RELOAD},
        {"/image/switch", DS_WATCH_RELOAD},            {k_members[K].region_path, DS_WATCH_RELOAD},
    };
    static constexpr ds_module_desc desc = {.name = k_members[K].name,
                                            .init = init_cb<K>,
                                            .check = nullptr,
                                            .reload = reload_cb<K>,
                                            .start = start_cb<K>,
                                            .stop = stop_cb<K>,
                                            .table_count = 0,
                                            .tables = nullptr,
                                            .watch_count = 6,
                                            .watches = watches};
};

// The two calls report success differently: the first with nonzero, the second with 0. The action
// belongs to the model's name, so add_regions is attached to intrusion_detection and not to
// id_alarm.
template <int K> bool register_member(ds_action_handler action)
{
    if (!ds_register_module(k_members[K].name, &Desc<K>::desc))
        return false;
    return ds_register_action_ex(k_members[K].model, "add_regions", action, DS_ALLOW_ROOT) == 0;
}

} // namespace

extern "C" int alarm_event_family_register(void)
{
    bool ok = register_member<0>(add_id_regions);
    // &= does not short-circuit, so each member is registered even after an earlier failure, and
    // one failure still makes the result -1.
    ok &= register_member<1>(add_cd_regions);
    ok &= register_member<2>(add_pkd_regions);
    return ok ? 0 : -1;
}

extern "C" int id_region_restart(void) { return g_mod[0].m ? region_restart(g_mod[0]) : -1; }
extern "C" int cd_region_restart(void) { return g_mod[1].m ? region_restart(g_mod[1]) : -1; }
extern "C" int pkd_region_restart(void) { return g_mod[2].m ? region_restart(g_mod[2]) : -1; }

extern "C" int id_alarm_occur_callback(uint32_t, const void *data, uint32_t len) { return occur(g_mod[0], data, len); }
extern "C" int cd_alarm_occur_callback(uint32_t, const void *data, uint32_t len) { return occur(g_mod[1], data, len); }
extern "C" int pkd_alarm_occur_callback(uint32_t, const void *data, uint32_t len)
{
    return occur(g_mod[2], data, len);
}

extern "C" int alarm_event_family_handle(int member, uint32_t id, const void *data, uint32_t len)
{
    if (member < 0 || member >= MEMBERS)
        return -1;
    return dispatch(g_mod[member], id, data, len);
}

// Tests and the fuzz target: init and start a member without the module list.
extern "C" int alarm_event_family_start(int member)
{
    switch (member) {
    case 0: return init_cb<0>() | start_cb<0>();
    case 1: return init_cb<1>() | start_cb<1>();
    case 2: return init_cb<2>() | start_cb<2>();
    default: return -1;
    }
}

extern "C" int alarm_event_family_stop(int member)
{
    // stop_cb needs K at compile time, so the number is mapped by hand; a new row in k_members
    // needs a case here.
    switch (member) {
    case 0: return stop_cb<0>();
    case 1: return stop_cb<1>();
    case 2: return stop_cb<2>();
    default: return -1;
    }
}
