// The boosted-tree person detector over the channel pyramid (chns.h): every
// model slot slides its trees over every scale, scores windows in 16.16
// fixed point, keeps those above its threshold, maps them to image pixels
// and suppresses overlaps; the slots' boxes are merged into one list of at
// most 40 that collects over successive calls (windows and split scans)
// until the caller clears its count. One owner thread (the person node's
// "ams" thread, or a tool).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "analytics/acf/chns.h"
#include "analytics/ams/ams_utils.h"

#define ACF_MODEL_COUNT 14
#define ACF_MAX_SLOTS 2
#define ACF_SLOT_BOXES 20
#define ACF_MERGED_BOXES 40
#define ACF_NMS_MAX 20
#define ACF_FEATURE_MAP 5120

// A trained model: depth-2 (3 split nodes, 4 leaves) or depth-3 (7, 8)
// trees over the channels of a model_w x model_h cell window.
struct AcfModel {
    uint32_t model_w, model_h;
    uint32_t model_pad_w, model_pad_h;
    uint8_t n_channels;
    uint8_t tree_depth;
    uint8_t n_nodes;
    uint8_t reserved0;
    uint32_t n_trees;
    const uint16_t *fids; // n_nodes per tree: c pad_h pad_w + row pad_w + col
    uint32_t reserved1;
    const uint16_t *thrs; // n_nodes per tree
    const int16_t *hs;    // n_nodes + 1 leaves per tree, in 1/65536
    uint32_t flag;
};

struct AcfBox {
    uint8_t slot;
    uint8_t detector; // 0 full body, 1 upper body
    float score;
    int16_t x0, y0, x1, y1;
};

struct AcfSlotConfig {
    uint32_t window_w = 0, window_h = 0;
    uint32_t model_px_w = 0, model_px_h = 0;
    uint8_t shrink = 2;
    uint8_t stride = 2;
    uint8_t crosstalk = 1;
    uint8_t detector = 0;
    float thr = 0.0f; // stored divided by n_trees
    float casc_thr = -1.0f;
    const AcfModel *model = nullptr; // looked up by model_id when none
    uint32_t model_id = 4;
    uint32_t reserved[2] = {0, 0};
    uint32_t max_boxes = ACF_SLOT_BOXES;
};

struct AcfSlot {
    AcfSlotConfig cfg;
    int shift_x = 0, shift_y = 0;
    AcfBox *boxes = nullptr; // ACF_SLOT_BOXES
    uint32_t count = 0;
};

struct AcfDetect {
    uint8_t scale_index = 0;
    uint8_t split = 0;
    uint8_t resume = 0;
    uint8_t split_level = 3;
    uint32_t *feature_map = nullptr; // ACF_FEATURE_MAP
    uint32_t n_slots = 0;
    AcfSlot slots[ACF_MAX_SLOTS];
    ChnsPyramid pyramid;
    uint32_t image_w = 0, image_h = 0;
    uint32_t cap_w = 0, cap_h = 0; // the largest image the buffers were made for
    AcfBox *merged = nullptr; // ACF_MERGED_BOXES
    uint32_t merged_count = 0;
    // Windows scored in the last call (for benchmarks and tests).
    uint64_t windows = 0;
};

const AcfModel *acf_model_get(uint32_t id);

int acf_detect_create(AcfDetect *d, const ChnsConfig *chns, uint32_t width, uint32_t height);
int acf_detect_set_model(AcfDetect *d, uint32_t slot, const AcfSlotConfig *cfg);
// The person detector's pair of models: the full-body model `fb_id` in slot
// 0 (detector 0) and the upper-body model `ub_id` in slot 1 (detector 1),
// both with the cascade threshold `casc_thr`. Sets both; -1 when either fails.
int acf_detect_set_person_models(AcfDetect *d, uint32_t fb_id, uint32_t ub_id, float casc_thr = -1.0f);
int acf_detect_init(AcfDetect *d);
// Another image size for the next set_image, within the size the detector
// was created with (the buffers are kept): -1 when larger.
int acf_detect_resize(AcfDetect *d, uint32_t width, uint32_t height);
int acf_detect_set_image(AcfDetect *d, const uint8_t *p0, const uint8_t *p1, const uint8_t *p2);
int acf_detect(AcfDetect *d);
void acf_detect_free(AcfDetect *d);

// Sorts `boxes` by score (highest first; scores less than 1 apart compare
// equal) and suppresses overlaps: mode 0 measures the intersection against
// the smaller box, any other mode against the union. Works on at most
// ACF_NMS_MAX boxes: beyond them only the best-scored ACF_NMS_MAX are kept.
int nms(AcfBox *boxes, uint32_t *count, int greedy, int mode, float threshold);

// Adds `n` boxes to the merged list; when it is full, a new box replaces the
// lowest-scored one if it scores higher. Returns how many were taken.
uint32_t acf_merge_boxes(AcfDetect *d, const AcfBox *boxes, uint32_t n);

// Score of one window (leaf sum in 1/65536) over all trees of `m`, with the
// channel value at `chns` + the feature's offset in `fmap`.
int32_t acf_score_window(const AcfModel *m, const uint16_t *chns, const uint32_t *fmap);
// Leaf value of tree `t` for the window (greater than the threshold goes right).
int32_t acf_tree_leaf(const AcfModel *m, uint32_t t, const uint16_t *chns, const uint32_t *fmap);

// The night form of a window's luma: Y replaced by blur(Y, 5) - Y + 128
// (mod 256), through `tmp` (w h bytes). The infrared and white-lamp models
// are trained on it.
int acf_night_highpass(FastBlurCtx *blur, uint8_t *y, uint8_t *tmp, uint32_t w, uint32_t h);
