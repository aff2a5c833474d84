// Data models of the sound alarm and the alarm clock (see msg_alarm_models.h).
#include "analytics/alarm/msg_alarm_models.h"

#include "analytics/alarm/alarm_models.h"
#include "core/datastore/ds.h"
#include "core/models/model_desc.h"
#include "core/models/models_internal.h"

namespace {

// Both wrappers keep root access and differ only in the limit, so choosing between them decides
// whether a segment is declared writable. They are undefined again below the last table.
#define SEG_RW(n, S, o) MD_SEG(n, DS_LIMIT_RW, DS_ACCESS_ROOT, S, o)
#define SEG_RO(n, S, o) MD_SEG(n, DS_LIMIT_RO, DS_ACCESS_ROOT, S, o)
// Holds for exactly one segment per section: the 1 is fixed, so a section with more segments has
// to be written out by hand.
#define ONE_SECTION(var, n, seg) const ds_section_desc var[] = {{n, 1, seg}}

// ---- alarm_audio_type_capability

using AC = AlarmAudioTypeCapability;
// Sixteen strings of up to 2 characters, each with its terminator: 16 * 3 = 48 bytes, the size
// given to alarm_type and the offset at which the next option starts.
const ds_array_extra k_alarm_type_extra = MD_STR_ARRAY(16, 2);
// Offsets must match the struct layout. Each string takes its length plus a terminator: the
// 2-character one at 52 fills 52 to 54, so the next starts at 55. The last string ends at 60, and
// the first 16-bit value sits at 62 for alignment.
const ds_option_desc k_alarm_cap_opts[] = {
    MD_ARR(AC, alarm_type, 0, 48, k_alarm_type_extra),
    MD_STR(AC, event_separate_audio_alarm_support, 48, 1),
    MD_STR(AC, usr_def_audio_alarm_support, 50, 1),
    MD_STR(AC, usr_def_audio_alarm_max_num, 52, 2),
    MD_STR(AC, alarm_volume_support, 55, 1),
    MD_STR(AC, alarm_duration_support, 57, 1),
    MD_STR(AC, alert_event_type_support, 59, 1),
    MD_U16(AC, usr_def_start_file_id, 62),
    MD_U16(AC, usr_def_audio_type, 64),
    MD_U16(AC, usr_def_audio_max_duration, 66),
};
const ds_segment_desc k_alarm_cap_seg[] = {SEG_RO("capability", AC, k_alarm_cap_opts)};
ONE_SECTION(k_alarm_cap_sec, "capability", k_alarm_cap_seg);
const ds_table_desc k_alarm_cap_tables[] = {{"capability", DS_ATTR_STATIC, 0, 0, 1, k_alarm_cap_sec}};

// ---- msg_alarm

MD_NAMES(k_alarm_volume, "low", "normal", "high");
// Two strings of up to 6 characters plus terminator: 2 * 7 = 14 bytes. In the settings they run
// from 8 to 21, which puts alarm_type at 22.
const ds_array_extra k_alarm_mode_extra = MD_STR_ARRAY(2, 6);
const ds_option_desc k_alarm_info_opts[] = {
    MD_SW(MsgAlarmInfo, enabled, 0),
    MD_SW(MsgAlarmInfo, light_alarm_enabled, 4),
    MD_ARR(MsgAlarmInfo, alarm_mode, 8, 14, k_alarm_mode_extra),
    MD_U16(MsgAlarmInfo, alarm_type, 22),
    MD_U8(MsgAlarmInfo, light_type, 24),
    MD_SW(MsgAlarmInfo, sound_alarm_enabled, 28),
    MD_ENUM(MsgAlarmInfo, alarm_volume, 32, k_alarm_volume),
    MD_I32(MsgAlarmInfo, alarm_duration, 36),
};
// Borrows the shape of alarm_mode, so changing that shape changes this list too, and both 14-byte
// sizes must follow.
const ds_option_desc k_alert_type_opts[] = {MD_ARR(MsgAlarmAlertType, alert_type_list, 0, 14, k_alarm_mode_extra)};
const ds_option_desc k_volume_opts[] = {
    MD_I32(MsgAlarmVolumeLevel, volume_low, 0),
    MD_I32(MsgAlarmVolumeLevel, volume_normal, 4),
    MD_I32(MsgAlarmVolumeLevel, volume_high, 8),
};
const ds_segment_desc k_alarm_info_seg[] = {SEG_RW("chn1_msg_alarm_info", MsgAlarmInfo, k_alarm_info_opts)};
const ds_segment_desc k_alert_type_seg[] = {SEG_RO("alert_type", MsgAlarmAlertType, k_alert_type_opts)};
const ds_segment_desc k_volume_seg[] = {SEG_RO("volume_level", MsgAlarmVolumeLevel, k_volume_opts)};
// The section name, not the table name "info", is what appears in MSG_ALARM_INFO_PATH; renaming
// the section would break readers of that path.
ONE_SECTION(k_alarm_info_sec, "chn1_msg_alarm_info", k_alarm_info_seg);
ONE_SECTION(k_alert_type_sec, "alert_type", k_alert_type_seg);
ONE_SECTION(k_volume_sec, "volume_level", k_volume_seg);
const ds_table_desc k_msg_alarm_tables[] = {
    {"info", DS_ATTR_CONFIG, 0, 0, 1, k_alarm_info_sec},
    {"alert_type", DS_ATTR_STATIC, 0, 0, 1, k_alert_type_sec},
    {"volume_level", DS_ATTR_STATIC, 0, 0, 1, k_volume_sec},
};

// ---- msg_alarm_plan: the plan text and the two arming schedules

const ds_option_desc k_alarm_plan_opts[] = {
    MD_SW(MsgAlarmPlan, enabled, 0),
    MD_STR(MsgAlarmPlan, alarm_plan_1, 4, 15),
};
// The text option holds 15 characters plus terminator; the longest plan with a seven-bit mask,
// such as "0800-2200,127", needs 13.
const ds_segment_desc k_alarm_plan_seg[] = {SEG_RW("chn1_msg_alarm_plan", MsgAlarmPlan, k_alarm_plan_opts)};
ONE_SECTION(k_alarm_plan_sec, "chn1_msg_alarm_plan", k_alarm_plan_seg);

// ---- audio_alarm_clock and its capability

const ds_option_desc k_clock_plan_opts[] = {
    MD_SW(AudioAlarmClockPlan, enabled, 0),
    MD_STR(AudioAlarmClockPlan, time, 4, 31),
    MD_STR(AudioAlarmClockPlan, audio_lib_id, 36, 63),
    MD_STR(AudioAlarmClockPlan, comment, 100, 63),
    MD_STR(AudioAlarmClockPlan, audio_name, 164, 95),
};
const ds_segment_desc k_clock_plan_tmpl[] = {SEG_RW("alarm_plan", AudioAlarmClockPlan, k_clock_plan_opts)};
// A list table is given the segment template directly, with no section around it, unlike the other
// tables here.
const ds_table_desc k_clock_tables[] = {{"plan", DS_ATTR_LIST_CONFIG, 0, 4, 1, k_clock_plan_tmpl}};

const ds_option_desc k_clock_cap_opts[] = {MD_U8(AudioAlarmClockCapability, plan_num, 0)};
const ds_segment_desc k_clock_cap_seg[] = {SEG_RW("capability", AudioAlarmClockCapability, k_clock_cap_opts)};
ONE_SECTION(k_clock_cap_sec, "capability", k_clock_cap_seg);
const ds_table_desc k_clock_cap_tables[] = {{"capability", DS_ATTR_CONFIG, 0, 0, 1, k_clock_cap_sec}};

#undef SEG_RW
#undef SEG_RO
#undef ONE_SECTION

// msg_alarm_plan is absent because its schedule options are only obtained by a call at
// registration.
const ds_module_desc k_models[] = {
    MD_TABLES_ONLY("alarm_audio_type_capability", k_alarm_cap_tables),
    MD_TABLES_ONLY("msg_alarm", k_msg_alarm_tables),
    MD_TABLES_ONLY("audio_alarm_clock", k_clock_tables),
    MD_TABLES_ONLY("audio_alarm_clock_capability", k_clock_cap_tables),
};

} // namespace

// Builds the msg_alarm_plan model in static storage, since its descriptors point at one another
// and are passed on by address, then registers it ahead of the constant models.
extern "C" void msg_alarm_models_register(void)
{
    // The arming schedules share the detectors' day options; the descriptors
    // are built here, as registration may run before this file's dynamic
    // initialisers.
    static ds_segment_desc sched_seg[2];
    static ds_section_desc sched_sec[2];
    static ds_table_desc plan_tables[3];
    static ds_module_desc plan_model;
    uint32_t n = 0;
    // Must run before the loop: it yields the option array and, through n, its length, and both
    // schedules use the same pair.
    const ds_option_desc *opts = alarm_schedule_options(&n);
    const char *const names[2] = {"arming_schedule_sound", "arming_schedule_light"};
    plan_tables[0] = {"plan", DS_ATTR_CONFIG, 0, 0, 1, k_alarm_plan_sec};
    // Slot 0 holds the plan text, so schedule i goes to slot i + 1: sound to 1, light to 2.
    // Another schedule needs larger bounds on all three static arrays as well as on names.
    for (int i = 0; i < 2; i++) {
        // Written out instead of using SEG_RW because the option count is known only at run time;
        // limit and access stay the same as in that macro.
        sched_seg[i] = {names[i], 1, 0, DS_LIMIT_RW, DS_ACCESS_ROOT, static_cast<uint32_t>(sizeof(ArmingSchedule)),
                        opts, n};
        sched_sec[i] = {names[i], 1, &sched_seg[i]};
        plan_tables[i + 1] = {names[i], DS_ATTR_CONFIG, 0, 0, 1, &sched_sec[i]};
    }
    plan_model = MD_TABLES_ONLY("msg_alarm_plan", plan_tables);
    models_register_module(plan_model.name, &plan_model);
    // The reference matters: a by-value loop variable would hand over the address of a temporary
    // copy instead of the array element.
    for (const ds_module_desc &m : k_models)
        models_register_module(m.name, &m);
}
