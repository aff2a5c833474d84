// msg_alarm: the camera's alarm sound. An alarm module's sound start
// (MSG_ALARM_SOUND, 0x7007) plays the sound chosen for that alarm through the
// speaker (MSG_AUDIO_PLAY, 0x5006) for the set duration and number of times,
// within the sound plan, one alarm at a time; the cloud's ring requests
// (MSG_IOT_RING, 0x501b) pre-empt it and are pre-empted by it. The global
// sound and light switches are kept in step with the detectors' notify lists
// (0x701e out, 0x701f in). The in-memory settings serve the light alarm, and
// the user's own alarm sounds (usr_def_audio.cpp) are listed, tested,
// renamed and deleted through the module's actions.
//
// Two forms of the settings, chosen at start from "/function/module_spec":
// when its two alarm module names hold "sound" or "light" the module is
// spec-driven (always enabled; switches `sound_alarm_enabled` and
// `light_alarm_enabled`; the sound and light arming schedules as time
// windows); otherwise `enabled`, `alarm_mode` and the plan text
// "HHMM-HHMM,mask" of chn1_msg_alarm_plan decide.
//
// Threads: event loop only (handlers, timers, hooks, reload); no locks.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "platform/alarm_utils.h"
#include "platform/msg.h"

struct ds_request;
struct json_object;
struct ds_bin_area;

#ifdef __cplusplus
extern "C" {
#endif

#define MSG_ALARM_INFO_PATH "/msg_alarm/chn1_msg_alarm_info"
#define MSG_ALARM_PLAN_PATH "/msg_alarm_plan/chn1_msg_alarm_plan"
#define MSG_ALARM_SCHEDULE_SOUND_PATH "/msg_alarm_plan/arming_schedule_sound"
#define MSG_ALARM_SCHEDULE_LIGHT_PATH "/msg_alarm_plan/arming_schedule_light"
#define MSG_ALARM_VOLUME_PATH "/msg_alarm/volume_level"
#define ALARM_AUDIO_CAPABILITY_PATH "/alarm_audio_type_capability/capability"
#define MODULE_SPEC_PATH "/function/module_spec"
// Offsets in the module spec: the two alarm module names (16 bytes each)
// that make the module spec-driven, and the list of the device's alarm kinds.
#define MODULE_SPEC_ALARM_MODULES 793
#define MODULE_SPEC_ALARM_LIST 761

enum {
    MSG_ALARM_SWITCH_SOUND = 0x01,
    MSG_ALARM_SWITCH_LIGHT = 0x02,
    MSG_ALARM_CODES = 87,               // AlarmEventCode 0 .. 86
    MSG_ALARM_BUILTIN_SOUNDS = 20,      // types 0 .. 19
    MSG_ALARM_USER_TYPE_END = 13056,    // user sound types lie below this
    MSG_ALARM_TIMES_UNLIMITED = 255,
    MSG_ALARM_RING_ONCE = 65535,
    MSG_ALARM_PRIORITY = 513,
    MSG_ALARM_DURATION_MAX = 6000,
    MSG_ALARM_ERR_VALUE = -60305,
};

// Ring states.
enum { MSG_ALARM_RING_IDLE = 0, MSG_ALARM_RING_CAMERA = 1, MSG_ALARM_RING_CLOUD = 2 };

// The in-memory settings (read by the light alarm before it lights).
typedef struct msg_alarm_info {
    uint32_t enabled;
    uint8_t alarm_type;    // MSG_ALARM_SWITCH_* bits
    uint16_t sound_type;   // alarm_type of the settings
    uint32_t volume;       // the volume_level value chosen by alarm_volume
    uint32_t duration;     // seconds
} msg_alarm_info;

// The plan window of chn1_msg_alarm_plan.
typedef struct MsgAlarmPlanWindow {
    uint32_t enabled;
    uint32_t start_hour, start_min, end_hour, end_min;
    uint32_t mask;   // bit 0 Sunday .. bit 6 Saturday
} MsgAlarmPlanWindow;

const msg_alarm_info *msg_alarm_get_info(void);
// kind 1 sound, 0 light: non-zero when that alarm may sound (light) now.
int msg_alarm_check_plan(int kind);

// Reads "%2d%2d-%2d%2d,%d" into the window's times and mask; 0, or -1 when
// the text does not give five numbers (the window is left alone).
int load_plan_cfg(const char *text, MsgAlarmPlanWindow *w);
// 1 when the window allows the local time `tm` (a disabled window always
// allows; a window whose start is not before its end crosses midnight and
// then also takes yesterday's weekday bit), else 0.
int msg_alarm_window_allows(const MsgAlarmPlanWindow *w, const struct tm *tm);
// The plan text at the local time `tm` (enabled): 1 inside, 0 outside or
// unreadable.
int msg_alarm_plan_allows(const char *plan, const struct tm *tm);
// The plan check on a text: 0 or MSG_ALARM_ERR_VALUE.
int msg_alarm_plan_text_check(const char *plan);

// The built-in file of a sound type (0 .. 19), else NULL.
const char *msg_alarm_builtin_sound(uint32_t type);
// The file of a sound type: built-in, or the user's file for types from the
// capability's first user id below 13056. 0, or -1 ("error index").
int msg_alarm_sound_file(uint32_t type, char *out, size_t size);
// The volume of the settings.
uint32_t msg_alarm_get_volume(void);
// The first user sound id of the capability (0 when unreadable).
uint16_t msg_alarm_usr_def_start_id(void);

// Sends a 0x5006 request: kind 1 with the file, or kind 7 (stop) when file
// is NULL. `test` fills the test-play bytes (force at byte 10, byte 18 = 1).
int msg_alarm_send_play(const char *file, uint32_t priority, uint32_t volume, int test, int force);

// Message handlers (0, or -1 for a bad payload), for the module and the
// fuzz target.
int msg_alarm_sound_alarm_handle(uint32_t id, const void *data, uint32_t len);
int msg_alarm_sync_notify_flags(uint32_t id, const void *data, uint32_t len);
int msg_alarm_iot_ring_handle(uint32_t id, const void *data, uint32_t len);
int msg_alarm_timer_del_handle(uint32_t id, const void *data, uint32_t len);

// The module's registration (callbacks of msg_alarm and msg_alarm_plan),
// from alarm_register.
int msg_alarm_register(void);

// Hooks and actions (request context, response object or params).
int get_msg_alarm_capability(struct ds_request *req, struct json_object *answer);
int get_msg_alarm_type_read_json(struct ds_request *req, struct json_object *answer);
int set_msg_alarm_type_read_json(struct ds_request *req, struct json_object *params);
int msg_alarm_check(struct ds_bin_area *candidate);
int msg_alarm_plan_check(struct ds_bin_area *candidate);

// User alarm sounds (usr_def_audio.cpp): registers the hook and actions.
int usr_def_audio_register(void);

// Tests and the fuzz target: init and start without the module list, stop,
// and a look at the run-time state.
int msg_alarm_test_start(void);
int msg_alarm_test_stop(void);
// Reads the module spec, the capability and the settings again (as start).
void msg_alarm_test_load(void);
typedef struct MsgAlarmTestState {
    int spec_driven;
    int ring_state;
    uint32_t current;
    int32_t seconds_left;
    uint32_t ring_left;
    int pending_lowest;   // 0 when none
} MsgAlarmTestState;
void msg_alarm_test_state(MsgAlarmTestState *out);

#ifdef __cplusplus
}
#endif
