// Interim form of the alarm pipeline's message layouts, as far as the
// recorder and the storage pushes use them: the recording event 0x34
// (EventChangeMsg) and the push message id 0x5003. The alarm modules' own
// issue completes this header in place (AlarmActionMsg, RegionUpdateMsg, the
// other push ids).
//
// Pure inline functions (the recorder does not link the analytics); any
// thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/bytes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MSG_EVENT_CHANGE 0x34
#ifndef MSG_PUSH_ALARM
#define MSG_PUSH_ALARM 0x5003
#endif

enum { EVENT_CHANGE_MSG_LEN = 56 };

// 0x34, fourteen u32 words little-endian. The alarm modules fill chn,
// event_type and status and leave the rest 0.
typedef struct EventChangeMsg {
    int32_t chn;
    uint32_t event_type;        // AlarmEventCode 0 .. 86
    uint32_t status;            // 0 end, 1 start, 2 momentary, 3 going on, 4/5/6 as 1/3/0
    uint32_t high_priority;
    uint32_t spare;
    uint32_t no_delay;
    uint8_t kept[16];
    uint32_t by_plan;
    uint32_t with_photo;
    uint32_t push_sub_type;     // bit number 0 .. 63
    uint32_t unused;
} EventChangeMsg;

// 0, or -1 unless `len` is exactly 56.
static inline int event_change_msg_parse(const uint8_t *d, size_t len, EventChangeMsg *m)
{
    if (!d || !m || len != EVENT_CHANGE_MSG_LEN)
        return -1;
    m->chn = (int32_t)get_le32(d);
    m->event_type = get_le32(d + 4);
    m->status = get_le32(d + 8);
    m->high_priority = get_le32(d + 12);
    m->spare = get_le32(d + 16);
    m->no_delay = get_le32(d + 20);
    for (int i = 0; i < 16; i++)
        m->kept[i] = d[24 + i];
    m->by_plan = get_le32(d + 40);
    m->with_photo = get_le32(d + 44);
    m->push_sub_type = get_le32(d + 48);
    m->unused = get_le32(d + 52);
    return 0;
}

// Writes the 56 bytes; 0, or -1 for a null argument or a short buffer.
static inline int event_change_msg_pack(const EventChangeMsg *m, uint8_t *d, size_t size)
{
    if (!m || !d || size < EVENT_CHANGE_MSG_LEN)
        return -1;
    put_le32(d, (uint32_t)m->chn);
    put_le32(d + 4, m->event_type);
    put_le32(d + 8, m->status);
    put_le32(d + 12, m->high_priority);
    put_le32(d + 16, m->spare);
    put_le32(d + 20, m->no_delay);
    for (int i = 0; i < 16; i++)
        d[24 + i] = m->kept[i];
    put_le32(d + 40, m->by_plan);
    put_le32(d + 44, m->with_photo);
    put_le32(d + 48, m->push_sub_type);
    put_le32(d + 52, m->unused);
    return 0;
}

#ifdef __cplusplus
}
#endif
