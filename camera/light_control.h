// The light control module "light_control": detection alarms (0x7006) become
// lamp demands to the light centre of the image library. Two per-event
// tables: the light alarm (the lamp flashes for a short time when an alarm
// fires) and smart full colour (the white lamp lights the scene while motion
// lasts). A one-second tick expires the events, runs three countdowns that
// shape the on and off times, and hands the active demands to the light
// centre. It also follows the pan/tilt state (0x700a), lets the factory test
// switch the white lamp (two actions, or an inserted SD card, 0x7001), and
// forwards a doorbell night event (0x9c). Everything runs on the event loop.
#pragma once

#include <stdint.h>

#include <json-c/json.h>

#include "camera/libimage.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ds_request;
struct ds_change_notice;

#define LIGHT_EVENT_CODES 87
#define LIGHT_ERR_NOT_FACTORY (-40105)

typedef struct LightEventEntry {
    uint32_t active;
    uint32_t status;
    int32_t countdown;
} LightEventEntry;

typedef struct LightCountdown {
    uint32_t countdown;
    void (*callback)(void);
    uint32_t reload;
    uint32_t unused;
} LightCountdown;

enum { LIGHT_CD_SFC_OFF = 0, LIGHT_CD_ALARM_RUN = 1, LIGHT_CD_ALARM_REST = 2 };

typedef struct LightControlState {
    uint32_t initialised;
    LibImageHandle *handle;
    uint32_t sfc_on, alarm_on, doorbell_reported, manual_off, manual_on;
    uint32_t alarm_busy, sfc_active, sd_in, ptz_moving;
    LightEventEntry alarm[LIGHT_EVENT_CODES];
    LightEventEntry sfc[LIGHT_EVENT_CODES];
    LightCountdown cd[3];
    int timer, ptz_timer;
} LightControlState;

void light_control_data_model(void);

int light_control_init(void);
int light_control_start(void);
int light_control_stop(void);
int light_control_reload(struct ds_change_notice *notice);

int light_alarm_register_event(uint32_t id, const void *data, uint32_t len);
int smart_full_color_register_event(uint32_t id, const void *data, uint32_t len);
int sd_card_in_callback(uint32_t id, const void *data, uint32_t len);
int light_control_notify_cb(uint32_t id, const void *data, uint32_t len);
int reload_ptz_status_info_callback(uint32_t id, const void *data, uint32_t len);
int white_lamp_start_handle(struct ds_request *req, json_object *param);
int white_lamp_stop_handle(struct ds_request *req, json_object *param);

// One tick of the dispatch: events, countdowns, demands to the light centre
// (-1 when that call failed or is missing). light_control_constant_timer
// runs it and arms the next tick whatever it returned.
int light_control_tick(void);
int light_control_constant_timer(void);
int light_alarm_allowed(void);

// Tests: the state, and a handle of their own (initialised set, no timer).
const LightControlState *light_control_state(void);
void light_control_test_reset(LibImageHandle *handle);

#ifdef __cplusplus
}
#endif
