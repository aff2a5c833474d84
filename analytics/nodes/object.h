// Objects and trajectories: the object node (foreground bit mask of channel
// 2 or 3 -> connected components -> objects on channel 6), the trajectory
// machinery shared by the trajectory node (channel 6 -> channel 7 and
// post-processing list 8) and the motion decision, and the object queue.
//
// Everything here runs on "ams"; control requests arrive on the event loop
// and only change the nodes' flag and pending-reset bytes.
#pragma once

#include <stdint.h>

#include "analytics/ams/ams_utils.h"
#include "analytics/nodes/bgm.h"

extern "C" {

#define OBJECT_SYS_CONFIG_PATH "/ams_vdr/object_sys_config"
#define TRAJ_SYS_CONFIG_PATH "/ams_vdr/traj_sys_config"

typedef struct __attribute__((packed)) ObjectSysConfig {
    uint8_t trigger_type;   // 2 frame difference, 3 background model
    uint8_t object_freq;
    uint8_t dust_filter_flag;
} ObjectSysConfig;

typedef struct __attribute__((packed)) TrajSysConfig {
    uint8_t multi_flag;
    uint8_t max_fake_num;
    uint8_t search_rect_w;
    uint8_t search_rect_h;
    uint8_t traj_freq;
} TrajSysConfig;

#define OBJECT_MAX 64
#define SLICE_COMPONENTS 128
#define SLICE_LABELS 300
#define OBJECT_GROUPED 16

// One object: box of its pixels, centroid of its quadrangle, and the
// extreme points clockwise (top, right, bottom, left), mask coordinates.
typedef struct ObjectInfo {
    AmsRect box;
    uint16_t cx, cy;
    AmsPoint quad[4];
} ObjectInfo;

// Channel 6.
typedef struct ObjectRecord {
    uint64_t pts;
    ObjectInfo *objects;   // OBJECT_MAX
    ObjectInfo *dust;      // OBJECT_MAX
    uint8_t count;
    uint8_t dust_count;
    FgRecord *source;
    BgmBackground *background;   // dust mode only
    FgRecord *difference;        // dust mode only
    uint8_t ir_state, wl_state;
    uint8_t dust_flag;
    uint16_t mask_w, mask_h;   // the mask the objects come from; 0 when the producer does not say
} ObjectRecord;

typedef struct SliceComponent {
    uint16_t min_x, min_y, max_x, max_y;
    uint16_t cx, cy;
    uint32_t area;
    uint16_t top_x;      // start of its top row
    uint16_t bottom_x;   // start of its bottom row
    uint16_t left_y;     // row of its leftmost pixel
    uint16_t right_y;    // row of its rightmost pixel
} SliceComponent;

typedef struct SliceRun {
    uint16_t start, end, label, spare;
} SliceRun;

typedef struct SliceInfo {
    uint16_t capacity;
    uint16_t count;
    uint16_t width, height;
    SliceComponent comp[SLICE_COMPONENTS];
    SliceRun *runs;          // (width x height + height) / 2 + 1
    uint16_t *row_runs;      // runs per row [height]
} SliceInfo;

typedef struct ObjectList {
    uint16_t capacity;
    uint16_t comp_capacity;
    uint16_t count;
    ObjectInfo objects[OBJECT_MAX];
    uint16_t object_of[SLICE_COMPONENTS];   // object index per component, 0xffff none
} ObjectList;

typedef struct ObjectDetection {
    uint8_t current;
    SliceInfo slices[2];
    ObjectList lists[2];
} ObjectDetection;

ObjectDetection *object_detection_create(uint32_t width, uint32_t height);
void object_detection_destroy(ObjectDetection *ctx);
void object_detection_reset(ObjectDetection *ctx);
int object_detection_process(ObjectRecord *record, const FgRecord *fg, ObjectDetection *ctx);
int slice_info_process(const uint8_t *bits, SliceInfo *list);
int union_labels(uint32_t a, uint32_t b, uint32_t max, uint16_t *table);
uint32_t find_root(uint32_t n, uint16_t *table);
int object_info_process(uint32_t i, uint32_t n, SliceInfo *slices, ObjectList *lists);
void find_hull_points(AmsPoint *quad, const AmsRect *box, uint32_t n, const uint16_t *members,
                      const SliceComponent *comps);
int calc_center(ObjectInfo *o);

struct ObjectDustState {
    const FgRecord *diff;          // channel 2
    const FgRecord *fg;            // channel 3
    const BgmBackground *bgm;      // channel 4
    uint16_t diff_w, diff_h, bgm_w, bgm_h;
};
int dust_filter_process(ObjectRecord *record, const struct ObjectDustState *state);

int object_init_dev(uint32_t idx);
void object_deinit_dev(uint32_t idx);
int object_control_dev(uint32_t idx, uint32_t type, uint32_t op);
int object_trigger(uint32_t idx, void *record, uint32_t ch, struct AmsCallbackEntry *entry);
void object_main(void);

// ---- object queue and trajectories

#define OBJECT_QUEUE_SLOTS 25
#define TRAJ_MAX 64
#define TRAJ_HISTORY 24

typedef struct ObjectQueue {
    ObjectInfo slot[OBJECT_QUEUE_SLOTS];
    uint8_t tail;   // next slot written
    uint8_t head;   // oldest
} ObjectQueue;

typedef struct Trajectory {
    ObjectQueue queue;
    uint8_t order[TRAJ_HISTORY];
    ObjectInfo *last;
    uint8_t count;
    uint64_t static_time;
    uint32_t labels;
    uint32_t id;
    uint8_t fake;
    int16_t vx, vy;
    float person_score;
    uint8_t person_class;
} Trajectory;

typedef struct TrajDesc {
    ObjectRecord *current;
    uint64_t stamps[TRAJ_HISTORY];
    uint8_t stamp_index;
    Trajectory traj[TRAJ_MAX];
    uint8_t list[TRAJ_MAX];   // first `active` in use, then the free slots
    uint8_t active;
    uint8_t created;
    uint32_t updated;
} TrajDesc;

typedef struct TrajCommon {
    TrajDesc *desc;
    uint8_t *best_traj;
    uint8_t *obj_appended;
    uint16_t **conf_match;
    uint8_t multi_flag;
    uint8_t max_fake_num;
    uint16_t search_rect_w;
    uint16_t search_rect_h;
    uint8_t size;
    uint16_t mask_w, mask_h;   // the mask the objects come from (taken from each record that gives it)
} TrajCommon;

// Channel 7 and post-processing list 8.
// mask_w x mask_h is the mask the trajectories' boxes are in (that of the
// objects and of `source`): the detectors scale their lines and regions to
// it, not to the frame-difference mask, which may be another size.
typedef struct TrajRecord {
    TrajDesc *desc;
    FgRecord *source;
    uint16_t mask_w, mask_h;
} TrajRecord;

int object_queue_init(ObjectQueue *q);
int object_queue_reset(ObjectQueue *q);
int object_queue_insert(const ObjectInfo *o, ObjectQueue *q);
int object_queue_delete(ObjectQueue *q);
int object_queue_is_empty(const ObjectQueue *q);
int object_queue_is_full(const ObjectQueue *q);
ObjectInfo *object_queue_get_last(ObjectQueue *q);
uint32_t object_queue_get_index(uint8_t *out, const ObjectQueue *q);
uint32_t object_queue_num_of_objects(const ObjectQueue *q);

int trajectory_common_init(TrajCommon *ctx, uint8_t multi_flag, uint8_t max_fake_num, uint16_t search_rect_w,
                           uint16_t search_rect_h, uint32_t n);
int trajectory_common_reset(TrajCommon *ctx);
int trajectory_common_deinit(TrajCommon *ctx);
int trajectory_update_common(ObjectRecord *record, TrajCommon *ctx);
// Score of object o against a trajectory's newest object L: overlap and size
// similarity, 256 for equal boxes.
uint16_t trajectory_match_score(const ObjectInfo *o, const ObjectInfo *L);
// Tests: the next id the shared counter hands out.
uint32_t trajectory_next_id(void);

int trajectory_init_dev(uint32_t idx);
void trajectory_deinit_dev(uint32_t idx);
int trajectory_control_dev(uint32_t idx, uint32_t type, uint32_t op);
int trajectory_trigger_dev(uint32_t idx, void *record, uint32_t ch, struct AmsCallbackEntry *entry);
void trajectory_main(void);
void object_models_register(void);
void traj_models_register(void);
}

static_assert(sizeof(ObjectSysConfig) == 3, "object_sys_config");
static_assert(sizeof(TrajSysConfig) == 5, "traj_sys_config");
