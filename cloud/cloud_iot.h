// The cloud_iot module: the device's link to its cloud. It loads the
// device, bind and server information, authenticates the device over HTTPS,
// opens and keeps the MQTT session with retries and back-off, runs the work
// that follows every connection (component report, shadow, metadata, online
// report), follows configuration, link and server-type changes, and tells
// the rest of the system its connect and bind state (0x500a, 0x5009).
//
// Threads: everything runs on the event loop (message handlers, timers,
// connection and client callbacks). No locks.
#pragma once

#include <stdint.h>

#include "cloud/cloud_iot_config.h"
#include "cloud/http_client.h"
#include "core/datastore/ds.h"
#include "cloud/mqtt_client.h"

// MSG_CLOUD_CONNECT_STATUS is the network module's; MSG_LED_STATE the platform's.
#include "core/models/shared_sections.h"
#include "platform/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CLOUD_LED_GREEN 30

enum {
    CLOUD_IOT_TOPIC_COUNT = 10,
    CLOUD_IOT_TOPIC_MAX = 100,
    CLOUD_IOT_JWT_MAX = 1024,
    CLOUD_IOT_KEEPALIVE_S = 235,
    CLOUD_IOT_BACKOFF_CAP_S = 256,
    CLOUD_IOT_DNS_RETRY_S = 10,
    CLOUD_IOT_AUTH_TRANSPORT_RETRY_S = 16,
    // Re-authentication never sooner than this after a success, whatever
    // lifetime the answer gives.
    CLOUD_IOT_AUTH_MIN_INTERVAL_S = 16,
    CLOUD_IOT_MAX_FAIL_REASONS = 4,
    CLOUD_IOT_NTP_PERIOD_S = 86400,
};

// Offline reasons and connect-failure reasons.
enum {
    CLOUD_OFFLINE_NO_ELECTRIC = 0,
    CLOUD_OFFLINE_NO_INTERNET = 1,
    CLOUD_OFFLINE_WEAK_INTERNET = 2,
    CLOUD_OFFLINE_UNREACHABLE = 3,
    CLOUD_FAIL_DNS = 1,
    CLOUD_FAIL_TCP = 2,
    CLOUD_FAIL_SSL = 3,
    CLOUD_FAIL_SEND = 4,
};

typedef struct cloud_auth_data {
    uint8_t via_mqtt;
    int32_t dev_token_lifetime;
    int32_t jwt_lifetime;
    uint32_t auth_time;
    char jwt[CLOUD_IOT_JWT_MAX + 1];
    char dev_token[257];
    char dev_token_server[257];
    char event_host[257];
    char event_path[257];
} cloud_auth_data;

typedef struct cloud_iot_ctx {
    int32_t connect_timer;
    int32_t auth_timer;
    int32_t dev_token_timer;
    int32_t dst_timer;
    int32_t service_token_timer;
    int32_t retry_delay;
    mqtt_client_ctx *mqtt;
    // One HTTP client per request type: authentication and alarm push never
    // replace each other's request.
    http_client_ctx *http[2];
    int32_t topic_count;
    char topics[CLOUD_IOT_TOPIC_COUNT][CLOUD_IOT_TOPIC_MAX + 1];
    char will_topic[CLOUD_IOT_TOPIC_MAX + 1];
    char client_id[CLOUD_IOT_TOPIC_MAX + 1];
    char username[128];
    uint8_t authenticated;
    CloudIotConfig config;
    cloud_auth_data auth;
    uint32_t offline_reason;
    int32_t offline_sub_reason;
    uint32_t fail_count;
    uint32_t fail_reasons[CLOUD_IOT_MAX_FAIL_REASONS];
    uint64_t offline_time_ms;
    uint8_t recovery_mode;
    uint32_t timing_mode;
    uint32_t ntp_request_uptime;
    int32_t ntp_timer;
    int64_t ntp_answer_wall;
    uint32_t ntp_answer_uptime;

    // Bookkeeping of ours.
    uint8_t connected;          // the MQTT session is up (event 0 seen, no event since)
    uint8_t stopped;            // stopped: nothing connects until the module starts again
    uint8_t started;
    int32_t reset_timer;        // the stop 5 s after an unbind on reset
    uint32_t last_auth_success; // uptime of the last good authentication answer, 0 none
    CloudShadowCache shadow;
} cloud_iot_ctx;

// The module's context (tests read it).
cloud_iot_ctx *cloud_iot_context(void);

void cloud_iot_register(void);
int cloud_iot_init(void);
int cloud_iot_start(void);
int cloud_iot_stop(void);
int cloud_iot_reload(ds_change_notice *notice);

int cloud_iot_get_conn_timeout_retry(int32_t current);
void cloud_iot_reset_conn_retry(void);
void cloud_iot_mqtt_timer_start(int32_t delay_s);
void iot_cloud_reconnect(void);
void cloud_iot_restart(void);
int cloud_iot_is_bound(void);
int cloud_iot_time_unsynced(void);
void cloud_iot_set_offline_reason(uint32_t reason, int32_t sub_reason);
void broadcast_bind_status(uint32_t status);
void broadcast_connect_status(uint32_t status);
void bind_device_success_led(void);
void cloud_mqtt_message_handler(mqtt_client_ctx *client, int event, void *data);
// The work after every connection (also after an unbind or reset
// negotiation while the reset flag was set).
void cloud_iot_after_connect(void);
// Restarts the device-token timer with the device-token lifetime.
void cloud_iot_dev_token_timer_restart(void);

// Message handlers.
int cloud_client_msg_handle(uint32_t id, const void *data, uint32_t len);
int cloud_server_type_msg_handle(uint32_t id, const void *data, uint32_t len);
int md_alarm_cloud_handle(uint32_t id, const void *data, uint32_t len);
int update_ntp_status_handle(uint32_t id, const void *data, uint32_t len);
int ntp_request_msg_handle(uint32_t id, const void *data, uint32_t len);
int reboot_msg_handle(uint32_t id, const void *data, uint32_t len);
int reset_msg_handle(uint32_t id, const void *data, uint32_t len);

// Device authentication.
void jwt_timer_handler(void *arg);
int cloud_http_send_request(const http_client_config *config);
void cloud_http_message_handler(http_client_ctx *client, int event, void *data);
int http_auth_recv_cb(http_client_ctx *client, http_response *answer);
int http_auth_fail_cb(http_client_ctx *client);
// Builds the request (head and body) into out; its length, or -1.
int cloud_auth_build_request(const CloudIotConfig *cfg, char *out, int size);
// The answer checks -1..-9 and what a good answer stores (not the timers).
int cloud_auth_parse_answer(cloud_iot_ctx *ctx, const http_response *answer);

// Publishers.
int cloud_iot_mqtt_publish_topic(const char *suffix, const char *text, int qos);
int cloud_iot_send_ext_message(const char *service, const char *action, const char *text, int qos);
int mqtt_shadow_update(const char *client_token);
int mqtt_metadata_update(const char *client_token);
int mqtt_report_onoff_status(int status);
int mqtt_report_components(void);
int mqtt_push_event(const char *text);
int mqtt_send_ntp_request(void);
void cloud_iot_ntp_schedule(void);
// The online report's text for the current bookkeeping, or -2/-3.
int cloud_iot_onoff_text(int status, char *out, int size);

// Tests: the random draw of the first retry delay.
void cloud_iot_set_random(int (*draw)(void));

#ifdef __cplusplus
}
#endif
