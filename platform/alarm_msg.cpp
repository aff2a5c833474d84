// AlarmActionMsg, field by field (see alarm_msg.h).
#include "platform/alarm_msg.h"

#include "platform/bytes.h"

// Packs and parses the two words at offsets 0 and 4 one by one, so neither struct padding nor host
// byte order reaches the message.
extern "C" int alarm_action_msg_pack(const AlarmActionMsg *m, uint8_t *out, size_t size)
{
    if (!m || !out || size < ALARM_ACTION_MSG_LEN)
        return -1;
    put_le32(out, m->code);
    put_le32(out + 4, m->state);
    return 0;
}

extern "C" int alarm_action_msg_parse(const void *data, size_t len, AlarmActionMsg *out)
{
    // Unlike pack's minimum, this length must match exactly.
    if (!data || !out || len != ALARM_ACTION_MSG_LEN)
        return -1;
    const auto *p = static_cast<const uint8_t *>(data);
    out->code = get_le32(p);
    out->state = get_le32(p + 4);
    return 0;
}
