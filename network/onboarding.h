// The onboarding module `onboarding`: brings a new (or reset) camera onto
// the user's Wi-Fi. While there is no station connection the Wi-Fi manager
// runs the soft access point; the phone application scans through the
// "scan" action and hands over the router with "connect"; a timer-driven
// operation switches to the station, connects, reports progress with LED
// states and voice prompts, saves the settings, marks onboarding finished
// and leaves the access point 20 s later (at once on a wired link). Also
// the Ethernet cable, a short press of the reset button, re-onboarding
// requests and the cloud bind state. Everything runs on the event loop.
#pragma once

#include <stdint.h>

#include "core/datastore/ds.h"
#include "core/datastore/ds_request.h"
#include "platform/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ONBOARDING_STATUS_PATH "/system/onboarding_status"
#define ONBOARDING_KEY_PATH "/www/cert/onvif/private_key.pem"

// The network to join.
typedef struct OnboardingRouterInfo {
    char ssid[33];
    char password[65];
    char bssid[18];
    uint8_t ssid_len;
    uint8_t auth;         // the station's security values
    uint8_t encryption;   // 0 none, 1 tkip, 2 ccmp, 3 auto
    uint32_t ip;
    uint32_t gateway;
    uint32_t netmask;
    uint32_t commit;      // 1: save the settings after success
} OnboardingRouterInfo;

// Operation states.
enum {
    OB_IDLE = 0,
    OB_START = 1,
    OB_WAIT_STA = 2,
    OB_CONNECTING = 3,
    OB_WAIT_CONNECT = 4,
    OB_CONNECTED = 5,
    OB_CANCELLED = 6,
    OB_FAILED = 7,
    OB_STOPPED = 8,
};

extern const ds_module_desc onboarding_main;
void onboarding_register(void);

// Actions of module "onboarding".
int scan_wifi_handle(ds_request *req, struct json_object *param);
int softap_mode_params_parse(ds_request *req, struct json_object *param);
int onboarding_get_connect_status(ds_request *req, struct json_object *param);

int onboarding_connect_status(void);
int play_wlan_state_audio(int kind);
void onboarding_mark_finished(void);
int reonboarding_start(uint32_t id, const void *data, uint32_t len);
int onboarding_gpio_msg_handle(uint32_t id, const void *data, uint32_t len);
int cloud_client_bind_status_handle(uint32_t id, const void *data, uint32_t len);
int stop_exit_softap(uint32_t id, const void *data, uint32_t len);
// Console commands of object "onboarding" (message 36).
int onboarding_cmd_handler(uint32_t id, const void *data, uint32_t len);

// Tests: the operation state and the pending request.
int onboarding_op_state(void);
int onboarding_request_pending(void);
const OnboardingRouterInfo *onboarding_current_info(void);

#ifdef __cplusplus
}
#endif
