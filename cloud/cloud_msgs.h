// Messages between the cloud services and the rest of the process, and the
// readers and writers of their payloads (the device's byte order,
// little-endian, field by field).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The local server tells the cloud client to stop its cloud link (kind 2,
// when a firmware upgrade starts); a payload of another length is ignored.
#define MSG_CLOUD_CLIENT_CTRL 0x5008
#define CLOUD_CLIENT_CTRL_LEN 268
#define CLOUD_CLIENT_CTRL_STOP_FOR_UPGRADE 2

// The cloud server environment to switch to, a zero-padded name.
#define MSG_CLOUD_SERVER_TYPE 0x5019
#define CLOUD_SERVER_TYPE_LEN 16

// Broadcast by the cloud client: kind 2 bind status, 1 and 5 a service-token
// notice with the service token, the device token and the service URL.
#define CLOUD_CLIENT_OUT_MSG 0x5009
#define CLOUD_CLIENT_OUT_LEN 1044
#define CLOUD_OUT_KIND_BIND_STATUS 2
#define CLOUD_OUT_KIND_SERVICE_TOKEN 5
#define CLOUD_OUT_SERVICE_TOKEN_OFF 4
#define CLOUD_OUT_DEVICE_TOKEN_OFF 272
#define CLOUD_OUT_SERVICE_URL_OFF 529
#define CLOUD_OUT_TOKEN_LEN 256
#define CLOUD_OUT_URL_LEN 512

// A usage event for the telemetry module: {u32 type; u32 subtype; 24 bytes}.
#define MSG_TELEMETRY_EVENT 0x5027
#define TELEMETRY_EVENT_LEN 32
#define TELEMETRY_SUBTYPE_COUNT 1
#define TELEMETRY_SUBTYPE_DURATION 5

// The cloud clip service level; its first byte says whether it is on.
#define MSG_VORN_CARE_STATUS 0x5018

int cloud_client_ctrl_pack(uint32_t kind, uint8_t *out, size_t size);

// One of "alpha", "beta", "beta2" to "beta6", "prod", "staging"; -1 for any
// other name.
int cloud_server_type_pack(const char *name, uint8_t *out, size_t size);
int cloud_server_type_parse(const uint8_t *data, size_t len, char out[CLOUD_SERVER_TYPE_LEN + 1]);

typedef struct CloudClientOutMsg {
    uint32_t kind;
    char service_token[CLOUD_OUT_TOKEN_LEN + 1];
    char device_token[CLOUD_OUT_TOKEN_LEN + 1];
    char service_url[CLOUD_OUT_URL_LEN + 1];
} CloudClientOutMsg;
// Texts are cut at their field's end and terminated. -1 for another length.
int cloud_client_out_parse(const uint8_t *data, size_t len, CloudClientOutMsg *out);
int cloud_client_out_pack(const CloudClientOutMsg *m, uint8_t *out, size_t size);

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

#ifdef __cplusplus
}
#endif
