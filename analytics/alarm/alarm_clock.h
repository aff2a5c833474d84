// alarm_clock: up to four plans, each a time of day with optional weekdays
// and an audio-library entry. At each ring the voice library is asked to
// play the entry (MSG_ALARM_CLOCK_PLAY, 0x6009) and the plan is armed for
// its next ring; a plan without weekdays rings once and then switches itself
// off. The voice library hears which entry each plan uses
// (MSG_AUDIO_LIB_UPDATE, 0x600b), and the plans are armed again whenever the
// system time is set (MSG_TIME_CALIBRATION, 0x5005). Times are the camera's
// local time.
//
// Threads: event loop only; no locks.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "analytics/alarm/msg_alarm_models.h"
#include "platform/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AUDIO_ALARM_CLOCK_PLAN_PATH "/audio_alarm_clock/plan"
#define AUDIO_ALARM_CLOCK_DISABLED_ID "12288"

enum {
    ALARM_CLOCK_PLAY_LEN = 80,
    AUDIO_LIB_UPDATE_LEN = 68,
    ALARM_VOICE_ID_LEN = 64,
    ALARM_CLOCK_PLANS = 4,
    ALARM_CLOCK_ERR_ENABLED = -67701,
    ALARM_CLOCK_ERR_TIME = -67702,
    ALARM_CLOCK_ERR_AUDIO_ID = -67703,
    ALARM_CLOCK_ERR_COMMENT = -67704,
    ALARM_CLOCK_ERR_NAME = -67707,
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

// Seconds from the local time `now` to the next ring of a plan time
// "HHMM,mask" (mask 0: once, at the next such time of day), or -1 when the
// text is malformed or no weekday of the mask comes.
long alarm_clock_next_seconds(const char *time_text, const struct tm *now);
// The entry id of "K,id" into out (64 bytes with terminator); 0 or -1.
int alarm_clock_entry_id(const char *audio_lib_id, char *out, size_t size);
// The check of one plan: 0 or ALARM_CLOCK_ERR_*.
int audio_alarm_clock_plan_check(const AudioAlarmClockPlan *plan);

// The module (check, reload, start, stop), from alarm_register.
int alarm_clock_register(void);
// Handler of 0x5005 (re-arms every plan), for the module and the fuzz target.
int alarm_clock_time_handle(uint32_t id, const void *data, uint32_t len);

// Tests and the fuzz target.
int alarm_clock_test_start(void);
int alarm_clock_test_stop(void);
// The timer of plan i (-1 none).
int32_t alarm_clock_test_timer(int plan);
// Runs the ring of plan i as its timer would.
void alarm_clock_test_ring(int plan);

#ifdef __cplusplus
}
#endif
