// What the detection alarm modules share: the rest rule, the output and push
// senders, the notify-list switches of each detector, and the module
// registration. Everything runs on the event loop; no locks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "analytics/alarm/alarm_msgs.h"

struct ds_request;
struct json_object;

#ifdef __cplusplus
extern "C" {
#endif

// The alarm modules md_alarm, id_alarm, cd_alarm and pkd_alarm, in the start
// order's sequence. Run from the module list.
void alarm_register(void);

// Rest rule: now = whole seconds of CLOCK_MONOTONIC. When *last is 0 (never
// sent, or reset) or now - *last >= interval the send is allowed (0) and
// *last = now; otherwise *remaining =
// *last + interval - now and the send is held back (-1). Null pointers: -1.
int update_rest_time(uint32_t *last, uint8_t *remaining, int32_t interval);

// Tests: the clock of the rest rule (NULL restores CLOCK_MONOTONIC).
void alarm_set_rest_clock(uint32_t (*now)(void));
uint32_t alarm_rest_now(void);

// Sends AlarmActionMsg {code, state} on `msg_id`, or EventChangeMsg {0, code,
// state} when msg_id is MSG_EVENT_CHANGE.
int alarm_send_state(uint32_t msg_id, uint32_t code, uint32_t state);
// Sends the push text of `sub_type` on msg_id.
int alarm_send_push(uint32_t msg_id, int sub_type, int pushable);

// Deletes a timer when one is set and marks it unset (-1).
void alarm_del_timer(int32_t *id);
// Non-zero when the change notice names `path`.
struct ds_change_notice;
int alarm_in_notice(const struct ds_change_notice *notice, const char *path);
// Runs a request built in code with root rights; its error code.
int alarm_run_request(struct json_object *request);
// Deletes every section of the model's "region_info" table in the store
// itself (no request: also while the model's module is still starting).
void alarm_clear_regions(const char *model);

// The mirror type of the image (u32 at byte 20 of "/image/switch"); -1 when
// it cannot be read.
int alarm_read_flip_type(uint32_t *out);
// The lens mask (0 when it cannot be read).
uint32_t alarm_read_lens_mask(void);

// Actions "add_regions" of the detectors and "add_md_regions" of motion
// (request context, params): 0 or the error code.
int add_id_regions(struct ds_request *req, struct json_object *params);
int add_cd_regions(struct ds_request *req, struct json_object *params);
int add_pkd_regions(struct ds_request *req, struct json_object *params);
int add_people_regions(struct ds_request *req, struct json_object *params);
int add_md_regions(struct ds_request *req, struct json_object *params);

// Called by the region actions after a successful add: the module rereads
// its region entries and tells its detector (reason 2).
int id_region_restart(void);
int cd_region_restart(void);
int pkd_region_restart(void);

// Message handlers of the modules, for the fuzz target.
int id_alarm_occur_callback(uint32_t id, const void *data, uint32_t len);
int cd_alarm_occur_callback(uint32_t id, const void *data, uint32_t len);
int pkd_alarm_occur_callback(uint32_t id, const void *data, uint32_t len);
int alarm_event_family_handle(int member, uint32_t id, const void *data, uint32_t len);
int md_alarm_handle(uint32_t id, const void *data, uint32_t len);
int hsr_alarm_handle(uint32_t id, const void *data, uint32_t len);
int od_alarm_handle(uint32_t id, const void *data, uint32_t len);
// The people and tamper alarm modules (registered by alarm_register).
int hsr_register(void);
int od_alarm_register(void);
// od_alarm's five-minute background-request timer, -1 when none (tests).
int od_alarm_bg_timer(void);
void od_alarm_run_bg_request(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include "core/datastore/ds.h"

// The sound alarm turned its global switches off (payload {sound, light},
// one byte each): a detector's notify list at `path` follows, saved with a
// change notice. 0 done (or nothing to change), -1 bad payload or write.
template <typename NotifyList>
int alarm_follow_global_switches(const void *data, uint32_t len, const NotifyList &current, const char *path)
{
    if (!data || len != 2)
        return -1;
    const auto *p = static_cast<const uint8_t *>(data);
    NotifyList n = current;
    bool changed = false;
    if (p[0] == 0 && n.sound_alarm_enabled) {
        n.sound_alarm_enabled = 0;
        changed = true;
    }
    if (p[1] == 0 && n.light_alarm_enabled) {
        n.light_alarm_enabled = 0;
        changed = true;
    }
    if (changed && !ds_advanced_write(path, &n, sizeof n, DS_FLAG_NOTIFY | DS_FLAG_SAVE))
        return -1;
    return 0;
}
#endif
