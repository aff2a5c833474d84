// AlarmActionMsg, the 8-byte payload of the alarm outputs (MSG_ALARM_ONVIF_EVENT,
// MSG_ALARM_SOUND, MSG_ALARM_LIGHT, MSG_ALARM_OUTPUT, MSG_ALARM_CAPTURE) and of
// the cloud motion state: {u32 alarm event code, u32 state}, little-endian.
// Its readers sit in several subsystems (ONVIF, light control, sound alarm,
// cloud), so it lives here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ALARM_ACTION_MSG_LEN 8
// States: 0 ended; 1 started; 3 sent again after the rest rule held it back;
// 4 and 5 as 1 and 3 for a target-type alarm (people, vehicles).
#define ALARM_STATE_END 0u
#define ALARM_STATE_START 1u
#define ALARM_STATE_AGAIN 3u
#define ALARM_STATE_TARGET_START 4u
#define ALARM_STATE_TARGET_AGAIN 5u

typedef struct AlarmActionMsg {
    uint32_t code;    // AlarmEventCode
    uint32_t state;
} AlarmActionMsg;

// MSG_EVENT_CHANGE (0x34), the recording event: fourteen u32 words, read by
// the recorder (storage) and written by the alarm modules (analytics, whose
// alarm_msgs.h has its record and codec).
enum { EVENT_CHANGE_MSG_LEN = 56, EVENT_CHANGE_WORDS = 14 };

// 0, or -1 for a short buffer.
int alarm_action_msg_pack(const AlarmActionMsg *m, uint8_t *out, size_t size);
// 0, or -1 for a missing payload or one of another length.
int alarm_action_msg_parse(const void *data, size_t len, AlarmActionMsg *out);

#ifdef __cplusplus
}
#endif
