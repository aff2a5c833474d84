// The trajectory enhancement node traj_enhance: fuses the person detector's
// result sets (post-processing list 7) into the trajectories of the
// trajectory node (list 8). A trajectory whose object at the detection's
// frame overlaps a detected box is labelled as seen (bit 0 of `labels`)
// and its person score and class value are smoothed (0.6 new, 0.4 old);
// after 20 fusions without a sighting the label and score are cleared.
//
// Runs on "ams"; the control slot (event loop) only marks a reset.
#pragma once

#include <stdint.h>

#include "analytics/ams/ams.h"
#include "analytics/nodes/object.h"

extern "C" {

enum { PD_RESULT_MAX = 100 };

// A person detector result set (list 7).
typedef struct PdResultSet {
    uint64_t pts;
    uint8_t from_detector;   // 1 the detector ran, 0 tracking only
    uint16_t count;          // at most 100
    AmsRect box[PD_RESULT_MAX];   // 1/10000 of the frame width and height
    uint32_t detector[PD_RESULT_MAX];   // 0 full body, 1 upper body
    float score[PD_RESULT_MAX];
    uint8_t validity[PD_RESULT_MAX];
} PdResultSet;

enum { TRAJ_EN_HAVE_PD = 0x80, TRAJ_EN_HAVE_TRAJ = 0x100, TRAJ_EN_WINDOW = 0xfffff };

typedef struct TrajEnState {
    PdResultSet *pd;
    TrajRecord *traj;
    uint8_t pending_reset;   // set by the control slot
    uint32_t pending;        // TRAJ_EN_HAVE_*
    uint16_t mask_w, mask_h;   // the trajectories' mask (their record's, else the foreground mask's)
    uint32_t history[TRAJ_MAX];
    uint32_t fusions;        // tests
} TrajEnState;

TrajEnState *traj_en_state(uint32_t idx);
uint64_t traj_en_newest_timestamp(void);
int traj_en_init_dev(uint32_t idx);
int traj_en_control_dev(uint32_t idx, uint32_t type, uint32_t op);
int traj_en_cb_dev(uint32_t idx, void *record, uint32_t list, struct AmsCallbackEntry *entry);
int info_fusion_proc_one_type(uint32_t idx, uint32_t type);
void traj_enhance_main(void);
}
