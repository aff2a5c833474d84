// The proxied cloud API: calls of the cloud's HTTP API (device validation,
// service tokens, firmware list, bind, bind-code verification, unbind,
// service status, daylight-saving rule) published as JSON envelopes on the
// device's "/proxy" topic and answered on "/proxy/reply"; the reset
// negotiation on "/reset-nego". Every call carries a fresh 16-character
// clientToken and waits in the pending list with its answer handler and a
// timer that sends it again (with a new token) until a good answer comes.
//
// Threads: the event loop only (senders, answers, timers).
#pragma once

#include <stdint.h>

#include <json-c/json.h>

#ifdef __cplusplus
extern "C" {
#endif

// The result of a call that needs the device token while none is held.
#define CLOUD_ERR_NO_DEVICE_TOKEN (-130010000)

// The reply context kept while an answer to the cloud is pending.
typedef struct cloud_reply_ctx {
    char reply_topic[101];
    char client_token[33];
} cloud_reply_ctx;

struct CloudPendingRequest;
typedef int (*cloud_proxy_process_cb)(struct CloudPendingRequest *req, json_object *answer);
typedef void (*cloud_proxy_timeout_cb)(void *req);

typedef struct CloudPendingRequest {
    char client_token[33];
    cloud_proxy_process_cb process;
    int32_t timer;
    cloud_reply_ctx *user;      // freed with the request
    int32_t retry;              // seconds
    cloud_proxy_timeout_cb timeout;
} CloudPendingRequest;

// 16 characters of [A-Za-z0-9] from the process's random generator; no
// terminator is written.
void cloud_iot_gen_client_token(char out[16]);

// Registers a pending call (retry_s -1: 10 to 16 s drawn at random).
void iot_cloud_set_request_callback(const char *client_token, cloud_proxy_process_cb process,
                                    cloud_proxy_timeout_cb timeout, int32_t retry_s, cloud_reply_ctx *user);
// The pending call of that token (first 32 characters), or none.
CloudPendingRequest *cloud_iot_pending_find(const char *client_token);
void cloud_iot_pending_free(CloudPendingRequest *req);
// Removes every pending call (module stop, restart, reconnect).
void cloud_iot_pending_clear(void);
int cloud_iot_pending_count(void);

// The senders: 0, CLOUD_ERR_NO_DEVICE_TOKEN, or -1.
int iot_cloud_validate_device(void);
int iot_cloud_get_service_token(void);
int cloud_iot_get_fw_list(cloud_reply_ctx *user);
int iot_cloud_verify_bindCode(void);
int iot_cloud_bind_device(void);
int iot_cloud_unbind_device(void);
int iot_cloud_telemetry_get_service_info(void);
int iot_cloud_get_dst_rule(void);
int iot_cloud_reset_negotiate(void);
int cloud_iot_get_dst_rule_if_needed(void);
// The DST timer: requests the rule again.
void dst_timer_handler(void *arg);
// Restarts the DST timer with `seconds` (one shot).
void cloud_iot_dst_timer_restart(uint32_t seconds);
// Marks the rule as obtained since start (the daylight-saving parser).
void cloud_iot_set_dst_obtained(int obtained);
int cloud_iot_dst_obtained(void);
// Clears the bind information, saves it, reports offline and broadcasts
// bind status 0; nothing in recovery mode.
void cloud_iot_unbind_reset_config(void);

// The integer "error_code" of an answer with its side effects (-20507,
// -20601, -25001); -1 without one.
int proxy_check_resp_error_code(json_object *answer);

// The answer handlers (exposed for the tests and the fuzz target).
int validateDevice_process_cb(CloudPendingRequest *req, json_object *answer);
int get_fw_list_process_cb(CloudPendingRequest *req, json_object *answer);
int verifyBindCode_process_cb(CloudPendingRequest *req, json_object *answer);
int bindDevice_process_cb(CloudPendingRequest *req, json_object *answer);
int unbind_process_cb(CloudPendingRequest *req, json_object *answer);
int telemetry_get_service_info_process_cb(CloudPendingRequest *req, json_object *answer);
int getDstRule_process_cb(CloudPendingRequest *req, json_object *answer);
int reset_negotiate_process_cb(CloudPendingRequest *req, json_object *answer);

// The consent handler of the service-status answer is the telemetry
// module's: it hooks in here (none: the answer is logged and refused). A
// firmware list that the cloud's upgrade command asked for starts the
// download (cloud_iot_request_download_fw).
typedef int (*cloud_telemetry_service_info_fn)(json_object *answer);
void cloud_iot_set_telemetry_service_info_handler(cloud_telemetry_service_info_fn fn);
// The mark that the cloud's firmware-upgrade command asked for the list.
void cloud_iot_set_cloud_upgrade_requested(int on);

// Tests: forget the once-per-start state (-20507 seen, rule obtained).
void cloud_iot_proxy_reset(void);

#ifdef __cplusplus
}
#endif
