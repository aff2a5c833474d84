// The six detector alarm models (see alarm_models.h): tables, checks and the
// sensitivity rule shared by the motion and tamper hooks.
#include "analytics/alarm/alarm_models.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstring>

#include "core/datastore/ds.h"
#include "core/datastore/ds_errors.h"
#include "core/models/model_desc.h"
#include "core/models/models_internal.h"
#include "platform/alarm_utils.h"
#include "platform/jso.h"

// The order matters: alarm_sensitivity_pre_set maps entry i to sens[6 - i]. The extern "C" also
// gives the const array external linkage, which a const at namespace scope would otherwise not
// have.
extern "C" const char *const alarm_sensitivity_names[3] = {"high", "medium", "low"};

namespace {

#define SEG_RW(n, S, o) MD_SEG(n, DS_LIMIT_RW, DS_ACCESS_ROOT, S, o)
#define SEG_RO(n, S, o) MD_SEG(n, DS_LIMIT_RO, DS_ACCESS_ROOT, S, o)
// Wraps one segment array as a single section. The list tables below do not use it: they take the
// segment array itself as the template for their entries.
#define ONE_SECTION(var, n, seg) const ds_section_desc var[] = {{n, 1, seg}}

// ---- sections every detector has

const ds_option_desc k_switch_opts[] = {MD_SW(DetectorSwitch, enabled, 0)};
// The days lie 338 bytes apart, from monday at 0 to sunday at 6 * 338 = 2028.
// transform_arming_schedule gets only monday and a stride, so the seven fields must stay in this
// order and equally spaced.
const ds_option_desc k_schedule_opts[] = {
    MD_STR(ArmingSchedule, monday, 0, 337),      MD_STR(ArmingSchedule, tuesday, 338, 337),
    MD_STR(ArmingSchedule, wednesday, 676, 337), MD_STR(ArmingSchedule, thursday, 1014, 337),
    MD_STR(ArmingSchedule, friday, 1352, 337),   MD_STR(ArmingSchedule, saturday, 1690, 337),
    MD_STR(ArmingSchedule, sunday, 2028, 337),
};
const ds_option_desc k_sound_info_opts[] = {
    MD_U16(SoundAlarmInfo, sound_alarm_type, 0),
    MD_U8(SoundAlarmInfo, sound_alarm_times, 2),
};
const ds_segment_desc k_detection_seg[] = {SEG_RW("detection", DetectorSwitch, k_switch_opts)};
const ds_segment_desc k_schedule_seg[] = {SEG_RW("arming_schedule", ArmingSchedule, k_schedule_opts)};
const ds_segment_desc k_sound_info_seg[] = {SEG_RW("sound_alarm_info", SoundAlarmInfo, k_sound_info_opts)};
ONE_SECTION(k_detection_sec, "detection", k_detection_seg);
ONE_SECTION(k_schedule_sec, "arming_schedule", k_schedule_seg);
ONE_SECTION(k_sound_info_sec, "sound_alarm_info", k_sound_info_seg);
// The same words in the same order as alarm_sensitivity_names. alarm_sensitivity_pre_set writes
// one of those words into a sensitivity option, so a name changed there has to be changed here
// too.
MD_NAMES(k_sensitivity, "high", "medium", "low");
// Six doubles of 8 bytes make the 48 bytes that both area_sensitivity options declare.
const ds_array_extra k_area_extra = MD_INT_ARRAY(6, OPT_TYPE_DOUBLE, 8);

// ---- people_detection

using PR = PeopleRegion;
// The number in each option is the field's byte offset in the struct. pt4_y ends at byte 18 and
// the first double starts at 24, so the gap is padding up to an 8-byte boundary.
const ds_option_desc k_people_region_opts[] = {
    MD_U8(PR, id, 0),
    MD_U16(PR, pt1_x, 2), MD_U16(PR, pt1_y, 4), MD_U16(PR, pt2_x, 6), MD_U16(PR, pt2_y, 8),
    MD_U16(PR, pt3_x, 10), MD_U16(PR, pt3_y, 12), MD_U16(PR, pt4_x, 14), MD_U16(PR, pt4_y, 16),
    MD_DBL(PR, position_pan, 24), MD_DBL(PR, position_tilt, 32), MD_DBL(PR, position_zoom, 40),
};
const ds_option_desc k_people_opts[] = {
    MD_SW(PeopleDetection, enabled, 0),
    MD_U8(PeopleDetection, sensitivity, 4),
};
const ds_option_desc k_people_cap_opts[] = {
    MD_U8(PeopleCapability, sensitivity_supported, 0),
    MD_U8(PeopleCapability, region_num, 1),
    MD_U8(PeopleCapability, add_regions_supported, 2),
};
using N32 = DetectorNotifyList32;
// The entries are not in offset order; the offset alone ties a name to its bytes. Eight switches
// of 4 bytes at offsets 0 to 28 make up the 32 bytes.
const ds_option_desc k_people_notify_opts[] = {
    MD_SW(N32, email_enabled, 16),      MD_SW(N32, record_enabled, 20),    MD_SW(N32, capture_enabled, 24),
    MD_SW(N32, ftp_enabled, 28),        MD_SW(N32, AO1_enabled, 12),       MD_SW(N32, sound_alarm_enabled, 0),
    MD_SW(N32, light_alarm_enabled, 4), MD_SW(N32, msg_push_enabled, 8),
};
const ds_segment_desc k_people_region_tmpl[] = {SEG_RW("region_info", PR, k_people_region_opts)};
const ds_segment_desc k_people_seg[] = {SEG_RW("detection", PeopleDetection, k_people_opts)};
const ds_segment_desc k_people_cap_seg[] = {SEG_RW("capability", PeopleCapability, k_people_cap_opts)};
const ds_segment_desc k_people_notify_seg[] = {SEG_RW("notify_list", N32, k_people_notify_opts)};
ONE_SECTION(k_people_sec, "detection", k_people_seg);
ONE_SECTION(k_people_cap_sec, "capability", k_people_cap_seg);
ONE_SECTION(k_people_notify_sec, "notify_list", k_people_notify_seg);
// plan and sound_alarm_info refer to the shared sections above, so an edit there changes each
// detector that lists them, not just this one.
const ds_table_desc k_people_tables[] = {
    {"region_info", DS_ATTR_LIST_CONFIG, 0, 8, 1, k_people_region_tmpl},
    {"detection", DS_ATTR_CONFIG, 0, 0, 1, k_people_sec},
    {"capability", DS_ATTR_STATIC, 0, 0, 1, k_people_cap_sec},
    {"plan", DS_ATTR_CONFIG, 0, 0, 1, k_schedule_sec},
    {"sound_alarm_info", DS_ATTR_CONFIG, 0, 0, 1, k_sound_info_sec},
    {"notify_list", DS_ATTR_CONFIG, 0, 0, 1, k_people_notify_sec},
};

// ---- motion_detection

const ds_option_desc k_motion_det_opts[] = {
    MD_SW(MotionDet, enabled, 0),
    MD_ENUM(MotionDet, sensitivity, 4, k_sensitivity),
    MD_U8(MotionDet, digital_sensitivity, 8),
    MD_SW(MotionDet, people_enabled, 12),
    MD_SW(MotionDet, vehicle_enabled, 16),
    MD_SW(MotionDet, non_vehicle_enabled, 20),
};
using MN = MotionNotifList;
// Nine switches at offsets 0 to 32, 36 bytes in all. The size equals that of the intrusion list
// but the layout does not: record is at 16 here and at 20 there, so offsets cannot be carried over
// from one to the other.
const ds_option_desc k_motion_notif_opts[] = {
    MD_SW(MN, client_enabled, 28),     MD_SW(MN, app_enabled, 32),        MD_SW(MN, msg_push_enabled, 8),
    MD_SW(MN, sound_alarm_enabled, 0), MD_SW(MN, light_alarm_enabled, 4), MD_SW(MN, record_enabled, 16),
    MD_SW(MN, AO1_enabled, 12),        MD_SW(MN, ftp_enabled, 24),        MD_SW(MN, capture_enabled, 20),
};
const ds_option_desc k_table_status_opts[] = {MD_U8(RegionTableStatus, user_set_null_table, 0)};
const ds_option_desc k_motion_region_opts[] = {
    MD_U16(MotionRegion, x_coor, 0),
    MD_U16(MotionRegion, y_coor, 2),
    MD_U16(MotionRegion, width, 4),
    MD_U16(MotionRegion, height, 6),
};
using MS = MdSensitivity;
// The first seven values follow the order of the sens array in alarm_sensitivity_pre_set: max,
// min, two cutoffs, then low, medium and high. check_digital reads the first two by position, so
// max must stay at 0 and min at 4.
const ds_option_desc k_md_sens_opts[] = {
    MD_U32(MS, max_md_sensitivity, 0),     MD_U32(MS, min_md_sensitivity, 4),
    MD_U32(MS, md_sensitivity_cutoff_lm, 8), MD_U32(MS, md_sensitivity_cutoff_mh, 12),
    MD_U32(MS, md_sensitivity_low, 16),    MD_U32(MS, md_sensitivity_medium, 20),
    MD_U32(MS, md_sensitivity_high, 24),   MD_ARR(MS, area_sensitivity, 32, 48, k_area_extra),
};
const ds_segment_desc k_motion_det_seg[] = {SEG_RW("motion_det", MotionDet, k_motion_det_opts)};
const ds_segment_desc k_motion_notif_seg[] = {SEG_RW("motion_notif_list", MN, k_motion_notif_opts)};
const ds_segment_desc k_table_status_seg[] = {SEG_RW("region_table_status", RegionTableStatus, k_table_status_opts)};
const ds_segment_desc k_motion_region_tmpl[] = {SEG_RW("region_info", MotionRegion, k_motion_region_opts)};
// Declared read-only, unlike the other motion segments: these are the limits that motion_check
// measures a new setting against.
const ds_segment_desc k_md_sens_seg[] = {SEG_RO("md_sensitivity", MS, k_md_sens_opts)};
ONE_SECTION(k_motion_det_sec, "motion_det", k_motion_det_seg);
ONE_SECTION(k_motion_notif_sec, "motion_notif_list", k_motion_notif_seg);
ONE_SECTION(k_table_status_sec, "region_table_status", k_table_status_seg);
ONE_SECTION(k_md_sens_sec, "md_sensitivity", k_md_sens_seg);
const ds_table_desc k_motion_tables[] = {
    {"on_off", DS_ATTR_CONFIG, 0, 0, 1, k_motion_det_sec},
    {"notif_list", DS_ATTR_CONFIG, 0, 0, 1, k_motion_notif_sec},
    {"table_status", DS_ATTR_CONFIG, 0, 0, 1, k_table_status_sec},
    {"region_info", DS_ATTR_LIST_CONFIG, 0, 32, 1, k_motion_region_tmpl},
    {"md_sensitivity", DS_ATTR_STATIC, 0, 0, 1, k_md_sens_sec},
    {"sound_alarm_info", DS_ATTR_CONFIG, 0, 0, 1, k_sound_info_sec},
};

// ---- parking_detection

using PN = ParkingNotifyList;
// The parking row of k_members repeats these offsets: record 4, capture 8, AO1 16, push 20, sound
// 24 and light 28. They differ from the lists of the other two event alarms, which is why each row
// carries its own layout. No option covers bytes 0 to 3.
const ds_option_desc k_parking_notify_opts[] = {
    MD_SW(PN, record_enabled, 4),       MD_SW(PN, msg_push_enabled, 20), MD_SW(PN, light_alarm_enabled, 28),
    MD_SW(PN, sound_alarm_enabled, 24), MD_SW(PN, AO1_enabled, 16),      MD_SW(PN, capture_enabled, 8),
    MD_SW(PN, ftp_enabled, 12),
};
using KR = ParkingRegion;
// The points come first and the id sits at 40, unlike in the intrusion and line crossing regions;
// hence pt_off 0 and id_off 40 in the parking row of k_members. There are no target switches, so
// that row has 0xff for all four.
const ds_option_desc k_parking_region_opts[] = {
    MD_U8(KR, id, 40), MD_U8(KR, sensitivity, 41), MD_U8(KR, threshold, 42),
    MD_U16(KR, pt1_x, 0), MD_U16(KR, pt1_y, 2), MD_U16(KR, pt2_x, 4), MD_U16(KR, pt2_y, 6),
    MD_U16(KR, pt3_x, 8), MD_U16(KR, pt3_y, 10), MD_U16(KR, pt4_x, 12), MD_U16(KR, pt4_y, 14),
    MD_DBL(KR, position_pan, 16), MD_DBL(KR, position_tilt, 24), MD_DBL(KR, position_zoom, 32),
};
struct __attribute__((packed)) VehicleEnhance {
    uint32_t vehicle_enabled;
};
const ds_option_desc k_enhance_opts[] = {MD_SW(VehicleEnhance, vehicle_enabled, 0)};
const ds_segment_desc k_enhance_seg[] = {SEG_RW("enhance", VehicleEnhance, k_enhance_opts)};
const ds_segment_desc k_parking_notify_seg[] = {SEG_RW("notify_list", PN, k_parking_notify_opts)};
const ds_segment_desc k_parking_region_tmpl[] = {SEG_RW("region_info", KR, k_parking_region_opts)};
ONE_SECTION(k_enhance_sec, "enhance", k_enhance_seg);
ONE_SECTION(k_parking_notify_sec, "notify_list", k_parking_notify_seg);
const ds_table_desc k_parking_tables[] = {
    {"on_off", DS_ATTR_CONFIG, 0, 0, 1, k_detection_sec},
    {"vehicle_enhance", DS_ATTR_CONFIG, 0, 0, 1, k_enhance_sec},
    {"notify_list", DS_ATTR_CONFIG, 0, 0, 1, k_parking_notify_sec},
    {"plan", DS_ATTR_CONFIG, 0, 0, 1, k_schedule_sec},
    {"region_info", DS_ATTR_LIST_CONFIG, 0, 4, 1, k_parking_region_tmpl},
    {"sound_alarm_info", DS_ATTR_CONFIG, 0, 0, 1, k_sound_info_sec},
};

// ---- intrusion_detection

using N36 = DetectorNotifyList36;
// Intrusion and line crossing share this struct, so the offsets here must equal those in
// k_line_notify_opts. alarm_event.cpp reads the stored bytes by the same numbers: sound 0, light
// 4, push 8, AO1 12, record 20 and capture 24. Bytes 16 to 19 have no option in either list.
const ds_option_desc k_intrusion_notify_opts[] = {
    MD_SW(N36, record_enabled, 20),     MD_SW(N36, msg_push_enabled, 8), MD_SW(N36, light_alarm_enabled, 4),
    MD_SW(N36, sound_alarm_enabled, 0), MD_SW(N36, AO1_enabled, 12),     MD_SW(N36, capture_enabled, 24),
    MD_SW(N36, ftp_enabled, 28),        MD_SW(N36, target_track_enabled, 32),
};
using IR = IntrusionRegion;
// update_regions takes the target switches straight from the stored record at 48, 52, 56 and 64.
// They are not contiguous, because constant_alarm_enabled lies at 60. mirror_regions rewrites the
// four points in bytes 4 to 19. Moving one of these fields means changing the intrusion row of
// k_members as well.
const ds_option_desc k_intrusion_region_opts[] = {
    MD_U8(IR, id, 0), MD_U8(IR, threshold, 1), MD_U8(IR, sensitivity, 2), MD_U8(IR, percentage, 3),
    MD_U16(IR, pt1_x, 4), MD_U16(IR, pt1_y, 6), MD_U16(IR, pt2_x, 8), MD_U16(IR, pt2_y, 10),
    MD_U16(IR, pt3_x, 12), MD_U16(IR, pt3_y, 14), MD_U16(IR, pt4_x, 16), MD_U16(IR, pt4_y, 18),
    MD_DBL(IR, position_pan, 24), MD_DBL(IR, position_tilt, 32), MD_DBL(IR, position_zoom, 40),
    MD_SW(IR, people_enabled, 48), MD_SW(IR, vehicle_enabled, 52), MD_SW(IR, non_vehicle_enabled, 64),
    MD_SW(IR, ebike_enabled, 56), MD_SW(IR, constant_alarm_enabled, 60),
};
const ds_option_desc k_ebike_opts[] = {
    MD_U8(EbikeInfo, confidence, 0),
    MD_U8(EbikeInfo, filter_level, 1),
    MD_SW(EbikeInfo, bike_enabled, 4),
    MD_U8(EbikeInfo, end_delay, 8),
};
const ds_segment_desc k_intrusion_notify_seg[] = {SEG_RW("notify_list", N36, k_intrusion_notify_opts)};
const ds_segment_desc k_intrusion_region_tmpl[] = {SEG_RW("region_info", IR, k_intrusion_region_opts)};
const ds_segment_desc k_ebike_seg[] = {SEG_RW("ebike_info", EbikeInfo, k_ebike_opts)};
ONE_SECTION(k_intrusion_notify_sec, "notify_list", k_intrusion_notify_seg);
ONE_SECTION(k_ebike_sec, "ebike_info", k_ebike_seg);
const ds_table_desc k_intrusion_tables[] = {
    {"on_off", DS_ATTR_CONFIG, 0, 0, 1, k_detection_sec},
    {"notify_list", DS_ATTR_CONFIG, 0, 0, 1, k_intrusion_notify_sec},
    {"plan", DS_ATTR_CONFIG, 0, 0, 1, k_schedule_sec},
    {"region_info", DS_ATTR_LIST_CONFIG, 0, 4, 1, k_intrusion_region_tmpl},
    {"sound_alarm_info", DS_ATTR_CONFIG, 0, 0, 1, k_sound_info_sec},
    {"ebike_info", DS_ATTR_CONFIG, 0, 0, 1, k_ebike_sec},
};

// ---- linecrossing_detection

using LR = LinecrossingRegion;
MD_NAMES(k_direction, "AtoB", "BtoA", "both");
// A line has just two points, in bytes 2 to 9, which the line crossing row of k_members states as
// points 2 and pt_off 2. Its target switches are at 44, 48 and 52, with none for ebikes.
const ds_option_desc k_line_region_opts[] = {
    MD_U8(LR, id, 0), MD_U8(LR, sensitivity, 1),
    MD_U16(LR, pt1_x, 2), MD_U16(LR, pt1_y, 4), MD_U16(LR, pt2_x, 6), MD_U16(LR, pt2_y, 8),
    MD_DBL(LR, position_pan, 16), MD_DBL(LR, position_tilt, 24), MD_DBL(LR, position_zoom, 32),
    MD_ENUM(LR, direction, 40, k_direction),
    MD_SW(LR, people_enabled, 44), MD_SW(LR, vehicle_enabled, 48), MD_SW(LR, non_vehicle_enabled, 52),
};
const ds_option_desc k_line_notify_opts[] = {
    MD_SW(N36, light_alarm_enabled, 4), MD_SW(N36, sound_alarm_enabled, 0), MD_SW(N36, record_enabled, 20),
    MD_SW(N36, msg_push_enabled, 8),    MD_SW(N36, AO1_enabled, 12),        MD_SW(N36, capture_enabled, 24),
    MD_SW(N36, ftp_enabled, 28),        MD_SW(N36, target_track_enabled, 32),
};
const ds_segment_desc k_line_region_tmpl[] = {SEG_RW("region_info", LR, k_line_region_opts)};
const ds_segment_desc k_line_notify_seg[] = {SEG_RW("notify_list", N36, k_line_notify_opts)};
ONE_SECTION(k_line_notify_sec, "notify_list", k_line_notify_seg);
const ds_table_desc k_linecrossing_tables[] = {
    {"region_info", DS_ATTR_LIST_CONFIG, 0, 4, 1, k_line_region_tmpl},
    {"on_off", DS_ATTR_CONFIG, 0, 0, 1, k_detection_sec},
    {"plan", DS_ATTR_CONFIG, 0, 0, 1, k_schedule_sec},
    {"notify_list", DS_ATTR_CONFIG, 0, 0, 1, k_line_notify_sec},
    {"sound_alarm_info", DS_ATTR_CONFIG, 0, 0, 1, k_sound_info_sec},
};

// ---- tamper_detection

const ds_option_desc k_tamper_opts[] = {
    MD_SW(TamperDet, enabled, 0),
    MD_ENUM(TamperDet, sensitivity, 4, k_sensitivity),
    MD_U8(TamperDet, digital_sensitivity, 8),
};
using TN = TamperNotifList;
// Seven switches at offsets 0 to 24, 28 bytes in all. Sound, light, push and AO1 lie where the
// motion list has them; the offsets from 16 on mean something else here.
const ds_option_desc k_tamper_notif_opts[] = {
    MD_SW(TN, client_enabled, 20),     MD_SW(TN, app_enabled, 24),        MD_SW(TN, msg_push_enabled, 8),
    MD_SW(TN, sound_alarm_enabled, 0), MD_SW(TN, light_alarm_enabled, 4), MD_SW(TN, email_enabled, 16),
    MD_SW(TN, AO1_enabled, 12),
};
using OS = OdSensitivity;
// Laid out like the motion limits, with max first and min second, which lets check_digital serve
// both detectors.
const ds_option_desc k_od_sens_opts[] = {
    MD_U32(OS, max_od_sensitivity, 0),     MD_U32(OS, min_od_sensitivity, 4),
    MD_U32(OS, od_sensitivity_cutoff_lm, 8), MD_U32(OS, od_sensitivity_cutoff_mh, 12),
    MD_U32(OS, od_sensitivity_low, 16),    MD_U32(OS, od_sensitivity_medium, 20),
    MD_U32(OS, od_sensitivity_high, 24),   MD_ARR(OS, area_sensitivity, 32, 48, k_area_extra),
};
const ds_segment_desc k_tamper_seg[] = {SEG_RW("tamper_det", TamperDet, k_tamper_opts)};
const ds_segment_desc k_tamper_notif_seg[] = {SEG_RW("tamper_notif_list", TN, k_tamper_notif_opts)};
const ds_segment_desc k_od_sens_seg[] = {SEG_RO("od_sensitivity", OS, k_od_sens_opts)};
ONE_SECTION(k_tamper_sec, "tamper_det", k_tamper_seg);
ONE_SECTION(k_tamper_notif_sec, "tamper_notif_list", k_tamper_notif_seg);
ONE_SECTION(k_od_sens_sec, "od_sensitivity", k_od_sens_seg);
const ds_table_desc k_tamper_tables[] = {
    {"on_off", DS_ATTR_CONFIG, 0, 0, 1, k_tamper_sec},
    {"notif_list", DS_ATTR_CONFIG, 0, 0, 1, k_tamper_notif_sec},
    {"od_sensitivity", DS_ATTR_STATIC, 0, 0, 1, k_od_sens_sec},
    {"sound_alarm_info", DS_ATTR_CONFIG, 0, 0, 1, k_sound_info_sec},
};

#undef SEG_RW
#undef SEG_RO
#undef ONE_SECTION

// ---- checks

// A candidate digital sensitivity outside the stored [min, max].
int check_digital(ds_bin_area *cand, const char *det_path, uint32_t det_size, const char *sens_path, int err)
{
    uint8_t det[28];
    // The size is tested before the read, so a struct that outgrows the 28 bytes gives an internal
    // error instead of an overrun. The new value comes from the candidate, while the limits below
    // come from the store.
    if (det_size > sizeof det || ds_read_from_blob(cand, det_path, det, det_size) != static_cast<int>(det_size))
        return DS_ERR_INTERNAL;
    uint32_t sens[2];
    // Asks for just the first 8 bytes of the limits section, max and then min. If they cannot be
    // read, the candidate is refused rather than accepted without a test.
    if (ds_read(sens_path, sens, sizeof sens) != static_cast<int>(sizeof sens))
        return DS_ERR_INTERNAL;
    // digital_sensitivity is the byte at offset 8 in both structs. The limits are inclusive: with
    // max 100 and min 1, the values 0 and 101 return err, while 1 and 100 pass.
    uint32_t v = det[8];
    return v > sens[0] || v < sens[1] ? err : 0;
}

int motion_check(ds_bin_area *cand)
{
    return check_digital(cand, MOTION_DET_PATH, sizeof(MotionDet), MOTION_SENSITIVITY_PATH,
                         ALARM_ERR_MD_SENSITIVITY);
}

int tamper_check(ds_bin_area *cand)
{
    return check_digital(cand, TAMPER_DET_PATH, sizeof(TamperDet), TAMPER_SENSITIVITY_PATH,
                         ALARM_ERR_OD_SENSITIVITY);
}

int schedule_check(ds_bin_area *cand, const char *path)
{
    ArmingSchedule s;
    // A candidate from which the schedule cannot be read in full passes, since there is nothing to
    // judge.
    if (ds_read_from_blob(cand, path, &s, sizeof s) != static_cast<int>(sizeof s))
        return 0;
    ArmingScheduleRecord rec;
    // Uses the same parser as read_schedule in alarm_event.cpp, so a schedule refused here is one
    // that the alarm module could not load either. The parsed record is thrown away; only the
    // result counts.
    return transform_arming_schedule(s.monday, ARMING_DAY_STRIDE, &rec) == 0 ? 0 : DS_ERR_UNSUPPORTED;
}

int intrusion_check(ds_bin_area *cand) { return schedule_check(cand, INTRUSION_SCHEDULE_PATH); }
int linecrossing_check(ds_bin_area *cand) { return schedule_check(cand, LINECROSSING_SCHEDULE_PATH); }

// Each check is tied to the one path whose candidate it reads. People and parking register their
// tables without a check.
const ds_watch k_motion_watch[] = {{MOTION_DET_PATH, DS_WATCH_CHECK}};
const ds_watch k_tamper_watch[] = {{TAMPER_DET_PATH, DS_WATCH_CHECK}};
const ds_watch k_intrusion_watch[] = {{INTRUSION_SCHEDULE_PATH, DS_WATCH_CHECK}};
const ds_watch k_linecrossing_watch[] = {{LINECROSSING_SCHEDULE_PATH, DS_WATCH_CHECK}};

// These models hold settings and checks but no running state, so the start, stop and reload
// callbacks stay null. Both counts are taken from the arrays, so adding a table or a watch needs
// no number changed here.
#define MODEL(n, chk, t, w)                                                                                          \
    ds_module_desc                                                                                                   \
    {                                                                                                                \
        .name = (n), .init = nullptr, .check = (chk), .reload = nullptr, .start = nullptr, .stop = nullptr,          \
        .table_count = md::count(t), .tables = (t), .watch_count = md::count(w), .watches = (w)                      \
    }

// The names also serve as keys: register_member attaches add_regions to three of them through the
// model column of k_members, so a renamed model has to be renamed there too.
const ds_module_desc k_models[] = {
    MD_TABLES_ONLY("people_detection", k_people_tables),
    MODEL("motion_detection", motion_check, k_motion_tables, k_motion_watch),
    MD_TABLES_ONLY("parking_detection", k_parking_tables),
    MODEL("intrusion_detection", intrusion_check, k_intrusion_tables, k_intrusion_watch),
    MODEL("linecrossing_detection", linecrossing_check, k_linecrossing_tables, k_linecrossing_watch),
    MODEL("tamper_detection", tamper_check, k_tamper_tables, k_tamper_watch),
};
#undef MODEL

} // namespace

extern "C" void alarm_models_register(void)
{
    // The loop variable must stay a reference: its address is that of the static entry, whereas a
    // copy would be gone after each round.
    for (const ds_module_desc &m : k_models)
        models_register_module(m.name, &m);
}

extern "C" int alarm_sensitivity_pre_set(json_object *value, const uint32_t sens[7], int err)
{
    // sens must hold seven values: max, min, the low/medium cutoff, the medium/high cutoff, then
    // the numbers for low, medium and high. The function changes value in place so that the
    // sensitivity name and the digital number agree.
    if (!value || !json_object_is_type(value, json_type_object) || !sens)
        return DS_ERR_UNSUPPORTED;
    // Stands for a number that was not given. If the name is absent too, this value reaches the
    // last step, where it lies above any ordinary cutoff and gives "high".
    uint32_t digital = 0xFFFFFFFFu;
    json_object *d = nullptr;
    if (json_object_object_get_ex(value, "digital_sensitivity", &d)) {
        int64_t v;
        // Tested on 64 bits before the cast, which would otherwise wrap: 4294967296 would turn
        // into 0.
        if (jso_get_int(d, &v) != 0 || v < 0 || v > 0xFFFFFFFFll)
            return err;
        digital = static_cast<uint32_t>(v);
        // Runs before the name is looked at, so a number out of range fails the request even when
        // a valid name comes with it.
        if (digital > sens[0] || digital < sens[1])
            return err;
    }
    const uint32_t *named = sens + 4;   // low, medium, high
    const char *name = jso_obj_get_string_origin(value, "sensitivity");
    if (name) {
        // "high", "medium", "low" map to sens[6], sens[5], sens[4].
        for (int i = 0; i < 3; i++) {
            if (std::strcmp(name, alarm_sensitivity_names[i]) == 0) {
                // A name wins over a number sent with it: the old key is removed and the number
                // for that level is put in its place. With sens {100, 1, 40, 70, 20, 50, 80},
                // "medium" is i = 1, so named[1] = sens[5] = 50 is written.
                jso_obj_del(value, "digital_sensitivity");
                return jso_add_string_from_int(value, "digital_sensitivity", named[2 - i]) == 0 ? 0
                                                                                                : DS_ERR_INTERNAL;
            }
        }
        // The name matched none of the three; value has not been changed at this point.
        return err;
    }
    // Both cutoffs belong to medium: with 40 and 70, 39 is low, 40 and 70 are medium, and 71 is
    // high.
    const char *derived = digital < sens[2] ? "low" : (digital <= sens[3] ? "medium" : "high");
    return jso_add_string(value, "sensitivity", derived) == 0 ? 0 : DS_ERR_INTERNAL;
}

// The options of an arming schedule section, shared with the sound alarm's
// plan model.
extern "C" const ds_option_desc *alarm_schedule_options(uint32_t *count)
{
    // count may be null when the caller needs only the options. The array returned is static and
    // stays owned by this module, so the caller must not free it.
    if (count)
        *count = md::count(k_schedule_opts);
    return k_schedule_opts;
}
