// The line-crossing node vdr_cd and the intrusion node vdr_id: both follow
// the trajectories of channel 7 on the frames of the foreground record of
// channel 2, and send a DetectorResultMsg (analytics/alarm/alarm_msgs.h)
// when a line is crossed or a region has been occupied long enough. They
// share the suppression filter (objects that look static, jittering or too
// fast under the lamps), the direction of a trajectory against a line and
// their configuration sections.
//
// Threads: the triggers run on "ams"; the message handlers run on the event
// loop and only set the request bytes (reload_bits, reload_state).
#pragma once

#include <stdint.h>

#include "analytics/alarm/alarm_msgs.h"
#include "analytics/ams/ams.h"
#include "analytics/ams/ams_utils.h"
#include "analytics/nodes/object.h"

struct LibImageHandle;

extern "C" {

#define CD_SYS_CONFIG_PATH "/ams_vdr/cd_sys_config"
#define ID_SYS_CONFIG_PATH "/ams_vdr/id_sys_config"

// cd_sys_config and id_sys_config (56 bytes each): the frequency (records
// per processed frame, minus one), the suppression mode, and the minimum
// object area as a share of the mask at sensitivity 0, 20, .. 100.
typedef struct __attribute__((packed)) CdSysConfig {
    uint8_t cd_freq;
    uint8_t cd_suppress_enable;
    uint8_t reserved[6];
    double cd_area_sensitivity[6];
} CdSysConfig;
typedef struct __attribute__((packed)) IdSysConfig {
    uint8_t id_freq;
    uint8_t id_suppress_enable;
    uint8_t reserved[6];
    double id_area_sensitivity[6];
} IdSysConfig;

enum {
    CD_MAX_LINES = 4,
    ID_MAX_REGIONS = 8,
    ID_REGION_POINTS = 8,   // points a stored region holds at most
    DETECT_SENS_POINTS = 6,
    CD_REARM_FRAMES = 24,
    DETECT_SUPPRESS_INIT = 20,
    DETECT_SUPPRESS_GLOBAL = 30,
    // Post-processing list of the person-detection request.
    DETECT_PD_REQUEST_LIST = 32,
};

// Target bits of a line or region.
enum { DETECT_TARGET_PEOPLE = 0x01, DETECT_TARGET_VEHICLE = 0x04, DETECT_TARGET_EBIKE = 0x10,
       DETECT_TARGET_NON_VEHICLE = 0x20 };

typedef struct DetectSensMap {
    uint32_t x[DETECT_SENS_POINTS];
    float y[DETECT_SENS_POINTS];
    AmsMapping map;
} DetectSensMap;
// Points 0, 20 .. 100 over the six values.
void detect_sens_map_init(DetectSensMap *m, const float *values);

// The objects of a trajectory, oldest first (k < t->count).
const ObjectInfo *traj_object(const Trajectory *t, uint32_t k);
// The timestamp of the newest record of a trajectory context.
uint64_t traj_desc_timestamp(const TrajDesc *d);
// The mask the boxes of a trajectory record are in: *w and *h take the
// record's size when it gives one; 1 when that changed them.
int detect_take_mask(const TrajRecord *rec, uint16_t *w, uint16_t *h);
// A stored point (1/10000 of the frame width and height) in a mask of w x h.
AmsPoint detect_scale_point(uint32_t x, uint32_t y, uint32_t w, uint32_t h);
// Box area, both corners included.
uint32_t detect_box_area(const AmsRect *r);
// A trajectory that has not moved for the last three records.
int traj_is_static(const TrajDesc *d, const Trajectory *t);

// Direction of a trajectory against a line in a mask of w x h: 0 or 1 for
// the two ways across, 3 no crossing, -1 for null input.
int get_direction_of_traj(const Trajectory *t, const AmsLine *line, uint32_t w, uint32_t h);

// The suppression filter: 1 accepts the trajectory's newest object, 0
// rejects it. `bytes` is the one-byte-a-pixel foreground mask (else the bit
// mask `bits` is used); `direction` adds the direction-consistency test of
// the line crossing.
typedef struct DetectFilterIn {
    const uint8_t *bytes;
    const uint8_t *bits;
    uint16_t width, height;
    uint32_t pixels;
    uint8_t ir_on, wl_on;
    uint8_t direction;
    int region;   // for the log
} DetectFilterIn;
int detect_object_filter(const Trajectory *t, const DetectFilterIn *in);

// Appends a hit to a block unless the block holds 32 already, or, with
// `unique`, the same box is listed; 1 when appended.
int detect_block_append(DetectorResultBlock *b, const AmsRect *box, uint32_t obj, uint64_t ts, int unique);

// What both nodes keep of the frame in hand and of the handlers' requests.
typedef struct DetectFront {
    uint8_t log_sub;        // the node's log submodule
    uint8_t enable_mask;    // 0xff: working (bit 0 switched on, bits 2 and 3 started)
    uint8_t reload_state;   // 0 idle, 1 reset, 2 reload; written by the handlers with atomic stores
    uint8_t reload_bits;    // bit n: reload for reason n
    uint8_t suppress_enable;
    int8_t suppress_countdown;
    uint8_t tt_link;
    uint32_t fg_count;      // of the last channel-2 record
    uint64_t fg_timestamp;  // and its frame's
    TrajRecord *traj;       // the last channel-7 record
    DetectorResultMsg result;   // copy of the last message sent
    uint32_t sent;          // messages sent (tests)
} DetectFront;

// Bit 0 of enable_mask from the detection switch section at `path`.
int detect_read_switch(DetectFront *f, const char *path, const char *what);
// tt_link from word 8 of the notify list at `path`.
int detect_read_tt_link(DetectFront *f, const char *path, const char *what, const char *tag);
// The control slot: op 1 sets bit 2 (type 0) or 3 (type 1), op 0 clears it,
// op 2 asks for a reset unless a reload is pending.
int detect_control(DetectFront *f, uint32_t type, uint32_t op, const char *text);
// The region-update handler's part (RegionUpdateMsg {reason}).
int detect_region_update(DetectFront *f, const void *data, uint32_t len);
// Takes the handlers' request: 0 none, 1 a reset, 2 a reload of the
// sections whose reason bits land in *bits (then a reset as well).
int detect_take_request(DetectFront *f, uint8_t *bits);
// A channel-2 or channel-7 record: the trajectory record when it belongs to
// the frame of the last foreground record, else null (*rc -1 for bad input).
TrajRecord *detect_frame(DetectFront *f, void *data, uint32_t ch, int *rc);
// The global-change suppression: 1 when the frame is to be skipped (and,
// while the countdown runs, the trajectories are cleared).
int detect_global_suppress(DetectFront *f, const FgRecord *src, uint32_t fg_pixels, TrajDesc *d);
// Forgets every trajectory of a context.
void detect_clear_trajectories(TrajDesc *d);
// The person-detection request of a frame when any target mask has people.
void detect_request_people(uint32_t idx, const uint32_t *target_mask, uint32_t n);
// When a block fired: fills in the hit total and the region ids, packs and
// sends the result of `blocks` blocks on `msg_id`, keeps a copy and logs
// the fired blocks ("CD"/"ID" tag).
void detect_send_result(DetectFront *f, uint32_t msg_id, DetectorResultMsg *m, uint32_t blocks,
                        const uint8_t *ids, uint32_t id_count, const char *tag);

// ---- vdr_cd

typedef struct CdDevState {
    uint16_t fg_width, fg_height;
    uint32_t fg_pixels;
    // The trajectories' mask (their record's, else the foreground mask's
    // size): lines, object areas and the filter's mask are in its pixels.
    uint16_t mask_w, mask_h;
    uint32_t mask_pixels;
    uint8_t frame_interval;
    uint8_t skip_counter;
    uint8_t inited;
    uint8_t ir_on, wl_on;
    uint8_t ir_on_prev, wl_on_prev;
    uint8_t reset_delay_time;
    uint8_t settle_countdown;
    uint32_t fps;
    DetectFront front;
    float area_thresh[CD_MAX_LINES];
    DetectSensMap sens_map;
    uint8_t crossed[CD_MAX_LINES][TRAJ_MAX];
    uint8_t rearm[CD_MAX_LINES][TRAJ_MAX];
    uint8_t line_count;
    uint8_t sensitivity[CD_MAX_LINES];
    uint8_t line_ids[CD_MAX_LINES];
    AmsLine lines[CD_MAX_LINES];
    uint16_t line_pts[CD_MAX_LINES][4];   // as stored, 1/10000 of the frame
    uint32_t direction[CD_MAX_LINES];
    uint32_t target_mask[CD_MAX_LINES];
    LibImageHandle *image;
    float area_sensitivity[DETECT_SENS_POINTS];
} CdDevState;

CdDevState *cd_state(uint32_t idx);
int cd_init_dev(uint32_t idx);
void cd_deinit_dev(uint32_t idx);
int cd_control_dev(uint32_t idx, uint32_t type, uint32_t op);
int cd_trigger_dev(uint32_t idx, void *record, uint32_t ch, struct AmsCallbackEntry *entry);
int cd_reload_det_dev(uint32_t idx);
int cd_load_line_dev(uint32_t idx);
int cd_load_tt_link_status_dev(uint32_t idx);
void cd_reset_dev(uint32_t idx);
void cd_update_light_state(uint32_t idx);
int cd_region_reload_cb(uint32_t id, const void *data, uint32_t len);
void cd_main(void);

// ---- vdr_id

typedef struct IdSlot {
    uint8_t inside[ID_MAX_REGIONS];
    uint8_t candidate[ID_MAX_REGIONS];
    uint8_t counters[24];
    uint32_t confirmed[ID_MAX_REGIONS];
} IdSlot;

typedef struct IdCalc {
    uint16_t fg_width, fg_height;
    uint16_t mask_w, mask_h;   // the trajectories' mask, as in CdDevState
    uint16_t region_pts[ID_MAX_REGIONS][2 * ID_REGION_POINTS];   // as stored, 1/10000 of the frame
    IdSlot slots[TRAJ_MAX];
    uint64_t first_time[ID_MAX_REGIONS];
    uint64_t last_occupied[ID_MAX_REGIONS];   // timestamp of the region's last occupied frame
    float area_thresh[ID_MAX_REGIONS];
    AmsPolygon polygons[ID_MAX_REGIONS];
} IdCalc;

typedef struct IdState {
    LibImageHandle *image;
    float area_sensitivity[DETECT_SENS_POINTS];
    DetectFront front;
    uint8_t ir_on, wl_on;
    uint8_t region_count;
    uint8_t sensitivity[ID_MAX_REGIONS];
    uint8_t time_thresh[ID_MAX_REGIONS];
    uint8_t area_duty[ID_MAX_REGIONS];
    uint32_t target_mask[ID_MAX_REGIONS];
    uint8_t region_ids[ID_MAX_REGIONS];
    IdCalc *calc;
    uint8_t inited;
    DetectSensMap sens_map;
} IdState;

IdState *id_state(void);
int id_init(void);
void id_deinit(void);
int id_control(uint32_t type, uint32_t op);
int id_trigger(void *record, uint32_t ch);
int id_reload_det(void);
int id_load_region(void);
int id_load_tt_link_status(void);
void id_reset(void);
void id_update_light_state(void);
int id_region_reload_cb(uint32_t id, const void *data, uint32_t len);
void id_main(void);

void detect_models_register(void);
}

static_assert(sizeof(CdSysConfig) == 56, "cd_sys_config");
static_assert(sizeof(IdSysConfig) == 56, "id_sys_config");
