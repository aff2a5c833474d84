// The cloud link's side of telemetry consent: the user's choice is kept by
// the cloud as the service "userExperienceImprove"; the cloud link asks for
// the service states once the device is bound, applies the answer to
// "/telemetry/basic" "enabled" and asks again every 24 hours. Event loop
// only.
#pragma once

#include <stdint.h>

#include <json-c/json.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TELEMETRY_CONSENT_PERIOD_S 86400
#define TELEMETRY_CONSENT_SERVICE "userExperienceImprove"

// Flag 0 and no 24-hour timer; registers the answer handler with the
// proxied calls. Called when the cloud link starts.
void telemetry_ctx_reset(void);
// Asks for the service states unless they were obtained. Called on every
// broadcast of the bound status.
void telemetry_ctx_start(void);
// The service-status answer: 0 when applied, -1 when it holds no usable
// state (nothing changes, the next bound broadcast asks again).
int telemetry_get_service_info_handle(json_object *answer);
// Tests: the state-obtained flag and the timer id.
int telemetry_ctx_obtained(void);
int telemetry_ctx_timer(void);

#ifdef __cplusplus
}
#endif
