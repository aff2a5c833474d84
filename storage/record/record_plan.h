// The data-store module `record_plan`: the weekly recording schedule of
// channel 1 (168 packed hour sections, Monday first) and the recording mode
// it asks for now, sent as REC_TYPE_E on 0x7002 at every evaluation. The
// schedule is evaluated again at each section boundary (one one-shot timer),
// after a time calibration (0x5005 with first word 0) and after a change
// through the JSON API, whose form is one day-string per weekday.
//
// Everything here runs on the event loop.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <json-c/json.h>

#include "core/datastore/ds.h"
#include "core/datastore/ds_request.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __attribute__((packed)) RecordPlanChannel {
    uint32_t enabled;
} RecordPlanChannel;

// "/record_plan/week_plan_N", N = 1..168: section (N-1) mod 24 of day
// (N-1) div 24, Monday first.
typedef struct __attribute__((packed)) RecordPlanSection {
    uint8_t type;            // 0 unused, 1 continuous, 2 event clips
    uint8_t reserved;
    uint16_t start_minute;   // 0 .. 1440
    uint16_t end_minute;     // first minute after the section, 0 .. 1440
} RecordPlanSection;

// REC_TYPE_E
enum {
    REC_TYPE_NONE = 0,
    REC_TYPE_MANUAL = 1,     // never sent
    REC_TYPE_TIME = 2,       // continuous ("7/24")
    REC_TYPE_MOTION = 3,     // event clips
    REC_TYPE_COUNT = 4,
};

enum {
    REC_PLAN_DAYS = 7,
    REC_PLAN_DAY_SECTIONS = 24,
    REC_PLAN_SECTIONS = 168,
    REC_PLAN_DAY_TEXT = 380,
};

// Registers the module (the ordered list calls it through storage_register).
void record_plan_main(void);

int record_plan_init(void);
int record_plan_check(ds_bin_area *candidate);
int record_plan_start(void);
int record_plan_stop(void);
int record_plan_reload(void);
int load_record_plan_cfg(void);
int notify_outer_module(uint32_t type);
int record_plan_time_calibration_cb(uint32_t id, const void *data, uint32_t len);
int ds_cb_get_plan(ds_request *req, json_object *answer);
int ds_cb_set_plan(ds_request *req, int method, const char *section, json_object *value, int is_list);

// One evaluation against local time `now` (minute of the day, Monday-first
// day, second): sends the mode and sets the timer. 0 or -1.
int do_rec_plan(void);

// The pure parts, for tests and fuzzing.
typedef struct RecPlanDecision {
    int32_t rec_type;        // REC_TYPE_E to send; -1 for an invalid section type (nothing sent)
    int32_t timer_seconds;   // the next evaluation, -1 none
    int32_t section;         // the active section of the day, -1 none
} RecPlanDecision;
// Evaluates one day's 24 sections at minute `minute` (0 .. 1439), second
// `second`.
RecPlanDecision rec_plan_decide(const RecordPlanSection day[REC_PLAN_DAY_SECTIONS], int minute, int second);
// Parses a day-string into the day's 24 sections (the rest zeroed). Returns
// 0, or -1 when some item could not be read (the items read are kept).
int parse_day_plan_str(const char *text, RecordPlanSection day[REC_PLAN_DAY_SECTIONS]);
// Builds the day-string of the day's sections into `buf` (380 bytes).
void build_day_plan_str(const RecordPlanSection day[REC_PLAN_DAY_SECTIONS], char *buf, size_t size);
// The week as the module holds it (tests).
const RecordPlanSection *record_plan_week(void);
// Pending timer id, -1 none (tests).
int record_plan_timer_id(void);

#ifdef __cplusplus
}
static_assert(sizeof(RecordPlanChannel) == 4, "chn1_channel");
static_assert(sizeof(RecordPlanSection) == 6, "week_plan");
#endif
