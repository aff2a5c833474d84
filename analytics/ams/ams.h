// AMS: the analytics framework. Named plug-in nodes in five registries, one
// worker thread "ams" that runs all node work, numbered event channels that
// connect the nodes (a node publishes on a channel and every subscriber is
// called at once on the same thread), post-processing lists for secondary
// results, and broadcasts of stop/start/reset when the picture changes.
//
// Threads: nodes are initialised, run and released on "ams"; message
// handlers, reload callbacks, timers and console commands run on the event
// loop and only call node control functions, which record the request for
// the node's next channel call. The media thread and the stop paths wake
// "ams" through ams_data_driver_notify.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "platform/list.h"
#include "platform/msg.h"   // MSG_MOTORD_STATUS_EVENT, MSG_PTZ_STATUS_EVENT

#ifdef __cplusplus
extern "C" {
#endif

// Log module of the analytics, and the submodule numbers of its parts.
#define AMS_LOG_MODULE 18
enum {
    AMS_SUB_FRAMEWORK = 1,
    AMS_SUB_VFRAME = 2,
    AMS_SUB_SUB_VFRAME = 3,
    AMS_SUB_BGM = 4,
    AMS_SUB_GMM = 5,
    AMS_SUB_FG = 6,
    AMS_SUB_OBJECT = 7,
    AMS_SUB_TRAJ = 8,
    AMS_SUB_MD = 9,
    AMS_SUB_ID = 10,
    AMS_SUB_CD = 11,
    AMS_SUB_UTILS = 56,
};

#define AMS_MAX_DEV 32
#define AMS_CHANNELS 64
#define AMS_POST_LISTS 43
#define AMS_NAME_MAX 63

#define MOTORD_STATUS_EVENT_LEN 8
#define PTZ_STATUS_EVENT_LEN 36

// Control ops and event types of node control.
enum AmsCtrlOp { AMS_OP_STOP = 0, AMS_OP_START = 1, AMS_OP_RESET = 2, AMS_OP_GET_STATUS = 3 };
enum AmsEventType {
    AMS_EV_GLOBAL = 0,
    AMS_EV_MOVE = 1,
    AMS_EV_CONSOLE = 2,
    AMS_EV_LENS_MASK = 3,
    AMS_EV_ROTATE = 4,
};

// One plug-in node. Allocated zeroed with its name when added to a
// registry; the owner fills the slots it implements. Where both forms of a
// slot are set the _dev form is used.
typedef struct AmsNode {
    list_head link;
    char name[64];
    uint8_t event_type_mask;
    int (*init)(void);
    int (*get_status)(void);
    int (*control)(uint32_t type, uint32_t op);
    void (*deinit)(void);
    int (*init_dev)(uint32_t idx);
    int (*get_status_dev)(uint32_t idx);
    int (*control_dev)(uint32_t idx, uint32_t type, uint32_t op);
    void (*deinit_dev)(uint32_t idx);
} AmsNode;

typedef struct AmsRegistry {
    list_head head;
    pthread_cond_t cond;
    pthread_mutex_t mutex;
} AmsRegistry;

struct AmsCallbackEntry;
typedef int (*AmsShortCb)(void *data, uint32_t ch);
typedef int (*AmsFullCb)(uint32_t idx, void *data, uint32_t ch, struct AmsCallbackEntry *entry);
typedef struct AmsCallbackEntry {
    list_head link;
    AmsShortCb short_cb;
    AmsFullCb full_cb;
} AmsCallbackEntry;

// ---- registries

AmsRegistry *ams_registry_create(void);
AmsNode *ams_registry_find(AmsRegistry *reg, const char *name);
int ams_registry_add(AmsRegistry *reg, const char *name);
int ams_registry_init_all(uint32_t idx, AmsRegistry *reg);
int ams_registry_deinit_all(uint32_t idx, AmsRegistry *reg);
int ams_control_all_node_dev(uint32_t idx, AmsRegistry *reg, uint32_t type, uint32_t op);

AmsNode *ams_vqi_find(const char *name);
AmsNode *ams_vdr_find(const char *name);
AmsNode *ams_aqi_find(const char *name);
AmsNode *ams_data_driver_find(const char *name);
int ams_data_driver_preinit(void);
int ams_data_driver_add(const char *name);
// The registries (null while not created; ADR is never created).
AmsRegistry *ams_vqi_registry(void);
AmsRegistry *ams_vdr_registry(void);
AmsRegistry *ams_aqi_registry(void);
AmsRegistry *ams_data_driver_registry(void);
AmsRegistry *ams_adr_registry(void);

// Thin per-registry forms.
int ams_vqi_init_all(uint32_t idx);
int ams_vqi_deinit_all(uint32_t idx);
int ams_vqi_control_all(uint32_t idx, uint32_t type, uint32_t op);
int ams_vdr_init_all(uint32_t idx);
int ams_vdr_deinit_all(uint32_t idx);
int ams_vdr_control_all(uint32_t idx, uint32_t type, uint32_t op);
int ams_data_driver_init_all(uint32_t idx);
int ams_data_driver_deinit_all(uint32_t idx);
int ams_data_driver_control_all(uint32_t idx, uint32_t type, uint32_t op);

// ---- event channels and post-processing lists

int ams_event_register(AmsFullCb full, AmsShortCb short_cb, uint32_t ch);
int ams_event_trigger(uint32_t idx, void *data, uint32_t ch);
int ams_post_proc_register(AmsFullCb full, AmsShortCb short_cb, uint32_t list);
int post_proc_trigger_dev(uint32_t idx, void *data, uint32_t list);
// Tests: the subscriptions of a channel in call order; returns their number
// (at most max are copied).
int ams_event_list(uint32_t ch, AmsFullCb *full, AmsShortCb *short_cb, int max);
// Empties every post-processing list (the thread does so when it starts).
void ams_post_proc_clear_all(void);

// ---- thread, devices, requests

void ams_data_driver_notify(uint32_t bit, void *arg);
int ams_start(void);
int ams_stop(void);
int ams_init_dev(uint32_t idx);
int ams_deinit_dev(uint32_t idx);

int ams_vdr_reset_cb_dev(uint32_t idx);
void ams_restart_all_nodes(void *arg);
void ams_reset_all_nodes(void);
int ams_vdr_ptz_change_cb(uint32_t id, const void *data, uint32_t len);
int ams_vdr_motor_change_cb(uint32_t id, const void *data, uint32_t len);
int ams_vdr_rotate_cb_dev(uint32_t id, const void *data, uint32_t len);
int ams_reset_and_wake_cb(uint32_t id, const void *data, uint32_t len);

struct ds_change_notice;
int ams_light_status_change_reset(struct ds_change_notice *notice);
int ams_image_switch_change_reset(struct ds_change_notice *notice);

// Console object "ams" on message 36.
int ams_cmd_handler(uint32_t id, const void *data, uint32_t len);
void ams_cmd_exec(uint32_t value, AmsNode *node);

// States, for tests and the probe: thread 0 not started .. 4 ended; device
// 0 not initialised .. 4 stopped; the delayed-reset timer of a device (-1).
int ams_thread_state(void);
int ams_device_state(uint32_t idx);
int ams_reset_timer_id(uint32_t idx);

// The registration list's entry: data models, modules, registries, nodes
// and their channel subscriptions, in the fixed constructor order.
void ams_register(void);

// Tests: forget the registries, channels, lists and states (nodes leak).
void ams_test_reset(void);

#ifdef __cplusplus
}
#endif
