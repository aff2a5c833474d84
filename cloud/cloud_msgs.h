// Messages between the cloud services and the rest of the process, and the
// readers and writers of their payloads (the device's byte order,
// little-endian, field by field).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

// MSG_CLOUD_CLIENT_CTRL: the local server tells the cloud client to stop its
// cloud link (kind 2, when a firmware upgrade starts); a payload of another
// length is ignored.
#define CLOUD_CLIENT_CTRL_LEN 268
#define CLOUD_CLIENT_CTRL_STOP_FOR_UPGRADE 2

// MSG_CLOUD_SERVER_TYPE: the cloud server environment to switch to, a
// zero-padded name.
#define CLOUD_SERVER_TYPE_LEN 16

// Broadcast by the cloud link (CloudNotifyMsg): kind 2 bind status (u32 at
// 4, 1 bound); kind 4 the clip service level (i32 at 4); kinds 1 and 5 a
// service token: service id (260 bytes at 4), time obtained (u32 seconds of
// uptime at 264), validity (u32 seconds at 268), token (257 bytes at 272),
// service URL (512 bytes at 529, the three bytes after it zero). Every other
// byte is zero.
#define CLOUD_CLIENT_OUT_LEN 1044
#define CLOUD_OUT_KIND_SERVICE_TOKEN_ANY 1
#define CLOUD_OUT_KIND_BIND_STATUS 2
#define CLOUD_OUT_KIND_SERVICE_LEVEL 4
#define CLOUD_OUT_KIND_SERVICE_TOKEN 5
#define CLOUD_OUT_STATUS_OFF 4
#define CLOUD_OUT_SERVICE_ID_OFF 4
#define CLOUD_OUT_SERVICE_ID_LEN 256
#define CLOUD_OUT_TIME_OFF 264
#define CLOUD_OUT_VALIDITY_OFF 268
#define CLOUD_OUT_TOKEN_OFF 272
#define CLOUD_OUT_SERVICE_URL_OFF 529
#define CLOUD_OUT_TOKEN_LEN 256
#define CLOUD_OUT_URL_LEN 512

// A usage event for the telemetry module: {u32 type; u32 subtype; 24 bytes}.
#define TELEMETRY_EVENT_LEN 32
#define TELEMETRY_SUBTYPE_COUNT 1
#define TELEMETRY_SUBTYPE_DURATION 5

int cloud_client_ctrl_pack(uint32_t kind, uint8_t *out, size_t size);

// One of "alpha", "beta", "beta2" to "beta6", "prod", "staging"; -1 for any
// other name.
int cloud_server_type_pack(const char *name, uint8_t *out, size_t size);
int cloud_server_type_parse(const uint8_t *data, size_t len, char out[CLOUD_SERVER_TYPE_LEN + 1]);

typedef struct CloudNotifyMsg {
    uint32_t kind;
    uint32_t status;            // kind 2
    int32_t service_level;      // kind 4
    char service_id[CLOUD_OUT_SERVICE_ID_LEN + 1];   // kinds 1 and 5
    uint32_t time_obtained;
    uint32_t validity;
    char token[CLOUD_OUT_TOKEN_LEN + 1];
    char service_url[CLOUD_OUT_URL_LEN + 1];
} CloudNotifyMsg;
// The fields of the message's kind are read, the others left zero; texts are
// cut at their field's end and terminated. -1 for another length.
int cloud_notify_msg_parse(const uint8_t *data, size_t len, CloudNotifyMsg *out);
// Writes the fields of m->kind; -1 for a text longer than its field.
int cloud_notify_msg_pack(const CloudNotifyMsg *m, uint8_t *out, size_t size);

// A stream starts being counted: {id, 1, 1, zeros}; it ends: {id, 5, f64
// duration in seconds at offset 8, zeros}.
int telemetry_event_pack_count(uint32_t event_id, uint8_t *out, size_t size);
int telemetry_event_pack_duration(uint32_t event_id, double seconds, uint8_t *out, size_t size);

typedef struct TelemetryEvent {
    uint32_t type;
    uint32_t subtype;
    uint8_t detail[24];
} TelemetryEvent;
int telemetry_event_parse(const uint8_t *data, size_t len, TelemetryEvent *out);

// The clip stream count the status carries (0 or 1), or -1 without payload.
int vorn_care_status_parse(const uint8_t *data, size_t len);

// Forwarded as they are by the cloud clients that read them:
// - MSG_PUSH_ALARM (0x5003, cloud client) and MSG_ALARM_EVENT_NOTIFY (0x5004,
//   clip client, platform/msg.h): a push text such as
//   {"msgType":1,"msgSubType":2,"time":1700000000,"pushable":1}, sent with
//   its length and no terminating zero; the clients forward it as it is.
// - MSG_MD_ALARM_CLOUD (0x703d): an AlarmActionMsg (platform/alarm_msg.h),
//   {2, 1} (or {2, 4}, {2, 5}) when motion starts, {2, 0} 30 s after it ends.
// - MSG_IOT_RING (0x501b, platform/msg.h): the cloud makes the sound alarm
//   ring, {u32 seconds (0 once), u16 sound type, u16 0}.
#define IOT_RING_LEN 8
typedef struct IotRingMsg {
    uint32_t seconds;
    uint16_t sound_type;
} IotRingMsg;
int iot_ring_pack(const IotRingMsg *m, uint8_t *out, size_t size);
int iot_ring_parse(const uint8_t *data, size_t len, IotRingMsg *out);

#ifdef __cplusplus
}
#endif
