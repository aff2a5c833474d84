// Interim form of the analytics and alarm subsystem's messages and models:
// the detector and alarm settings that the core, the media layer and the
// streaming servers read or convert, and the layouts of the messages they
// exchange with the alarm modules. The analytics subsystem replaces this
// file (and analytics_interim.cpp) in place.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

void analytics_interim_register(void);

// ---- messages

#define MSG_SYSTEM_ALARM_TIMER_DEL 0x703b   // no payload
#define MSG_ALARM_CLOCK_PLAY 0x6009
#define MSG_AUDIO_LIB_UPDATE 0x600b
enum {
    ALARM_CLOCK_PLAY_LEN = 80,
    AUDIO_LIB_UPDATE_LEN = 68,
    ALARM_VOICE_ID_LEN = 64,
};

// MSG_ALARM_CLOCK_PLAY: {char id[64]; s32 repeat; s32 volume; u32 priority; u32 word}.
typedef struct AlarmClockPlay {
    char id[ALARM_VOICE_ID_LEN + 1];   // terminated copy
    int32_t repeat;
    int32_t volume;
    uint32_t priority;
    uint32_t word;
} AlarmClockPlay;

// MSG_AUDIO_LIB_UPDATE: {u32 user slot 0..6; char id[64]}.
typedef struct AudioLibUpdate {
    uint32_t slot;
    char id[ALARM_VOICE_ID_LEN + 1];
} AudioLibUpdate;

// Payloads in the device's byte order (little-endian). The writers fill
// `out` (of the message's length) and return 0, or -1 for an id that does
// not fit; the readers return 0, or -1 for a payload of another length.
int alarm_clock_play_pack(const AlarmClockPlay *m, uint8_t *out, size_t size);
int alarm_clock_play_parse(const uint8_t *data, size_t len, AlarmClockPlay *out);
int audio_lib_update_pack(const AudioLibUpdate *m, uint8_t *out, size_t size);
int audio_lib_update_parse(const uint8_t *data, size_t len, AudioLibUpdate *out);

// ---- records

typedef struct __attribute__((packed)) AlarmAudioTypeCapability {
    char alarm_type[16][3];
    char event_separate_audio_alarm_support[2];
    char usr_def_audio_alarm_support[2];
    char usr_def_audio_alarm_max_num[3];
    char alarm_volume_support[2];
    char alarm_duration_support[2];
    char alert_event_type_support[2];
    uint8_t reserved;
    uint16_t usr_def_start_file_id;
    uint16_t usr_def_audio_type;
    uint16_t usr_def_audio_max_duration;
} AlarmAudioTypeCapability;

typedef struct __attribute__((packed)) DetectionRegionMapFlag {
    uint16_t map_status;
} DetectionRegionMapFlag;

typedef struct __attribute__((packed)) DetectionRegionMode {
    uint32_t status;   // declared uint16 over a 4-byte field: 1 custom regions
} DetectionRegionMode;

// "region_info_N" and "global_region_info_N" of detection_region: each value
// declared uint16 over a 4-byte field, coordinates 0..10000.
typedef struct __attribute__((packed)) DetectionRegion {
    uint32_t point_num;
    uint32_t pt1_x, pt1_y, pt2_x, pt2_y, pt3_x, pt3_y, pt4_x, pt4_y;
    uint32_t pt5_x, pt5_y, pt6_x, pt6_y, pt7_x, pt7_y, pt8_x, pt8_y;
    uint32_t activeZone_bitmap;   // region_info only
} DetectionRegion;

typedef struct __attribute__((packed)) DetectorSwitch {
    uint32_t enabled;
} DetectorSwitch;

// The arming schedule of a detector: one text per weekday, Monday first.
typedef struct __attribute__((packed)) ArmingSchedule {
    char monday[338];
    char tuesday[338];
    char wednesday[338];
    char thursday[338];
    char friday[338];
    char saturday[338];
    char sunday[338];
} ArmingSchedule;

// notify_list of intrusion and line crossing (36 bytes).
typedef struct __attribute__((packed)) DetectorNotifyList36 {
    uint32_t sound_alarm_enabled;
    uint32_t light_alarm_enabled;
    uint32_t msg_push_enabled;
    uint32_t AO1_enabled;
    uint32_t reserved;
    uint32_t record_enabled;
    uint32_t capture_enabled;
    uint32_t ftp_enabled;
    uint32_t target_track_enabled;
} DetectorNotifyList36;

typedef struct __attribute__((packed)) IntrusionRegion {
    uint8_t id;
    uint8_t threshold;
    uint8_t sensitivity;
    uint8_t percentage;
    uint16_t pt1_x, pt1_y, pt2_x, pt2_y, pt3_x, pt3_y, pt4_x, pt4_y;
    uint8_t reserved0[4];
    double position_pan;
    double position_tilt;
    double position_zoom;
    uint32_t people_enabled;
    uint32_t vehicle_enabled;
    uint32_t ebike_enabled;
    uint32_t constant_alarm_enabled;
    uint32_t non_vehicle_enabled;
    uint8_t reserved1[12];
} IntrusionRegion;

typedef struct __attribute__((packed)) LinecrossingRegion {
    uint8_t id;
    uint8_t sensitivity;
    uint16_t pt1_x, pt1_y, pt2_x, pt2_y;
    uint8_t reserved[6];
    double position_pan;
    double position_tilt;
    double position_zoom;
    uint32_t direction;   // "AtoB", "BtoA", "both"
    uint32_t people_enabled;
    uint32_t vehicle_enabled;
    uint32_t non_vehicle_enabled;
} LinecrossingRegion;

typedef struct __attribute__((packed)) MotionDet {
    uint32_t enabled;
    uint32_t sensitivity;   // "high", "medium", "low"
    uint8_t digital_sensitivity;
    uint8_t reserved[3];
    uint32_t people_enabled;
    uint32_t vehicle_enabled;
    uint32_t non_vehicle_enabled;
    uint8_t reserved1[4];
} MotionDet;

typedef struct __attribute__((packed)) MotionNotifList {
    uint32_t sound_alarm_enabled;
    uint32_t light_alarm_enabled;
    uint32_t msg_push_enabled;
    uint32_t AO1_enabled;
    uint32_t record_enabled;
    uint32_t capture_enabled;
    uint32_t ftp_enabled;
    uint32_t client_enabled;
    uint32_t app_enabled;
} MotionNotifList;

typedef struct __attribute__((packed)) MotionRegion {
    uint16_t x_coor;
    uint16_t y_coor;
    uint16_t width;
    uint16_t height;
} MotionRegion;

typedef struct __attribute__((packed)) MsgAlarmInfo {
    uint32_t enabled;
    uint32_t light_alarm_enabled;
    char alarm_mode[2][7];   // "sound", "light"
    uint16_t alarm_type;
    uint8_t light_type;
    uint8_t reserved[3];
    uint32_t sound_alarm_enabled;
    uint32_t alarm_volume;   // "low", "normal", "high"
    int32_t alarm_duration;
} MsgAlarmInfo;

typedef struct __attribute__((packed)) MsgAlarmPlan {
    uint32_t enabled;
    char alarm_plan_1[16];
    uint8_t reserved[4];
} MsgAlarmPlan;

typedef struct __attribute__((packed)) PeopleDetection {
    uint32_t enabled;
    uint8_t sensitivity;
    uint8_t reserved[7];
} PeopleDetection;

// notify_list of people and sound detection (32 bytes).
typedef struct __attribute__((packed)) DetectorNotifyList32 {
    uint32_t sound_alarm_enabled;
    uint32_t light_alarm_enabled;
    uint32_t msg_push_enabled;
    uint32_t AO1_enabled;
    uint32_t email_enabled;
    uint32_t record_enabled;
    uint32_t capture_enabled;
    uint32_t ftp_enabled;
} DetectorNotifyList32;

typedef struct __attribute__((packed)) TamperDet {
    uint32_t enabled;
    uint32_t sensitivity;   // "high", "medium", "low"
    uint8_t digital_sensitivity;
    uint8_t reserved[3];
} TamperDet;

typedef struct __attribute__((packed)) TamperNotifList {
    uint32_t sound_alarm_enabled;
    uint32_t light_alarm_enabled;
    uint32_t msg_push_enabled;
    uint32_t AO1_enabled;
    uint32_t email_enabled;
    uint32_t client_enabled;
    uint32_t app_enabled;
} TamperNotifList;

// ---- sound and light alarm settings (interim: read from the sections each
// time; the alarm module will keep them in memory)

#define MSG_ALARM_INFO_PATH "/msg_alarm/chn1_msg_alarm_info"
#define MSG_ALARM_PLAN_PATH "/msg_alarm_plan/chn1_msg_alarm_plan"

enum { MSG_ALARM_TYPE_SOUND = 0x01, MSG_ALARM_TYPE_LIGHT = 0x02 };

typedef struct MsgAlarmSettings {
    uint32_t enabled;
    uint8_t alarm_type;   // MSG_ALARM_TYPE_*: the "sound" and "light" of alarm_mode
} MsgAlarmSettings;

// The settings as they stand (a missing section reads as all off).
const MsgAlarmSettings *msg_alarm_get_info(void);
// kind 0 light, 1 sound: non-zero when that alarm is allowed now. The plan
// switched off allows at any time; switched on, "HHMM-HHMM,days" (days a
// bit mask, bit 0 Sunday; equal times the whole day) on the camera's clock.
int msg_alarm_check_plan(int kind);
// The plan text at the local time `tm`: 1 inside, 0 outside or malformed.
int msg_alarm_plan_allows(const char *plan, const struct tm *tm);

#ifdef __cplusplus
}
static_assert(sizeof(AlarmAudioTypeCapability) == 68, "alarm_audio_type_capability");
static_assert(sizeof(DetectionRegionMapFlag) == 2, "map_flag");
static_assert(sizeof(DetectionRegionMode) == 4, "mode_status");
static_assert(sizeof(DetectionRegion) == 72, "detection region");
static_assert(sizeof(ArmingSchedule) == 2366, "arming_schedule");
static_assert(sizeof(DetectorNotifyList36) == 36, "notify_list 36");
static_assert(sizeof(IntrusionRegion) == 80, "intrusion region");
static_assert(sizeof(LinecrossingRegion) == 56, "linecrossing region");
static_assert(sizeof(MotionDet) == 28, "motion_det");
static_assert(sizeof(MotionNotifList) == 36, "motion_notif_list");
static_assert(sizeof(MotionRegion) == 8, "motion region");
static_assert(sizeof(MsgAlarmInfo) == 40, "chn1_msg_alarm_info");
static_assert(sizeof(MsgAlarmPlan) == 24, "chn1_msg_alarm_plan");
static_assert(sizeof(PeopleDetection) == 12, "people detection");
static_assert(sizeof(DetectorNotifyList32) == 32, "notify_list 32");
static_assert(sizeof(TamperDet) == 12, "tamper_det");
static_assert(sizeof(TamperNotifList) == 28, "tamper_notif_list");
#endif
