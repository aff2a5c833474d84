// The application components the firmware offers and their versions: the
// `app_component` data model and the list builder that the model's get
// hook, the cloud client and telemetry share.
#pragma once

#include <stdint.h>

#include <json-c/json.h>

#ifdef __cplusplus
extern "C" {
#endif

#define APP_COMPONENT_FILE "/etc/default/app_component/app_component"

// "/app_component/app_component_list": one u32 per component.
typedef struct __attribute__((packed)) AppComponentList {
    uint32_t sdCard;
    uint32_t timezone;
    uint32_t system;
    uint32_t led;
    uint32_t playback;
    uint32_t detection;
    uint32_t alert;
    uint32_t firmware;
    uint32_t account;
    uint32_t quickSetup;
    uint32_t ptz;
    uint32_t video;
    uint32_t lensMask;
    uint32_t lightFrequency;
    uint32_t dayNightMode;
    uint32_t osd;
    uint32_t record;
    uint32_t videoRotation;
    uint32_t audio;
    uint32_t diagnose;
    uint32_t ldc;
    uint32_t blockZone;
    uint32_t targetTrack;
    uint32_t babyCryDetection;
    uint32_t msgPush;   // 96
    uint32_t intrusionDetection;
    uint32_t linecrossingDetection;
    uint32_t deviceShare;
    uint32_t tamperDetection;
    uint32_t upnpc;
    uint32_t nightVisionMode;
    uint32_t vornCare;
    uint32_t personDetection;
    uint32_t needSubscriptionServiceList;
    uint32_t patrol;
    uint32_t vehicleDetection;
    uint32_t petDetection;
    uint32_t meowDetection;
    uint32_t barkDetection;
    uint32_t glassDetection;
    uint32_t alarmDetection;
    uint32_t expressionDetection;
    uint32_t hprDetection;
    uint32_t packageDetection;
    uint32_t whiteLamp;   // 176
    uint32_t infLamp;
    uint32_t dnSwitchMode;
    uint32_t markerBox;
    uint32_t orva;
    uint32_t iotCloud;
    uint32_t pirDetection;
    uint32_t lightsensor;
    uint32_t floodlight;
    uint32_t panoramicView;
    uint32_t quickResponse;
    uint32_t reserved220;
    uint32_t chimeCtrl;   // 224
    uint32_t reserved228;
    uint32_t homekit;
    uint32_t ring;   // 236
    uint32_t bleOnboarding;   // 240
} AppComponentList;

// Reads APP_COMPONENT_FILE and appends to `array`, for each member of its
// "app_component_list" in the file's order, {name_key: member name,
// version_key: the member's version as an integer}. 0, or -40101 when the
// file cannot be parsed, the list is empty or an object cannot be made.
int app_component_list_load(json_object *array, const char *name_key, const char *version_key);

// Registers the `app_component` model; its init registers the get hook.
void app_component_register(void);

#ifdef __cplusplus
}
static_assert(sizeof(AppComponentList) == 244, "app_component_list");
#endif
