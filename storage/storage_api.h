// The storage settings' data models, the disk-management interface
// (`harddisk_manage` "hd_info", "get_format_status", "format_hd", the console
// command "hd_manage") and the "plan_advance" hooks. Hooks, actions and the
// console run on the event loop.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <json-c/json.h>

#include "core/datastore/ds_request.h"

#ifdef __cplusplus
extern "C" {
#endif

// The storage models (harddisk_manage, storage_capability, plan_advance,
// audio_config's record_audio, playback, sd_available and the modules
// without tables).
void storage_models_register(void);
// Hooks, actions and the console command (storage start) and their undoing.
void storage_api_start(void);
void storage_api_stop(void);
// What storage_register adds beside the modules (nothing yet: the models go
// through storage_models_register in the shared model list).
void storage_api_register_models(void);

int hd_info_get(ds_request *req, json_object *answer);
int get_format_status_action(ds_request *req, json_object *param);
int format_hd_action(ds_request *req, json_object *param);
int hd_manage_format(json_object *param);
int plan_advance_get(ds_request *req, json_object *answer);
int plan_advance_set(ds_request *req, int method, const char *section, json_object *value, int is_list);
// A disk number text: optional sign, then digits only; 0 or -1.
int stm_parse_disk_text(const char *text, int64_t *out);
// Highest-priority event type (2 .. 20) of an event mask; 2 when none.
int stm_event_type_of_mask(uint64_t mask);

#ifdef __cplusplus
}
#endif
