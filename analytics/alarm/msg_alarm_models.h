// The stored records of the sound alarm and the alarm clock: the data
// models msg_alarm, msg_alarm_plan, alarm_audio_type_capability,
// audio_alarm_clock and audio_alarm_clock_capability (every segment root
// only), as other modules read them with ds_read.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Registers the five models (tables only; the modules' callbacks come with
// alarm_register). Run from the model list.
void msg_alarm_models_register(void);

typedef struct __attribute__((packed)) MsgAlarmInfo {
    uint32_t enabled;
    uint32_t light_alarm_enabled;
    char alarm_mode[2][7];   // "sound", "light"
    uint16_t alarm_type;
    uint8_t light_type;
    uint8_t reserved[3];
    uint32_t sound_alarm_enabled;
    uint32_t alarm_volume;   // 0 "low", 1 "normal", 2 "high"
    int32_t alarm_duration;
} MsgAlarmInfo;

typedef struct __attribute__((packed)) MsgAlarmAlertType {
    char alert_type_list[2][7];
} MsgAlarmAlertType;

typedef struct __attribute__((packed)) MsgAlarmVolumeLevel {
    int32_t volume_low;
    int32_t volume_normal;
    int32_t volume_high;
} MsgAlarmVolumeLevel;

typedef struct __attribute__((packed)) MsgAlarmPlan {
    uint32_t enabled;
    char alarm_plan_1[16];
    uint8_t reserved[4];
} MsgAlarmPlan;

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

// "/audio_alarm_clock/plan_1" .. "plan_4".
typedef struct __attribute__((packed)) AudioAlarmClockPlan {
    uint32_t enabled;
    char time[32];           // "HHMM,mask"
    char audio_lib_id[64];   // "K,id"
    char comment[64];
    char audio_name[96];
} AudioAlarmClockPlan;

typedef struct __attribute__((packed)) AudioAlarmClockCapability {
    uint8_t plan_num;
} AudioAlarmClockCapability;

#ifdef __cplusplus
}
static_assert(sizeof(MsgAlarmInfo) == 40, "chn1_msg_alarm_info");
static_assert(sizeof(MsgAlarmAlertType) == 14, "alert_type");
static_assert(sizeof(MsgAlarmVolumeLevel) == 12, "volume_level");
static_assert(sizeof(MsgAlarmPlan) == 24, "chn1_msg_alarm_plan");
static_assert(sizeof(AlarmAudioTypeCapability) == 68, "alarm_audio_type_capability");
static_assert(sizeof(AudioAlarmClockPlan) == 260, "alarm_plan");
static_assert(sizeof(AudioAlarmClockCapability) == 1, "audio_alarm_clock_capability");
#endif
