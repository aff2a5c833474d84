// Messages of the detection alarms shared with their peers: the recording
// event (EventChangeMsg, read by the recorder), the detector results the
// event-driven alarm modules consume (DetectorResultMsg, filled by the
// line-crossing and intrusion nodes), the region updates the modules send
// back to their detectors, the alarm event codes and the push text.
// Everything is little-endian and read and written field by field.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/alarm_msg.h"
#include "platform/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

// Alarm event codes of the detectors.
enum AlarmEventCode {
    ALARM_CODE_MOTION = 2,
    ALARM_CODE_TAMPER = 3,
    ALARM_CODE_LINECROSSING = 4,
    ALARM_CODE_INTRUSION = 5,
    ALARM_CODE_PARKING = 11,
    ALARM_CODE_PEOPLE = 26,
    ALARM_CODE_MOTION_PEOPLE = 32,
    ALARM_CODE_MOTION_VEHICLE = 33,
    ALARM_CODE_INTRUSION_PEOPLE = 34,
    ALARM_CODE_INTRUSION_VEHICLE = 35,
    ALARM_CODE_LINECROSSING_PEOPLE = 36,
    ALARM_CODE_LINECROSSING_VEHICLE = 37,
    ALARM_CODE_INTRUSION_EBIKE = 55,
    ALARM_CODE_MOTION_NON_VEHICLE = 59,
    ALARM_CODE_LINECROSSING_NON_VEHICLE = 60,
    ALARM_CODE_INTRUSION_NON_VEHICLE = 61,
};

// ---- EventChangeMsg (MSG_EVENT_CHANGE, 0x34): fourteen u32 words; the alarm
// modules fill words 0 to 2 (channel 0, code, state) and leave the rest 0.
typedef struct EventChangeMsg {
    int32_t chn;
    uint32_t code;
    uint32_t state;
    uint32_t words[EVENT_CHANGE_WORDS - 3];   // words 3 .. 13
} EventChangeMsg;
int event_change_msg_pack(const EventChangeMsg *m, uint8_t *out, size_t size);
// 0, or -1 for a missing payload or one of another length.
int event_change_msg_parse(const void *data, size_t len, EventChangeMsg *out);

// ---- RegionUpdateMsg: u32 reason, to a detector.
enum {
    REGION_UPDATE_MSG_LEN = 4,
    REGION_UPDATE_SWITCH = 1,    // detection switch, arming schedule or clock
    REGION_UPDATE_REGIONS = 2,   // regions edited, re-added or mirrored
    REGION_UPDATE_NOTIFY = 3,    // notify list
};
int region_update_send(uint32_t msg_id, uint32_t reason);

// ---- DetectorResultMsg: payload of MSG_CD_EVENT (N = 4, 1744 bytes) and
// MSG_ID_EVENT (N = 8, 3472 bytes).
//   0        u8 hit_total; 7 reserved
//   8+432r   block r: u8 hit_count at 0; u32 obj_ids[32] at 36; i16 boxes
//            {left, top, right, bottom}[32] at 164; u64 timestamp at 424
//   8+432N   u8 region_ids[N]
//   8+433N   4 reserved (line crossing only)
enum {
    DETECTOR_RESULT_BLOCK_LEN = 432,
    DETECTOR_RESULT_MAX_HITS = 32,
    DETECTOR_RESULT_CD_BLOCKS = 4,
    DETECTOR_RESULT_ID_BLOCKS = 8,
    DETECTOR_RESULT_CD_LEN = 1744,
    DETECTOR_RESULT_ID_LEN = 3472,
};
typedef struct DetectorHit {
    uint32_t obj_id;
    int16_t left, top, right, bottom;
} DetectorHit;
typedef struct DetectorResultBlock {
    uint8_t hit_count;
    DetectorHit hits[DETECTOR_RESULT_MAX_HITS];
    uint64_t timestamp;
} DetectorResultBlock;
typedef struct DetectorResultMsg {
    uint8_t hit_total;
    uint32_t block_count;   // N
    DetectorResultBlock blocks[DETECTOR_RESULT_ID_BLOCKS];
    uint8_t region_ids[DETECTOR_RESULT_ID_BLOCKS];
} DetectorResultMsg;
// The payload length for N blocks (4 or 8), 0 for another N.
size_t detector_result_len(uint32_t blocks);
// Writes m (m->block_count blocks, 4 or 8) into out; 0 or -1.
int detector_result_pack(const DetectorResultMsg *m, uint8_t *out, size_t size);
// Reads a payload of exactly detector_result_len(blocks) bytes; hit counts
// above 32 are cut to 32. 0 or -1.
int detector_result_parse(const void *data, size_t len, uint32_t blocks, DetectorResultMsg *out);

// ---- push text: {"msgType":1,"msgSubType":%d,"time":%ld,"pushable":%d},
// written into out (256 bytes are enough); its length, or -1.
enum { ALARM_PUSH_TEXT_MAX = 256 };
int alarm_push_text(char *out, size_t size, int sub_type, long time_s, int pushable);

#ifdef __cplusplus
}
#endif
