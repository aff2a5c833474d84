// Interim form of the analytics and alarm subsystem's messages and models
// still to come: the sound alarm, the alarm clock and the user alarm audio
// capability. The detector alarm models are in
// analytics/alarm/alarm_models.h. The analytics subsystem replaces this file
// (and analytics_interim.cpp) in place.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "analytics/alarm/alarm_models.h"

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
static_assert(sizeof(MsgAlarmInfo) == 40, "chn1_msg_alarm_info");
static_assert(sizeof(MsgAlarmPlan) == 24, "chn1_msg_alarm_plan");
#endif
