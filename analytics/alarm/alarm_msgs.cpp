// Payloads of the detection alarms (see alarm_msgs.h).
#include "analytics/alarm/alarm_msgs.h"

#include <cstdio>
#include <cstring>

#include "platform/bytes.h"

// Turns alarm messages into flat byte payloads and back, placing each field at a fixed offset so
// that struct padding never reaches a peer. The functions keep no state between calls, and the
// packers write into a buffer the caller owns. Packing accepts a larger buffer than needed, while
// parsing demands the exact length. Detector results take their size from one block-count lookup,
// which keeps packer and parser in step.
extern "C" int event_change_msg_pack(const EventChangeMsg *m, uint8_t *out, size_t size)
{
    if (!m || !out || size < EVENT_CHANGE_MSG_LEN)
        return -1;
    put_le32(out, static_cast<uint32_t>(m->chn));
    put_le32(out + 4, m->code);
    put_le32(out + 8, m->state);
    // Words 3 to 13 follow the three named fields, so the last one starts at byte 12 + 4 * 10 =
    // 52.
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

extern "C" int region_update_send(uint32_t msg_id, uint32_t reason)
{
    uint8_t b[REGION_UPDATE_MSG_LEN];
    put_le32(b, reason);
    return msg_send(msg_id, b, sizeof b);
}

// The 0 for any other block count doubles as the error signal that pack and parse test, which also
// keeps their loops within the eight-entry arrays.
extern "C" size_t detector_result_len(uint32_t blocks)
{
    if (blocks == DETECTOR_RESULT_CD_BLOCKS)
        return DETECTOR_RESULT_CD_LEN;
    if (blocks == DETECTOR_RESULT_ID_BLOCKS)
        return DETECTOR_RESULT_ID_LEN;
    return 0;
}

extern "C" int detector_result_pack(const DetectorResultMsg *m, uint8_t *out, size_t size)
{
    // A null m yields length 0 here, so block_count is not read before the check below.
    size_t len = m ? detector_result_len(m->block_count) : 0;
    if (!m || !out || len == 0 || size < len)
        return -1;
    // Clears the reserved bytes and unused hit slots, so no stale buffer content is sent.
    std::memset(out, 0, len);
    out[0] = m->hit_total;
    for (uint32_t r = 0; r < m->block_count; r++) {
        uint8_t *b = out + 8 + DETECTOR_RESULT_BLOCK_LEN * r;
        const DetectorResultBlock &blk = m->blocks[r];
        b[0] = blk.hit_count;
        // The count byte keeps its full value but at most 32 hits are stored: a count of 40 writes
        // 40 and 32 entries. A 33rd id would land at 36 + 4 * 32 = 164, on the first box.
        uint32_t n = blk.hit_count > 32u ? 32u : blk.hit_count;
        for (uint32_t k = 0; k < n; k++) {
            put_le32(b + 36 + 4 * k, blk.hits[k].obj_id);
            uint8_t *q = b + 164 + 8 * k;
            put_le16(q, static_cast<uint16_t>(blk.hits[k].left));
            put_le16(q + 2, static_cast<uint16_t>(blk.hits[k].top));
            put_le16(q + 4, static_cast<uint16_t>(blk.hits[k].right));
            put_le16(q + 6, static_cast<uint16_t>(blk.hits[k].bottom));
        }
        put_le64(b + 424, blk.timestamp);
        // Region ids follow the last block: with 4 blocks they start at 8 + 432 * 4 = 1736.
        out[8 + DETECTOR_RESULT_BLOCK_LEN * m->block_count + r] = m->region_ids[r];
    }
    return 0;
}

extern "C" int detector_result_parse(const void *data, size_t len, uint32_t blocks, DetectorResultMsg *out)
{
    size_t want = detector_result_len(blocks);
    if (!data || !out || want == 0 || len != want)
        return -1;
    const auto *p = static_cast<const uint8_t *>(data);
    std::memset(out, 0, sizeof *out);
    out->hit_total = p[0];
    out->block_count = blocks;
    for (uint32_t r = 0; r < blocks; r++) {
        const uint8_t *b = p + 8 + DETECTOR_RESULT_BLOCK_LEN * r;
        DetectorResultBlock &blk = out->blocks[r];
        // Bounds the loop below, since hits has 32 entries and the byte can hold up to 255.
        blk.hit_count = b[0] > 32 ? uint8_t{32} : b[0];
        for (uint32_t k = 0; k < blk.hit_count; k++) {
            blk.hits[k].obj_id = get_le32(b + 36 + 4 * k);
            const uint8_t *q = b + 164 + 8 * k;
            blk.hits[k].left = static_cast<int16_t>(get_le16(q));
            blk.hits[k].top = static_cast<int16_t>(get_le16(q + 2));
            blk.hits[k].right = static_cast<int16_t>(get_le16(q + 4));
            blk.hits[k].bottom = static_cast<int16_t>(get_le16(q + 6));
        }
        blk.timestamp = get_le64(b + 424);
        out->region_ids[r] = p[8 + DETECTOR_RESULT_BLOCK_LEN * blocks + r];
    }
    return 0;
}

extern "C" int alarm_push_text(char *out, size_t size, int sub_type, long time_s, int pushable)
{
    if (!out || size == 0)
        return -1;
    int n = std::snprintf(out, size, "{\"msgType\":%d,\"msgSubType\":%d,\"time\":%ld,\"pushable\":%d}", 1, sub_type,
                          time_s, pushable);
    // snprintf returns the length without the terminator, so n equal to size already means the
    // text was cut.
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
}
