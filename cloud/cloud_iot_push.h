// Alarm push: the 0x5003 text (at most 255 bytes, "F" first for record
// only), the pushable decision from the cached push switch and schedule,
// the cloud event document, its upload over MQTT ("/events") or the HTTPS
// event gateway, 0x5026, and the last alarm record. Also the event names,
// the push-schedule evaluator and the alarm-bit table that the cloud event
// client shares.
//
// Runs on the event loop.
#pragma once

#include "platform/msg.h"
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CLOUD_PUSH_TEXT_MAX 255

typedef struct push_request {
    int msg_type;
    int sub_type;
    int64_t time;
    int pushable;
} push_request;

// Parses a push text (no "F"): 0, or -1 (not a JSON object, a field
// missing, an invalid type and subtype pair).
int parse_msg_buf(const char *text, uint32_t len, push_request *out);
// The storage's picture push after its "F": {"msgType":1,"msgSubType":[bits],
// "time":T,...}; the type is taken back from the alarm bits. 0 or -1.
int parse_msg_bits_buf(const char *text, uint32_t len, push_request *out);
// 1 when the pair is one the cloud accepts.
int push_pair_valid(int msg_type, int sub_type);
// The event's cloud name, or none.
const char *push_event_name(int msg_type, int sub_type);
// The last alarm type text: "motion" for motion, the cloud name of another
// named event, else "<type>_<subtype>".
void push_last_alarm_type(int msg_type, int sub_type, char *out, size_t size);
// 1 when `now` lies inside the push schedule "HHMM-HHMM,daymask" (always
// when the schedule is off), else 0.
int push_plan_inside(int enabled, const char *plan, const struct tm *now);
// The alarm code of the highest alarm bit set (0x20 motion ...), 0 none.
int cloud_alarm_code_of_bits(uint32_t bits);

// The 0x5003 path: 0, or the negative step that stopped it.
int save_msg(const char *text, uint32_t len);
// Reads the push switch and schedule into the cache (module start and
// their change notices).
void push_cache_load(void);
// The pushable value the cache gives a request made at `now`.
int push_decide(int requested, const struct tm *now);
// The document (a heap text the caller frees), or none.
char *build_event_payload(const push_request *req, const char *thing, const char *region, int ntp_ok);

#ifdef __cplusplus
}
#endif
