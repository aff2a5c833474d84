// Requests from the cloud: the PUBLISH messages on the device's topics, the
// dispatch table (first suffix found in the topic wins), each handler and
// the three reply formats (standard, service, notice).
//
// Local-API passthrough: a request on ".../service/passthrough" runs through
// the local JSON front end (ds_vorn_handle) with root rights and the cloud
// origin. What makes that safe is where it comes from: the device's own
// broker session (TLS against the cloud CA, JWT of the device) and a bound
// device only (an unbound device refuses every "/service" and
// "/shadow/update" topic).
//
// Threads: the event loop (the MQTT client's event callback).
#pragma once

#include <stdint.h>

#include <json-c/json.h>

#include "cloud/cloud_iot_proxy.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CLOUD_REPLY_MAX 1024

enum {
    IOT_ERR_PARAMS_MISSING = -20104,
    IOT_ERR_PARAMS_FORMAT = -20105,
    IOT_ERR_PARAMS_INVALID = -20107,
    IOT_ERR_MINIOS = -40111,
    IOT_ERR_PT_NO_MEMORY = -51204,
    IOT_ERR_PT_NO_METHOD = -51206,
    IOT_ERR_PT_PARAMS = -51207,
};

typedef int (*cloud_topic_handler)(const char *payload, const char *reply_suffix);

typedef struct cloud_topic_row {
    const char *suffix;
    const char *reply_suffix;
    cloud_topic_handler handler;
} cloud_topic_row;

// The twelve rows, in the order they are tried.
extern const cloud_topic_row cloud_topic_handlers[12];

// An incoming PUBLISH (topic and payload texts). The handler's result, or
// -1 when no row matches or the device is not bound for the row.
int cloud_iot_dispatch(const char *topic, const char *payload);

const char *iot_error_text(int code);
// {"error_code": n, "msg": text} ("msg" only for a non-zero code).
json_object *iot_error_obj(int code);
// Builds and publishes the standard reply; 0 or -1.
int iot_cloud_response(json_object *data, const cloud_reply_ctx *ctx, int code, int with_timestamp);
// The standard reply's text; 0, or -1 over 1024 characters.
int iot_cloud_response_text(json_object *data, const cloud_reply_ctx *ctx, int code, int with_timestamp,
                            char *out, size_t size);

int cloud_msg_passthrough_handle(json_object *request, json_object **response);

int metadata_remote_update_method(const char *payload, const char *reply_suffix);
int proxy_reply_method(const char *payload, const char *reply_suffix);
int shadow_remote_update_method(const char *payload, const char *reply_suffix);
int command_upgrade_method(const char *payload, const char *reply_suffix);
int cnotify_unbind_method(const char *payload, const char *reply_suffix);
int cnotify_region_change_method(const char *payload, const char *reply_suffix);
int account_sync_method(const char *payload, const char *reply_suffix);
int service_passthrough_method(const char *payload, const char *reply_suffix);
int service_reverseStatus_method(const char *payload, const char *reply_suffix);
int service_soundAlarm_method(const char *payload, const char *reply_suffix);
int reset_nego_reply_method(const char *payload, const char *reply_suffix);
int service_receive_ntp(const char *payload, const char *reply_suffix);

#ifdef __cplusplus
}
#endif
