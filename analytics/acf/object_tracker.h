// The object tracker of the person node: up to `max_units` boxes followed
// across evaluations. `ot_process` matches the evaluation's detections to
// the units by overlap and prepares each unit's template and search
// margins; `ot_ncc_process` finds each unit's template of the previous
// evaluation's luma in the current luma by normalised cross-correlation
// over integral images, and moves the unit's box with it. Boxes are
// (left, top, right, bottom), inclusive, in frame pixels. One owner thread
// (the "ams" thread).
#pragma once

#include <stdint.h>

#define OT_MAX_DETECTIONS 20
#define OT_MAX_CLASSES 8

typedef void (*OtTemplateBox)(uint16_t out[4], const uint16_t box[4]);

struct OtConfig {
    uint8_t max_units = 10;
    uint8_t search_base = 3;
    uint8_t max_age = 10;
    float match_iou = 0.3f;
    uint32_t max_template = 10000;
    uint8_t n_size_classes = 4;
    uint8_t class_step[OT_MAX_CLASSES] = {1, 2, 3, 4};
    uint8_t step_base = 1;
    uint16_t class_width[OT_MAX_CLASSES] = {0, 40, 60, 80};
    uint16_t class_height[OT_MAX_CLASSES] = {0, 80, 120, 200};
    OtTemplateBox template_box = nullptr; // ot_template_box when none
};

struct OtUnit {
    uint8_t active;
    uint8_t age;
    uint8_t step;
    int16_t margin[4]; // left, right, top, bottom
    int8_t ext[4];     // left, top, right, bottom
    uint16_t tmpl[4];
    uint16_t search[4];
    int16_t offset[2];
    uint16_t box[4];
    uint16_t prev_box[4];
};

struct OtTracker {
    OtConfig cfg;
    uint32_t state; // 0 not initialised, 1 initialised, 2 running
    const uint8_t *cur;
    const uint8_t *tmpl_plane;
    uint16_t width, height;
    uint16_t det_count;
    uint16_t dets[OT_MAX_DETECTIONS][4];
    uint16_t n_active;
    OtUnit *units;
    uint32_t *integral;    // max_template entries
    uint32_t *integral_sq; // max_template entries
};

// The template region inside a box: the middle of the box's width (at most
// 50 columns) and, for boxes taller than 39, the upper middle rows.
void ot_template_box(uint16_t out[4], const uint16_t box[4]);

int ot_init(const uint8_t *plane, uint16_t width, uint16_t height, const OtConfig *cfg, OtTracker *t);
void ot_reset(OtTracker *t);
void ot_free(OtTracker *t);
int ot_process(const uint8_t *plane, const uint16_t (*boxes)[4], uint32_t count, OtTracker *t);
int ot_ncc_process(const uint8_t *cur, const uint8_t *tmpl, OtTracker *t);

// Readers over the active units in unit order; each returns the count.
int ot_get_boxes(const OtTracker *t, uint16_t (*out)[4], int max);
int ot_get_prev_boxes(const OtTracker *t, uint16_t (*out)[4], int max);
int ot_get_ages(const OtTracker *t, uint8_t *out, int max);

// Sum over `box` of a `width`-wide integral image (terms outside count 0);
// -1 for an inverted box.
int64_t ot_cal_sum_from_integral_img(const uint32_t *img, int width, const int box[4]);
int ot_if_rect_out_of_img_bound(const uint16_t *box, int width, int height);
