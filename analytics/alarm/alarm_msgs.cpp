// Interim form of the detection alarms' message layouts (see alarm_msgs.h).
#include "analytics/alarm/alarm_msgs.h"

#include "platform/bytes.h"

extern "C" int event_change_msg_pack(const EventChangeMsg *m, uint8_t *out, size_t size)
{
    if (!m || !out || size < EVENT_CHANGE_MSG_LEN)
        return -1;
    put_le32(out, static_cast<uint32_t>(m->chn));
    put_le32(out + 4, m->code);
    put_le32(out + 8, m->state);
    for (int i = 0; i < EVENT_CHANGE_WORDS - 3; i++)
        put_le32(out + 12 + 4 * i, m->words[i]);
    return 0;
}

extern "C" int event_change_msg_parse(const void *data, size_t len, EventChangeMsg *out)
{
    if (!data || !out || len != EVENT_CHANGE_MSG_LEN)
        return -1;
    const auto *p = static_cast<const uint8_t *>(data);
    out->chn = static_cast<int32_t>(get_le32(p));
    out->code = get_le32(p + 4);
    out->state = get_le32(p + 8);
    for (int i = 0; i < EVENT_CHANGE_WORDS - 3; i++)
        out->words[i] = get_le32(p + 12 + 4 * i);
    return 0;
}
