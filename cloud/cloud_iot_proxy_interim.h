// Interim form of the proxied cloud calls and the token store that the cloud
// link makes after a connection (bind, unbind, reset negotiation, device
// validation, service tokens, daylight-saving rule). The proxied-API work
// replaces this file (and cloud_iot_proxy_interim.cpp) in place; until then
// each call logs that it is not available and fails.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int iot_cloud_unbind_device(void);
int iot_cloud_reset_negotiate(void);
int iot_cloud_bind_device(void);
int iot_cloud_verify_bindCode(void);
int iot_cloud_validate_device(void);
int iot_cloud_get_service_token(void);
int cloud_iot_get_dst_rule_if_needed(void);
void cloud_token_store_reset(void);
void cloud_token_check(void);
int device_token_msg_handle(const uint8_t *payload, uint32_t len);
void cloud_iot_pending_clear(void);

#ifdef __cplusplus
}
#endif
