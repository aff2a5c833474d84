// The device's service tokens: one token for a fixed list of five cloud
// services, obtained with the proxied call getDeviceTokenWithServiceIds,
// kept with its lifetime and each service's URL, handed out on request
// (message 0x5008 kind 1) and broadcast (0x5009, CloudNotifyMsg kind 5 for
// "cipc.api", kind 1 for the others) when it arrives.
//
// Threads: the event loop only.
#pragma once

#include <stdint.h>

#include <json-c/json.h>

#include "cloud/cloud_iot_proxy.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CLOUD_TOKEN_SERVICE_COUNT 5
#define CLOUD_TOKEN_TEXT_MAX 256

typedef struct cloud_token_service {
    char service_id[CLOUD_TOKEN_TEXT_MAX + 1];
    char service_url[CLOUD_TOKEN_TEXT_MAX + 1];
    uint32_t broadcast;
} cloud_token_service;

typedef struct cloud_token_store {
    uint32_t valid;
    uint32_t requesting;
    uint32_t validity;          // seconds
    uint32_t time_obtained;     // seconds of uptime
    char token[CLOUD_TOKEN_TEXT_MAX + 1];
    cloud_token_service *services;
} cloud_token_store;

void cloud_token_store_reset(void);
cloud_token_store *cloud_token_store_get(void);
void cloud_token_mark_requesting(void);
void cloud_token_clear_requesting(void);
// 1 while valid and the uptime is at most obtained + validity.
int cloud_token_is_valid(void);
// The 268-byte payload of 0x5008 kind 1 {u32 kind, u32 force, service id}.
// 0, or -1 (unknown service, or the request could not be sent).
int device_token_msg_handle(const uint8_t *payload, uint32_t len);
// After every connection: requests the tokens when none is valid.
void cloud_token_check(void);
// Index 0..4; -1 above.
int cloud_token_broadcast(int index);
void dump_device_token(void);
// The answer of getDeviceTokenWithServiceIds.
int getServiceToken_process_cb(CloudPendingRequest *req, json_object *answer);
// The service-token timer: requests new tokens.
void serviceToken_timer_handler(void *arg);

// Tests: the draw of the refresh margin (1800 + draw % 601).
void cloud_token_set_random(uint32_t (*draw)(void));

#ifdef __cplusplus
}
#endif
