// msg_alarm: the alarm sound (see msg_alarm.h).
#include "analytics/alarm/msg_alarm.h"

#include <json-c/json.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "analytics/alarm/alarm_common.h"
#include "analytics/alarm/alarm_models.h"
#include "analytics/alarm/msg_alarm_models.h"
#include "core/datastore/ds.h"
#include "core/datastore/ds_errors.h"
#include "core/datastore/ds_request.h"
#include "media/speaker/speaker.h"
#include "platform/bytes.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/notify_list.h"
#include "platform/orva_time.h"
#include "platform/orva_root.h"

// Puts the calling function and line into each log entry, which is why it is a macro and not a
// function.
#define MA_LOG(level, ...) msg_debug(18, 70, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

// The position is the sound type that settings store, so entries may be added at the end but not
// reordered. A slot left without a path would read as null, and msg_alarm_sound_file would then
// try the type as a user sound.
const char *const k_builtin[MSG_ALARM_BUILTIN_SOUNDS] = {
    "/lib/audio/motion_deteck_alarm.g711",
    "/lib/audio/motion_deteck_cue.g711",
    "/lib/audio/personalized_audio_alarm/warning_zone.g711",
    "/lib/audio/personalized_audio_alarm/danger_zone.g711",
    "/lib/audio/personalized_audio_alarm/no_parking.g711",
    "/lib/audio/personalized_audio_alarm/monitor_area.g711",
    "/lib/audio/personalized_audio_alarm/welcome.g711",
    "/lib/audio/personalized_audio_alarm/no_touching.g711",
    "/lib/audio/personalized_audio_alarm/private_zone.g711",
    "/lib/audio/personalized_audio_alarm/danger_water.g711",
    "/lib/audio/personalized_audio_alarm/danger_height.g711",
    "/lib/audio/personalized_audio_alarm/garbage_classify.g711",
    "/lib/audio/personalized_audio_alarm/wear_safety_helmet.g711",
    "/lib/audio/personalized_audio_alarm/ebike_forbid.g711",
    "/lib/audio/personalized_audio_alarm/temperature_warning.g711",
    "/lib/audio/personalized_audio_alarm/mask_worn.g711",
    "/lib/audio/personalized_audio_alarm/mask_request.g711",
    "/lib/audio/personalized_audio_alarm/ebike_forbid1.g711",
    "/lib/audio/personalized_audio_alarm/ebike_forbid2.g711",
    "/lib/audio/personalized_audio_alarm/ebike_forbid3.g711",
};

// Alarm event codes and the detector whose sound_alarm_info gives their
// sound. pir_alarm has no section here; the others are watched whether or
// not a model registers them.
struct CodeGroup {
    // The store module; sound_info_path turns it into a path such as
    // /motion_detection/sound_alarm_info.
    const char *module;
    uint8_t codes[5];
    // How many of the five code slots are used. The rest are 0 and must not be read as codes.
    uint8_t count;
};
const CodeGroup k_groups[] = {
    {"motion_detection", {2, 32, 33, 59}, 4},
    {"tamper_detection", {3}, 1},
    {"linecrossing_detection", {4, 36, 37, 60}, 4},
    {"intrusion_detection", {5, 34, 35, 55, 61}, 5},
    {"regionentrance_detection", {6, 40, 41, 62}, 4},
    {"regionexiting_detection", {7, 42, 43, 63}, 4},
    {"loitering_detection", {8}, 1},
    {"gathering_detection", {9}, 1},
    {"fastmoving_detection", {10}, 1},
    {"parking_detection", {11}, 1},
    {"audioexception_detection", {14}, 1},
    {"defocus_detection", {15}, 1},
    {"scenechange_detection", {16}, 1},
    {"alarm_input", {18}, 1},
    {"people_detection", {26}, 1},
    {"vehicle_detection", {27}, 1},
    {"abandonandtaken_detection", {28}, 1},
    {"pir_alarm", {58}, 1},
    {"disassemble_detection", {65}, 1},
    {"fallingobject_detection", {66}, 1},
    {"pet_detection", {70}, 1},
    {"bark_detection", {74}, 1},
    {"meow_detection", {75}, 1},
    {"glass_detection", {76}, 1},
    {"alarm_detection", {77}, 1},
};
constexpr size_t k_group_count = sizeof k_groups / sizeof k_groups[0];

std::string sound_info_path(const CodeGroup &g) { return std::string("/") + g.module + "/sound_alarm_info"; }

// Sound and progress of one event code, indexed by the code itself. The defaults apply until
// load_info or a detector's own section supplies others.
struct CodeSound {
    uint16_t type = 1;
    uint8_t times = MSG_ALARM_TIMES_UNLIMITED;
    int32_t timer = -1;
    // Plays made so far. It advances only when times is limited, so for an unlimited sound it
    // stays 0.
    int32_t count = 0;
};

// All state of the module. Camera alarms use codes, pending, current and left; the cloud ring uses
// the ring fields. Both play through one speaker, and ring_state says whose sound it is, so that
// the newcomer can stop the other.
struct State {
    // spec_driven is set when either form is. It decides whether load_info takes separate sound
    // and light switches with schedules, or one switch with a mode list and the alarm plan.
    int spec_driven = 0, sound_form = 0, light_form = 0;
    msg_alarm_info info{};
    MsgAlarmPlanWindow plan{};
    ArmingScheduleRecord sched_sound{}, sched_light{};
    CodeSound codes[MSG_ALARM_CODES];
    // One bit per code for alarms that have started and not been removed, kept so that another can
    // take over when the current one finishes.
    uint64_t pending[2] = {0, 0};
    // The code whose play timer is running, or 0 for none. Code 0 is therefore never a valid
    // alarm.
    uint32_t current = 0;
    // Seconds left for the camera sound, shared by all codes. It may go below zero, and only a
    // negative value counts as expired in play_step.
    int32_t left = 0;
    int ring_state = MSG_ALARM_RING_IDLE;
    uint32_t ring_left = 0;
    int32_t ring_timer = -1;
    uint16_t ring_type = 0;
    AlarmAudioTypeCapability cap{};
};
State g;

// The capability is text: an empty field or one that starts with '0' means no, anything else means
// yes.
bool per_event() { return g.cap.event_separate_audio_alarm_support[0] && g.cap.event_separate_audio_alarm_support[0] != '0'; }

// ---- the pending set

void pend(uint32_t code) { g.pending[code / 64] |= 1ull << (code % 64); }
void unpend(uint32_t code) { g.pending[code / 64] &= ~(1ull << (code % 64)); }
uint32_t lowest_pending()
{
    // Starts at 1 because 0 is the answer for an empty set. Lower codes win, whatever order the
    // alarms came in.
    for (uint32_t c = 1; c < MSG_ALARM_CODES; c++)
        if (g.pending[c / 64] & (1ull << (c % 64)))
            return c;
    return 0;
}

void del_code_timer(uint32_t code) { alarm_del_timer(&g.codes[code].timer); }

void stop_speaker()
{
    // A null file is the stop request. The state goes to idle here, so a caller that starts
    // something else has to set ring_state afterwards.
    msg_alarm_send_play(nullptr, MSG_ALARM_PRIORITY, g.info.volume, 0, 0);
    g.ring_state = MSG_ALARM_RING_IDLE;
}

// ---- settings

void load_module_spec()
{
    // Cleared first, so a failed read leaves the module in the form with one switch and the alarm
    // plan.
    g.spec_driven = g.sound_form = g.light_form = 0;
    uint8_t spec[4156];
    if (ds_read(MODULE_SPEC_PATH, spec, sizeof spec) != static_cast<int>(sizeof spec)) {
        MA_LOG(3, "[MSG_ALARM]ds read %s error", MODULE_SPEC_PATH);
        return;
    }
    for (int i = 0; i < 2; i++) {
        const char *name = reinterpret_cast<const char *>(spec + MODULE_SPEC_ALARM_MODULES + 16 * i);
        // The names sit in 16-byte fields that may lack a terminator, hence the bounded compare.
        // It still needs the whole name: "sound2" does not match.
        if (strncmp(name, "sound", 16) == 0)
            g.sound_form = 1;
        if (strncmp(name, "light", 16) == 0)
            g.light_form = 1;
    }
    g.spec_driven = g.sound_form || g.light_form;
}

// Works on a local record and copies it only when both steps succeed, so a failed read or a bad
// schedule leaves the previous one in force.
void convert_schedule(const char *path, ArmingScheduleRecord *out)
{
    ArmingSchedule s;
    if (ds_read(path, &s, sizeof s) != static_cast<int>(sizeof s)) {
        MA_LOG(3, "[MSG_ALARM]ds read %s error", path);
        return;
    }
    ArmingScheduleRecord rec{};
    if (transform_arming_schedule(s.monday, ARMING_DAY_STRIDE, &rec) != 0) {
        MA_LOG(3, "[MSG_ALARM]transform_arming_schedule %s error", path);
        return;
    }
    *out = rec;
}

void load_plan()
{
    MsgAlarmPlan p{};
    if (ds_read(MSG_ALARM_PLAN_PATH, &p, sizeof p) != static_cast<int>(sizeof p)) {
        MA_LOG(3, "[MSG_ALARM]ds read %s error", MSG_ALARM_PLAN_PATH);
        return;
    }
    // One byte longer than the stored field, so the text is terminated even when the field is
    // full.
    char text[sizeof p.alarm_plan_1 + 1] = {};
    std::memcpy(text, p.alarm_plan_1, sizeof p.alarm_plan_1);
    // Set before the text is parsed: with unreadable text the new switch applies together with the
    // hours and days of the previous plan.
    g.plan.enabled = p.enabled;
    if (load_plan_cfg(text, &g.plan) != 0)
        MA_LOG(3, "[MSG_ALARM]Parse alarm plan error.");
}

void read_capability()
{
    if (ds_read(ALARM_AUDIO_CAPABILITY_PATH, &g.cap, sizeof g.cap) != static_cast<int>(sizeof g.cap)) {
        MA_LOG(3, "[MSG_ALARM]ds read %s error", ALARM_AUDIO_CAPABILITY_PATH);
        std::memset(&g.cap, 0, sizeof g.cap);
    }
}

void load_info()
{
    MsgAlarmInfo s{};
    if (ds_read(MSG_ALARM_INFO_PATH, &s, sizeof s) != static_cast<int>(sizeof s)) {
        MA_LOG(3, "[MSG_ALARM]ds read %s error", MSG_ALARM_INFO_PATH);
        std::memset(&s, 0, sizeof s);
    }
    // Kept to find out below which switches went off. On the first load it is 0, so nothing is
    // announced at start.
    const uint8_t old = g.info.alarm_type;
    g.info.alarm_type = 0;
    uint8_t payload[2] = {0, 0};
    if (!g.spec_driven) {
        for (const auto &mode : s.alarm_mode) {
            if (std::strncmp(mode, "sound", 7) == 0)
                g.info.alarm_type |= MSG_ALARM_SWITCH_SOUND;
            if (std::strncmp(mode, "light", 7) == 0)
                g.info.alarm_type |= MSG_ALARM_SWITCH_LIGHT;
        }
        g.info.enabled = s.enabled;
        g.info.sound_type = s.alarm_type;
        payload[0] = payload[1] = 1;
        load_plan();
    } else {
        // This form has no overall switch. Sound and light are turned off by leaving their bits
        // out of alarm_type instead.
        g.info.enabled = 1;
        if (g.sound_form) {
            g.info.sound_type = s.alarm_type;
            if (s.sound_alarm_enabled)
                g.info.alarm_type |= MSG_ALARM_SWITCH_SOUND;
            payload[0] = s.sound_alarm_enabled ? 1 : 0;
            convert_schedule(MSG_ALARM_SCHEDULE_SOUND_PATH, &g.sched_sound);
        }
        if (g.light_form) {
            if (s.light_alarm_enabled)
                g.info.alarm_type |= MSG_ALARM_SWITCH_LIGHT;
            payload[1] = s.light_alarm_enabled ? 1 : 0;
            convert_schedule(MSG_ALARM_SCHEDULE_LIGHT_PATH, &g.sched_light);
        }
    }
    const uint8_t now = g.info.alarm_type;
    // Only a switch that goes from on to off is announced; one that is turned on sends nothing. In
    // the spec-driven form the payload gives the present sound and light switches, in the other
    // form both bytes are 1.
    if (((old & MSG_ALARM_SWITCH_SOUND) && !(now & MSG_ALARM_SWITCH_SOUND)) ||
        ((old & MSG_ALARM_SWITCH_LIGHT) && !(now & MSG_ALARM_SWITCH_LIGHT)))
        msg_send(MSG_NOTIFY_LIST_CHANGED, payload, sizeof payload);
    // Negative values become 0, which play_step treats as a case of its own with 5 s steps.
    g.info.duration = s.alarm_duration > 0 ? static_cast<uint32_t>(s.alarm_duration) : 0;
    MsgAlarmVolumeLevel v{};
    if (ds_read(MSG_ALARM_VOLUME_PATH, &v, sizeof v) != static_cast<int>(sizeof v))
        MA_LOG(3, "[MSG_ALARM]ds read %s error", MSG_ALARM_VOLUME_PATH);
    // 0 is low, 1 is normal and any other value takes the high level. v starts zeroed, so a failed
    // read gives volume 0.
    const int32_t vol = s.alarm_volume == 0 ? v.volume_low : s.alarm_volume == 1 ? v.volume_normal : v.volume_high;
    g.info.volume = vol > 0 ? static_cast<uint32_t>(vol) : 0;
}

// If the section can't be read, its codes keep the sounds they had.
void load_group_sounds(const CodeGroup &grp)
{
    const std::string path = sound_info_path(grp);
    SoundAlarmInfo s{};
    if (ds_read(path.c_str(), &s, sizeof s) != static_cast<int>(sizeof s)) {
        MA_LOG(3, "[MSG_ALARM]ds read %s error", path.c_str());
        return;
    }
    for (uint8_t i = 0; i < grp.count; i++) {
        const uint8_t c = grp.codes[i];
        // Keeps the codes of the table within the range that g.codes is indexed by here.
        if (c < 2 || c > 77)
            continue;
        g.codes[c].type = s.sound_alarm_type;
        g.codes[c].times = s.sound_alarm_times;
    }
}

void update_separate_sound_alarm_info()
{
    // Without sounds per event every code gets the common type and no limit on plays, so this has
    // to run after each load_info.
    if (!per_event()) {
        for (CodeSound &c : g.codes) {
            c.type = g.info.sound_type;
            c.times = MSG_ALARM_TIMES_UNLIMITED;
        }
        return;
    }
    // pir_alarm has no section to read, so code 58 keeps whatever its entry already holds.
    for (const CodeGroup &grp : k_groups)
        if (std::strcmp(grp.module, "pir_alarm") != 0)
            load_group_sounds(grp);
}

// ---- playing

void auto_sound_alarming(uint32_t code);
void play_step(uint32_t code);

void play_timer_cb(void *arg)
{
    // The timer argument is the code itself stored in the pointer, not an address, and must not be
    // dereferenced.
    const uint32_t code = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    if (code >= MSG_ALARM_CODES)
        return;
    g.codes[code].timer = -1;   // a one-shot timer is gone once it runs
    play_step(code);
}

// Drops the code's old timer first, so a code never has two play chains at once.
void arm_code(uint32_t code, uint32_t seconds)
{
    del_code_timer(code);
    g.codes[code].timer = inet_add_timer(play_timer_cb, reinterpret_cast<void *>(static_cast<uintptr_t>(code)),
                                         seconds, 1);
}

void msg_alarm_del_sound_timer(uint32_t code)
{
    del_code_timer(code);
    // Frees the slot only if this code held it; another code that is playing stays current.
    if (g.current == code)
        g.current = 0;
}

void remove_sound_event(uint32_t code)
{
    // An END does not cut a sound short: while seconds are left and the schedule allows it, the
    // alarm stays pending and play_step removes it once the time is up.
    if (g.left > 0 && msg_alarm_check_plan(1)) {
        MA_LOG(1, "[MSG_ALARM]Sound alarm is runnig, donnot remove event.\n");
        return;
    }
    unpend(code);
    if (per_event()) {
        // A limited series that has begun plays out its number of times. Count is 0 for a sound
        // not yet played and for unlimited ones, and those lose their timer at once.
        if (g.codes[code].count == 0)
            msg_alarm_del_sound_timer(code);
        return;
    }
    msg_alarm_del_sound_timer(code);
    // The slot is free, so the lowest remaining alarm takes it. If another code is still current,
    // nothing is started.
    if (g.current == 0) {
        const uint32_t next = lowest_pending();
        if (next)
            auto_sound_alarming(next);
    }
}

// One step of a code's play chain: it stops, waits, or plays and arms the next step. With a
// duration of 2 it plays at 0, 1 and 2 s as left goes 2, 1, 0, -1, and at 3 s it expires.
void play_step(uint32_t code)
{
    CodeSound &c = g.codes[code];
    if (g.left < 0) {
        // Runs while left is still negative, which matters twice: remove_sound_event does not
        // refuse, and a further pending code it starts expires at once in turn. With one common
        // sound, a single expiry thus empties the pending set.
        remove_sound_event(code);
        stop_speaker();
        g.left = 0;
        MA_LOG(1, "[MSG_ALARM]Alarm(%d) time expires, try to stop system audio.", static_cast<int>(code));
        return;
    }
    // Outside the schedule the code looks again each second without spending left, so the sound
    // starts when the schedule opens. A limited series that has already begun is not held back.
    if (!msg_alarm_check_plan(1) && (c.count == 0 || c.count == MSG_ALARM_TIMES_UNLIMITED)) {
        arm_code(code, 1);
        return;
    }
    // With times = 3 the plays happen at counts 0, 1 and 2, and the step at 3 ends here. No timer
    // is armed, so the chain stops and the slot is given up.
    if (!g.info.enabled || !(g.info.alarm_type & MSG_ALARM_SWITCH_SOUND) || c.count >= c.times) {
        if (g.current == code)
            g.current = 0;
        return;
    }
    if (c.times != MSG_ALARM_TIMES_UNLIMITED)
        c.count++;
    if (g.info.duration != 0) {
        arm_code(code, 1);
        g.left -= 1;
    } else {
        // With no duration one play takes left from 0 to -5, and the step 5 s later expires it
        // unless a new alarm message has set left back to 0 by then.
        arm_code(code, 5);
        g.left -= 5;
    }
    char file[SPEAKER_PATH_SIZE];
    // The next step is already armed, so a type without a file is only logged: time runs on and
    // the alarm still expires normally.
    if (msg_alarm_sound_file(c.type, file, sizeof file) != 0) {
        MA_LOG(3, "[MSG_ALARM]error index.");
        return;
    }
    msg_alarm_send_play(file, MSG_ALARM_PRIORITY, g.info.volume, 0, 0);
}

void auto_sound_alarming(uint32_t code)
{
    if (g.current != 0) {
        // With less than a second left the running sound keeps the slot. Otherwise its timer is
        // dropped and the new code takes over with the same remaining time, since left is shared.
        if (g.left < 1)
            return;
        del_code_timer(g.current);
        MA_LOG(1, "[MSG_ALARM]Sound alarm is runnig, seconds update to %d.", static_cast<int>(g.left));
    }
    g.current = code;
    // Each start plays the full number of times again, also when the same code restarts.
    g.codes[code].count = 0;
    play_step(code);
}

int play_alarm_state(uint32_t code)
{
    if (code < 1 || code >= MSG_ALARM_CODES)
        return -1;
    // Set before auto_sound_alarming, which reads it to decide on a takeover. Each alarm message
    // thereby renews the full duration.
    g.left = static_cast<int32_t>(g.info.duration);
    // A camera alarm displaces a cloud ring. The speaker is stopped even if the ring's timer is
    // gone, because a ring played once has no timer but may still sound.
    if (g.ring_state == MSG_ALARM_RING_CLOUD) {
        if (g.ring_timer != -1) {
            alarm_del_timer(&g.ring_timer);
            MA_LOG(1, "[MSG_ALARM]msg alarm comes, iot left %ds and stop its speaker.", static_cast<int>(g.ring_left));
            g.ring_left = 0;
        }
        stop_speaker();
    }
    auto_sound_alarming(code);
    // Has to follow stop_speaker, which sets the state to idle; msg_alarm_iot_ring_handle looks
    // for this value to know there is a camera sound to stop.
    g.ring_state = MSG_ALARM_RING_CAMERA;
    pend(code);
    return 0;
}

// ---- cloud ring

bool file_exists(const char *device_path)
{
    // Settings and tables hold device paths; orva_path turns one into the path that is really
    // opened. A directory of that name does not count as a file.
    std::string p = orva_path(device_path);
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Runs each second. With ring_left at 3 it plays on three ticks, going 3, 2, 1, 0, and the fourth
// tick stops the speaker.
void ring_tick(void *)
{
    if (g.ring_left == 0) {
        MA_LOG(1, "[MSG_ALARM]Alarm time expires, try to stop system audio.");
        alarm_del_timer(&g.ring_timer);
        stop_speaker();
        return;
    }
    char file[SPEAKER_PATH_SIZE];
    if (msg_alarm_sound_file(g.ring_type, file, sizeof file) != 0) {
        MA_LOG(3, "[MSG_ALARM]error index.");
        return;
    }
    if (!file_exists(file)) {
        MA_LOG(3, "[MSG_ALARM]usr audio index(%d) not exist.", static_cast<int>(g.ring_type));
        alarm_del_timer(&g.ring_timer);
        return;
    }
    // The marker for a single play is not a count: the timer goes at once and the sound is left to
    // finish without a stop request.
    if (g.ring_left == MSG_ALARM_RING_ONCE)
        alarm_del_timer(&g.ring_timer);
    else
        g.ring_left--;
    msg_alarm_send_play(file, MSG_ALARM_PRIORITY, g.info.volume, 0, 0);
}

// ---- reload

int msg_alarm_reload(ds_change_notice *notice)
{
    if (!notice)
        return -1;
    if (alarm_in_notice(notice, MSG_ALARM_INFO_PATH)) {
        load_info();
        // Needed after load_info because the codes hold copies of the common sound type.
        update_separate_sound_alarm_info();
        const uint32_t next = lowest_pending();
        // A pending alarm goes through auto_sound_alarming again, so new settings such as the
        // sound type apply during the alarm and not only at the next one.
        if (next)
            auto_sound_alarming(next);
    }
    if (alarm_in_notice(notice, MSG_ALARM_PLAN_PATH))
        load_plan();
    if (alarm_in_notice(notice, MSG_ALARM_SCHEDULE_SOUND_PATH))
        convert_schedule(MSG_ALARM_SCHEDULE_SOUND_PATH, &g.sched_sound);
    if (alarm_in_notice(notice, MSG_ALARM_SCHEDULE_LIGHT_PATH))
        convert_schedule(MSG_ALARM_SCHEDULE_LIGHT_PATH, &g.sched_light);
    // The detectors' own sound sections matter only with sounds per event; otherwise changes to
    // them are ignored.
    if (per_event()) {
        for (const CodeGroup &grp : k_groups) {
            if (std::strcmp(grp.module, "pir_alarm") == 0)
                continue;
            if (alarm_in_notice(notice, sound_info_path(grp).c_str()))
                load_group_sounds(grp);
        }
    }
    return 0;
}

// ---- module

struct Handler {
    uint32_t id;
    msg_handler_t fn;
};
// Used both to attach and to detach, so the two cannot get out of step.
const Handler k_handlers[] = {
    {MSG_ALARM_SOUND, msg_alarm_sound_alarm_handle},
    {MSG_ALARM_SOUND_INFO, msg_alarm_sync_notify_flags},
    {MSG_IOT_RING, msg_alarm_iot_ring_handle},
    {MSG_SYSTEM_ALARM_TIMER_DEL, msg_alarm_timer_del_handle},
};

int msg_alarm_init()
{
    // Overwrites the timer ids without deleting the timers, so a second init needs msg_alarm_stop
    // before it.
    g = State{};
    for (CodeSound &c : g.codes)
        c = CodeSound{};
    for (const Handler &h : k_handlers)
        msg_attach_handler(h.id, h.fn);
    if (ds_register_get_json_ex("msg_alarm", "capability", "capability", get_msg_alarm_capability, DS_ALLOW_DEFAULT) != 0)
        MA_LOG(3, "[MSG_ALARM]register capability failed");
    usr_def_audio_register();
    if (ds_register_get_json_ex("msg_alarm", "msg_alarm_type", nullptr, get_msg_alarm_type_read_json,
                                DS_ALLOW_DEFAULT) != 0 ||
        ds_register_action_ex("msg_alarm", "msg_alarm_type", set_msg_alarm_type_read_json, DS_ALLOW_DEFAULT) != 0)
        MA_LOG(3, "[MSG_ALARM]register msg_alarm_type failed");
    MA_LOG(1, "[MSG_ALARM]msg alarm init over.");
    return 0;
}

int msg_alarm_start()
{
    // The order counts: load_info chooses its form by spec_driven, and
    // update_separate_sound_alarm_info needs both the common type from load_info and the
    // capability.
    load_module_spec();
    load_info();
    read_capability();
    update_separate_sound_alarm_info();
    const uint32_t next = lowest_pending();
    if (next)
        auto_sound_alarming(next);
    MA_LOG(1, "[MSG_ALARM]msg alarm start over.");
    return 0;
}

int msg_alarm_stop()
{
    for (const Handler &h : k_handlers)
        msg_detach_handler(h.id, h.fn);
    alarm_del_timer(&g.ring_timer);
    for (CodeSound &c : g.codes)
        alarm_del_timer(&c.timer);
    MA_LOG(1, "[MSG_ALARM]msg alarm stop over.");
    return 0;
}

int plan_module_check(ds_bin_area *candidate) { return msg_alarm_plan_check(candidate); }

std::vector<ds_watch> &watches()
{
    // Built on the first call and never freed, because the module descriptor keeps pointing at the
    // array.
    static std::vector<ds_watch> *w = [] {
        auto *v = new std::vector<ds_watch>;
        v->push_back({MSG_ALARM_INFO_PATH, DS_WATCH_CHECK | DS_WATCH_RELOAD});
        v->push_back({MSG_ALARM_PLAN_PATH, DS_WATCH_RELOAD});
        v->push_back({MSG_ALARM_SCHEDULE_SOUND_PATH, DS_WATCH_RELOAD});
        v->push_back({MSG_ALARM_SCHEDULE_LIGHT_PATH, DS_WATCH_RELOAD});
        static std::vector<std::string> paths;
        paths.reserve(k_group_count);
        for (const CodeGroup &grp : k_groups)
            if (std::strcmp(grp.module, "pir_alarm") != 0)
                paths.push_back(sound_info_path(grp));
        // Pointers are taken in a second pass, when paths no longer grows: if the vector moved its
        // strings, pointers into short ones would dangle. paths is static so that they stay valid
        // after the lambda returns.
        for (const std::string &p : paths)
            v->push_back({p.c_str(), DS_WATCH_RELOAD});
        return v;
    }();
    return *w;
}

const ds_watch k_plan_watches[] = {
    {MSG_ALARM_PLAN_PATH, DS_WATCH_CHECK},
    {MSG_ALARM_SCHEDULE_SOUND_PATH, DS_WATCH_CHECK},
    {MSG_ALARM_SCHEDULE_LIGHT_PATH, DS_WATCH_CHECK},
};

} // namespace

// ---- plan

extern "C" int load_plan_cfg(const char *text, MsgAlarmPlanWindow *w)
{
    int sh, sm, eh, em, mask;
    // "0800-1830,62" gives 8, 0, 18, 30 and 62. The window is written only when all five numbers
    // were found, so a bad text leaves it unchanged. Ranges are the business of
    // msg_alarm_plan_text_check.
    if (!text || !w || std::sscanf(text, "%2d%2d-%2d%2d,%d", &sh, &sm, &eh, &em, &mask) != 5)
        return -1;
    w->start_hour = static_cast<uint32_t>(sh);
    w->start_min = static_cast<uint32_t>(sm);
    w->end_hour = static_cast<uint32_t>(eh);
    w->end_min = static_cast<uint32_t>(em);
    w->mask = static_cast<uint32_t>(mask);
    return 0;
}

extern "C" int msg_alarm_window_allows(const MsgAlarmPlanWindow *w, const struct tm *tm)
{
    if (!w || !tm)
        return 0;
    // A plan that is switched off sets no limits, so the answer is yes at any time.
    if (!w->enabled)
        return 1;
    const int64_t now = tm->tm_hour * 3600 + tm->tm_min * 60 + tm->tm_sec;
    const int64_t start = static_cast<int64_t>(w->start_hour) * 3600 + static_cast<int64_t>(w->start_min) * 60;
    const int64_t end = static_cast<int64_t>(w->end_hour) * 3600 + static_cast<int64_t>(w->end_min) * 60;
    const int today = tm->tm_wday >= 0 && tm->tm_wday <= 6 ? tm->tm_wday : 0;
    const int yesterday = today == 0 ? 6 : today - 1;
    // Bit 0 is Sunday, as in tm_wday. Mask 62 has bits 1 to 5 set, which is Monday to Friday.
    const bool today_bit = (w->mask >> today) & 1u, yesterday_bit = (w->mask >> yesterday) & 1u;
    // Both ends belong to the window: with an end of 18:30 the second 18:30:00 is still allowed
    // and 18:30:01 is not.
    if (start < end)
        return start <= now && now <= end && today_bit ? 1 : 0;
    // The window runs past midnight and belongs to the day it starts on. With 2200-0600 and mask
    // 2, Tuesday 05:00 is allowed because Monday's bit is set. Equal start and end also come here,
    // so 0000-0000 covers each chosen day in full.
    return (now >= start && today_bit) || (now <= end && yesterday_bit) ? 1 : 0;
}

extern "C" int msg_alarm_plan_allows(const char *plan, const struct tm *tm)
{
    MsgAlarmPlanWindow w{};
    // Without this the window would count as switched off and allow any time.
    w.enabled = 1;
    if (load_plan_cfg(plan, &w) != 0)
        return 0;
    return msg_alarm_window_allows(&w, tm);
}

extern "C" int msg_alarm_plan_text_check(const char *plan)
{
    int sh, sm, eh, em, mask;
    if (!plan || std::sscanf(plan, "%2d%2d-%2d%2d,%d", &sh, &sm, &eh, &em, &mask) != 5)
        return MSG_ALARM_ERR_VALUE;
    // %2d takes a sign: negative values are refused with the rest.
    if (sh < 0 || sh > 23 || eh < 0 || eh > 23 || sm < 0 || sm > 59 || em < 0 || em > 59 || mask < 0 || mask >= 128)
        return MSG_ALARM_ERR_VALUE;
    return 0;
}

// Kind 1 asks for sound and 0 for light. Each uses its own schedule if the device has that form;
// otherwise both share the alarm plan in local time.
extern "C" int msg_alarm_check_plan(int kind)
{
    if (kind == 1 && g.sound_form)
        return check_arming_schedule(&g.sched_sound) ? 1 : 0;
    if (kind == 0 && g.light_form)
        return check_arming_schedule(&g.sched_light) ? 1 : 0;
    time_t now = orva_time(nullptr);
    struct tm tm;
    orva_localtime_r(&now, &tm);
    return msg_alarm_window_allows(&g.plan, &tm);
}

// Points at the live settings, so the values a caller sees change with the next load_info.
extern "C" const msg_alarm_info *msg_alarm_get_info(void) { return &g.info; }
extern "C" uint32_t msg_alarm_get_volume(void) { return g.info.volume; }

extern "C" uint16_t msg_alarm_usr_def_start_id(void)
{
    // Read from the store on each call and not from g.cap, so it also works before msg_alarm_start
    // has filled that copy. A failed read gives 0.
    AlarmAudioTypeCapability cap{};
    if (ds_read(ALARM_AUDIO_CAPABILITY_PATH, &cap, sizeof cap) != static_cast<int>(sizeof cap))
        return 0;
    return cap.usr_def_start_file_id;
}

extern "C" const char *msg_alarm_builtin_sound(uint32_t type)
{
    return type < MSG_ALARM_BUILTIN_SOUNDS ? k_builtin[type] : nullptr;
}

extern "C" int msg_alarm_sound_file(uint32_t type, char *out, size_t size)
{
    if (!out || size == 0)
        return -1;
    // Built-in types are tried first, so a type below MSG_ALARM_BUILTIN_SOUNDS never reaches the
    // user files.
    if (const char *b = msg_alarm_builtin_sound(type)) {
        std::snprintf(out, size, "%s", b);
        return 0;
    }
    const uint32_t first = g.cap.usr_def_start_file_id;
    if (type < first || type >= MSG_ALARM_USER_TYPE_END)
        return -1;
    // User files are numbered from 1: if the first id were 100, type 102 would be 3.g711.
    std::snprintf(out, size, "/tmp/usr_def_audio/%u.g711", type - first + 1);
    return 0;
}

extern "C" int msg_alarm_send_play(const char *file, uint32_t priority, uint32_t volume, int test, int force)
{
    SpeakerPlayRequest r{};
    r.kind = file ? SPEAKER_KIND_PROMPT : SPEAKER_KIND_STOP_PROMPT;
    r.priority = priority;
    // The request has 16 bits for the volume; larger values are capped instead of wrapping to a
    // low one.
    r.volume = static_cast<uint16_t>(volume > 0xFFFF ? 0xFFFF : volume);
    // force counts only together with test, so an alarm that passes 0 for test never asks to
    // interrupt.
    r.interrupt = test && force ? 1 : 0;
    r.flag = test ? 1 : 0;
    if (file)
        std::snprintf(r.path, sizeof r.path, "%s", file);
    std::vector<uint8_t> b(SPEAKER_PLAY_REQUEST_SIZE);
    if (speaker_play_request_encode(&r, b.data()) != 0)
        return -1;
    return msg_send(MSG_AUDIO_PLAY, b.data(), static_cast<uint32_t>(b.size()));
}

// ---- messages

extern "C" int msg_alarm_sound_alarm_handle(uint32_t, const void *data, uint32_t len)
{
    AlarmActionMsg m{};
    if (alarm_action_msg_parse(data, len, &m) != 0)
        return -1;
    MA_LOG(1, "[MSG_ALARM]Camera alarm start.");
    // Disabled alarms, a missing sound switch and codes out of range are answered with 0, as
    // handled; -1 is left for a message that can't be parsed.
    if (!g.info.enabled) {
        MA_LOG(1, "[MSG_ALARM]alarm is not enabled.");
        MA_LOG(1, "[MSG_ALARM]msg_alarm not support.");
        return 0;
    }
    if (!(g.info.alarm_type & MSG_ALARM_SWITCH_SOUND)) {
        MA_LOG(1, "[MSG_ALARM]sound alarm is not set.");
        MA_LOG(1, "[MSG_ALARM]msg_alarm not support.");
        return 0;
    }
    if (m.code < 1 || m.code >= MSG_ALARM_CODES)
        return 0;
    switch (m.state) {
    case ALARM_STATE_END: remove_sound_event(m.code); break;
    case ALARM_STATE_START:
        play_alarm_state(m.code);
        // Reported only when the schedule lets the sound be heard. Outside it the alarm is still
        // pending and waits in play_step.
        if (msg_alarm_check_plan(1)) {
            uint8_t t[32] = {};
            put_le32(t, 20);
            put_le32(t + 4, 1);
            put_le32(t + 8, 1);
            msg_send(MSG_TELEMETRY_EVENT_ID, t, sizeof t);
        }
        play_alarm_state(m.code);
        break;
    case ALARM_STATE_AGAIN: play_alarm_state(m.code); break;
    default: break;   // target-type alarms play no sound
    }
    return 0;
}

extern "C" int msg_alarm_iot_ring_handle(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != 8)
        return -1;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t seconds = get_le32(p);
    const uint16_t type = get_le16(p + 4);
    // ring_tick takes 0 as expired, so a request without a duration is changed into a single play.
    if (seconds == 0)
        seconds = MSG_ALARM_RING_ONCE;
    if (g.ring_state == MSG_ALARM_RING_CAMERA) {
        MA_LOG(1, "[MSG_ALARM]new iot ring comes, old msg alarm is still running, left %ds, stop it.",
               static_cast<int>(g.left));
        // The ring displaces the camera alarm completely. The pending bits go too, or the next
        // settings reload would start the old alarm again.
        g.left = 0;
        for (CodeSound &c : g.codes)
            alarm_del_timer(&c.timer);
        g.current = 0;
        stop_speaker();
        g.pending[0] = g.pending[1] = 0;
    } else if (g.ring_state == MSG_ALARM_RING_CLOUD) {
        if (g.ring_timer != -1)
            MA_LOG(1, "[MSG_ALARM]new iot ring coming, del old iot ring.");
        alarm_del_timer(&g.ring_timer);
        stop_speaker();
    }
    alarm_del_timer(&g.ring_timer);
    g.ring_left = seconds;
    g.ring_type = type;
    // Repeats each second until deleted, so the first sound comes about a second after the
    // message.
    g.ring_timer = inet_add_timer(ring_tick, nullptr, 1, -1);
    g.ring_state = MSG_ALARM_RING_CLOUD;
    return 0;
}

extern "C" int msg_alarm_timer_del_handle(uint32_t, const void *, uint32_t)
{
    MA_LOG(1, "[MSG_ALARM]delete the timer: %d\n", static_cast<int>(g.ring_timer));
    alarm_del_timer(&g.ring_timer);
    g.ring_left = 0xFFFFFFFFu;
    // A camera sound that is running is not cut off here: its next step plays once more and takes
    // left below zero, and the step after that expires it.
    g.left = 0;
    return 0;
}

// Turns the device-wide alarm on when a detector's sound or light switch was turned on; it never
// turns it off. g.info is not touched here and follows when the reload for this section arrives.
extern "C" int msg_alarm_sync_notify_flags(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != 2)
        return -1;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    MsgAlarmInfo s{};
    if (ds_read(MSG_ALARM_INFO_PATH, &s, sizeof s) != static_cast<int>(sizeof s)) {
        MA_LOG(3, "[MSG_ALARM]ds read failed.");
        return -1;
    }
    bool changed = false;
    if (!g.spec_driven) {
        if ((p[0] || p[1]) && g.info.enabled == 0 && !s.enabled) {
            s.enabled = 1;
            changed = true;
        }
    } else {
        if (p[0] && !s.sound_alarm_enabled) {
            s.sound_alarm_enabled = 1;
            changed = true;
        }
        if (p[1] && !s.light_alarm_enabled) {
            s.light_alarm_enabled = 1;
            changed = true;
        }
    }
    if (changed && !ds_advanced_write(MSG_ALARM_INFO_PATH, &s, sizeof s, DS_FLAG_NOTIFY | DS_FLAG_SAVE))
        MA_LOG(3, "[MSG_ALARM]ds advance write error");
    return 0;
}

// ---- checks

extern "C" int msg_alarm_check(ds_bin_area *candidate)
{
    MsgAlarmInfo s{};
    // A candidate without this section has nothing to object to and passes.
    if (!candidate || ds_read_from_blob(candidate, MSG_ALARM_INFO_PATH, &s, sizeof s) <= 0)
        return 0;
    if (g.spec_driven) {
        if (g.sound_form && s.alarm_type >= MSG_ALARM_BUILTIN_SOUNDS)
            return MSG_ALARM_ERR_VALUE;
        return 0;
    }
    const uint16_t first = msg_alarm_usr_def_start_id();
    // Types 0 and 1 are accepted outright; above them only the range from the first user id up to,
    // but not including, MSG_ALARM_USER_TYPE_END is.
    if (s.alarm_type > 1 && (s.alarm_type < first || s.alarm_type >= MSG_ALARM_USER_TYPE_END))
        return MSG_ALARM_ERR_VALUE;
    if (s.alarm_duration > MSG_ALARM_DURATION_MAX)
        return MSG_ALARM_ERR_VALUE;
    if (s.light_type > 1)
        return DS_ERR_UNSUPPORTED;
    uint8_t spec[4156];
    if (ds_read(MODULE_SPEC_PATH, spec, sizeof spec) != static_cast<int>(sizeof spec)) {
        MA_LOG(3, "[MSG_ALARM]ds read failed.");
        return -1;
    }
    // The alarm modules' names are empty in this form (that is what makes
    // it this form), so the modes are taken from the module spec's list of alarm
    // kinds the device has (msg_alarm_list, two names at byte 761).
    for (const auto &mode : s.alarm_mode) {
        char m[8] = {};
        // Copied into a longer zeroed buffer so that a name filling its whole field still compares
        // as a terminated string. Empty entries are skipped.
        std::memcpy(m, mode, sizeof mode);
        if (!m[0])
            continue;
        bool known = false;
        for (int i = 0; i < 2; i++) {
            char name[17] = {};
            std::memcpy(name, spec + MODULE_SPEC_ALARM_LIST + 16 * i, 16);
            if (name[0] && std::strcmp(name, m) == 0)
                known = true;
        }
        if (!known)
            return DS_ERR_UNSUPPORTED;
    }
    return 0;
}

extern "C" int msg_alarm_plan_check(ds_bin_area *candidate)
{
    // With its own sound schedule the device does not use the plan for sound, so the plan text is
    // not checked.
    if (g.sound_form)
        return 0;
    MsgAlarmPlan p{};
    if (!candidate || ds_read_from_blob(candidate, MSG_ALARM_PLAN_PATH, &p, sizeof p) <= 0)
        return 0;
    char text[sizeof p.alarm_plan_1 + 1] = {};
    std::memcpy(text, p.alarm_plan_1, sizeof p.alarm_plan_1);
    return msg_alarm_plan_text_check(text);
}

// ---- hooks

extern "C" int get_msg_alarm_capability(ds_request *req, json_object *answer)
{
    if (!req || !answer) {
        MA_LOG(3, "[MSG_ALARM]Invalid params.");
        return DS_ERR_UNSUPPORTED;
    }
    AlarmAudioTypeCapability c{};
    if (ds_read(ALARM_AUDIO_CAPABILITY_PATH, &c, sizeof c) != static_cast<int>(sizeof c))
        MA_LOG(3, "[MSG_ALARM]ds read %s error", ALARM_AUDIO_CAPABILITY_PATH);
    // Stops at the field's end if there is no terminator. After a failed read the fields are zero,
    // so the answer has empty texts and "0" numbers instead of an error.
    auto text = [](const char *f, size_t n) { return std::string(f, strnlen(f, n)); };
    const struct {
        const char *key;
        std::string value;
    } items[] = {
        {"usr_def_audio_alarm_support", text(c.usr_def_audio_alarm_support, sizeof c.usr_def_audio_alarm_support)},
        {"usr_def_audio_alarm_max_num", text(c.usr_def_audio_alarm_max_num, sizeof c.usr_def_audio_alarm_max_num)},
        {"alarm_volume_support", text(c.alarm_volume_support, sizeof c.alarm_volume_support)},
        {"alarm_duration_support", text(c.alarm_duration_support, sizeof c.alarm_duration_support)},
        {"alert_event_type_support", text(c.alert_event_type_support, sizeof c.alert_event_type_support)},
        {"usr_def_start_file_id", std::to_string(c.usr_def_start_file_id)},
        {"usr_def_audio_type", std::to_string(c.usr_def_audio_type)},
        {"usr_def_audio_max_duration", std::to_string(c.usr_def_audio_max_duration)},
    };
    for (const auto &i : items)
        if (jso_add_string(answer, i.key, i.value.c_str()) != 0)
            return DS_ERR_INTERNAL;
    return 0;
}

namespace {

// The module name of a notify-list path ("/parking_detection/notify_list").
bool split_path(const char *path, std::string &module, std::string &section)
{
    if (!path || path[0] != '/')
        return false;
    // The section is all that follows the second slash. "/parking_detection" and
    // "/parking_detection/" are refused, as either part would be empty.
    const char *slash = std::strchr(path + 1, '/');
    if (!slash || slash == path + 1 || !slash[1])
        return false;
    module.assign(path + 1, slash);
    section.assign(slash + 1);
    return true;
}

// The byte offset of a 4-byte option of the section at `path`, or -1. The
// notify lists place their switches differently (parking's sound switch is
// at byte 24), so they are found by name.
int option_offset(const char *path, const char *option, uint32_t *size)
{
    std::string module, section;
    if (!split_path(path, module, section))
        return -1;
    ds_section_node *sec = ds_lookup_section(module.c_str(), section.c_str());
    if (!sec || list_empty(&sec->segments))
        return -1;
    // Only the first segment is searched, and size is the size of that segment, which callers use
    // for their read and write buffers.
    ds_segment_node *seg = list_entry(sec->segments.next, ds_segment_node, link);
    list_for_each_entry(o, ds_seg_options(seg), ds_option_node, link) {
        // The bounds test guarantees that four bytes at the returned offset lie inside a buffer of
        // that size, which the callers' get_le32 and put_le32 rely on.
        if (std::strcmp(o->name, option) == 0 && o->size == 4 && o->offset + 4 <= seg->size) {
            *size = seg->size;
            return static_cast<int>(o->offset);
        }
    }
    return -1;
}

} // namespace

extern "C" int get_msg_alarm_type_read_json(ds_request *req, json_object *answer)
{
    if (!req || !answer || !json_object_is_type(answer, json_type_array)) {
        MA_LOG(3, "[MSG_ALARM]Invalid params.");
        return DS_ERR_UNSUPPORTED;
    }
    list_for_each_entry(n, &notify_list_path_root, notify_list_path_node, links) {
        uint32_t size = 0;
        const int off = option_offset(n->path, "sound_alarm_enabled", &size);
        std::string module, section;
        // Lists without a sound switch are left out of the answer, as are those that can't be
        // read.
        if (off < 0 || !split_path(n->path, module, section))
            continue;
        std::vector<uint8_t> buf(size);
        if (ds_read(n->path, buf.data(), size) != static_cast<int>(size))
            continue;
        json_object *o = jso_new_obj();
        const bool built = o && jso_add_string(o, "name", module.c_str()) == 0 &&
                           jso_add_string(o, "enabled", get_le32(buf.data() + off) ? "on" : "off") == 0;
        if (!built) {
            jso_free_obj(o);
            return DS_ERR_INTERNAL;
        }
        if (jso_array_add(answer, o) != 0)
            return DS_ERR_INTERNAL;
    }
    return 0;
}

extern "C" int set_msg_alarm_type_read_json(ds_request *, json_object *params)
{
    if (!params || !json_object_is_type(params, json_type_array)) {
        MA_LOG(3, "[MSG_ALARM]req obj error.");
        return DS_ERR_UNSUPPORTED;
    }
    // Entries are handled one by one: a bad one is logged and skipped, the others still apply, and
    // the result is 0.
    const size_t count = jso_array_length(params);
    for (size_t i = 0; i < count; i++) {
        json_object *e = jso_array_get_idx(params, i);
        if (!e || !json_object_is_type(e, json_type_object)) {
            MA_LOG(3, "[MSG_ALARM]err occur on sub_obj.\n");
            continue;
        }
        const char *name = jso_obj_get_string_origin(e, "name");
        const char *enabled = jso_obj_get_string_origin(e, "enabled");
        if (!name || !enabled || (std::strcmp(enabled, "on") != 0 && std::strcmp(enabled, "off") != 0)) {
            MA_LOG(3, "[MSG_ALARM]err input.\n");
            continue;
        }
        const uint32_t want = std::strcmp(enabled, "on") == 0 ? 1 : 0;
        list_for_each_entry(n, &notify_list_path_root, notify_list_path_node, links) {
            std::string module, section;
            if (!split_path(n->path, module, section) || module != name)
                continue;
            uint32_t size = 0, lsize = 0;
            const int snd = option_offset(n->path, "sound_alarm_enabled", &size);
            const int lgt = option_offset(n->path, "light_alarm_enabled", &lsize);
            if (snd < 0) {
                MA_LOG(3, "[MSG_ALARM]err occur on sub_obj.\n");
                break;
            }
            std::vector<uint8_t> buf(size);
            // A sound switch that already has the wanted value ends the work for this entry, so
            // nothing is written and the light switch stays as it is.
            if (ds_read(n->path, buf.data(), size) != static_cast<int>(size) || get_le32(buf.data() + snd) == want)
                break;
            put_le32(buf.data() + snd, want);
            // The light follows the sound switch if the list has one. Both offsets come from the
            // same segment, so one buffer serves both.
            if (lgt >= 0)
                put_le32(buf.data() + lgt, want);
            if (!ds_advanced_write(n->path, buf.data(), size, DS_FLAG_NOTIFY))
                MA_LOG(3, "[MSG_ALARM]ds advance write error");
            break;
        }
    }
    // The writes above only notify, so one save at the end stores all changed lists.
    ds_save_usr_cfg();
    return 0;
}

// ---- registration and tests

extern "C" int msg_alarm_register(void)
{
    // Static because their addresses are handed to the store and must stay valid after this
    // function returns.
    static ds_module_desc module;
    static ds_module_desc plan;
    std::vector<ds_watch> &w = watches();
    module = ds_module_desc{.name = "msg_alarm",
                            .init = msg_alarm_init,
                            .check = msg_alarm_check,
                            .reload = msg_alarm_reload,
                            .start = msg_alarm_start,
                            .stop = msg_alarm_stop,
                            .table_count = 0,
                            .tables = nullptr,
                            .watch_count = static_cast<uint32_t>(w.size()),
                            .watches = w.data()};
    // A second module exists for its check alone: a descriptor holds one check function, and
    // msg_alarm's looks at the info section, not at the plan.
    plan = ds_module_desc{.name = "msg_alarm_plan",
                          .init = nullptr,
                          .check = plan_module_check,
                          .reload = nullptr,
                          .start = nullptr,
                          .stop = nullptr,
                          .table_count = 0,
                          .tables = nullptr,
                          .watch_count = 3,
                          .watches = k_plan_watches};
    if (!ds_register_module("msg_alarm", &module) || !ds_register_module("msg_alarm_plan", &plan))
        return -1;
    return 0;
}

extern "C" int msg_alarm_test_start(void) { return msg_alarm_init() | msg_alarm_start(); }
extern "C" int msg_alarm_test_stop(void) { return msg_alarm_stop(); }
// Loads the settings without attaching handlers or starting a pending sound. The form is read
// first and the sounds per code last, since they build on the rest.
extern "C" void msg_alarm_test_load(void)
{
    load_module_spec();
    read_capability();
    load_info();
    update_separate_sound_alarm_info();
}

extern "C" void msg_alarm_test_state(MsgAlarmTestState *out)
{
    if (!out)
        return;
    out->spec_driven = g.spec_driven;
    out->ring_state = g.ring_state;
    out->current = g.current;
    out->seconds_left = g.left;
    out->ring_left = g.ring_left;
    // 0 here means that no alarm is pending.
    out->pending_lowest = static_cast<int>(lowest_pending());
}
