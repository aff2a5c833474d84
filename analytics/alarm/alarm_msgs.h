// Interim form of the detection alarms' message layouts, as far as the
// recorder uses them: the recording event EventChangeMsg (MSG_EVENT_CHANGE,
// 0x34, platform/msg.h). The alarm modules' own issue completes this header
// and analytics/alarm/alarm_msgs.cpp in place (region updates, detector
// results, event codes, the push text).
// Everything is little-endian and read and written field by field.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- EventChangeMsg (MSG_EVENT_CHANGE, 0x34): fourteen u32 words; the alarm
// modules fill words 0 to 2 (channel 0, code, state) and leave the rest 0.
enum { EVENT_CHANGE_MSG_LEN = 56, EVENT_CHANGE_WORDS = 14 };
typedef struct EventChangeMsg {
    int32_t chn;
    uint32_t code;
    uint32_t state;
    uint32_t words[EVENT_CHANGE_WORDS - 3];   // words 3 .. 13
} EventChangeMsg;
int event_change_msg_pack(const EventChangeMsg *m, uint8_t *out, size_t size);
// 0, or -1 for a missing payload or one of another length.
int event_change_msg_parse(const void *data, size_t len, EventChangeMsg *out);

#ifdef __cplusplus
}
#endif
